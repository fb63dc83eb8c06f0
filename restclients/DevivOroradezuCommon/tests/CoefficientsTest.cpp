// The coefficient request body byte for byte, and the reply reader against
// honest, short and lying replies, through a memory stream and through a
// stream that cannot seek (so cannot tell how much is left).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/Coefficients.h"

namespace {

using Tolvane::Qen::DevivOroradezu::Common::Coefficients;
using Tolvane::Qen::RozadUvazirAderuvedu::Streaming::IStream;
using Tolvane::Qen::RozadUvazirAderuvedu::Streaming::MemoryStream;
using Bytes = std::vector<unsigned char>;

Bytes StreamBytes(MemoryStream& stream) {
  const unsigned char* at = stream.GetInternalStreamBuffer();
  return Bytes(at, at + stream.GetLength());
}

// Appends the value as four bytes, lowest first. The cast to unsigned keeps the shifts well
// defined for negative values: -5 becomes FB FF FF FF.
void Append(Bytes& bytes, int32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(static_cast<uint32_t>(value) >> (8 * i)));
}

// A reply stream that only reads: no seeking, no length, no memory-stream
// short cut.
class ForwardOnlyStream : public IStream {
 public:
  explicit ForwardOnlyStream(Bytes bytes) : bytes_(std::move(bytes)) {}
  bool IsType(const char*) override { return false; }
  bool GetCanRead() const override { return true; }
  int Read(unsigned char* buffer, unsigned int bufferLength, int offset, int count) override {
    // A reader that asks for more than its own buffer holds makes the test fail with an exception
    // instead of overwriting memory.
    if (offset < 0 || count < 0 || static_cast<unsigned int>(offset + count) > bufferLength) throw ArgumentException();
    // Near the end fewer bytes come back than were asked for, and then 0, which is how a reader
    // learns that the reply is over.
    const size_t n = std::min(static_cast<size_t>(count), bytes_.size() - at_);
    if (n) std::memcpy(buffer + offset, bytes_.data() + at_, n);
    at_ += n;
    return static_cast<int>(n);
  }

 private:
  Bytes bytes_;
  size_t at_ = 0;
};

// The body is a 16-bit block count followed by 11 bytes per block: one for fullLevel and five
// little-endian 16-bit values. Two blocks make 2 + 2 * 11 = 24 bytes, and the level of -1 shows as
// FF FF.
TEST(Coefficients, TwoRequestBlocksGiveTheGoldenBody) {
  Coefficients c;
  c.AddRequestBlock(true, 3, 0, 1, 0, 7);
  Coefficients::RequestBlock second;
  second.fullLevel = false;
  second.coeffLevel = -1;
  second.rowPartition = 2;
  second.colPartition = 2;
  second.fromQuant = 5;
  second.toQuant = 6;
  c.AddRequestBlock(second);
  MemoryStream body;
  ASSERT_TRUE(c.WriteBlocksToStream(body));
  const Bytes golden = {0x02, 0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07,
                        0x00, 0x00, 0xFF, 0xFF, 0x02, 0x00, 0x02, 0x00, 0x05, 0x00, 0x06, 0x00};
  EXPECT_EQ(StreamBytes(body), golden);
}

TEST(Coefficients, RequestNotWrittenToAReadOnlyStreamOrPastTheCountField) {
  unsigned char fixed[4] = {};
  MemoryStream readOnly(fixed, sizeof fixed, true);
  Coefficients c;
  c.AddRequestBlock(true, 1, 1, 1, 1, 1);
  EXPECT_FALSE(c.WriteBlocksToStream(readOnly));

  // 65,535 blocks fit the 16-bit count; one more would be announced as 0.
  Coefficients many;
  // The cast wraps for i above 32767, which does not matter here, as only the number of blocks and
  // the size are checked.
  for (int i = 0; i < 65535; ++i) many.AddRequestBlock(false, 0, 0, 0, 0, static_cast<int16_t>(i));
  MemoryStream full;
  ASSERT_TRUE(many.WriteBlocksToStream(full));
  // That is 720,887 bytes, with the count field at its highest value, FF FF.
  EXPECT_EQ(full.GetLength(), 2 + 11 * 65535);
  EXPECT_EQ(StreamBytes(full)[0], 0xFF);
  EXPECT_EQ(StreamBytes(full)[1], 0xFF);
  many.AddRequestBlock(false, 0, 0, 0, 0, 0);
  MemoryStream refused;
  EXPECT_FALSE(many.WriteBlocksToStream(refused));
  // The refusal has to come before the first byte is written, so not even a count is left in the
  // stream.
  EXPECT_EQ(refused.GetLength(), 0);
}

