/*
 * Turns study operations into calls on the study authority's REST accessor. A typical method
 * counts the request, fills a resource object, calls the calling thread's accessor, passes the
 * status to Check and then unpacks the answer into the caller's types. Check and Refuse report
 * failures through the ErrorManager, so most results carry no error code. The state kept between
 * calls is the stamp of the last study document read, the ancillary component and the presentation
 * state names, all guarded by one mutex that is not held during a service call.
 */
#include "soloframe/Transport/StudyAuthority/Internals/DevivOroradezuStudyTransport.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "basekit/OS/OSNetwork.h"
#include "basekit/iostreams/InputMemStream.h"
#include "basekit/iostreams/InputZMemStream.h"
#include "basekit/iostreams/OutputZMemStream.h"
#include "restclients/DevivOroradezuCommon/Coefficients.h"
#include "restclients/DevivOroradezuCommon/ComponentSizeInformation.h"
#include "restclients/DevivOroradezuCommon/ImageEntity.h"
#include "restclients/DevivOroradezuCommon/InitImageEntity.h"
#include "restclients/DevivOroradezuCommon/ModalityLutInVersionInfo.h"
#include "restclients/DevivOroradezuCommon/MoveImagesInfo.h"
#include "restclients/DevivOroradezuCommon/PresentationStateNames.h"
#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuCommon/StudyAuditMessage.h"
#include "restclients/DevivOroradezuCommon/XmlEntity.h"
#include "restclients/DevivOroradezuToolkit/RestCoefficients.h"
#include "restclients/DevivOroradezuToolkit/RestComponentSizeInformation.h"
#include "restclients/DevivOroradezuToolkit/RestEditAncillaryComp.h"
#include "restclients/DevivOroradezuToolkit/RestImageEntity.h"
#include "restclients/DevivOroradezuToolkit/RestInitImageEntity.h"
#include "restclients/DevivOroradezuToolkit/RestModalityLutInVersionInfo.h"
#include "restclients/DevivOroradezuToolkit/RestMoveImagesInfo.h"
#include "restclients/DevivOroradezuToolkit/RestPresentationStateNames.h"
#include "restclients/DevivOroradezuToolkit/RestStudyAuditMessage.h"
#include "restclients/DevivOroradezuToolkit/RestStudyDataEntity.h"
#include "restclients/DevivOroradezuToolkit/RestStudyDocEntity.h"
#include "restclients/DevivOroradezuToolkit/StreamBasedResources.h"
#include "soloframe/Framework/ErrorManager.h"
#include "transport/RestToolkit/RestStatus.h"
#include "transport/RozadUvazirAderuvedu/Streaming/MemoryStream.h"
#include "vexelon/StudyDoc/AncillaryComponent.h"
#include "vexelon/StudyDoc/StudyBuilder.h"
#include "vexelon/StudyDoc/StudyDocCommon.h"
#include "vexelon/StudySOR/StudySOR.h"
#include "vexelon/VqkFF/Crc32.h"
#include "xml/SOS/Element.h"
#include "xml/SOS/XmlUtils.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {

namespace {

using RozadUvazirAderuvedu::TSharedPtr;
using RozadUvazirAderuvedu::Streaming::IStream;
using RozadUvazirAderuvedu::Streaming::MemoryStream;
using Representations = Common::RepresentationConstants;

// Accessor calls that take a stack id get this constant, since the transport keeps no stack id of
// its own.
const std::string& StackId() { return Toolkit::DevivOroradezuRestAccessor::UnknownStackId; }

// Copies by length and not up to the first zero byte, so the text arrives whole whatever it
// contains.
std::string Text(const ACE_CString& text) { return std::string(text.c_str(), text.length()); }

// Puts a body into a memory stream for a resource to send. The write takes its count as an int, so
// a length above 2147483647 is refused before the casts, which would otherwise change its value. A
// length of 0 gives an empty stream and leaves the data pointer unread.
TSharedPtr<IStream> StreamOf(const unsigned char* data, unsigned long length) {
  if (length > static_cast<unsigned long>(INT_MAX))
    throw std::length_error("DevivOroradezuStudyTransport: more than 2 GiB in one body");
  auto* stream = new MemoryStream();
  // The shared pointer takes the stream before the write, so a write that throws does not leak it.
  TSharedPtr<IStream> held(stream);
  if (length > 0) stream->Write(data, static_cast<unsigned int>(length), 0, static_cast<int>(length));
  return held;
}

// Every byte of a memory stream, from its start.
std::vector<uint8_t> BytesOf(MemoryStream& memory) {
  // Rewinds first, because a stream that was just filled may stand at its end.
  memory.PutPosition(0);
  unsigned int size = static_cast<unsigned int>(memory.GetLength());
  const unsigned char* bytes = memory.GetReadBuffer(size);
  return std::vector<uint8_t>(bytes, bytes + size);
}

// The payload a stream-based resource read.
std::vector<uint8_t> PayloadOf(Toolkit::StreamBasedResource& resource) {
  TSharedPtr<IStream> stream = resource.GetStream();
  // A resource that got no stream, as after an answer without content, yields an empty payload and
  // not an error.
  if (!stream) return std::vector<uint8_t>();
  return BytesOf(*RozadUvazirAderuvedu::Streaming::StreamToMemoryStream(stream, nullptr));
}

// The payload as a new[] block of the caller's.
void TakePayload(Toolkit::StreamBasedResource& resource, unsigned char*& data, unsigned long& length) {
  // The payload is read in full before the outputs are touched. An empty one gives a null pointer
  // and length 0, so the caller needs no special case: delete[] on null does nothing.
  const std::vector<uint8_t> payload = PayloadOf(resource);
  data = nullptr;
  length = payload.size();
  if (payload.empty()) return;
  data = new unsigned char[payload.size()];
  std::memcpy(data, payload.data(), payload.size());
}

}  // namespace

