// Writes bytes into a growable buffer taken from an ACE allocator.
//
// The buffer is taken at the first write and grows geometrically; the first
// allocation is the initial size whenever the first write is at most half of
// it. Data() stays valid until the next write or the destruction.
#pragma once

#include <ace/Malloc_Base.h>

#include "basekit/BasekitExport.h"
#include "basekit/iostreams/OutputStream.h"

class BASEKIT_EXPORT OutputMemStream : public OutputStream {
 public:
  // A null allocator means the process default (ACE_Allocator::instance()).
  OutputMemStream(unsigned initialSize = 1024, long startPosition = 0,
                  ACE_Allocator* allocator = nullptr);
  ~OutputMemStream() override;
  OutputMemStream(const OutputMemStream&) = delete;
  OutputMemStream& operator=(const OutputMemStream&) = delete;

  // Starts over: any buffer is returned, no new one is taken yet. Bytes before
  // a non-zero start position read as zeros.
  void Init(unsigned initialSize, long startPosition, ACE_Allocator* allocator);
  // Writes from position 0 again, keeping the buffer.
  void Reset() { position_ = 0; }

  unsigned long CurPos() const override { return position_; }
  void WriteBytes(const void* data, unsigned long count) override;
  void Flush() override {}
  const unsigned char* Data() const override { return buffer_; }

 private:
  void FreeBuffer();

  ACE_Allocator* allocator_;
  unsigned char* buffer_;
  unsigned long capacity_;
  unsigned long position_;
};
