// Reads several input streams one after the other as one byte sequence.
#pragma once

#include <cstddef>
#include <vector>

#include "basekit/BasekitExport.h"
#include "basekit/iostreams/InputStream.h"

class BASEKIT_EXPORT MultiInputStream : public InputStream {
 public:
  MultiInputStream();
  ~MultiInputStream() override;
  MultiInputStream(const MultiInputStream&) = delete;
  MultiInputStream& operator=(const MultiInputStream&) = delete;

  // Appends a stream that the caller keeps.
  void AddStream(InputStream& stream);
  // Appends a stream; when owned, this object deletes it.
  void AddStream(InputStream* stream, bool owned);

  unsigned long CurPos() const override { return delivered_; }
  unsigned long ReadBytes(void* buffer, unsigned long count) override;
  unsigned long Size() const override;

 private:
  struct Part {
    InputStream* stream;
    bool owned;
  };
  std::vector<Part> parts_;
  std::size_t current_;
  unsigned long delivered_;
};
