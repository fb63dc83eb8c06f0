// The study transport of one study on one CORBA server. Create opens the
// study through the server's study broker, retrying an open that fails on
// the way (at most 20 attempts, 100 ms apart, given up once two attempts
// took more than two seconds together), and wraps the opened study in the
// framework's CORBA transport, to which most study operations are
// forwarded unchanged (their failures are raised as that transport raises
// them). OpenStudyDoc reads the study document into the metadata arrays.
//
// Without a successful Create there is no implementation: the forwarded
// operations (SAForwardingStudyTransport.h) then raise Framework::Client.
// Threads: as SAStudyTransportBase; the forwarding adds no locking.
#pragma once

#include <ace/SString.h>

#include <memory>
#include <vector>

#include "basekit/Base/Ids/VqkStudyURL.h"
#include "soloframe/SoloframeExport.h"
#include "soloframe/Transport/SAForwardingStudyTransport.h"
#include "soloframe/Transport/StudyFileTypes.h"

namespace StudyDoc {
class XmlStudy;
}

class SACORBATransport;
// The framework CORBA transport as this study transport uses it (private to
// the library).
class SACORBAStudyTransportImpl;

class SOLOFRAME_EXPORT SACORBAStudyTransport : public SAForwardingStudyTransport {
 public:
  static constexpr int kMaxOpenAttempts = 20;
  static constexpr int kOpenRetryPauseMs = 100;
  static constexpr int kOpenRetryBudgetMs = 2000;

  SACORBAStudyTransport(const VqkStudyURL& url, SACORBATransport* transport, HostLocation location);
  ~SACORBAStudyTransport() override;

  // Opens the study; 0. Raises: Framework::Client (no host in the URL),
  // Framework::Server (the broker connection does not resolve or names no
  // broker), the last CORBA system exception of open, or any other
  // exception of open at once.
  int Create(const ACE_CString& studyUID, const VqkStudyURL& url, const ACE_CString& patientName,
             const ACE_CString& patientID, const ACE_CString& accessionNumber, bool withoutStudyReference,
             const ACE_CString& brokerConnection, bool isWAN, StudyFileTypes::AccessType accessType);
  int Init(const ACE_CString&, bool, bool) { return 0; }
  void SetIsWAN(bool isWAN) { isWAN_ = isWAN; }
  bool GetIsWAN() const { return isWAN_; }
  const VqkStudyURL& GetVqkStudyURL() const { return *url_; }

  // --- where the CORBA study answers differently ---
  // The study document's entities into the metadata; false when memory ran
  // out. Raises Framework::Server (the server's internal error),
  // Framework::Communication (any other CORBA failure) or Framework::Client
  // (a local failure).
  bool OpenStudyDoc() override;
  // The other forms' reading of the document into a model: a CORBA study
  // fills the metadata only, so this does nothing (false; the study and the
  // entities stay as they were, and the server is not asked).
  virtual bool OpenStudyDoc(StudyDoc::XmlStudy*, std::vector<StudyDoc::XmlZEntity>&) { return false; }
  void GetStudyMetaData(StudySOR&, const char*) override {}
  // On the opened study itself; the user is not sent.
  void DeletePresentationState(const ACE_CString& name, const ACE_CString* user) override;
  long GetStudyInformation(StudyFileTypes::StudyInformation item) override;
  // The bytes are read as an ancillary component before they are sent.
  int RecoverDeletedImages(const unsigned char* data, long length, const ACE_CString* user) override;
  int AddAncillaryComponent(const ACE_CString& name, const unsigned char* data, int length) override;
  int AcceptDuplicateStudyUID(AncillaryComponentPtr&, const ACE_CString*) override { return 0; }
  bool DeleteStudy(const ACE_CString&) override { return false; }

 private:
  SACORBATransport* GetTransport() const { return transport_; }
  // The opened study's implementation (which holds the study reference);
  // raises Framework::Client before a successful Create.
  SACORBAStudyTransportImpl& Impl() const;
  StudyTransport& Forward() const override;

  std::unique_ptr<VqkStudyURL> url_;
  SACORBATransport* transport_;
  bool isWAN_ = false;
  std::unique_ptr<SACORBAStudyTransportImpl> impl_;
};
