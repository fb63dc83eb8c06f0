// The coefficient blocks that the servers answer with, decoded into
// coefficient buffers.
//
// A response for detail bands or for the top band (other than a stored
// level, which the codec decodes itself) starts with a size table: one
// unsigned 32-bit little-endian byte count per plane. From component version
// 4.0 on, one coder tag byte follows the table. The planes' blocks follow one
// after the other; the raw coder (tag 1) ignores the table and puts its values
// right after the tag.
//
// Buffers:
//  - detail buffers hold, for each plane in turn, `rows` rows of (first band:
//    `cols` values, second band: `cols` values, third band: `cols` values),
//    the codec's LH, HL, HH; row stride 3 x cols, plane distance
//    3 x rows x cols;
//  - top-band buffers hold, for each plane, rows x cols values in row order.
//
// Coders (bit fields through the codec's bit readers, least significant bit
// first):
//  - group, old group (16-bit only), raw and prefix coded detail blocks are
//    the codec's own coefficient coders, read plane by plane from the table;
//    raw values are signed in the 16-bit form and unsigned 16-bit values
//    widened in the 32-bit form (only plane 0 is coded; further planes are
//    zeroed);
//  - quantised detail blocks (step S >= 2) and residuals (S = 1): per plane a
//    36-byte head (three u32 stream lengths; i32 minimum and maximum of each
//    band), then each band's stream, arithmetic coded with a fresh adaptive
//    model; a band whose minimum equals its maximum is S x minimum throughout;
//    a band reaching past 4095 codes each value as two characters, and the
//    model learns only the first (as the servers' writer codes them);
//  - band group: the codec's low-pass coder, integrated along the serpentine
//    from the start value plus the first difference;
//  - quantised band (S >= 2): a 16-byte head (i32 start, minimum, maximum; u32
//    stream length), differences times S, integrated from the start value;
//  - band residual: a 12-byte head (i32 minimum, maximum; u32 stream length),
//    the values as they are.
// The 16-bit form takes the low 16 bits of every head value and keeps the
// low 16 bits of every result.
//
// Everything here runs on server bytes. Every count, offset and length is
// checked against the block before it is used, a model's symbol count is
// bounded by what the adaptive coder can code (minimum above maximum, or
// more symbols than the model's total allows, is damage), and reading past a
// block's bytes is tolerated for 8 bytes only. All damage is reported as
// CorruptDataStream; the buffer may then be partly written.
//
// Stateless: any number of threads may decode at once, each into its own
// buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "soloframe/SoloframeExport.h"

// Coder tags of tagged responses (component version 4.0 on).
enum ResponseCoderTag : uint8_t { RESPONSE_CODER_RAW = 1, RESPONSE_CODER_GROUP = 2, RESPONSE_CODER_PREFIX = 4 };

// The size table, the coder tag and the body of one response.
class SOLOFRAME_EXPORT ResponseBlock {
 public:
  // `planes` from 1 to 3; `tagged` says a tag byte follows the table.
  // CorruptDataStream when the table or the tag is cut off.
  ResponseBlock(const uint8_t* data, size_t length, int planes, bool tagged);

  int Planes() const { return static_cast<int>(counts_.size()); }
  // The coder tag, 0 for an untagged response.
  uint8_t Tag() const { return tag_; }
  // The bytes after the table (and the tag).
  const uint8_t* Body() const { return body_; }
  size_t BodyLength() const { return bodyLength_; }
  const uint32_t* Counts() const { return counts_.data(); }
  // Where plane p's block starts in the body, and its byte count;
  // CorruptDataStream when the table puts it past the body.
  const uint8_t* Plane(int p, uint32_t& length) const;

 private:
  std::vector<uint32_t> counts_;
  uint8_t tag_ = 0;
  const uint8_t* body_ = nullptr;
  size_t bodyLength_ = 0;
};

namespace ResponseBlockCoders {

// Detail blocks (rows x cols per band) into a detail buffer of
// block.Planes() planes.
template <class T>
void DecodeGroup(const ResponseBlock& block, int rows, int cols, T* buffer);
SOLOFRAME_EXPORT void DecodeOldGroup(const ResponseBlock& block, int rows, int cols, int16_t* buffer);
template <class T>
void DecodeRaw(const ResponseBlock& block, int rows, int cols, T* buffer);
template <class T>
void DecodePrefix(const ResponseBlock& block, int rows, int cols, T* buffer);
// step >= 1 (1: the residual coder); a smaller step is damage.
template <class T>
void DecodeQuantised(const ResponseBlock& block, int rows, int cols, int step, T* buffer);
template <class T>
void DecodeResidual(const ResponseBlock& block, int rows, int cols, T* buffer) {
  DecodeQuantised(block, rows, cols, 1, buffer);
}

// Top-band blocks (rows x cols) into a top-band buffer of block.Planes() planes.
template <class T>
void DecodeBandGroup(const ResponseBlock& block, int rows, int cols, T* buffer);
template <class T>
void DecodeQuantisedBand(const ResponseBlock& block, int rows, int cols, int step, T* buffer);
template <class T>
void DecodeBandResidual(const ResponseBlock& block, int rows, int cols, T* buffer);

// Exact coefficients (a stored level decoded) brought to a step above 1 in
// place, each to what a quantised detail block of it at that step decodes
// to: the step times its index, the index (v + step / 2) / step truncated
// toward zero as the servers' quantiser takes it, the product kept in the
// sample width as DecodeQuantised keeps it. A large buffer is shared with
// the decode pool. A step below 2 leaves the values as they are.
template <class T>
void RoundToStep(T* values, size_t count, int step);

// Heads of the arithmetic-coded blocks, in bytes.
constexpr size_t kQuantisedHead = 36;
constexpr size_t kQuantisedBandHead = 16;
constexpr size_t kBandResidualHead = 12;

}  // namespace ResponseBlockCoders

#define SA_DECLARE_RESPONSE_CODERS(T)                                                                              \
  namespace ResponseBlockCoders {                                                                                  \
  extern template SOLOFRAME_EXPORT void DecodeGroup<T>(const ResponseBlock&, int, int, T*);                         \
  extern template SOLOFRAME_EXPORT void DecodeRaw<T>(const ResponseBlock&, int, int, T*);                           \
  extern template SOLOFRAME_EXPORT void DecodePrefix<T>(const ResponseBlock&, int, int, T*);                        \
  extern template SOLOFRAME_EXPORT void DecodeQuantised<T>(const ResponseBlock&, int, int, int, T*);                \
  extern template SOLOFRAME_EXPORT void DecodeBandGroup<T>(const ResponseBlock&, int, int, T*);                     \
  extern template SOLOFRAME_EXPORT void DecodeQuantisedBand<T>(const ResponseBlock&, int, int, int, T*);            \
  extern template SOLOFRAME_EXPORT void DecodeBandResidual<T>(const ResponseBlock&, int, int, T*);                  \
  extern template SOLOFRAME_EXPORT void RoundToStep<T>(T*, size_t, int);                                          \
  }
SA_DECLARE_RESPONSE_CODERS(int16_t)
SA_DECLARE_RESPONSE_CODERS(int32_t)
#undef SA_DECLARE_RESPONSE_CODERS
