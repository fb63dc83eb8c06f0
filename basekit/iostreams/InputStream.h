// The reading side of the byte streams: a source that hands out its bytes in
// order. ReadBytes answers 0 only at the end of the data.
#pragma once

#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT InputStream {
 public:
  virtual ~InputStream();

  // Bytes delivered so far (for compressed input: compressed bytes consumed).
  virtual unsigned long CurPos() const = 0;
  // Copies up to count bytes into buffer; the number delivered, 0 at the end.
  virtual unsigned long ReadBytes(void* buffer, unsigned long count) = 0;
  // Total number of bytes the stream delivers.
  virtual unsigned long Size() const = 0;
};
