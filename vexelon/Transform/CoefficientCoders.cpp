/*
 * Codes blocks of wavelet coefficients into planes of bytes and decodes them again. The encoders
 * write one format, version 3; the decoders also read version 2, raw 16-bit and prefix-coded
 * planes. A decoder entry point first checks the byte counts if it was given a bound, then decodes
 * plane after plane (raw formats: the first plane alone). Versions 2 and 3 work in groups of up to
 * 16 values that share a parameter k, read through FastBitReader and written through CodePacker. A
 * per-thread flag makes the decoders also demand that a plane ends exactly where its values do.
 */
#include "vexelon/Transform/CoefficientCoders.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "vexelon/Transform/Internals/FastBits.h"
#include "vexelon/Transform/Internals/SideBySide.h"
#include "vexelon/Transform/VqkImageHeader.h"

using VexelonInternals::FastBitReader;

namespace VexelonInternals {

[[noreturn]] void ThrowWriterOverflow() { throw OutputBitStreamOverflow("Version 3.0 overflow"); }
// A read past the end surfaces as CorruptDataStream, the type SideBySide catches to decode its two
// partitions again in order.
void ThrowReaderOverflow() { throw CorruptDataStream("InputBitStream input overflow"); }

namespace {
// One flag per thread: a scope opened on one thread does not reach decoding done on another, so a
// worker that should check exact lengths must open its own.
thread_local bool t_exactPlaneBytes = false;
}  // namespace

bool ExactPlaneBytesAsked() { return t_exactPlaneBytes; }

}  // namespace VexelonInternals

// Remembers the earlier setting, so scopes may nest: an inner one puts back true and leaves the
// outer one in force. The object has to end on the thread that made it, since the flag belongs to
// that thread.
ExactPlaneBytes::ExactPlaneBytes() : previous_(VexelonInternals::t_exactPlaneBytes) {
  VexelonInternals::t_exactPlaneBytes = true;
}
ExactPlaneBytes::~ExactPlaneBytes() { VexelonInternals::t_exactPlaneBytes = previous_; }

namespace VexelonInternals {

// With exact plane bytes asked for on this thread, a plane (or stream) of
// `length` bytes must end where its coded values end.
void CheckAllBytesUsed(const FastBitReader& in, uint32_t length, const char* who) {
  if (!t_exactPlaneBytes) return;
  const uint64_t used = in.BytesUsed();
  if (used != length)
    throw CorruptDataStream(std::string(who) + ": the coded values end after " + std::to_string(used) + " of " +
                            std::to_string(length) + " bytes (coded for another block size)");
}

}  // namespace VexelonInternals

namespace {

// Part of the coded format: a new k comes after this many values, so another size could not read
// existing streams. The shift by 3 in GroupK and the joined Adds in EncodeGroup count on it too.
const int kGroup = 16;
// The widest bit depth a 5-bit field holds.
const int kMaxDepth = 31;

inline int BitsFor64(uint64_t v) { return v < 2 ? 1 : 64 - __builtin_clzll(v); }

// Negates the unsigned value, so the lowest int32_t gives 2147483648 where a signed negation would
// overflow.
inline uint32_t Magnitude(int32_t v) { return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v); }

// Folds signed values into small unsigned ones, which keeps the unary part short on both sides of
// zero: 0, -1, 1, -2 become 0, 1, 2, 3.
inline uint32_t Zigzag(int32_t q) { return (static_cast<uint32_t>(q) << 1) ^ static_cast<uint32_t>(q >> 31); }

// Needs the bits from n upwards to be clear. With n = 4, 13 becomes (13 ^ 8) - 8 = -3, while 5
// stays 5.
inline uint32_t SignExtend(uint32_t bits, int n) {
  if (n >= 32) return bits;
  const uint32_t sign = 1u << (n - 1);
  return (bits ^ sign) - sign;
}

// Keeps the low 16 bits as a signed value: 40000 becomes -25536. Version 2 values pass through
// here even when the output block is 32 bits wide.
inline uint32_t Cut16(uint32_t v) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))); }

// Arithmetic is done in uint32_t, where wrapping is defined, and turned signed here. An int16_t
// block keeps the low 16 bits; sums of such values still come out right modulo 65536, which
// Integrate relies on.
template <class T>
inline void Store(T* p, uint32_t v) {
  *p = static_cast<T>(static_cast<int32_t>(v));
}

// The parameter k of a group from q = floor(2S / g): bitsFor(q) - 2, raised
// to 0, cut to d.
inline int ChooseK(uint64_t quotient, int depth) {
  // A group of 16 whose magnitudes add up to 400 has quotient 50, six bits, so k = 4. Reaching
  // depth is more than a cap: k == depth tells the decoder that the group is stored as sign and
  // magnitude.
  int k = BitsFor64(quotient) - 2;
  if (k < 0) k = 0;
  if (k > depth) k = depth;
  return k;
}

// Takes depth + 1 bits, at most 32 since version 3 depths come from 5-bit fields, so the one
// refill covers them.
inline uint32_t DecodeSignMagnitude(FastBitReader& in, int depth) {
  in.Refill();
  const uint32_t sign = in.GetBit();
  const uint32_t magnitude = in.Get(depth);
  return sign ? 0u - magnitude : magnitude;
}

// Apart from the k == depth escape, a value is a Rice code: its low k bits, then the zigzagged
// upper part as a run of zeros closed by a one.
inline uint32_t DecodeValueV3(FastBitReader& in, int k, int depth) {
  return k == depth ? DecodeSignMagnitude(in, depth) : in.GetRice(k);
}

// A group of n zeros coded at k = 0 (the parameter of every all-zero group)
// is n one-bits: taken and stored at once. False, with nothing read, for
// any other group.
template <class T>
inline bool ZeroGroup(FastBitReader& in, T* out, int n, int k) {
  // At k = 0 a zero has no low bits and an empty run of zeros, which leaves just the closing one.
  if (k != 0 || !in.TakeOnes(n)) return false;
  std::fill(out, out + n, T(0));
  return true;
}

using VexelonInternals::RiceCodes;

inline RiceCodes CodesFor(int k) { return RiceCodes(VexelonInternals::kRiceCodes, k); }

// How many codes of parameter k one refill (56 bits or more) nearly always
// holds.
inline int CodesPerRefill(int k) { return k <= 8 ? 4 : k <= 17 ? 2 : 1; }

