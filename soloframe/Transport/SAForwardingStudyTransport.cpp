/*
 * Passes study operations straight to the implementation object that a derived form supplies
 * through Forward(). Forward() is asked anew on each call and its result is not kept here, so
 * whatever it raises for lack of an implementation comes before the operation starts. These
 * methods hold no state, check no arguments and catch nothing; null pointers, lengths and keys
 * arrive at the implementation as the caller gave them. Control can also come in from the base
 * class, whose caching header fetch calls the four-argument GetCompressedDICOMHeader defined here.
 */
#include "soloframe/Transport/SAForwardingStudyTransport.h"

void SAForwardingStudyTransport::GetCoefficients(unsigned long version, Request& request) {
  Forward().GetCoefficients(version, request);
}
int SAForwardingStudyTransport::IsStudyCurrent() { return Forward().IsStudyCurrent(); }
void SAForwardingStudyTransport::GetStudyMetaData(StudySOR& study, const char* filter) {
  Forward().GetStudyMetaData(study, filter);
}
void SAForwardingStudyTransport::ListPresentationStates(std::vector<ACE_CString>& names) {
  Forward().ListPresentationStates(names);
}
// The user is handed on as a pointer and not read here, so a null stays a null for the
// implementation to interpret.
void SAForwardingStudyTransport::CreatePresentationState(const ACE_CString& name, const unsigned char* data,
                                                         unsigned long length, const ACE_CString* user) {
  Forward().CreatePresentationState(name, data, length, user);
}
void SAForwardingStudyTransport::UpdatePresentationState(const ACE_CString& name, const ACE_CString& newName,
                                                         const unsigned char* data, unsigned long length,
                                                         const ACE_CString* user) {
  Forward().UpdatePresentationState(name, newName, data, length, user);
}
// Both data and length refer to the caller's own variables, which the implementation can set
// directly; nothing is allocated, copied or freed at this level.
void SAForwardingStudyTransport::GetPresentationState(const ACE_CString& name, unsigned char*& data,
                                                      unsigned long& length) {
  Forward().GetPresentationState(name, data, length);
}
void SAForwardingStudyTransport::DeletePresentationState(const ACE_CString& name, const ACE_CString* user) {
  Forward().DeletePresentationState(name, user);
}
int SAForwardingStudyTransport::GetPresentationStateEntities(std::vector<StudyDoc::XmlZEntity>& entities) {
  return Forward().GetPresentationStateEntities(entities);
}
// Here the priority is handed on, unlike in ImageInit and GetCompressedDICOMHeader, so it must
// stay in the call.
void SAForwardingStudyTransport::TransferComponent(unsigned int component, const ACE_CString& imageKey,
                                                   RequestPriority priority, short quality, ImageEntity*& entity) {
  Forward().TransferComponent(component, imageKey, priority, quality, entity);
}
void SAForwardingStudyTransport::GetStudySize(uint64_t& pixelBytes, uint64_t& metaDataBytes) {
  Forward().GetStudySize(pixelBytes, metaDataBytes);
}
// The priority has no name because it is dropped: two calls that differ only in priority reach the
// implementation as the same call.
ImageInitResponse* SAForwardingStudyTransport::ImageInit(const ACE_CString& imageKey, RequestPriority,
                                                         short quality) {
  return Forward().ImageInit(imageKey, quality);
}
// Serves as the fetch step of the base class's six-argument overload, which puts the returned
// pointer into a unique_ptr and so deletes it. An implementation must therefore return an object
// the caller may own, or null when it has no header.
Part10Header* SAForwardingStudyTransport::GetCompressedDICOMHeader(const ACE_CString& firstKey,
                                                                   const ACE_CString& secondKey, RequestPriority,
                                                                   bool flag) {
  return Forward().GetCompressedDICOMHeader(firstKey, secondKey, flag);
}
void SAForwardingStudyTransport::GetComponentSizeInformation(const ACE_CString& firstKey,
                                                             const ACE_CString& secondKey,
                                                             unsigned& componentLength, unsigned& headerLength,
                                                             unsigned& frameLength) {
  Forward().GetComponentSizeInformation(firstKey, secondKey, componentLength, headerLength, frameLength);
}
MLUTInversionInfo* SAForwardingStudyTransport::RetrieveMLUTInversionInfo(const ACE_CString& imageKey) {
  return Forward().RetrieveMLUTInversionInfo(imageKey);
}
int SAForwardingStudyTransport::GetAncillaryComponent(unsigned char*& data, unsigned long& length) {
  return Forward().GetAncillaryComponent(data, length);
}
int SAForwardingStudyTransport::RecoverDeletedImages(const unsigned char* data, long length,
                                                     const ACE_CString* user) {
  return Forward().RecoverDeletedImages(data, length, user);
}
int SAForwardingStudyTransport::AcceptDuplicateStudyUID(AncillaryComponentPtr& component, const ACE_CString* user) {
  return Forward().AcceptDuplicateStudyUID(component, user);
}
void SAForwardingStudyTransport::RetrieveAncillaryComponentAndPSNames() {
  Forward().RetrieveAncillaryComponentAndPSNames();
}
long SAForwardingStudyTransport::GetStudyInformation(StudyFileTypes::StudyInformation item) {
  return Forward().GetStudyInformation(item);
}
int SAForwardingStudyTransport::AddAncillaryComponent(const ACE_CString& name, const unsigned char* data,
                                                      int length) {
  return Forward().AddAncillaryComponent(name, data, length);
}
void SAForwardingStudyTransport::MoveImages(MoveImageParams& params, ACE_CString& result) {
  Forward().MoveImages(params, result);
}
// The UID comes from the argument and is not compared with this transport's own GetStudyUID().
bool SAForwardingStudyTransport::DeleteStudy(const ACE_CString& studyUID) { return Forward().DeleteStudy(studyUID); }
int SAForwardingStudyTransport::GetNumRequests() const { return Forward().GetNumRequests(); }
int SAForwardingStudyTransport::GetNumImageInitRequests() const { return Forward().GetNumImageInitRequests(); }
// Hands back the implementation's reference without a copy, so it is valid no longer than the
// vector behind it.
const std::vector<ACE_CString>& SAForwardingStudyTransport::GetPSNames() { return Forward().GetPSNames(); }
SAStudyTransportBase::AncillaryComponentPtr& SAForwardingStudyTransport::GetAncillaryComponentPtr() {
  return Forward().GetAncillaryComponentPtr();
}
