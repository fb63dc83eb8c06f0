// Reads the length-prefixed zlib format (see ZStreamFormat.h) from memory that
// the caller keeps, inflating as it reads; appended members read as one
// continuous byte sequence.
//
// Damaged data never passes for a normal end: corrupt zlib data, compressed
// data that stops inside a member, and a total that differs from the prefix
// all throw StreamError.
#pragma once

#include <cstdint>
#include <memory>

#include "basekit/BasekitExport.h"
#include "basekit/iostreams/InputStream.h"

struct z_stream_s;

class BASEKIT_EXPORT InputZMemStream : public InputStream {
 public:
  InputZMemStream();
  // Constructs and calls Init.
  InputZMemStream(const void* data, unsigned long length);
  ~InputZMemStream() override;
  InputZMemStream(const InputZMemStream&) = delete;
  InputZMemStream& operator=(const InputZMemStream&) = delete;

  // length counts the prefix; 0 is an empty stream, 1 to 3 are refused.
  void Init(const void* data, unsigned long length);

  // Compressed bytes consumed so far, prefix not counted; 0 without data.
  unsigned long CurPos() const override;
  unsigned long ReadBytes(void* buffer, unsigned long count) override;
  // The uncompressed length from the prefix. Throws once the end of the data
  // was reached, and for an empty or uninitialised stream: read it first.
  unsigned long Size() const override;

 private:
  void EndInflate();
  void Finish();

  std::unique_ptr<z_stream_s> zstream_;
  const unsigned char* begin_;  // first byte after the prefix
  const unsigned char* end_;
  uint32_t size_;
  uint64_t delivered_;
  bool memberStarted_;  // the current member has consumed input
  bool initialized_;
};