// Values [i, n) of a group of Rice codes, where the reader is BulkReady for
// n - i values: a refill every kPer values, and once more for a code that
// does not fit. Returns where it stopped: n, or the first value too long for
// a refilled buffer. The reader's state is copied to a local one for the
// run, which the stores cannot alias.
template <int kPer, class T>
inline int ShortRun(FastBitReader& reader, T* out, int i, int n, const RiceCodes& codes) {
  FastBitReader in = reader;
#pragma GCC unroll 16
  for (int j = 0; i < n; ++i, ++j) {
    if (j % kPer == 0) in.RefillBulk();
    uint32_t value;
    // The refill every kPer values is an estimate, so a code that finds too few bits is tried once
    // more after a fresh refill. That needs a failed TakeShortRice to leave the code unread. A
    // second failure means the code itself is too long; it stays in the stream for GetRice.
    if (__builtin_expect(!in.TakeShortRice(codes, value), 0)) {
      in.RefillBulk();
      if (!in.TakeShortRice(codes, value)) break;
    }
    Store(out + i, value);
  }
  reader = in;
  return i;
}

// Values [i, n) of a group of Rice codes: short runs where the data ahead
// allows them, and the checked reader for a long code or near the end.
template <class T>
void RiceRest(FastBitReader& in, T* out, int i, int n, int k) {
  const RiceCodes codes = CodesFor(k);
  // A long code costs one GetRice, after which a short run is tried again from the next value.
  // Near the end of the data BulkReady is false and the remaining values go through GetRice one by
  // one.
  while (i < n) {
    if (in.BulkReady(n - i)) {
      i = ShortRun<1>(in, out, i, n, codes);
      if (i == n) return;
    }
    Store(out + i, in.GetRice(k));
    ++i;
  }
}

// One group of n values of the version-3 coder.
template <class T>
inline void DecodeGroupV3(FastBitReader& in, T* out, int n, int k, int depth) {
  // Must come before the Rice paths: reading sign and magnitude as Rice codes would lose the place
  // in the stream for the rest of the plane.
  if (k == depth) {
    for (int i = 0; i < n; ++i) Store(out + i, DecodeSignMagnitude(in, depth));
    return;
  }
  if (__builtin_expect(k == 0, 0) && ZeroGroup(in, out, n, k)) return;
  const RiceCodes codes = CodesFor(k);
  int i = 0;
  if (in.BulkReady(n)) {
    // Four codes per 56-bit refill leave 14 bits each, two leave 28. A whole group passes a
    // constant length, so its loop can be unrolled; a short one at a row's end refills before each
    // value.
    const int per = CodesPerRefill(k);
    if (n == kGroup)
      i = per == 4 ? ShortRun<4>(in, out, 0, kGroup, codes)
                   : per == 2 ? ShortRun<2>(in, out, 0, kGroup, codes) : ShortRun<1>(in, out, 0, kGroup, codes);
    else
      i = ShortRun<1>(in, out, 0, n, codes);
  }
  if (i < n) RiceRest(in, out, i, n, k);
}

// Version 2 stores k in 3 bits: 7 is the fixed escape to sign and magnitude, 0 to 6 are Rice
// parameters, whatever the depth. The depth comes from an 8-bit field and is tested only when an
// escape uses it; at 32 the value takes 33 bits, still within one refill.
inline uint32_t DecodeValueV2(FastBitReader& in, int k, int depth) {
  in.Refill();
  if (k == 7) {
    if (depth > 32) throw CorruptDataStream("DecodeDetailPlanesV2: bit depth above 32");
    const uint32_t sign = in.GetBit();
    const uint32_t magnitude = in.Get(depth);
    return Cut16(sign ? 0u - magnitude : magnitude);
  }
  return Cut16(in.GetRice(k));
}

// A magnitude of 1073741823 needs 30 bits and gives depth 31, the largest the 5-bit field holds;
// 1073741824 gives 32 and throws.
int CheckedDepth(const int32_t* block, int rows, int cols, ptrdiff_t stride, const char* who) {
  const int depth = CoefficientBitDepth(block, rows, cols, stride);
  if (depth > kMaxDepth)
    throw std::range_error(std::string(who) + ": coefficients above 30 bits of magnitude cannot be coded");
  return depth;
}

// --- version-3 detail planes ---

template <class T>
void DecodeDetailPlaneV3(T* const bands[3], int rows, int cols, ptrdiff_t stride, const uint8_t* data,
                         uint32_t length) {
  // The plane opens with three 5-bit depths, one per band. The bands are then interleaved by row,
  // so none can be decoded alone. Groups end with the row: 20 columns make a group of 16 and one
  // of 4, each behind its own 5-bit k.
  FastBitReader in(data, length);
  int depth[3];
  for (int b = 0; b < 3; ++b) depth[b] = static_cast<int>(in.Get(5));
  for (int r = 0; r < rows; ++r) {
    for (int b = 0; b < 3; ++b) {
      T* row = bands[b] + r * stride;
      const int d = depth[b];
      for (int c0 = 0; c0 < cols; c0 += kGroup) {
        const int n = std::min(kGroup, cols - c0);
        DecodeGroupV3(in, row + c0, n, static_cast<int>(in.Get(5)), d);
      }
    }
  }
  VexelonInternals::CheckAllBytesUsed(in, length, "DecodeDetailPlanes");
}

// ShortRun on two streams at once, both BulkReady for n values: stops at
// the first value of either stream too long for a refilled buffer, with
// iA and iB where each stopped (both n when every value was short).
template <int kPer, class T>
inline void ShortRunPair(FastBitReader& readerA, T* outA, const RiceCodes& codesA, int& iA, FastBitReader& readerB,
                         T* outB, const RiceCodes& codesB, int& iB, int n) {
  FastBitReader a = readerA;
  FastBitReader b = readerB;
  iB = n;
  int i = 0;
#pragma GCC unroll 16
  for (int j = 0; i < n; ++i, ++j) {
    if (j % kPer == 0) {
      a.RefillBulk();
      b.RefillBulk();
    }
    uint32_t valueA, valueB;
    if (__builtin_expect(!a.TakeShortRice(codesA, valueA), 0)) {
      a.RefillBulk();
      if (__builtin_expect(!a.TakeShortRice(codesA, valueA), 0)) {
        // A failed on value i before B tried it, so both resume at i.
        iB = i;
        break;
      }
    }
    Store(outA + i, valueA);
    if (__builtin_expect(!b.TakeShortRice(codesB, valueB), 0)) {
      b.RefillBulk();
      if (__builtin_expect(!b.TakeShortRice(codesB, valueB), 0)) {
        // A has already stored value i and resumes one further on: when B stops at 5, iB is 5 and
        // iA ends as 6.
        iB = i++;
        break;
      }
    }
    Store(outB + i, valueB);
  }
  iA = i;
  readerA = a;
  readerB = b;
}

