/*
 * Carries out the operations of one study by handing them to an implementation object that the
 * constructor creates and the methods then use without a check. A few methods add a step of their
 * own: OpenStudyDoc turns fetched entities into metadata, GetStudyInformation narrows a size, and
 * two methods wrap raw bytes as an ancillary component. Priorities are dropped on the way except
 * in TransferComponent. Names and the ancillary component are read from the implementation's own
 * state, so callers work on that state directly.
 */
#include "soloframe/Transport/SADevivOroradezuStudyTransport.h"

#include <cstdint>

#include "platform/Log.h"
#include "soloframe/Transport/SADevivOroradezuStudyTransportImpl.h"

// The base class gets the study UID and host out of the URL, while the implementation gets the
// whole URL along with the session and the server URL.
SADevivOroradezuStudyTransport::SADevivOroradezuStudyTransport(const VqkStudyURL& url,
                                                               SADevivOroradezuTransport* session, bool flag,
                                                               const ACE_CString& serverUrl, HostLocation location)
    : SAStudyTransportBase(url.suid(), url.host(), true, location) {
  CALPENO_LOG(LM_DEBUG, "SADevivOroradezuStudyTransport::SADevivOroradezuStudyTransport Contructed\n");
  // If this throws, the object never comes into being, so no method can meet an empty impl_.
  impl_ = std::make_unique<SADevivOroradezuStudyTransportImpl>(serverUrl, session, url, flag);
}

// Defined here, where the implementation's full type is known; the header only declares it, and
// the unique_ptr needs the full type to delete it.
SADevivOroradezuStudyTransport::~SADevivOroradezuStudyTransport() = default;

const VqkStudyURL& SADevivOroradezuStudyTransport::GetVqkStudyURL() const { return impl_->GetVqkStudyURL(); }

void SADevivOroradezuStudyTransport::GetCoefficients(unsigned long version, Request& request) {
  impl_->GetCoefficients(version, request);
}

// A call is accepted and has no effect: the keys are not passed on to the implementation. GetSlice
// below likewise leaves its request untouched.
void SADevivOroradezuStudyTransport::BuildRemoteVolume(std::vector<ACE_CString>) {}

void SADevivOroradezuStudyTransport::GetSlice(SliceRequest*, ACE_CString) {}

// Fetches the study document's entities, copies them into two parallel arrays, names and bytes,
// and lets the metadata object read those. The result is the metadata's own verdict; an exception
// from the fetch leaves before the metadata is touched.
bool SADevivOroradezuStudyTransport::OpenStudyDoc() {
  std::vector<StudyDoc::XmlZEntity> entities;
  impl_->GetStudyDocZEntities(entities);
  Framework::ByteStringArray names, data;
  names.reserve(entities.size());
  data.reserve(entities.size());
  for (const StudyDoc::XmlZEntity& entity : entities) {
    // Built with an explicit length, so a zero byte inside a name or its data does not cut the
    // copy short.
    names.emplace_back(std::string(entity.name.c_str(), entity.name.length()));
    // An entity without data still adds an empty string, which keeps both arrays equally long and
    // entry i of one matched to entry i of the other.
    data.emplace_back(entity.data ? std::string(entity.data, entity.length) : std::string());
  }
  // Has to follow the loop, which copies out of the entities' own buffers.
  entities.clear();  // the entities' bytes are given up here
  // Both arrays are locals that end with this call, so the pointers are good only while Init runs.
  // With no entities the count is 0.
  return GetMetaData().Init(names.data(), data.data(), static_cast<int>(names.size()));
}

int SADevivOroradezuStudyTransport::IsStudyCurrent() { return impl_->IsStudyCurrent(); }

void SADevivOroradezuStudyTransport::GetStudyMetaData(StudySOR& study, const char* filter) {
  impl_->GetStudyMetaData(study, filter);
}

void SADevivOroradezuStudyTransport::ListPresentationStates(std::vector<ACE_CString>& names) {
  impl_->ListPresentationStates(names);
}

void SADevivOroradezuStudyTransport::CreatePresentationState(const ACE_CString& name, const unsigned char* data,
                                                             unsigned long length, const ACE_CString* user) {
  impl_->CreatePresentationState(name, data, length, user);
}

void SADevivOroradezuStudyTransport::UpdatePresentationState(const ACE_CString& name, const ACE_CString& newName,
                                                             const unsigned char* data, unsigned long length,
                                                             const ACE_CString* user) {
  impl_->UpdatePresentationState(name, newName, data, length, user);
}

void SADevivOroradezuStudyTransport::GetPresentationState(const ACE_CString& name, unsigned char*& data,
                                                          unsigned long& length) {
  impl_->GetPresentationState(name, data, length);
}

void SADevivOroradezuStudyTransport::DeletePresentationState(const ACE_CString& name, const ACE_CString* user) {
  impl_->DeletePresentationState(name, user);
}

int SADevivOroradezuStudyTransport::GetPresentationStateEntities(std::vector<StudyDoc::XmlZEntity>& entities) {
  return impl_->GetPresentationStateEntities(entities);
}

