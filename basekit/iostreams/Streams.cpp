/*
 * Copies an input stream into an output stream through one 48 KiB heap buffer until a read returns
 * 0, and defines both base destructors.
 */
#include <memory>

#include "basekit/iostreams/InputStream.h"
#include "basekit/iostreams/OutputStream.h"

InputStream::~InputStream() = default;
OutputStream::~OutputStream() = default;

OutputStream& operator<<(OutputStream& out, InputStream& in) {
  const unsigned long chunk = 0xC000;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[chunk]);
  for (;;) {
    const unsigned long got = in.ReadBytes(buffer.get(), chunk);
    if (got == 0) break;
    out.WriteBytes(buffer.get(), got);
  }
  return out;
}
