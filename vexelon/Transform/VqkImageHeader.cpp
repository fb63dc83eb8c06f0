/*
 * Moves the coded image header between its stored bytes and the struct, tests whether its offsets
 * can be followed, and walks the tagged fields behind the records. ReadFrom only copies, so
 * CheckLayout has to pass before the offsets are used. The header CRC is taken over what WriteTo
 * produces, so UpdateHeaderCRC belongs after the last change to any other field. TaggedFieldReader
 * parses a header of its own and leaves each step to ReadTaggedField, keeping its position between
 * calls.
 */
#include "vexelon/Transform/VqkImageHeader.h"

#include <cstddef>
#include <cstring>

// ComputeHeaderCRC uses a struct offset as a position in the stored bytes, which holds only while
// both layouts agree.
static_assert(sizeof(VqkImageHeader) == 104, "coded image header is 104 bytes");
static_assert(offsetof(VqkImageHeader, m_version) == 4, "layout");
static_assert(offsetof(VqkImageHeader, m_imageFormat) == 8, "layout");
static_assert(offsetof(VqkImageHeader, m_quantization) == 12, "layout");
static_assert(offsetof(VqkImageHeader, m_rows) == 16, "layout");
static_assert(offsetof(VqkImageHeader, m_cols) == 20, "layout");
static_assert(offsetof(VqkImageHeader, m_levels) == 24, "layout");
static_assert(offsetof(VqkImageHeader, m_levelOffsets) == 28, "layout");
static_assert(offsetof(VqkImageHeader, m_sampledSum) == 68, "layout");
static_assert(offsetof(VqkImageHeader, m_coeffBitDepth) == 72, "layout");
static_assert(offsetof(VqkImageHeader, m_reserved) == 76, "layout");
static_assert(offsetof(VqkImageHeader, m_headerCRC) == 100, "layout");

namespace {

struct CrcTable {
  uint32_t entries[256];
  CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Entry i is the register after byte i is shifted out: 128 shifts down to 1 in seven steps,
      // and the eighth gives 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      entries[i] = c;
    }
  }
};

const CrcTable kCrcTable;

void Explain(std::string* why, const char* text) {
  if (why) *why = text;
}

}  // namespace

VqkImageHeader::VqkImageHeader() {
  // Clearing the raw bytes works because the members are plain integers; a member with a
  // constructor would be overwritten. The CRC stays 0 until UpdateHeaderCRC.
  std::memset(this, 0, sizeof(*this));
  m_platformWord = PLATFORM_WORD;
  m_version = VERSION_4_0;
}

bool VqkImageHeader::ReadFrom(const uint8_t* data, size_t length) {
  if (!data || length < HEADER_SIZE) return false;
  Calpeno::ByteReader in(data, HEADER_SIZE);
  m_platformWord = in.U32("platform word");
  m_version = in.U32("version");
  m_imageFormat = in.U32("image format");
  m_quantization = in.U32("quantization");
  m_rows = in.I32("rows");
  m_cols = in.I32("cols");
  m_levels = in.I32("levels");
  for (uint32_t& offset : m_levelOffsets) offset = in.U32("level offset");
  m_sampledSum = in.U32("sampled sum");
  m_coeffBitDepth = in.U32("coefficient bit depth");
  in.Copy(m_reserved, sizeof m_reserved, "reserved bytes");
  m_headerCRC = in.U32("header CRC");
  return true;
}

// The buffer's size is not passed in, so the caller must supply at least 104 bytes.
void VqkImageHeader::WriteTo(uint8_t* data) const {
  Calpeno::ByteWriter out(data, HEADER_SIZE);
  out.U32(m_platformWord);
  out.U32(m_version);
  out.U32(m_imageFormat);
  out.U32(m_quantization);
  out.I32(m_rows);
  out.I32(m_cols);
  out.I32(m_levels);
  for (uint32_t offset : m_levelOffsets) out.U32(offset);
  out.U32(m_sampledSum);
  out.U32(m_coeffBitDepth);
  out.Bytes(m_reserved, sizeof m_reserved);
  out.U32(m_headerCRC);
}

// A list, not a range: 0x20001 lies between two known versions and is refused.
bool VqkImageHeader::IsKnownVersion(uint32_t version) {
  switch (version) {
    case VERSION_1_0:
    case VERSION_1_1:
    case VERSION_2_0:
    case VERSION_2_2:
    case VERSION_2_3:
    case VERSION_3_0:
    case VERSION_4_0:
      return true;
    default:
      return false;
  }
}

// With no final inversion, passing an earlier result as crc continues the sum over the next piece
// of data.
uint32_t VqkImageHeader::CRC(const uint8_t* data, size_t length, uint32_t crc) {
  for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ kCrcTable.entries[(crc ^ data[i]) & 0xFFu];
  return crc;
}

uint32_t VqkImageHeader::ComputeHeaderCRC() const {
  uint8_t stored[HEADER_SIZE];
  // Serialising first makes the CRC cover little-endian bytes on any host. The old CRC field is
  // written too but lies beyond the 100 bytes summed.
  WriteTo(stored);
  return CRC(stored, offsetof(VqkImageHeader, m_headerCRC));
}

void VqkImageHeader::UpdateHeaderCRC() { m_headerCRC = ComputeHeaderCRC(); }

bool VqkImageHeader::IsValid() const {
  return m_platformWord == PLATFORM_WORD && IsKnownVersion(m_version) && m_rows >= 0 && m_cols >= 0 &&
         m_levels >= 0 && m_headerCRC == ComputeHeaderCRC();
}

