// Copies bytes into or out of a caller's buffer at a fixed stride (one byte
// every stride bytes, starting at the buffer's first byte). Nothing is owned.
#pragma once

#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT ImageEncoder {
 public:
  ImageEncoder() : buffer_(nullptr), size_(0), stride_(0) {}

  void Init(void* buffer, unsigned size, unsigned stride);
  // buffer[i * stride] = data[i]. False, and nothing written, when the last
  // position would lie outside the buffer given to Init.
  bool Encode(const void* data, unsigned length);
  // out[i] = buffer[i * stride], with the same check.
  bool Decode(void* out, unsigned length) const;

 private:
  bool Fits(unsigned length) const;

  unsigned char* buffer_;
  unsigned size_;
  unsigned stride_;
};
