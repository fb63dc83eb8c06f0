#include "vexelon/Transform/WaveletXforms/Z10_2_Wavelet.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "platform/Log.h"
#include "vexelon/Transform/WaveletXforms/Internals/Lifting102.h"
#include "vexelon/Transform/WaveletXforms/Internals/RegionValidation.h"
#include "vexelon/Transform/WaveletXforms/Internals/ScratchAllocation.h"

namespace {

const int kTenTwoKernelOffset = 4;
// The first format version whose files use the newer prediction rounding.
const uint32_t kNewRoundingVersion = 0x20003;

std::mutex& ValidationMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

template <typename T>
bool Z10_2_Wavelet<T>::m_bValidated = false;

template <typename T>
Z10_2_Wavelet<T>::Z10_2_Wavelet(uint32_t formatVersion)
    : MatrixWavelet(kTenTwoKernelOffset),
      m_newRounding(formatVersion >= kNewRoundingVersion),
      m_matrixCapacity(0),
      m_vectorCapacity(0),
      m_linearCapacity(0) {}

template <typename T>
Z10_2_Wavelet<T>::Z10_2_Wavelet(const Z10_2_Wavelet& other)
    : MatrixWavelet(other),
      m_newRounding(other.m_newRounding),
      m_matrixCapacity(0),
      m_vectorCapacity(0),
      m_linearCapacity(0) {}

template <typename T>
Z10_2_Wavelet<T>& Z10_2_Wavelet<T>::operator=(const Z10_2_Wavelet& other) {
  MatrixWavelet::operator=(other);
  m_newRounding = other.m_newRounding;
  return *this;
}

template <typename T>
Z10_2_Wavelet<T>::~Z10_2_Wavelet() = default;

// --- Rounding dispatch.

template <typename T>
template <typename S>
void Z10_2_Wavelet<T>::AnalyzeRun(const S* x, int N, int xStride, S* low, int lowStride,
                                  S* high, int highStride, int32_t* raw) {
  if (m_newRounding) {
    Lifting102::Analyze<S, Lifting102::NewRounding>(x, N, xStride, low, lowStride, high,
                                                    highStride, raw);
  } else {
    Lifting102::Analyze<S, Lifting102::OldRounding>(x, N, xStride, low, lowStride, high,
                                                    highStride, raw);
  }
}

template <typename T>
template <typename S>
void Z10_2_Wavelet<T>::SynthesizeRuns(S* out, int N, int outStride, int width, const S* low,
                                      int lowStride, const S* high, int highStride,
                                      bool atStart, bool atEnd) {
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

// --- Kernels. The multi-column analysis takes its columns one by one.

template <typename T>
void Z10_2_Wavelet<T>::AnalyzeColumns(int* x, int N, int xStride, int width, int* low,
                                      int lowStride, int* high, int highStride) {
  prepareLinearBuffer(N, width);
  for (int j = 0; j < width; ++j) {
    AnalyzeRun(x + j, N, xStride, low + j, lowStride, high + j, highStride,
               m_linearScratch.get());
  }
}

template <typename T>
void Z10_2_Wavelet<T>::AnalyzeColumns(short* x, int N, int xStride, int width, short* low,
                                      int lowStride, short* high, int highStride) {
  prepareLinearBuffer(N, width);
  for (int j = 0; j < width; ++j) {
    AnalyzeRun(x + j, N, xStride, low + j, lowStride, high + j, highStride,
               m_linearScratch.get());
  }
}

template <typename T>
void Z10_2_Wavelet<T>::AnalyzeColumn(int* x, int N, int xStride, int* low, int lowStride,
                                     int* high, int highStride) {
  prepareLinearBuffer(N, N);
  AnalyzeRun(x, N, xStride, low, lowStride, high, highStride, m_linearScratch.get());
}

template <typename T>
void Z10_2_Wavelet<T>::AnalyzeColumn(short* x, int N, int xStride, short* low, int lowStride,
                                     short* high, int highStride) {
  prepareLinearBuffer(N, N);
  AnalyzeRun(x, N, xStride, low, lowStride, high, highStride, m_linearScratch.get());
}

template <typename T>
void Z10_2_Wavelet<T>::AnalyzeVector(int* x, int N, int* low, int* high) {
  prepareLinearBuffer(N, N);
  AnalyzeRun(x, N, 1, low, 1, high, 1, m_linearScratch.get());
}

template <typename T>
void Z10_2_Wavelet<T>::AnalyzeVector(short* x, int N, short* low, short* high) {
  prepareLinearBuffer(N, N);
  AnalyzeRun(x, N, 1, low, 1, high, 1, m_linearScratch.get());
}

template <typename T>
void Z10_2_Wavelet<T>::SynthesizeColumns(int* out, int N, int outStride, int width, int* low,
                                         int lowStride, int* high, int highStride,
                                         bool atStart, bool atEnd) {
  prepareLinearBuffer(N, width);
  SynthesizeRuns(out, N, outStride, width, low, lowStride, high, highStride, atStart, atEnd);
}

template <typename T>
void Z10_2_Wavelet<T>::SynthesizeColumns(short* out, int N, int outStride, int width,
                                         short* low, int lowStride, short* high,
                                         int highStride, bool atStart, bool atEnd) {
  prepareLinearBuffer(N, width);
  SynthesizeRuns(out, N, outStride, width, low, lowStride, high, highStride, atStart, atEnd);
}

template <typename T>
void Z10_2_Wavelet<T>::SynthesizeColumn(int* out, int N, int outStride, int* low,
                                        int lowStride, int* high, int highStride, bool atStart,
                                        bool atEnd) {
  prepareLinearBuffer(N, N);
  SynthesizeRuns(out, N, outStride, 1, low, lowStride, high, highStride, atStart, atEnd);
}

template <typename T>
void Z10_2_Wavelet<T>::SynthesizeColumn(short* out, int N, int outStride, short* low,
                                        int lowStride, short* high, int highStride,
                                        bool atStart, bool atEnd) {
  prepareLinearBuffer(N, N);
  SynthesizeRuns(out, N, outStride, 1, low, lowStride, high, highStride, atStart, atEnd);
}

template <typename T>
void Z10_2_Wavelet<T>::SynthesizeVector(int* out, int N, int* low, int* high, bool atStart,
                                        bool atEnd) {
  prepareLinearBuffer(N, N);
  SynthesizeContiguous(out, N, low, high, atStart, atEnd);
}

template <typename T>
void Z10_2_Wavelet<T>::SynthesizeVector(short* out, int N, short* low, short* high,
                                        bool atStart, bool atEnd) {
  prepareLinearBuffer(N, N);
  SynthesizeContiguous(out, N, low, high, atStart, atEnd);
}

// --- Self-test.

template <typename T>
bool Z10_2_Wavelet<T>::Validate() {
  std::lock_guard<std::mutex> lock(ValidationMutex());
  if (m_bValidated) return true;
  RegionValidation::Run<T>(
      *this,
      "Z10_2 wavelet failed inversion - %d errors (out of %d) [L=%d, R=%d, T=%d, B=%d]\n");
  CALPENO_LOG(LM_DEBUG, "Z10_2 wavelet passed validation\n");
  m_bValidated = true;
  return true;
}

// --- Matrix operations; the kernels are called directly with the object's
// own scratch.

template <typename T>
void Z10_2_Wavelet<T>::AnalyzeMatrix(MatrixSamples src, int rows, int cols, int srcStride,
                                     MatrixSamples LL, int LLstride, MatrixSamples LH,
                                     int LHstride, MatrixSamples HL, int HLstride,
                                     MatrixSamples HH, int HHstride) {
  const char* op = "Z10_2_Wavelet::AnalyzeMatrix";
  T* s = src.As<T>(op);
  T* ll = LL.As<T>(op);
  T* lh = LH.As<T>(op);
  T* hl = HL.As<T>(op);
  T* hh = HH.As<T>(op);
  if (rows <= 0 || cols <= 0) return;
  prepareBuffer(rows, cols);
  const int g = (cols + 1) / 2;
  T* scratch = m_matrixScratch.get();
  T* raw = m_vectorScratch.get();
  auto analyze = [&](const T* x, int N, int xStride, T* low, int lowStride, T* high,
                     int highStride) {
    if (m_newRounding) {
      Lifting102::Analyze<T, Lifting102::NewRounding>(x, N, xStride, low, lowStride, high,
                                                      highStride, raw);
    } else {
      Lifting102::Analyze<T, Lifting102::OldRounding>(x, N, xStride, low, lowStride, high,
                                                      highStride, raw);
    }
  };
  for (int r = 0; r < rows; ++r) {
    T* row = scratch + static_cast<long>(r) * cols;
    analyze(s + static_cast<long>(r) * srcStride, cols, 1, row, 1, row + g, 1);
  }
  for (int c = 0; c < g; ++c) {
    analyze(scratch + c, rows, cols, ll + c, LLstride, hl + c, HLstride);
  }
  for (int c = g; c < cols; ++c) {
    analyze(scratch + c, rows, cols, lh + (c - g), LHstride, hh + (c - g), HHstride);
  }
}

template <typename T>
void Z10_2_Wavelet<T>::SynthesizeMatrix(MatrixSamples out, int rows, int cols, int outStride,
                                        MatrixSamples LL, int LLstride, MatrixSamples LH,
                                        int LHstride, MatrixSamples HL, int HLstride,
                                        MatrixSamples HH, int HHstride, bool atLeft,
                                        bool atRight, bool atTop, bool atBottom) {
  const char* op = "Z10_2_Wavelet::SynthesizeMatrix";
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
  T* lowHalf = m_matrixScratch.get();
  T* highHalf = lowHalf + m_matrixCapacity / static_cast<int>(sizeof(T)) / 2;
  SynthesizeRuns<T>(lowHalf, rows, pitch, h - f, ll + f, LLstride, hl + f, HLstride, atTop,
                    atBottom);
  SynthesizeRuns<T>(highHalf, rows, pitch, h - f, lh + f, LHstride, hh + f, HHstride, atTop,
                    atBottom);
  for (int i = 0; i < rows; ++i) {
    const long at = static_cast<long>(i) * pitch - f;
    SynthesizeContiguous<T>(o + static_cast<long>(i) * outStride, cols, lowHalf + at,
                            highHalf + at, atLeft, atRight);
  }
}

// --- Scratch.

template <typename T>
void Z10_2_Wavelet<T>::releaseBuffer() {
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
  const int64_t K = m_kernelOffset;
  const int64_t a = 2 * ((int64_t(std::max(rows, 0)) + 1) / 2) + 4 * K;
  const int64_t b = 2 * ((int64_t(std::max(cols, 0)) + 1) / 2) + 4 * K;
  const int64_t size = static_cast<int64_t>(sizeof(T));

  const int64_t vectorCount = std::max(a, b);
  if (m_vectorCapacity < vectorCount * size) {  // counts below 2^33: no overflow
    m_vectorScratch.reset();
    m_vectorCapacity = 0;
    m_vectorScratch = ScratchAllocation::Allocate<T>(vectorCount);
    if (!m_vectorScratch) {
      throw std::runtime_error("allocation failure in Z10_2_Wavelet prepareBuffer (vector)");
    }
    m_vectorCapacity = static_cast<int>(vectorCount * size);
  }
  const int64_t matrixCount = a * b;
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
  const int64_t K = m_kernelOffset;
  const int64_t m = std::max(2 * ((int64_t(std::max(length, 0)) + 1) / 2) + 4 * K,
                             2 * ((int64_t(std::max(width, 0)) + 1) / 2) + 4 * K);
  if (m_linearCapacity >= 4 * m) return;
  m_linearScratch.reset();
  m_linearCapacity = 0;
  m_linearScratch = ScratchAllocation::Allocate<int32_t>(4 * m);
  if (!m_linearScratch) {
    throw std::runtime_error("allocation failure in Z10_2_Wavelet prepareLinearBuffer");
  }
  m_linearCapacity = static_cast<int>(4 * m);
}

template class Z10_2_Wavelet<int>;
template class Z10_2_Wavelet<short>;