// Plane p of two partitions at once: each stream reads exactly what
// DecodeDetailPlaneV3 reads, in the same order.
template <class T>
void DecodeDetailPlanePairV3(T* const bandsA[3], T* const bandsB[3], int rows, int cols, ptrdiff_t stride,
                             const uint8_t* dataA, uint32_t lengthA, const uint8_t* dataB, uint32_t lengthB) {
  // The readers share nothing; they merely take turns. An error in B can thus surface before one
  // that lies later in A, and SideBySide restores the order by decoding again.
  FastBitReader a(dataA, lengthA);
  FastBitReader b(dataB, lengthB);
  int depthA[3], depthB[3];
  for (int band = 0; band < 3; ++band) depthA[band] = static_cast<int>(a.Get(5));
  for (int band = 0; band < 3; ++band) depthB[band] = static_cast<int>(b.Get(5));
  for (int r = 0; r < rows; ++r) {
    for (int band = 0; band < 3; ++band) {
      T* rowA = bandsA[band] + r * stride;
      T* rowB = bandsB[band] + r * stride;
      for (int c0 = 0; c0 < cols; c0 += kGroup) {
        const int n = std::min(kGroup, cols - c0);
        const int kA = static_cast<int>(a.Get(5));
        const int kB = static_cast<int>(b.Get(5));
        if (__builtin_expect(kA == 0 || kB == 0, 0)) {
          // Groups of zeros (k = 0) are taken whole; the other stream's
          // group is then decoded on its own.
          const bool zerosA = kA != depthA[band] && ZeroGroup(a, rowA + c0, n, kA);
          const bool zerosB = kB != depthB[band] && ZeroGroup(b, rowB + c0, n, kB);
          // With zeros in one stream alone, the other stream's group must still be decoded before
          // the loop goes on, or that stream would stay a group behind.
          if (zerosA || zerosB) {
            if (!zerosA) DecodeGroupV3(a, rowA + c0, n, kA, depthA[band]);
            if (!zerosB) DecodeGroupV3(b, rowB + c0, n, kB, depthB[band]);
            continue;
          }
        }
        // An escape or a nearly spent stream on either side sends both groups through the single
        // decoder, which makes the same tests for itself. Apart from its k, nothing of either
        // group has been read by then.
        if (kA == depthA[band] || kB == depthB[band] || !a.BulkReady(n) || !b.BulkReady(n)) {
          DecodeGroupV3(a, rowA + c0, n, kA, depthA[band]);
          DecodeGroupV3(b, rowB + c0, n, kB, depthB[band]);
          continue;
        }
        const RiceCodes codesA = CodesFor(kA);
        const RiceCodes codesB = CodesFor(kB);
        // Both streams are refilled in the same step, so the larger k sets the pace: k = 5 beside
        // k = 12 means two codes per refill for both.
        const int per = std::min(CodesPerRefill(kA), CodesPerRefill(kB));
        int iA = 0, iB = 0;
        if (n != kGroup)
          ShortRunPair<1>(a, rowA + c0, codesA, iA, b, rowB + c0, codesB, iB, n);
        else if (per == 4)
          ShortRunPair<4>(a, rowA + c0, codesA, iA, b, rowB + c0, codesB, iB, kGroup);
        else if (per == 2)
          ShortRunPair<2>(a, rowA + c0, codesA, iA, b, rowB + c0, codesB, iB, kGroup);
        else
          ShortRunPair<1>(a, rowA + c0, codesA, iA, b, rowB + c0, codesB, iB, kGroup);
        if (iA < n) RiceRest(a, rowA + c0, iA, n, kA);
        if (iB < n) RiceRest(b, rowB + c0, iB, n, kB);
      }
    }
  }
}

// The row and group order of version 3, but with 8-bit depths, 3-bit k and values read one at a
// time, without the bulk paths.
template <class T>
void DecodeDetailPlaneV2(T* const bands[3], int rows, int cols, ptrdiff_t stride, const uint8_t* data,
                         uint32_t length) {
  FastBitReader in(data, length);
  int depth[3];
  for (int b = 0; b < 3; ++b) depth[b] = static_cast<int>(in.Get(8));
  for (int r = 0; r < rows; ++r) {
    for (int b = 0; b < 3; ++b) {
      T* row = bands[b] + r * stride;
      const int d = depth[b];
      for (int c0 = 0; c0 < cols; c0 += kGroup) {
        const int n = std::min(kGroup, cols - c0);
        const int k = static_cast<int>(in.Get(3));
        for (int i = 0; i < n; ++i) Store(row + c0 + i, DecodeValueV2(in, k, d));
      }
    }
  }
  VexelonInternals::CheckAllBytesUsed(in, length, "DecodeDetailPlanesV2");
}

// --- low-pass planes ---

template <class T>
void Integrate(T* block, int rows, int cols, ptrdiff_t stride, uint32_t first) {
  if (rows <= 0 || cols <= 0) return;
  // Even rows run left to right and odd rows right to left, so the step to the next value goes to
  // a neighbour. With first = 5, rows 0 2 -1 and 1 2 0 become 5 7 6 and 9 8 6. The residual in the
  // first position is ignored.
  uint32_t previous = first;
  for (int r = 0; r < rows; ++r) {
    T* row = block + r * stride;
    if ((r & 1) == 0) {
      for (int c = 0; c < cols; ++c) {
        const uint32_t value = (r == 0 && c == 0) ? first : previous + static_cast<uint32_t>(row[c]);
        Store(row + c, value);
        previous = value;
      }
    } else {
      for (int c = cols - 1; c >= 0; --c) {
        const uint32_t value = previous + static_cast<uint32_t>(row[c]);
        Store(row + c, value);
        previous = value;
      }
    }
  }
}

// Reads the residuals of a low-pass block in row order, groups of 16 across rows.
template <class T, class ValueDecoder>
void ReadResiduals(FastBitReader& in, T* block, int rows, int cols, ptrdiff_t stride, int kBits,
                   ValueDecoder decode) {
  // The countdown and k live outside the row loop because groups run on over a row's end: in a
  // block 10 wide the second group starts at row 1, column 6. Odd rows are read left to right too;
  // the serpentine order matters only when summing.
  int left = 0;
  int k = 0;
  for (int r = 0; r < rows; ++r) {
    T* row = block + r * stride;
    for (int c = 0; c < cols; ++c) {
      if (left == 0) {
        k = static_cast<int>(in.Get(kBits));
        left = kGroup;
      }
      Store(row + c, decode(in, k));
      --left;
    }
  }
}

