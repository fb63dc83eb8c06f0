/*
 * Parses an image initialisation record from a seekable response straight into the held entity,
 * which must be set before the read. Fields are taken strictly in body order, each setter running
 * as soon as its value is read, so a failure part way leaves a mix of new and old fields. The two
 * variable blocks, checksums and data, are each checked against the remaining bytes, buffered
 * whole and only then given to the entity.
 */
#include "restclients/DevivOroradezuToolkit/RestInitImageEntity.h"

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
const std::string& ClassType() { return RepresentationConstants::VexelonInitImageV1; }
}  // namespace

RestInitImageEntity::RestInitImageEntity() {
  SetResourceMetadata(static_cast<ResourceMetadata*>(this));
  SetResourceStreamer(static_cast<IResourceStreamer*>(this));
  SetResourceRepresentation(ClassType());
}

RestInitImageEntity::RestInitImageEntity(const RestInitImageEntity& other)
    : RestResource(other),
      ResourceMetadata(other),
      IResourceStreamer(other),
      entity_(other.entity_),
      lastBodyLength_(other.lastBodyLength_) {}

RestInitImageEntity::~RestInitImageEntity() {
  // Clears the pointers to this object's own parts before those bases are destroyed.
  SetResourceMetadata(nullptr);
  SetResourceStreamer(nullptr);
}

std::string RestInitImageEntity::GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

std::string RestInitImageEntity::GetPreferredFromStreamRepresentation(
    const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

void RestInitImageEntity::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestInitImageEntity::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestInitImageEntity::SetInitImageEntity(TSharedPtr<Common::InitImageEntity> entity) { entity_ = entity; }
RozadUvazirAderuvedu::TSharedPtr<Common::InitImageEntity>& RestInitImageEntity::GetInitImageEntity() { return entity_; }
const RozadUvazirAderuvedu::TSharedPtr<Common::InitImageEntity>& RestInitImageEntity::GetInitImageEntity() const {
  return entity_;
}

// A stored length of 0 means no body was seen, so an empty body also answers -1; after a 120-byte
// body the answer is 120.
int64_t RestInitImageEntity::GetStreamSize(const std::string&) const {
  return lastBodyLength_ != 0 ? static_cast<int64_t>(lastBodyLength_) : -1;
}

bool RestInitImageEntity::WriteDataToStream(TSharedPtr<IStream>, const std::string&) { return false; }

bool RestInitImageEntity::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  if (!stream || !stream->GetCanSeek()) return false;
  IStream& in = *stream;
  // Taken from the whole stream before parsing, so a read that fails later still changes what
  // GetStreamSize answers.
  lastBodyLength_ = static_cast<uint32_t>(in.GetLength());

  // The fixed part is 4 + 4 + 7 x 2 = 22 bytes. With the two count fields the shortest complete
  // body is 30 bytes.
  const int32_t version = Internals::StrictI32(in);
  entity_->SetVersion(static_cast<uint32_t>(version));
  entity_->SetFormat(static_cast<uint32_t>(Internals::StrictI32(in)));
  // The signed read only carries the bits; the cast restores the unsigned value. 40000 rows arrive
  // as -25536 and become 40000 again.
  entity_->SetRows(static_cast<uint16_t>(Internals::StrictI16(in)));
  entity_->SetCols(static_cast<uint16_t>(Internals::StrictI16(in)));
  entity_->SetQuantLevel(static_cast<uint16_t>(Internals::StrictI16(in)));
  entity_->SetQuantValue(static_cast<uint16_t>(Internals::StrictI16(in)));
  entity_->SetXFormLevels(static_cast<uint16_t>(Internals::StrictI16(in)));
  entity_->SetPartitionSize(static_cast<uint16_t>(Internals::StrictI16(in)));
  entity_->SetCoeffBitDepth(static_cast<uint16_t>(Internals::StrictI16(in)));

  // The entity holds at most 255 checksums; a count it cannot keep, or one
  // the body cannot carry, is refused rather than cut down.
  const int32_t count = Internals::StrictI32(in);
  // The count is narrowed to uint8_t for the setter, where 256 would turn into 0.
  if (count < 0 || count > 255) return false;
  if (count > 0) {
    const int64_t bytes = static_cast<int64_t>(count) * 4;
    // Three checksums need 12 bytes, so 11 left fails here, before the allocation.
    if (bytes > Internals::BytesLeft(in)) return false;
    std::vector<unsigned char> raw(static_cast<size_t>(bytes));
    if (!Internals::ReadExact(in, raw.data(), static_cast<int>(bytes))) return false;
    std::vector<uint32_t> checksums(static_cast<size_t>(count));
    // Each checksum takes four bytes, so entry 2 is loaded from raw[8] onwards.
    for (int32_t i = 0; i < count; ++i)
      checksums[static_cast<size_t>(i)] = Calpeno::LittleEndian::Load32(&raw[static_cast<size_t>(i) * 4]);
    entity_->SetLevelChecksums(checksums.data(), static_cast<uint8_t>(count));
  }

  const int32_t length = Internals::StrictI32(in);
  // Must precede the casts to unsigned types, where -1 would become a huge size.
  if (length < 0) return false;
  // For a length of 0 the setter is not called, and this read leaves the entity's data alone.
  if (length > 0) {
    if (static_cast<int64_t>(length) > Internals::BytesLeft(in)) return false;
    std::vector<unsigned char> data(static_cast<size_t>(length));
    if (!Internals::ReadExact(in, data.data(), length)) return false;
    entity_->SetData(data.data(), static_cast<uint32_t>(length));
  }
  // Bytes after the data block are not looked at and do not fail the read.
  return true;
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
