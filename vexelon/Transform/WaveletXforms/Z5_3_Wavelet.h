// The reversible 5/3 lifting wavelet: the transform of every image the
// encoders write and of coded images from format 3.0 on.
//
// Instantiated in the library for T = int and T = short int (the sample type
// of the 2-D operations and of the scratch matrix); the one-dimensional kernels
// exist for both sample widths in either instance. The 16-bit kernels keep the
// low 16 bits of every result and still invert exactly when values wrap.
#pragma once

#include <memory>

#include "vexelon/Transform/WaveletXforms/MatrixWavelet.h"

template <typename T>
class VEXELON_EXPORT Z5_3_Wavelet : public MatrixWavelet {
public:
  Z5_3_Wavelet();
  // A copy has the same kernel offset and starts without scratch.
  Z5_3_Wavelet(const Z5_3_Wavelet& other);
  Z5_3_Wavelet& operator=(const Z5_3_Wavelet& other);
  ~Z5_3_Wavelet() override;

  void AnalyzeColumns(int* x, int N, int xStride, int width, int* low, int lowStride,
                      int* high, int highStride) override;
  void AnalyzeColumns(short* x, int N, int xStride, int width, short* low, int lowStride,
                      short* high, int highStride) override;
  void AnalyzeColumn(int* x, int N, int xStride, int* low, int lowStride, int* high,
                     int highStride) override;
  void AnalyzeColumn(short* x, int N, int xStride, short* low, int lowStride, short* high,
                     int highStride) override;
  void AnalyzeVector(int* x, int N, int* low, int* high) override;
  void AnalyzeVector(short* x, int N, short* low, short* high) override;

  void SynthesizeColumns(int* out, int N, int outStride, int width, int* low, int lowStride,
                         int* high, int highStride, bool atStart, bool atEnd) override;
  void SynthesizeColumns(short* out, int N, int outStride, int width, short* low,
                         int lowStride, short* high, int highStride, bool atStart,
                         bool atEnd) override;
  void SynthesizeColumn(int* out, int N, int outStride, int* low, int lowStride, int* high,
                        int highStride, bool atStart, bool atEnd) override;
  void SynthesizeColumn(short* out, int N, int outStride, short* low, int lowStride,
                        short* high, int highStride, bool atStart, bool atEnd) override;
  void SynthesizeVector(int* out, int N, int* low, int* high, bool atStart,
                        bool atEnd) override;
  void SynthesizeVector(short* out, int N, short* low, short* high, bool atStart,
                        bool atEnd) override;

  bool Validate() override;

  void AnalyzeMatrix(MatrixSamples src, int rows, int cols, int srcStride, MatrixSamples LL,
                     int LLstride, MatrixSamples LH, int LHstride, MatrixSamples HL,
                     int HLstride, MatrixSamples HH, int HHstride) override;
  void SynthesizeMatrix(MatrixSamples out, int rows, int cols, int outStride,
                        MatrixSamples LL, int LLstride, MatrixSamples LH, int LHstride,
                        MatrixSamples HL, int HLstride, MatrixSamples HH, int HHstride,
                        bool atLeft, bool atRight, bool atTop, bool atBottom) override;
  void releaseBuffer() override;
  // Throws Calpeno's memory allocation failure when the scratch cannot grow.
  void prepareBuffer(int rows, int cols) override;

  // InPlaceMallatSynthesize of a 32-bit plane with its passes cut into
  // pieces that `spread` may run on several threads at once (the kernels of
  // this transform keep no state): the same values. planeSum, when given,
  // receives the rebuilt plane's sum (sums[0]) without a pass of its own.
  void SpreadMallatSynthesize(int* data, int rows, int cols, int bufRows, int bufCols, int levels,
                              int* sums, const PassSpread& spread, int* planeSum = nullptr) {
    MallatSynthesizeSpread(data, rows, cols, bufRows, bufCols, levels, sums, spread, planeSum);
  }
  // Levels highest down to lowest of that synthesis (spread when `spread`
  // is given): the coarse levels can be rebuilt while the finer bands are
  // still being decoded, since a level's synthesis touches only the
  // quadrant that holds its own four bands. planeSum only with lowest 1.
  // beforeLowHalf: see MallatSynthesizeLevels.
  void SynthesizeLevels(int* data, int rows, int cols, int bufRows, int bufCols, int highest, int lowest,
                        const PassSpread* spread, int* planeSum = nullptr,
                        const std::function<void()>* beforeLowHalf = nullptr) {
    MallatSynthesizeLevels(data, rows, cols, bufRows, bufCols, highest, lowest, spread, planeSum, beforeLowHalf);
  }

  // InPlaceMallatAnalyze of a 32-bit plane with its passes cut into pieces
  // that `spread` may run on several threads at once: the same buffer and
  // sums. sampleMinimum and sampleMaximum, when given, receive the extrema
  // of the plane's samples before the transform.
  void SpreadMallatAnalyze(int* data, int rows, int cols, int bufRows, int bufCols, int levels,
                           int* sums, const PassSpread& spread, int* sampleMinimum = nullptr,
                           int* sampleMaximum = nullptr) {
    MallatAnalyzeSpread(data, rows, cols, bufRows, bufCols, levels, sums, spread, sampleMinimum,
                        sampleMaximum);
  }

  // Size of the scratch matrix in bytes; 0 when there is none.
  int ScratchCapacity() const { return m_scratchCapacity; }

private:
  std::unique_ptr<T[]> m_scratch;
  int m_scratchCapacity;  // bytes

  static bool m_bValidated;
};

extern template class Z5_3_Wavelet<int>;
extern template class Z5_3_Wavelet<short>;
