// The frame of the codec's reversible integer wavelets.
//
// MatrixWavelet holds what both transforms (Z5_3_Wavelet, Z10_2_Wavelet) offer:
// one-dimensional lifting kernels for 32-bit and 16-bit samples, a one-level
// 2-D analysis into four bands and a one-level 2-D synthesis of a window, and
// on top of them the multi-level in-place transform of a padded image plane,
// the level sums the coded format stores, and the coefficient bounds of a
// region of interest.
//
// The order of the virtual operations below is part of the contract: other
// code names them by position ("the operation that follows the analysis").
// Do not reorder them, and add new virtual operations only at the end.
//
// Arithmetic is 32-bit two's complement with sign-propagating right shifts;
// 16-bit kernels compute in 32 bits and keep the low 16 bits of each result.
// A transform object is not safe for concurrent use (its scratch buffers are
// shared by all its operations); give each user its own object.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "vexelon/VexelonExport.h"

// The sample pointer of a 2-D operation: the 32-bit or the 16-bit form, as the
// caller holds it. A transform takes the form of its own sample type and
// refuses the other with std::invalid_argument, so a 16-bit plane can never be
// walked as a 32-bit one through a MatrixWavelet pointer.
class MatrixSamples {
public:
  MatrixSamples(int* p) : ints_(p), shorts_(nullptr), isShort_(false) {}
  MatrixSamples(short* p) : ints_(nullptr), shorts_(p), isShort_(true) {}

  bool IsShort() const { return isShort_; }

  // The pointer as T* (int or short int); throws when it holds the other form.
  template <typename T>
  T* As(const char* operation) const;

private:
  int* ints_;
  short* shorts_;
  bool isShort_;
};

template <>
inline int* MatrixSamples::As<int>(const char* operation) const {
  if (isShort_) {
    throw std::invalid_argument(std::string(operation) +
                                ": 16-bit samples given to a 32-bit wavelet");
  }
  return ints_;
}

template <>
inline short* MatrixSamples::As<short>(const char* operation) const {
  if (!isShort_) {
    throw std::invalid_argument(std::string(operation) +
                                ": 32-bit samples given to a 16-bit wavelet");
  }
  return shorts_;
}

class VEXELON_EXPORT MatrixWavelet {
public:
  // Runs piece(first, last) over pieces that together cover [0, count) once,
  // possibly several at a time on different threads, and returns when all
  // have ended (rethrowing a failure). Used to spread the passes of an
  // in-place synthesis whose kernels keep no state.
  typedef std::function<void(int first, int last)> PassPiece;
  typedef std::function<void(int count, const PassPiece& piece)> PassSpread;

  explicit MatrixWavelet(int kernelOffset);
  MatrixWavelet(const MatrixWavelet& other);
  MatrixWavelet& operator=(const MatrixWavelet& other);
  virtual ~MatrixWavelet();

  // --- One-dimensional kernels (each the 32-bit form, then the 16-bit form).
  // Analysis writes ceil(N/2) low-pass values to `low` and floor(N/2)
  // high-pass values to `high`. Synthesis writes N samples to `out`; atStart
  // (atEnd) true means the first (last) sample is the edge of the whole signal,
  // false means the coefficients beyond the window are read from the arrays.

  // width adjacent columns; column j uses x + j, low + j, high + j.
  virtual void AnalyzeColumns(int* x, int N, int xStride, int width, int* low, int lowStride,
                              int* high, int highStride) = 0;
  virtual void AnalyzeColumns(short* x, int N, int xStride, int width, short* low,
                              int lowStride, short* high, int highStride) = 0;
  // One column whose samples are xStride apart.
  virtual void AnalyzeColumn(int* x, int N, int xStride, int* low, int lowStride, int* high,
                             int highStride) = 0;
  virtual void AnalyzeColumn(short* x, int N, int xStride, short* low, int lowStride,
                             short* high, int highStride) = 0;
  // N contiguous samples.
  virtual void AnalyzeVector(int* x, int N, int* low, int* high) = 0;
  virtual void AnalyzeVector(short* x, int N, short* low, short* high) = 0;

