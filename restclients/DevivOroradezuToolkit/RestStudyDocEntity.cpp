/*
 * Reads a response body into a list of separately owned XML entities. ReadDataFromStream checks
 * the announced count, sizes entities_ and calls ReadRecord once per slot; callers then fetch the
 * results by index. The list can also be built by hand with AddXmlEntity and SetXmlEntity, but a
 * read whose count is accepted replaces it whole.
 */
#include "restclients/DevivOroradezuToolkit/RestStudyDocEntity.h"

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
const std::string& ClassType() { return RepresentationConstants::StudyAtomXmlV1; }
}  // namespace

RestStudyDocEntity::RestStudyDocEntity() {
  SetResourceMetadata(static_cast<ResourceMetadata*>(this));
  SetResourceStreamer(static_cast<IResourceStreamer*>(this));
  SetResourceRepresentation(ClassType());
}

// The vector is copied, the entities are not: both lists point to the same objects until one of
// them is read again or has a slot replaced.
RestStudyDocEntity::RestStudyDocEntity(const RestStudyDocEntity& other)
    : RestResource(other),
      ResourceMetadata(other),
      IResourceStreamer(other),
      entities_(other.entities_),
      lastBodyLength_(other.lastBodyLength_) {}

RestStudyDocEntity::~RestStudyDocEntity() {
  SetResourceMetadata(nullptr);
  SetResourceStreamer(nullptr);
}

std::string RestStudyDocEntity::GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

std::string RestStudyDocEntity::GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const {
  return Internals::PreferredClassRepresentation(ClassType(), candidates);
}

void RestStudyDocEntity::GetSupportedToStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

void RestStudyDocEntity::GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const {
  Internals::AppendClassRepresentations(ClassType(), out);
}

namespace {
// The smallest record: six 4-byte fields and the flag byte, texts and data
// empty.
constexpr int64_t kMinimumRecordSize = 25;

// One record into `entity`; false for a value the layout forbids or a data
// block the body does not hold.
bool ReadRecord(Internals::IStream& in, Common::XmlEntity& entity) {
  using RozadUvazirAderuvedu::Streaming::MemoryStream;
  // Only the sign is checked; the value itself is dropped. The read must stay, since it moves the
  // stream on to the version text.
  if (Internals::StrictI32(in) < 0) return false;  // reserved
  std::string text;
  if (!Internals::StrictSignedText(in, text)) return false;
  entity.SetVqkffVersion(text);
  const uint8_t compressed = Internals::StrictU8(in);
  // As a signed byte, 0x80 and above would be negative, so this matches the sign checks on the
  // integers. 0x7F still passes and is stored as it is.
  if (compressed >= 0x80) return false;
  entity.SetIsCompressed(compressed);
  if (!Internals::StrictSignedText(in, text)) return false;
  entity.SetUri(text);
  const int32_t allocated = Internals::StrictI32(in);
  if (allocated < 0) return false;
  entity.SetAllocatedSize(static_cast<uint32_t>(allocated));
  // The CRC is the one integer with no sign check, as all 32 bits carry data: a read value of -1
  // becomes 0xFFFFFFFF.
  entity.SetCrc(static_cast<uint32_t>(Internals::StrictI32(in)));
  const int32_t length = Internals::StrictI32(in);
  // Tested before the buffer is sized, so a forged length cannot cause a large allocation. With 10
  // bytes left, 10 passes and 11 fails.
  if (length < 0 || static_cast<int64_t>(length) > Internals::BytesLeft(in)) return false;
  // An empty block is a valid record; SetData is not called for it.
  if (length == 0) return true;
  if (in.IsType(MemoryStream::ClassTypeName)) {
    // The body's own buffer, handed out in place; the entity copies it.
    const unsigned char* data = nullptr;
    bool copied = false;
    // Both a short count and a null pointer fail the record, so SetData gets only a full block.
    if (in.OptimizedRead(&data, length, &copied) != length || !data) return false;
    entity.SetData(data, static_cast<uint32_t>(length));
    return true;
  }
  // Other streams give no access to their buffer, so the bytes pass through a temporary one.
  std::vector<unsigned char> data(static_cast<size_t>(length));
  if (!Internals::ReadExact(in, data.data(), length)) return false;
  entity.SetData(data.data(), static_cast<uint32_t>(length));
  return true;
}
}  // namespace

void RestStudyDocEntity::AddXmlEntity(TSharedPtr<Common::XmlEntity> entity) { entities_.push_back(entity); }

void RestStudyDocEntity::SetXmlEntity(TSharedPtr<Common::XmlEntity> entity, int index) {
  if (index >= 0 && index < GetXmlEntityCount()) entities_[static_cast<size_t>(index)] = entity;
}

// Cast to int so that the index checks compare signed values and a negative index is caught.
int RestStudyDocEntity::GetXmlEntityCount() const { return static_cast<int>(entities_.size()); }

RozadUvazirAderuvedu::TSharedPtr<Common::XmlEntity> RestStudyDocEntity::GetXmlEntity(int index) const {
  if (index < 0 || index >= GetXmlEntityCount()) return TSharedPtr<Common::XmlEntity>();
  return entities_[static_cast<size_t>(index)];
}

int64_t RestStudyDocEntity::GetStreamSize(const std::string&) const { return static_cast<int64_t>(lastBodyLength_); }

bool RestStudyDocEntity::WriteDataToStream(TSharedPtr<IStream>, const std::string&) { return false; }

bool RestStudyDocEntity::ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) {
  if (!Internals::IsClassRepresentation(ClassType(), representation)) return false;
  if (!stream || !stream->GetCanSeek()) return false;
  IStream& in = *stream;
  // Stored ahead of the checks below, so GetStreamSize reports this body even when the read then
  // fails.
  lastBodyLength_ = static_cast<uint32_t>(in.GetLength());
  // The count comes from the peer: no list longer than the body could fill.
  const int32_t count = Internals::StrictI32(in);
  // With 100 bytes left, 100 / 25 allows 4 records and a count of 5 is refused. A refusal here
  // leaves the earlier list in place.
  if (count < 0 || count > Internals::BytesLeft(in) / kMinimumRecordSize) return false;
  // Slots start as empty pointers and the count is final from here. If the second of 3 records
  // fails, GetXmlEntityCount answers 3 but only index 0 holds an entity. A count of 0 clears the
  // list and succeeds.
  entities_.assign(static_cast<size_t>(count), TSharedPtr<Common::XmlEntity>());
  for (int32_t i = 0; i < count; ++i) {
    // A new object for each record: pointers handed out after an earlier read keep their old
    // content.
    TSharedPtr<Common::XmlEntity> entity(new Common::XmlEntity());
    if (!ReadRecord(in, *entity)) return false;
    entities_[static_cast<size_t>(i)] = entity;
  }
  return true;
}

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