// The plane holds a 5-bit depth, a 5-bit width, the first value as a sign and width - 1 magnitude
// bits, then the residuals. A first value of -300 has width 10: the sign and nine bits for 300.
// Width 0 is refused, as it would ask for -1 bits. The residuals are stored in the block and
// summed where they lie.
template <class T>
void DecodeLowPassPlaneV3(T* block, int rows, int cols, ptrdiff_t stride, const uint8_t* data, uint32_t length) {
  FastBitReader in(data, length);
  const int depth = static_cast<int>(in.Get(5));
  const int width = static_cast<int>(in.Get(5));
  if (width < 1) throw CorruptDataStream("DecodeLowPassPlanes: first value of width 0");
  const uint32_t sign = in.GetBit();
  const uint32_t magnitude = in.Get(width - 1);
  const uint32_t first = sign ? 0u - magnitude : magnitude;
  ReadResiduals(in, block, rows, cols, stride, 5, [depth](FastBitReader& bits, int k) {
    return DecodeValueV3(bits, k, depth);
  });
  VexelonInternals::CheckAllBytesUsed(in, length, "DecodeLowPassPlanes");
  Integrate(block, rows, cols, stride, first);
}

// The first value sits in two plain bytes ahead of the bit stream, low byte first and signed, so
// 0xFF 0xFF is -1. The bit reader starts after them, hence the length - 2 in the exact-length
// check.
template <class T>
void DecodeLowPassPlaneV2(T* block, int rows, int cols, ptrdiff_t stride, const uint8_t* data, uint32_t length) {
  if (length < 2) throw CorruptDataStream("DecodeLowPassPlanesV2: plane shorter than its first value");
  const uint32_t first = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(LoadLE16(data))));
  FastBitReader in(data + 2, length - 2);
  const int depth = static_cast<int>(in.Get(8));
  ReadResiduals(in, block, rows, cols, stride, 3, [depth](FastBitReader& bits, int k) {
    return DecodeValueV2(bits, k, depth);
  });
  VexelonInternals::CheckAllBytesUsed(in, length - 2, "DecodeLowPassPlanesV2");
  Integrate(block, rows, cols, stride, first);
}

// --- raw 16-bit values ---

template <class T>
void ReadRawBlock(T* block, int rows, int cols, ptrdiff_t stride, const uint8_t* data) {
  // Makes no bounds test: the callers have already compared the plane's byte count with
  // BlockBytes.
  for (int r = 0; r < rows; ++r) {
    T* row = block + r * stride;
    for (int c = 0; c < cols; ++c, data += 2)
      Store(row + c, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(LoadLE16(data)))));
  }
}

uint64_t BlockBytes(int rows, int cols) {
  return rows > 0 && cols > 0 ? static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) * 2u : 0u;
}

// --- prefix coder ---

template <class T>
uint64_t DecodePrefixBlock(T* block, int rows, int cols, ptrdiff_t stride, const uint8_t* data, uint32_t length) {
  FastBitReader in(data, length);
  // A run of zeros carries on into the next row, so its count sits outside both loops; what is
  // left at the end of the block is dropped.
  uint32_t zeros = 0;
  for (int r = 0; r < rows; ++r) {
    T* row = block + r * stride;
    for (int c = 0; c < cols; ++c) {
      uint32_t value = 0;
      if (zeros > 0) {
        --zeros;
      } else {
        // Leading ones pick the form: 0 is followed by 4 bits, 10 by 8, 110 by 12, 1110 by 16;
        // 11111 starts a run of zeros and 11110 names its own width. The longest code, 5 + 4 + 32
        // = 41 bits, fits one refill.
        in.Refill();
        if (in.GetBit() == 0) {
          value = SignExtend(in.Get(4), 4);
        } else if (in.GetBit() == 0) {
          value = SignExtend(in.Get(8), 8);
        } else if (in.GetBit() == 0) {
          value = SignExtend(in.Get(12), 12);
        } else if (in.GetBit() == 0) {
          value = SignExtend(in.Get(16), 16);
        } else if (in.GetBit() == 1) {
          // A field of 3 sets zeros to 4, five zeros with the present value. Runs are thus 2 to 17
          // long.
          zeros = in.Get(4) + 1;  // this value and the next c + 1
        } else {
          const int width = static_cast<int>(in.Get(4)) + 17;
          value = SignExtend(in.Get(width), width);
        }
      }
      Store(row + c, value);
    }
  }
  return in.BytesUsed();
}

// --- plane walking shared by every entry point ---

void CheckAvailable(const uint32_t* counts, int planes, size_t available, const char* who) {
  // Added in 64 bits so that large counts cannot wrap to a small total. The plane walkers step by
  // these counts without testing them.
  uint64_t total = 0;
  for (int p = 0; p < planes; ++p) total += counts[p];
  if (total > available) throw CorruptDataStream(std::string(who) + ": plane byte counts run past the coded data");
}

// The next plane starts where the byte count says, not where the decoder stopped reading, so bytes
// left over in one plane do not shift the next.
template <class T, class PlaneDecoder>
void ForEachDetailPlane(T* LH, T* HL, T* HH, int planes, ptrdiff_t planeDistance, const uint8_t* data,
                        const uint32_t* counts, PlaneDecoder decode) {
  const uint8_t* plane = data;
  for (int p = 0; p < planes; ++p) {
    T* const bands[3] = {LH + p * planeDistance, HL + p * planeDistance, HH + p * planeDistance};
    decode(bands, plane, counts[p]);
    plane += counts[p];
  }
}

template <class T, class PlaneDecoder>
void ForEachLowPassPlane(T* LL, int planes, ptrdiff_t planeDistance, const uint8_t* data, const uint32_t* counts,
                         PlaneDecoder decode) {
  const uint8_t* plane = data;
  for (int p = 0; p < planes; ++p) {
    decode(LL + p * planeDistance, plane, counts[p]);
    plane += counts[p];
  }
}

template <class T>
void DetailV3(T* LH, T* HL, T* HH, int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance,
              const uint8_t* data, const uint32_t* counts) {
  ForEachDetailPlane(LH, HL, HH, planes, planeDistance, data, counts,
                     [&](T* const bands[3], const uint8_t* plane, uint32_t length) {
                       DecodeDetailPlaneV3(bands, rows, cols, stride, plane, length);
                     });
}

template <class T>
void DetailV2(T* LH, T* HL, T* HH, int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance,
              const uint8_t* data, const uint32_t* counts) {
  ForEachDetailPlane(LH, HL, HH, planes, planeDistance, data, counts,
                     [&](T* const bands[3], const uint8_t* plane, uint32_t length) {
                       DecodeDetailPlaneV2(bands, rows, cols, stride, plane, length);
                     });
}