const char* const DevivOroradezuStudyTransport::ApplicationName = "TavioZarezedidi";

// Only stores its arguments and parses the server URL; the accessor wrapper is left to the first
// GetRestAccessor call, so making a transport contacts no service.
DevivOroradezuStudyTransport::DevivOroradezuStudyTransport(const VqkStudyURL& studyUrl, bool flag,
                                                           const ACE_CString& serverUrl)
    : studyUrl_(studyUrl), flag_(flag), serverUrl_(serverUrl), baseUri_(Text(serverUrl), false) {}

DevivOroradezuStudyTransport::~DevivOroradezuStudyTransport() = default;

// The study that the calls below address, taken from the study URL. DeleteStudy is the exception
// and uses the UID it is given.
std::string DevivOroradezuStudyTransport::StudyId() const { return Text(studyUrl_.suid()); }

// Gives no name at this level. MoveImages sends this value as the user, so the service gets an
// empty one unless a derived form supplies it.
ACE_CString DevivOroradezuStudyTransport::GetCurrentUserName() { return ACE_CString(); }

// Drops the message at this level; nothing is sent or logged.
void DevivOroradezuStudyTransport::LogServerMessage(int32_t, uint32_t, const ACE_CString&) {}

std::unique_ptr<DevivOroradezuRestAccessorWrapper> DevivOroradezuStudyTransport::CreateRestAccessorWrapper() {
  return std::make_unique<DevivOroradezuRestAccessorWrapper>(baseUri_);
}

DevivOroradezuStudyTransport::RestAccessor& DevivOroradezuStudyTransport::GetRestAccessor() {
  // Made once even when several threads arrive together, and tried again by the next call if the
  // creation throws. The wrapper then picks the accessor by thread, so the returned reference must
  // not be handed to another thread.
  std::call_once(wrapperMade_, [this] { wrapper_ = CreateRestAccessorWrapper(); });
  return wrapper_->GetRestAccessor();
}

// Sorts the outcome of a service call. Callers go on to read their answers without a test of their
// own, so they rely on the ErrorManager calls below not returning. They must also cope with an
// empty answer, because one without content passes as success.
void DevivOroradezuStudyTransport::Check(const RestStatus& status, const char* operation, const char* file,
                                         int line) {
  if (status) return;
  // With status code 204 the text is not empty, so a network-error status returns quietly below. A
  // lost connection has no code, so the same status goes on to be reported as a communication
  // error.
  const bool answered = !status.GetAdditionalInformation("HttpStatusCode").empty();
  // An answer without content (HTTP 204) comes back as a network-error
  // status; it is told from a lost connection by its status code.
  if (answered && status.GetRestStatus() == Rest::Toolkit::StatusNetworkError) return;
  const std::string text = std::string("DevivOroradezuStudyTransport::") + operation + ": " + status.GetDescription();
  // Counted before the report, since control is not expected to come back from it.
  IncrementErrorCount();
  // The kind of error tells who is at fault. Bad arguments, bad URIs and failed serialization
  // arise on this side and are client errors; whatever is not listed is put down to the server.
  switch (status.GetRestStatus()) {
    case Rest::Toolkit::StatusNetworkError:
      Framework::ErrorManager::Instance().CommunicationError(
          Framework::MessageText(Framework::MSG_COMMUNICATION_FAILED, text), file, line);
    case Rest::Toolkit::StatusInvalidArgument:
    case Rest::Toolkit::StatusInvalidUri:
    case Rest::Toolkit::StatusSerializationFailed:
      Framework::ErrorManager::Instance().ClientError(Framework::MessageText(Framework::MSG_CLIENT_ERROR, text),
                                                      file, line);
    default:
      Framework::ErrorManager::Instance().ServerError(
          Framework::MessageText(Framework::MSG_SERVER_INTERNAL_ERROR, text), file, line);
  }
}

// Reports a request that this side will not send or cannot build. Unlike Check, it leaves the
// error count alone, as no service call failed.
void DevivOroradezuStudyTransport::Refuse(const std::string& text, const char* file, int line) {
  Framework::ErrorManager::Instance().ClientError(
      Framework::MessageText(Framework::MSG_CLIENT_ERROR, "DevivOroradezuStudyTransport::" + text), file, line);
}

// Used where a resource does not take the body in the representation offered.
void DevivOroradezuStudyTransport::NotServed(const char* operation, const char* file, int line) {
  Refuse(std::string(operation) + " is not served through the study authority", file, line);
}

// Macros and not functions, so that __FILE__ and __LINE__ name the calling method's line and not
// one shared place.
#define CHECK_STATUS(STATUS, OPERATION) Check(STATUS, OPERATION, __FILE__, __LINE__)
#define NOT_SERVED(OPERATION) NotServed(OPERATION, __FILE__, __LINE__)

// ---- served through the study authority ----

void DevivOroradezuStudyTransport::StoreDICOM(const unsigned char* data, unsigned long length, bool lc) {
  // Counted before anything can fail, so a body that is refused below still counts as a request.
  ++numRequests_;
  Toolkit::RestDicomPart10Header resource;
  if (!resource.SetStream(StreamOf(data, length), Representations::DicomPart10HeaderV1)) NOT_SERVED("StoreDICOM");
  // The study is not named in this call; the service gets just the DICOM body and the lc flag.
  CHECK_STATUS(GetRestAccessor().StoreDicom(resource, lc), "StoreDICOM");
}

bool DevivOroradezuStudyTransport::DeleteStudy(const ACE_CString& studyUID) {
  ++numRequests_;
  // Addresses the study passed in, which need not be the one this transport was made for. The
  // result is true whenever the method returns, as a failure leaves through Check.
  CHECK_STATUS(GetRestAccessor().DeleteStudy(Text(studyUID), StackId()), "DeleteStudy");
  return true;
}

