/*
 * Turns an image's parameters into its attributes and keeps its corruption mark. The constructor
 * settles the value ranges, signed extrema first and then the fallback from the bit depth, so the
 * extrema accessor only picks between two pairs. An equal minimum and maximum counts as an unknown
 * range throughout. Setting and reading the corruption mark share the image mutex.
 */
#include "soloframe/CoeffEngine/SAPixelInterface.h"

#include <ace/Guard_T.h>

#include <algorithm>
#include <stdexcept>

#include "platform/Log.h"
#include "soloframe/Transport/SACoeffProviderImpl.h"

namespace {

int ClampToInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

SAPixelInterface::SAPixelInterface(const PixelInterfaceParams& params)
    : rows_(params.rows),
      cols_(params.cols),
      bitsPerPixel_(params.bpp),
      pixelMin_(params.pixelMin),
      pixelMax_(params.pixelMax),
      unsigned_(params.dataIsUnsigned),
      expectedMin_(params.coeffMin),
      expectedMax_(params.coeffMax),
      bitsAllocated_(params.bitsAllocated),
      imageKey_(params.imageKey) {
  // Signed pixel extrema arrive as their 16-bit patterns.
  if (pixelMin_ != pixelMax_ && !unsigned_) {
    // The cast brings back the sign: 63536 (0xF830) becomes -2000.
    pixelMin_ = static_cast<int16_t>(pixelMin_);
    pixelMax_ = static_cast<int16_t>(pixelMax_);
  }
  // With no range known at all, the range of the bit depth: 0 .. 2^bits - 1
  // unsigned, -2^(bits-1) .. 2^(bits-1) - 1 signed (two's complement of that
  // width).
  if (pixelMin_ == pixelMax_ && expectedMin_ == expectedMax_) {
    // Keeps both shift counts below valid, since bits - 1 must not be negative; 12 bits give 0 to
    // 4095 or -2048 to 2047.
    const int bits = std::clamp(bitsPerPixel_, 1, 32);
    if (unsigned_) {
      expectedMin_ = 0;
      // At 32 bits the value 2^32 - 1 does not fit an int and is held at INT32_MAX.
      expectedMax_ = ClampToInt((int64_t(1) << bits) - 1);
    } else {
      expectedMin_ = ClampToInt(-(int64_t(1) << (bits - 1)));
      expectedMax_ = ClampToInt((int64_t(1) << (bits - 1)) - 1);
    }
  }
}

SAPixelInterface::~SAPixelInterface() = default;

bool SAPixelInterface::Corrupted(ACE_CString& text) const {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(mutex_);
  // The caller's text stays untouched while the image is not marked.
  if (corrupted_) text = corruptionText_;
  return corrupted_;
}

void SAPixelInterface::GetSizeAtLevel(int& rows, int& cols, int level) {
  const int shift = std::clamp(level, 0, 31);
  // Adding unit - 1 before the shift rounds up, in 64 bits so the sum cannot overflow: 513 rows at
  // level 3 give (513 + 7) >> 3 = 65.
  const int64_t unit = int64_t(1) << shift;
  rows = static_cast<int>((int64_t(rows) + unit - 1) >> shift);
  cols = static_cast<int>((int64_t(cols) + unit - 1) >> shift);
}

float SAPixelInterface::GetCompressionRatio() const {
  if (compressedBytesReceived_ == 0) return 0.0f;
  return static_cast<float>(static_cast<double>(uncompressedSize_) / compressedBytesReceived_);
}

int SAPixelInterface::ReconstructedRegionQuantLevel(int, int, int, int, int) { return -1; }

void SAPixelInterface::GetPixelValueExtrema(int& min, int& max) const {
  if (pixelMin_ == pixelMax_) {
    min = expectedMin_;
    max = expectedMax_;
  } else {
    min = pixelMin_;
    max = pixelMax_;
  }
}

void SAPixelInterface::MarkCorrupted(const ACE_CString& text) {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(mutex_);
  if (!corrupted_) {
    corrupted_ = true;
    corruptionText_ = text;
    CALPENO_LOG(LM_WARNING, "CORRUPT IMAGE: %C\n", text.c_str());
  }
}

void SAPixelInterface::SetCorrupted(const ACE_CString& text) {
  MarkCorrupted(text);
  // Carries this call's text, even when an earlier one stays stored.
  throw std::runtime_error(text.c_str());
}

SADirectPixelInterface::SADirectPixelInterface(SACoeffProviderImpl* provider, const PixelInterfaceParams& params)
    : SAPixelInterface(params), provider_(provider) {
  // Without a provider both levels stay 0.
  if (provider_) {
    defaultQuantLevel_ = static_cast<short>(provider_->GetDefaultQualityFactor());
    currentQuantLevel_ = defaultQuantLevel_;
  }
}
