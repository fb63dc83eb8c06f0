/*
 * Carries out study operations as remote calls on two CORBA references, one for metadata and one
 * for images. A typical method turns its arguments into wire structures, makes the call inside
 * Guarded, and copies the reply into types or buffers that outlive it. Presentation states,
 * ancillary data and study-wide facts go to the metadata study, while coefficients, components and
 * headers go to the image study. RaiseFailure turns a CORBA exception into an ErrorManager error.
 * A few operations make no call and return a fixed answer.
 */
#include "soloframe/Transport/Corba/Internals/CORBAStudyTransport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "soloframe/Framework/ErrorManager.h"
#include "soloframe/Transport/Corba/CorbaExceptionText.h"
#include "soloframe/Transport/Internals/StudyFileWire.h"
#include "vexelon/StudyDoc/AncillaryComponent.h"
#include "vexelon/VqkFF/Crc32.h"

namespace {

// Copies the bytes, because the replies they come from are freed when the calling method returns.
// An empty sequence gives an empty vector, since both ends of the range are then the same.
template <class Sequence>
std::vector<uint8_t> BytesOf(const Sequence& sequence) {
  const uint8_t* start = sequence.get_buffer();
  return std::vector<uint8_t>(start, start + sequence.length());
}

// A new[] copy of a byte sequence for a caller that frees it with delete[];
// null for an empty one.
template <class Sequence>
unsigned char* NewCopy(const Sequence& sequence, unsigned long& length) {
  // The length is set before the early return, so an empty sequence reports 0 along with the null
  // pointer.
  length = sequence.length();
  if (length == 0) return nullptr;
  auto* copy = new unsigned char[length];
  std::memcpy(copy, sequence.get_buffer(), length);
  return copy;
}

// Wraps bytes for sending. They are marked as compressed but go out exactly as given, so the
// caller must pass them already compressed. The checksum is not computed and is sent as 0.
VqkStudyFile::XmlEntity EntityOf(const ACE_CString& name, const unsigned char* data, unsigned long length) {
  // Null is accepted when the length is 0 and makes an empty entity. With any other length it is
  // an error, and the copy below relies on ClientError not returning.
  if (length != 0 && !data)
    Framework::ErrorManager::Instance().ClientError(
        Framework::MessageText(Framework::MSG_CLIENT_ERROR, "no bytes for entity " + std::string(name.c_str())),
        __FILE__, __LINE__);
  VqkStudyFile::XmlEntity entity;
  entity.isCompressed = true;
  entity.Uri = name.c_str();
  entity.allocatedSize = static_cast<CORBA::ULong>(length);
  // Setting the length allocates the buffer, so it has to come before the copy into get_buffer().
  entity.Data.length(static_cast<CORBA::ULong>(length));
  if (length != 0) std::memcpy(entity.Data.get_buffer(), data, length);
  entity.crc = 0;
  entity.VqkFFVersion = "";
  return entity;
}

}  // namespace

// _duplicate adds a reference of its own to each study, so the caller keeps and releases its own.
// Nil references are accepted here and matter once a study is used.
CORBAStudyTransport::CORBAStudyTransport(const VqkStudyURL& url, VqkStudyFile::VqkStudy_ptr metadataStudy,
                                         VqkStudyFile::VqkStudy_ptr imageStudy)
    : url_(url),
      metadataStudy_(VqkStudyFile::VqkStudy::_duplicate(metadataStudy)),
      imageStudy_(VqkStudyFile::VqkStudy::_duplicate(imageStudy)) {}

CORBAStudyTransport::~CORBAStudyTransport() = default;