void DevivOroradezuStudyTransport::GetStudySize(uint64_t& pixelBytes, uint64_t& metaDataBytes) {
  ++numRequests_;
  // The zeros matter: an answer without content passes Check and then reports sizes of 0.
  int64_t pixel = 0, meta = 0;
  int instances = 0;
  CHECK_STATUS(GetRestAccessor().GetStudyFileSize(StudyId(), pixel, meta, instances, StackId()), "GetStudySize");
  // The service's sizes are signed and the caller's are not. A plain cast would turn -1 into
  // 18446744073709551615, so negative values become 0.
  pixelBytes = pixel < 0 ? 0 : static_cast<uint64_t>(pixel);
  metaDataBytes = meta < 0 ? 0 : static_cast<uint64_t>(meta);
}

void DevivOroradezuStudyTransport::GetStudyInformation(int64_t& size) {
  ++numRequests_;
  // Writes straight into the caller's variable, with no clamp for negative values as in
  // GetStudySize.
  CHECK_STATUS(GetRestAccessor().GetStudyInformation(StudyId(), size, StackId()), "GetStudyInformation");
}

long DevivOroradezuStudyTransport::GetStudyInformation(StudyFileTypes::StudyInformation) {
  // The kind of information asked for is ignored: each one is answered with the size from the
  // overload above, which also does the counting.
  int64_t size = 0;
  GetStudyInformation(size);
  return static_cast<long>(size);
}

// On return the caller owns the block in data and must free it with delete[], as
// GetPresentationStateEntities does. A state without content gives null and 0.
void DevivOroradezuStudyTransport::GetPresentationState(const ACE_CString& name, unsigned char*& data,
                                                        unsigned long& length) {
  ++numRequests_;
  Toolkit::RestPresentationStateEntity resource;
  CHECK_STATUS(GetRestAccessor().GetPresentationState(resource, StudyId(), Text(name), StackId()),
               "GetPresentationState");
  TakePayload(resource, data, length);
}

void DevivOroradezuStudyTransport::CreatePresentationState(const ACE_CString& name, const unsigned char* data,
                                                           unsigned long length, const ACE_CString*) {
  ++numRequests_;
  Toolkit::RestPresentationStateEntity resource;
  // The body is labelled with its representation before the call. A resource that does not take
  // that label stops the operation here, before the service is contacted.
  if (!resource.SetStream(StreamOf(data, length), Representations::PresentationStateV1))
    NOT_SERVED("CreatePresentationState");
  CHECK_STATUS(GetRestAccessor().CreatePresentationState(resource, StudyId(), Text(name), StackId()),
               "CreatePresentationState");
}

void DevivOroradezuStudyTransport::UpdatePresentationState(const ACE_CString& name, const ACE_CString& newName,
                                                           const unsigned char* data, unsigned long length,
                                                           const ACE_CString*) {
  // Both names go to the service: name finds the state and newName travels beside it. As in
  // CreatePresentationState, the last parameter is ignored.
  ++numRequests_;
  Toolkit::RestPresentationStateEntity resource;
  if (!resource.SetStream(StreamOf(data, length), Representations::PresentationStateV1))
    NOT_SERVED("UpdatePresentationState");
  CHECK_STATUS(
      GetRestAccessor().UpdatePresentationState(resource, StudyId(), Text(name), Text(newName), StackId()),
      "UpdatePresentationState");
}

void DevivOroradezuStudyTransport::DeletePresentationState(const ACE_CString& name, const ACE_CString*) {
  ++numRequests_;
  CHECK_STATUS(GetRestAccessor().DeletePresentationState(StudyId(), Text(name), StackId()),
               "DeletePresentationState");
}

// The return value is 0 whenever the method returns; failures leave through Check. The block
// belongs to the caller, under the same terms as in GetPresentationState.
int DevivOroradezuStudyTransport::GetAncillaryComponent(unsigned char*& data, unsigned long& length) {
  ++numRequests_;
  Toolkit::RestAncillaryComponent resource;
  CHECK_STATUS(GetRestAccessor().GetAncillaryComponent(resource, StudyId(), StackId()), "GetAncillaryComponent");
  TakePayload(resource, data, length);
  return 0;
}

