// Deflates what is written into a buffer in the length-prefixed zlib format
// (see ZStreamFormat.h).
//
// Flush finishes a copy of the live deflate state, so after each Flush the
// buffer up to CurPos() is complete and readable, and writing may go on: the
// next Flush again covers everything written so far.
//
// Appending: Init with a non-zero start position takes a buffer from the
// allocator that already holds data in this format up to that position (the
// study file's allocator hands back the component's own storage); a new member
// starts there and the prefix keeps counting from its old value. The start
// position must lie within the initial size and behind the prefix.
#pragma once

#include <ace/Malloc_Base.h>

#include <cstdint>
#include <memory>

#include "basekit/BasekitExport.h"
#include "basekit/iostreams/OutputStream.h"

struct z_stream_s;

class BASEKIT_EXPORT OutputZMemStream : public OutputStream {
 public:
  OutputZMemStream();
  // Constructs and calls Init.
  OutputZMemStream(unsigned initialSize, long startPosition, ACE_Allocator* allocator, int level);
  ~OutputZMemStream() override;
  OutputZMemStream(const OutputZMemStream&) = delete;
  OutputZMemStream& operator=(const OutputZMemStream&) = delete;

  // A null allocator means the process default. A stream still open is closed
  // first.
  void Init(unsigned initialSize, long startPosition, ACE_Allocator* allocator, int level);
  // Flushes, ends deflating and returns the buffer to the allocator: copy the
  // data out first.
  void Close();

  // The end of the complete data (prefix included) as of the last Flush.
  unsigned long CurPos() const override { return endPosition_; }
  void WriteBytes(const void* data, unsigned long count) override;
  void Flush() override;
  const unsigned char* Data() const override { return buffer_; }
  // Compressed size in percent of the uncompressed size, as of the last Flush.
  unsigned long GetCompressionRatio() const { return ratio_; }

 private:
  void Grow(z_stream_s* finishing);
  void Release();

  ACE_Allocator* allocator_;
  bool flushed_;
  std::unique_ptr<z_stream_s> zstream_;
  unsigned char* buffer_;
  unsigned long capacity_;
  unsigned long endPosition_;
  uint64_t uncompressed_;
  unsigned long ratio_;
};
