/*
 * Supplies the 10/2 lifting steps and the scratch memory that the shared LiftingWavelet
 * scaffolding works with. The rounding flag is set at construction and picks the Lifting102
 * variant for analysis and synthesis alike, so one object uses the same rounding in both
 * directions. Analysis additionally takes a buffer for raw differences; synthesis takes none.
 * Three scratch buffers grow on demand and never shrink in place, each paired with a capacity that
 * is zero exactly when no buffer is held.
 */
#include "vexelon/Transform/WaveletXforms/Z10_2_Wavelet.h"

#include <algorithm>
#include <stdexcept>

#include "vexelon/Transform/WaveletXforms/Internals/Lifting102.h"
#include "vexelon/Transform/WaveletXforms/Internals/LiftingWaveletMembers.h"
#include "vexelon/Transform/WaveletXforms/Internals/ScratchAllocation.h"

namespace {

// Handed to the base as the kernel offset, and read back from there when scratch is sized: each
// dimension gets 4 * 4 = 16 extra samples.
const int kTenTwoKernelOffset = 4;
// The first format version whose files use the newer prediction rounding.
const uint32_t kNewRoundingVersion = 0x20003;

}  // namespace

// The text has six %d conversions, so whoever formats it must pass six int values in this order.
template <typename T>
const char* const Z10_2_Wavelet<T>::kValidationFailed =
    "Z10_2 wavelet failed inversion - %d errors (out of %d) [L=%d, R=%d, T=%d, B=%d]\n";
template <typename T>
const char* const Z10_2_Wavelet<T>::kValidationPassed = "Z10_2 wavelet passed validation\n";
template <typename T>
const char* const Z10_2_Wavelet<T>::kAnalyzeMatrix = "Z10_2_Wavelet::AnalyzeMatrix";
template <typename T>
const char* const Z10_2_Wavelet<T>::kSynthesizeMatrix = "Z10_2_Wavelet::SynthesizeMatrix";

// The comparison includes the boundary: 0x20002 selects the old rounding, 0x20003 the new one.
template <typename T>
Z10_2_Wavelet<T>::Z10_2_Wavelet(uint32_t formatVersion)
    : LiftingWavelet<T, Z10_2_Wavelet<T>>(kTenTwoKernelOffset),
      m_newRounding(formatVersion >= kNewRoundingVersion),
      m_matrixCapacity(0),
      m_vectorCapacity(0),
      m_linearCapacity(0) {}

// The scratch pointers stay null and the capacities start at 0 to match, so the copy allocates its
// own buffers at its first prepare call.
template <typename T>
Z10_2_Wavelet<T>::Z10_2_Wavelet(const Z10_2_Wavelet& other)
    : LiftingWavelet<T, Z10_2_Wavelet<T>>(other),
      m_newRounding(other.m_newRounding),
      m_matrixCapacity(0),
      m_vectorCapacity(0),
      m_linearCapacity(0) {}

template <typename T>
Z10_2_Wavelet<T>& Z10_2_Wavelet<T>::operator=(const Z10_2_Wavelet& other) {
  LiftingWavelet<T, Z10_2_Wavelet<T>>::operator=(other);
  // The target keeps its own scratch and capacities; they remain valid because buffer sizes do not
  // depend on the rounding.
  m_newRounding = other.m_newRounding;
  return *this;
}

template <typename T>
Z10_2_Wavelet<T>::~Z10_2_Wavelet() = default;

// --- Lifting, in the rounding chosen at construction.

template <typename T>
template <typename S, typename Raw>
void Z10_2_Wavelet<T>::AnalyzeRuns(const S* x, int N, int xStride, int width, S* low,
                                   int lowStride, S* high, int highStride, Raw* raw) {
  // Every column receives the same raw pointer, so a column's differences last only until the next
  // column is analysed, and concurrent calls must not share one raw buffer.
  for (int j = 0; j < width; ++j) {
    if (m_newRounding) {
      Lifting102::Analyze<S, Lifting102::NewRounding>(x + j, N, xStride, low + j, lowStride,
                                                      high + j, highStride, raw);
    } else {
      Lifting102::Analyze<S, Lifting102::OldRounding>(x + j, N, xStride, low + j, lowStride,
                                                      high + j, highStride, raw);
    }
  }
}

template <typename T>
template <typename S, typename Raw>
void Z10_2_Wavelet<T>::AnalyzeContiguous(const S* x, int N, S* low, S* high, Raw* raw) {
  AnalyzeRuns(x, N, 1, 1, low, 1, high, 1, raw);
}

