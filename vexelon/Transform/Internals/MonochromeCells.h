// Monochrome cells to canonical samples (internal to the pixel readers).
//
// A cell of 8 bits is taken as a plain byte, signed when the pixel
// representation says so, whatever Bits Stored says. A cell of 16 bits
// (little-endian) holds its sample in bits high bit - bits stored + 1 up to
// high bit; the bits above and below are dropped and a signed sample is
// extended from its top stored bit.
//
// CellSample is the reference: one cell as the readers have always read it.
// CellsToSamples converts a row with the cell layout chosen once, in loops
// written so that the compiler vectorises them (the reader's file is built
// at -O3 for it); StreamCellsToSamples does the same with stores that
// bypass the caches, for planes larger than the caches: an ordinary store
// first reads the line it writes from memory, which for a plane nobody has
// touched since it was allocated doubles the memory traffic;
// WideStreamCellsToSamples is the same with whole-line stores, for
// processors that have 64-byte vectors, and WideCellsToSamples converts
// with those vectors and ordinary stores. All give the reference's value for
// every cell and layout. The streaming stores are left unordered: a caller
// that writes a plane row by row calls FinishStreams once after the last
// row (a fence after every row would wait for each row to reach memory).
#pragma once

#include <cstdint>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "basekit/Base/ByteReader.h"

namespace MonochromeCells {

struct CellLayout {
  uint32_t depth = 16;    // 8 or 16 bits per cell
  bool isSigned = false;  // pixel representation not 0
  uint32_t shift = 0;     // bits below the stored ones
  uint32_t mask = 0;      // the stored bits, after the shift
  // A signed 16-bit sample: the cell moved up `signUp` bits so that its top
  // stored bit is bit 15, then moved down `signDown` bits with its sign.
  uint32_t signUp = 0;
  uint32_t signDown = 0;
};

// The layout of cells of `depth` (8 or 16) bits with 1 <= bitsStored <=
// depth and highBit < depth.
inline CellLayout LayoutOf(uint32_t depth, uint32_t bitsStored, uint32_t highBit,
                           uint32_t pixelRepresentation) {
  CellLayout layout;
  layout.depth = depth;
  layout.isSigned = pixelRepresentation != 0;
  layout.shift = highBit + 1 >= bitsStored ? highBit + 1 - bitsStored : 0;
  layout.mask = bitsStored >= 32 ? 0xFFFFFFFFu : (1u << bitsStored) - 1;
  // shift + bitsStored is max(bits stored, high bit + 1), at most 16.
  layout.signUp = 16 - layout.shift - bitsStored;
  layout.signDown = 16 - bitsStored;
  return layout;
}

// The reference: the sample of the cell at `cell`.
inline int32_t CellSample(const CellLayout& layout, uint32_t bitsStored, const uint8_t* cell) {
  if (layout.depth == 8) return layout.isSigned ? static_cast<int8_t>(cell[0]) : cell[0];
  const uint32_t v = (static_cast<uint32_t>(Calpeno::LittleEndian::Load16(cell)) >> layout.shift) & layout.mask;
  if (!layout.isSigned) return static_cast<int32_t>(v);
  int32_t value = static_cast<int32_t>(v);
  const uint32_t signBit = 1u << (bitsStored - 1);
  const int32_t signSpan = bitsStored >= 31 ? 0 : static_cast<int32_t>(1u << bitsStored);
  if (v & signBit) value -= signSpan;
  return static_cast<int16_t>(value);
}

// `count` cells from `in` into `out`, each written once.
inline void CellsToSamples(const CellLayout& layout, const uint8_t* in, int32_t* out, int count) {
  if (layout.depth == 8) {
    if (layout.isSigned)
      for (int c = 0; c < count; ++c) out[c] = static_cast<int8_t>(in[c]);
    else
      for (int c = 0; c < count; ++c) out[c] = in[c];
    return;
  }
  if (!layout.isSigned) {
    const uint32_t shift = layout.shift, mask = layout.mask;
    for (int c = 0; c < count; ++c)
      out[c] = static_cast<int32_t>((static_cast<uint32_t>(Calpeno::LittleEndian::Load16(in + 2 * c)) >> shift) &
                                    mask);
    return;
  }
  const uint32_t up = layout.signUp, down = layout.signDown;
  for (int c = 0; c < count; ++c)
    out[c] = static_cast<int32_t>(static_cast<int16_t>(
                 static_cast<uint16_t>(Calpeno::LittleEndian::Load16(in + 2 * c) << up))) >>
             down;
}

// As CellsToSamples, with streaming stores where the processor has them
// (SSE2: every x86-64), the head up to a 16-byte boundary of `out` and the
// tail converted by CellsToSamples. The streaming stores are not ordered
// before it returns: FinishStreams orders them.
inline void StreamCellsToSamples(const CellLayout& layout, const uint8_t* in, int32_t* out, int count) {
#if defined(__SSE2__)
  const int cellBytes = layout.depth == 8 ? 1 : 2;
  int head = 0;
  while (head < count && (reinterpret_cast<uintptr_t>(out + head) & 15) != 0) ++head;
  CellsToSamples(layout, in, out, head);
  in += head * cellBytes;
  out += head;
  count -= head;
  const __m128i zero = _mm_setzero_si128();
  int c = 0;
  if (layout.depth == 8) {
    for (; c + 16 <= count; c += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + c));
      const __m128i byteSigns = layout.isSigned ? _mm_cmpgt_epi8(zero, bytes) : zero;
      const __m128i words[2] = {_mm_unpacklo_epi8(bytes, byteSigns), _mm_unpackhi_epi8(bytes, byteSigns)};
      for (int half = 0; half < 2; ++half) {
        const __m128i wordSigns = layout.isSigned ? _mm_srai_epi16(words[half], 15) : zero;
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + c + 8 * half), _mm_unpacklo_epi16(words[half], wordSigns));
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + c + 8 * half + 4),
                         _mm_unpackhi_epi16(words[half], wordSigns));
      }
    }
  } else if (!layout.isSigned) {
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(layout.shift));
    const __m128i mask = _mm_set1_epi16(static_cast<int16_t>(layout.mask));
    for (; c + 8 <= count; c += 8) {
      __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * c));
      words = _mm_and_si128(_mm_srl_epi16(words, shift), mask);
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + c), _mm_unpacklo_epi16(words, zero));
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + c + 4), _mm_unpackhi_epi16(words, zero));
    }
  } else {
    const __m128i up = _mm_cvtsi32_si128(static_cast<int>(layout.signUp));
    const __m128i down = _mm_cvtsi32_si128(static_cast<int>(layout.signDown));
    for (; c + 8 <= count; c += 8) {
      __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * c));
      words = _mm_sra_epi16(_mm_sll_epi16(words, up), down);
      const __m128i signs = _mm_srai_epi16(words, 15);
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + c), _mm_unpacklo_epi16(words, signs));
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + c + 4), _mm_unpackhi_epi16(words, signs));
    }
  }
  CellsToSamples(layout, in + c * cellBytes, out + c, count - c);
