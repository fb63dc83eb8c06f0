// The coefficient cache of one decomposition level D of a wavelet image:
// the three detail bands of that level (band rows ceil(rows / 2^D), band
// columns ceil(cols / 2^D)) as the servers deliver them, either as one
// whole-level block or partition by partition (squares of the interface's
// partition dimension, cut at the band's edge), each at some quantisation
// step. It
//  - plans which partition requests a region still needs at a wanted step;
//  - stores first deliveries as they arrive (no copy into a whole-level
//    image) and adds refinements (residuals) to what it holds;
//  - hands out any region of the three bands in one interleaved buffer;
//  - reports the quality and the memory it holds.
//
// Coefficient buffers, stored and handed out: for each plane in turn, the
// block's rows, each row the first band's values for the block's columns,
// then the second band's, then the third band's (the codec's LH, HL, HH).
// A stored buffer is owned by the cache from ApplyResponse on.
//
// SAVexelonCoefficientCache is the handle the interface owns; its
// implementation is the short (16-bit coefficients, 2 bytes per sample) or
// the int form (32-bit, 4 bytes per sample). A handle made for any other
// sample width has no implementation and holds nothing.
//
// A repeated first delivery of a partition replaces the partition's own
// block (the old one is freed), so IsComplete counts each partition once and
// memory does not grow. Partition indices and regions outside the band are
// clipped to it.
//
// Used only under the interface's image mutex; takes no lock of its own.
#pragma once

#include <cstdint>
#include <memory>

#include "soloframe/Framework/Request.h"
#include "soloframe/SoloframeExport.h"
#include "vexelon/Transform/CodecMgr/KeptBuffers.h"

class SAVexelonPixelInterface;

typedef KeptBuffer CoefficientBuffer;

class SOLOFRAME_EXPORT SAVexelonCoefficientCacheImpl {
 public:
  virtual ~SAVexelonCoefficientCacheImpl();
  virtual void ProcessRequest(Request& request, int r0, int rows, int c0, int cols, short quantValue,
                              short quantLevel) = 0;
  virtual void ApplyResponse(PartitionRequest& response, CoefficientBuffer buffer) = 0;
  virtual short GetRegion(int r0, int rows, int c0, int cols, short quantValue, unsigned char* buffer) = 0;
  virtual short RegionalQuantLevel(int r0, int rows, int c0, int cols) = 0;
  virtual int MemUsage() = 0;
  virtual void Clear() = 0;
  virtual bool IsComplete() = 0;
  // Whether every partition the region (band coordinates, clipped to the
  // band) covers has arrived, or the whole level has.
  virtual bool HoldsRegion(int r0, int rows, int c0, int cols) = 0;
  // The stored values when the cache holds the level as one whole-level
  // block that no partition delivery has cut up (the layout GetRegion
  // gives for the whole band); null otherwise.
  virtual const unsigned char* WholeLevel() const { return nullptr; }

  int GetLevel() const { return level_; }
  int GetBandRows() const { return bandRows_; }
  int GetBandCols() const { return bandCols_; }
  int GetPartitionRows() const { return partitionRows_; }
  int GetPartitionCols() const { return partitionCols_; }
  int GetPartitionDimension() const { return partitionDimension_; }
  int GetPlanes() const { return planes_; }

 protected:
  SAVexelonCoefficientCacheImpl(int parentLevel, SAVexelonPixelInterface* pixelInterface);

  SAVexelonPixelInterface* interface_;
  int parentLevel_;
  int planes_;
  int bands_ = 3;
  int level_;
  int bandRows_;
  int bandCols_;
  int partitionDimension_;
  int partitionRows_;
  int partitionCols_;
  bool nothingReceived_ = true;
  bool uniform_ = true;
  short cacheStep_ = 1;
  short cacheQuantLevel_;
  bool wholeLevel_ = false;
  bool split_ = false;
};

class SOLOFRAME_EXPORT SAVexelonCoefficientCache {
 public:
  // parentLevel = D - 1; bytesPerSample 2 or 4 (anything else: no
  // implementation).
  SAVexelonCoefficientCache(int parentLevel, SAVexelonPixelInterface* pixelInterface, int bytesPerSample);
  virtual ~SAVexelonCoefficientCache();
  SAVexelonCoefficientCache(const SAVexelonCoefficientCache&) = delete;
  SAVexelonCoefficientCache& operator=(const SAVexelonCoefficientCache&) = delete;

  // Adds the partition requests that the region (band coordinates) still
  // needs to stand at step quantValue (quant level quantLevel).
  virtual void ProcessRequest(Request& request, int r0, int rows, int c0, int cols, short quantValue,
                              short quantLevel);
  // Stores or adds the decoded response of one of those requests.
  virtual void ApplyResponse(PartitionRequest& response, CoefficientBuffer buffer);
  // Fills buffer (planes x rows x 3 x cols values of the sample width) with
  // the region; parts never received are zeros. Returns the quant level.
  virtual short GetRegion(int r0, int rows, int c0, int cols, short quantValue, unsigned char* buffer);
  virtual short RegionalQuantLevel(int r0, int rows, int c0, int cols);
  virtual int MemUsage();
  virtual void Clear();
  virtual bool IsComplete();
  // Whether GetRegion of the region would hand out only values that
  // arrived (no zeros in place of partitions never received).
  virtual bool HoldsRegion(int r0, int rows, int c0, int cols);
  // The whole-level block as it is stored, without a copy, or null (see
  // SAVexelonCoefficientCacheImpl::WholeLevel).
  const unsigned char* GetWholeLevel() const { return impl_ ? impl_->WholeLevel() : nullptr; }

  // The implementation (null for an unsupported sample width).
  SAVexelonCoefficientCacheImpl* GetImplementation() const { return impl_.get(); }

 private:
  std::unique_ptr<SAVexelonCoefficientCacheImpl> impl_;
};
