/*
 * Moves a block of inversion bytes between the value object behind info_ and a REST body. The
 * constructor registers the object as its own metadata and streamer, so questions about
 * representation and size and the body calls come back to the methods here. A held object has to
 * be set before a size, a write or a read of a non-empty response is asked for. The two bodies
 * differ: the request is the bare bytes, while the response puts a u32 length in front.
 */
#include "restclients/DevivOroradezuToolkit/RestModalityLutInVersionInfo.h"

#include <vector>

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/Internals/BodyReads.h"
#include "restclients/DevivOroradezuToolkit/Internals/Representations.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

using Common::RepresentationConstants;

namespace {
const std::string& ClassType() { return RepresentationConstants::RetrieveMLUTInversionInfoV1; }
}  // namespace

RestModalityLutInVersionInfo::RestModalityLutInVersionInfo() {
  // The casts select the base parts of this same object; the destructor has to undo both
  // registrations.
  SetResourceMetadata(static_cast<ResourceMetadata*>(this));
  SetResourceStreamer(static_cast<IResourceStreamer*>(this));
  SetResourceRepresentation(ClassType());
}

RestModalityLutInVersionInfo::RestModalityLutInVersionInfo(const RestModalityLutInVersionInfo& other)
    : RestResource(other), ResourceMetadata(other), IResourceStreamer(other), info_(other.info_) {}

RestModalityLutInVersionInfo::~RestModalityLutInVersionInfo() {
  // The bases are destroyed after this body, RestResource last, so without these resets it would
  // still point at metadata and streamer parts that are already gone.
  SetResourceMetadata(nullptr);
  SetResourceStreamer(nullptr);
}

std::string RestModalityLutInVersionInfo::GetPreferredToStreamRepresentation(
    const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

std::string RestModalityLutInVersionInfo::GetPreferredFromStreamRepresentation(
    const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

void RestModalityLutInVersionInfo::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestModalityLutInVersionInfo::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestModalityLutInVersionInfo::SetModalityLutInVersionInfo(TSharedPtr<Common::ModalityLutInVersionInfo> info) {
  info_ = info;
}
RozadUvazirAderuvedu::TSharedPtr<Common::ModalityLutInVersionInfo>&
RestModalityLutInVersionInfo::GetModalityLutInVersionInfo() {
  return info_;
}
const RozadUvazirAderuvedu::TSharedPtr<Common::ModalityLutInVersionInfo>&
RestModalityLutInVersionInfo::GetModalityLutInVersionInfo() const {
  return info_;
}

int64_t RestModalityLutInVersionInfo::GetStreamSize(const std::string& representation) const {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return -1;
  // The request has no length prefix, so 6 held bytes give a size of 6, not 10.
  return static_cast<int64_t>(info_->GetInVersionInfoSizeInBytes());
}

bool RestModalityLutInVersionInfo::WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  int32_t length = 0;
  const unsigned char* bytes = info_->GetInVersionInfo(length);
  IStream& target = *stream;
  // With no bytes held nothing is written, and the empty body still counts as success.
  if (bytes && length > 0) target.Write(bytes, static_cast<unsigned int>(length), 0, length);
  return true;
}

bool RestModalityLutInVersionInfo::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  if (!stream || !stream->GetCanSeek()) return false;
  uint32_t length = 0;
  Internals::ReadU32(*stream, length);  // a short read leaves 0
  // A body of fewer than 4 bytes also ends here, as success with the held data kept.
  if (length == 0) return true;
  // The length comes from the peer: the body must hold it before we allocate.
  if (length > static_cast<uint32_t>(INT32_MAX) || static_cast<int64_t>(length) > Internals::BytesLeft(*stream))
    return false;
  // The limit above keeps the casts to int lossless. With 10 bytes in the body and a length of 6,
  // the 6 left after the prefix are enough; a length of 7 is refused. Reading into a local buffer
  // leaves the held object unchanged when the read fails.
  std::vector<unsigned char> bytes(length);
  if (!Internals::ReadExact(*stream, bytes.data(), static_cast<int>(length))) return false;
  info_->SetInVersionInfo(bytes.data(), static_cast<int32_t>(length));
  return true;
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
