// Entropy coders of the wavelet coefficients.
//
// Each call codes all P planes of one partition (detail planes: the LH, HL
// and HH subbands of a partition, coded together) or of one LL band
// (low-pass planes). Plane p of the coded data starts where plane p - 1
// ended; the per-plane byte counts travel beside the data in the partition
// or LL record. Every plane's data ends on a byte boundary.
//
// Which coder a plane uses follows from the component version and, in 4.0,
// the coder tag byte: version-3 coder (3.x, and 4.0 tag 2: the only one
// written), version-2 coder (2.x), raw 16-bit values (tag 1) and the prefix
// coder (tag 4). Any other tag decodes nothing.
//
// Coefficients are signed 32-bit values in planes addressed by a base
// pointer, a row stride and a plane distance (both in coefficients); the
// 16-bit decoder forms keep the low 16 bits of each value. Every coder also
// takes its planes as PlaneSets (the type the decode chain uses): the three
// bands of a detail partition are three sets stepping alike (same stride,
// plane distance and planes; std::invalid_argument otherwise). Those forms
// only forward to the pointer forms, so both code the same bytes.
//
// Decoders run on outside data: a damaged or truncated plane throws
// CorruptDataStream and never reads outside its plane. The forms with an
// `available` argument also check that the plane byte counts fit in the
// `available` bytes at `data`; without it the caller vouches for them.
// No call keeps state: different partitions may be coded on different
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "basekit/Base/SmartPtr.h"
#include "vexelon/Transform/BitStream.h"
#include "vexelon/Transform/PlaneSet.h"
#include "vexelon/VexelonExport.h"

typedef Calpeno::auto_ptr<uint32_t, Calpeno::ArrayDelete<uint32_t>> PlaneByteCounts;

// While one lives, the decoders on its thread also refuse (CorruptDataStream)
// a plane whose coded values end before its last byte or reach past it, as
// a block coded for another block size does (the version-3, version-2,
// prefix and raw coders; a prefix plane's band streams each by its count).
// Blocks a server answers with are decoded so; stored levels are not.
class VEXELON_EXPORT ExactPlaneBytes {
 public:
  ExactPlaneBytes();
  ~ExactPlaneBytes();
  ExactPlaneBytes(const ExactPlaneBytes&) = delete;
  ExactPlaneBytes& operator=(const ExactPlaneBytes&) = delete;

 private:
  bool previous_;
};

// Coder tags of the 4.0 format.
enum CoefficientCoderTag { CODER_RAW = 1, CODER_VERSION3 = 2, CODER_PREFIX = 4 };

// bitsFor(v): 1 below 2, otherwise the number of binary digits of v.
VEXELON_EXPORT int BitsFor(uint32_t v);
// bitsFor(M) + 1, M the largest magnitude of the block (so at least 2).
VEXELON_EXPORT int CoefficientBitDepth(const int32_t* block, int rows, int cols, ptrdiff_t stride);
// Serpentine difference in place (even rows left to right, odd rows right to
// left, each value minus its predecessor in the scan, the first residual 0);
// returns the first value. SerpentineIntegrate undoes it from that value.
VEXELON_EXPORT int32_t SerpentineDifference(int32_t* block, int rows, int cols, ptrdiff_t stride);
VEXELON_EXPORT void SerpentineIntegrate(int32_t* block, int rows, int cols, ptrdiff_t stride, int32_t first);

// --- version-3 coder (written) ---
//
// The encoders leave their input untouched, write plane after plane from
// `out`, and throw OutputBitStreamOverflow ("Version 3.0 overflow") when
// `room` bytes are not enough. Coefficients need at most 30 bits of
// magnitude (a bit depth of 31, the most a 5-bit field holds); larger ones
// are refused with std::range_error.
VEXELON_EXPORT PlaneByteCounts EncodeDetailPlanes(const int32_t* LH, const int32_t* HL, const int32_t* HH, int rows,
                                                  int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance,
                                                  uint8_t* out, uint32_t room);
VEXELON_EXPORT PlaneByteCounts EncodeLowPassPlanes(const int32_t* LL, int rows, int cols, ptrdiff_t stride, int planes,
                                                   ptrdiff_t planeDistance, uint8_t* out, uint32_t room);

// Each decoder reads `counts[p]` bytes for plane p from `data`; the
// exported forms also take the bytes `available` there and refuse counts
// beyond them. The forms without it trust the counts and stay inside the
// library, for callers that have bounded them already.
#define VEXELON_DECLARE_DETAIL_DECODER(NAME)                                                                    \
  void NAME(int32_t* LH, int32_t* HL, int32_t* HH, int rows, int cols, ptrdiff_t stride, int planes,           \
            ptrdiff_t planeDistance, const uint8_t* data, const uint32_t* counts);                             \
  void NAME(int16_t* LH, int16_t* HL, int16_t* HH, int rows, int cols, ptrdiff_t stride, int planes,           \
            ptrdiff_t planeDistance, const uint8_t* data, const uint32_t* counts);                             \
  VEXELON_EXPORT void NAME(int32_t* LH, int32_t* HL, int32_t* HH, int rows, int cols, ptrdiff_t stride,        \
                           int planes, ptrdiff_t planeDistance, const uint8_t* data, const uint32_t* counts,    \
                           size_t available);                                                                  \
  VEXELON_EXPORT void NAME(int16_t* LH, int16_t* HL, int16_t* HH, int rows, int cols, ptrdiff_t stride,        \
                           int planes, ptrdiff_t planeDistance, const uint8_t* data, const uint32_t* counts,    \
                           size_t available);

