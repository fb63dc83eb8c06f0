/*
 * Moves bytes between callers, other streams and one heap or wrapped buffer. Write and
 * GetWriteBuffer pass through Grow, which is the one place that enlarges the buffer, enforces the
 * length limit and zeroes new bytes. Read, OptimizedRead and GetReadBuffer clip to length_ and
 * advance just the read position, so written data can be read back without a seek. Pointers handed
 * out lead straight into the buffer, so they hold only until it is reallocated or freed.
 */
#include "transport/RozadUvazirAderuvedu/Streaming/MemoryStream.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace Tolvane {
namespace Qen {
namespace RozadUvazirAderuvedu {
namespace Streaming {

namespace {
constexpr uint64_t MaxLength = 0xFFFFFFFFull;
constexpr unsigned int BaseCapacity = 256;
}  // namespace

const char* const MemoryStream::ClassTypeName = "Tolvane.Qen.RozadUvazirAderuvedu.Streaming.MemoryStream";

MemoryStream::MemoryStream() = default;

MemoryStream::MemoryStream(unsigned int size) { SetLength(size); }

// The const_cast relies on the read-only flag passed here: Write, GetWriteBuffer and SetLength
// throw before they change a byte.
MemoryStream::MemoryStream(const unsigned char* data, unsigned int length, bool notOwned)
    : MemoryStream(const_cast<unsigned char*>(data), length, true, notOwned) {}

MemoryStream::MemoryStream(unsigned char* data, unsigned int length, bool readOnly, bool notOwned)
    : buffer_(data), length_(length), capacity_(length), readOnly_(readOnly), notOwned_(notOwned) {
  // The destructor does not run after this throw, so the caller still has its buffer to free, even
  // with notOwned false. A non-null pointer with length 0 is refused too.
  if (!data || length == 0) {
    buffer_ = nullptr;
    length_ = capacity_ = 0;
    throw ArgumentNullException();
  }
}

// The copy owns its memory even when the source wraps a caller's buffer, because notOwned_ keeps
// its default of false. Capacity shrinks to the exact length, so the first write past the end
// reallocates.
MemoryStream::MemoryStream(const MemoryStream& other)
    : IStream(other),
      IStreamEx(),
      readPosition_(other.readPosition_),
      writePosition_(other.writePosition_),
      readOnly_(other.readOnly_) {
  if (other.length_ > 0) {
    buffer_ = static_cast<unsigned char*>(std::malloc(other.length_));
    if (!buffer_) throw std::bad_alloc();
    std::memcpy(buffer_, other.buffer_, other.length_);
    length_ = capacity_ = other.length_;
  }
}

MemoryStream& MemoryStream::operator=(const MemoryStream& other) {
  if (this == &other) return *this;
  // Allocating before the old buffer is released leaves this stream unchanged if malloc fails.
  unsigned char* copy = nullptr;
  if (other.length_ > 0) {
    copy = static_cast<unsigned char*>(std::malloc(other.length_));
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, other.buffer_, other.length_);
  }
  FreeBuffer();
  buffer_ = copy;
  length_ = capacity_ = copy ? other.length_ : 0;
  notOwned_ = false;
  readPosition_ = writePosition_ = 0;
  return *this;
}

MemoryStream::~MemoryStream() { MemoryStream::Close(); }

void MemoryStream::FreeBuffer() {
  if (!notOwned_) std::free(buffer_);
  buffer_ = nullptr;
}

// The pointer comparison settles the usual call with ClassTypeName itself; other spellings are
// compared ignoring case, and null gives false.
bool MemoryStream::IsType(const char* typeName) {
  return typeName == ClassTypeName || (typeName && strcasecmp(typeName, ClassTypeName) == 0);
}

bool MemoryStream::GetCanRead() const { return true; }
bool MemoryStream::GetCanSeek() const { return true; }
bool MemoryStream::GetCanWrite() const { return !readOnly_; }
int64_t MemoryStream::GetLength() const { return length_; }
int64_t MemoryStream::GetLength() { return length_; }
int64_t MemoryStream::GetPosition() { return readPosition_; }
int64_t MemoryStream::GetWritePosition() { return writePosition_; }
unsigned int MemoryStream::GetStreamLength() { return capacity_; }
unsigned char* MemoryStream::GetInternalStreamBuffer() { return buffer_; }
// FreeBuffer then skips the free. Writes that fit in the present capacity still succeed.
void MemoryStream::RelinquishInternalBufferOwnership() { notOwned_ = true; }

// A position past the end is accepted; Read then returns 0 until the stream grows beyond it.
void MemoryStream::PutPosition(int64_t position) {
  if (position < 0 || static_cast<uint64_t>(position) > MaxLength) throw ArgumentOutOfRangeException();
  readPosition_ = static_cast<uint32_t>(position);
}

void MemoryStream::PutWritePosition(int64_t position) {
  if (position < 0 || static_cast<uint64_t>(position) > MaxLength) throw ArgumentOutOfRangeException();
  writePosition_ = static_cast<uint32_t>(position);
}

// Doubles from 256 until the size fits: 300 gives 512. The 64-bit counter matters near the top:
// for 3,000,000,000 it reaches 4,294,967,296 and is capped, where 32 bits would wrap to 0 and loop
// forever.
unsigned int MemoryStream::CaculateBufferSize(unsigned int size) {
  uint64_t capacity = BaseCapacity;
  while (capacity < size) capacity *= 2;
  return capacity > MaxLength ? static_cast<unsigned int>(MaxLength) : static_cast<unsigned int>(capacity);
}

// Makes the stream at least `size` bytes long; the new bytes are zeros.
void MemoryStream::Grow(uint64_t size) {
  if (size == 0 || size <= length_) return;
  if (size > MaxLength) throw IOException();
  const uint32_t wanted = static_cast<uint32_t>(size);
  // A wrapped buffer may regain length up to its capacity, for instance after SetLength shortened
  // it; only going beyond that throws.
  if (wanted > capacity_) {
    if (notOwned_) throw IOException();
    const unsigned int capacity = CaculateBufferSize(wanted);
    // The result goes into a local first, since a failed realloc leaves the old block allocated
    // and buffer_ must keep pointing to it.
    void* grown = std::realloc(buffer_, capacity);
    if (!grown) throw std::bad_alloc();
    buffer_ = static_cast<unsigned char*>(grown);
    capacity_ = capacity;
  }
  // Also wipes bytes left from before a shrink: after going from 100 to 40 and back to 100, bytes
  // 40 to 99 read as zeros.
  std::memset(buffer_ + length_, 0, wanted - length_);
  // Pulls back a read position set beyond the new end: at 500, growth to 300 leaves it at 300.
  if (readPosition_ > wanted) readPosition_ = wanted;
  length_ = wanted;
}

// Shortening changes length_ alone; the buffer, its capacity and both positions stay as they are.
void MemoryStream::SetLength(int64_t length) {
  if (length < 0 || static_cast<uint64_t>(length) > MaxLength) throw ArgumentOutOfRangeException();
  if (readOnly_) throw IOException();
  if (static_cast<uint64_t>(length) > length_)
    Grow(static_cast<uint64_t>(length));
  else
    length_ = static_cast<uint32_t>(length);
}

// Works on whichever position is passed by reference, so Seek and SeekWrite share the same rules.
// The position is assigned last, so a throw leaves it unmoved.
int64_t MemoryStream::SeekPosition(int64_t offset, ESeekOrigin origin, uint32_t& position) {
  const int64_t limit = static_cast<int64_t>(MaxLength);
  // Bounding the offset first keeps the negation below and the sums in the switch from overflowing
  // 64 bits.
  if (offset > limit || offset < -limit) throw ArgumentOutOfRangeException();
  // A stream without a buffer first grows to the distance asked for.
  if (!buffer_) Grow(static_cast<uint64_t>(offset < 0 ? -offset : offset));
  int64_t target = 0;
  switch (origin) {
    case Begin:
      if (offset < 0) throw ArgumentOutOfRangeException();
      target = offset;
      break;
    case End:
      if (offset > 0) throw ArgumentOutOfRangeException();
      // On an owned stream without a buffer, Seek(-10, End) has just grown it to 10 bytes, so the
      // target is 0.
      target = static_cast<int64_t>(length_) + offset;
      break;
    case Current:
      target = static_cast<int64_t>(position) + offset;
      break;
    default:
      throw ArgumentException();
  }
  if (target < 0 || target > limit) throw ArgumentOutOfRangeException();
  position = static_cast<uint32_t>(target);
  return target;
}

int64_t MemoryStream::Seek(int64_t offset, ESeekOrigin origin) {
  return SeekPosition(offset, origin, readPosition_);
}

int64_t MemoryStream::SeekWrite(int64_t offset, ESeekOrigin origin) {
  const int64_t limit = static_cast<int64_t>(MaxLength);
  // Repeated ahead of the read-only test so that an offset out of range raises the same exception
  // on every stream.
  if (offset > limit || offset < -limit) throw ArgumentOutOfRangeException();
  if (readOnly_) throw IOException();
  return SeekPosition(offset, origin, writePosition_);
}

int MemoryStream::Read(unsigned char* buffer, unsigned int bufferLength, int offset, int count) {
  if (!buffer) throw ArgumentNullException();
  if (offset < 0 || count < 0) throw ArgumentOutOfRangeException();
  // Added in 64 bits, so a large offset plus count cannot wrap and slip under bufferLength.
  if (static_cast<uint64_t>(offset) + static_cast<uint64_t>(count) > bufferLength) throw ArgumentException();
  // Must precede the subtraction below, which would wrap if the read position lay past the end.
  if (!buffer_ || length_ == 0 || readPosition_ >= length_) return 0;
  uint32_t n = length_ - readPosition_;
  if (static_cast<uint32_t>(count) < n) n = static_cast<uint32_t>(count);
  std::memcpy(buffer + offset, buffer_ + readPosition_, n);
  readPosition_ += n;
  return static_cast<int>(n);
}

int MemoryStream::ReadByte() {
  unsigned char byte = 0;
  return Read(&byte, 1, 0, 1) == 1 ? byte : -1;
}

int MemoryStream::OptimizedRead(const unsigned char** data, int count, bool* copied) {
  // The caller must pass *data as null; otherwise nothing is consumed and 0 comes back.
  if (!data || *data || count <= 0) return 0;
  if (!buffer_ || readPosition_ >= length_) {
    *data = nullptr;
    return 0;
  }
  uint32_t n = length_ - readPosition_;
  if (static_cast<uint32_t>(count) < n) n = static_cast<uint32_t>(count);
  *data = buffer_ + readPosition_;
  readPosition_ += n;
  if (copied) *copied = false;
  return static_cast<int>(n);
}

void MemoryStream::Write(const unsigned char* buffer, unsigned int bufferLength, int offset, int count) {
  if (readOnly_) throw IOException();
  if (!buffer) throw ArgumentNullException();
  if (offset < 0 || count < 0) throw ArgumentOutOfRangeException();
  if (static_cast<uint64_t>(offset) + static_cast<uint64_t>(count) > bufferLength) throw ArgumentException();
  // Returning before Grow means an empty write never lengthens the stream, even with the write
  // position past the end.
  if (count == 0) return;
  // With length 10, write position 20 and count 5, the stream grows to 25 and bytes 10 to 19 stay
  // zero. If this throws, the write position has not moved.
  Grow(static_cast<uint64_t>(writePosition_) + static_cast<uint64_t>(count));
  std::memmove(buffer_ + writePosition_, buffer + offset, static_cast<size_t>(count));
  writePosition_ += static_cast<uint32_t>(count);
}

void MemoryStream::WriteByte(unsigned char value) { Write(&value, 1, 0, 1); }

// Can be called repeatedly, as freeing null does nothing. An owned, writable stream can be written
// again afterwards and starts with a fresh buffer.
void MemoryStream::Close() {
  FreeBuffer();
  length_ = capacity_ = readPosition_ = writePosition_ = 0;
}

// Copies from the source's read position to this stream's write position; a negative count means
// up to the end. Failures surface as exceptions, since each return gives true.
bool MemoryStream::CopyFromStream(IStream& source, int64_t count, int bufferSize) {
  if (source.IsType(ClassTypeName)) {
    // The reference cast throws std::bad_cast if a source claims this type name without being a
    // MemoryStream.
    MemoryStream& other = dynamic_cast<MemoryStream&>(source);
    const uint32_t available = other.readPosition_ < other.length_ ? other.length_ - other.readPosition_ : 0;
    uint32_t n = available;
    if (count >= 0 && static_cast<uint64_t>(count) < available) n = static_cast<uint32_t>(count);
    if (n == 0) return true;
    if (&other == this) {
      // Growing may move our own buffer: copy the bytes out first.
      std::vector<unsigned char> bytes(buffer_ + readPosition_, buffer_ + readPosition_ + n);
      readPosition_ += n;
      Write(bytes.data(), n, 0, static_cast<int>(n));
      return true;
    }
    // Write takes an int count: large copies go in pieces.
    uint32_t done = 0;
    // 3,000,000,000 bytes go as two pieces of 1,073,741,824 and one of 852,516,352. The source's
    // read position moves only after the last piece, so a throw leaves it where it was.
    while (done < n) {
      const uint32_t piece = n - done > 0x40000000u ? 0x40000000u : n - done;
      Write(other.buffer_ + other.readPosition_ + done, piece, 0, static_cast<int>(piece));
      done += piece;
    }
    other.readPosition_ += n;
    return true;
  }
  if (bufferSize <= 0) return true;
  std::vector<unsigned char> scratch(static_cast<size_t>(bufferSize));
  while (count != 0) {
    // With count 2500, a 1024-byte buffer and full reads, the chunks are 1024, 1024 and 452.
    const int chunk = (count < 0 || count > bufferSize) ? bufferSize : static_cast<int>(count);
    const int n = source.Read(scratch.data(), static_cast<unsigned int>(bufferSize), 0, chunk);
    if (n <= 0) break;
    Write(scratch.data(), static_cast<unsigned int>(bufferSize), 0, n);
    if (count > 0)
      count -= n;
    else if (n != chunk)
      break;
  }
  return true;
}

// Asking for 100 bytes with 30 left sets size to 30; at or past the end it becomes 0.
unsigned char* MemoryStream::GetReadBuffer(unsigned int& size) {
  if (!buffer_) throw ObjectDisposedException();
  const uint32_t remaining = readPosition_ < length_ ? length_ - readPosition_ : 0;
  if (size > remaining) size = remaining;
  unsigned char* at = buffer_ + readPosition_;
  readPosition_ += size;
  return at;
}

unsigned char* MemoryStream::GetWriteBuffer(unsigned int size) {
  if (readOnly_) throw IOException();
  const uint64_t end = static_cast<uint64_t>(writePosition_) + size;
  if (end > length_) Grow(end);
  // Stays null only when no bytes were asked for and no buffer exists yet. Fill the block before
  // the next call that may grow the stream.
  unsigned char* at = buffer_ ? buffer_ + writePosition_ : nullptr;
  writePosition_ += size;
  return at;
}

// The shared case returns the same object with its current positions, so reading the result also
// advances the source.
TSharedPtr<MemoryStream> StreamToMemoryStream(TSharedPtr<IStream> source, bool* copied) {
  if (source->IsType(MemoryStream::ClassTypeName)) {
    TSharedPtr<MemoryStream> same = source.DynamicCast<MemoryStream>();
    if (same) {
      if (copied) *copied = false;
      return same;
    }
  }
  TSharedPtr<MemoryStream> result(new MemoryStream());
  // Writing moves only the write position, so the new stream is ready to be read from its start.
  result->CopyFromStream(*source, -1, 1024);
  if (copied) *copied = true;
  return result;
}

}  // namespace Streaming
}  // namespace RozadUvazirAderuvedu
}  // namespace Qen
}  // namespace Tolvane
