// Fuzz target of the coefficient reply reader: the input (after its first
// byte) is a reply, read through a memory stream (first byte even) or a
// forward-only stream that cannot tell its length (odd). Invariants: no
// crash or undefined behaviour, no allocation beyond the input's size
// (-malloc_limit_mb), a refused reply appends nothing, and an accepted one
// appends blocks whose bytes, with their length fields, fit in the reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "restclients/DevivOroradezuCommon/Coefficients.h"

namespace {

using Tolvane::Qen::DevivOroradezu::Common::Coefficients;
using Tolvane::Qen::RozadUvazirAderuvedu::Streaming::IStream;
using Tolvane::Qen::RozadUvazirAderuvedu::Streaming::MemoryStream;

class ForwardOnlyReply : public IStream {
 public:
  ForwardOnlyReply(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool IsType(const char*) override { return false; }
  bool GetCanRead() const override { return true; }
  int Read(unsigned char* buffer, unsigned int bufferLength, int offset, int count) override {
    if (offset < 0 || count < 0 || static_cast<unsigned int>(offset) + static_cast<unsigned int>(count) > bufferLength)
      std::abort();  // the reader asked for more than its own buffer holds
    size_t n = size_ - at_;
    if (static_cast<size_t>(count) < n) n = static_cast<size_t>(count);
    if (n) std::memcpy(buffer + offset, data_ + at_, n);
    at_ += n;
    return static_cast<int>(n);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* reply = data + 1;
  const size_t replySize = size - 1;
  Coefficients c;
  std::vector<Coefficients::BlockPtr> held{Coefficients::BlockPtr(new MemoryStream())};
  c.AddBlocks(held, false);
  bool loaded;
  if ((data[0] & 1) == 0) {
    MemoryStream memory;
    if (replySize) memory.Write(reply, static_cast<unsigned int>(replySize), 0, static_cast<int>(replySize));
    loaded = c.LoadBlocksFromStream(memory);
  } else {
    ForwardOnlyReply forward(reply, replySize);
    loaded = c.LoadBlocksFromStream(forward);
  }
  if (c.GetBlock(0).Get() != held[0].Get()) std::abort();
  if (!loaded && c.GetBlockCount() != 1) std::abort();
  if (loaded) {
    uint64_t used = c.GetBlockCount() > 1 ? 4 : 0;
    for (unsigned int i = 1; i < c.GetBlockCount(); ++i) used += 4 + static_cast<uint64_t>(c.GetBlock(i)->GetLength());
    if (used > replySize) std::abort();
  }
  return 0;
}
