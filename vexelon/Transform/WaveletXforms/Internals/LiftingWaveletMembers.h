// The members of LiftingWavelet, included by the transforms' sources, which
// instantiate it for their own classes.
#pragma once

#include <mutex>

#include "platform/Log.h"
#include "vexelon/Transform/WaveletXforms/Internals/RegionValidation.h"
#include "vexelon/Transform/WaveletXforms/LiftingWavelet.h"

// Turns the one-dimensional lifting supplied by Derived into int and short kernel entry points, a
// one-level 2-D transform and a self-test. A kernel call first has PrepareKernel ready the
// scratch, then hands the samples to the strided or the contiguous lifting. The matrix operations
// bypass those entry points: prepareBuffer readies their scratch, analysis goes rows then columns,
// and synthesis undoes columns then rows. Validate runs the region test on the object itself and
// records success in this flag, shared by all objects of one instantiation.
template <typename T, class Derived>
bool LiftingWavelet<T, Derived>::m_bValidated = false;

// --- Kernels.

template <typename T, class Derived>
template <typename S>
void LiftingWavelet<T, Derived>::AnalyzeKernel(S* x, int N, int xStride, int width, S* low,
                                               int lowStride, S* high, int highStride,
                                               int prepareWidth) {
  // width is the number of runs lifted, while prepareWidth only tells the scratch what to get
  // ready for. They differ for a single column: 100 samples lift a width of 1 but prepare for
  // (100, 100). This must precede KernelRaw, whose scratch it readies.
  Self().PrepareKernel(N, prepareWidth);
  Self().AnalyzeRuns(x, N, xStride, width, low, lowStride, high, highStride, Self().KernelRaw());
}

// Splits width and prepareWidth as AnalyzeKernel does, but passes no raw scratch because the
// synthesis lifting takes none. atStart and atEnd tell the lifting whether the run reaches the
// signal's ends or is a window inside a longer signal.
template <typename T, class Derived>
template <typename S>
void LiftingWavelet<T, Derived>::SynthesizeKernel(S* out, int N, int outStride, int width,
                                                  S* low, int lowStride, S* high,
                                                  int highStride, bool atStart, bool atEnd,
                                                  int prepareWidth) {
  Self().PrepareKernel(N, prepareWidth);
  Self().SynthesizeRuns(out, N, outStride, width, static_cast<const S*>(low), lowStride,
                        static_cast<const S*>(high), highStride, atStart, atEnd);
}

template <typename T, class Derived>
void LiftingWavelet<T, Derived>::AnalyzeColumns(int* x, int N, int xStride, int width,
                                                int* low, int lowStride, int* high,
                                                int highStride) {
  AnalyzeKernel(x, N, xStride, width, low, lowStride, high, highStride, width);
}

template <typename T, class Derived>
void LiftingWavelet<T, Derived>::AnalyzeColumns(short* x, int N, int xStride, int width,
                                                short* low, int lowStride, short* high,
                                                int highStride) {
  AnalyzeKernel(x, N, xStride, width, low, lowStride, high, highStride, width);
}

template <typename T, class Derived>
void LiftingWavelet<T, Derived>::AnalyzeColumn(int* x, int N, int xStride, int* low,
                                               int lowStride, int* high, int highStride) {
  AnalyzeKernel(x, N, xStride, 1, low, lowStride, high, highStride, N);
}

template <typename T, class Derived>
void LiftingWavelet<T, Derived>::AnalyzeColumn(short* x, int N, int xStride, short* low,
                                               int lowStride, short* high, int highStride) {
  AnalyzeKernel(x, N, xStride, 1, low, lowStride, high, highStride, N);
}

template <typename T, class Derived>
void LiftingWavelet<T, Derived>::AnalyzeVector(int* x, int N, int* low, int* high) {
  Self().PrepareKernel(N, N);
  Self().AnalyzeContiguous(static_cast<const int*>(x), N, low, high, Self().KernelRaw());
}

template <typename T, class Derived>
void LiftingWavelet<T, Derived>::AnalyzeVector(short* x, int N, short* low, short* high) {
  Self().PrepareKernel(N, N);
  Self().AnalyzeContiguous(static_cast<const short*>(x), N, low, high, Self().KernelRaw());
}

