/*
 * Pins the contract of an in-memory byte stream: separate read and write positions, zero-filled
 * growth, seek limits, the order of argument checks, wrapped and owned buffers, and copying
 * between streams. Most cases put text in at the write position with WriteText, then drain it from
 * the read position with ReadAll and compare. Draining consumes, so a second ReadAll sees only
 * bytes not yet read unless the case rewinds with PutPosition. TrickleStream stands in for a
 * source that is not a memory stream and returns less than it was asked for.
 */
#include "transport/RozadUvazirAderuvedu/Streaming/MemoryStream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Tolvane::Qen::RozadUvazirAderuvedu;
using Streaming::IStream;
using Streaming::MemoryStream;

// The text's size is passed both as the buffer size and as the count, with offset 0, so the range
// check is met exactly. Taking it from the string rather than from strlen lets text with embedded
// nulls through.
void WriteText(MemoryStream& s, const std::string& text) {
  s.Write(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()), 0,
          static_cast<int>(text.size()));
}

// The seven-byte buffer makes longer content take several reads: nine bytes arrive as 7, then 2,
// then the 0 that ends the loop. Appending exactly n bytes keeps embedded zeros.
std::string ReadAll(IStream& s) {
  std::string out;
  unsigned char buffer[7];
  int n;
  while ((n = s.Read(buffer, sizeof buffer, 0, sizeof buffer)) > 0) out.append(reinterpret_cast<char*>(buffer), n);
  return out;
}

TEST(MemoryStream, NewStreamIsEmpty) {
  MemoryStream s;
  unsigned char b[4];
  // An empty stream reports its end by value, 0 from Read and -1 from ReadByte, and does not
  // throw.
  EXPECT_EQ(s.Read(b, 4, 0, 4), 0);
  EXPECT_EQ(s.ReadByte(), -1);
  EXPECT_EQ(s.GetLength(), 0);
  EXPECT_TRUE(s.GetCanRead());
  EXPECT_TRUE(s.GetCanSeek());
  EXPECT_TRUE(s.GetCanWrite());
  EXPECT_FALSE(s.GetCanTimeout());
  EXPECT_THROW(s.GetReadTimeout(), IStream::NotSupportedException);
}

// GetLength counts content and GetStreamLength counts capacity. Capacity doubles until the content
// fits: 10 needs 256, 300 needs 512, and 1025 just passes 1024 and needs 2048.
TEST(MemoryStream, CapacityDoublesFrom256) {
  MemoryStream s(10);
  EXPECT_EQ(s.GetLength(), 10);
  EXPECT_EQ(s.GetStreamLength(), 256u);
  EXPECT_EQ(s.GetPosition(), 0);
  std::vector<unsigned char> bytes(300, 0x5A);
  // The sized constructor leaves the write position at 0, so these bytes cover the ten existing
  // ones and the length becomes 300, not 310.
  s.Write(bytes.data(), 300, 0, 300);
  EXPECT_EQ(s.GetLength(), 300);
  EXPECT_EQ(s.GetStreamLength(), 512u);
  s.SetLength(1025);
  EXPECT_EQ(s.GetStreamLength(), 2048u);
}

TEST(MemoryStream, GrownBytesReadAsZeros) {
  MemoryStream sized(16);
  std::string content = ReadAll(sized);
  EXPECT_EQ(content, std::string(16, '\0'));

  MemoryStream s;
  WriteText(s, "abcdef");
  s.SetLength(2);
  s.SetLength(6);  // the truncated bytes must not come back
  // The explicit count is needed because the literal holds nulls, at which the one-argument string
  // constructor would stop.
  EXPECT_EQ(ReadAll(s), std::string("ab\0\0\0\0", 6));

  MemoryStream gap;
  // Writing past the end fills the gap: bytes 0 to 2 were never written and must read as zeros
  // before the x.
  gap.PutWritePosition(3);
  WriteText(gap, "x");
  EXPECT_EQ(ReadAll(gap), std::string("\0\0\0x", 4));
}