// Fetches the partitions of one image in a single exchange. The request blocks are built in the
// order of the caller's partitions, and the answered blocks are matched to them by position alone,
// so that order must be kept on the way out and on the way back.
void DevivOroradezuStudyTransport::GetCoefficients(unsigned long version, Request& request) {
  ++numRequests_;
  TSharedPtr<Common::Coefficients> blocks(new Common::Coefficients());
  const int count = request.GetNumRequests();
  // The cast turns a negative count into a very large one, -1 into 4294967295, so one comparison
  // with the limit serves both ends of the range.
  if (static_cast<uint32_t>(count) > Common::Coefficients::MaxRequestBlocks)
    Refuse("GetCoefficients: more partitions than one request carries", __FILE__, __LINE__);
  for (int i = 0; i < count; ++i) {
    const PartitionRequest& part = *request.GetRequest(i);
    Common::Coefficients::RequestBlock block;
    block.fullLevel = part.IsFullLevel();
    block.coeffLevel = part.GetLevel();
    // The service's block holds these four values in 16 bits. They are narrowed first and compared
    // with the originals below: a row of 70000 becomes 4464, differs and is refused, where it
    // would otherwise ask for the wrong partition.
    block.rowPartition = static_cast<int16_t>(part.GetPartitionRow());
    block.colPartition = static_cast<int16_t>(part.GetPartitionCol());
    block.fromQuant = static_cast<int16_t>(part.GetFrom());
    block.toQuant = static_cast<int16_t>(part.GetTo());
    if (block.rowPartition != part.GetPartitionRow() || block.colPartition != part.GetPartitionCol() ||
        block.fromQuant != part.GetFrom() || block.toQuant != part.GetTo())
      Refuse("GetCoefficients: a partition or quantisation step beyond 16 bits", __FILE__, __LINE__);
    blocks->AddRequestBlock(block);
  }
  Toolkit::RestCoefficients resource;
  resource.SetCoefficients(blocks);
  CHECK_STATUS(GetRestAccessor().GetCoefficients(resource, StudyId(), Text(request.GetImageKey()),
                                                 static_cast<unsigned int>(version), request.GetLevel(), StackId()),
               "GetCoefficients");
  // The same resource took the request blocks out and now gives the answer. An answer without
  // content has passed Check, so the count test below has to catch it.
  const TSharedPtr<Common::Coefficients> answer = resource.GetCoefficients();
  // One block back for each block asked; anything else would put a block's
  // bytes where another belongs.
  if (!answer || answer->GetBlockCount() != static_cast<unsigned int>(count)) {
    // The exchange itself succeeded, so Check has counted nothing; the mismatch is counted here.
    IncrementErrorCount();
    Framework::ErrorManager::Instance().ServerError(
        Framework::MessageText(Framework::MSG_SERVER_INTERNAL_ERROR,
                               "DevivOroradezuStudyTransport::GetCoefficients: " +
                                   std::to_string(answer ? answer->GetBlockCount() : 0) + " blocks answered for " +
                                   std::to_string(count) + " asked"),
        __FILE__, __LINE__);
  }
  for (int i = 0; i < count; ++i) {
    const Common::Coefficients::BlockPtr block = answer->GetBlock(static_cast<unsigned int>(i));
    // A block that is missing from its place gives the partition empty data, so each partition has
    // its data set and none keeps bytes from an earlier request.
    request.GetRequest(i)->SetData(block ? BytesOf(*block) : std::vector<uint8_t>());
  }
}

// Replaces the caller's list with the names the service knows. The list is cleared only after
// Check, so a failed call leaves it as it was, while an answer without a name object leaves it
// empty.
void DevivOroradezuStudyTransport::ListPresentationStates(std::vector<ACE_CString>& names) {
  ++numRequests_;
  Toolkit::RestPresentationStateNames resource;
  TSharedPtr<Common::PresentationStateNames> held(new Common::PresentationStateNames());
  // The resource is given an empty object before the call, to be filled with the answer.
  resource.SetPresentationStateNames(held);
  CHECK_STATUS(GetRestAccessor().GetPresentationStateNames(resource, StudyId(), StackId()), "ListPresentationStates");
  const TSharedPtr<Common::PresentationStateNames> answer = resource.GetPresentationStateNames();
  names.clear();
  if (!answer) return;
  for (const std::string& name : answer->GetPresentationStateNames()) names.emplace_back(name.c_str(), name.size());
}

// Fetches one component of an image and, for a complete transfer as stored, verifies its checksum
// before handing it over. The priority is ignored, and the caller owns the resulting entity.
void DevivOroradezuStudyTransport::TransferComponent(unsigned int component, const ACE_CString& imageKey,
                                                     RequestPriority, short quality, ImageEntity*& entity) {
  ++numRequests_;
  Toolkit::RestImageEntity resource;
  // The entity must be set before the call: the answer is dereferenced below without a null test,
  // and an answer without content still passes Check.
  resource.SetImageEntity(TSharedPtr<Common::ImageEntity>(new Common::ImageEntity()));
  CHECK_STATUS(GetRestAccessor().TransferComponent(resource, StudyId(), Text(imageKey), quality,
                                                   static_cast<int>(component), StackId()),
               "TransferComponent");
  const Common::ImageEntity& answer = *resource.GetImageEntity();
  auto result = std::make_unique<ImageEntity>();
  result->imageUID = imageKey;
  result->offset = answer.GetOffset();
  result->sentSize = answer.GetSentSize();
  result->usedSize = answer.GetUsedSize();
  result->allocatedSize = answer.GetAllocatedSize();
  // The used size bounds the copy, as the allocated size may be larger than what was filled.
  if (answer.GetData() && answer.GetUsedSize() > 0)
    result->data.assign(answer.GetData(), answer.GetData() + answer.GetUsedSize());
  // The whole component as stored (quality 0) is held against the checksum
  // the service keeps of it, when it keeps one: bytes that no longer match
  // are refused, never handed on to be decoded. A re-coded or partial
  // transfer has no stored checksum to match.
  if (quality == 0 && result->offset == 0 && !result->data.empty() && result->sentSize == result->usedSize) {
    // Example: quality 0, offset 0 and 4096 bytes both sent and used bring the code here. With
    // 2048 sent and 4096 used the transfer counts as partial and is skipped.
    uint32_t stored = 0;
    bool enabled = false;
    // This is a second exchange with the service for the same component, and it is not added to
    // the request count.
    CHECK_STATUS(GetRestAccessor().GetImageComponentCrc(StudyId(), Text(imageKey), stored, enabled, StackId()),
                 "TransferComponent");
    // When the service keeps no checksum, computed is simply set to stored, so the comparison
    // below passes without hashing the data.
    const uint32_t computed = enabled ? Calpeno::crc32(result->data.data(), result->data.size()) : stored;
    if (computed != stored) {
      // The text takes 37 characters with its two eight-digit numbers, plus the closing zero, so
      // 64 bytes are enough.
      char checksums[64];
      std::snprintf(checksums, sizeof checksums, " (stored %08x, computed %08x)", stored, computed);
      IncrementErrorCount();
      Framework::ErrorManager::Instance().ServerError(
          Framework::MessageText(Framework::MSG_SERVER_INTERNAL_ERROR,
                                 std::string("DevivOroradezuStudyTransport::TransferComponent: image ") +
                                     imageKey.c_str() + ": the component does not match its stored checksum" +
                                     checksums),
          __FILE__, __LINE__);
    }
  }
  // Ownership passes to the caller only here. If anything above throws, the caller's pointer is
  // unchanged and the entity is freed.
  entity = result.release();
}

