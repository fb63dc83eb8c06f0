// A study transport of the tests whose every operation first runs `raise`
// (when set), so a test can make any operation throw any exception, and
// otherwise answers what the test put in its fields. It records the last
// user-key pointer and sizes it was given.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "soloframe/Transport/SAStudyTransportBase.h"

// Answers study operations from fields the test sets or from small fixed values, so callers of a
// transport can be checked without any storage or network. Each override calls Raise before it
// touches anything, so a throwing call leaves the out arguments and the recorded fields as they
// were. Calls that pass both a length and a user key end in Record, and byte answers are built by
// Copy as new arrays handed to the caller. The fields are plain members without a lock, so set
// them before the call that should see them.
class ScriptedStudyTransport : public SAStudyTransportBase {
 public:
  // The destructor writes through `destroyed`, so a flag passed here must outlive the transport;
  // null means nobody is told.
  explicit ScriptedStudyTransport(const ACE_CString& studyUID = "1.2.3", bool* destroyed = nullptr)
      : SAStudyTransportBase(studyUID, "scripted-host", true, Configuration::LocationConfiguration::REMOTE),
        destroyed_(destroyed) {}
  ~ScriptedStudyTransport() override {
    if (destroyed_) *destroyed_ = true;
  }

  std::function<void()> raise;

  // Answers.
  int studyCurrent = 1;
  // Counts only openings that got past Raise; one that throws is not counted.
  int openStudyDocCalls = 0;
  std::vector<ACE_CString> psNames;
  AncillaryComponentPtr ancillary;
  // Run once per TransferComponent, so a test can make a new entity for each call; left unset, the
  // caller gets null.
  std::function<ImageEntity*()> entity;
  int ancillaryResult = 0;
  std::string ancillaryBytes = "anc";
  int addAncillaryResult = 0;
  int recoverResult = 0;
  int entitiesResult = 0;
  std::vector<StudyDoc::XmlZEntity> entities;
  bool deleteStudy = true;
  bool auditSent = true;
  ACE_CString newStudyUID;

  // What it was given.
  std::optional<std::string> lastUser;  // nullopt: a null key pointer
  unsigned long lastLength = 0;
  // GetNumRequests answers this and GetNumImageInitRequests one more, so 7 against 8 shows which
  // of the two was asked.
  int requests = 7;

  void Raise() {
    if (raise) raise();
  }