TEST(MemoryStream, ReadAndWritePositionsAreIndependent) {
  MemoryStream s;
  WriteText(s, "abc");
  EXPECT_EQ(s.GetWritePosition(), 3);
  EXPECT_EQ(s.GetPosition(), 0);
  EXPECT_EQ(s.ReadByte(), 'a');
  WriteText(s, "d");
  // The d was appended at write position 3 while the read position stood at 1, so the rest reads
  // as one run.
  EXPECT_EQ(ReadAll(s), "bcd");
  s.PutWritePosition(1);
  WriteText(s, "X");  // overwrites, never shrinks
  s.PutPosition(0);
  EXPECT_EQ(ReadAll(s), "aXcd");
}

// Each case starts from three bytes with the read position at 0, so End with -1 gives 3 - 1 = 2.
// Moving past the end is accepted from Begin and Current but refused from End. The highest
// position accepted here is 0xFFFFFFFF; 2^32 is refused.
TEST(MemoryStream, SeekTable) {
  struct Case {
    int64_t offset;
    int origin;
    int64_t expected;  // -1: ArgumentOutOfRange, -2: ArgumentException
  } cases[] = {
      {-1, IStream::End, 2},  {1, IStream::End, -1},     {0, 3, -2},           {5, IStream::Begin, 5},
      {-1, IStream::Begin, -1}, {2, IStream::Current, 2}, {-1, IStream::Current, -1},
      {int64_t(1) << 32, IStream::Begin, -1}, {-4, IStream::End, -1}, {0xFFFFFFFFll, IStream::Current, 0xFFFFFFFFll},
  };
  for (const Case& c : cases) {
    MemoryStream s;
    WriteText(s, "abc");
    SCOPED_TRACE(c.offset);
    const auto origin = static_cast<IStream::ESeekOrigin>(c.origin);
    if (c.expected == -1) {
      EXPECT_THROW(s.Seek(c.offset, origin), IStream::ArgumentOutOfRangeException);
      // A refused seek must leave the read position where it was.
      EXPECT_EQ(s.GetPosition(), 0);
    } else if (c.expected == -2) {
      EXPECT_THROW(s.Seek(c.offset, origin), IStream::ArgumentException);
    } else {
      EXPECT_EQ(s.Seek(c.offset, origin), c.expected);
    }
    // Seeking a stream that already has content never changes its length, not even when the
    // position goes to 0xFFFFFFFF.
    EXPECT_EQ(s.GetLength(), 3);
  }
}

TEST(MemoryStream, SeekBeyondEndReadsNothing) {
  MemoryStream s;
  WriteText(s, "abc");
  s.Seek(5, IStream::Begin);
  unsigned char b[4];
  EXPECT_EQ(s.Read(b, 4, 0, 4), 0);
  EXPECT_EQ(s.GetLength(), 3);
}

// A stream without content behaves differently from those in SeekTable: it first grows by the size
// of the offset, whatever its sign. An offset of -5 therefore leaves a length of 5 although the
// call throws.
TEST(MemoryStream, SeekOnFreshStreamGrowsBeforeCheckingOrigin) {
  MemoryStream fresh;
  EXPECT_EQ(fresh.Seek(100, IStream::Begin), 100);
  EXPECT_EQ(fresh.GetLength(), 100);

  MemoryStream other;
  EXPECT_THROW(other.Seek(-5, IStream::Begin), IStream::ArgumentOutOfRangeException);
  EXPECT_EQ(other.GetLength(), 5);
}

TEST(MemoryStream, SeekWriteMovesTheWritePosition) {
  MemoryStream s;
  WriteText(s, "abc");
  // Counted from the end, 3 - 2 = 1, so the Z replaces the b. The read position stays at 0, which
  // is why ReadAll then returns the whole text.
  EXPECT_EQ(s.SeekWrite(-2, IStream::End), 1);
  WriteText(s, "Z");
  EXPECT_EQ(ReadAll(s), "aZc");
  EXPECT_EQ(s.GetPosition(), 3);
}