// Asks how an image is laid out before its coefficients are fetched. These calls have a counter of
// their own, separate from numRequests_. The quality is sent as decimal text, and the caller owns
// the response.
ImageInitResponse* DevivOroradezuStudyTransport::ImageInit(const ACE_CString& imageKey, short quality) {
  ++numImageInitRequests_;
  Toolkit::RestInitImageEntity resource;
  resource.SetInitImageEntity(TSharedPtr<Common::InitImageEntity>(new Common::InitImageEntity()));
  CHECK_STATUS(GetRestAccessor().InitImage(resource, StudyId(), Text(imageKey), std::to_string(quality), StackId()),
               "ImageInit");
  const Common::InitImageEntity& answer = *resource.GetInitImageEntity();
  auto response = std::make_unique<ImageInitResponse>();
  response->version = answer.GetVersion();
  response->format = answer.GetFormat();
  response->rows = static_cast<int16_t>(answer.GetRows());
  response->cols = static_cast<int16_t>(answer.GetCols());
  response->quantLevel = static_cast<int16_t>(answer.GetQuantLevel());
  response->quantValue = answer.GetQuantValue();
  response->xformLevels = answer.GetXFormLevels();
  response->coeffBitDepth = answer.GetCoeffBitDepth();
  response->partitionDimension = answer.GetPartitionSize();
  // The size is a number of 32-bit checksums and not of bytes: for 3 checksums the vector gets 3
  // elements and 12 bytes are copied. Without checksums the vector stays empty.
  if (const unsigned char* sums = answer.GetLevelChecksums()) {
    response->levelChecksums.resize(answer.GetLevelChecksumSize());
    std::memcpy(response->levelChecksums.data(), sums, response->levelChecksums.size() * sizeof(uint32_t));
  }
  // Both tests are needed, since the pointer arithmetic in the copy requires a real block.
  if (answer.GetData() && answer.GetDataLength() > 0)
    response->data.assign(answer.GetData(), answer.GetData() + answer.GetDataLength());
  return response.release();
}

Part10Header* DevivOroradezuStudyTransport::GetCompressedDICOMHeader(const ACE_CString&, const ACE_CString& secondKey,
                                                                     bool) {
  // Only the second key identifies the image to the service; the first key and the flag are
  // ignored.
  ++numRequests_;
  Toolkit::RestDicomPart10Header resource;
  CHECK_STATUS(GetRestAccessor().GetCompressedDicomHeader(resource, StudyId(), Text(secondKey), StackId()),
               "GetCompressedDICOMHeader");
  // The caller owns the header. An answer without content gives a header over an empty payload and
  // not a null pointer.
  return new Part10Header(PayloadOf(resource));
}

void DevivOroradezuStudyTransport::GetComponentSizeInformation(const ACE_CString&, const ACE_CString& secondKey,
                                                               unsigned& componentLength, unsigned& headerLength,
                                                               unsigned& frameLength) {
  // As in GetCompressedDICOMHeader, the second key alone selects the image.
  ++numRequests_;
  Toolkit::RestComponentSizeInformation resource;
  TSharedPtr<Common::ComponentSizeInformation> held(new Common::ComponentSizeInformation());
  resource.SetComponentSizeInformation(held);
  CHECK_STATUS(GetRestAccessor().GetComponentSizeInformation(resource, StudyId(), Text(secondKey), StackId()),
               "GetComponentSizeInformation");
  const TSharedPtr<Common::ComponentSizeInformation> answer = resource.GetComponentSizeInformation();
  // The three outputs are written only after Check, so a failed call leaves the caller's values
  // alone.
  componentLength = answer->GetComponentSizeInBytes();
  headerLength = answer->GetPart10HeaderSizeInBytes();
  frameLength = answer->GetPart10EstimatedFrameSizeInBytes();
}

MLUTInversionInfo* DevivOroradezuStudyTransport::RetrieveMLUTInversionInfo(const ACE_CString& imageKey) {
  ++numRequests_;
  Toolkit::RestModalityLutInVersionInfo resource;
  resource.SetModalityLutInVersionInfo(
      TSharedPtr<Common::ModalityLutInVersionInfo>(new Common::ModalityLutInVersionInfo()));
  CHECK_STATUS(GetRestAccessor().GetModalityLutVersionInfo(resource, StudyId(), Text(imageKey), StackId()),
               "RetrieveMLUTInversionInfo");
  // The length is an output of the getter in the next line, and both it and the pointer are tested
  // before the copy.
  int32_t length = 0;
  const unsigned char* data = resource.GetModalityLutInVersionInfo()->GetInVersionInfo(length);
  auto info = std::make_unique<MLUTInversionInfo>();
  if (data && length > 0) info->data.assign(data, data + length);
  // The caller owns the result, which is an empty object and not null when the service has no data
  // for the image.
  return info.release();
}

// ---- the study document's currency ----

void DevivOroradezuStudyTransport::GetStudyDocZEntities(std::vector<StudyDoc::XmlZEntity>& entities) {
  // The stamp goes before the document: a change between the two reads makes
  // the document look older than it is, so the next check fetches it again.
  // A stamp the service cannot give leaves none, and the document is not
  // held for current.
  ++numRequests_;
  uint32_t date = 0, time = 0;
  // This status deliberately does not go to Check: a failure costs only the stamp, and the
  // document is still read.
  const RestStatus stamped = GetRestAccessor().GetStudyLastUpdate(StudyId(), date, time, StackId());
  {
    // The lock covers just the assignment, so other threads do not wait for the service. Without a
    // stamp IsStudyCurrent answers 0.
    std::lock_guard<std::mutex> guard(mutex_);
    docStamp_ = stamped ? std::make_optional(std::make_pair(date, time)) : std::nullopt;
  }
  ReadStudyDoc(entities, "GetStudyDocZEntities");
}

