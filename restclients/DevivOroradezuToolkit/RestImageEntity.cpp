/*
 * Fills a held image entity from a response made of a size field and the component bytes. The
 * entity must be set before a read or a size query, as both go straight through the held pointer.
 * Reading has two paths: a memory stream hands its buffer to the entity directly, while other
 * seekable streams go through a temporary vector.
 */
#include "restclients/DevivOroradezuToolkit/RestImageEntity.h"

#include <vector>

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/Internals/BodyReads.h"
#include "restclients/DevivOroradezuToolkit/Internals/Representations.h"
#include "transport/RozadUvazirAderuvedu/Streaming/MemoryStream.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

using Common::RepresentationConstants;

namespace {
const std::string& ClassType() { return RepresentationConstants::VexelonCoeffV1; }
}  // namespace

RestImageEntity::RestImageEntity() {
  SetResourceMetadata(static_cast<ResourceMetadata*>(this));
  SetResourceStreamer(static_cast<IResourceStreamer*>(this));
  SetResourceRepresentation(ClassType());
}

RestImageEntity::RestImageEntity(const RestImageEntity& other)
    : RestResource(other), ResourceMetadata(other), IResourceStreamer(other), entity_(other.entity_) {}

RestImageEntity::~RestImageEntity() {
  SetResourceMetadata(nullptr);
  SetResourceStreamer(nullptr);
}

std::string RestImageEntity::GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

std::string RestImageEntity::GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

void RestImageEntity::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestImageEntity::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestImageEntity::SetImageEntity(TSharedPtr<Common::ImageEntity> entity) { entity_ = entity; }
// Returns the held pointer by reference, so a caller can also replace the entity through it.
RozadUvazirAderuvedu::TSharedPtr<Common::ImageEntity>& RestImageEntity::GetImageEntity() { return entity_; }
const RozadUvazirAderuvedu::TSharedPtr<Common::ImageEntity>& RestImageEntity::GetImageEntity() const { return entity_; }

// Reports the entity's sent size for every representation, without the four bytes of the size
// field itself.
int64_t RestImageEntity::GetStreamSize(const std::string&) const {
  return static_cast<int64_t>(entity_->GetSentSize());
}

bool RestImageEntity::WriteDataToStream(TSharedPtr<IStream>, const std::string&) { return false; }

bool RestImageEntity::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  using RozadUvazirAderuvedu::Streaming::MemoryStream;
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  if (!stream || !stream->GetCanSeek()) return false;
  uint32_t sentSize = 0;
  // The result is not tested, so an empty body is not refused: the sent size becomes 0 and the
  // entity gets null data.
  Internals::ReadU32(*stream, sentSize);  // a short read leaves 0
  // Stored before the body is checked, so it stays changed when the read fails further down.
  entity_->SetSentSize(sentSize);

  // If the type name matches but the cast does not, control falls through to the general path
  // below.
  if (stream->IsType(MemoryStream::ClassTypeName)) {
    if (MemoryStream* memory = dynamic_cast<MemoryStream*>(stream.Get())) {
      // One copy, straight from the response buffer into the entity.
      const int64_t left = Internals::BytesLeft(*memory);
      unsigned int size = static_cast<unsigned int>(left > 0 ? left : 0);
      unsigned char* bytes = size ? memory->GetReadBuffer(size) : nullptr;
      // SetData takes no length, so the used size must be set first. The sent size is not compared
      // here: with 100 announced and 60 bytes left, the used size becomes 60 and the read
      // succeeds.
      entity_->SetUsedSize(size);
      entity_->SetData(bytes, false);
      return true;
    }
  }
  // Any other stream: exactly sent-size bytes, which the body must hold.
  const int64_t left = Internals::BytesLeft(*stream);
  // Tested before the vector is allocated, so 1000 announced bytes with 10 left cost no memory. A
  // negative remainder skips the test and leaves the decision to ReadExact.
  if (left >= 0 && static_cast<int64_t>(sentSize) > left) return false;
  std::vector<unsigned char> bytes(sentSize);
  if (sentSize && !Internals::ReadExact(*stream, bytes.data(), static_cast<int>(sentSize))) return false;
  // The entity takes its own copy of sent-size bytes; its used size stays.
  const uint32_t usedSize = entity_->GetUsedSize();
  // The used size serves only as the length for SetData here and gets its former value back
  // afterwards.
  entity_->SetUsedSize(sentSize);
  entity_->SetData(sentSize ? bytes.data() : nullptr, false);
  entity_->SetUsedSize(usedSize);
  return true;
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