// The order of the tests matters. Calpeno::Internal comes first because it brings its own reason
// text, which the general description would lose. System exceptions count as communication
// failures, and whatever is left is reported as a server error by name and repository id.
void CORBAStudyTransport::RaiseFailure(const CORBA::Exception& e) {
  Framework::ErrorManager& errors = Framework::ErrorManager::Instance();
  if (const auto* internal = Calpeno::Internal::_downcast(&e))
    errors.ServerError(Framework::MessageText(Framework::MSG_SERVER_INTERNAL_ERROR, internal->Reason.in()), __FILE__,
                       __LINE__);
  if (CORBA::SystemException::_downcast(&e)) {
    // In this method the error count goes up for system exceptions alone, not for errors the
    // server reports itself.
    IncrementErrorCount();
    errors.CommunicationError(Framework::MessageText(Framework::MSG_COMMUNICATION_FAILED, CorbaExceptionText(e)),
                              __FILE__, __LINE__);
  }
  errors.ServerError(Framework::MessageText(Framework::MSG_SERVER_INTERNAL_ERROR, CorbaExceptionText(e)), __FILE__,
                     __LINE__);
}

// Returns a borrowed pointer that the caller must not release. A missing reference is reported
// here, at the first use, with the study's URL in the message.
VqkStudyFile::VqkStudy_ptr CORBAStudyTransport::MetadataStudy() const {
  if (CORBA::is_nil(metadataStudy_.in()))
    Framework::ErrorManager::Instance().ClientError(
        Framework::MessageText(Framework::MSG_CLIENT_ERROR, "the study of " + std::string(url_.url().c_str()) +
                                                                " was opened without a study reference"),
        __FILE__, __LINE__);
  return metadataStudy_.in();
}

// Without a separate image study the metadata study answers image calls too. If both are nil, the
// error comes from MetadataStudy.
VqkStudyFile::VqkStudy_ptr CORBAStudyTransport::ImageStudy() const {
  return CORBA::is_nil(imageStudy_.in()) ? MetadataStudy() : imageStudy_.in();
}

// Sends all partitions of the request in one call and fills them from the reply by position:
// response i belongs to partition i.
void CORBAStudyTransport::GetCoefficients(unsigned long version, Request& request) {
  const VqkStudyFile::CoefficientRequest wire = StudyFileWire::ToCoefficientRequest(request);
  const int count = request.GetNumRequests();
  // Counted before the call, so a failed attempt counts as well.
  ++numRequests_;
  VqkStudyFile::CoefficientResponse_var response =
      Guarded([&] { return ImageStudy()->GetCoeffs(static_cast<CORBA::ULong>(version), wire); });
  // The counts are compared before any partition is filled. With 3 answers for 4 blocks the loop
  // would read past the end of the reply, and a surplus would mean that positions can no longer be
  // trusted to match.
  if (response->Responses.length() != static_cast<CORBA::ULong>(count))
    Framework::ErrorManager::Instance().ServerError(
        Framework::MessageText(Framework::MSG_SERVER_INTERNAL_ERROR,
                               "the server answered " + std::to_string(response->Responses.length()) + " of " +
                                   std::to_string(count) + " blocks of " + request.GetImageKey().c_str()),
        __FILE__, __LINE__);
  for (int i = 0; i < count; ++i)
    request.GetRequest(i)->SetData(BytesOf(response->Responses[static_cast<CORBA::ULong>(i)].Data));
}

// The server hands out the study as it stands at each call.
int CORBAStudyTransport::IsStudyCurrent() { return 1; }

// The study tree is built by the caller from the study document.
void CORBAStudyTransport::GetStudyMetaData(StudySOR&, const char*) {}

void CORBAStudyTransport::ListPresentationStates(std::vector<ACE_CString>& names) {
  Calpeno::StringSeq_var listed = Guarded([&] { return MetadataStudy()->GetPresentationStateNames(); });
  // The list is cleared after the call has come back, so a failed call leaves the caller's names
  // as they were.
  names.clear();
  for (CORBA::ULong i = 0; i < listed->length(); ++i) names.emplace_back(listed[i].in());
}

void CORBAStudyTransport::CreatePresentationState(const ACE_CString& name, const unsigned char* data,
                                                  unsigned long length, const ACE_CString*) {
  // Built before the call, so bad arguments are reported without contacting the server.
  const VqkStudyFile::XmlEntity entity = EntityOf(name, data, length);
  Guarded([&] { MetadataStudy()->CreatePresentationState(name.c_str(), entity); });
}