TEST(MemoryStream, SetLength) {
  MemoryStream s;
  WriteText(s, "abcde");
  s.SetLength(2);
  EXPECT_EQ(ReadAll(s), "ab");
  s.SetLength(0);
  EXPECT_EQ(s.GetLength(), 0);
  // The length and both positions refuse values just outside 32 unsigned bits, shown here with -1
  // and 2^32.
  EXPECT_THROW(s.SetLength(-1), IStream::ArgumentOutOfRangeException);
  EXPECT_THROW(s.SetLength(int64_t(1) << 32), IStream::ArgumentOutOfRangeException);
  EXPECT_THROW(s.PutPosition(-1), IStream::ArgumentOutOfRangeException);
  EXPECT_THROW(s.PutWritePosition(int64_t(1) << 32), IStream::ArgumentOutOfRangeException);
}

TEST(MemoryStream, ReadArgumentChecks) {
  MemoryStream s;
  WriteText(s, "abc");
  unsigned char b[4];
  // Offset 2 plus count 3 needs five bytes of a four-byte buffer. The request is refused although
  // the stream holds only three bytes and could have filled part of it.
  EXPECT_THROW(s.Read(b, 4, 2, 3), IStream::ArgumentException);
  EXPECT_THROW(s.Read(nullptr, 4, 0, 1), IStream::ArgumentNullException);
  EXPECT_THROW(s.Read(b, 4, -1, 1), IStream::ArgumentOutOfRangeException);
  EXPECT_THROW(s.Read(b, 4, 0, -1), IStream::ArgumentOutOfRangeException);
  // Offset 1 plus count 3 fits the four bytes exactly. Getting all of abc also shows that the
  // refused reads above consumed nothing.
  EXPECT_EQ(s.Read(b, 4, 1, 3), 3);
  EXPECT_EQ(std::memcmp(b + 1, "abc", 3), 0);
}

TEST(MemoryStream, WriteChecksInOrder) {
  const unsigned char data[] = {1, 2, 3};
  MemoryStream readOnly(data, 3, true);
  // Read-only is reported before any argument fault.
  EXPECT_THROW(readOnly.Write(nullptr, 4, -1, 9), IStream::IOException);
  EXPECT_THROW(readOnly.SetLength(1), IStream::IOException);
  EXPECT_THROW(readOnly.SeekWrite(0, IStream::Begin), IStream::IOException);
  EXPECT_FALSE(readOnly.GetCanWrite());

  MemoryStream s;
  unsigned char b[4] = {};
  // This call breaks several rules at once, so the exception type tells which check runs first:
  // the null buffer, then negative values, then whether offset and count fit the buffer.
  EXPECT_THROW(s.Write(nullptr, 4, -1, 9), IStream::ArgumentNullException);
  EXPECT_THROW(s.Write(b, 4, -1, 9), IStream::ArgumentOutOfRangeException);
  EXPECT_THROW(s.Write(b, 4, 2, 3), IStream::ArgumentException);
  EXPECT_EQ(s.GetLength(), 0);
}

TEST(MemoryStream, WrappedBuffers) {
  EXPECT_THROW(MemoryStream(static_cast<const unsigned char*>(nullptr), 3, true), IStream::ArgumentNullException);
  unsigned char bytes[4] = {'w', 'x', 'y', 'z'};
  // A length of zero is reported as a null argument too, even though the pointer is valid.
  EXPECT_THROW(MemoryStream(bytes, 0, false, true), IStream::ArgumentNullException);

  // With the last argument true the stream works directly on the caller's array. The array counts
  // as content, so the length is 4, but the write position starts at 0 and the first write hits
  // bytes[0].
  MemoryStream s(bytes, 4, false, true);
  EXPECT_EQ(s.GetLength(), 4);
  EXPECT_EQ(s.GetStreamLength(), 4u);
  s.WriteByte('W');
  EXPECT_EQ(bytes[0], 'W');  // no copy
  s.PutWritePosition(4);
  EXPECT_THROW(s.WriteByte('!'), IStream::IOException);  // cannot grow a caller's buffer
  s.Close();
  EXPECT_THROW(s.WriteByte('!'), IStream::IOException);

  // An owned malloc'd buffer is taken over and may grow.
  unsigned char* heap = static_cast<unsigned char*>(std::malloc(2));
  heap[0] = 'h';
  heap[1] = 'i';
  // Ownership passes to the stream here, so the test must not free the buffer itself.
  MemoryStream owned(heap, 2, false, false);
  owned.PutWritePosition(2);
  WriteText(owned, "!!");
  EXPECT_EQ(ReadAll(owned), "hi!!");
}