// The priority is forwarded here, unlike in ImageInit and GetCompressedDICOMHeader, which leave it
// unused.
void SADevivOroradezuStudyTransport::TransferComponent(unsigned int component, const ACE_CString& imageKey,
                                                       RequestPriority priority, short quality,
                                                       ImageEntity*& entity) {
  impl_->TransferComponent(component, imageKey, priority, quality, entity);
}

void SADevivOroradezuStudyTransport::GetStudySize(uint64_t& pixelBytes, uint64_t& metaDataBytes) {
  impl_->GetStudySize(pixelBytes, metaDataBytes);
}

ImageInitResponse* SADevivOroradezuStudyTransport::ImageInit(const ACE_CString& imageKey, RequestPriority,
                                                             short quality) {
  return impl_->ImageInit(imageKey, quality);
}

Part10Header* SADevivOroradezuStudyTransport::GetCompressedDICOMHeader(const ACE_CString& firstKey,
                                                                       const ACE_CString& secondKey, RequestPriority,
                                                                       bool flag) {
  return impl_->GetCompressedDICOMHeader(firstKey, secondKey, flag);
}

void SADevivOroradezuStudyTransport::GetComponentSizeInformation(const ACE_CString& firstKey,
                                                                 const ACE_CString& secondKey,
                                                                 unsigned& componentLength, unsigned& headerLength,
                                                                 unsigned& frameLength) {
  impl_->GetComponentSizeInformation(firstKey, secondKey, componentLength, headerLength, frameLength);
}

MLUTInversionInfo* SADevivOroradezuStudyTransport::RetrieveMLUTInversionInfo(const ACE_CString& imageKey) {
  return impl_->RetrieveMLUTInversionInfo(imageKey);
}

int SADevivOroradezuStudyTransport::GetAncillaryComponent(unsigned char*& data, unsigned long& length) {
  return impl_->GetAncillaryComponent(data, length);
}

// The bytes are wrapped as an ancillary component, the form the implementation takes. The local
// variable holds that component until the implementation has returned.
int SADevivOroradezuStudyTransport::RecoverDeletedImages(const unsigned char* data, long length,
                                                         const ACE_CString* user) {
  AncillaryComponentPtr component = ToAncillaryComponent(data, static_cast<int>(length));
  return impl_->RecoverDeletedImages(component, user);
}

// The caller's own pointer is passed by reference, so whatever the implementation changes in it is
// seen by the caller.
int SADevivOroradezuStudyTransport::AcceptDuplicateStudyUID(AncillaryComponentPtr& component,
                                                            const ACE_CString* user) {
  return impl_->AcceptDuplicateStudyUID(component, user);
}

void SADevivOroradezuStudyTransport::RetrieveAncillaryComponentAndPSNames() {
  impl_->RetrieveAncillaryComponentAndPSNames();
}

long SADevivOroradezuStudyTransport::GetStudyInformation(VqkStudyFile::StudyInformation) {
  int64_t size = 0;
  impl_->GetStudyInformation(size);
  // The low 32 bits are read as a signed number before widening, which gives the same result
  // whether long has 32 or 64 bits. A size of 5,000,000,000 comes back as 705,032,704, and one
  // below 2,147,483,648 is unchanged.
  return static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(size & 0xFFFFFFFF)));
}

// The name is not used: the implementation receives only the component made from the bytes.
int SADevivOroradezuStudyTransport::AddAncillaryComponent(const ACE_CString&, const unsigned char* data,
                                                          int length) {
  AncillaryComponentPtr component = ToAncillaryComponent(data, length);
  return impl_->AddAncillaryComponent(component);
}

void SADevivOroradezuStudyTransport::MoveImages(MoveImageParams& params, ACE_CString& result) {
  impl_->MoveImages(params, result);
}

bool SADevivOroradezuStudyTransport::DeleteStudy(const ACE_CString& studyUID) { return impl_->DeleteStudy(studyUID); }

bool SADevivOroradezuStudyTransport::SendStudyAuditMessage(const ACE_CString& patientName,
                                                           const ACE_CString& patientID,
                                                           const ACE_CString& accessionNumber,
                                                           const ACE_CString& userLocation,
                                                           const ACE_CString& mnemonic, const ACE_CString& userName,
                                                           const VqkStudyFile::AccessType& accessType) {
  return impl_->SendStudyAuditMessage(patientName, patientID, accessionNumber, userLocation, mnemonic, userName,
                                      accessType);
}

int SADevivOroradezuStudyTransport::GetNumRequests() const { return impl_->GetNumRequests(); }

int SADevivOroradezuStudyTransport::GetNumImageInitRequests() const { return impl_->GetNumImageInitRequests(); }

// Returns a reference to the implementation's list, not a copy, so it must not be used after this
// transport is gone.
const std::vector<ACE_CString>& SADevivOroradezuStudyTransport::GetPSNames() { return impl_->GetPSNames(); }

// Gives writable access to the implementation's own pointer; an assignment through the reference
// replaces it for later callers too.
SADevivOroradezuStudyTransport::AncillaryComponentPtr& SADevivOroradezuStudyTransport::GetAncillaryComponentPtr() {
  return impl_->GetAncillaryComponentPtr();
}