void CORBAStudyTransport::UpdatePresentationState(const ACE_CString& name, const ACE_CString& newName,
                                                  const unsigned char* data, unsigned long length,
                                                  const ACE_CString*) {
  // The entity carries the new name, while the old name in the call picks the state to be
  // replaced.
  const VqkStudyFile::XmlEntity entity = EntityOf(newName, data, length);
  Guarded([&] { MetadataStudy()->UpdatePresentationState(name.c_str(), newName.c_str(), entity); });
}

void CORBAStudyTransport::GetPresentationState(const ACE_CString& name, unsigned char*& data,
                                               unsigned long& length) {
  VqkStudyFile::XmlEntity_var entity;
  Guarded([&] { MetadataStudy()->GetPresentationState(name.c_str(), entity.out()); });
  // The entity is freed on return, so the caller gets a new[] copy to release with delete[], or
  // null with length 0 when the state is empty.
  data = NewCopy(entity->Data, length);
}

void CORBAStudyTransport::DeletePresentationState(const ACE_CString& name, const ACE_CString*) {
  Guarded([&] { MetadataStudy()->DeletePresentationState(name.c_str()); });
}

// Makes one call for the names and one more for each state, so five states cost six calls.
// Entities are appended to the caller's list, and the return value counts those added by this
// call, not the list's size. If a call fails midway, the ones already appended stay.
int CORBAStudyTransport::GetPresentationStateEntities(std::vector<StudyDoc::XmlZEntity>& entities) {
  std::vector<ACE_CString> names;
  ListPresentationStates(names);
  for (const ACE_CString& name : names) {
    VqkStudyFile::XmlEntity_var entity;
    Guarded([&] { MetadataStudy()->GetPresentationState(name.c_str(), entity.out()); });
    entities.push_back(StudyDoc::XmlZEntity::Copy(name, entity->Data.get_buffer(), entity->Data.length()));
  }
  return static_cast<int>(names.size());
}

// Fetches one component, checks it if it is whole, and then hands it over. The priority argument
// is not used: LOW is sent whatever the caller asks for. The caller's pointer is set in the last
// step, so it is untouched after a failure.
void CORBAStudyTransport::TransferComponent(unsigned int component, const ACE_CString& imageKey, RequestPriority,
                                            short quality, ImageEntity*& entity) {
  VqkStudyFile::BlockResponse_var response = Guarded([&] {
    return ImageStudy()->TransferComponentEx(component, imageKey.c_str(), VqkStudyFile::LOW, quality);
  });
  // Held in a unique_ptr so that an error in the checksum step frees it.
  auto made = std::make_unique<ImageEntity>();
  made->imageUID = imageKey;
  made->data = BytesOf(response->Data);
  made->sentSize = made->usedSize = made->allocatedSize = static_cast<uint32_t>(made->data.size());
  // The whole component as stored (quality 0) is held against the checksum
  // the server keeps of it, when it keeps one: bytes that no longer match
  // are refused, never handed on to be decoded.
  if (quality == 0 && !made->data.empty()) {
    // Filled by the call below through a reference. The checksum costs a second call to the server
    // for each whole component.
    CORBA::Boolean enabled = false;
    const uint32_t stored =
        Guarded([&] { return static_cast<uint32_t>(ImageStudy()->GetImageComponentCRC(imageKey.c_str(), enabled)); });
    // When the server keeps no checksum, the computed value is set equal to the stored one, so the
    // comparison passes and the bytes are accepted unchecked.
    const uint32_t computed = enabled ? Calpeno::crc32(made->data.data(), made->data.size()) : stored;
    if (computed != stored) {
      char checksums[64];
      std::snprintf(checksums, sizeof checksums, " (stored %08x, computed %08x)", stored, computed);
      Framework::ErrorManager::Instance().ServerError(
          Framework::MessageText(Framework::MSG_SERVER_INTERNAL_ERROR,
                                 std::string("CORBAStudyTransport::TransferComponent: image ") + imageKey.c_str() +
                                     ": the component does not match its stored checksum" + checksums),
          __FILE__, __LINE__);
    }
  }
  // From here on the caller owns the entity.
  entity = made.release();
}

