// The reversible 5/3 lifting wavelet: the transform of every image the
// encoders write and of coded images from format 3.0 on.
//
// Instantiated in the library for T = int and T = short int (the sample type
// of the 2-D operations and of the scratch matrix); the one-dimensional kernels
// exist for both sample widths in either instance. The 16-bit kernels keep the
// low 16 bits of every result and still invert exactly when values wrap.
#pragma once

#include <cstdint>
#include <memory>

#include "vexelon/Transform/WaveletXforms/LiftingWavelet.h"

template <typename T>
class VEXELON_EXPORT Z5_3_Wavelet : public LiftingWavelet<T, Z5_3_Wavelet<T>> {
public:
  Z5_3_Wavelet();
  // A copy has the same kernel offset and starts without scratch.
  Z5_3_Wavelet(const Z5_3_Wavelet& other);
  Z5_3_Wavelet& operator=(const Z5_3_Wavelet& other);
  ~Z5_3_Wavelet() override;

  void releaseBuffer() override;
  // Throws Calpeno's memory allocation failure when the scratch cannot grow.
  void prepareBuffer(int rows, int cols) override;

  // InPlaceMallatSynthesize of a 32-bit plane with its passes cut into
  // pieces that `spread` may run on several threads at once (the kernels of
  // this transform keep no state): the same values. planeSum, when given,
  // receives the rebuilt plane's sum (sums[0]) without a pass of its own.
  void SpreadMallatSynthesize(int* data, int rows, int cols, int bufRows, int bufCols, int levels,
                              int* sums, const MatrixWavelet::PassSpread& spread,
                              int* planeSum = nullptr) {
    this->MallatSynthesizeSpread(data, rows, cols, bufRows, bufCols, levels, sums, spread, planeSum);
  }
  // Levels highest down to lowest of that synthesis (spread when `spread`
  // is given): the coarse levels can be rebuilt while the finer bands are
  // still being decoded, since a level's synthesis touches only the
  // quadrant that holds its own four bands. planeSum only with lowest 1.
  // beforeLowHalf: see MallatSynthesizeLevels.
  void SynthesizeLevels(int* data, int rows, int cols, int bufRows, int bufCols, int highest, int lowest,
                        const MatrixWavelet::PassSpread* spread, int* planeSum = nullptr,
                        const std::function<void()>* beforeLowHalf = nullptr) {
    this->MallatSynthesizeLevels(data, rows, cols, bufRows, bufCols, highest, lowest, spread, planeSum,
                                 beforeLowHalf);
  }
  // The same over a 16-bit plane (the 16-bit kernels keep the low 16 bits
  // of every result, as the 16-bit matrix synthesis does).
  void SynthesizeLevels(short* data, int rows, int cols, int bufRows, int bufCols, int highest, int lowest,
                        const MatrixWavelet::PassSpread* spread, int* planeSum = nullptr) {
    this->MallatSynthesizeLevels(data, rows, cols, bufRows, bufCols, highest, lowest, spread, planeSum);
  }

  // One level rebuilt into `out` (rows x cols, rows cols apart) straight
  // from its four bands held apart from it: the low band `low` (e x f,
  // e = ceil(rows / 2), f = ceil(cols / 2), rows f apart) and the three
  // detail bands interleaved in `detail` (row k: the first band's cols - f
  // values at 0, the second's f at f, the third's cols - f at 2f; rows
  // detailStride apart; the first band has e rows, the others rows - e).
  // The same samples as laying the bands into `out` (low, first / second,
  // third) and running SynthesizeLevels(out, rows, cols, rows, cols, 1, 1),
  // made a strip of rows at a time, both passes per strip (spread when
  // `spread` is given): no copy of the bands, and a row is final as soon
  // as its strip is. planeSum as in MallatSynthesizeLevels. rowsRebuilt,
  // when given, is called with each piece [first, last) of rows once they
  // hold their final values (from the thread that made them, possibly
  // several at once, in no set order).
  void SynthesizeLevelFromBands(T* out, int rows, int cols, const T* low, const T* detail, long detailStride,
                                const MatrixWavelet::PassSpread* spread, int* planeSum = nullptr,
                                const MatrixWavelet::PassPiece* rowsRebuilt = nullptr);

  // InPlaceMallatAnalyze of a 32-bit plane with its passes cut into pieces
  // that `spread` may run on several threads at once: the same buffer and
  // sums. sampleMinimum and sampleMaximum, when given, receive the extrema
  // of the plane's samples before the transform.
  void SpreadMallatAnalyze(int* data, int rows, int cols, int bufRows, int bufCols, int levels,
                           int* sums, const MatrixWavelet::PassSpread& spread,
                           int* sampleMinimum = nullptr, int* sampleMaximum = nullptr) {
    this->MallatAnalyzeSpread(data, rows, cols, bufRows, bufCols, levels, sums, spread,
                              sampleMinimum, sampleMaximum);
  }

  // Size of the scratch matrix in bytes; 0 when there is none.
  int ScratchCapacity() const { return m_scratchCapacity; }

private:
  friend class LiftingWavelet<T, Z5_3_Wavelet<T>>;

  // The lifting the shared scaffolding runs; it needs no raw scratch.
  template <typename S, typename Raw>
  void AnalyzeRuns(const S* x, int N, int xStride, int width, S* low, int lowStride, S* high,
                   int highStride, Raw* raw);
  template <typename S, typename Raw>
  void AnalyzeContiguous(const S* x, int N, S* low, S* high, Raw* raw);
  template <typename S>
  void SynthesizeRuns(S* out, int N, int outStride, int width, const S* low, int lowStride,
                      const S* high, int highStride, bool atStart, bool atEnd);
  template <typename S>
  void SynthesizeContiguous(S* out, int N, const S* low, const S* high, bool atStart,
                            bool atEnd);
  void PrepareKernel(int, int) {}
  int32_t* KernelRaw() { return nullptr; }
  T* MatrixScratch() { return m_scratch.get(); }
  int MatrixScratchBytes() const { return m_scratchCapacity; }
  T* MatrixRaw() { return nullptr; }
  static const char* const kValidationFailed;
  static const char* const kValidationPassed;
  static const char* const kAnalyzeMatrix;
  static const char* const kSynthesizeMatrix;

  std::unique_ptr<T[]> m_scratch;
  int m_scratchCapacity;  // bytes
};

extern template class LiftingWavelet<int, Z5_3_Wavelet<int>>;
extern template class LiftingWavelet<short, Z5_3_Wavelet<short>>;
extern template class Z5_3_Wavelet<int>;
extern template class Z5_3_Wavelet<short>;