template <typename T, class Derived>
void LiftingWavelet<T, Derived>::SynthesizeColumns(int* out, int N, int outStride, int width,
                                                   int* low, int lowStride, int* high,
                                                   int highStride, bool atStart, bool atEnd) {
  SynthesizeKernel(out, N, outStride, width, low, lowStride, high, highStride, atStart, atEnd,
                   width);
}

template <typename T, class Derived>
void LiftingWavelet<T, Derived>::SynthesizeColumns(short* out, int N, int outStride,
                                                   int width, short* low, int lowStride,
                                                   short* high, int highStride, bool atStart,
                                                   bool atEnd) {
  SynthesizeKernel(out, N, outStride, width, low, lowStride, high, highStride, atStart, atEnd,
                   width);
}

template <typename T, class Derived>
void LiftingWavelet<T, Derived>::SynthesizeColumn(int* out, int N, int outStride, int* low,
                                                  int lowStride, int* high, int highStride,
                                                  bool atStart, bool atEnd) {
  SynthesizeKernel(out, N, outStride, 1, low, lowStride, high, highStride, atStart, atEnd, N);
}

template <typename T, class Derived>
void LiftingWavelet<T, Derived>::SynthesizeColumn(short* out, int N, int outStride,
                                                  short* low, int lowStride, short* high,
                                                  int highStride, bool atStart, bool atEnd) {
  SynthesizeKernel(out, N, outStride, 1, low, lowStride, high, highStride, atStart, atEnd, N);
}

template <typename T, class Derived>
void LiftingWavelet<T, Derived>::SynthesizeVector(int* out, int N, int* low, int* high,
                                                  bool atStart, bool atEnd) {
  Self().PrepareKernel(N, N);
  Self().SynthesizeContiguous(out, N, static_cast<const int*>(low),
                              static_cast<const int*>(high), atStart, atEnd);
}

template <typename T, class Derived>
void LiftingWavelet<T, Derived>::SynthesizeVector(short* out, int N, short* low, short* high,
                                                  bool atStart, bool atEnd) {
  Self().PrepareKernel(N, N);
  Self().SynthesizeContiguous(out, N, static_cast<const short*>(low),
                              static_cast<const short*>(high), atStart, atEnd);
}

// --- Self-test.

template <typename T, class Derived>
bool LiftingWavelet<T, Derived>::Validate() {
  // The mutex, like the flag, exists once per pair of T and Derived, so different transforms can
  // be tested at the same time while callers of the same one wait for its result.
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  if (m_bValidated) return true;
  // Run reports a failure by throwing. The guard then releases the mutex and the flag stays false,
  // so the next caller repeats the test; this method never returns false.
  RegionValidation::Run<T>(*this, Derived::kValidationFailed);
  CALPENO_LOG(LM_DEBUG, "%s", Derived::kValidationPassed);
  m_bValidated = true;
  return true;
}

// --- Matrix operations: the lifting is called directly, with the matrix
// scratch and its raw scratch.

template <typename T, class Derived>
void LiftingWavelet<T, Derived>::AnalyzeMatrix(MatrixSamples src, int rows, int cols,
                                               int srcStride, MatrixSamples LL, int LLstride,
                                               MatrixSamples LH, int LHstride,
                                               MatrixSamples HL, int HLstride,
                                               MatrixSamples HH, int HHstride) {
  const char* op = Derived::kAnalyzeMatrix;
  T* s = src.As<T>(op);
  T* ll = LL.As<T>(op);
  T* lh = LH.As<T>(op);
  T* hl = HL.As<T>(op);
  T* hh = HH.As<T>(op);
  if (rows <= 0 || cols <= 0) return;
  // Must run before the scratch pointers are fetched below, since it makes that scratch ready for
  // this size.
  this->prepareBuffer(rows, cols);
  // The low half takes the extra sample of an odd row: cols = 5 gives g = 3, so a scratch row
  // holds low values in columns 0 to 2 and high values in columns 3 and 4.
  const int g = (cols + 1) / 2;
  T* scratch = Self().MatrixScratch();
  auto* raw = Self().MatrixRaw();
  for (int r = 0; r < rows; ++r) {
    T* row = scratch + static_cast<long>(r) * cols;
    Self().AnalyzeContiguous(static_cast<const T*>(s + static_cast<long>(r) * srcStride), cols,
                             row, row + g, raw);
  }
  // The low columns yield LL and HL, so HL is low across and high down; the next call fills LH and
  // HH from the high columns. SynthesizeMatrix relies on the same pairing. All source rows have
  // been read by now, before the first band is written.
  Self().AnalyzeRuns(static_cast<const T*>(scratch), rows, cols, g, ll, LLstride, hl, HLstride,
                     raw);
  Self().AnalyzeRuns(static_cast<const T*>(scratch + g), rows, cols, cols - g, lh, LHstride, hh,
                     HHstride, raw);
}

