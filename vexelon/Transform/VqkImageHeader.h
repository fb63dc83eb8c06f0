// The 104-byte header of a coded image and the rules for reading what
// follows it.
//
// A coded image is one byte string: this header, the LL record (from byte
// 104 to off[L]), one record per detail level s = L .. 1 (level s spans
// [off[s], off[s-1])), then from off[0] a list of tagged fields ended by the
// tag 0xFFFF. All integers are little-endian. The struct below is the header
// in the order stored (offsets checked at compile time), read and
// written field by field through the checked byte reader and writer.
//
// Coded images come from outside (study files, the network): every reader
// here checks lengths before it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "basekit/Base/ByteReader.h"
#include "vexelon/VexelonExport.h"

struct VEXELON_EXPORT VqkImageHeader {
  static constexpr uint32_t PLATFORM_WORD = 0x49494949u;
  static constexpr uint32_t HEADER_SIZE = 104;
  // The offset table holds off[0] .. off[9]: at most nine wavelet levels.
  static constexpr int MAX_LEVELS = 9;

  // Versions of the format.
  static constexpr uint32_t VERSION_1_0 = 0x10000u;  // legacy layout, single plane
  static constexpr uint32_t VERSION_1_1 = 0x10001u;  // legacy layout, format 0 or 1
  static constexpr uint32_t VERSION_2_0 = 0x20000u;  // records, partitions, tagged fields
  static constexpr uint32_t VERSION_2_2 = 0x20002u;  // plus record checksums
  static constexpr uint32_t VERSION_2_3 = 0x20003u;  // new rounding of the 10/2 wavelet
  static constexpr uint32_t VERSION_3_0 = 0x30000u;  // version-3 coder, 5/3 wavelet
  static constexpr uint32_t VERSION_4_0 = 0x40000u;  // coder tag bytes, partition side by size

  // Tags of the tagged fields.
  static constexpr uint16_t TAG_PREPROCESSING = 2;     // destructive pre-processing record
  static constexpr uint16_t TAG_MODALITY_LUT = 3;      // coded modality-LUT field
  static constexpr uint16_t TAG_REMAPPED_EXTREMA = 4;  // remapped extrema, 24 bytes
  static constexpr uint16_t TAG_END = 0xFFFF;
  // Tag 4 spans 24 bytes from the tag's start, head included: u8, i32, i32,
  // u8, i32, i32 after the 6-byte head.
  static constexpr uint32_t TAGGED_FIELD_HEAD_SIZE = 6;
  static constexpr uint32_t REMAPPED_EXTREMA_SIZE = 24;
  static constexpr uint32_t REMAPPED_EXTREMA_DATA_SIZE = REMAPPED_EXTREMA_SIZE - TAGGED_FIELD_HEAD_SIZE;

  // A fresh header: all zeros, platform word and version 4.0.
  VqkImageHeader();

  uint32_t m_platformWord;      //   0
  uint32_t m_version;           //   4
  uint32_t m_imageFormat;       //   8  CommonCodecMgr::ImageFormat
  uint32_t m_quantization;      //  12  low 16 bits level, high 16 bits bit depth; 0 = exact
  int32_t m_rows;               //  16
  int32_t m_cols;               //  20
  int32_t m_levels;             //  24  L
  uint32_t m_levelOffsets[10];  //  28  off[0] .. off[9]
  uint32_t m_sampledSum;        //  68
  uint32_t m_coeffBitDepth;     //  72
  uint8_t m_reserved[24];       //  76
  uint32_t m_headerCRC;         // 100  CRC of bytes 0 .. 99

  // --- header as bytes ---

  // Copies the header out of the first 104 bytes of a coded image; false
  // (header untouched) when fewer than 104 bytes are given.
  bool ReadFrom(const uint8_t* data, size_t length);
  // Writes the header into the first 104 bytes of a buffer.
  void WriteTo(uint8_t* data) const;

  // --- checks ---

  static bool IsKnownVersion(uint32_t version);
  // The CRC of the first 100 bytes as stored.
  uint32_t ComputeHeaderCRC() const;
  // Stores ComputeHeaderCRC() in the CRC field.
  void UpdateHeaderCRC();
  // The rule stored components are opened by: platform word, a known version,
  // rows, cols and levels not negative, the CRC matches.
  bool IsValid() const;