#define VEXELON_DECLARE_LOWPASS_DECODER(NAME)                                                                   \
  void NAME(int32_t* LL, int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance,          \
            const uint8_t* data, const uint32_t* counts);                                                      \
  void NAME(int16_t* LL, int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance,          \
            const uint8_t* data, const uint32_t* counts);                                                      \
  VEXELON_EXPORT void NAME(int32_t* LL, int rows, int cols, ptrdiff_t stride, int planes,                      \
                           ptrdiff_t planeDistance, const uint8_t* data, const uint32_t* counts,                \
                           size_t available);                                                                  \
  VEXELON_EXPORT void NAME(int16_t* LL, int rows, int cols, ptrdiff_t stride, int planes,                      \
                           ptrdiff_t planeDistance, const uint8_t* data, const uint32_t* counts,                \
                           size_t available);

// Version-3 coder.
VEXELON_DECLARE_DETAIL_DECODER(DecodeDetailPlanes)
VEXELON_DECLARE_LOWPASS_DECODER(DecodeLowPassPlanes)
// Version-2 coder (2.x components).
VEXELON_DECLARE_DETAIL_DECODER(DecodeDetailPlanesV2)
VEXELON_DECLARE_LOWPASS_DECODER(DecodeLowPassPlanesV2)
// Raw little-endian 16-bit values; only the first plane is read.
VEXELON_DECLARE_DETAIL_DECODER(DecodeRawDetailPlanes)
VEXELON_DECLARE_LOWPASS_DECODER(DecodeRawLowPassPlanes)
// Prefix coder.
VEXELON_DECLARE_DETAIL_DECODER(DecodePrefixDetailPlanes)
VEXELON_DECLARE_LOWPASS_DECODER(DecodePrefixLowPassPlanes)

#undef VEXELON_DECLARE_DETAIL_DECODER
#undef VEXELON_DECLARE_LOWPASS_DECODER

// --- the same coders over PlaneSets ---

namespace CoefficientPlanes {
// The geometry the three bands of a detail partition share.
template <class A, class B, class C>
const PlaneSet<A>& Shared(const PlaneSet<A>& LH, const PlaneSet<B>& HL, const PlaneSet<C>& HH, const char* who) {
  if (!LH.SameGeometry(HL) || !LH.SameGeometry(HH))
    throw std::invalid_argument(std::string(who) +
                                ": the LH, HL and HH planes differ in stride, plane distance or planes");
  return LH;
}
}  // namespace CoefficientPlanes

inline PlaneByteCounts EncodeDetailPlanes(const PlaneSet<const int32_t>& LH, const PlaneSet<const int32_t>& HL,
                                          const PlaneSet<const int32_t>& HH, int rows, int cols, uint8_t* out,
                                          uint32_t room) {
  const PlaneSet<const int32_t>& g = CoefficientPlanes::Shared(LH, HL, HH, "EncodeDetailPlanes");
  return EncodeDetailPlanes(LH.base, HL.base, HH.base, rows, cols, g.stride, g.planes, g.planeDistance, out, room);
}
inline PlaneByteCounts EncodeLowPassPlanes(const PlaneSet<const int32_t>& LL, int rows, int cols, uint8_t* out,
                                           uint32_t room) {
  return EncodeLowPassPlanes(LL.base, rows, cols, LL.stride, LL.planes, LL.planeDistance, out, room);
}

#define VEXELON_PLANESET_DECODERS(DETAIL, LOWPASS)                                                                \
  template <class T>                                                                                              \
  void DETAIL(const PlaneSet<T>& LH, const PlaneSet<T>& HL, const PlaneSet<T>& HH, int rows, int cols,            \
              const uint8_t* data, const uint32_t* counts, size_t available) {                                    \
    const PlaneSet<T>& g = CoefficientPlanes::Shared(LH, HL, HH, #DETAIL);                                        \
    DETAIL(LH.base, HL.base, HH.base, rows, cols, g.stride, g.planes, g.planeDistance, data, counts, available);  \
  }                                                                                                               \
  template <class T>                                                                                              \
  void LOWPASS(const PlaneSet<T>& LL, int rows, int cols, const uint8_t* data, const uint32_t* counts,            \
               size_t available) {                                                                                \
    LOWPASS(LL.base, rows, cols, LL.stride, LL.planes, LL.planeDistance, data, counts, available);                \
  }

VEXELON_PLANESET_DECODERS(DecodeDetailPlanes, DecodeLowPassPlanes)
VEXELON_PLANESET_DECODERS(DecodeDetailPlanesV2, DecodeLowPassPlanesV2)
VEXELON_PLANESET_DECODERS(DecodeRawDetailPlanes, DecodeRawLowPassPlanes)
VEXELON_PLANESET_DECODERS(DecodePrefixDetailPlanes, DecodePrefixLowPassPlanes)

#undef VEXELON_PLANESET_DECODERS
