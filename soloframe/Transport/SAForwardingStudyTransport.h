// The one forwarding of the study transports: every study operation goes to
// the framework's implementation object the form names (Forward), with
// arguments passed unchanged apart from the request priority, which no
// implementation takes, results passed back unchanged and the
// implementation's exceptions reaching the caller. The forms (CORBA, study
// authority, study folder) override only where they differ: the study
// document into the metadata (OpenStudyDoc, each its own), operations they
// answer with fixed results, and those that read the caller's bytes as an
// ancillary component first. BuildRemoteVolume and GetSlice do nothing and
// SendStudyAuditMessage answers false unless a form serves it.
//
// Threads: as SAStudyTransportBase; the forwarding adds no locking.
#pragma once

#include <vector>

#include "soloframe/SoloframeExport.h"
#include "soloframe/Transport/SAStudyTransportBase.h"
#include "soloframe/Transport/StudyTransport.h"

class SOLOFRAME_EXPORT SAForwardingStudyTransport : public SAStudyTransportBase {
 public:
  using SAStudyTransportBase::SAStudyTransportBase;

  void GetCoefficients(unsigned long version, Request& request) override;
  void BuildRemoteVolume(std::vector<ACE_CString>) override {}
  void GetSlice(SliceRequest*, ACE_CString) override {}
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
  using SAStudyTransportBase::GetCompressedDICOMHeader;
  void GetComponentSizeInformation(const ACE_CString& firstKey, const ACE_CString& secondKey,
                                   unsigned& componentLength, unsigned& headerLength,
                                   unsigned& frameLength) override;
  MLUTInversionInfo* RetrieveMLUTInversionInfo(const ACE_CString& imageKey) override;
  int GetAncillaryComponent(unsigned char*& data, unsigned long& length) override;
  int RecoverDeletedImages(const unsigned char* data, long length, const ACE_CString* user) override;
  int AcceptDuplicateStudyUID(AncillaryComponentPtr& component, const ACE_CString* user) override;
  void RetrieveAncillaryComponentAndPSNames() override;
  long GetStudyInformation(StudyFileTypes::StudyInformation item) override;
  int AddAncillaryComponent(const ACE_CString& name, const unsigned char* data, int length) override;
  void MoveImages(MoveImageParams& params, ACE_CString& result) override;
  bool DeleteStudy(const ACE_CString& studyUID) override;
  bool SendStudyAuditMessage(const ACE_CString&, const ACE_CString&, const ACE_CString&, const ACE_CString&,
                             const ACE_CString&, const ACE_CString&, const StudyFileTypes::AccessType&) override {
    return false;
  }
  int GetNumRequests() const override;
  int GetNumImageInitRequests() const override;
  const std::vector<ACE_CString>& GetPSNames() override;
  AncillaryComponentPtr& GetAncillaryComponentPtr() override;

 protected:
  // The implementation the operations go to; a form without one raises.
  virtual StudyTransport& Forward() const = 0;
};