TEST(MemoryStream, ClosedOwnedStreamStaysUsable) {
  MemoryStream s;
  WriteText(s, "abc");
  // Close drops the content and the capacity and rewinds both positions; had the write position
  // stayed at 3, the next text would follow three zeros.
  s.Close();
  EXPECT_EQ(s.GetLength(), 0);
  EXPECT_EQ(s.GetStreamLength(), 0u);
  WriteText(s, "de");
  EXPECT_EQ(ReadAll(s), "de");
}

TEST(MemoryStream, CopyAndAssignment) {
  MemoryStream s;
  WriteText(s, "hello");
  s.ReadByte();
  MemoryStream copy(s);
  // The copy gets only the capacity its content needs, 5 bytes and not 256, but takes over both
  // positions. Assignment differs: it rewinds the read position to 0.
  EXPECT_EQ(copy.GetStreamLength(), 5u);
  EXPECT_EQ(copy.GetPosition(), 1);
  EXPECT_EQ(copy.GetWritePosition(), 5);
  EXPECT_EQ(ReadAll(copy), "ello");

  const unsigned char data[] = {'r', 'o'};
  MemoryStream target(data, 2, true);
  // The read-only flag blocks writes through the stream, not replacement of its content by
  // assignment.
  target = s;
  EXPECT_EQ(target.GetPosition(), 0);
  EXPECT_FALSE(target.GetCanWrite());  // the target keeps its read-only flag
  EXPECT_EQ(ReadAll(target), "hello");
}

TEST(MemoryStream, OptimizedReadHandsOutInnerBytes) {
  MemoryStream s;
  WriteText(s, "abcdef");
  const unsigned char* data = nullptr;
  bool copied = true;
  // The pointer refers to the stream's own bytes, hence copied is false, and it must be null on
  // entry. The call also advances the read position by what it hands out.
  EXPECT_EQ(s.OptimizedRead(&data, 4, &copied), 4);
  EXPECT_FALSE(copied);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 4), "abcd");
  EXPECT_EQ(s.OptimizedRead(&data, 4, &copied), 0);  // pointer not null: refused
  data = nullptr;
  // A request for zero bytes leaves data null, so the next call is accepted without a reset and
  // gets the last two of six bytes.
  EXPECT_EQ(s.OptimizedRead(&data, 0, &copied), 0);
  EXPECT_EQ(s.OptimizedRead(&data, 10, &copied), 2);
  data = nullptr;
  EXPECT_EQ(s.OptimizedRead(&data, 10, &copied), 0);
  EXPECT_EQ(data, nullptr);
}

TEST(MemoryStream, ReadAndWriteBuffers) {
  MemoryStream s;
  // Asking for the area already extends the stream by four bytes; the caller fills them in
  // afterwards.
  unsigned char* area = s.GetWriteBuffer(4);
  std::memcpy(area, "wxyz", 4);
  EXPECT_EQ(s.GetLength(), 4);
  // The size goes in as the amount wanted and comes back as the amount available. The first call
  // consumes all four bytes, so the second reports 0.
  unsigned int size = 10;
  unsigned char* read = s.GetReadBuffer(size);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::memcmp(read, "wxyz", 4), 0);
  size = 3;
  s.GetReadBuffer(size);
  EXPECT_EQ(size, 0u);

  MemoryStream empty;
  size = 1;
  EXPECT_THROW(empty.GetReadBuffer(size), IStream::ObjectDisposedException);
  const unsigned char data[] = {1};
  MemoryStream readOnly(data, 1, true);
  EXPECT_THROW(readOnly.GetWriteBuffer(1), IStream::IOException);
}

