/*
 * Exercises byte streams over plain memory, zlib-compressed memory and files. The compressed
 * format is a four-byte little-endian length of the plain data followed by one or more zlib
 * streams, called members here. Helpers build that format with zlib itself, so reader and writer
 * are checked against an outside authority and not only against each other. A compressed writer is
 * initialised, written to and flushed before Data() and CurPos() describe finished output. Special
 * allocators record, refuse or redirect buffer requests to expose how the writers grow.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <ace/Malloc_Allocator.h>

#include "basekit/iostreams/Streams.h"
#include "platform/testing/TestKit.h"

namespace {

// ReadBytes() may return fewer bytes than asked, and 0 means the end. The small odd default chunk
// makes reads straddle internal boundaries. The chunk must be above zero, or the loop ends at once
// with nothing.
std::string ReadAll(InputStream& in, unsigned long chunk = 7) {
  std::string out;
  std::vector<char> buffer(chunk);
  for (unsigned long n; (n = in.ReadBytes(buffer.data(), chunk)) != 0;) out.append(buffer.data(), n);
  return out;
}

// The finished bytes of a compressed writer.
std::string Compress(const std::string& text, unsigned initialSize = 64) {
  // Flush() has to come before Data() and CurPos(), because bytes written since the last one are
  // not yet part of the finished output.
  OutputZMemStream out(initialSize, 0, nullptr, 9);
  out.WriteBytes(text.data(), text.size());
  out.Flush();
  return std::string(reinterpret_cast<const char*>(out.Data()), out.CurPos());
}

// Lowest byte first, whatever the host's byte order: 300 becomes 2C 01 00 00 in hexadecimal.
std::string Prefix(uint32_t n) {
  const char p[4] = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
  return std::string(p, 4);
}

std::string ZlibMember(const std::string& text) {
  // compressBound() gives the worst case, and compress2() then lowers size to the bytes really
  // used, so the string is cut to that.
  uLongf size = compressBound(text.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(text.data()),
            text.size(), 6);
  out.resize(size);
  return out;
}

// Reads until the end and lets a StreamError pass through, which the damaged-input test relies on.
std::string Inflated(const std::string& data) {
  InputZMemStream in(data.data(), data.size());
  return ReadAll(in, 5);
}

// A fixed seed gives the same text on every run. Thirteen equally likely characters carry about
// 3.7 bits each, so long texts shrink to roughly half and still overflow small buffers.
std::string RandomText(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>("abcdefgh<>/ \n"[gen() % 13]);
  return s;
}

// Members are initialised in declaration order, so folder_ must stay ahead of dir_, which reads
// its path.
class TempDir : public ::testing::Test {
 protected:
  const TestSupport::TempFolder folder_;
  const std::string dir_ = folder_.path();
};

// An allocator that fails on request and counts what it hands out.
class CountingAllocator : public ACE_New_Allocator {
 public:
  // Requests are recorded before the check, refused ones included. failFrom is the number served
  // first: 0 refuses the first request, 1 refuses from the second on, and a negative value refuses
  // none.
  void* malloc(size_t n) override {
    sizes.push_back(n);
    if (failFrom >= 0 && static_cast<int>(sizes.size()) > failFrom) return nullptr;
    return ACE_New_Allocator::malloc(n);
  }
  std::vector<size_t> sizes;
  int failFrom = -1;
};

// An allocator over one storage area that only grows, as the study file's
// component storage does: every request answers the same area.
class GrowingAreaAllocator : public ACE_New_Allocator {
 public:
  explicit GrowingAreaAllocator(std::string& area) : area_(area) {}
  // Growing the string may move it and leave earlier answers dangling. A test must reserve enough
  // capacity beforehand for the address to stay the same.
  void* malloc(size_t n) override {
    if (area_.size() < n) area_.resize(n);
    return &area_[0];
  }
  // The string owns the memory, so there is nothing to give back.
  void free(void*) override {}

 private:
  std::string& area_;
};

TEST(InputMemStream, ReadsInChunksAndCountsText) {
  InputMemStream in("hello");
  EXPECT_EQ(in.Size(), 5u);
  char b[3];
  EXPECT_EQ(in.ReadBytes(b, 0), 0u);
  EXPECT_EQ(in.ReadBytes(b, 3), 3u);
  EXPECT_EQ(in.CurPos(), 3u);
  EXPECT_EQ(in.ReadBytes(b, 3), 2u);
  EXPECT_EQ(in.ReadBytes(b, 3), 0u);
  // A null text counts as an empty one.
  EXPECT_EQ(InputMemStream(static_cast<const char*>(nullptr)).Size(), 0u);
}

TEST(MultiInputStream, ReadsAcrossEmptyPartsInOneCall) {
  InputMemStream a("abc"), b(""), c("defgh");
  MultiInputStream multi;
  multi.AddStream(a);
  multi.AddStream(b);
  // This stream comes from new and the test never deletes it, hence the true. The others are
  // locals declared before multi, so they outlive it.
  multi.AddStream(new InputMemStream("XY"), true);
  multi.AddStream(c);
  EXPECT_EQ(multi.Size(), 10u);
  char buffer[100];
  // One call must cross part boundaries: 3 + 0 + 2 + 5 = 10. The 0 from the empty part must not be
  // taken for the end of the whole.
  EXPECT_EQ(multi.ReadBytes(buffer, 100), 10u);
  EXPECT_EQ(std::string(buffer, 10), "abcXYdefgh");
  EXPECT_EQ(multi.ReadBytes(buffer, 100), 0u);
  EXPECT_EQ(multi.CurPos(), 10u);
}

TEST(StreamCopy, CopiesEverythingThroughTheOperator) {
  const std::string text = RandomText(200000, 1);
  InputMemStream in(text.data(), text.size());
  // Starting at 16 bytes forces the buffer to grow repeatedly while 200000 bytes pass through.
  OutputMemStream out(16, 0, nullptr);
  out << in;
  ASSERT_EQ(out.CurPos(), text.size());
  EXPECT_EQ(std::memcmp(out.Data(), text.data(), text.size()), 0);
}

TEST(OutputMemStream, GrowsFromHalfTheInitialSize) {
  CountingAllocator small, large;
  OutputMemStream a(1024, 0, &small);
  const std::string ten(10, 'x'), six(600, 'y');
  a.WriteBytes(ten.data(), ten.size());
  OutputMemStream b(1024, 0, &large);
  b.WriteBytes(six.data(), six.size());
  // Both figures fit half the initial size plus the larger of that half and the write: 512 + 512 =
  // 1024 for ten bytes, 512 + 600 = 1112 for six hundred. Each stream made only one request, so
  // nothing was allocated for the starting half.
  EXPECT_EQ(small.sizes, std::vector<size_t>{1024});
  EXPECT_EQ(large.sizes, std::vector<size_t>{512 + 600});
  EXPECT_EQ(a.Data()[9], 'x');
  // Reset() rewinds but keeps the buffer, as the unchanged request count shows after the next
  // write.
  a.Reset();
  EXPECT_EQ(a.CurPos(), 0u);
  a.WriteBytes("z", 1);
  EXPECT_EQ(small.sizes.size(), 1u);
  EXPECT_EQ(a.Data()[0], 'z');
}

TEST(OutputMemStream, StartPositionWithoutBufferReadsAsZeros) {
  // The position starts at 6 with no earlier data behind it, so the gap must read as zeros and not
  // as leftover memory.
  OutputMemStream out(8, 6, nullptr);
  out.WriteBytes("ab", 2);
  ASSERT_EQ(out.CurPos(), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Data()), 8), std::string(6, '\0') + "ab");
}

TEST(OutputMemStream, FailedAllocationKeepsTheOldBuffer) {
  CountingAllocator alloc;
  // The first request serves "ab"; the one for the 100 bytes is refused.
  alloc.failFrom = 1;
  OutputMemStream out(4, 0, &alloc);
  out.WriteBytes("ab", 2);
  const unsigned char* before = out.Data();
  const std::string big(100, 'q');
  try {
    out.WriteBytes(big.data(), big.size());
    // Reached only if nothing was thrown. Without it a missing exception would let the text check
    // be skipped silently.
    FAIL();
  } catch (const OutputBufferFull& e) {
    EXPECT_STREQ(e.what(), "Allocation Failed!");
  }
  // The old buffer can be given up only once the new one is in hand, so a refused request costs
  // neither data nor position.
  EXPECT_EQ(out.Data(), before);
  EXPECT_EQ(out.CurPos(), 2u);
}

// Without data there is no zlib member at all, just a prefix of zero, and the reader must take
// that as a valid empty stream.
TEST(OutputZMemStream, NothingWrittenIsThePrefixAlone) {
  OutputZMemStream out(64, 0, nullptr, 9);
  out.Flush();
  EXPECT_EQ(out.CurPos(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.Data()), 4), Prefix(0));
  InputZMemStream in(out.Data(), out.CurPos());
  EXPECT_EQ(in.Size(), 0u);
  char b[4];
  EXPECT_EQ(in.ReadBytes(b, 4), 0u);
}

TEST(OutputZMemStream, AbcIsPrefixedAndOneZlibMember) {
  const std::string data = Compress("abc");
  EXPECT_EQ(data.substr(0, 4), Prefix(3));
  // One complete zlib stream at level 9, exactly what zlib itself produces.
  uLongf size = 64;
  std::string expected(size, '\0');
  compress2(reinterpret_cast<Bytef*>(&expected[0]), &size, reinterpret_cast<const Bytef*>("abc"), 3,
            9);
  expected.resize(size);
  EXPECT_EQ(data.substr(4), expected);
  InputZMemStream in(data.data(), data.size());
  EXPECT_EQ(in.Size(), 3u);
  char b[10];
  EXPECT_EQ(in.ReadBytes(b, 10), 3u);
  EXPECT_EQ(std::string(b, 3), "abc");
  EXPECT_EQ(in.ReadBytes(b, 10), 0u);
  // The read that found the end also closed the stream. Size() must therefore be asked before
  // reading is finished.
  EXPECT_THROW(in.Size(), StreamError);
  EXPECT_EQ(in.CurPos(), 0u);
}

TEST(OutputZMemStream, GrowsAndRoundTripsLargeData) {
  CountingAllocator alloc;
  const std::string text = RandomText(300000, 2);
  OutputZMemStream out(16, 0, &alloc, 9);
  for (size_t i = 0; i < text.size(); i += 1000) out.WriteBytes(text.data() + i, 1000);
  out.Flush();
  EXPECT_GT(alloc.sizes.size(), 2u);
  // The compressed writer doubles: each request is twice the one before.
  for (size_t i = 1; i < alloc.sizes.size(); ++i) EXPECT_EQ(alloc.sizes[i], 2 * alloc.sizes[i - 1]);
  const std::string data(reinterpret_cast<const char*>(out.Data()), out.CurPos());
  EXPECT_EQ(Inflated(data), text);
  // A percentage cut to a whole number, with the prefix counted in the compressed size. The float
  // arithmetic is repeated exactly because another rounding could differ by one.
  EXPECT_EQ(out.GetCompressionRatio(),
            static_cast<unsigned long>(float(data.size()) / float(text.size()) * 100));
}

TEST(OutputZMemStream, WritingAfterFlushGivesOneStreamWithEverything) {
  OutputZMemStream out(32, 0, nullptr, 9);
  out.WriteBytes("first part ", 11);
  out.Flush();
  const unsigned long firstEnd = out.CurPos();
  out.Flush();  // nothing written since: no change
  EXPECT_EQ(out.CurPos(), firstEnd);
  out.WriteBytes("second part", 11);
  EXPECT_EQ(out.CurPos(), firstEnd);  // unchanged until the next Flush
  out.Flush();
  const std::string data(reinterpret_cast<const char*>(out.Data()), out.CurPos());
  EXPECT_EQ(data.substr(0, 4), Prefix(22));
  std::string plain(22, '\0');
  uLongf size = plain.size();
  // uncompress() stops at the end of the first zlib stream. Getting all 22 bytes back thus proves
  // that both writes ended up in one stream and not in two.
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(&plain[0]), &size,
                       reinterpret_cast<const Bytef*>(data.data() + 4), data.size() - 4),
            Z_OK);
  EXPECT_EQ(plain, "first part second part");
}

TEST(OutputZMemStream, AppendsAMemberBehindExistingData) {
  std::string area;
  // Reserved capacity keeps the string from moving, so the addresses handed out by the allocator
  // stay valid.
  area.reserve(1 << 20);  // the area grows in place
  GrowingAreaAllocator alloc(area);
  unsigned long end;
  {
    OutputZMemStream first(16, 0, &alloc, 9);
    first.WriteBytes("hello ", 6);
    first.Flush();
    end = first.CurPos();
  }
  const std::string more = RandomText(5000, 3);
  // Starting at the end of the first output keeps its prefix and member in place. The new member
  // goes behind them and the prefix is raised to the combined length, 6 + 5000 = 5006.
  OutputZMemStream second(static_cast<unsigned>(area.size()), static_cast<long>(end), &alloc, 9);
  second.WriteBytes(more.data(), more.size());
  second.Flush();
  const std::string data(area.data(), second.CurPos());
  EXPECT_EQ(data.substr(0, 4), Prefix(6 + more.size()));
  EXPECT_EQ(Inflated(data), "hello " + more);
}

TEST(OutputZMemStream, RefusesStartPositionsOutsideTheBuffer) {
  // -1 is negative, 1 and 3 fall inside the four-byte prefix, and 65 lies beyond the 64-byte
  // buffer.
  for (long start : {-1L, 1L, 3L, 65L}) {
    OutputZMemStream out;
    EXPECT_THROW(out.Init(64, start, nullptr, 9), StreamError) << start;
  }
}

TEST(OutputZMemStream, ErrorsAndClose) {
  OutputZMemStream idle;
  try {
    idle.WriteBytes("a", 1);
    FAIL();
  } catch (const StreamError& e) {
    EXPECT_STREQ(e.what(), "WriteBytes(). Stream not initialized");
  }
  CountingAllocator refusing;
  // The constructor already asks for its buffer, so the refusal surfaces there and not at the
  // first write.
  refusing.failFrom = 0;
  try {
    OutputZMemStream out(64, 0, &refusing, 9);
    FAIL();
  } catch (const OutputBufferFull& e) {
    EXPECT_STREQ(e.what(), "Allocation Failed!");
  }
  CountingAllocator once;
  // The constructor's request succeeds and the first attempt to grow fails, which has a message of
  // its own.
  once.failFrom = 1;
  OutputZMemStream out(8, 0, &once, 1);
  const std::string text = RandomText(200000, 4);
  try {
    out.WriteBytes(text.data(), text.size());
    FAIL();
  } catch (const OutputBufferFull& e) {
    EXPECT_STREQ(e.what(), "Could not allocate new storage");
  }
  // Although Close() throws, it still releases the stream: Data() is null afterwards, writing is
  // refused, and Init() can start afresh.
  EXPECT_THROW(out.Close(), OutputBufferFull);  // cannot finish without room
  EXPECT_EQ(out.Data(), nullptr);
  EXPECT_THROW(out.WriteBytes("a", 1), StreamError);
  out.Init(64, 0, nullptr, 9);  // usable again
  out.WriteBytes("a", 1);
  out.Flush();
  EXPECT_EQ(Inflated(std::string(reinterpret_cast<const char*>(out.Data()), out.CurPos())), "a");
}

TEST(InputZMemStream, ReadsMembersWrittenElsewhereAsOneSequence) {
  const std::string a = RandomText(70000, 5), b = "tail";
  // Two members behind one prefix that gives their joint length, 70000 + 4. The reader must carry
  // on into the second when the first ends.
  const std::string data = Prefix(a.size() + b.size()) + ZlibMember(a) + ZlibMember(b);
  InputZMemStream in(data.data(), data.size());
  EXPECT_EQ(in.Size(), a.size() + b.size());
  EXPECT_EQ(ReadAll(in, 4096), a + b);
  EXPECT_EQ(in.CurPos(), 0u);  // finished
}

TEST(InputZMemStream, CountsCompressedBytesConsumed) {
  const std::string data = Prefix(6) + ZlibMember("abc") + ZlibMember("def");
  InputZMemStream in(data.data(), data.size());
  char b[6];
  EXPECT_EQ(in.ReadBytes(b, 3), 3u);
  EXPECT_GT(in.CurPos(), 0u);
  // The position counts compressed bytes behind the prefix, hence the four taken off the limit.
  EXPECT_LE(in.CurPos(), data.size() - 4);
}

TEST(InputZMemStream, EmptyAndUninitialised) {
  InputZMemStream never;
  char b[4];
  try {
    never.ReadBytes(b, 4);
    FAIL();
  } catch (const StreamError& e) {
    EXPECT_STREQ(e.what(), "Stream not initialized!");
  }
  try {
    never.Size();
    FAIL();
  } catch (const StreamError& e) {
    EXPECT_STREQ(e.what(), "Stream not initialized");
  }
  // Initialising with no data is allowed and differs from never initialising: reads answer 0
  // instead of throwing. Size() throws in both cases.
  InputZMemStream empty(nullptr, 0);
  EXPECT_EQ(empty.ReadBytes(b, 4), 0u);
  EXPECT_EQ(empty.CurPos(), 0u);
  EXPECT_THROW(empty.Size(), StreamError);
}

// Damaged input never reads as a normal end.
TEST(InputZMemStream, DamagedInputThrows) {
  const std::string text = RandomText(20000, 6);
  const std::string good = Compress(text);
  std::string corrupt = good;
  // Offset 20 lies past the four-byte prefix and the two-byte zlib header, so the damage hits the
  // compressed data itself.
  corrupt[20] ^= 0x55;
  corrupt[21] ^= 0x55;
  // The cases cover missing bytes, altered bytes, a prefix that disagrees with the data in either
  // direction, and extra bytes at the end. The trailer case loses half of zlib's four-byte
  // checksum.
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"truncated member", good.substr(0, good.size() / 2)},
      {"trailer cut", good.substr(0, good.size() - 2)},
      {"corrupt body", corrupt},
      {"prefix too large", Prefix(text.size() + 1) + good.substr(4)},
      {"prefix too small", Prefix(text.size() - 1) + good.substr(4)},
      {"prefix without data", Prefix(5)},
      {"garbage behind the member", good + "xyz"},
  };
  for (const auto& c : cases) {
    // Some damage shows only after good bytes have been delivered, so the data is read to its end
    // and not just opened.
    EXPECT_THROW(Inflated(c.data), StreamError) << c.name;
  }
  // One to three bytes cannot hold the prefix, so Init() itself refuses them; a length of 0 is the
  // valid empty stream.
  for (unsigned long length : {1ul, 2ul, 3ul}) {
    InputZMemStream in;
    EXPECT_THROW(in.Init(good.data(), length), StreamError) << length;
  }
}

TEST(InputZMemStream, ZlibMessageOnCorruptHeader) {
  // zlib requires the first two bytes, read as a big-endian number, to be a multiple of 31. 0x0102
  // is 258, which leaves 10.
  const std::string data = Prefix(3) + "\x01\x02\x03\x04";
  InputZMemStream in(data.data(), data.size());
  char b[8];
  try {
    in.ReadBytes(b, 8);
    FAIL();
  } catch (const StreamError& e) {
    EXPECT_STREQ(e.what(), "incorrect header check");
  }
}

// The output of a program run to its end, "<failed>" when it failed.
std::string RunCommand(const std::vector<std::string>& argv) {
  const Platform::ProcessResult r = TestSupport::Run(argv);
  return r.Succeeded() ? r.output : "<failed>";
}

// The format is read by other tools: members written here inflate with
// Python's zlib, and what Python deflates reads here.
TEST_F(TempDir, FormatMatchesPythonZlib) {
  // Debian's own interpreter when present (fast to start), else the one on PATH.
  const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  // Skips when the interpreter cannot be run or lacks zlib, so neither counts as a failure.
  if (!TestSupport::Run({python, "-c", "import zlib"}).Succeeded()) GTEST_SKIP();
  const std::string text = RandomText(10000, 7);
  const std::string data = Compress(text);
  const std::string file = dir_ + "/member.bin";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(file, std::ios::binary) << data;
  // The script asserts that one member ends exactly at the end of the file and matches the prefix.
  // A failed assertion ends Python with an error, which RunCommand() turns into "<failed>".
  const std::string script =
      "import zlib,struct,sys; d=open(sys.argv[1],'rb').read(); n=struct.unpack('<I',d[:4])[0]; "
      "o=zlib.decompressobj(); t=o.decompress(d[4:]); assert o.eof and not o.unused_data and len(t)==n; "
      "sys.stdout.write(t.decode())";
  EXPECT_EQ(RunCommand({python, "-c", script, file}), text);

  const std::string made = dir_ + "/python.bin";
  const std::string write =
      "import zlib,struct,sys; a=b'x'*5000; b=bytes(range(256))*3; "
      "open(sys.argv[1],'wb').write(struct.pack('<I',len(a)+len(b))+zlib.compress(a,1)+zlib.compress(b,9))";
  // The script prints nothing, so an empty result means that it succeeded.
  ASSERT_EQ(RunCommand({python, "-c", write, made}), "");
  std::ifstream in(made, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string expected(5000, 'x');
  // Three runs of every byte value, zero included, show that the reader treats its data as binary.
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 256; ++i) expected += static_cast<char>(i);
  EXPECT_EQ(Inflated(bytes), expected);
}

TEST_F(TempDir, FileStreamsAppendAndMap) {
  const std::string path = dir_ + "/out.txt";
  OutputFSStream out;
  try {
    // Even a write of no bytes is refused before Open().
    out.WriteBytes("x", 0);
    FAIL();
  } catch (const StreamError& e) {
    EXPECT_STREQ(e.what(), "Uninitialized Stream");
  }
  EXPECT_THROW(out.CurPos(), StreamError);
  EXPECT_EQ(out.Close(), -1);
  EXPECT_EQ(out.Open(path.c_str(), O_RDWR | O_CREAT), 0);
  out.WriteBytes("abc", 3);
  EXPECT_EQ(out.Close(), 0);
  // The file is opened again without O_APPEND or O_TRUNC, yet writing continues at its end, and
  // CurPos() counts from the start of the file: 3 + 3 = 6.
  out.Open(path.c_str(), O_RDWR);
  out.WriteBytes("def", 3);  // appends
  EXPECT_EQ(out.CurPos(), 6u);
  out.Flush();
  EXPECT_EQ(out.Data(), nullptr);
  out.Close();

  InputFSStream in;
  // Before Open(), Size() answers 0 while reading throws.
  EXPECT_EQ(in.Size(), 0u);
  try {
    char b;
    in.ReadBytes(&b, 1);
    FAIL();
  } catch (const StreamError& e) {
    EXPECT_STREQ(e.what(), "Stream not Initialized!");
  }
  in.Open(path.c_str());
  EXPECT_EQ(in.Size(), 6u);
  EXPECT_EQ(ReadAll(in), "abcdef");
  EXPECT_EQ(in.CurPos(), 6u);

  const std::string empty = dir_ + "/empty";
  // Linux refuses to map zero bytes, so an empty file is a case of its own and must open as a
  // stream that ends at once.
  std::ofstream(empty).close();
  InputFSStream none;
  none.Open(empty.c_str());
  EXPECT_EQ(none.Size(), 0u);
  EXPECT_EQ(ReadAll(none), "");
}

TEST_F(TempDir, FileStreamFailuresThrow) {
  OutputFSStream out;
  try {
    // O_CREAT makes the file but not its missing parent folders, so the open fails.
    out.Open((dir_ + "/missing/dir/file").c_str(), O_RDWR | O_CREAT);
    FAIL();
  } catch (const StreamError& e) {
    EXPECT_STREQ(e.what(), "ACE_OS::open failed!");
  }
  InputFSStream in;
  try {
    // The input side maps its file, and a missing file is reported as a failed mapping.
    in.Open((dir_ + "/missing").c_str());
    FAIL();
  } catch (const StreamError& e) {
    EXPECT_STREQ(e.what(), "Map Failed!");
  }
}

}  // namespace
