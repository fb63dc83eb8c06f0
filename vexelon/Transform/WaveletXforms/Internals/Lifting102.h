// The 10/2 pair transform on strided sample runs (internal to Z10_2_Wavelet).
//
// Analysis of the pair (x[2k], x[2k+1]):
//   s[k] = (x[2k] + x[2k+1]) >> 1        r[k] = x[2k] - x[2k+1]
//   d[k] = r[k] + P(k),  P(k) = R(22(s[k+1] - s[k-1]) + 3(s[k-2] - s[k+2]) + 32)
// an odd last sample passing through as the last s. The low-pass sequence is
// extended by half-sample symmetry at the signal's edges (s[-1] = s[0],
// s[-2] = s[1], s[m] = s[m-1], s[m+1] = s[m-2]). R divides by 64 rounding
// toward minus infinity with a bias for negative values; the files of format
// versions below 0x20003 first cut the prediction value to 16 bits. Either
// result is cut to 16 bits before use.
#pragma once

#include <cstdint>

#include "vexelon/Transform/WaveletXforms/Internals/WaveletArithmetic.h"

namespace Lifting102 {

using namespace WaveletArithmetic;

inline int32_t Low16(int32_t v) {
  return static_cast<int16_t>(static_cast<uint16_t>(v));
}

// Rounding of format versions 0x20003 and later.
struct NewRounding {
  static int32_t Apply(int32_t v) {
    const int32_t r = v < 0 ? Shr(Sub(v, 63), 6) : Shr(v, 6);
    return Low16(r);
  }
};

// Rounding of format versions below 0x20003.
struct OldRounding {
  static int32_t Apply(int32_t v) {
    const int32_t w = Low16(v);
    const int32_t r = w < 0 ? Shr(w - 63, 6) : Shr(w, 6);
    return Low16(r);
  }
};

inline int32_t PredictionValue(int32_t sm2, int32_t sm1, int32_t sp1, int32_t sp2) {
  return Add(Add(Mul(22, Sub(sp1, sm1)), Mul(3, Sub(sm2, sp2))), 32);
}

// Index of low-pass value j of a window of m values, reflected at the edges
// whose flags are set; indices beyond an open edge are read from the array.
inline int MirrorIndex(int j, int m, bool atStart, bool atEnd) {
  for (;;) {
    if (j < 0 && atStart) {
      j = -1 - j;
    } else if (j >= m && atEnd) {
      j = 2 * m - 1 - j;
    } else {
      return j;
    }
  }
}

// The five low-pass rows P(k) reads, in the order s[k-2], s[k-1], s[k+1], s[k+2].
template <typename S>
inline void PredictionRows(const S* low, int lowStride, int k, int m, bool atStart,
                           bool atEnd, const S* rows[4]) {
  static const int kOffsets[4] = {-2, -1, 1, 2};
  for (int i = 0; i < 4; ++i) {
    int j = k + kOffsets[i];
    if (j < 0 || j >= m) j = MirrorIndex(j, m, atStart, atEnd);
    rows[i] = low + static_cast<long>(j) * lowStride;
  }
}

// One run; raw receives the floor(N/2) raw differences, cut to S.
template <typename S, typename Rounding, typename Raw>
void Analyze(const S* x, int N, int xStride, S* low, int lowStride, S* high, int highStride,
             Raw* raw) {
  if (N <= 0) return;
  const int n = N / 2;
  const int m = N - n;
  for (int k = 0; k < n; ++k) {
    const int32_t a = x[static_cast<long>(2 * k) * xStride];
    const int32_t b = x[static_cast<long>(2 * k + 1) * xStride];
    low[static_cast<long>(k) * lowStride] = Store<S>(Shr(Add(a, b), 1));
    raw[k] = static_cast<Raw>(Store<S>(Sub(a, b)));
  }
  if (m > n) low[static_cast<long>(n) * lowStride] = x[static_cast<long>(N - 1) * xStride];
  for (int k = 0; k < n; ++k) {
    int32_t v;
    if (k >= 2 && k + 2 < m) {
      const S* s = low + static_cast<long>(k) * lowStride;
      v = PredictionValue(s[-2 * lowStride], s[-lowStride], s[lowStride], s[2 * lowStride]);
    } else {
      const S* rows[4];
      PredictionRows(low, lowStride, k, m, true, true, rows);
      v = PredictionValue(*rows[0], *rows[1], *rows[2], *rows[3]);
    }
    high[static_cast<long>(k) * highStride] =
        Store<S>(Add(static_cast<int32_t>(raw[k]), Rounding::Apply(v)));
  }
}

// width adjacent runs at once, row by row.
template <typename S, typename Rounding>
void Synthesize(S* out, int N, int outStride, int width, const S* low, int lowStride,
                const S* high, int highStride, bool atStart, bool atEnd) {
  if (N <= 0 || width <= 0) return;
  const int n = N / 2;
  const int m = N - n;
  if (N == 1 && atStart && atEnd) {
    for (int j = 0; j < width; ++j) out[j] = low[j];
    return;
  }
  for (int k = 0; k < n; ++k) {
    const S* rows[4];
    PredictionRows(low, lowStride, k, m, atStart, atEnd, rows);
    const S* s = low + static_cast<long>(k) * lowStride;
    const S* d = high + static_cast<long>(k) * highStride;
    S* x0 = out + static_cast<long>(2 * k) * outStride;
    S* x1 = x0 + outStride;
    for (int j = 0; j < width; ++j) {
      const int32_t p = Rounding::Apply(PredictionValue(rows[0][j], rows[1][j], rows[2][j], rows[3][j]));
      const int32_t r = Sub(d[j], p);
      x0[j] = Store<S>(Add(s[j], Shr(Add(r, 1), 1)));
      x1[j] = Store<S>(Sub(s[j], Shr(r, 1)));
    }
  }
  if (m > n) {
    const S* s = low + static_cast<long>(n) * lowStride;
    S* x = out + static_cast<long>(N - 1) * outStride;
    if (atEnd) {
      for (int j = 0; j < width; ++j) x[j] = s[j];
    } else {
      // The first sample of the pair that straddles the window's end.
      const S* rows[4];
      PredictionRows(low, lowStride, n, m, atStart, atEnd, rows);
      const S* d = high + static_cast<long>(n) * highStride;
      for (int j = 0; j < width; ++j) {
        const int32_t p = Rounding::Apply(PredictionValue(rows[0][j], rows[1][j], rows[2][j], rows[3][j]));
        x[j] = Store<S>(Add(s[j], Shr(Add(Sub(d[j], p), 1), 1)));
      }
    }
  }
}

// The contiguous single run: the same numbers as Synthesize with width 1.
template <typename S, typename Rounding>
void SynthesizeVector(S* out, int N, const S* low, const S* high, bool atStart, bool atEnd) {
  const int n = N / 2;
  const int m = N - n;
  if (n < 6) {
    Synthesize<S, Rounding>(out, N, 1, 1, low, 1, high, 1, atStart, atEnd);
    return;
  }
  auto pair = [&](int k, int32_t v) {
    const int32_t r = Sub(high[k], Rounding::Apply(v));
    out[2 * k] = Store<S>(Add(low[k], Shr(Add(r, 1), 1)));
    out[2 * k + 1] = Store<S>(Sub(low[k], Shr(r, 1)));
  };
  auto edgePair = [&](int k) {
    const S* rows[4];
    PredictionRows(low, 1, k, m, atStart, atEnd, rows);
    pair(k, PredictionValue(*rows[0], *rows[1], *rows[2], *rows[3]));
  };
  edgePair(0);
  edgePair(1);
  const int interiorEnd = m - 2 < n ? m - 2 : n;  // pairs whose s[k+2] lies inside
  for (int k = 2; k < interiorEnd; ++k) {
    pair(k, PredictionValue(low[k - 2], low[k - 1], low[k + 1], low[k + 2]));
  }
  for (int k = interiorEnd; k < n; ++k) edgePair(k);
  if (m > n) {
    if (atEnd) {
      out[N - 1] = low[n];
    } else {
      const S* rows[4];
      PredictionRows(low, 1, n, m, atStart, atEnd, rows);
      const int32_t p = Rounding::Apply(PredictionValue(*rows[0], *rows[1], *rows[2], *rows[3]));
      out[N - 1] = Store<S>(Add(low[n], Shr(Add(Sub(high[n], p), 1), 1)));
    }
  }
}

}  // namespace Lifting102
