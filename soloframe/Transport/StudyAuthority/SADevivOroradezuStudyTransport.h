// The study transport of one study on the study-authority service, within a
// session (SADevivOroradezuTransport.h). It forwards each study operation to
// its implementation (SADevivOroradezuStudyTransportImpl.h, through
// SAForwardingStudyTransport.h), which does the wire work: arguments pass unchanged apart from the priorities and the few
// values the implementation does not take, results pass back unchanged and
// the implementation's exceptions reach the caller. The study document's
// entities become the transport's metadata when the study document is
// opened. The transport holds the session without owning it.
#pragma once

#include <ace/SString.h>

#include <memory>
#include <vector>

#include "basekit/Base/Ids/VqkStudyURL.h"
#include "soloframe/SoloframeExport.h"
#include "soloframe/Transport/SAForwardingStudyTransport.h"

class SADevivOroradezuTransport;
class SADevivOroradezuStudyTransportImpl;

namespace StudyDoc {
class XmlStudy;
}

class SOLOFRAME_EXPORT SADevivOroradezuStudyTransport : public SAForwardingStudyTransport {
 public:
  SADevivOroradezuStudyTransport(const VqkStudyURL& url, SADevivOroradezuTransport* session, bool flag,
                                 const ACE_CString& serverUrl, HostLocation location);
  ~SADevivOroradezuStudyTransport() override;

  const VqkStudyURL& GetVqkStudyURL() const;

  // --- where the study authority answers differently ---
  // The study document's entities into the metadata.
  bool OpenStudyDoc() override;
  // The study document read by the implementation: built into `study` (when
  // given), its entities appended; whether the study changed is not kept.
  virtual bool OpenStudyDoc(StudyDoc::XmlStudy* study, std::vector<StudyDoc::XmlZEntity>& entities);
  // The implementation's image initialisation and header without a
  // priority (the header with the flag false), past the header cache.
  using SAForwardingStudyTransport::GetCompressedDICOMHeader;
  using SAForwardingStudyTransport::ImageInit;
  virtual ImageInitResponse* ImageInit(const ACE_CString& imageKey, short quality);
  virtual Part10Header* GetCompressedDICOMHeader(const ACE_CString& firstKey, const ACE_CString& secondKey);
  // The bytes are read as an ancillary component, which is what is sent.
  int RecoverDeletedImages(const unsigned char* data, long length, const ACE_CString* user) override;
  int AddAncillaryComponent(const ACE_CString& name, const unsigned char* data, int length) override;
  // The study's meta-data size (its low 32 bits); the item is not used.
  long GetStudyInformation(StudyFileTypes::StudyInformation item) override;
  bool SendStudyAuditMessage(const ACE_CString& patientName, const ACE_CString& patientID,
                             const ACE_CString& accessionNumber, const ACE_CString& userLocation,
                             const ACE_CString& mnemonic, const ACE_CString& userName,
                             const StudyFileTypes::AccessType& accessType) override;

 private:
  StudyTransport& Forward() const override;

  std::unique_ptr<SADevivOroradezuStudyTransportImpl> impl_;
};