void CORBAStudyTransport::GetStudySize(uint64_t& pixelBytes, uint64_t& metaDataBytes) {
  // The call writes through references of CORBA's own 64-bit type, which need not be the same type
  // as uint64_t, so locals stand in between. They also keep the caller's values unchanged if the
  // call fails.
  CORBA::ULongLong pixels = 0, metadata = 0;
  Guarded([&] { MetadataStudy()->GetSize(pixels, metadata); });
  pixelBytes = pixels;
  metaDataBytes = metadata;
}

ImageInitResponse* CORBAStudyTransport::ImageInit(const ACE_CString& imageKey, short quality) {
  // Kept apart from the count of coefficient requests, and likewise raised before the call.
  ++numImageInitRequests_;
  VqkStudyFile::InitImageResponse_var wire =
      Guarded([&] { return ImageStudy()->InitImage(imageKey.c_str(), VqkStudyFile::LOW, quality); });
  return StudyFileWire::ToImageInitResponse(wire.in());
}

// Wraps the reply's bytes in a new header object that the caller must delete. The last argument
// has no effect here.
Part10Header* CORBAStudyTransport::GetCompressedDICOMHeader(const ACE_CString& firstKey, const ACE_CString& secondKey,
                                                            bool) {
  VqkStudyFile::BlockResponse_var response = Guarded([&] {
    return ImageStudy()->GetCompressedDICOMHeader(firstKey.c_str(), secondKey.c_str(), VqkStudyFile::LOW);
  });
  return new Part10Header(BytesOf(response->Data));
}

void CORBAStudyTransport::GetComponentSizeInformation(const ACE_CString& firstKey, const ACE_CString& secondKey,
                                                      unsigned& componentLength, unsigned& headerLength,
                                                      unsigned& frameLength) {
  // One call brings the three sizes together. The structure holds plain numbers and is returned by
  // value, so there is no reply object to free.
  const VqkStudyFile::ComponentSizeInformation sizes = Guarded([&] {
    return ImageStudy()->GetComponentSizeInformation(firstKey.c_str(), secondKey.c_str(), VqkStudyFile::LOW);
  });
  componentLength = sizes.ImageComponentLength;
  headerLength = sizes.Part10HeaderLength;
  frameLength = sizes.Part10EstimatedFrameLength;
}

MLUTInversionInfo* CORBAStudyTransport::RetrieveMLUTInversionInfo(const ACE_CString& imageKey) {
  VqkStudyFile::BlockResponse_var response =
      Guarded([&] { return ImageStudy()->RetrieveMLUTInversionInfo(imageKey.c_str(), VqkStudyFile::LOW); });
  // The unique_ptr frees the object if copying the bytes throws. After release() the caller owns
  // it.
  auto info = std::make_unique<MLUTInversionInfo>();
  info->data = BytesOf(response->Data);
  return info.release();
}

// The result is 0 whenever the method returns, so failure is not signalled through it. The bytes
// are a new[] copy for the caller, null when there are none.
int CORBAStudyTransport::GetAncillaryComponent(unsigned char*& data, unsigned long& length) {
  VqkStudyFile::XmlEntity_var entity;
  Guarded([&] {
    MetadataStudy()->GetAncillaryComponent(StudyDoc::AncillaryComponent::CURRENT_VERSION.c_str(), entity.out());
  });
  data = NewCopy(entity->Data, length);
  return 0;
}

// Recovery is a removal: the entity lists what is to be taken out of the ancillary component held
// by the server. A negative length is treated as 0, so -1 sends an empty entity even if data is
// null.
int CORBAStudyTransport::RecoverDeletedImages(const unsigned char* data, long length, const ACE_CString*) {
  const VqkStudyFile::XmlEntity entity = EntityOf("ancillary", data, length < 0 ? 0 : static_cast<unsigned long>(length));
  Guarded([&] {
    MetadataStudy()->RemoveFromAncillaryComponent(StudyDoc::AncillaryComponent::CURRENT_VERSION.c_str(), entity);
  });
  return 0;
}

