// Reads bytes that the caller keeps in memory; nothing is copied, so the
// bytes must outlive the stream.
#pragma once

#include "basekit/BasekitExport.h"
#include "basekit/iostreams/InputStream.h"

class BASEKIT_EXPORT InputMemStream : public InputStream {
 public:
  InputMemStream(const void* data, unsigned long length);
  // The text without its terminator; a null text is empty.
  explicit InputMemStream(const char* text);

  unsigned long CurPos() const override { return position_; }
  unsigned long ReadBytes(void* buffer, unsigned long count) override;
  unsigned long Size() const override { return length_; }

 private:
  const unsigned char* data_;
  unsigned long length_;
  unsigned long position_;
};