// Reads plane 0 alone, its three blocks one after the other. At 64 by 64 a block is 8192 bytes, so
// the plane needs 24576; a longer plane is an error only when exact bytes are asked for.
template <class T>
void DetailRaw(T* LH, T* HL, T* HH, int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t,
               const uint8_t* data, const uint32_t* counts) {
  if (planes < 1) return;
  const uint64_t block = BlockBytes(rows, cols);
  if (counts[0] < 3 * block) throw CorruptDataStream("DecodeRawDetailPlanes: plane shorter than its three blocks");
  if (VexelonInternals::ExactPlaneBytesAsked() && counts[0] != 3 * block)
    throw CorruptDataStream("DecodeRawDetailPlanes: plane longer than its three blocks (coded for another block size)");
  ReadRawBlock(LH, rows, cols, stride, data);
  ReadRawBlock(HL, rows, cols, stride, data + block);
  ReadRawBlock(HH, rows, cols, stride, data + 2 * block);
}

// A plane starts with three 32-bit counts, 12 bytes, and the streams follow. In a plane of 100
// bytes with counts 40 and 30 they start at 12, 52 and 82, and the last has 18 bytes.
template <class T>
void DetailPrefix(T* LH, T* HL, T* HH, int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance,
                  const uint8_t* data, const uint32_t* counts) {
  ForEachDetailPlane(LH, HL, HH, planes, planeDistance, data, counts,
                     [&](T* const bands[3], const uint8_t* plane, uint32_t length) {
                       if (length < 12) throw CorruptDataStream("DecodePrefixDetailPlanes: plane shorter than its stream counts");
                       uint64_t start = 12;
                       for (int b = 0; b < 3; ++b) {
                         if (start > length)
                           throw CorruptDataStream("DecodePrefixDetailPlanes: stream starts past the end of its plane");
                         const uint64_t used = DecodePrefixBlock(bands[b], rows, cols, stride, plane + start,
                                                                 static_cast<uint32_t>(length - start));
                         // The last band's stream runs to the plane's end
                         // (its count is not used).
                         const uint64_t count = b < 2 ? LoadLE32(plane + 4 * b) : length - start;
                         if (VexelonInternals::ExactPlaneBytesAsked() && used != count)
                           throw CorruptDataStream("DecodePrefixDetailPlanes: the coded values of a band end after " +
                                                   std::to_string(used) + " of " + std::to_string(count) +
                                                   " bytes (coded for another block size)");
                         // A bad count can move this past the plane's end; the test at the top of
                         // the next pass catches that before the position is used. The 64-bit sum
                         // cannot wrap.
                         start += count;
                       }
                     });
}

template <class T>
void LowPassV3(T* LL, int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance, const uint8_t* data,
               const uint32_t* counts) {
  ForEachLowPassPlane(LL, planes, planeDistance, data, counts, [&](T* block, const uint8_t* plane, uint32_t length) {
    DecodeLowPassPlaneV3(block, rows, cols, stride, plane, length);
  });
}

template <class T>
void LowPassV2(T* LL, int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance, const uint8_t* data,
               const uint32_t* counts) {
  ForEachLowPassPlane(LL, planes, planeDistance, data, counts, [&](T* block, const uint8_t* plane, uint32_t length) {
    DecodeLowPassPlaneV2(block, rows, cols, stride, plane, length);
  });
}

// The one-block counterpart of DetailRaw: plane 0 alone is read.
template <class T>
void LowPassRaw(T* LL, int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t, const uint8_t* data,
                const uint32_t* counts) {
  if (planes < 1) return;
  if (counts[0] < BlockBytes(rows, cols)) throw CorruptDataStream("DecodeRawLowPassPlanes: plane shorter than its block");
  if (VexelonInternals::ExactPlaneBytesAsked() && counts[0] != BlockBytes(rows, cols))
    throw CorruptDataStream("DecodeRawLowPassPlanes: plane longer than its block (coded for another block size)");
  ReadRawBlock(LL, rows, cols, stride, data);
}

// The 4-byte count ahead of the stream is stepped over unread; the stream is taken to run to the
// plane's end.
template <class T>
void LowPassPrefix(T* LL, int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance,
                   const uint8_t* data, const uint32_t* counts) {
  ForEachLowPassPlane(LL, planes, planeDistance, data, counts, [&](T* block, const uint8_t* plane, uint32_t length) {
    if (length < 4) throw CorruptDataStream("DecodePrefixLowPassPlanes: plane shorter than its stream count");
    const uint64_t used = DecodePrefixBlock(block, rows, cols, stride, plane + 4, length - 4);
    if (VexelonInternals::ExactPlaneBytesAsked() && used != length - 4)
      throw CorruptDataStream("DecodePrefixLowPassPlanes: the coded values end after " + std::to_string(used) +
                              " of " + std::to_string(length - 4) + " bytes (coded for another block size)");
  });
}

}  // namespace

// --- shared steps ---

int BitsFor(uint32_t v) { return v < 2 ? 1 : 32 - __builtin_clz(v); }

// Magnitudes 5 and 2 give 5 | 2 = 7, three bits like 5 itself, so depth 4. An all-zero block gives
// depth 2, so in planes encoded here k = 0 never means an escape.
int CoefficientBitDepth(const int32_t* block, int rows, int cols, ptrdiff_t stride) {
  // The largest magnitude and the OR of all magnitudes have the same top
  // bit, so the same bitsFor; the OR vectorises without unsigned maxima.
  uint32_t any = 0;
  for (int r = 0; r < rows; ++r) {
    const int32_t* row = block + r * stride;
    for (int c = 0; c < cols; ++c) any |= Magnitude(row[c]);
  }
  return BitsFor(any) + 1;
}

// Works in place, reading a value before its slot is overwritten. The first slot becomes 0 and its
// value is returned, as the block cannot be rebuilt without it. Rows 5 7 6 and 9 8 6 become 0 2 -1
// and 1 2 0. Differences are unsigned, so a wrap here is undone by the wrap in Integrate.
int32_t SerpentineDifference(int32_t* block, int rows, int cols, ptrdiff_t stride) {
  if (rows <= 0 || cols <= 0) return 0;
  const int32_t first = block[0];
  uint32_t previous = static_cast<uint32_t>(first);
  for (int r = 0; r < rows; ++r) {
    int32_t* row = block + r * stride;
    const int step = (r & 1) == 0 ? 1 : -1;
    for (int i = 0, c = step > 0 ? 0 : cols - 1; i < cols; ++i, c += step) {
      const uint32_t value = static_cast<uint32_t>(row[c]);
      row[c] = static_cast<int32_t>(value - previous);
      previous = value;
    }
  }
  return first;
}

// Needs the value SerpentineDifference returned; what stands in block[0] is not used.
void SerpentineIntegrate(int32_t* block, int rows, int cols, ptrdiff_t stride, int32_t first) {
  Integrate(block, rows, cols, stride, static_cast<uint32_t>(first));
}

