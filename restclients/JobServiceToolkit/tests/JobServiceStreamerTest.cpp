// The job-service body streamer: bytes out and in, the preferred media type,
// copies, and the media-type table built once under racing threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/TestKit.h"
#include "restclients/JobServiceToolkit/JobServiceStreamer.h"
#include "transport/RozadUvazirAderuvedu/Streaming/MemoryStream.h"

using namespace Tolvane::Qen::JobService::Toolkit;
using Tolvane::Qen::RozadUvazirAderuvedu::TSharedPtr;
using Tolvane::Qen::RozadUvazirAderuvedu::Streaming::IStream;
using Tolvane::Qen::RozadUvazirAderuvedu::Streaming::MemoryStream;

namespace {

// The table entries checked below all start with this text, so the tests write out only the part
// after it.
const std::string kPrefix = "application/vnd.tolvane.qen.";

// Sizes the string from the stream's length, then cuts it to the count Read returns, so a short
// read shows up as a shorter string and not as trailing zeros. The empty case skips Read because
// there is no byte to point at.
std::string Bytes(MemoryStream& stream) {
  std::string bytes(static_cast<size_t>(stream.GetLength()), '\0');
  if (!bytes.empty())
    bytes.resize(static_cast<size_t>(stream.Read(reinterpret_cast<unsigned char*>(&bytes[0]),
                                                 static_cast<unsigned int>(bytes.size()), 0,
                                                 static_cast<int>(bytes.size()))));
  return bytes;
}

// A body that never ends.
class EndlessStream : public IStream {
 public:
  bool IsType(const char*) override { return false; }
  // Fills the whole request and returns count, so for a nonzero count it does not return the 0
  // that marks the end. A reader that loops until 0 would not stop here; it needs a limit of its
  // own.
  int Read(unsigned char* buffer, unsigned int, int offset, int count) override {
    std::memset(buffer + offset, 'x', static_cast<size_t>(count));
    return count;
  }
};

}  // namespace

TEST(JobServiceStreamer, PrefersTheFirstKnownMediaType) {
  JobServiceStreamer streamer;
  // The caller's order decides, not the table's. text/xml is unknown and skipped, then
  // jobstatus+xml wins over job+xml although job+xml is the table's first entry.
  EXPECT_EQ(kPrefix + "jobstatus+xml",
            streamer.GetPreferredToStreamRepresentation(
                {"text/xml", kPrefix + "jobstatus+xml", kPrefix + "job+xml"}));
  EXPECT_EQ(kPrefix + "supportedjobtypes+xml",
            streamer.GetPreferredFromStreamRepresentation({kPrefix + "supportedjobtypes+xml"}));
  // Matching is case-sensitive: the same type in capitals is not found and gives the empty string,
  // as does an empty list.
  EXPECT_EQ("", streamer.GetPreferredToStreamRepresentation({"APPLICATION/VND.TOLVANE.QEN.JOB+XML"}));
  EXPECT_EQ("", streamer.GetPreferredFromStreamRepresentation({}));
  std::vector<std::string> list{"a"};
  // Both calls must leave the caller's list alone, neither clearing it nor appending to it.
  streamer.GetSupportedToStreamRepresentations(list);
  streamer.GetSupportedFromStreamRepresentations(list);
  EXPECT_EQ(std::vector<std::string>{"a"}, list);

  const std::vector<std::string>& types = JobServiceStreamer::MediaTypes();
  // Pins the size, both ends and index 8, so an entry inserted, removed or moved across these
  // positions fails here.
  ASSERT_EQ(17u, types.size());
  EXPECT_EQ(kPrefix + "job+xml", types.front());
  EXPECT_EQ(kPrefix + "jobpriority+xml", types[8]);
  EXPECT_EQ(kPrefix + "supportedjobtypes+xml", types.back());
}

