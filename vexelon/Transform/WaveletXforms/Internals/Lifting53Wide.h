// The 5/3 in-place synthesis kernels built for wider vectors (internal to
// MatrixWavelet).
//
// The kernels of Lifting53.h are the reference and the only source: each
// wrapper here inlines one of them whole into a function compiled for AVX2
// or AVX-512, so the compiler vectorises the same loops over 8 or 16
// samples instead of 4. Integer code only: every width gives the same
// values. The processor's widest supported set is chosen once
// (WidestVectors); a processor without AVX2 runs the reference kernels.
#pragma once

#include <cstdint>

#include "vexelon/Transform/WaveletXforms/Internals/Lifting53.h"

namespace Lifting53 {

enum class Vectors { Baseline, Avx2, Avx512 };

#define LIFTING53_AVX2 "avx2"
#define LIFTING53_AVX512 "avx2,avx512f,avx512bw,avx512vl,avx512dq"

template <typename S>
__attribute__((target(LIFTING53_AVX2), flatten)) void SynthesizeColumnsInPlaceAvx2(S* data, int N, long stride,
                                                                                    int width, long highRow, S* ring) {
  SynthesizeColumnsInPlace(data, N, stride, width, highRow, ring);
}

template <typename S>
__attribute__((target(LIFTING53_AVX512), flatten)) void SynthesizeColumnsInPlaceAvx512(S* data, int N, long stride,
                                                                                        int width, long highRow,
                                                                                        S* ring) {
  SynthesizeColumnsInPlace(data, N, stride, width, highRow, ring);
}

template <typename S, bool Summed>
__attribute__((target(LIFTING53_AVX2), flatten)) uint32_t SynthesizeVectorApartAvx2(S* out, int N, const S* low,
                                                                                     const S* high) {
  return SynthesizeVectorApart<S, Summed>(out, N, low, high);
}

template <typename S, bool Summed>
__attribute__((target(LIFTING53_AVX512), flatten)) uint32_t SynthesizeVectorApartAvx512(S* out, int N, const S* low,
                                                                                         const S* high) {
  return SynthesizeVectorApart<S, Summed>(out, N, low, high);
}

#undef LIFTING53_AVX2
#undef LIFTING53_AVX512

// The widest set this processor (and its operating system) supports.
inline Vectors WidestVectors() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512dq"))
    return Vectors::Avx512;
  if (__builtin_cpu_supports("avx2")) return Vectors::Avx2;
  return Vectors::Baseline;
}

// The in-place kernels of one width.
template <typename S>
struct InPlaceKernels {
  void (*columns)(S* data, int N, long stride, int width, long highRow, S* ring);
  uint32_t (*row)(S* out, int N, const S* low, const S* high);
  uint32_t (*summedRow)(S* out, int N, const S* low, const S* high);
};

template <typename S>
InPlaceKernels<S> InPlaceKernelsFor(Vectors vectors) {
  switch (vectors) {
    case Vectors::Avx512:
      return {&SynthesizeColumnsInPlaceAvx512<S>, &SynthesizeVectorApartAvx512<S, false>,
              &SynthesizeVectorApartAvx512<S, true>};
    case Vectors::Avx2:
      return {&SynthesizeColumnsInPlaceAvx2<S>, &SynthesizeVectorApartAvx2<S, false>,
              &SynthesizeVectorApartAvx2<S, true>};
    case Vectors::Baseline:
      break;
  }
  return {&SynthesizeColumnsInPlace<S>, &SynthesizeVectorApart<S, false>, &SynthesizeVectorApart<S, true>};
}

}  // namespace Lifting53