// Reads the document afresh, finds out whether it changed since the last read, lets AcceptStudyDoc
// decide, builds the study tree if one is given and finally passes the entities on. When the
// document is not accepted the result is false and the entities are not added, but changed has
// already been set.
bool DevivOroradezuStudyTransport::OpenStudyDoc(StudyDoc::XmlStudy* study,
                                               std::vector<StudyDoc::XmlZEntity>& entities, bool& changed) {
  std::optional<std::pair<uint32_t, uint32_t>> before;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The old stamp has to be saved now, because GetStudyDocZEntities replaces it.
    before = docStamp_;
  }
  std::vector<StudyDoc::XmlZEntity> read;
  GetStudyDocZEntities(read);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A change needs two stamps that differ: (10, 5) before and (10, 6) now gives true. On the
    // first read, or when either stamp is missing, the answer is false, which then means not known
    // to have changed.
    changed = before && docStamp_ && *before != *docStamp_;
  }
  if (!AcceptStudyDoc(studyUrl_.suid(), read, changed, study != nullptr)) return false;
  if (study != nullptr && !read.empty()) {
    // Becomes true when at least one entity is named as neither a study, an image nor an update
    // entity. Only then does the builder construct the image level.
    bool rooted = false;
    for (const StudyDoc::XmlZEntity& entity : read)
      rooted = rooted || (!StudyDoc::isEntityType(entity.name, StudyDoc::STUDY_ENTITY_SUFFIX) &&
                          !StudyDoc::isEntityType(entity.name, StudyDoc::IMAGE_ENTITY_SUFFIX) &&
                          !StudyDoc::isEntityType(entity.name, StudyDoc::UPDATE_ENTITY_SUFFIX));
    try {
      StudyDoc::StudyBuilder builder(*study);
      builder.SetBuildImageLevel(rooted);
      builder.Build(read);
    } catch (const std::exception& e) {
      // The document came from the service, so one that cannot be built is reported as the
      // server's error. The caller's entities are still untouched at this point.
      Framework::ErrorManager::Instance().ServerError(
          Framework::MessageText(Framework::MSG_SERVER_INTERNAL_ERROR,
                                 std::string("DevivOroradezuStudyTransport::OpenStudyDoc: the study document "
                                             "does not read: ") +
                                     e.what()),
          __FILE__, __LINE__);
    }
  }
  // Adds to the caller's list without clearing it, unlike GetStudyDocZEntities, which replaces the
  // contents.
  for (StudyDoc::XmlZEntity& entity : read) entities.push_back(std::move(entity));
  return true;
}

bool DevivOroradezuStudyTransport::AcceptStudyDoc(const ACE_CString&, const std::vector<StudyDoc::XmlZEntity>& entities,
                                                  bool, bool) {
  // Here any document with at least one entity is accepted, whether it changed or not and whether
  // or not a study is to be built. OpenStudyDoc tests for an empty document itself as well, so it
  // does not depend on this rule.
  return !entities.empty();
}

// Shared by the methods that need the document; operation is the caller's name for the error text.
// It leaves the stamp alone, so a caller that wants currency tracking must go through
// GetStudyDocZEntities.
void DevivOroradezuStudyTransport::ReadStudyDoc(std::vector<StudyDoc::XmlZEntity>& entities, const char* operation) {
  ++numRequests_;
  Toolkit::RestStudyDocEntity resource;
  CHECK_STATUS(GetRestAccessor().GetStudyDoc(resource, StudyId(), StackId()), operation);
  // Cleared only after Check, so a failed read keeps the caller's earlier entities.
  entities.clear();
  for (int i = 0; i < resource.GetXmlEntityCount(); ++i) {
    const TSharedPtr<Common::XmlEntity> entity = resource.GetXmlEntity(i);
    // Missing entries are skipped, so the list can be shorter than the service's count.
    if (!entity) continue;
    const std::string& uri = entity->GetUri();
    // The entity's URI becomes its name, and it is this name whose suffix OpenStudyDoc later
    // examines.
    entities.push_back(StudyDoc::XmlZEntity::Copy(ACE_CString(uri.c_str(), uri.size()), entity->GetData(),
                                                  entity->GetDataLength()));
  }
}

// Compares the service's present stamp with the one kept by the last GetStudyDocZEntities, and
// answers 1 only when both parts agree. With no stamp held the answer is 0, so the caller fetches
// the document again.
int DevivOroradezuStudyTransport::IsStudyCurrent() {
  ++numRequests_;
  uint32_t date = 0, time = 0;
  CHECK_STATUS(GetRestAccessor().GetStudyLastUpdate(StudyId(), date, time, StackId()), "IsStudyCurrent");
  // Taken after the exchange, so the mutex is held for the comparison alone.
  std::lock_guard<std::mutex> guard(mutex_);
  return docStamp_ && *docStamp_ == std::make_pair(date, time) ? 1 : 0;
}

// The study document read as for GetStudyDocZEntities (without touching the
// stamp of the document the caller holds), built into the tree.
void DevivOroradezuStudyTransport::GetStudyMetaData(StudySOR& study, const char*) {
  std::vector<StudyDoc::XmlZEntity> entities;
  ReadStudyDoc(entities, "GetStudyMetaData");
  try {
    StudyDoc::buildStudySOR(study, entities, ACE_CString(), ACE_CString());
  } catch (const std::exception& e) {
    // As in OpenStudyDoc, a document that does not build is reported as the server's error, with
    // the builder's own text attached.
    Framework::ErrorManager::Instance().ServerError(
        Framework::MessageText(Framework::MSG_SERVER_INTERNAL_ERROR,
                               std::string("DevivOroradezuStudyTransport::GetStudyMetaData: the study document "
                                           "does not read: ") +
                                   e.what()),
        __FILE__, __LINE__);
  }
}

