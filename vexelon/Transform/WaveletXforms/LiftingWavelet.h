// The matrix scaffolding the two reversible wavelets share: the twelve
// one-dimensional kernel entry points, the one-level 2-D analysis and
// synthesis, and the region self-test, written once over the transform's
// own one-dimensional lifting.
//
// A transform derives from LiftingWavelet<T, itself> and gives (the base is
// its friend):
//   template <typename S, typename Raw>
//   void AnalyzeRuns(const S* x, int N, int xStride, int width, S* low, int lowStride,
//                    S* high, int highStride, Raw* raw);
//   template <typename S, typename Raw>
//   void AnalyzeContiguous(const S* x, int N, S* low, S* high, Raw* raw);
//   template <typename S>
//   void SynthesizeRuns(S* out, int N, int outStride, int width, const S* low,
//                       int lowStride, const S* high, int highStride, bool atStart, bool atEnd);
//   template <typename S>
//   void SynthesizeContiguous(S* out, int N, const S* low, const S* high, bool atStart,
//                             bool atEnd);
//     its lifting: width adjacent runs, and one contiguous run; raw is
//     scratch for the raw differences of an analysis (at least N values),
//     which a transform that needs none ignores;
//   void PrepareKernel(int length, int width);   int32_t* KernelRaw();
//     the scratch of the kernel entry points, made ready for runs of
//     `length` samples and `width` columns (width = length for the
//     single-run kernels), and its raw scratch;
//   T* MatrixScratch();   int MatrixScratchBytes() const;   T* MatrixRaw();
//     the matrix scratch that prepareBuffer made ready, its size, and the
//     raw scratch of AnalyzeMatrix;
//   static const char* const kValidationFailed, kValidationPassed;
//     the self-test's log messages.
// The transform keeps prepareBuffer and releaseBuffer: its scratch is its own.
#pragma once

#include <cstdint>

#include "vexelon/Transform/WaveletXforms/MatrixWavelet.h"

template <typename T, class Derived>
class VEXELON_EXPORT LiftingWavelet : public MatrixWavelet {
public:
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

  // Runs once per transform and sample type, under a lock.
  bool Validate() override;

  void AnalyzeMatrix(MatrixSamples src, int rows, int cols, int srcStride, MatrixSamples LL,
                     int LLstride, MatrixSamples LH, int LHstride, MatrixSamples HL,
                     int HLstride, MatrixSamples HH, int HHstride) override;
  void SynthesizeMatrix(MatrixSamples out, int rows, int cols, int outStride,
                        MatrixSamples LL, int LLstride, MatrixSamples LH, int LHstride,
                        MatrixSamples HL, int HLstride, MatrixSamples HH, int HHstride,
                        bool atLeft, bool atRight, bool atTop, bool atBottom,
                        uint32_t* windowSum = nullptr) override;

protected:
  explicit LiftingWavelet(int kernelOffset) : MatrixWavelet(kernelOffset) {}
  LiftingWavelet(const LiftingWavelet& other) = default;
  LiftingWavelet& operator=(const LiftingWavelet& other) = default;
  ~LiftingWavelet() override = default;

private:
  Derived& Self() { return static_cast<Derived&>(*this); }

  template <typename S>
  void AnalyzeKernel(S* x, int N, int xStride, int width, S* low, int lowStride, S* high,
                     int highStride, int prepareWidth);
  template <typename S>
  void SynthesizeKernel(S* out, int N, int outStride, int width, S* low, int lowStride,
                        S* high, int highStride, bool atStart, bool atEnd, int prepareWidth);

  static bool m_bValidated;
};