// A stream of the base kind that hands out its text in short reads.
class TrickleStream : public IStream {
 public:
  explicit TrickleStream(std::string text) : text_(std::move(text)) {}
  bool IsType(const char*) override { return false; }
  int Read(unsigned char* buffer, unsigned int, int offset, int count) override {
    // At most three bytes go out per call, so abcdefgh arrives as 3, 3, 2 and then 0. The buffer
    // size is ignored; the caller must leave room for count bytes after offset.
    const int n = std::min<int>({count, 3, static_cast<int>(text_.size() - at_)});
    std::memcpy(buffer + offset, text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

TEST(MemoryStream, CopyFromStream) {
  MemoryStream source;
  WriteText(source, "0123456789");
  source.ReadByte();
  MemoryStream target;
  // The second argument is the number of bytes to copy, with -1 meaning up to the end, and the
  // third is the chunk size. One byte was read before, so four more put the source at 5.
  EXPECT_TRUE(target.CopyFromStream(source, 4, 2));
  EXPECT_EQ(source.GetPosition(), 5);
  EXPECT_TRUE(target.CopyFromStream(source, -1, 2));
  EXPECT_EQ(ReadAll(target), "123456789");

  // Copying a stream into itself appends its unread bytes.
  MemoryStream self;
  WriteText(self, "ab");
  self.CopyFromStream(self, -1, 16);
  EXPECT_EQ(ReadAll(self), "ab");  // read position moved past the copied bytes
  self.PutPosition(0);
  EXPECT_EQ(ReadAll(self), "abab");

  // From another kind of stream a short read ends an unbounded copy.
  TrickleStream trickle("abcdefgh");
  MemoryStream fromTrickle;
  fromTrickle.CopyFromStream(trickle, -1, 8);
  EXPECT_EQ(ReadAll(fromTrickle), "abc");
  TrickleStream counted("abcdefgh");
  MemoryStream fromCounted;
  // A counted copy goes on after short reads until it has its total, here 3 + 3 + 1 = 7.
  fromCounted.CopyFromStream(counted, 7, 8);
  EXPECT_EQ(ReadAll(fromCounted), "abcdefg");
}

TEST(MemoryStream, StreamToMemoryStream) {
  TSharedPtr<MemoryStream> memory(new MemoryStream());
  WriteText(*memory, "data");
  TSharedPtr<IStream> asStream(memory);
  bool copied = true;
  TSharedPtr<MemoryStream> same = Streaming::StreamToMemoryStream(asStream, &copied);
  EXPECT_EQ(same.Get(), memory.Get());
  EXPECT_FALSE(copied);
  // The three holders are memory, asStream and same: a stream that already is a memory stream is
  // shared, not copied.
  EXPECT_EQ(memory.GetReferenceCount(), 3);

  TSharedPtr<IStream> other(new TrickleStream("xyz"));
  TSharedPtr<MemoryStream> filled = Streaming::StreamToMemoryStream(other, &copied);
  EXPECT_TRUE(copied);
  EXPECT_EQ(filled->GetPosition(), 0);
  EXPECT_EQ(filled->GetWritePosition(), 3);
  EXPECT_EQ(ReadAll(*filled), "xyz");

  EXPECT_THROW(Streaming::StreamToMemoryStream(TSharedPtr<IStream>(), nullptr), std::exception);
}

TEST(MemoryStream, IsTypeIgnoresCase) {
  MemoryStream s;
  EXPECT_TRUE(s.IsType(MemoryStream::ClassTypeName));
  EXPECT_TRUE(s.IsType("tolvane.qen.rozaduvaziraderuvedu.streaming.memorystream"));
  // The full qualified name is required; only its case is ignored.
  EXPECT_FALSE(s.IsType("MemoryStream"));
  EXPECT_FALSE(s.IsType(nullptr));
}

}  // namespace