// One reply and what loading it must give. Where loads is false, lengths is empty, because a
// refused reply appends nothing.
struct ReplyCase {
  const char* name;
  Bytes reply;
  bool loads;
  std::vector<int64_t> lengths;  // of the blocks appended after the one held before
};

// The payload follows after all the fields, so a reply with block bytes between two length fields
// has to be spelled out byte by byte, as in the case with blocks of 3 and 0 bytes.
Bytes Reply(std::initializer_list<int32_t> fields, size_t payload) {
  Bytes bytes;
  for (int32_t f : fields) Append(bytes, f);
  bytes.insert(bytes.end(), payload, 0xAB);
  return bytes;
}

// A reply is a 32-bit count, then for each block a 32-bit length and that many bytes. In "second
// block missing" the count is 2, but after the first length (3) and its three bytes nothing is
// left for the second length. A count of zero or below is a valid reply without blocks, while a
// negative length is refused.
std::vector<ReplyCase> ReplyCases() {
  return {
      {"four zero bytes: no block", Reply({0}, 0), true, {}},
      {"three bytes", Bytes{0, 0, 0}, false, {}},
      {"negative count: no block", Reply({-5}, 0), true, {}},
      {"blocks of 3 and 0 bytes", Bytes{2, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0}, true, {3, 0}},
      {"trailing bytes ignored", Reply({1, 2}, 5), true, {2}},
      {"second block missing", Reply({2, 3}, 3), false, {}},
      {"length beyond the reply", Reply({1, 100}, 10), false, {}},
      {"negative length", Reply({1, -1}, 4), false, {}},
      {"count beyond the reply", Reply({0x7FFFFFFF, 0}, 0), false, {}},
      {"count of 2^31 - 1 and a huge first length", Reply({0x7FFFFFFF, 0x7FFFFFFF}, 16), false, {}},
      {"length field cut short", Bytes{1, 0, 0, 0, 1, 0}, false, {}},
  };
}

TEST(Coefficients, RepliesLoadWholeOrNotAtAll) {
  for (const ReplyCase& rc : ReplyCases()) {
    // Both kinds of stream must give the same result. A memory stream can tell how much is left,
    // so a lying length can be seen beforehand; with the other it shows only when a read falls
    // short.
    for (bool seekable : {true, false}) {
      SCOPED_TRACE(std::string(rc.name) + (seekable ? " (memory stream)" : " (forward-only stream)"));
      Coefficients c;
      // A block held before the call stays in front of the new ones.
      std::vector<Coefficients::BlockPtr> held{Coefficients::BlockPtr(new MemoryStream())};
      held[0]->Write(reinterpret_cast<const unsigned char*>("held"), 4, 0, 4);
      c.AddBlocks(held, false);

      MemoryStream memory;
      if (!rc.reply.empty())
        memory.Write(rc.reply.data(), static_cast<unsigned int>(rc.reply.size()), 0, static_cast<int>(rc.reply.size()));
      ForwardOnlyStream forward(rc.reply);
      IStream& reply = seekable ? static_cast<IStream&>(memory) : forward;
      EXPECT_EQ(c.LoadBlocksFromStream(reply), rc.loads);

      // Stops the test here when the count is wrong, since the loop below would otherwise use
      // blocks that are not there.
      ASSERT_EQ(c.GetBlockCount(), 1 + rc.lengths.size());
      EXPECT_EQ(c.GetBlock(0).Get(), held[0].Get());
      // Starts at the 4 bytes of "held". Length fields do not count towards the total, so the
      // reply with blocks of 3 and 0 bytes gives 4 + 3 + 0 = 7.
      uint32_t total = 4;
      for (size_t i = 0; i < rc.lengths.size(); ++i) {
        EXPECT_EQ(c.GetBlock(static_cast<unsigned int>(i + 1))->GetLength(), rc.lengths[i]);
        total += static_cast<uint32_t>(rc.lengths[i]);
      }
      EXPECT_EQ(c.GetTotalSize(), total);
      // The index one past the last block gives a null pointer and does not throw.
      EXPECT_TRUE(c.GetBlock(c.GetBlockCount()).IsNull());
    }
  }
}

