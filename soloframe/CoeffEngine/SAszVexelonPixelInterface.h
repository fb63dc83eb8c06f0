// The two concrete wavelet pixel interfaces: SAsVexelonPixelInterface holds
// coefficients of up to 16 bits as 16-bit samples, SAzVexelonPixelInterface
// wider ones as 32-bit samples. PixelData picks one by the image's
// coefficient bit depth. Both add the operations that depend on the sample
// width: decoding a server's detail blocks, the coarsest band and its
// residuals, reconstructing any region of any pixel level, and copying a
// region of a zoom-level view out.
//
// Decoders of a detail block, by the block's steps and the component's
// version word:
//  - from-step not 0: residuals (refinement), also for a whole level;
//  - to-step above 1: the quantised coder with that step, unless the block
//    is a whole level a transport of this process answered as stored (the
//    offer the coefficient cache makes, PartitionRequest::IsStoredLevel):
//    then the level decoder as below, each coefficient rounded to the step
//    as the quantised block of it decodes (ResponseBlockCoders::RoundToStep);
//    a block so marked that was not offered so is damage;
//  - a whole level: the codec's level decoder (pre-2.0 decoder below
//    version 2.0 in the 16-bit form);
//  - a partition: 16-bit form: old group coder below 3.0, group coder below
//    4.0; 32-bit form: group coder below 4.0; from 4.0 on the tag byte after
//    the size table names the coder (1 raw, 2 group, 4 prefix).
// An answer that no decoder serves (an unknown tag, or a version the 32-bit
// form cannot decode) and any damaged answer mark the image corrupt with
// "Cannot decode this server response": nothing undecoded reaches a view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "soloframe/CoeffEngine/SAVexelonPixelInterface.h"

template <class T>
class SOLOFRAME_EXPORT SAszVexelonPixelInterface : public SAVexelonPixelInterface {
 public:
  SAszVexelonPixelInterface(SACoeffProviderImpl* provider, const PixelInterfaceParams& params)
      : SAVexelonPixelInterface(provider, params) {}

  unsigned char* DecodeServerCoeffResponse(PartitionRequest& request) override;
  void DecodeServerZLVResponse(unsigned char* data, unsigned int length, short from, short to, short quantLevel,
                               unsigned char* destination) override;
  unsigned char* DecodeServerZLVResidualResponse(PartitionRequest& request) override;
  int Reconstruct(int r0, int rows, int c0, int cols, int level, short quantLevel, unsigned char* destination,
                  int bytesPerSample, int destinationStride) override;
  int ExtractRegionFromZoomLevelView(int r0, int rows, int c0, int cols, int level, short quantLevel,
                                     unsigned char* destination, int bytesPerSample, int destinationStride) override;

 protected:
  // The 16-bit form decodes the whole levels of a component of version 2.0
  // or later (first deliveries) together.
  void DecodeBlocksAhead(Request& request, std::vector<DecodedAhead>& ahead) override;
  unsigned char* TakeDecodedAhead(PartitionRequest& request, DecodedAhead& ahead) override;

 private:
  // The name the log lines give the operations of this form.
  static const char* ClassName();
  // Reconstruct without the catch.
  int ReconstructRegion(int r0, int rows, int c0, int cols, int level, short quantLevel, T* destination,
                        int destinationStride);
  // The steps of ReconstructRegion: the coefficient window a region needs,
  // the low band above it, the detail bands beside it, and the synthesis.
  struct Window;
  struct LowBand;
  LowBand ReadLowBand(const Window& window, int level, short quantLevel);
  int ReadDetailBands(const Window& window, int level, short quantLevel, std::unique_ptr<unsigned char[]>& detail);
  void SynthesizePlanes(const Window& window, const LowBand& low, const T* detail, T* out, ptrdiff_t outStride,
                        ptrdiff_t outPlane, uint32_t* firstPlaneSum);
};

extern template class SOLOFRAME_EXPORT SAszVexelonPixelInterface<int16_t>;
extern template class SOLOFRAME_EXPORT SAszVexelonPixelInterface<int32_t>;

class SOLOFRAME_EXPORT SAsVexelonPixelInterface : public SAszVexelonPixelInterface<int16_t> {
 public:
  using SAszVexelonPixelInterface<int16_t>::SAszVexelonPixelInterface;
};

class SOLOFRAME_EXPORT SAzVexelonPixelInterface : public SAszVexelonPixelInterface<int32_t> {
 public:
  using SAszVexelonPixelInterface<int32_t>::SAszVexelonPixelInterface;
};