// ---- presentation states and the ancillary component ----

int DevivOroradezuStudyTransport::GetPresentationStateEntities(std::vector<StudyDoc::XmlZEntity>& entities) {
  // One exchange gets the names and one more follows for each name, so 3 states cost 4 requests.
  std::vector<ACE_CString> names;
  ListPresentationStates(names);
  std::vector<StudyDoc::XmlZEntity> read;
  read.reserve(names.size());
  for (const ACE_CString& name : names) {
    unsigned char* data = nullptr;
    unsigned long length = 0;
    GetPresentationState(name, data, length);
    // Takes the new[] block at once, so it is freed even if the copy below throws. It is gone at
    // the end of each round, so the entity relies on Copy for bytes of its own.
    std::unique_ptr<unsigned char[]> held(data);
    read.push_back(StudyDoc::XmlZEntity::Copy(name, data, static_cast<uint32_t>(length)));
  }
  // Swapped in only when every state has been read: a failure part way leaves the caller's list
  // unchanged, and success replaces it.
  entities.swap(read);
  return 0;
}

// Fetches the current ancillary component and the presentation state names in one exchange and
// keeps both in the transport. MoveImages later takes its counter from the component kept here.
void DevivOroradezuStudyTransport::RetrieveAncillaryComponentAndPSNames() {
  ++numRequests_;
  Toolkit::RestStudyDataEntity resource;
  resource.SetXmlEntity(TSharedPtr<Common::XmlEntity>(new Common::XmlEntity()));
  CHECK_STATUS(GetRestAccessor().GetStudyData(resource, StudyId(), Text(StudyDoc::AncillaryComponent::CURRENT_VERSION),
                                              StackId()),
               "RetrieveAncillaryComponentAndPSNames");
  const TSharedPtr<Common::XmlEntity> entity = resource.GetXmlEntity();
  // Stays null when the study has no ancillary data, and that null then replaces a component kept
  // earlier.
  AncillaryComponentPtr component;
  if (entity && entity->GetDataLength() > 0) {
    // Passing a file and line marks the bytes as the service's, so a component that cannot be read
    // counts as a server error.
    component = ReadAncillary(entity->GetData(), entity->GetDataLength(), "RetrieveAncillaryComponentAndPSNames",
                              __FILE__, __LINE__);
  }
  std::vector<ACE_CString> names;
  for (const std::string& name : resource.GetPresentationStateNames()) names.emplace_back(name.c_str(), name.size());
  // Everything that can fail is done before the lock, and both members change under it together,
  // so another thread does not see the new component beside old names.
  std::lock_guard<std::mutex> guard(mutex_);
  ancillary_ = component;
  psNames_.swap(names);
}

int DevivOroradezuStudyTransport::RecoverDeletedImages(const unsigned char* data, long length,
                                                       const ACE_CString* user) {
  // A negative length has to be stopped before the cast below, which would make it a huge unsigned
  // number.
  if (length < 0 || (length > 0 && !data)) Refuse("RecoverDeletedImages: no ancillary component", __FILE__, __LINE__);
  // The null file marks the bytes as the caller's, so data that cannot be read is refused as a
  // client error.
  AncillaryComponentPtr component =
      ReadAncillary(data, static_cast<unsigned long>(length), "RecoverDeletedImages", nullptr, 0);
  return RecoverDeletedImages(component, user);
}

int DevivOroradezuStudyTransport::RecoverDeletedImages(AncillaryComponentPtr& component, const ACE_CString*) {
  // The false selects removal: images are recovered by taking the given component's entries out of
  // the study's ancillary component. The user name is ignored.
  EditAncillary(component, false, "RecoverDeletedImages");
  return 0;
}

int DevivOroradezuStudyTransport::AcceptDuplicateStudyUID(AncillaryComponentPtr& component, const ACE_CString*) {
  // Accepting a duplicate is recorded by adding the component, through the same call as
  // AddAncillaryComponent.
  EditAncillary(component, true, "AcceptDuplicateStudyUID");
  return 0;
}

int DevivOroradezuStudyTransport::AddAncillaryComponent(const ACE_CString&, const unsigned char* data, int length) {
  // The same guard as in RecoverDeletedImages, before the length loses its sign. The first
  // parameter is ignored.
  if (length < 0 || (length > 0 && !data)) Refuse("AddAncillaryComponent: no ancillary component", __FILE__, __LINE__);
  AncillaryComponentPtr component =
      ReadAncillary(data, static_cast<unsigned long>(length), "AddAncillaryComponent", nullptr, 0);
  return AddAncillaryComponent(component);
}

int DevivOroradezuStudyTransport::AddAncillaryComponent(AncillaryComponentPtr& component) {
  EditAncillary(component, true, "AddAncillaryComponent");
  return 0;
}