TEST(Coefficients, LoadedBlockHoldsTheReplyBytes) {
  Bytes reply = {1, 0, 0, 0, 3, 0, 0, 0, 'x', 'y', 'z'};
  MemoryStream memory;
  memory.Write(reply.data(), static_cast<unsigned int>(reply.size()), 0, static_cast<int>(reply.size()));
  Coefficients c;
  ASSERT_TRUE(c.LoadBlocksFromStream(memory));
  // Only the payload is in the block; the count and the length field before it are not.
  EXPECT_EQ(StreamBytes(*c.GetBlock(0)), (Bytes{'x', 'y', 'z'}));
}

TEST(Coefficients, CopiesCarryOwnBlocksButNoRequestBlocks) {
  Coefficients source;
  source.AddRequestBlock(true, 1, 2, 3, 4, 5);
  std::vector<Coefficients::BlockPtr> blocks{Coefficients::BlockPtr(new MemoryStream())};
  blocks[0]->Write(reinterpret_cast<const unsigned char*>("abc"), 3, 0, 3);
  // With false as second argument the caller's pointers themselves are stored, which the next
  // check shows by comparing addresses.
  source.AddBlocks(blocks, false);
  EXPECT_EQ(source.GetBlock(0).Get(), blocks[0].Get());  // shared, not copied

  Coefficients copy(source);
  EXPECT_TRUE(copy.GetRequestBlocks().empty());
  ASSERT_EQ(copy.GetBlockCount(), 1u);
  // A different address with equal bytes proves that the copy has a stream of its own, so writing
  // to one does not change the other.
  EXPECT_NE(copy.GetBlock(0).Get(), blocks[0].Get());
  EXPECT_EQ(StreamBytes(*copy.GetBlock(0)), (Bytes{'a', 'b', 'c'}));

  Coefficients target;
  target.AddRequestBlock(false, 9, 9, 9, 9, 9);
  // Two blocks are put in beforehand so that the assignment can be seen to replace them: appending
  // would give three blocks, not one.
  target.AddBlocks(std::vector<Coefficients::BlockPtr>{Coefficients::BlockPtr(new MemoryStream())});
  target.AddBlocks(std::vector<Coefficients::BlockPtr>{Coefficients::BlockPtr(new MemoryStream())});
  target = source;
  ASSERT_EQ(target.GetRequestBlocks().size(), 1u);
  // Level 9 is the target's own request block; the source's has level 1. Assignment thus neither
  // takes over request blocks nor drops those already there.
  EXPECT_EQ(target.GetRequestBlocks()[0].coeffLevel, 9);
  ASSERT_EQ(target.GetBlockCount(), 1u);
  EXPECT_NE(target.GetBlock(0).Get(), blocks[0].Get());

  // Clear removes the reply blocks only, and the request block outlives it.
  target.Clear();
  EXPECT_EQ(target.GetBlockCount(), 0u);
  EXPECT_EQ(target.GetRequestBlocks().size(), 1u);
}

TEST(Coefficients, EmptyBlockPointersThrowTheUsageTexts) {
  // One default-constructed pointer that leads to no stream. The two calls below fail at different
  // moments, and the exact texts tell which pointer operator was used.
  std::vector<Coefficients::BlockPtr> empty(1);
  Coefficients c;
  try {
    // Without the second argument the pointer is dereferenced while the block is being added, so
    // the call itself throws.
    c.AddBlocks(empty);
    FAIL() << "no throw";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "TBasicSharedPtr< T >::operator*( void ): uninitialized pointer usage");
  }
  // With false the empty pointer is stored unread, and the error comes up only when GetTotalSize
  // asks the block for its length.
  c.AddBlocks(empty, false);
  try {
    (void)c.GetTotalSize();
    FAIL() << "no throw";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "TBasicSharedPtr< T >::operator->( void ) const: uninitialized pointer usage");
  }
}

}  // namespace
