// A study transport of the tests: every study operation answers nothing,
// except the compressed DICOM header, which runs a function the test gives
// and counts its calls. Its destructor says so through a flag the test owns.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "soloframe/Transport/SAStudyTransportBase.h"

// Stands in for a real study transport so that code using one can run without any storage or
// network behind it. The test sets up the object through its constructor and public members, then
// hands it to the code under test, which calls it through the base class. Header requests flow to
// the test's own function, while the other overrides return fixed values or references to members
// and leave their arguments untouched. The flag passed at construction must outlive the object,
// because the destructor writes through it.
class FakeStudyTransport : public SAStudyTransportBase {
 public:
  // The base receives true as its third argument for any location but FILESYSTEM, so the location
  // alone decides it.
  FakeStudyTransport(const ACE_CString& studyUID, const ACE_CString& host, HostLocation location,
                     bool* destroyed = nullptr)
      : SAStudyTransportBase(studyUID, host, location != Configuration::LocationConfiguration::FILESYSTEM,
                             location),
        destroyed_(destroyed) {}
  ~FakeStudyTransport() override {
    // Only ever sets the flag to true, so the test must start it at false. A null pointer means
    // that nobody is watching.
    if (destroyed_) *destroyed_ = true;
  }

  using SAStudyTransportBase::GetCompressedDICOMHeader;
  using SAStudyTransportBase::ToAncillaryComponent;

  // Assign this before other threads can request headers, since std::function does not guard
  // against being replaced during a call.
  std::function<Part10Header*(const ACE_CString& first, const ACE_CString& second)> fetchHeader;
  // Atomic, so requests from several threads are all counted.
  std::atomic<int> headerFetches{0};

  Part10Header* GetCompressedDICOMHeader(const ACE_CString& first, const ACE_CString& second, RequestPriority,
                                         bool) override {
    // Counting comes first, so the function sees its own call included: 1 during the first fetch.
    // Requests made with no function set count too.
    ++headerFetches;
    // Calling an empty std::function would throw, so an unset one yields null instead.
    return fetchHeader ? fetchHeader(first, second) : nullptr;
  }

  void GetCoefficients(unsigned long, Request&) override {}
  void BuildRemoteVolume(std::vector<ACE_CString>) override {}
  void GetSlice(SliceRequest*, ACE_CString) override {}
  bool OpenStudyDoc() override { return false; }
  int IsStudyCurrent() override { return 0; }
  void GetStudyMetaData(StudySOR&, const char*) override {}
  void ListPresentationStates(std::vector<ACE_CString>&) override {}
  void CreatePresentationState(const ACE_CString&, const unsigned char*, unsigned long, const ACE_CString*) override {}
  void UpdatePresentationState(const ACE_CString&, const ACE_CString&, const unsigned char*, unsigned long,
                               const ACE_CString*) override {}
  // The pointer and length keep whatever the caller put there, so they need initial values.
  void GetPresentationState(const ACE_CString&, unsigned char*&, unsigned long&) override {}
  void DeletePresentationState(const ACE_CString&, const ACE_CString*) override {}
  int GetPresentationStateEntities(std::vector<StudyDoc::XmlZEntity>&) override { return 0; }
  void TransferComponent(unsigned int, const ACE_CString&, RequestPriority, short, ImageEntity*&) override {}
  void GetStudySize(uint64_t&, uint64_t&) override {}
  ImageInitResponse* ImageInit(const ACE_CString&, RequestPriority, short) override { return nullptr; }
  void GetComponentSizeInformation(const ACE_CString&, const ACE_CString&, unsigned&, unsigned&, unsigned&) override {}
  MLUTInversionInfo* RetrieveMLUTInversionInfo(const ACE_CString&) override { return nullptr; }
  int GetAncillaryComponent(unsigned char*&, unsigned long&) override { return 0; }
  // Unlike the other int stubs, which return 0, this one returns -1.
  int RecoverDeletedImages(const unsigned char*, long, const ACE_CString*) override { return -1; }
  int AcceptDuplicateStudyUID(AncillaryComponentPtr&, const ACE_CString*) override { return 0; }
  void RetrieveAncillaryComponentAndPSNames() override {}
  long GetStudyInformation(StudyFileTypes::StudyInformation) override { return 0; }
  int AddAncillaryComponent(const ACE_CString&, const unsigned char*, int) override { return 0; }
  void MoveImages(MoveImageParams&, ACE_CString&) override {}
  bool DeleteStudy(const ACE_CString&) override { return false; }
  bool SendStudyAuditMessage(const ACE_CString&, const ACE_CString&, const ACE_CString&, const ACE_CString&,
                             const ACE_CString&, const ACE_CString&, const StudyFileTypes::AccessType&) override {
    return false;
  }
  int GetNumRequests() const override { return 0; }
  int GetNumImageInitRequests() const override { return 0; }
  const std::vector<ACE_CString>& GetPSNames() override { return names_; }
  // Hands out the member itself, so a pointer the caller stores here is seen by later calls.
  AncillaryComponentPtr& GetAncillaryComponentPtr() override { return ancillary_; }

 private:
  bool* destroyed_;
  std::vector<ACE_CString> names_;
  AncillaryComponentPtr ancillary_;
};
