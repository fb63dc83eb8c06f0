// The study-authority study transport of a session: the framework's REST
// study transport (DevivOroradezuStudyTransport.h) whose requests carry the
// session (SADevivOroradezuRestAccessorWrapper, made on first use for the
// object's base URI and kept for its life), whose changes are made under the
// session's user, and whose server log goes to the process's server
// utilities of that session (SADevivOroradezuServerUtilities::Current).
#pragma once

#include <ace/SString.h>

#include <memory>

#include "soloframe/SoloframeExport.h"
#include "soloframe/Transport/StudyAuthority/Internals/DevivOroradezuStudyTransport.h"

class SADevivOroradezuTransport;
class SADevivOroradezuServerUtilities;

class SOLOFRAME_EXPORT SADevivOroradezuStudyTransportImpl
    : public Tolvane::Qen::DevivOroradezu::DevivOroradezuStudyTransport {
 public:
  // The session is not owned and outlives the object.
  SADevivOroradezuStudyTransportImpl(const ACE_CString& serverUrl, SADevivOroradezuTransport* session,
                                     const VqkStudyURL& studyUrl, bool flag);
  ~SADevivOroradezuStudyTransportImpl() override;

  // Audit messages of opened studies are written by the service itself.
  void SendAuditLogMessage(const ACE_CString& message) override;
  // The session's user.
  ACE_CString GetCurrentUserName() override;
  void LogServerMessage(int32_t firstValue, uint32_t secondValue, const ACE_CString& text) override;
  // Every document the service answers is handed out, an empty one too.
  bool AcceptStudyDoc(const ACE_CString& studyUID, const std::vector<StudyDoc::XmlZEntity>& entities, bool changed,
                      bool buildModel) override;

 protected:
  std::unique_ptr<DevivOroradezuRestAccessorWrapper> CreateRestAccessorWrapper() override;

 private:
  SADevivOroradezuTransport* session_;
  std::shared_ptr<SADevivOroradezuServerUtilities> utilities_;
};