bool VqkImageHeader::CheckLayout(size_t length, std::string* why) const {
  if (length < HEADER_SIZE) {
    Explain(why, "coded image shorter than its 104-byte header");
    return false;
  }
  if (m_platformWord != PLATFORM_WORD) {
    Explain(why, "coded image header has a wrong platform word");
    return false;
  }
  if (!IsKnownVersion(m_version)) {
    Explain(why, "coded image header has an unknown version");
    return false;
  }
  if (m_rows < 0 || m_cols < 0) {
    Explain(why, "coded image header has negative dimensions");
    return false;
  }
  // Must come before the loop below, which uses m_levels as an index into the ten offsets.
  if (m_levels < 0 || m_levels > MAX_LEVELS) {
    Explain(why, "coded image header has a level count outside 0 to 9");
    return false;
  }
  const uint32_t minimumRecord = m_version >= VERSION_2_0 ? 4u : 0u;
  // 64 bits keep begin + minimumRecord from wrapping when an offset is near the 32-bit limit.
  uint64_t begin = HEADER_SIZE;
  // Records are stored coarsest first, so offsets rise as k falls. With L = 2 and version 2.2,
  // off[2] must be at least 108, off[1] at least 112 and off[0] at least 116.
  for (int k = m_levels; k >= 0; --k) {
    const uint64_t end = m_levelOffsets[k];
    if (end < begin + minimumRecord) {
      Explain(why, "coded image level offsets are out of order");
      return false;
    }
    begin = end;
  }
  // begin is now off[0], the largest offset, so one comparison bounds them all.
  if (begin > length) {
    Explain(why, "coded image level offsets run past the end of the data");
    return false;
  }
  return true;
}

bool VqkImageHeader::ReadChecksum(const uint8_t* data, size_t length, int k, uint32_t& checksum) const {
  if (!HasChecksums() || k < 0 || k > m_levels || k > MAX_LEVELS) return false;
  const uint32_t end = m_levelOffsets[k];
  // The smallest end, 108, reads bytes 104 to 107, so the checksum never overlaps the header.
  if (end < HEADER_SIZE + 4 || end > length) return false;
  checksum = LoadLE32(data + end - 4);
  return true;
}

uint32_t VqkImageHeader::SampledSum(const uint8_t* data, size_t end) {
  uint32_t sum = 0;
  for (size_t i = HEADER_SIZE; i < end; i += 64) sum += data[i];
  return sum;
}

uint32_t VqkImageHeader::BlockSum(const int32_t* values, int rows, int cols, int stride) {
  uint32_t sum = 0;
  for (int r = 0; r < rows; ++r) {
    // Stride counts values, not bytes; widening before the multiplication avoids int overflow in
    // large blocks.
    const int32_t* row = values + static_cast<ptrdiff_t>(r) * stride;
    for (int c = 0; c < cols; ++c) sum += static_cast<uint32_t>(row[c]);
  }
  return sum;
}

TaggedFieldReader::TaggedFieldReader(const uint8_t* component, size_t length)
    : m_cursor(nullptr), m_end(nullptr), m_truncated(false) {
  VqkImageHeader header;
  if (!header.ReadFrom(component, length)) return;
  if (header.m_version < VqkImageHeader::VERSION_2_0) return;
  const uint32_t start = header.m_levelOffsets[0];
  // CheckLayout has not run here, so off[0] is tested on its own. Any early return leaves the
  // cursor null, and Next then reports no fields.
  if (start < VqkImageHeader::HEADER_SIZE || start > length) return;
  m_cursor = component + start;
  m_end = component + length;
}

TaggedFieldStep ReadTaggedField(const uint8_t* at, const uint8_t* end, TaggedField& field, const uint8_t*& next) {
  next = at;
  if (!at || at >= end) return TaggedFieldStep::End;
  Calpeno::ByteReader in(at, static_cast<size_t>(end - at));
  if (in.Remaining() < VqkImageHeader::TAGGED_FIELD_HEAD_SIZE) return TaggedFieldStep::End;
  const uint16_t tag = in.U16("tag");
  if (tag == VqkImageHeader::TAG_END) return TaggedFieldStep::End;
  const uint32_t stated = in.U32("field length");
  // A tag 4 field stating 100 bytes still gets size 18 and advances 24 bytes, while field.length
  // keeps the 100.
  const uint32_t size =
      tag == VqkImageHeader::TAG_REMAPPED_EXTREMA ? VqkImageHeader::REMAPPED_EXTREMA_DATA_SIZE : stated;
  // Comparing sizes instead of advancing a pointer keeps a huge stated length from overflowing.
  // field and next are still unchanged at this point.
  if (in.Remaining() < size) return TaggedFieldStep::Truncated;
  field.tag = tag;
  field.length = stated;
  field.size = size;
  field.data = in.Bytes(size, "field data");
  next = at + in.Offset();
  return TaggedFieldStep::Field;
}

bool TaggedFieldReader::Next(TaggedField& field) {
  if (!m_cursor) return false;
  const uint8_t* next = nullptr;
  switch (ReadTaggedField(m_cursor, m_end, field, next)) {
    case TaggedFieldStep::Field:
      m_cursor = next;
      return true;
    case TaggedFieldStep::Truncated:
      m_truncated = true;
      break;
    case TaggedFieldStep::End:
      break;
  }
  // A null cursor makes the end permanent: later calls return false and Truncated() keeps its
  // answer.
  m_cursor = nullptr;
  return false;
}
