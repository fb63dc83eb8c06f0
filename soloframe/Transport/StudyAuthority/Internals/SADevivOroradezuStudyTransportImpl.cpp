/*
 * Runs the study transport under a logged-on session by filling in the base class's hooks. Study
 * requests go through a wrapper made here for the session, while log messages go through the
 * shared server utilities fetched at construction. The session pointer is used in later calls too,
 * so it must stay valid as long as the transport.
 */
#include "soloframe/Transport/StudyAuthority/Internals/SADevivOroradezuStudyTransportImpl.h"

#include "soloframe/Transport/StudyAuthority/Internals/SADevivOroradezuRestAccessorWrapper.h"
#include "soloframe/Transport/StudyAuthority/Internals/SADevivOroradezuServerUtilities.h"
#include "soloframe/Transport/StudyAuthority/SADevivOroradezuTransport.h"

SADevivOroradezuStudyTransportImpl::SADevivOroradezuStudyTransportImpl(const ACE_CString& serverUrl,
                                                                       SADevivOroradezuTransport* session,
                                                                       const VqkStudyURL& studyUrl, bool flag)
    : DevivOroradezuStudyTransport(studyUrl, flag, serverUrl),
      session_(session),
      utilities_(SADevivOroradezuServerUtilities::Current(serverUrl, session, flag)) {}

SADevivOroradezuStudyTransportImpl::~SADevivOroradezuStudyTransportImpl() = default;

void SADevivOroradezuStudyTransportImpl::SendAuditLogMessage(const ACE_CString&) {}

bool SADevivOroradezuStudyTransportImpl::AcceptStudyDoc(const ACE_CString&, const std::vector<StudyDoc::XmlZEntity>&,
                                                        bool, bool) {
  // Takes an empty entity list too, which the base's version turns away.
  return true;
}

// Asked of the session on each call, not stored here.
ACE_CString SADevivOroradezuStudyTransportImpl::GetCurrentUserName() { return session_->GetUserName(); }

void SADevivOroradezuStudyTransportImpl::LogServerMessage(int32_t firstValue, uint32_t secondValue,
                                                          const ACE_CString& text) {
  // Uses the utilities held since construction, even if Current() has since made others.
  utilities_->LogMessage(firstValue, secondValue, GetApplicationName(), text);
}

std::unique_ptr<DevivOroradezuRestAccessorWrapper> SADevivOroradezuStudyTransportImpl::CreateRestAccessorWrapper() {
  return std::make_unique<SADevivOroradezuRestAccessorWrapper>(session_, GetBaseURI());
}