template <typename T, class Derived>
void LiftingWavelet<T, Derived>::SynthesizeMatrix(MatrixSamples out, int rows, int cols,
                                                  int outStride, MatrixSamples LL,
                                                  int LLstride, MatrixSamples LH, int LHstride,
                                                  MatrixSamples HL, int HLstride,
                                                  MatrixSamples HH, int HHstride, bool atLeft,
                                                  bool atRight, bool atTop, bool atBottom,
                                                  uint32_t* windowSum) {
  const char* op = Derived::kSynthesizeMatrix;
  T* o = out.As<T>(op);
  T* ll = LL.As<T>(op);
  T* lh = LH.As<T>(op);
  T* hl = HL.As<T>(op);
  T* hh = HH.As<T>(op);
  // Cleared ahead of the size check, so an empty window still answers 0.
  if (windowSum) *windowSum = 0;
  if (rows <= 0 || cols <= 0) return;
  this->prepareBuffer(rows, cols);
  const int halfK = m_kernelOffset / 2;
  const int g = (cols + 1) / 2;
  // f and h bound the coefficient columns to rebuild, relative to the band pointers. An inner edge
  // needs halfK more columns, which the caller must have in the bands outside the window. With a
  // kernel offset of 4, cols = 7, atLeft false and atRight true, halfK = 2, g = 4, f = -2 and h =
  // 4: six columns in a pitch of 8.
  const int f = atLeft ? 0 : -halfK;
  const int h = atRight ? g : g + halfK;
  const int pitch = g + m_kernelOffset;
  T* lowHalf = Self().MatrixScratch();
  // The split lies at the midpoint of the scratch's reported size, not at rows * pitch, so each
  // half must hold at least rows * pitch values.
  T* highHalf = lowHalf + Self().MatrixScratchBytes() / static_cast<int>(sizeof(T)) / 2;
  // Columns are undone before rows, the reverse of AnalyzeMatrix. Integer lifting rounds, so exact
  // reconstruction depends on undoing the steps in the opposite order.
  Self().SynthesizeRuns(lowHalf, rows, pitch, h - f, static_cast<const T*>(ll + f), LLstride,
                        static_cast<const T*>(hl + f), HLstride, atTop, atBottom);
  Self().SynthesizeRuns(highHalf, rows, pitch, h - f, static_cast<const T*>(lh + f), LHstride,
                        static_cast<const T*>(hh + f), HHstride, atTop, atBottom);
  // The sum wraps in 32 bits and each sample is sign-extended first, so a short of -1 adds
  // 0xFFFFFFFF, just as ComputeChecksum counts it.
  uint32_t sum = 0;
  for (int i = 0; i < rows; ++i) {
    // f is zero or negative, so subtracting it skips the left margin, which the lifting then finds
    // at negative indexes. With f = -2 and a pitch of 8, row 1 starts at 10.
    const long at = static_cast<long>(i) * pitch - f;
    T* row = o + static_cast<long>(i) * outStride;
    Self().SynthesizeContiguous(row, cols, static_cast<const T*>(lowHalf + at),
                                static_cast<const T*>(highHalf + at), atLeft, atRight);
    // The row is still in the nearest cache: summing it here spares a
    // second walk over the whole window.
    if (windowSum)
      for (int c = 0; c < cols; ++c) sum += static_cast<uint32_t>(static_cast<int32_t>(row[c]));
  }
  if (windowSum) *windowSum = sum;
}
