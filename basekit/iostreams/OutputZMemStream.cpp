/*
 * Compresses written bytes with zlib into a growing buffer behind a length prefix. WriteBytes
 * feeds a live deflate state; Flush finishes a copy of it in the same buffer, then updates the end
 * position, the ratio and the prefix. The live state keeps its own output position, so later
 * writes overwrite the tail that Flush added, and the data is complete again only after the next
 * Flush. Init must succeed before writing, and Close or destruction gives the buffer back.
 */
#include "basekit/iostreams/OutputZMemStream.h"

#include <zlib.h>

#include <climits>
#include <cstring>

#include "basekit/iostreams/StreamErrors.h"
#include "basekit/iostreams/ZStreamFormat.h"

namespace {

std::string ZlibText(const z_stream& zs, const char* fallback) {
  return zs.msg ? std::string(zs.msg) : std::string(fallback);
}

uInt Clamp(unsigned long n) { return n > UINT_MAX ? UINT_MAX : static_cast<uInt>(n); }

}  // namespace

OutputZMemStream::OutputZMemStream()
    : allocator_(nullptr), flushed_(true), buffer_(nullptr), capacity_(0), endPosition_(0),
      uncompressed_(0), ratio_(0) {}

OutputZMemStream::OutputZMemStream(unsigned initialSize, long startPosition,
                                   ACE_Allocator* allocator, int level)
    : OutputZMemStream() {
  Init(initialSize, startPosition, allocator, level);
}

OutputZMemStream::~OutputZMemStream() {
  // A destructor must not throw, so the error of a failed last flush is dropped here; call Close
  // to learn of it.
  try {
    Close();
  } catch (...) {
    Release();
  }
}

void OutputZMemStream::Release() {
  if (zstream_) {
    deflateEnd(zstream_.get());
    zstream_.reset();
  }
  if (buffer_) allocator_->free(buffer_);
  buffer_ = nullptr;
  flushed_ = true;
}

void OutputZMemStream::Close() {
  if (!zstream_) return;
  try {
    Flush();
  } catch (...) {
    Release();
    throw;
  }
  Release();
}

void OutputZMemStream::Init(unsigned initialSize, long startPosition, ACE_Allocator* allocator,
                            int level) {
  Close();
  if (startPosition < 0 ||
      (startPosition > 0 && (static_cast<unsigned long>(startPosition) < ZStreamFormat::kPrefixSize ||
                             static_cast<unsigned long>(startPosition) > initialSize)))
    throw StreamError("Init(): start position outside the buffer");
  // Created before the buffer, so that a throwing new leaves no buffer behind.
  std::unique_ptr<z_stream_s> zs(new z_stream_s());
  allocator_ = allocator ? allocator : ACE_Allocator::instance();
  const unsigned long capacity =
      initialSize < ZStreamFormat::kPrefixSize ? ZStreamFormat::kPrefixSize : initialSize;
  unsigned char* buffer = static_cast<unsigned char*>(allocator_->malloc(capacity));
  if (!buffer) throw OutputBufferFull(nullptr, "Allocation Failed!");
  buffer_ = buffer;
  capacity_ = capacity;
  if (startPosition == 0) {
    ZStreamFormat::WritePrefix(buffer_, 0);
    uncompressed_ = 0;
    endPosition_ = ZStreamFormat::kPrefixSize;
  } else {
    uncompressed_ = ZStreamFormat::ReadPrefix(buffer_);
    endPosition_ = static_cast<unsigned long>(startPosition);
  }
  zs->next_out = buffer_ + endPosition_;
  zs->avail_out = Clamp(capacity_ - endPosition_);
  if (deflateInit(zs.get(), level) != Z_OK) {
    const std::string text = ZlibText(*zs, "");
    allocator_->free(buffer_);
    buffer_ = nullptr;
    throw StreamError(text);
  }
  // deflateInit zeroes total_out. Starting it at the buffer offset makes total_out in Flush the
  // absolute end, with the prefix and earlier members included.
  zs->total_out = endPosition_;
  zstream_ = std::move(zs);
  flushed_ = true;
  ratio_ = 0;
}

