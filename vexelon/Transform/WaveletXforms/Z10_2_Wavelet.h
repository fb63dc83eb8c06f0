// The reversible 10/2 pair wavelet of coded images older than format 3.0.
//
// The high-pass correction is rounded in one of two ways, chosen once by the
// format version of the coded image the object is built for (versions below
// 0x20003 use the older rounding); files depend on it bit for bit.
// Instantiated in the library for T = int and T = short int. The 16-bit
// kernels keep a pair's difference in 16 bits, so they give a pair back only
// while its two samples lie at most 32,767 apart.
#pragma once

#include <cstdint>
#include <memory>

#include "vexelon/Transform/WaveletXforms/LiftingWavelet.h"

template <typename T>
class VEXELON_EXPORT Z10_2_Wavelet : public LiftingWavelet<T, Z10_2_Wavelet<T>> {
public:
  explicit Z10_2_Wavelet(uint32_t formatVersion);
  // A copy has the same kernel offset and rounding and starts without scratch.
  Z10_2_Wavelet(const Z10_2_Wavelet& other);
  Z10_2_Wavelet& operator=(const Z10_2_Wavelet& other);
  ~Z10_2_Wavelet() override;

  // Frees the matrix and vector scratch; the linear scratch stays.
  void releaseBuffer() override;
  // Throws a std::exception carrying the message when the scratch cannot grow.
  void prepareBuffer(int rows, int cols) override;

  // Makes the kernels' scratch of raw differences large enough for runs of
  // `length` samples and groups of `width` columns.
  void prepareLinearBuffer(int length, int width);

  // True when the object uses the rounding of versions 0x20003 and later.
  bool UsesNewRounding() const { return m_newRounding; }

private:
  friend class LiftingWavelet<T, Z10_2_Wavelet<T>>;

  // The lifting the shared scaffolding runs, in the rounding of the object;
  // the analysis keeps its raw differences in `raw`. Runs of several columns
  // are analysed one column after another.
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
  void PrepareKernel(int length, int width) { prepareLinearBuffer(length, width); }
  int32_t* KernelRaw() { return m_linearScratch.get(); }
  T* MatrixScratch() { return m_matrixScratch.get(); }
  int MatrixScratchBytes() const { return m_matrixCapacity; }
  T* MatrixRaw() { return m_vectorScratch.get(); }
  static const char* const kValidationFailed;
  static const char* const kValidationPassed;
  static const char* const kAnalyzeMatrix;
  static const char* const kSynthesizeMatrix;

  bool m_newRounding;
  std::unique_ptr<T[]> m_matrixScratch;
  int m_matrixCapacity;  // bytes
  std::unique_ptr<T[]> m_vectorScratch;
  int m_vectorCapacity;  // bytes
  std::unique_ptr<int32_t[]> m_linearScratch;
  int m_linearCapacity;  // 32-bit values
};

extern template class LiftingWavelet<int, Z10_2_Wavelet<int>>;
extern template class LiftingWavelet<short, Z10_2_Wavelet<short>>;
extern template class Z10_2_Wavelet<int>;
extern template class Z10_2_Wavelet<short>;
