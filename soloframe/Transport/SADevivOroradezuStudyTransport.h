// The study transport of one study on the study-authority service, within a
// session (SADevivOroradezuTransport.h). It forwards each study operation to
// its implementation (SADevivOroradezuStudyTransportImpl.h), which does the
// wire work: arguments pass unchanged apart from the priorities and the few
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
#include "soloframe/Transport/SAStudyTransportBase.h"

class SADevivOroradezuTransport;
class SADevivOroradezuStudyTransportImpl;

class SOLOFRAME_EXPORT SADevivOroradezuStudyTransport : public SAStudyTransportBase {
 public:
  SADevivOroradezuStudyTransport(const VqkStudyURL& url, SADevivOroradezuTransport* session, bool flag,
                                 const ACE_CString& serverUrl, HostLocation location);
  ~SADevivOroradezuStudyTransport() override;

  const VqkStudyURL& GetVqkStudyURL() const;

  void GetCoefficients(unsigned long version, Request& request) override;
  void BuildRemoteVolume(std::vector<ACE_CString> imageKeys) override;
  void GetSlice(SliceRequest* request, ACE_CString key) override;
  bool OpenStudyDoc() override;
  int IsStudyCurrent() override;
  void GetStudyMetaData(StudySOR& study, const char* filter) override;
  void ListPresentationStates(std::vector<ACE_CString>& names) override;
  void CreatePresentationState(const ACE_CString& name, const unsigned char* data, unsigned long length,
                               const ACE_CString* user) override;
  void UpdatePresentationState(const ACE_CString& name, const ACE_CString& newName, const unsigned char* data,
                               unsigned long length, const ACE_CString* user) override;
  void GetPresentationState(const ACE_CString& name, unsigned char*& data, unsigned long& length) override;
  void DeletePresentationState(const ACE_CString& name, const ACE_CString* user) override;
  int GetPresentationStateEntities(std::vector<StudyDoc::XmlZEntity>& entities) override;
  void TransferComponent(unsigned int component, const ACE_CString& imageKey, RequestPriority priority,
                         short quality, ImageEntity*& entity) override;
  void GetStudySize(uint64_t& pixelBytes, uint64_t& metaDataBytes) override;
  ImageInitResponse* ImageInit(const ACE_CString& imageKey, RequestPriority priority, short quality) override;
  Part10Header* GetCompressedDICOMHeader(const ACE_CString& firstKey, const ACE_CString& secondKey,
                                         RequestPriority priority, bool flag) override;
  void GetComponentSizeInformation(const ACE_CString& firstKey, const ACE_CString& secondKey,
                                   unsigned& componentLength, unsigned& headerLength,
                                   unsigned& frameLength) override;
  MLUTInversionInfo* RetrieveMLUTInversionInfo(const ACE_CString& imageKey) override;
  int GetAncillaryComponent(unsigned char*& data, unsigned long& length) override;
  int RecoverDeletedImages(const unsigned char* data, long length, const ACE_CString* user) override;
  int AcceptDuplicateStudyUID(AncillaryComponentPtr& component, const ACE_CString* user) override;
  void RetrieveAncillaryComponentAndPSNames() override;
  // The study's meta-data size (its low 32 bits); the item is not used.
  long GetStudyInformation(VqkStudyFile::StudyInformation item) override;
  int AddAncillaryComponent(const ACE_CString& name, const unsigned char* data, int length) override;
  void MoveImages(MoveImageParams& params, ACE_CString& result) override;
  bool DeleteStudy(const ACE_CString& studyUID) override;
  bool SendStudyAuditMessage(const ACE_CString& patientName, const ACE_CString& patientID,
                             const ACE_CString& accessionNumber, const ACE_CString& userLocation,
                             const ACE_CString& mnemonic, const ACE_CString& userName,
                             const VqkStudyFile::AccessType& accessType) override;
  int GetNumRequests() const override;
  int GetNumImageInitRequests() const override;
  const std::vector<ACE_CString>& GetPSNames() override;
  AncillaryComponentPtr& GetAncillaryComponentPtr() override;

 private:
  std::unique_ptr<SADevivOroradezuStudyTransportImpl> impl_;
};
