/*
 * Serves the operations of one study from a folder, passing them through GetTransport() to a
 * folder-level transport and returning its results unchanged. It fits that transport to the common
 * study-transport interface by dropping arguments the folder level does not take, such as most
 * priorities. The presentation-state names and the ancillary component pointer are the exception:
 * they are answered here, without asking the folder level.
 */
#include "soloframe/Transport/SAFSStudyTransport.h"

// The folder goes to the base class in the place where the server-based transport gives its host,
// and the location is fixed to the file system.
SAFSStudyTransport::SAFSStudyTransport(const ACE_CString& studyUID, const ACE_CString& folder)
    : SAStudyTransportBase(studyUID, folder, false, Configuration::LocationConfiguration::FILESYSTEM),
      folderPath_(folder + "/"),
      impl_(std::make_unique<FSStudyTransport>(studyUID, folder)) {}

SAFSStudyTransport::~SAFSStudyTransport() = default;

// The response pointer is handed straight on; no copy of it is kept here.
VqkStudyFile::CoefficientResponse* SAFSStudyTransport::GetCoeffs(unsigned long version,
                                                                 const VqkStudyFile::CoefficientRequest& request) {
  return GetTransport().GetCoeffs(version, request);
}

VqkStudyFile::XmlEntities* SAFSStudyTransport::GetStudyDoc(const ACE_CString& key, const ACE_CString& text) {
  return GetTransport().GetStudyDoc(key, text);
}

// The overload without a priority. The one further down ignores its priority and makes this same
// call, so both give the same kind of answer.
ImageInitResponse* SAFSStudyTransport::ImageInit(const ACE_CString& imageKey, short quality) {
  return GetTransport().ImageInit(imageKey, quality);
}

void SAFSStudyTransport::IncrementErrorCount() { GetTransport().IncrementErrorCount(); }

bool SAFSStudyTransport::OpenStudyDoc(StudyDoc::XmlStudy* study, std::vector<StudyDoc::XmlZEntity>& entities) {
  // The folder level reports a change through this argument, but the interface here has no place
  // for it, so it ends with the call. Callers get only the return value and the entities.
  bool changed = false;
  return GetTransport().OpenStudyDoc(study, entities, changed);
}

void SAFSStudyTransport::GetCoefficients(unsigned long version, Request& request) {
  GetTransport().GetCoefficients(version, request);
}

int SAFSStudyTransport::IsStudyCurrent() { return GetTransport().IsStudyCurrent(); }

void SAFSStudyTransport::GetStudyMetaData(StudySOR& study, const char* filter) {
  GetTransport().GetStudyMetaData(study, filter);
}

void SAFSStudyTransport::ListPresentationStates(std::vector<ACE_CString>& names) {
  GetTransport().ListPresentationStates(names);
}

void SAFSStudyTransport::CreatePresentationState(const ACE_CString& name, const unsigned char* data,
                                                 unsigned long length, const ACE_CString* user) {
  GetTransport().CreatePresentationState(name, data, length, user);
}

void SAFSStudyTransport::UpdatePresentationState(const ACE_CString& name, const ACE_CString& newName,
                                                 const unsigned char* data, unsigned long length,
                                                 const ACE_CString* user) {
  GetTransport().UpdatePresentationState(name, newName, data, length, user);
}

void SAFSStudyTransport::GetPresentationState(const ACE_CString& name, unsigned char*& data,
                                              unsigned long& length) {
  GetTransport().GetPresentationState(name, data, length);
}

void SAFSStudyTransport::DeletePresentationState(const ACE_CString& name, const ACE_CString* user) {
  GetTransport().DeletePresentationState(name, user);
}

int SAFSStudyTransport::GetPresentationStateEntities(std::vector<StudyDoc::XmlZEntity>& entities) {
  return GetTransport().GetPresentationStateEntities(entities);
}

// Here the priority does reach the folder level, so it must be passed in the order shown:
// component, key, priority, quality.
void SAFSStudyTransport::TransferComponent(unsigned int component, const ACE_CString& imageKey,
                                           RequestPriority priority, short quality, ImageEntity*& entity) {
  GetTransport().TransferComponent(component, imageKey, priority, quality, entity);
}

void SAFSStudyTransport::GetStudySize(uint64_t& pixelBytes, uint64_t& metaDataBytes) {
  GetTransport().GetStudySize(pixelBytes, metaDataBytes);
}

ImageInitResponse* SAFSStudyTransport::ImageInit(const ACE_CString& imageKey, RequestPriority, short quality) {
  return GetTransport().ImageInit(imageKey, quality);
}

// The priority is left unnamed because the folder level does not take one; the flag is passed on.
Part10Header* SAFSStudyTransport::GetCompressedDICOMHeader(const ACE_CString& firstKey,
                                                           const ACE_CString& secondKey, RequestPriority,
                                                           bool flag) {
  return GetTransport().GetCompressedDICOMHeader(firstKey, secondKey, flag);
}

// The three sizes are output arguments, filled in by the folder level through the caller's own
// variables.
void SAFSStudyTransport::GetComponentSizeInformation(const ACE_CString& firstKey, const ACE_CString& secondKey,
                                                     unsigned& componentLength, unsigned& headerLength,
                                                     unsigned& frameLength) {
  GetTransport().GetComponentSizeInformation(firstKey, secondKey, componentLength, headerLength, frameLength);
}

MLUTInversionInfo* SAFSStudyTransport::RetrieveMLUTInversionInfo(const ACE_CString& imageKey) {
  return GetTransport().RetrieveMLUTInversionInfo(imageKey);
}

int SAFSStudyTransport::GetAncillaryComponent(unsigned char*& data, unsigned long& length) {
  return GetTransport().GetAncillaryComponent(data, length);
}

// The component is passed by reference, so the folder level works on the caller's pointer and not
// on the one GetAncillaryComponentPtr hands out.
int SAFSStudyTransport::AcceptDuplicateStudyUID(AncillaryComponentPtr& component, const ACE_CString* user) {
  return GetTransport().AcceptDuplicateStudyUID(component, user);
}

// What this gathers stays with the folder-level transport: GetPSNames and GetAncillaryComponentPtr
// below do not read from it.
void SAFSStudyTransport::RetrieveAncillaryComponentAndPSNames() {
  GetTransport().RetrieveAncillaryComponentAndPSNames();
}

int SAFSStudyTransport::GetNumRequests() const { return GetTransport().GetNumRequests(); }

int SAFSStudyTransport::GetNumImageInitRequests() const { return GetTransport().GetNumImageInitRequests(); }

// One empty list for every folder transport, made on first use; it is handed
// out read-only.
const std::vector<ACE_CString>& SAFSStudyTransport::GetPSNames() {
  // The language makes this first construction happen once even when several threads arrive
  // together. As a static, the list also outlives each transport that returned it, so a reference
  // stays good after the transport is deleted.
  static const std::vector<ACE_CString> noNames;
  return noNames;
}

// The pointer goes out by writable reference, so each transport hands out its
// own: what one caller writes there reaches no other transport or thread.
SAFSStudyTransport::AncillaryComponentPtr& SAFSStudyTransport::GetAncillaryComponentPtr() { return noComponent_; }