// Doubles the buffer; the live deflate state (and the finishing copy during a
// Flush) keep writing at the same offsets in the new one.
void OutputZMemStream::Grow(z_stream_s* finishing) {
  if (capacity_ > ~0UL / 2) throw OutputBufferFull(buffer_, "Could not allocate new storage");
  const unsigned long capacity = capacity_ * 2;
  unsigned char* grown = static_cast<unsigned char*>(allocator_->malloc(capacity));
  if (!grown) throw OutputBufferFull(buffer_, "Could not allocate new storage");
  // An allocator over one growing storage area may hand back the same block.
  if (grown != buffer_) {
    std::memcpy(grown, buffer_, capacity_);
    allocator_->free(buffer_);
  }
  for (z_stream_s* zs : {zstream_.get(), finishing}) {
    if (!zs) continue;
    // With a full buffer of 1024 bytes the offset is 1024, so output goes on at grown + 1024 with
    // 1024 bytes free. This must run before buffer_ changes.
    const unsigned long offset = static_cast<unsigned long>(zs->next_out - buffer_);
    zs->next_out = grown + offset;
    zs->avail_out = Clamp(capacity - offset);
  }
  buffer_ = grown;
  capacity_ = capacity;
}

void OutputZMemStream::WriteBytes(const void* data, unsigned long count) {
  if (!zstream_) throw StreamError("WriteBytes(). Stream not initialized");
  if (count == 0) return;
  if (count > UINT32_MAX - uncompressed_)
    throw StreamError("WriteBytes(). More than 4 GiB of uncompressed data");
  flushed_ = false;
  z_stream& zs = *zstream_;
  const unsigned char* in = static_cast<const unsigned char*>(data);
  unsigned long left = count;
  while (left > 0) {
    const uInt chunk = Clamp(left);
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = chunk;
    for (;;) {
      // deflate answers Z_BUF_ERROR when it has no output space, so room is made first.
      if (zs.avail_out == 0) Grow(nullptr);
      const uLong inBefore = zs.total_in;
      const int result = deflate(&zs, Z_NO_FLUSH);
      // Counts what deflate really took, so the total stays right even when a later Grow throws.
      uncompressed_ += zs.total_in - inBefore;
      if (result != Z_OK) throw StreamError(ZlibText(zs, "WriteBytes()"));
      if (zs.avail_out != 0) break;  // all input taken
    }
    in += chunk;
    left -= chunk;
  }
  // Drops the pointer to the caller's data, so that the state Flush copies has no input waiting.
  zs.next_in = nullptr;
  zs.avail_in = 0;
}

void OutputZMemStream::Flush() {
  if (flushed_ || !zstream_) return;
  flushed_ = true;
  z_stream copy;
  if (deflateCopy(&copy, zstream_.get()) != Z_OK) throw StreamError(ZlibText(*zstream_, "Flush()"));
  int result;
  try {
    // Z_OK from Z_FINISH means that the output space ran out. Grow gets the copy too, because both
    // states write into the buffer being replaced.
    if (copy.avail_out == 0) Grow(&copy);
    while ((result = deflate(&copy, Z_FINISH)) == Z_OK) Grow(&copy);
  } catch (...) {
    deflateEnd(&copy);
    // The data is still unfinished, so a later Flush must try again.
    flushed_ = false;
    throw;
  }
  const unsigned long end = static_cast<unsigned long>(copy.total_out);
  const std::string text = ZlibText(copy, "Flush()");
  deflateEnd(&copy);
  if (result == Z_BUF_ERROR) {
    flushed_ = false;
    throw OutputBufferFull(buffer_, text);
  }
  if (result != Z_STREAM_END) {
    flushed_ = false;
    throw StreamError(text);
  }
  endPosition_ = end;
  // 250 bytes for 1000 written give 25; fractions are cut off, and no data gives 0.
  ratio_ = uncompressed_ ? static_cast<unsigned long>(static_cast<float>(endPosition_) /
                                                      static_cast<float>(uncompressed_) * 100)
                         : 0;
  ZStreamFormat::WritePrefix(buffer_, static_cast<uint32_t>(uncompressed_));
}
