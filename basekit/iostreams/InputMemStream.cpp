/*
 * Serves reads by copying from the caller's memory at an advancing position that never passes the
 * length.
 */
#include "basekit/iostreams/InputMemStream.h"

#include <cstring>

// A null pointer forces length 0, so ReadBytes never touches it.
InputMemStream::InputMemStream(const void* data, unsigned long length)
    : data_(static_cast<const unsigned char*>(data)), length_(data ? length : 0), position_(0) {}

InputMemStream::InputMemStream(const char* text)
    : data_(reinterpret_cast<const unsigned char*>(text)),
      length_(text ? std::strlen(text) : 0),
      position_(0) {}

unsigned long InputMemStream::ReadBytes(void* buffer, unsigned long count) {
  if (count == 0 || position_ >= length_) return 0;
  const unsigned long remaining = length_ - position_;
  // With 10 bytes, position 8 and count 5, this gives 2.
  const unsigned long n = count < remaining ? count : remaining;
  std::memcpy(buffer, data_ + position_, n);
  position_ += n;
  return n;
}
