// The writing side of the byte streams: a sink for bytes in order, which
// memory forms keep in a buffer that Data() shows.
#pragma once

#include "basekit/BasekitExport.h"

class InputStream;

class BASEKIT_EXPORT OutputStream {
 public:
  virtual ~OutputStream();

  // Where the next byte goes (for compressed output: the end of the data as of
  // the last Flush).
  virtual unsigned long CurPos() const = 0;
  virtual void WriteBytes(const void* data, unsigned long count) = 0;
  virtual void Flush() = 0;
  // The written bytes where the stream keeps them in memory, else null.
  virtual const unsigned char* Data() const = 0;
};

// Copies the whole input to the output through a 48 KiB buffer, until a read
// answers 0. Does not flush.
BASEKIT_EXPORT OutputStream& operator<<(OutputStream& out, InputStream& in);
