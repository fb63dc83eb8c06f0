// The wavelet pixel interface's base: what its coefficient caches and
// zoom-level views ask of the image they belong to (the partition
// dimension, the bytes per sample, the step of a quant level at a level, the
// version word), on top of the direct pixel interface.
//
// The road from a viewer's request to pixels (planning blocks, applying
// responses, reconstruction) belongs to the concrete 16-bit and 32-bit
// interfaces; here those operations are still pure.
#pragma once

#include <cstdint>

#include "soloframe/CoeffEngine/SAPixelInterface.h"

class SOLOFRAME_EXPORT SAVexelonPixelInterface : public SADirectPixelInterface {
 public:
  // The side of a square partition when the parameters name none.
  static constexpr int kDefaultPartitionDimension = 64;

  // The partition dimension is the parameters' one; -1 (and any other value
  // below 1, which no partition grid can use) becomes 64.
  SAVexelonPixelInterface(SACoeffProviderImpl* provider, const PixelInterfaceParams& params);

  virtual void PostConstructorInitialize(ImageInitResponse* response) = 0;
  // The quantisation step of a quant level at a level (1 is exact).
  virtual int QuantValue(int quantLevel, int level) = 0;

  int GetPartitionDimension() const { return partitionDimension_; }
  int GetBytesPerSample() const { return bytesPerSample_; }
  void SetBytesPerSample(int bytes) { bytesPerSample_ = bytes; }
  // The component's version word (the COM layer reads it for every kind of
  // interface).
  uint32_t GetiVersion() const { return GetVersion(); }
  uint32_t GetiFormat() const { return format_; }

  // The image mutex, for the caches and views that work under it.
  using SAPixelInterface::GetMutex;

 private:
  int bytesPerSample_ = 0;
  int partitionDimension_;
};
