// A wavelet pixel interface of the tests: the attributes of the base, the
// planes and transform levels a test gives, the step of quant level q is
// 2^q at every level, and the quant level of a reconstructed region is what
// the test's function answers (-1 without one). Everything else answers
// nothing.
#pragma once

#include <functional>

#include "soloframe/CoeffEngine/SAVexelonPixelInterface.h"

class TestPixelInterface : public SAVexelonPixelInterface {
 public:
  TestPixelInterface(SACoeffProviderImpl* provider, const PixelInterfaceParams& params, int planes = 1,
                     int levels = 3, int bytesPerSample = 2)
      : SAVexelonPixelInterface(provider, params) {
    planes_ = planes;
    xformLevels_ = levels;
    uncompressedSize_ = params.rows * params.cols * 2 * planes;
    SetBytesPerSample(bytesPerSample);
  }

  std::function<int(int, int, int, int, int)> regionQuantLevel;

  void Receive(int bytes) { compressedBytesReceived_ += bytes; }
  using SAPixelInterface::GetMutex;

  int ProcessIssueApply(Request&, iModalityProcessor*) override { return 0; }
  int ExecuteRequest(ReconstructionTarget&, iModalityProcessor*) override { return 0; }
  void Decache() override {}
  bool Static() const override { return false; }
  int HighestResLevelAvailable() const override { return 0; }
  int ClosestResLevelAvailable(int level) override { return level; }
  int RecomputeMemUsage() override { return 0; }
  int ProcessIssueApply(Request&, int, int, int, int, int, int) override { return 0; }
  short GetMaxQuantLevelAt(short) const override { return 0; }
  bool GetFullyComposedAt(short) const override { return false; }
  int ReconstructedRegionQuantLevel(int r0, int rows, int c0, int cols, int level) override {
    return regionQuantLevel ? regionQuantLevel(r0, rows, c0, cols, level) : -1;
  }
  void PostConstructorInitialize(ImageInitResponse*) override {}
  int QuantValue(int quantLevel, int) override { return 1 << quantLevel; }
  unsigned char* DecodeServerCoeffResponse(PartitionRequest&) override { return nullptr; }
  void DecodeServerZLVResponse(unsigned char*, unsigned int, short, short, short, unsigned char*) override {}
  unsigned char* DecodeServerZLVResidualResponse(PartitionRequest&) override { return nullptr; }
  int Reconstruct(int, int, int, int, int, short, unsigned char*, int, int) override { return -1; }
  int ExtractRegionFromZoomLevelView(int, int, int, int, int, short, unsigned char*, int, int) override { return -1; }
};

inline PixelInterfaceParams ImageParams(int rows, int cols, int partitionDimension = 64) {
  PixelInterfaceParams params;
  params.imageKey = "img-1";
  params.rows = rows;
  params.cols = cols;
  params.bpp = 12;
  params.dataIsUnsigned = true;
  params.partitionDimension = partitionDimension;
  return params;
}
