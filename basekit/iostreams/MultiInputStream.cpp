/*
 * Chains streams by reading from the current part until it answers 0 and then moving to the next,
 * so one read can span several parts.
 */
#include "basekit/iostreams/MultiInputStream.h"

MultiInputStream::MultiInputStream() : current_(0), delivered_(0) {}

MultiInputStream::~MultiInputStream() {
  for (const Part& part : parts_)
    if (part.owned) delete part.stream;
}

void MultiInputStream::AddStream(InputStream& stream) { AddStream(&stream, false); }

void MultiInputStream::AddStream(InputStream* stream, bool owned) {
  if (!stream) return;
  try {
    parts_.push_back(Part{stream, owned});
  } catch (...) {
    // Ownership passes with the call even if the vector cannot grow, so the stream is deleted
    // here.
    if (owned) delete stream;
    throw;
  }
}

unsigned long MultiInputStream::ReadBytes(void* buffer, unsigned long count) {
  unsigned char* out = static_cast<unsigned char*>(buffer);
  unsigned long total = 0;
  while (total < count && current_ < parts_.size()) {
    const unsigned long got = parts_[current_].stream->ReadBytes(out + total, count - total);
    if (got == 0) {
      ++current_;
      continue;
    }
    total += got;
  }
  delivered_ += total;
  return total;
}

// Throws when a part's Size does, as that of InputZMemStream does after its end; call it before
// reading.
unsigned long MultiInputStream::Size() const {
  unsigned long size = 0;
  for (const Part& part : parts_) size += part.stream->Size();
  return size;
}