#else
  CellsToSamples(layout, in, out, count);
#endif
}

// Orders every streaming store made so far before the stores that follow,
// so that another thread handed the plane next sees them all.
inline void FinishStreams() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

#if defined(__x86_64__)
// CellsToSamples with 64-byte vectors, the head up to a 64-byte boundary of
// `out` and the tail converted by CellsToSamples: every vector store then
// writes a whole cache line, with a streaming store when `kStreamed`. Only
// where WideStreams() is true.
// Sixteen samples into the whole cache line at `at`.
template <bool kStreamed>
__attribute__((target("avx512f,avx512bw"))) inline void StoreLine(int32_t* at, __m512i samples) {
  if (kStreamed)
    _mm512_stream_si512(reinterpret_cast<__m512i*>(at), samples);
  else
    _mm512_store_si512(reinterpret_cast<__m512i*>(at), samples);
}

template <bool kStreamed>
__attribute__((target("avx512f,avx512bw"))) inline void WideCellsToSamplesAs(const CellLayout& layout,
                                                                            const uint8_t* in, int32_t* out,
                                                                            int count) {
  // Zero-masked forms throughout: GCC 12 takes the plain forms' undefined
  // merge source for an uninitialised value.
  const __mmask16 all = 0xFFFF;
  const int cellBytes = layout.depth == 8 ? 1 : 2;
  int head = 0;
  while (head < count && (reinterpret_cast<uintptr_t>(out + head) & 63) != 0) ++head;
  CellsToSamples(layout, in, out, head);
  in += head * cellBytes;
  out += head;
  count -= head;
  int c = 0;
  if (layout.depth == 8) {
    for (; c + 16 <= count; c += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + c));
      StoreLine<kStreamed>(out + c,
            layout.isSigned ? _mm512_maskz_cvtepi8_epi32(all, bytes) : _mm512_maskz_cvtepu8_epi32(all, bytes));
    }
  } else if (!layout.isSigned) {
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(layout.shift));
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(layout.mask));
    for (; c + 16 <= count; c += 16) {
      const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * c));
      const __m512i cells = _mm512_maskz_cvtepu16_epi32(all, words);
      StoreLine<kStreamed>(out + c, _mm512_and_si512(_mm512_maskz_srl_epi32(all, cells, shift), mask));
    }
  } else {
    // The cell's 16 bits moved up to the top of 32 and back with the sign:
    // the 16-bit moves of StreamCellsToSamples, 16 bits further.
    const __m128i up = _mm_cvtsi32_si128(static_cast<int>(layout.signUp + 16));
    const __m128i down = _mm_cvtsi32_si128(static_cast<int>(layout.signDown + 16));
    for (; c + 16 <= count; c += 16) {
      const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * c));
      const __m512i cells = _mm512_maskz_cvtepu16_epi32(all, words);
      StoreLine<kStreamed>(out + c, _mm512_maskz_sra_epi32(all, _mm512_maskz_sll_epi32(all, cells, up), down));
    }
  }
  CellsToSamples(layout, in + c * cellBytes, out + c, count - c);
}

// As StreamCellsToSamples, with 64-byte streaming stores: each store writes
// a whole cache line, which the memory takes at a higher rate than four
// 16-byte pieces.
__attribute__((target("avx512f,avx512bw"))) inline void WideStreamCellsToSamples(const CellLayout& layout,
                                                                                const uint8_t* in, int32_t* out,
                                                                                int count) {
  WideCellsToSamplesAs<true>(layout, in, out, count);
}

// As CellsToSamples, with 64-byte vectors and ordinary stores: for planes
// that stay in the caches, a third of the instructions of the 16-byte
// loops (a signed cell takes one move up and one down with its sign).
__attribute__((target("avx512f,avx512bw"))) inline void WideCellsToSamples(const CellLayout& layout,
                                                                          const uint8_t* in, int32_t* out,
                                                                          int count) {
  WideCellsToSamplesAs<false>(layout, in, out, count);
}

// Whether this processor (and its operating system) has the 64-byte
// vectors WideStreamCellsToSamples uses.
inline bool WideStreams() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}
#endif

}  // namespace MonochromeCells