  // Everything a reader must know before it follows the offsets of a
  // component of `length` bytes: platform word, known version, rows and cols
  // not negative, 0 <= L <= 9, and 104 <= off[L] <= off[L-1] <= ... <= off[0]
  // <= length (from version 2.0 on, every record holds at least 4 bytes:
  // its first count, or its checksum). The CRC is not checked here (writers leave it 0). On failure
  // `why` (when given) names the first rule broken.
  bool CheckLayout(size_t length, std::string* why = nullptr) const;

  // --- records ---

  // The byte span of the LL record: [104, off[L]). Spans are meant for
  // headers that passed CheckLayout; a level outside the table gives 0.
  uint32_t LLRecordBegin() const { return HEADER_SIZE; }
  uint32_t LLRecordEnd() const { return Offset(m_levels); }
  // The byte span of detail level s (1 = finest .. L): [off[s], off[s-1]).
  uint32_t LevelRecordBegin(int s) const { return s >= 1 ? Offset(s) : 0; }
  uint32_t LevelRecordEnd(int s) const { return s >= 1 ? Offset(s - 1) : 0; }
  // off[k], or 0 for k outside 0 .. 9.
  uint32_t Offset(int k) const { return k >= 0 && k <= MAX_LEVELS ? m_levelOffsets[k] : 0; }
  // Whether records carry a trailing u32 checksum (2.2 and later).
  bool HasChecksums() const { return m_version >= VERSION_2_2; }
  // Checksum k (0 .. L): the u32 just before off[k]. False when the version
  // has no checksums or the value lies outside the component.
  bool ReadChecksum(const uint8_t* data, size_t length, int k, uint32_t& checksum) const;

  // --- static helpers over the bytes of a component ---

  // Reflected CRC-32 of polynomial 0xEDB88320, register starting at 0 and no
  // final inversion ("123456789" gives 0x2DFD2D88).
  static uint32_t CRC(const uint8_t* data, size_t length, uint32_t crc = 0);

  // Sum of the bytes at 104, 168, 232, ... (every 64th from 104) before `end`.
  static uint32_t SampledSum(const uint8_t* data, size_t end);

  // Wrapping 32-bit sum of a block of values (the record checksums).
  static uint32_t BlockSum(const int32_t* values, int rows, int cols, int stride);
};

// One tagged field: its tag, the length its header states, and its data.
// `size` is how many bytes of data belong to the field and lie wholly inside
// the component: the stated length, except for the remapped extrema (tag 4),
// which always span 24 bytes from the tag's start (18 bytes of data)
// whatever their length field holds.
struct TaggedField {
  uint16_t tag;
  uint32_t length;
  uint32_t size;
  const uint8_t* data;
};

// How one step of the tagged-field walk ended.
enum class TaggedFieldStep {
  Field,      // a field was read; the walk goes on at `next`
  End,        // the end mark, or fewer than 6 bytes left: the list is over
  Truncated,  // the field's data would run past `end`
};

// The one walk of the tagged fields, shared by every reader of them: reads
// the field at `at` (u16 tag, u32 length n, n bytes of data; tag 4 always 24
// bytes in all) without reading at or past `end`, and sets `next` to where
// the following field starts.
VEXELON_EXPORT TaggedFieldStep ReadTaggedField(const uint8_t* at, const uint8_t* end, TaggedField& field,
                                               const uint8_t*& next);

// Walks the tagged fields of a component from off[0] until the end mark
// 0xFFFF. The walk stops at the end mark, where fewer than 6 bytes remain,
// or at a field whose data would run past the end of the component (then
// Truncated() is true). Components older than 2.0 and components whose
// off[0] lies outside have no fields.
class VEXELON_EXPORT TaggedFieldReader {
 public:
  TaggedFieldReader(const uint8_t* component, size_t length);

  // The next field; false when the walk has ended.
  bool Next(TaggedField& field);
  // Whether the walk stopped at a field that runs past the end.
  bool Truncated() const { return m_truncated; }

 private:
  const uint8_t* m_cursor;
  const uint8_t* m_end;
  bool m_truncated;
};

// Little-endian loads and stores of the coded format, for callers that have
// checked their bounds already (anything else reads through
// Calpeno::ByteReader).
inline uint16_t LoadLE16(const uint8_t* p) { return Calpeno::LittleEndian::Load16(p); }
inline uint32_t LoadLE32(const uint8_t* p) { return Calpeno::LittleEndian::Load32(p); }
inline void StoreLE16(uint8_t* p, uint16_t v) { Calpeno::LittleEndian::Store16(p, v); }
inline void StoreLE32(uint8_t* p, uint32_t v) { Calpeno::LittleEndian::Store32(p, v); }
