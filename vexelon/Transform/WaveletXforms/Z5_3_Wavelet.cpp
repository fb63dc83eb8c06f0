#include "vexelon/Transform/WaveletXforms/Z5_3_Wavelet.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "platform/Log.h"
#include "vexelon/Transform/WaveletXforms/Internals/Lifting53.h"
#include "vexelon/Transform/WaveletXforms/Internals/RegionValidation.h"
#include "vexelon/Transform/WaveletXforms/Internals/ScratchAllocation.h"

namespace {

const int kFiveThreeKernelOffset = 2;

std::mutex& ValidationMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

template <typename T>
bool Z5_3_Wavelet<T>::m_bValidated = false;

template <typename T>
Z5_3_Wavelet<T>::Z5_3_Wavelet() : MatrixWavelet(kFiveThreeKernelOffset), m_scratchCapacity(0) {}

template <typename T>
Z5_3_Wavelet<T>::Z5_3_Wavelet(const Z5_3_Wavelet& other)
    : MatrixWavelet(other), m_scratchCapacity(0) {}

template <typename T>
Z5_3_Wavelet<T>& Z5_3_Wavelet<T>::operator=(const Z5_3_Wavelet& other) {
  MatrixWavelet::operator=(other);
  return *this;
}

template <typename T>
Z5_3_Wavelet<T>::~Z5_3_Wavelet() = default;

// --- Kernels.

template <typename T>
void Z5_3_Wavelet<T>::AnalyzeColumns(int* x, int N, int xStride, int width, int* low,
                                     int lowStride, int* high, int highStride) {
  Lifting53::Analyze(x, N, xStride, width, low, lowStride, high, highStride);
}

template <typename T>
void Z5_3_Wavelet<T>::AnalyzeColumns(short* x, int N, int xStride, int width, short* low,
                                     int lowStride, short* high, int highStride) {
  Lifting53::Analyze(x, N, xStride, width, low, lowStride, high, highStride);
}

template <typename T>
void Z5_3_Wavelet<T>::AnalyzeColumn(int* x, int N, int xStride, int* low, int lowStride,
                                    int* high, int highStride) {
  Lifting53::Analyze(x, N, xStride, 1, low, lowStride, high, highStride);
}

template <typename T>
void Z5_3_Wavelet<T>::AnalyzeColumn(short* x, int N, int xStride, short* low, int lowStride,
                                    short* high, int highStride) {
  Lifting53::Analyze(x, N, xStride, 1, low, lowStride, high, highStride);
}

template <typename T>
void Z5_3_Wavelet<T>::AnalyzeVector(int* x, int N, int* low, int* high) {
  Lifting53::AnalyzeVector(x, N, low, high);
}

template <typename T>
void Z5_3_Wavelet<T>::AnalyzeVector(short* x, int N, short* low, short* high) {
  Lifting53::AnalyzeVector(x, N, low, high);
}

template <typename T>
void Z5_3_Wavelet<T>::SynthesizeColumns(int* out, int N, int outStride, int width, int* low,
                                        int lowStride, int* high, int highStride,
                                        bool atStart, bool atEnd) {
  Lifting53::Synthesize(out, N, outStride, width, low, lowStride, high, highStride, atStart,
                        atEnd);
}

template <typename T>
void Z5_3_Wavelet<T>::SynthesizeColumns(short* out, int N, int outStride, int width,
                                        short* low, int lowStride, short* high,
                                        int highStride, bool atStart, bool atEnd) {
  Lifting53::Synthesize(out, N, outStride, width, low, lowStride, high, highStride, atStart,
                        atEnd);
}

template <typename T>
void Z5_3_Wavelet<T>::SynthesizeColumn(int* out, int N, int outStride, int* low,
                                       int lowStride, int* high, int highStride, bool atStart,
                                       bool atEnd) {
  Lifting53::Synthesize(out, N, outStride, 1, low, lowStride, high, highStride, atStart,
                        atEnd);
}

template <typename T>
void Z5_3_Wavelet<T>::SynthesizeColumn(short* out, int N, int outStride, short* low,
                                       int lowStride, short* high, int highStride,
                                       bool atStart, bool atEnd) {
  Lifting53::Synthesize(out, N, outStride, 1, low, lowStride, high, highStride, atStart,
                        atEnd);
}

template <typename T>
void Z5_3_Wavelet<T>::SynthesizeVector(int* out, int N, int* low, int* high, bool atStart,
                                       bool atEnd) {
  Lifting53::SynthesizeVector(out, N, low, high, atStart, atEnd);
}

template <typename T>
void Z5_3_Wavelet<T>::SynthesizeVector(short* out, int N, short* low, short* high,
                                       bool atStart, bool atEnd) {
  Lifting53::SynthesizeVector(out, N, low, high, atStart, atEnd);
}

// --- Self-test.

template <typename T>
bool Z5_3_Wavelet<T>::Validate() {
  std::lock_guard<std::mutex> lock(ValidationMutex());
  if (m_bValidated) return true;
  RegionValidation::Run<T>(
      *this, "z5_3 wavelet failed inversion - %d errors (out of %d) [L=%d, R=%d, T=%d, B=%d]\n");
  CALPENO_LOG(LM_DEBUG, "Z5_3 wavelet passed validation\n");
  m_bValidated = true;
  return true;
}

// --- Matrix operations.

template <typename T>
void Z5_3_Wavelet<T>::AnalyzeMatrix(MatrixSamples src, int rows, int cols, int srcStride,
                                    MatrixSamples LL, int LLstride, MatrixSamples LH,
                                    int LHstride, MatrixSamples HL, int HLstride,
                                    MatrixSamples HH, int HHstride) {
  const char* op = "Z5_3_Wavelet::AnalyzeMatrix";
  T* s = src.As<T>(op);
  T* ll = LL.As<T>(op);
  T* lh = LH.As<T>(op);
  T* hl = HL.As<T>(op);
  T* hh = HH.As<T>(op);
  if (rows <= 0 || cols <= 0) return;
  prepareBuffer(rows, cols);
  const int g = (cols + 1) / 2;
  T* scratch = m_scratch.get();
  for (int r = 0; r < rows; ++r) {
    T* row = scratch + static_cast<long>(r) * cols;
    Lifting53::AnalyzeVector(s + static_cast<long>(r) * srcStride, cols, row, row + g);
  }
  Lifting53::Analyze(scratch, rows, cols, g, ll, LLstride, hl, HLstride);
  Lifting53::Analyze(scratch + g, rows, cols, cols - g, lh, LHstride, hh, HHstride);
}

template <typename T>
void Z5_3_Wavelet<T>::SynthesizeMatrix(MatrixSamples out, int rows, int cols, int outStride,
                                       MatrixSamples LL, int LLstride, MatrixSamples LH,
                                       int LHstride, MatrixSamples HL, int HLstride,
                                       MatrixSamples HH, int HHstride, bool atLeft,
                                       bool atRight, bool atTop, bool atBottom) {
  const char* op = "Z5_3_Wavelet::SynthesizeMatrix";
  T* o = out.As<T>(op);
  T* ll = LL.As<T>(op);
  T* lh = LH.As<T>(op);
  T* hl = HL.As<T>(op);
  T* hh = HH.As<T>(op);
  if (rows <= 0 || cols <= 0) return;
  prepareBuffer(rows, cols);
  const int halfK = m_kernelOffset / 2;
  const int g = (cols + 1) / 2;
  const int f = atLeft ? 0 : -halfK;
  const int h = atRight ? g : g + halfK;
  const int pitch = g + m_kernelOffset;
  T* lowHalf = m_scratch.get();
  T* highHalf = lowHalf + m_scratchCapacity / static_cast<int>(sizeof(T)) / 2;
  Lifting53::Synthesize(lowHalf, rows, pitch, h - f, ll + f, LLstride, hl + f, HLstride, atTop,
                        atBottom);
  Lifting53::Synthesize(highHalf, rows, pitch, h - f, lh + f, LHstride, hh + f, HHstride,
                        atTop, atBottom);
  for (int i = 0; i < rows; ++i) {
    const long at = static_cast<long>(i) * pitch - f;
    Lifting53::SynthesizeVector(o + static_cast<long>(i) * outStride, cols, lowHalf + at,
                                highHalf + at, atLeft, atRight);
  }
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
  const int64_t K = m_kernelOffset;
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

template class Z5_3_Wavelet<int>;
template class Z5_3_Wavelet<short>;