// --- encoders ---

namespace {

// The encoders' bit packer: the bits of OutputBitStream (least significant
// first, bytes in address order), written a code at a time. Add stores the
// whole 64-bit accumulator at the cursor and moves on by the bytes
// completed, so a code costs one shift, one store and no branch; it may
// only be used where Fits said so. AddChecked stores complete bytes one at
// a time and throws the coders' overflow exactly where the coded plane
// needs a byte beyond its room (as Finish does for the last, partial byte).
class CodePacker {
 public:
  CodePacker(uint8_t* start, uint32_t room) : m_start(start), m_cursor(start), m_end(start + room) {}

  // Whether `bytes` more bytes of codes may be added with Add.
  bool Fits(size_t bytes) const { return static_cast<size_t>(m_end - m_cursor) >= bytes + 8; }

  // The low n bits of code, n from 0 to 56; code has no bit at n or above.
  inline void Add(uint64_t code, int n) {
    // At most 7 bits wait from the call before, so 56 more make 63 and none is lost. With 5
    // waiting and n = 10 the count is 15: the cursor moves one byte and 7 bits wait.
    m_bits |= code << m_count;
    m_count += n;
    // Eight bytes are stored even when few are complete, which is why Fits asks for 8 beyond the
    // codes; the next call overwrites the rest. Taking them out by shifts gives the same order on
    // any machine.
    const uint8_t bytes[8] = {static_cast<uint8_t>(m_bits),       static_cast<uint8_t>(m_bits >> 8),
                              static_cast<uint8_t>(m_bits >> 16), static_cast<uint8_t>(m_bits >> 24),
                              static_cast<uint8_t>(m_bits >> 32), static_cast<uint8_t>(m_bits >> 40),
                              static_cast<uint8_t>(m_bits >> 48), static_cast<uint8_t>(m_bits >> 56)};
    std::memcpy(m_cursor, bytes, 8);
    m_cursor += m_count >> 3;
    m_bits >>= m_count & 56;
    m_count &= 7;
  }

  // The same, any room, n from 0 to 56.
  void AddChecked(uint64_t code, int n) {
    m_bits |= code << m_count;
    m_count += n;
    while (m_count >= 8) {
      if (m_cursor >= m_end) VexelonInternals::ThrowWriterOverflow();
      *m_cursor++ = static_cast<uint8_t>(m_bits);
      m_bits >>= 8;
      m_count -= 8;
    }
  }

  // z zero bits then a one bit, any room.
  void AddUnaryChecked(uint64_t z) {
    // AddChecked takes at most 56 bits, so a longer run goes out in pieces: z = 60 is 56 zeros,
    // then 4 zeros and the one.
    while (z >= 56) {
      AddChecked(0, 56);
      z -= 56;
    }
    AddChecked(uint64_t(1) << z, static_cast<int>(z) + 1);
  }

  // Pads the last byte with zeros and stores it; returns the bytes written.
  uint32_t Finish() {
    if (m_count > 0) {
      if (m_cursor >= m_end) VexelonInternals::ThrowWriterOverflow();
      *m_cursor++ = static_cast<uint8_t>(m_bits);
      m_bits = 0;
      m_count = 0;
    }
    return static_cast<uint32_t>(m_cursor - m_start);
  }