TEST(JobServiceStreamer, WritesTheTextsBytes) {
  // The size must count bytes, not characters: the JobName text has 27 characters but 30 bytes,
  // since its two non-ASCII letters take 2 and 3 bytes. The last case shows that bytes which are
  // not valid UTF-8 pass through unchanged.
  const struct {
    std::string text;
  } cases[] = {{"abc"}, {""}, {"<JobName>M\xC3\xBCller \xE4\xB8\xAD</JobName>"}, {"\xFF\xFE not UTF-8"}};
  for (const auto& c : cases) {
    JobServiceStreamer streamer(JobServiceStreamer::String(c.text.data(), c.text.size()));
    // The shared pointer on the next line takes ownership; the raw pointer is kept only to look at
    // the written bytes and must not be deleted or used after the stream is gone.
    MemoryStream* memory = new MemoryStream();
    TSharedPtr<IStream> stream(memory);
    EXPECT_TRUE(streamer.WriteDataToStream(stream, ""));
    EXPECT_EQ(c.text, Bytes(*memory));
    EXPECT_EQ(static_cast<int64_t>(c.text.size()), streamer.GetStreamSize(""));
  }
  JobServiceStreamer abc("abc");
  MemoryStream* memory = new MemoryStream();
  TSharedPtr<IStream> stream(memory);
  abc.WriteDataToStream(stream, "");
  EXPECT_EQ(std::string("\x61\x62\x63"), Bytes(*memory));
}

TEST(JobServiceStreamer, ReadsUpToTheFirstZeroByte) {
  // The zero stands at index 3 of seven bytes, so Text becomes "abc" and "def" is dropped. The
  // preset "old" must be replaced, not extended.
  static const unsigned char body[] = {'a', 'b', 'c', 0, 'd', 'e', 'f'};
  JobServiceStreamer streamer("old");
  EXPECT_TRUE(streamer.ReadDataFromStream(TSharedPtr<IStream>(new MemoryStream(body, sizeof body, true)), ""));
  EXPECT_EQ("abc", std::string(streamer.Text.c_str()));

  // A response without a body.
  EXPECT_TRUE(streamer.ReadDataFromStream(TSharedPtr<IStream>(), ""));
  EXPECT_EQ(0u, streamer.Text.length());

  // A body without end is refused rather than held.
  streamer.Text = "old";
  // On failure Text is emptied as well, so a caller that ignores the result finds neither the old
  // text nor part of the new one.
  EXPECT_FALSE(streamer.ReadDataFromStream(TSharedPtr<IStream>(new EndlessStream), ""));
  EXPECT_EQ(0u, streamer.Text.length());
}

TEST(JobServiceStreamer, CopiesTakeTheTextOnly) {
  JobServiceStreamer source("body", "application/vnd.tolvane.qen.jobdata+xml");
  // Copy construction carries Text over but leaves MediaType empty.
  JobServiceStreamer copy(source);
  EXPECT_EQ("body", std::string(copy.Text.c_str()));
  EXPECT_EQ(0u, copy.MediaType.length());
  JobServiceStreamer target("kept", "type");
  // Assignment differs from copy construction: the target keeps both its own Text and its own
  // MediaType.
  target = source;
  EXPECT_EQ("kept", std::string(target.Text.c_str()));
  EXPECT_EQ("type", std::string(target.MediaType.c_str()));
}

// Threads racing on the table's first use each see all seventeen entries;
// run in a child so the table is fresh.
TEST(JobServiceStreamer, TheTableIsBuiltOnceUnderRacingThreads) {
  const int code = TestSupport::InChild([] {
    std::atomic<bool> go{false};
    // Failures are counted here and handed to the parent as 0 or 1, where the assertion is made.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&] {
        // Holds each thread until all sixteen are started, so their first uses overlap. Without
        // the gate an early thread could finish the table before the later ones run.
        while (!go) {
        }
        JobServiceStreamer streamer;
        // Asks for the table's last entry, so a thread that saw a partly filled table would get an
        // empty string and be counted.
        if (streamer.GetPreferredToStreamRepresentation({kPrefix + "supportedjobtypes+xml"}).empty()) ++wrong;
        if (JobServiceStreamer::MediaTypes().size() != 17) ++wrong;
      });
    go = true;
    // The threads use go and wrong by reference, so they must be joined before the count is read
    // and the locals end.
    for (std::thread& thread : threads) thread.join();
    return wrong.load() == 0 ? 0 : 1;
  });
  EXPECT_EQ(0, code);
}
