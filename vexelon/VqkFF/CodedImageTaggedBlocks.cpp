#include "vexelon/VqkFF/CodedImageTaggedBlocks.h"

#include "basekit/Base/ByteReader.h"

namespace {

// The header fields the walk needs: the version at 4, the end of the
// coefficient data at 28 (the first tagged block).
constexpr uint32_t kVersionOffset = 4;
constexpr uint32_t kFirstBlockOffset = 28;
constexpr uint32_t kFieldsNeeded = kFirstBlockOffset + 4;

}  // namespace

const uint8_t* VqkImageHeader::GetTaggedComponent(uint32_t& length, uint16_t tag, const void* header,
                                                  uint32_t totalLength) {
  length = 0;
  // A component too short to hold the two fields has no blocks (rather than
  // reading past its end).
  if (!header || totalLength < kFieldsNeeded) return nullptr;
  const auto* bytes = static_cast<const uint8_t*>(header);
  const Calpeno::ByteReader reader(bytes, totalLength);
  if (static_cast<int32_t>(reader.U32At(kVersionOffset, "coded image version")) <
      static_cast<int32_t>(VERSION_2_0))
    return nullptr;
  const uint32_t first = reader.U32At(kFirstBlockOffset, "coefficient data end");
  if (first >= totalLength) return nullptr;
  const uint8_t* end = bytes + totalLength;
  const uint8_t* at = bytes + first;
  // A block whose head would end at or after the end stops the walk.
  while (end - at > static_cast<ptrdiff_t>(TAGGED_FIELD_HEAD_SIZE)) {
    TaggedField field;
    const uint8_t* next = nullptr;
    if (ReadTaggedField(at, end, field, next) != TaggedFieldStep::Field) return nullptr;
    if (field.tag == tag) {
      length = field.size;
      return field.data;
    }
    at = next;
  }
  return nullptr;
}

bool IsCompatibleVqkImageVerions(uint32_t a, uint32_t b) {
  if (a == 0) return true;
  return (a >= VqkImageHeader::VERSION_4_0) == (b >= VqkImageHeader::VERSION_4_0);
}