 private:
  uint8_t* m_start;
  uint8_t* m_cursor;
  uint8_t* m_end;
  // Bits not yet stored as whole bytes, lowest first. Between calls m_count is below 8 and the
  // bits above it are 0, which the OR in Add and AddChecked depends on.
  uint64_t m_bits = 0;
  int m_count = 0;
};

// The parameter of a group of n values (n <= kGroup) whose sums count g
// values (the version-3 rule, ChooseK). The magnitudes of a block of depth d
// stay below 2^(d - 1), so up to depth 28 a group's sum fits 32 bits.
inline int GroupK(const int32_t* v, int n, uint64_t g, int d) {
  uint64_t sum = 0;
  if (d <= 28) {
    uint32_t narrow = 0;
    for (int i = 0; i < n; ++i) narrow += Magnitude(v[i]);
    sum = narrow;
  } else {
    for (int i = 0; i < n; ++i) sum += Magnitude(v[i]);
  }
  // floor(2S / 16) is S >> 3: no division for whole groups.
  return ChooseK(g == static_cast<uint64_t>(kGroup) ? sum >> 3 : (2 * sum) / g, d);
}

// One group of the version-3 coder: k in 5 bits, then each value (sign and
// magnitude in d bits when k = d; otherwise its low k bits, then the zigzag
// of v >> k in unary).
inline void EncodeGroup(CodePacker& out, const int32_t* v, int n, uint64_t g, int d) {
  const int k = GroupK(v, n, g, d);
  if (k == d) {
    // At d = 8, -100 is a one for the sign, then 100 in eight bits. The room asked for covers 16
    // values of 32 bits, so one test serves the group; without that room the checked writer
    // produces the same bits.
    const uint64_t mask = (uint64_t(1) << d) - 1u;
    if (out.Fits((5 + kGroup * 32 + 7) / 8)) {
      out.Add(static_cast<uint64_t>(k), 5);
      for (int i = 0; i < n; ++i)
        out.Add(static_cast<uint64_t>(v[i] < 0) | ((Magnitude(v[i]) & mask) << 1), d + 1);
    } else {
      out.AddChecked(static_cast<uint64_t>(k), 5);
      for (int i = 0; i < n; ++i)
        out.AddChecked(static_cast<uint64_t>(v[i] < 0) | ((Magnitude(v[i]) & mask) << 1), d + 1);
    }
    return;
  }
  const uint32_t lowMask = (uint32_t(1) << k) - 1u;  // k < d <= 31
  uint32_t z[kGroup];
  uint32_t anyZ = 0;
  for (int i = 0; i < n; ++i) {
    // The shift rounds down, so the low bits need no sign of their own: -5 at k = 1 has upper part
    // -3, zigzag 5, and low bit 1. Its code is a one, five zeros and a closing one, and the
    // decoder gets back -3 * 2 + 1 = -5.
    z[i] = Zigzag(v[i] >> k);
    anyZ |= z[i];
  }
  // Every code of the group fits one Add (k + z + 1 <= 56) and the group
  // fits the room: unchecked Adds, of four or two codes joined where the
  // longest code allows (anyZ bounds every z), else of one code each.
  if (k <= 24 && anyZ < 32 && out.Fits((5 + kGroup * 56 + 7) / 8)) {
    out.Add(static_cast<uint64_t>(k), 5);
    uint64_t code[kGroup];
    int length[kGroup];
    for (int i = 0; i < n; ++i) {
      code[i] = static_cast<uint64_t>(static_cast<uint32_t>(v[i]) & lowMask) | (uint64_t(1) << (k + z[i]));
      length[i] = k + static_cast<int>(z[i]) + 1;
    }
    // Empty codes fill a short group up to 16, so the joined Adds can take fixed steps without
    // adding a bit.
    for (int i = n; i < kGroup; ++i) {
      code[i] = 0;
      length[i] = 0;
    }
    // The OR may overstate the longest code but not understate it: k = 2 with z of 1 and 4 gives
    // 8, where the longest code has 7 bits. Up to 14 bits, four codes fit the 56 of one Add; up to
    // 28, two do. The choice does not change the bits written.
    const uint32_t longest = static_cast<uint32_t>(k) + anyZ + 1;
    if (longest <= 14) {
      for (int i = 0; i < kGroup; i += 4) {
        const int a = length[i], b = a + length[i + 1], c = b + length[i + 2];
        out.Add(code[i] | (code[i + 1] << a) | (code[i + 2] << b) | (code[i + 3] << c), c + length[i + 3]);
      }
    } else if (longest <= 28) {
      for (int i = 0; i < kGroup; i += 2) out.Add(code[i] | (code[i + 1] << length[i]), length[i] + length[i + 1]);
    } else {
      for (int i = 0; i < n; ++i) out.Add(code[i], length[i]);
    }
    return;
  }
  // Taken for long codes or when little room is left; the bits are those of the joined form, so a
  // plane that only just fits still succeeds.
  out.AddChecked(static_cast<uint64_t>(k), 5);
  for (int i = 0; i < n; ++i) {
    out.AddChecked(static_cast<uint32_t>(v[i]) & lowMask, k);
    out.AddUnaryChecked(z[i]);
  }
}

// The depths go first because the decoder needs them to recognise an escape, so the bands are
// scanned whole before the first row is coded. The rows then alternate as DecodeDetailPlaneV3
// reads them.
void EncodeDetailPlane(const int32_t* const bands[3], int rows, int cols, ptrdiff_t stride, CodePacker& out) {
  int depth[3];
  for (int b = 0; b < 3; ++b) {
    depth[b] = CheckedDepth(bands[b], rows, cols, stride, "EncodeDetailPlanes");
    out.AddChecked(static_cast<uint64_t>(depth[b]), 5);
  }
  // With 8 rows of 20 columns, the second group of a row has n = 4 but g = min(16, 160 - 16) = 16,
  // so its sum is divided by 16. In a single row of 20 both are 4. The decoder reads k from the
  // stream, so g changes the bytes written, not whether they can be decoded.
  const int64_t blockSize = static_cast<int64_t>(rows) * cols;
  for (int r = 0; r < rows; ++r) {
    for (int b = 0; b < 3; ++b) {
      const int32_t* row = bands[b] + r * stride;
      const int d = depth[b];
      for (int c0 = 0; c0 < cols; c0 += kGroup) {
        const int n = std::min(kGroup, cols - c0);
        // The group size counts from the whole partition, not the row.
        const uint64_t g = static_cast<uint64_t>(std::min<int64_t>(kGroup, blockSize - c0));
        EncodeGroup(out, row + c0, n, g, d);
      }
    }
  }
}

// Copying the rows without gaps leaves the caller's coefficients untouched and lets groups run
// across row ends, as ReadResiduals expects.
void EncodeLowPassPlane(const int32_t* block, int rows, int cols, ptrdiff_t stride, std::vector<int32_t>& residuals,
                        CodePacker& out) {
  const int64_t count = static_cast<int64_t>(rows) * cols;
  residuals.resize(static_cast<size_t>(count));
  for (int r = 0; r < rows; ++r)
    std::copy(block + r * stride, block + r * stride + cols, residuals.begin() + static_cast<ptrdiff_t>(r) * cols);
  const int32_t first = count > 0 ? SerpentineDifference(residuals.data(), rows, cols, cols) : 0;
  // Differences can need more bits than the values did: two 30-bit values of opposite sign can
  // push the depth past 31 and throw.
  const int depth = CheckedDepth(residuals.data(), rows, cols, cols, "EncodeLowPassPlanes");
  // One bit more than the magnitude, for the sign. Zero still gives width 2, so planes written
  // here do not meet the decoder's error for width 0.
  const int width = BitsFor(Magnitude(first)) + 1;
  if (width > kMaxDepth) throw std::range_error("EncodeLowPassPlanes: first value above 30 bits cannot be coded");
  out.AddChecked(static_cast<uint64_t>(depth), 5);
  out.AddChecked(static_cast<uint64_t>(width), 5);
  out.AddChecked(first < 0 ? 1u : 0u, 1);
  out.AddChecked(Magnitude(first) & ((uint64_t(1) << (width - 1)) - 1u), width - 1);
  for (int64_t i0 = 0; i0 < count; i0 += kGroup) {
    // The last group's parameter is averaged over its own n values, unlike in the detail planes.
    const int n = static_cast<int>(std::min<int64_t>(kGroup, count - i0));
    EncodeGroup(out, residuals.data() + i0, n, static_cast<uint64_t>(n), depth);
  }
}

}  // namespace

// Finish pads a plane to a whole byte, so the next one starts on a byte boundary with the room
// that is left. The count recorded is what a decoder needs to find that start. If the room runs
// out, the packer throws and no counts are returned.
PlaneByteCounts EncodeDetailPlanes(const int32_t* LH, const int32_t* HL, const int32_t* HH, int rows, int cols,
                                   ptrdiff_t stride, int planes, ptrdiff_t planeDistance, uint8_t* out,
                                   uint32_t room) {
  PlaneByteCounts counts(new uint32_t[planes > 0 ? planes : 1]());
  uint8_t* cursor = out;
  uint32_t left = room;
  for (int p = 0; p < planes; ++p) {
    const int32_t* const bands[3] = {LH + p * planeDistance, HL + p * planeDistance, HH + p * planeDistance};
    CodePacker packer(cursor, left);
    EncodeDetailPlane(bands, rows, cols, stride, packer);
    const uint32_t written = packer.Finish();
    counts.get()[p] = written;
    cursor += written;
    left -= written;
  }
  return counts;
}

// The scratch vector lives outside the loop, so the planes, being of one size, share its memory.
PlaneByteCounts EncodeLowPassPlanes(const int32_t* LL, int rows, int cols, ptrdiff_t stride, int planes,
                                    ptrdiff_t planeDistance, uint8_t* out, uint32_t room) {
  PlaneByteCounts counts(new uint32_t[planes > 0 ? planes : 1]());
  std::vector<int32_t> residuals;
  uint8_t* cursor = out;
  uint32_t left = room;
  for (int p = 0; p < planes; ++p) {
    CodePacker packer(cursor, left);
    EncodeLowPassPlane(LL + p * planeDistance, rows, cols, stride, residuals, packer);
    const uint32_t written = packer.Finish();
    counts.get()[p] = written;
    cursor += written;
    left -= written;
  }
  return counts;
}