  virtual void SynthesizeColumns(int* out, int N, int outStride, int width, int* low,
                                 int lowStride, int* high, int highStride, bool atStart,
                                 bool atEnd) = 0;
  virtual void SynthesizeColumns(short* out, int N, int outStride, int width, short* low,
                                 int lowStride, short* high, int highStride, bool atStart,
                                 bool atEnd) = 0;
  virtual void SynthesizeColumn(int* out, int N, int outStride, int* low, int lowStride,
                                int* high, int highStride, bool atStart, bool atEnd) = 0;
  virtual void SynthesizeColumn(short* out, int N, int outStride, short* low, int lowStride,
                                short* high, int highStride, bool atStart, bool atEnd) = 0;
  virtual void SynthesizeVector(int* out, int N, int* low, int* high, bool atStart,
                                bool atEnd) = 0;
  virtual void SynthesizeVector(short* out, int N, short* low, short* high, bool atStart,
                                bool atEnd) = 0;

  // The class's region-synthesis self-test; runs once per class and process.
  // Throws std::exception when a window is not rebuilt exactly.
  virtual bool Validate() = 0;

  // One-level 2-D analysis of a rows x cols matrix into four separate bands
  // (LL low/low, LH high along rows, HL high along columns, HH high/high).
  virtual void AnalyzeMatrix(MatrixSamples src, int rows, int cols, int srcStride,
                             MatrixSamples LL, int LLstride, MatrixSamples LH, int LHstride,
                             MatrixSamples HL, int HLstride, MatrixSamples HH,
                             int HHstride) = 0;
  // One-level 2-D synthesis of a rows x cols window. The band pointers address
  // the window's first coefficient; with an edge flag false the coefficients
  // beyond that edge (see ComputeMatrixCoeffBounds) must be present.
  // windowSum, when given, receives the wrapping 32-bit sum of the window's
  // samples as signed values, taken from each row as it is written.
  virtual void SynthesizeMatrix(MatrixSamples out, int rows, int cols, int outStride,
                                MatrixSamples LL, int LLstride, MatrixSamples LH,
                                int LHstride, MatrixSamples HL, int HLstride,
                                MatrixSamples HH, int HHstride, bool atLeft, bool atRight,
                                bool atTop, bool atBottom, uint32_t* windowSum = nullptr) = 0;
  // Frees the scratch buffers.
  virtual void releaseBuffer() = 0;
  // Makes the scratch buffers large enough for a rows x cols matrix.
  virtual void prepareBuffer(int rows, int cols) = 0;

  // --- Operations of the frame.

  // How many samples next to each side of a window a one-level synthesis
  // cannot rebuild without coefficients from beyond it.
  int GetKernelOffset() const { return m_kernelOffset; }

  // The wrapping 32-bit sum of a rows x cols block; 0 for an empty block.
  static int ComputeChecksum(const int* data, int rows, int cols, int stride);
  static int ComputeChecksum(const short* data, int rows, int cols, int stride);

  // Multi-level forward transform of a rows x cols plane inside its padded
  // buffer (rows bufCols samples apart). sums, when given, receives levels + 1
  // values: the plane's sum, then the sum of the LL band of each level. The
  // buffer needs spare rows and columns: bufRows and bufCols at least
  // (ceil(n / 2^levels) + 1) * 2^levels.
  // Outside the bands the buffer holds exactly what the in-place row and
  // column moves leave there (each pass writes one row below and one column
  // to the right of its input): the encoder codes subbands at the next
  // level's size and takes its bit depth over the whole buffer, so those
  // values are part of the coded bytes.
  void InPlaceMallatAnalyze(int* data, int rows, int cols, int bufRows, int bufCols,
                            int levels, int* sums);
  void InPlaceMallatAnalyze(short* data, int rows, int cols, int bufRows, int bufCols,
                            int levels, int* sums);
  // The inverse; sums receives the same values as the analysis gave.
  void InPlaceMallatSynthesize(int* data, int rows, int cols, int bufRows, int bufCols,
                               int levels, int* sums);
  void InPlaceMallatSynthesize(short* data, int rows, int cols, int bufRows, int bufCols,
                               int levels, int* sums);

