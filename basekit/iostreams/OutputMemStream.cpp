/*
 * Collects bytes in one buffer, which WriteBytes replaces with a larger one when needed. Init only
 * records the sizes and the allocator; the first write allocates.
 */
#include "basekit/iostreams/OutputMemStream.h"

#include <cstring>

#include "basekit/iostreams/StreamErrors.h"

OutputMemStream::OutputMemStream(unsigned initialSize, long startPosition, ACE_Allocator* allocator)
    : allocator_(nullptr), buffer_(nullptr), capacity_(0), position_(0) {
  Init(initialSize, startPosition, allocator);
}

OutputMemStream::~OutputMemStream() { FreeBuffer(); }

void OutputMemStream::FreeBuffer() {
  if (buffer_) allocator_->free(buffer_);
  buffer_ = nullptr;
}

void OutputMemStream::Init(unsigned initialSize, long startPosition, ACE_Allocator* allocator) {
  // Must precede the change of allocator_, because the buffer goes back to the allocator it came
  // from.
  FreeBuffer();
  allocator_ = allocator ? allocator : ACE_Allocator::instance();
  capacity_ = initialSize / 2;
  position_ = startPosition > 0 ? static_cast<unsigned long>(startPosition) : 0;
}

void OutputMemStream::WriteBytes(const void* data, unsigned long count) {
  if (count == 0) return;
  if (count > ~0UL - position_) throw OutputBufferFull(buffer_, "Allocation Failed!");
  const unsigned long needed = position_ + count;
  if (!buffer_ || needed > capacity_) {
    // Init stored half the initial size, so with 1024 a first write of 100 gives 512 + 512 = 1024,
    // and one of 600 gives 512 + 600 = 1112.
    unsigned long capacity = capacity_ + (capacity_ > count ? capacity_ : count);
    if (capacity < needed) capacity = needed;
    unsigned char* grown = static_cast<unsigned char*>(allocator_->malloc(capacity));
    if (!grown) throw OutputBufferFull(buffer_, "Allocation Failed!");
    if (buffer_)
      std::memcpy(grown, buffer_, position_);
    else
      std::memset(grown, 0, position_);  // nothing was written before the start position
    // The old buffer is gone before data is copied, so data must not point into it.
    FreeBuffer();
    buffer_ = grown;
    capacity_ = capacity;
  }
  std::memcpy(buffer_ + position_, data, count);
  position_ += count;
}