// Reads ancillary bytes in either form. The file argument also tells whose bytes they are: null
// means the caller's, and anything else means the service's answer.
DevivOroradezuStudyTransport::AncillaryComponentPtr DevivOroradezuStudyTransport::ReadAncillary(
    const unsigned char* data, unsigned long length, const char* operation, const char* file, int line) {
  // The stored form (length prefix and zlib data) or, from a service that
  // keeps it unpacked, the XML text itself. The prefix may begin with any
  // byte, '<' too, so the stored form is tried first.
  const auto readAs = [data, length](bool stored, AncillaryComponentPtr& component) {
    try {
      // Each attempt starts with a new component, so nothing half-read from the packed form is
      // left in the one that reads the plain text.
      component = AncillaryComponentPtr(new StudyDoc::AncillaryComponent());
      if (stored) {
        InputZMemStream in(data, length);
        return component->readStored(in);
      }
      InputMemStream in(data, length);
      return component->readStored(in);
    } catch (const std::exception&) {
      // An exception just means the bytes are not in this form; the error is reported only after
      // both attempts have failed.
      return false;
    }
  };
  AncillaryComponentPtr component;
  // The second attempt runs only if the first fails, and its component replaces the failed one.
  const bool read = readAs(true, component) || readAs(false, component);
  if (read) return component;
  const std::string text = std::string(operation) + ": the ancillary component could not be read";
  // An answer of the service is the server's fault, the caller's bytes the
  // caller's.
  if (file) {
    // Only a bad answer from the service raises the error count; the caller's own bytes go to
    // Refuse, which does not.
    IncrementErrorCount();
    Framework::ErrorManager::Instance().ServerError(
        Framework::MessageText(Framework::MSG_SERVER_INTERNAL_ERROR, "DevivOroradezuStudyTransport::" + text), file,
        line);
  }
  // No return statement follows, so this depends on Refuse not returning.
  Refuse(text, __FILE__, __LINE__);
}

// Packs the component and sends it to be added to, or removed from, the study's ancillary
// component. The tree is written as compressed XML, the packed form that ReadAncillary tries
// first.
void DevivOroradezuStudyTransport::EditAncillary(const AncillaryComponentPtr& component, bool add,
                                                 const char* operation) {
  // Refused before the count, so a null component does not appear as a request.
  if (!component.get()) Refuse(std::string(operation) + ": no ancillary component", __FILE__, __LINE__);
  ++numRequests_;
  OutputZMemStream stored(5120, 0, nullptr, 9);
  const Calpeno::auto_ptr<SOS::Element> tree = component.get()->writeSOS();
  SOS::XmlUtils::streamOut(*tree, stored, SOS::XmlUtils::BY_KEY);
  // The compressor may still hold data back, so the position is the full length only after the
  // flush. Taken earlier, it would cut off the end of the component.
  stored.Flush();
  const uint32_t length = static_cast<uint32_t>(stored.CurPos());
  const std::string version = Text(StudyDoc::AncillaryComponent::CURRENT_VERSION);
  // The checksum and the length describe the packed bytes as they are sent, not the XML text
  // inside them.
  TSharedPtr<Common::XmlEntity> entity(new Common::XmlEntity(
      Calpeno::crc32(stored.Data(), length), 1, static_cast<int32_t>(length), version,
      StudyId() + "_Ancillary.xml", stored.Data(), length));
  Toolkit::RestEditAncillaryComp resource;
  resource.SetXmlEntity(entity);
  resource.SetXmlVersion(version);
  RestAccessor& accessor = GetRestAccessor();
  // Only the chosen call is made, and its status is checked under the name of the public method
  // that asked for the edit.
  CHECK_STATUS(add ? accessor.AddToAncillaryComponent(resource, StudyId(), StackId())
                   : accessor.RemoveFromAncillaryComponent(resource, StudyId(), StackId()),
               operation);
}

// ---- images to another study, audit ----

void DevivOroradezuStudyTransport::MoveImages(MoveImageParams& params, ACE_CString& result) {
  ++numRequests_;
  // A null string is sent as an empty one. Lists keep such entries as well, so the positions in
  // the outgoing list match those of the caller's.
  const auto text = [](const Framework::ByteString& value) { return value ? *value : std::string(); };
  const auto list = [&text](const Framework::ByteStringArray& values) {
    Common::MoveImagesInfo::StringList out;
    for (const Framework::ByteString& value : values) out.push_back(text(value));
    return out;
  };
  // Stays 0 unless RetrieveAncillaryComponentAndPSNames has been called and found a component, so
  // that call has to come first when the counter matters.
  uint32_t counter = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (ancillary_.get()) counter = ancillary_.get()->GetCounter();
  }
  // The service names the study that receives the images.
  TSharedPtr<Common::MoveImagesInfo> info(new Common::MoveImagesInfo(
      counter, Text(GetCurrentUserName()), text(params.reason), list(params.studyUrls), list(params.imageUIDs),
      std::string(), text(params.mrn), text(params.patientName), text(params.dob), text(params.sex),
      text(params.accession), text(params.studyDate)));
  Toolkit::RestMoveImagesInfo resource;
  resource.SetMoveImagesInfo(info);
  CHECK_STATUS(GetRestAccessor().MoveImages(resource, StudyId(), StackId()), "MoveImages");
  // The new study's UID is read back from the resource after the call, and result is set only once
  // Check has passed.
  const std::string& uid = resource.GetMoveImagesInfo()->GetNewStudyUid();
  result = ACE_CString(uid.c_str(), uid.size());
}

bool DevivOroradezuStudyTransport::SendStudyAuditMessage(const ACE_CString&, const ACE_CString& patientID,
                                                         const ACE_CString& accessionNumber,
                                                         const ACE_CString& userLocation, const ACE_CString& mnemonic,
                                                         const ACE_CString& userName,
                                                         const StudyFileTypes::AccessType& accessType) {
  // The first parameter is not sent. The result is true whenever the method returns, since a
  // failure leaves through Check.
  ++numRequests_;
  // The record carries this machine's own address beside the user location that the caller gives.
  ACE_CString address;
  Calpeno::GetLocalIPAddress(address);
  // The service's record has no patient name: the patient is its id.
  TSharedPtr<Common::StudyAuditMessage> message(new Common::StudyAuditMessage(
      static_cast<uint32_t>(accessType), Text(userName), std::string(), ApplicationName, Text(userLocation),
      Text(address), Text(mnemonic), Text(patientID), Text(accessionNumber)));
  Toolkit::RestStudyAuditMessage resource;
  resource.SetStudyAuditMessage(message);
  CHECK_STATUS(GetRestAccessor().SendStudyAuditMessage(resource, StudyId(), StackId()), "SendStudyAuditMessage");
  return true;
}

}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