  // The coefficients that a SynthesizeMatrix call needs to rebuild the region
  // [startRow, startRow + rowCount) x [startCol, startCol + colCount) of a
  // rows x cols level: coefficients firstRow .. firstRow + rowCoeffs - 1 (and
  // the same for the columns) of the next coarser level's four bands; the
  // window of windowRows x windowCols samples starts at plane position
  // (startRow - rowOffset, startCol - colOffset); its own coefficients start
  // at (firstRow + rowMargin, firstCol + colMargin).
  void ComputeMatrixCoeffBounds(int startRow, int rowCount, int startCol, int colCount,
                                int rows, int cols, int& windowRows, int& windowCols,
                                int& firstRow, int& rowCoeffs, int& firstCol, int& colCoeffs,
                                int& rowMargin, int& colMargin, int& rowOffset,
                                int& colOffset, bool& atLeft, bool& atRight, bool& atTop,
                                bool& atBottom) const;

  // The whole-plane self-test of both transforms, 16-bit against 32-bit; runs
  // once per process and answers the stored result afterwards.
  static bool InPlaceValidate();

protected:
  // The one-dimensional form of ComputeMatrixCoeffBounds.
  void ComputeVectorCoeffBounds(int start, int length, int size, int& first, int& count,
                                int& margin, int& offset, bool& atStart, bool& atEnd) const;

  int m_kernelOffset;

  static bool m_bInPlaceValidationComplete;
  static bool m_bInPlaceValidationSuccessful;

  // InPlaceMallatSynthesize with the rows of each horizontal pass and the
  // column groups of each vertical pass cut into pieces for `spread`: the
  // same values. Only for a transform whose column and vector synthesis
  // kernels keep no state (they are then called from several threads), so
  // a transform offers it itself. planeSum, when given, receives what
  // sums[0] would (taken from the last pass, not from a pass of its own).
  void MallatSynthesizeSpread(int* data, int rows, int cols, int bufRows, int bufCols,
                              int levels, int* sums, const PassSpread& spread, int* planeSum);
  // InPlaceMallatAnalyze with the rows of each horizontal pass and the
  // column groups of each vertical pass cut into pieces for `spread`: the
  // same buffer and sums. Only for a transform whose column and vector
  // analysis kernels keep no state. sampleMinimum and sampleMaximum, when
  // given, receive the extrema of the plane's samples before the transform
  // (taken from the first pass).
  void MallatAnalyzeSpread(int* data, int rows, int cols, int bufRows, int bufCols, int levels,
                           int* sums, const PassSpread& spread, int* sampleMinimum,
                           int* sampleMaximum);

  // Levels highest down to lowest (at least 1) of that synthesis, spread
  // when `spread` is given: running highest .. k + 1, then k .. 1, leaves
  // what one run of all levels leaves. planeSum as above, given only when
  // lowest is 1. beforeLowHalf, when given, is called once level `lowest`'s
  // vertical pass has rebuilt its high half's columns and before it reads
  // the low band: until then the levels above `lowest` may still be
  // rebuilt elsewhere (they touch only the low band's quadrant).
  void MallatSynthesizeLevels(int* data, int rows, int cols, int bufRows, int bufCols, int highest,
                              int lowest, const PassSpread* spread, int* planeSum,
                              const std::function<void()>* beforeLowHalf = nullptr);
  // The same over a 16-bit plane.
  void MallatSynthesizeLevels(short* data, int rows, int cols, int bufRows, int bufCols, int highest,
                              int lowest, const PassSpread* spread, int* planeSum,
                              const std::function<void()>* beforeLowHalf = nullptr);

private:
  template <typename S>
  void MallatAnalyze(S* data, int rows, int cols, int bufRows, int bufCols, int levels,
                     int* sums, const PassSpread* spread, int* sampleMinimum,
                     int* sampleMaximum);
  template <typename S>
  void MallatSynthesize(S* data, int rows, int cols, int bufRows, int bufCols, int highest,
                        int lowest, int* sums, const PassSpread* spread, int* planeSum,
                        const std::function<void()>* beforeLowHalf);
};