template <typename T>
template <typename S>
void Z10_2_Wavelet<T>::SynthesizeRuns(S* out, int N, int outStride, int width, const S* low,
                                      int lowStride, const S* high, int highStride,
                                      bool atStart, bool atEnd) {
  // Unlike the analysis, the whole group of columns goes to the kernel in one call.
  if (m_newRounding) {
    Lifting102::Synthesize<S, Lifting102::NewRounding>(out, N, outStride, width, low,
                                                       lowStride, high, highStride, atStart,
                                                       atEnd);
  } else {
    Lifting102::Synthesize<S, Lifting102::OldRounding>(out, N, outStride, width, low,
                                                       lowStride, high, highStride, atStart,
                                                       atEnd);
  }
}

template <typename T>
template <typename S>
void Z10_2_Wavelet<T>::SynthesizeContiguous(S* out, int N, const S* low, const S* high,
                                            bool atStart, bool atEnd) {
  if (m_newRounding) {
    Lifting102::SynthesizeVector<S, Lifting102::NewRounding>(out, N, low, high, atStart, atEnd);
  } else {
    Lifting102::SynthesizeVector<S, Lifting102::OldRounding>(out, N, low, high, atStart, atEnd);
  }
}

// --- Scratch.

template <typename T>
void Z10_2_Wavelet<T>::releaseBuffer() {
  // Each buffer is tested by itself, because prepareBuffer can throw on the matrix after the
  // vector has already grown, leaving only one of them held.
  if (m_vectorCapacity != 0) {
    m_vectorScratch.reset();
    m_vectorCapacity = 0;
  }
  if (m_matrixCapacity != 0) {
    m_matrixScratch.reset();
    m_matrixCapacity = 0;
  }
}

template <typename T>
void Z10_2_Wavelet<T>::prepareBuffer(int rows, int cols) {
  const int64_t K = this->m_kernelOffset;
  // Rounds rows up to even, counts negatives as 0, and adds the margin. For 5 rows and 8 columns,
  // a = 6 + 16 = 22 and b = 8 + 16 = 24, giving 24 vector samples and 528 matrix samples.
  const int64_t a = 2 * ((int64_t(std::max(rows, 0)) + 1) / 2) + 4 * K;
  const int64_t b = 2 * ((int64_t(std::max(cols, 0)) + 1) / 2) + 4 * K;
  const int64_t size = static_cast<int64_t>(sizeof(T));

  const int64_t vectorCount = std::max(a, b);
  if (m_vectorCapacity < vectorCount * size) {  // counts below 2^33: no overflow
    // The old block goes first, so both are never held together and its contents are lost. Zeroing
    // the capacity before allocating keeps the object consistent if the throw below is reached.
    m_vectorScratch.reset();
    m_vectorCapacity = 0;
    m_vectorScratch = ScratchAllocation::Allocate<T>(vectorCount);
    if (!m_vectorScratch) {
      throw std::runtime_error("allocation failure in Z10_2_Wavelet prepareBuffer (vector)");
    }
    m_vectorCapacity = static_cast<int>(vectorCount * size);
  }
  const int64_t matrixCount = a * b;
  // Dividing the limit comes first because a * b can reach about 2^62, where multiplying by a
  // 4-byte sample size would overflow 64 bits.
  if (matrixCount > INT32_MAX / size || m_matrixCapacity < matrixCount * size) {
    m_matrixScratch.reset();
    m_matrixCapacity = 0;
    m_matrixScratch = ScratchAllocation::Allocate<T>(matrixCount);
    if (!m_matrixScratch) {
      throw std::runtime_error("allocation failure in Z10_2_Wavelet prepareBuffer (matrix)");
    }
    m_matrixCapacity = static_cast<int>(matrixCount * size);
  }
}

template <typename T>
void Z10_2_Wavelet<T>::prepareLinearBuffer(int length, int width) {
  const int64_t K = this->m_kernelOffset;
  // The longer of the two padded dimensions sets the size: length 5 and width 1 give max(22, 18) =
  // 22, hence 88 values.
  const int64_t m = std::max(2 * ((int64_t(std::max(length, 0)) + 1) / 2) + 4 * K,
                             2 * ((int64_t(std::max(width, 0)) + 1) / 2) + 4 * K);
  // This capacity counts 32-bit values, whereas the other two count bytes.
  if (m_linearCapacity >= 4 * m) return;
  m_linearScratch.reset();
  m_linearCapacity = 0;
  m_linearScratch = ScratchAllocation::Allocate<int32_t>(4 * m);
  if (!m_linearScratch) {
    throw std::runtime_error("allocation failure in Z10_2_Wavelet prepareLinearBuffer");
  }
  m_linearCapacity = static_cast<int>(4 * m);
}

// The header declares these four instantiations extern, so other translation units link to the
// ones emitted here; another sample type would need its lines in both places.
template class LiftingWavelet<int, Z10_2_Wavelet<int>>;
template class LiftingWavelet<short, Z10_2_Wavelet<short>>;
template class Z10_2_Wavelet<int>;
template class Z10_2_Wavelet<short>;
