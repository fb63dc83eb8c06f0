/*
 * Spreads bytes over every stride-th position of a borrowed buffer, or gathers them back, after
 * one shared range check.
 */
#include "basekit/Base/ImageEncoder.h"

#include <cstdint>

void ImageEncoder::Init(void* buffer, unsigned size, unsigned stride) {
  buffer_ = static_cast<unsigned char*>(buffer);
  size_ = size;
  stride_ = stride;
}

bool ImageEncoder::Fits(unsigned length) const {
  if (length == 0) return true;
  if (!buffer_) return false;
  // Checking the last position covers the others: 3 bytes at stride 4 end at index 8, so size 9
  // fits and 8 does not. The 64-bit product cannot wrap.
  return static_cast<uint64_t>(length - 1) * stride_ < size_;
}

bool ImageEncoder::Encode(const void* data, unsigned length) {
  if (!Fits(length) || (length && !data)) return false;
  const unsigned char* in = static_cast<const unsigned char*>(data);
  for (unsigned i = 0; i < length; ++i) buffer_[static_cast<uint64_t>(i) * stride_] = in[i];
  return true;
}

bool ImageEncoder::Decode(void* out, unsigned length) const {
  if (!Fits(length) || (length && !out)) return false;
  unsigned char* o = static_cast<unsigned char*>(out);
  for (unsigned i = 0; i < length; ++i) o[i] = buffer_[static_cast<uint64_t>(i) * stride_];
  return true;
}
