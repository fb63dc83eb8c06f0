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

#include "vexelon/Transform/WaveletXforms/MatrixWavelet.h"

template <typename T>
class VEXELON_EXPORT Z10_2_Wavelet : public MatrixWavelet {
public:
  explicit Z10_2_Wavelet(uint32_t formatVersion);
  // A copy has the same kernel offset and rounding and starts without scratch.
  Z10_2_Wavelet(const Z10_2_Wavelet& other);
  Z10_2_Wavelet& operator=(const Z10_2_Wavelet& other);
  ~Z10_2_Wavelet() override;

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
  template <typename S>
  void AnalyzeRun(const S* x, int N, int xStride, S* low, int lowStride, S* high,
                  int highStride, int32_t* raw);
  template <typename S>
  void SynthesizeRuns(S* out, int N, int outStride, int width, const S* low, int lowStride,
                      const S* high, int highStride, bool atStart, bool atEnd);
  template <typename S>
  void SynthesizeContiguous(S* out, int N, const S* low, const S* high, bool atStart,
                            bool atEnd);

  bool m_newRounding;
  std::unique_ptr<T[]> m_matrixScratch;
  int m_matrixCapacity;  // bytes
  std::unique_ptr<T[]> m_vectorScratch;
  int m_vectorCapacity;  // bytes
  std::unique_ptr<int32_t[]> m_linearScratch;
  int m_linearCapacity;  // 32-bit values

  static bool m_bValidated;
};

extern template class Z10_2_Wavelet<int>;
extern template class Z10_2_Wavelet<short>;
