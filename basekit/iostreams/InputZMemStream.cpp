/*
 * Turns a length prefix followed by zlib streams into plain bytes. Init checks the sizes and sets
 * up one inflate state over the caller's memory; ReadBytes drives it and resets it between
 * members, and Finish compares the delivered total with the prefix once the input is used up. Size
 * and CurPos depend on the inflate state, which Finish and a new Init release.
 */
#include "basekit/iostreams/InputZMemStream.h"

#include <zlib.h>

#include <climits>

#include "basekit/iostreams/StreamErrors.h"
#include "basekit/iostreams/ZStreamFormat.h"

namespace {

std::string ZlibText(const z_stream& zs, const char* fallback) {
  return zs.msg ? std::string(zs.msg) : std::string(fallback);
}

}  // namespace

InputZMemStream::InputZMemStream()
    : begin_(nullptr), end_(nullptr), size_(0), delivered_(0), memberStarted_(false),
      initialized_(false) {}

InputZMemStream::InputZMemStream(const void* data, unsigned long length) : InputZMemStream() {
  Init(data, length);
}

InputZMemStream::~InputZMemStream() { EndInflate(); }

void InputZMemStream::EndInflate() {
  if (zstream_) {
    inflateEnd(zstream_.get());
    zstream_.reset();
  }
}

void InputZMemStream::Init(const void* data, unsigned long length) {
  EndInflate();
  // Stays false until the end of Init, so that reads after a failed Init throw instead of looking
  // like an empty stream.
  initialized_ = false;
  begin_ = end_ = nullptr;
  size_ = 0;
  delivered_ = 0;
  memberStarted_ = false;
  if (length != 0) {
    if (length < ZStreamFormat::kPrefixSize || !data)
      throw StreamError("Init(): compressed data shorter than its length prefix");
    if (length - ZStreamFormat::kPrefixSize > UINT_MAX)
      throw StreamError("Init(): compressed data too large");
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // The parentheses zero the struct; inflateInit reads its allocator and input fields.
    std::unique_ptr<z_stream_s> zs(new z_stream_s());
    size_ = ZStreamFormat::ReadPrefix(bytes);
    begin_ = bytes + ZStreamFormat::kPrefixSize;
    end_ = bytes + length;
    zs->next_in = const_cast<Bytef*>(begin_);
    zs->avail_in = static_cast<uInt>(length - ZStreamFormat::kPrefixSize);
    if (inflateInit(zs.get()) != Z_OK) throw StreamError(ZlibText(*zs, "Init()"));
    zstream_ = std::move(zs);
  }
  initialized_ = true;
}

unsigned long InputZMemStream::Size() const {
  if (!zstream_) throw StreamError("Stream not initialized");
  return size_;
}

unsigned long InputZMemStream::CurPos() const {
  if (!zstream_) return 0;
  return static_cast<unsigned long>(zstream_->next_in - begin_);
}

// The end of the input was reached between members: the data is complete only
// when it delivered exactly what the prefix announced.
void InputZMemStream::Finish() {
  EndInflate();
  if (delivered_ != size_)
    throw StreamError("ReadBytes(): uncompressed length differs from the length prefix");
}

// Returns after an inflate call that does not finish a member, so fewer than count bytes are no
// sign of the end. Callers must read on until 0: when a read stops exactly at count, the length
// check in Finish may come only with the next call.
unsigned long InputZMemStream::ReadBytes(void* buffer, unsigned long count) {
  if (!initialized_) throw StreamError("Stream not initialized!");
  if (!zstream_ || count == 0) return 0;
  z_stream& zs = *zstream_;
  unsigned long produced = 0;
  unsigned char* out = static_cast<unsigned char*>(buffer);
  while (produced < count) {
    if (zs.avail_in == 0 && !memberStarted_) {
      // Nothing follows the last complete member.
      Finish();
      return produced;
    }
    const unsigned long want = count - produced;
    zs.next_out = out + produced;
    zs.avail_out = want > UINT_MAX ? UINT_MAX : static_cast<uInt>(want);
    const uLong outBefore = zs.total_out;
    const Bytef* inBefore = zs.next_in;
    const int result = inflate(&zs, Z_SYNC_FLUSH);
    const unsigned long grown = static_cast<unsigned long>(zs.total_out - outBefore);
    produced += grown;
    delivered_ += grown;
    // Tells input that stops between members, a normal end, from input that stops inside one.
    if (zs.next_in != inBefore) memberStarted_ = true;
    if (result == Z_STREAM_END) {
      memberStarted_ = false;
      if (zs.next_in >= end_) {
        Finish();
        return produced;
      }
      // Another member follows.
      inflateReset(&zs);
      continue;
    }
    if (result == Z_BUF_ERROR && zs.avail_in == 0)
      throw StreamError("ReadBytes(): compressed data ends inside a zlib stream");
    if (result != Z_OK) throw StreamError(ZlibText(zs, "ReadBytes_i()"));
    if (zs.avail_in == 0 && grown == 0)
      throw StreamError("ReadBytes(): compressed data ends inside a zlib stream");
    // Stops as soon as too much data has arrived, without inflating the rest first.
    if (delivered_ > size_)
      throw StreamError("ReadBytes(): uncompressed length differs from the length prefix");
    return produced;
  }
  return produced;
}