// Makes no call, leaves the component pointer alone and returns 0.
int CORBAStudyTransport::AcceptDuplicateStudyUID(AncillaryComponentPtr&, const ACE_CString*) { return 0; }

// Gets the ancillary component and the presentation state names in a single call and stores both
// in the transport.
void CORBAStudyTransport::RetrieveAncillaryComponentAndPSNames() {
  VqkStudyFile::StudyDataRequest request;
  request.ancillaryComponentVersion = StudyDoc::AncillaryComponent::CURRENT_VERSION.c_str();
  VqkStudyFile::StudyDataResponse_var response = Guarded([&] { return MetadataStudy()->GetStudyData(request); });
  std::vector<ACE_CString> names;
  for (CORBA::ULong i = 0; i < response->presentationStateNames.length(); ++i)
    names.emplace_back(response->presentationStateNames[i].in());
  const VqkStudyFile::XmlData& stored = response->ancillaryComponentEntity.Data;
  // An empty entity leaves ancillary_ with whatever it held before; it is not reset.
  if (stored.length() != 0) ancillary_ = ToAncillaryComponent(stored.get_buffer(), static_cast<int>(stored.length()));
  // The names are swapped in last, so if converting the component throws, psNames_ keeps its old
  // contents.
  psNames_.swap(names);
}

long CORBAStudyTransport::GetStudyInformation(StudyFileTypes::StudyInformation item) {
  return Guarded([&] { return MetadataStudy()->GetStudyInformation(StudyFileWire::ToWire(item)); });
}

// The counterpart of RecoverDeletedImages, adding to the ancillary component under the caller's
// name for the entity. A negative length again becomes 0.
int CORBAStudyTransport::AddAncillaryComponent(const ACE_CString& name, const unsigned char* data, int length) {
  const VqkStudyFile::XmlEntity entity = EntityOf(name, data, length < 0 ? 0 : static_cast<unsigned long>(length));
  Guarded([&] {
    MetadataStudy()->AddToAncillaryComponent(StudyDoc::AncillaryComponent::CURRENT_VERSION.c_str(), entity);
  });
  return 0;
}

// Describes the images to move and the study to receive them, and passes back the study UID from
// the server's answer.
void CORBAStudyTransport::MoveImages(MoveImageParams& params, ACE_CString& result) {
  // An unset value becomes an empty string, since CORBA strings must not be null. It returns a
  // temporary, which is fine below because assigning a const char* to a CORBA string member copies
  // the text before the temporary ends.
  auto text = [](const Framework::ByteString& value) { return value.value_or(std::string()); };
  VqkStudyFile::MoveImagesRequest request;
  request.ancillaryComponentCounter = 0;
  request.user = "";
  request.reason = text(params.reason).c_str();
  // A sequence must be given its length before its elements are assigned, here and for the image
  // list.
  request.studyUrl.length(static_cast<CORBA::ULong>(params.studyUrls.size()));
  for (size_t i = 0; i < params.studyUrls.size(); ++i)
    request.studyUrl[static_cast<CORBA::ULong>(i)] = text(params.studyUrls[i]).c_str();
  request.imageList.length(static_cast<CORBA::ULong>(params.imageUIDs.size()));
  for (size_t i = 0; i < params.imageUIDs.size(); ++i)
    request.imageList[static_cast<CORBA::ULong>(i)] = text(params.imageUIDs[i]).c_str();
  VqkStudyFile::StudyInfo& study = request.newStudyInfo;
  // No UID is proposed for the new study; the one to use is read from the reply.
  study.studyUid = "";
  study.patientId = text(params.mrn).c_str();
  study.patientName = text(params.patientName).c_str();
  study.patientBirthDate = text(params.dob).c_str();
  study.patientSex = text(params.sex).c_str();
  study.accession = text(params.accession).c_str();
  study.studyDate = text(params.studyDate).c_str();
  VqkStudyFile::MoveImagesResponse_var response = Guarded([&] { return MetadataStudy()->MoveImages(request); });
  result = response->newStudyInfo.studyUid.in();
}

// A study on a server is deleted through its broker (SACORBATransport).
bool CORBAStudyTransport::DeleteStudy(const ACE_CString&) { return false; }