// --- two partitions side by side ---

namespace {

// Decodes the pair in step, and on CorruptDataStream starts over with one partition at a time. The
// second try overwrites what the first left in the blocks and throws what a sequential decode
// would: if only the second partition is bad, the first is complete before the throw.
template <class T>
void SideBySide(const VexelonInternals::DetailPartition<T>& first, const VexelonInternals::DetailPartition<T>& second,
                int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance) {
  const auto one = [&](const VexelonInternals::DetailPartition<T>& d) {
    DecodeDetailPlanes(d.LH, d.HL, d.HH, rows, cols, stride, planes, planeDistance, d.data, d.counts, d.available);
  };
  try {
    CheckAvailable(first.counts, planes, first.available, "DecodeDetailPlanes");
    CheckAvailable(second.counts, planes, second.available, "DecodeDetailPlanes");
    const uint8_t* planeA = first.data;
    const uint8_t* planeB = second.data;
    for (int p = 0; p < planes; ++p) {
      const ptrdiff_t at = p * planeDistance;
      T* const bandsA[3] = {first.LH + at, first.HL + at, first.HH + at};
      T* const bandsB[3] = {second.LH + at, second.HL + at, second.HH + at};
      DecodeDetailPlanePairV3(bandsA, bandsB, rows, cols, stride, planeA, first.counts[p], planeB, second.counts[p]);
      planeA += first.counts[p];
      planeB += second.counts[p];
    }
  } catch (const CorruptDataStream&) {
    // Again one after the other: the failure of the first in order is thrown.
    one(first);
    one(second);
  }
}

}  // namespace

namespace VexelonInternals {

// One loop drives both partitions, so they must agree in shape, stride, planes and plane distance.
void DecodeDetailPlanesSideBySide(const DetailPartition<int32_t>& first, const DetailPartition<int32_t>& second,
                                  int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance) {
  SideBySide(first, second, rows, cols, stride, planes, planeDistance);
}

void DecodeDetailPlanesSideBySide(const DetailPartition<int16_t>& first, const DetailPartition<int16_t>& second,
                                  int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance) {
  SideBySide(first, second, rows, cols, stride, planes, planeDistance);
}

}  // namespace VexelonInternals

// --- decoder entry points: 32- and 16-bit, with and without a bound ---

#define VEXELON_DEFINE_DETAIL_DECODER(NAME, IMPL)                                                                \
  void NAME(int32_t* LH, int32_t* HL, int32_t* HH, int rows, int cols, ptrdiff_t stride, int planes,            \
            ptrdiff_t planeDistance, const uint8_t* data, const uint32_t* counts) {                             \
    IMPL(LH, HL, HH, rows, cols, stride, planes, planeDistance, data, counts);                                  \
  }                                                                                                             \
  void NAME(int16_t* LH, int16_t* HL, int16_t* HH, int rows, int cols, ptrdiff_t stride, int planes,            \
            ptrdiff_t planeDistance, const uint8_t* data, const uint32_t* counts) {                             \
    IMPL(LH, HL, HH, rows, cols, stride, planes, planeDistance, data, counts);                                  \
  }                                                                                                             \
  void NAME(int32_t* LH, int32_t* HL, int32_t* HH, int rows, int cols, ptrdiff_t stride, int planes,            \
            ptrdiff_t planeDistance, const uint8_t* data, const uint32_t* counts, size_t available) {           \
    CheckAvailable(counts, planes, available, #NAME);                                                           \
    IMPL(LH, HL, HH, rows, cols, stride, planes, planeDistance, data, counts);                                  \
  }                                                                                                             \
  void NAME(int16_t* LH, int16_t* HL, int16_t* HH, int rows, int cols, ptrdiff_t stride, int planes,            \
            ptrdiff_t planeDistance, const uint8_t* data, const uint32_t* counts, size_t available) {           \
    CheckAvailable(counts, planes, available, #NAME);                                                           \
    IMPL(LH, HL, HH, rows, cols, stride, planes, planeDistance, data, counts);                                  \
  }

// Gives four overloads per name: 32- or 16-bit output, with or without a bound. The bounded ones
// test the summed counts first and put their own name in the error through #NAME; the others need
// counts that match the data.
#define VEXELON_DEFINE_LOWPASS_DECODER(NAME, IMPL)                                                               \
  void NAME(int32_t* LL, int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance,             \
            const uint8_t* data, const uint32_t* counts) {                                                      \
    IMPL(LL, rows, cols, stride, planes, planeDistance, data, counts);                                          \
  }                                                                                                             \
  void NAME(int16_t* LL, int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance,             \
            const uint8_t* data, const uint32_t* counts) {                                                      \
    IMPL(LL, rows, cols, stride, planes, planeDistance, data, counts);                                          \
  }                                                                                                             \
  void NAME(int32_t* LL, int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance,             \
            const uint8_t* data, const uint32_t* counts, size_t available) {                                    \
    CheckAvailable(counts, planes, available, #NAME);                                                           \
    IMPL(LL, rows, cols, stride, planes, planeDistance, data, counts);                                          \
  }                                                                                                             \
  void NAME(int16_t* LL, int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance,             \
            const uint8_t* data, const uint32_t* counts, size_t available) {                                    \
    CheckAvailable(counts, planes, available, #NAME);                                                           \
    IMPL(LL, rows, cols, stride, planes, planeDistance, data, counts);                                          \
  }

// These lines pair each public name with its format's reader. A further format needs an
// implementation with the same parameter list and one more line here.
VEXELON_DEFINE_DETAIL_DECODER(DecodeDetailPlanes, DetailV3)
VEXELON_DEFINE_DETAIL_DECODER(DecodeDetailPlanesV2, DetailV2)
VEXELON_DEFINE_DETAIL_DECODER(DecodeRawDetailPlanes, DetailRaw)
VEXELON_DEFINE_DETAIL_DECODER(DecodePrefixDetailPlanes, DetailPrefix)
VEXELON_DEFINE_LOWPASS_DECODER(DecodeLowPassPlanes, LowPassV3)
VEXELON_DEFINE_LOWPASS_DECODER(DecodeLowPassPlanesV2, LowPassV2)
VEXELON_DEFINE_LOWPASS_DECODER(DecodeRawLowPassPlanes, LowPassRaw)
VEXELON_DEFINE_LOWPASS_DECODER(DecodePrefixLowPassPlanes, LowPassPrefix)