  void GetCoefficients(unsigned long, Request&) override { Raise(); }
  void BuildRemoteVolume(std::vector<ACE_CString>) override { Raise(); }
  void GetSlice(SliceRequest*, ACE_CString) override { Raise(); }
  bool OpenStudyDoc() override {
    Raise();
    ++openStudyDocCalls;
    // The explicit length 3 keeps the zero byte and the 'z'; built from the bare literal, the
    // string would end after its first byte.
    const Framework::ByteString names[] = {std::string("study.xml")}, data[] = {std::string("\x01\x00z", 3)};
    return GetMetaData().Init(names, data, 1);
  }
  int IsStudyCurrent() override {
    Raise();
    return studyCurrent;
  }
  void GetStudyMetaData(StudySOR&, const char*) override { Raise(); }
  void ListPresentationStates(std::vector<ACE_CString>& names) override {
    Raise();
    names = psNames;
  }
  void CreatePresentationState(const ACE_CString&, const unsigned char*, unsigned long length,
                               const ACE_CString* user) override {
    Raise();
    Record(length, user);
  }
  void UpdatePresentationState(const ACE_CString&, const ACE_CString&, const unsigned char*, unsigned long length,
                               const ACE_CString* user) override {
    Raise();
    Record(length, user);
  }
  void GetPresentationState(const ACE_CString&, unsigned char*& data, unsigned long& length) override {
    Raise();
    // Gives length 8 and a new array that the caller has to free.
    data = Copy("ps-bytes", length);
  }
  void DeletePresentationState(const ACE_CString&, const ACE_CString* user) override {
    Raise();
    // A deletion carries no data, so 0 replaces the length of any earlier call.
    Record(0, user);
  }
  int GetPresentationStateEntities(std::vector<StudyDoc::XmlZEntity>& out) override {
    Raise();
    out = entities;
    return entitiesResult;
  }
  void TransferComponent(unsigned int, const ACE_CString&, RequestPriority, short, ImageEntity*& out) override {
    Raise();
    out = entity ? entity() : nullptr;
  }
  void GetStudySize(uint64_t& pixels, uint64_t& metaData) override {
    Raise();
    // 2^33 is 8589934592, which does not fit in 32 bits, so a caller that narrows the size shows
    // it.
    pixels = uint64_t(1) << 33;
    metaData = 5;
  }
  ImageInitResponse* ImageInit(const ACE_CString&, RequestPriority, short) override {
    Raise();
    return nullptr;
  }
  Part10Header* GetCompressedDICOMHeader(const ACE_CString&, const ACE_CString&, RequestPriority, bool) override {
    Raise();
    return nullptr;
  }
  void GetComponentSizeInformation(const ACE_CString&, const ACE_CString&, unsigned& a, unsigned& b,
                                   unsigned& c) override {
    Raise();
    // Three different values, so outputs passed on in the wrong order are noticed.
    a = 1, b = 2, c = 3;
  }
  MLUTInversionInfo* RetrieveMLUTInversionInfo(const ACE_CString&) override {
    Raise();
    // Nothing here keeps the pointer: the caller owns the object.
    auto* info = new MLUTInversionInfo;
    info->data = {1, 2, 3};
    return info;
  }
  int GetAncillaryComponent(unsigned char*& data, unsigned long& length) override {
    Raise();
    // Filled in whatever ancillaryResult says, so the caller has an array to free even with a
    // failing result.
    data = Copy(ancillaryBytes, length);
    return ancillaryResult;
  }
  int RecoverDeletedImages(const unsigned char*, long length, const ACE_CString* user) override {
    Raise();
    Record(static_cast<unsigned long>(length), user);
    return recoverResult;
  }
  int AcceptDuplicateStudyUID(AncillaryComponentPtr&, const ACE_CString*) override {
    Raise();
    return 0;
  }
  void RetrieveAncillaryComponentAndPSNames() override { Raise(); }
  long GetStudyInformation(StudyFileTypes::StudyInformation) override {
    Raise();
    return 4096;
  }
  int AddAncillaryComponent(const ACE_CString&, const unsigned char*, int length) override {
    Raise();
    // Takes no user key, so lastUser still shows an earlier call.
    lastLength = static_cast<unsigned long>(length);
    return addAncillaryResult;
  }
  void MoveImages(MoveImageParams&, ACE_CString& result) override {
    Raise();
    result = newStudyUID;
  }
  bool DeleteStudy(const ACE_CString&) override {
    Raise();
    return deleteStudy;
  }
  bool SendStudyAuditMessage(const ACE_CString&, const ACE_CString&, const ACE_CString&, const ACE_CString&,
                             const ACE_CString&, const ACE_CString&, const StudyFileTypes::AccessType&) override {
    Raise();
    return auditSent;
  }
  int GetNumRequests() const override {
    // Raise is not const while this override must be; the cast holds as long as the transport
    // itself was not created const.
    const_cast<ScriptedStudyTransport*>(this)->Raise();
    return requests;
  }
  int GetNumImageInitRequests() const override {
    const_cast<ScriptedStudyTransport*>(this)->Raise();
    return requests + 1;
  }
  const std::vector<ACE_CString>& GetPSNames() override {
    Raise();
    return psNames;
  }
  AncillaryComponentPtr& GetAncillaryComponentPtr() override {
    Raise();
    // Hands out the field itself, so a caller that assigns through the reference changes what
    // later calls get.
    return ancillary;
  }

 private:
  static unsigned char* Copy(const std::string& bytes, unsigned long& length) {
    length = bytes.size();
    // The extra byte is neither set nor counted in `length`: "anc" gives 4 bytes allocated and
    // length 3.
    auto* copy = new unsigned char[bytes.size() + 1];
    std::memcpy(copy, bytes.data(), bytes.size());
    return copy;
  }
  void Record(unsigned long length, const ACE_CString* user) {
    lastLength = length;
    // Copies the text, so the record stays good after the caller's key is gone; only the part
    // before a zero byte is kept.
    lastUser = user ? std::optional<std::string>(user->c_str()) : std::nullopt;
  }

  bool* destroyed_;
};
