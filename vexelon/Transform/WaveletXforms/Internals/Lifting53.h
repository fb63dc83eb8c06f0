// The 5/3 lifting steps on strided sample runs (internal to Z5_3_Wavelet).
//
// Analysis:  d[k] = x[2k+1] - ((x[2k] + x[2k+2]) >> 1)
//            s[k] = x[2k] + ((d[k-1] + d[k] + 2) >> 2)
// with whole-sample symmetric extension at the signal's edges (x[N] = x[N-2],
// d[-1] = d[0], and for an odd N the missing last d taken as the one before).
// Synthesis undoes the two steps in reverse order; at an edge whose flag is
// false it reads the coefficients beyond the window from the arrays.
//
// Each function walks `width` adjacent runs at once, row by row; run j uses
// x + j, low + j, high + j. Results are stored in S (int or short int) and
// read back from that store when a later step needs them.
#pragma once

#include "vexelon/Transform/WaveletXforms/Internals/WaveletArithmetic.h"

namespace Lifting53 {

using namespace WaveletArithmetic;

template <typename S>
void Analyze(const S* x, int N, int xStride, int width, S* low, int lowStride, S* high,
             int highStride) {
  if (N <= 0 || width <= 0) return;
  const int nd = N / 2;
  const int ns = N - nd;
  if (nd == 0) {
    for (int j = 0; j < width; ++j) low[j] = x[j];
    return;
  }
  for (int k = 0; k < nd; ++k) {
    const S* x0 = x + static_cast<long>(2 * k) * xStride;
    const S* x1 = x0 + xStride;
    const S* x2 = (2 * k + 2 < N) ? x1 + xStride : x0;
    S* d = high + static_cast<long>(k) * highStride;
    for (int j = 0; j < width; ++j) {
      d[j] = Store<S>(Sub(x1[j], Shr(Add(x0[j], x2[j]), 1)));
    }
  }
  for (int k = 0; k < ns; ++k) {
    const S* x0 = x + static_cast<long>(2 * k) * xStride;
    const S* dp = high + static_cast<long>(k > 0 ? k - 1 : 0) * highStride;
    const S* dc = high + static_cast<long>(k < nd ? k : nd - 1) * highStride;
    S* s = low + static_cast<long>(k) * lowStride;
    for (int j = 0; j < width; ++j) {
      s[j] = Store<S>(Add(x0[j], Shr(Add(Add(dp[j], dc[j]), 2), 2)));
    }
  }
}

// The contiguous single run: the same numbers as Analyze with width 1.
template <typename S>
void AnalyzeVector(const S* x, int N, S* low, S* high) {
  if (N <= 0) return;
  const int nd = N / 2;
  const int ns = N - nd;
  if (nd == 0) {
    low[0] = x[0];
    return;
  }
  for (int k = 0; k < nd - 1; ++k) {
    high[k] = Store<S>(Sub(x[2 * k + 1], Shr(Add(x[2 * k], x[2 * k + 2]), 1)));
  }
  {
    const int k = nd - 1;
    const S x2 = (2 * k + 2 < N) ? x[2 * k + 2] : x[2 * k];
    high[k] = Store<S>(Sub(x[2 * k + 1], Shr(Add(x[2 * k], x2), 1)));
  }
  low[0] = Store<S>(Add(x[0], Shr(Add(Add(high[0], high[0]), 2), 2)));
  for (int k = 1; k < nd; ++k) {
    low[k] = Store<S>(Add(x[2 * k], Shr(Add(Add(high[k - 1], high[k]), 2), 2)));
  }
  if (ns > nd) low[nd] = Store<S>(Add(x[2 * nd], Shr(Add(Add(high[nd - 1], high[nd - 1]), 2), 2)));
}

template <typename S>
void Synthesize(S* out, int N, int outStride, int width, const S* low, int lowStride,
                const S* high, int highStride, bool atStart, bool atEnd) {
  if (N <= 0 || width <= 0) return;
  const int nd = N / 2;
  const int ns = N - nd;
  if (N == 1 && atStart && atEnd) {
    for (int j = 0; j < width; ++j) out[j] = low[j];
    return;
  }
  // Even samples.
  for (int k = 0; k < ns; ++k) {
    const long ip = k > 0 ? k - 1 : (atStart ? 0 : -1);
    const long ic = k < nd ? k : (atEnd ? k - 1 : k);
    const S* dp = high + ip * highStride;
    const S* dc = high + ic * highStride;
    const S* s = low + static_cast<long>(k) * lowStride;
    S* x = out + static_cast<long>(2 * k) * outStride;
    for (int j = 0; j < width; ++j) {
      x[j] = Store<S>(Sub(s[j], Shr(Add(Add(dp[j], dc[j]), 2), 2)));
    }
  }
  // Odd samples, from the even samples as stored.
  for (int k = 0; k < nd; ++k) {
    const S* d = high + static_cast<long>(k) * highStride;
    const S* x0 = out + static_cast<long>(2 * k) * outStride;
    S* x1 = out + static_cast<long>(2 * k + 1) * outStride;
    if (2 * k + 2 < N) {
      const S* x2 = x1 + outStride;
      for (int j = 0; j < width; ++j) x1[j] = Store<S>(Add(d[j], Shr(Add(x0[j], x2[j]), 1)));
    } else if (atEnd) {
      for (int j = 0; j < width; ++j) x1[j] = Store<S>(Add(d[j], Shr(Add(x0[j], x0[j]), 1)));
    } else {
      // The even sample after the window, rebuilt on the spot and not stored.
      const S* sNext = low + static_cast<long>(nd) * lowStride;
      const S* dNext = d + highStride;
      for (int j = 0; j < width; ++j) {
        const S x2 = Store<S>(Sub(sNext[j], Shr(Add(Add(d[j], dNext[j]), 2), 2)));
        x1[j] = Store<S>(Add(d[j], Shr(Add(x0[j], x2), 1)));
      }
    }
  }
}

// The contiguous single run: the same numbers as Synthesize with width 1.
template <typename S>
void SynthesizeVector(S* out, int N, const S* low, const S* high, bool atStart, bool atEnd) {
  if (N <= 0) return;
  const int nd = N / 2;
  const int ns = N - nd;
  if (nd == 0 || ns < 2) {
    Synthesize(out, N, 1, 1, low, 1, high, 1, atStart, atEnd);
    return;
  }
  // Even samples: the first and last apart, the rest without tests.
  out[0] = Store<S>(Sub(low[0], Shr(Add(Add(atStart ? high[0] : high[-1], high[0]), 2), 2)));
  for (int k = 1; k < nd; ++k) {
    out[2 * k] = Store<S>(Sub(low[k], Shr(Add(Add(high[k - 1], high[k]), 2), 2)));
  }
  if (ns > nd) {
    const int32_t dc = atEnd ? high[nd - 1] : high[nd];
    out[2 * nd] = Store<S>(Sub(low[nd], Shr(Add(Add(high[nd - 1], dc), 2), 2)));
  }
  // Odd samples.
  for (int k = 0; k < nd - 1; ++k) {
    out[2 * k + 1] = Store<S>(Add(high[k], Shr(Add(out[2 * k], out[2 * k + 2]), 1)));
  }
  {
    const int k = nd - 1;
    S x2;
    if (2 * k + 2 < N) {
      x2 = out[2 * k + 2];
    } else if (atEnd) {
      x2 = out[2 * k];
    } else {
      x2 = Store<S>(Sub(low[nd], Shr(Add(Add(high[k], high[nd]), 2), 2)));
    }
    out[2 * k + 1] = Store<S>(Add(high[k], Shr(Add(out[2 * k], x2), 1)));
  }
}

// --- In-place synthesis of a level stored band after band (both edges of
// the signal at the ends of the run), for MatrixWavelet's in-place inverse.
// The same numbers as Synthesize / SynthesizeVector with both edge flags
// true.

// Rows of the ring that SynthesizeColumnsInPlace needs for N output rows.
inline int InPlaceRingRows(int N) { return (N - N / 2) / 2 + 2; }

// `width` adjacent columns of a level of N rows: the ceil(N/2) low rows at
// `data`, the floor(N/2) high rows from row `highRow` on (rows `stride`
// values apart; highRow at least ceil(N/2)); the N rebuilt rows replace rows
// 0 .. N-1. The rows are rebuilt from the top; each low row is kept in
// `ring` (InPlaceRingRows(N) x width values) before a rebuilt row takes its
// place, while a high row is always read before its place is written (it
// lies at least as far down as the rows that still read it).
template <typename S>
void SynthesizeColumnsInPlace(S* data, int N, long stride, int width, long highRow, S* ring) {
  const int nd = N / 2;
  const int ns = N - nd;
  if (nd == 0 || width <= 0) return;  // a single row is its own low row
  const int M = InPlaceRingRows(N);
  const auto row = [data, stride](long r) { return data + r * stride; };
  const auto slot = [ring, M, width](int j) { return ring + static_cast<long>(j % M) * width; };
  const auto keep = [&](int j) {
    if (j < ns) {
      const S* from = row(j);
      S* to = slot(j);
      for (int c = 0; c < width; ++c) to[c] = from[c];
    }
  };
  const S* high = row(highRow);
  // Even row 0 (the high coefficient before the first is the first).
  keep(0);
  {
    const S* s = slot(0);
    const S* d = high;
    S* x = row(0);
    for (int c = 0; c < width; ++c) x[c] = Store<S>(Sub(s[c], Shr(Add(Add(d[c], d[c]), 2), 2)));
  }
  // The rows a few steps ahead are fetched while this step computes: the
  // run of a row is short and the rows far apart, which the processor's
  // own prefetching follows poorly.
  const int ahead = 8;
  const auto fetch = [&](const S* at, bool write) {
    for (int c = 0; c < width; c += static_cast<int>(64 / sizeof(S))) {
      if (write)
        __builtin_prefetch(at + c, 1);
      else
        __builtin_prefetch(at + c, 0);
    }
  };
  // Even row 2k, then odd row 2k - 1 between it and the even row above.
  for (int k = 1; k < ns; ++k) {
    if (k + ahead < ns) {
      fetch(row(2 * (k + ahead) - 1), true);
      fetch(row(2 * (k + ahead)), true);
      if (k + ahead < nd) fetch(high + static_cast<long>(k + ahead) * stride, false);
    }
    keep(2 * k - 1);
    keep(2 * k);
    const S* s = slot(k);
    const S* dp = high + static_cast<long>(k - 1) * stride;
    const S* dc = high + static_cast<long>(k < nd ? k : k - 1) * stride;
    const S* above = row(2 * k - 2);
    S* odd = row(2 * k - 1);
    S* even = row(2 * k);
    for (int c = 0; c < width; ++c) {
      const S e = Store<S>(Sub(s[c], Shr(Add(Add(dp[c], dc[c]), 2), 2)));
      const S o = Store<S>(Add(dp[c], Shr(Add(above[c], e), 1)));
      even[c] = e;
      odd[c] = o;
    }
  }
  // An even N ends with an odd row whose lower neighbour is mirrored.
  if (nd == ns) {
    const S* d = high + static_cast<long>(nd - 1) * stride;
    const S* above = row(N - 2);
    S* x = row(N - 1);
    for (int c = 0; c < width; ++c) x[c] = Store<S>(Add(d[c], Shr(Add(above[c], above[c]), 1)));
  }
}

// One run of N samples into `out` from low and high coefficients held
// apart from it (no overlap). Returns the wrapping sum of the samples
// written when Summed is true (0 otherwise).
template <typename S, bool Summed = false>
uint32_t SynthesizeVectorApart(S* __restrict out, int N, const S* __restrict low, const S* __restrict high) {
  const int nd = N / 2;
  const int ns = N - nd;
  const auto sumOf = [out](int from, int to) {
    uint32_t sum = 0;
    if (Summed)
      for (int i = from; i < to; ++i) sum += static_cast<uint32_t>(static_cast<int32_t>(out[i]));
    return sum;
  };
  if (nd < 2) {
    SynthesizeVector(out, N, low, high, true, true);
    return sumOf(0, N);
  }
  uint32_t sum = 0;
  // Each even sample is computed where it is stored and again where the
  // odd sample before it reads it, so the loop carries nothing.
  out[0] = Store<S>(Sub(low[0], Shr(Add(Add(high[0], high[0]), 2), 2)));
  {
    const S e1 = Store<S>(Sub(low[1], Shr(Add(Add(high[0], high[1]), 2), 2)));
    out[1] = Store<S>(Add(high[0], Shr(Add(out[0], e1), 1)));
  }
  for (int k = 1; k < nd - 1; ++k) {
    const S e0 = Store<S>(Sub(low[k], Shr(Add(Add(high[k - 1], high[k]), 2), 2)));
    const S e1 = Store<S>(Sub(low[k + 1], Shr(Add(Add(high[k], high[k + 1]), 2), 2)));
    const S o = Store<S>(Add(high[k], Shr(Add(e0, e1), 1)));
    out[2 * k] = e0;
    out[2 * k + 1] = o;
    if (Summed) sum += static_cast<uint32_t>(static_cast<int32_t>(e0)) + static_cast<uint32_t>(static_cast<int32_t>(o));
  }
  const int k = nd - 1;
  const S e0 = Store<S>(Sub(low[k], Shr(Add(Add(high[k - 1], high[k]), 2), 2)));
  out[2 * k] = e0;
  S x2 = e0;
  if (ns > nd) {
    x2 = Store<S>(Sub(low[nd], Shr(Add(Add(high[k], high[k]), 2), 2)));
    out[2 * nd] = x2;
  }
  out[2 * k + 1] = Store<S>(Add(high[k], Shr(Add(e0, x2), 1)));
  return sum + sumOf(0, 2) + sumOf(2 * k, N);
}

}  // namespace Lifting53
