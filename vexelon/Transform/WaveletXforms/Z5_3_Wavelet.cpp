#include "vexelon/Transform/WaveletXforms/Z5_3_Wavelet.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "vexelon/Transform/WaveletXforms/Internals/Lifting53.h"
#include "vexelon/Transform/WaveletXforms/Internals/LiftingWaveletMembers.h"
#include "vexelon/Transform/WaveletXforms/Internals/ScratchAllocation.h"

namespace {

const int kFiveThreeKernelOffset = 2;

}  // namespace

template <typename T>
const char* const Z5_3_Wavelet<T>::kValidationFailed =
    "z5_3 wavelet failed inversion - %d errors (out of %d) [L=%d, R=%d, T=%d, B=%d]\n";
template <typename T>
const char* const Z5_3_Wavelet<T>::kValidationPassed = "Z5_3 wavelet passed validation\n";
template <typename T>
const char* const Z5_3_Wavelet<T>::kAnalyzeMatrix = "Z5_3_Wavelet::AnalyzeMatrix";
template <typename T>
const char* const Z5_3_Wavelet<T>::kSynthesizeMatrix = "Z5_3_Wavelet::SynthesizeMatrix";

template <typename T>
Z5_3_Wavelet<T>::Z5_3_Wavelet()
    : LiftingWavelet<T, Z5_3_Wavelet<T>>(kFiveThreeKernelOffset), m_scratchCapacity(0) {}

template <typename T>
Z5_3_Wavelet<T>::Z5_3_Wavelet(const Z5_3_Wavelet& other)
    : LiftingWavelet<T, Z5_3_Wavelet<T>>(other), m_scratchCapacity(0) {}

template <typename T>
Z5_3_Wavelet<T>& Z5_3_Wavelet<T>::operator=(const Z5_3_Wavelet& other) {
  LiftingWavelet<T, Z5_3_Wavelet<T>>::operator=(other);
  return *this;
}

template <typename T>
Z5_3_Wavelet<T>::~Z5_3_Wavelet() = default;

// --- Lifting.

template <typename T>
template <typename S, typename Raw>
void Z5_3_Wavelet<T>::AnalyzeRuns(const S* x, int N, int xStride, int width, S* low,
                                  int lowStride, S* high, int highStride, Raw*) {
  Lifting53::Analyze(x, N, xStride, width, low, lowStride, high, highStride);
}

template <typename T>
template <typename S, typename Raw>
void Z5_3_Wavelet<T>::AnalyzeContiguous(const S* x, int N, S* low, S* high, Raw*) {
  Lifting53::AnalyzeVector(x, N, low, high);
}

template <typename T>
template <typename S>
void Z5_3_Wavelet<T>::SynthesizeRuns(S* out, int N, int outStride, int width, const S* low,
                                     int lowStride, const S* high, int highStride,
                                     bool atStart, bool atEnd) {
  Lifting53::Synthesize(out, N, outStride, width, low, lowStride, high, highStride, atStart,
                        atEnd);
}

template <typename T>
template <typename S>
void Z5_3_Wavelet<T>::SynthesizeContiguous(S* out, int N, const S* low, const S* high,
                                           bool atStart, bool atEnd) {
  Lifting53::SynthesizeVector(out, N, low, high, atStart, atEnd);
}

// --- Scratch.

template <typename T>
void Z5_3_Wavelet<T>::releaseBuffer() {
  if (m_scratchCapacity != 0) {
    m_scratch.reset();
    m_scratchCapacity = 0;
  }
}

template <typename T>
void Z5_3_Wavelet<T>::prepareBuffer(int rows, int cols) {
  const int64_t K = this->m_kernelOffset;
  const int64_t b = 2 * K + (int64_t(std::max(cols, 0)) + 1) / 2;
  const int64_t c = 2 * K + (int64_t(std::max(rows, 0)) + 1) / 2;
  const int64_t count = (2 * b) * (2 * c);
  const bool fits = count <= INT32_MAX / static_cast<int64_t>(sizeof(T));
  const int64_t length = fits ? count * static_cast<int64_t>(sizeof(T)) : INT64_MAX;
  if (m_scratchCapacity >= length) return;
  m_scratch.reset();
  m_scratchCapacity = 0;
  if (fits) m_scratch = ScratchAllocation::Allocate<T>(count);
  if (!m_scratch) {
    char message[200];
    std::snprintf(message, sizeof message,
                  "Z5_3_Wavelet::prepareBuffer: Failed to allocate memory for m_scratch. "
                  "Length = %llu, Rows = %lld, Cols = %lld",
                  static_cast<unsigned long long>(count) * sizeof(T),
                  static_cast<long long>(2 * c), static_cast<long long>(2 * b));
    ScratchAllocation::ThrowAllocationFailure(message, __FILE__, __LINE__);
  }
  m_scratchCapacity = static_cast<int>(length);
}

template class LiftingWavelet<int, Z5_3_Wavelet<int>>;
template class LiftingWavelet<short, Z5_3_Wavelet<short>>;
template class Z5_3_Wavelet<int>;
template class Z5_3_Wavelet<short>;
