// The crash log: states, replay (twice gives the same file), the writable open
// that replays a log left by a process stopped after its commit, power loss at
// each step of Commit, and logs that lie (fuzzed, or blocks outside the study
// file), which are never replayed and never crash.
#include "vexelon/VqkFF/TransactionLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "vexelon/tests/StudyFile/StudyFileChecker.h"
#include "vexelon/tests/StudyFile/StudyFileTestSupport.h"
#include "platform/DurabilitySeam.h"
#include "platform/testing/LogCapture.h"
#include "vexelon/VqkFF/ComponentDirectory.h"
#include "vexelon/VqkFF/StudyFileErrors.h"
#include "vexelon/VqkFF/VqkFF.h"

using namespace StudyFileTest;

namespace {

// Tests the log kept beside a study file under the same path plus .txn. A writer calls Add for
// each range, then Commit, then Replay, which copies the ranges into the study file; until then
// that file is unchanged. State tells the cases apart: 0 for no log, 1 for one ready to replay, -1
// for one that must not be replayed. MakeLog builds log bytes without TransactionLog, so the
// reader is also tested on logs its own writer did not make. Destroying a TransactionLog deletes
// its log, which is why many checks follow an inner block.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A log written from the layout text alone: pool header, root, blocks.
std::vector<uint8_t> MakeLog(const std::vector<std::pair<int32_t, std::string>>& blocks, int32_t state) {
  std::vector<uint8_t> d(68, 0);
  auto put = [&](size_t at, uint32_t v) {
    if (d.size() < at + 4) d.resize(at + 4);
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, 0x4C4F4F50);
  put(4, 1);
  put(8, 32);
  std::memcpy(&d[16], "__Transaction", 13);
  put(32, 0x56333030);
  put(36, static_cast<uint32_t>(state));
  put(40, 0xFFFFFFFF);
  put(44, 0xFFFFFFFF);
  put(48, 0xFFFFFFFF);  // sentinel next: none
  put(52, 48);
  // The item whose next link, 8 bytes in, is to be filled. It starts at 40, the sentinel, so the
  // first block's position goes to 48; without blocks, 48 keeps 0xFFFFFFFF.
  uint32_t tail = 40;
  for (const auto& b : blocks) {
    // Blocks start at multiples of 8: the first moves from 68 to 72, and after its 16-byte head
    // and 8 bytes of data the next one starts at 96.
    const uint32_t at = static_cast<uint32_t>((d.size() + 7) & ~size_t(7));
    d.resize(at + 16 + b.second.size());
    put(at, static_cast<uint32_t>(b.first));
    put(at + 4, static_cast<uint32_t>(b.second.size()));
    put(at + 8, 0xFFFFFFFF);
    put(at + 12, at + 8);
    std::memcpy(&d[at + 16], b.second.data(), b.second.size());
    put(tail + 8, at);
    tail = at;
  }
  put(56, tail);
  put(60, 56);
  put(12, static_cast<uint32_t>(d.size()));
  // Has to come last: it covers bytes 32 to 59, which hold the state and the links set above. The
  // blocks lie outside this range, so damage to them leaves the checksum correct.
  put(64, ~static_cast<uint32_t>(crc32(0xFFFFFFFFul, &d[32], 28)));
  return d;
}

class TransactionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    study_ = (tmp_ / "s.vqk");
    log_ = study_ + ".txn";
    ComponentDirectory dir;
    dir.Open(study_.c_str(), 0x102);
    VqkComponentPtr c = dir.Create("a", 2, 64, false);
    std::memcpy(c->MappedRegion(), "original", 8);
    c->Sync(8);
    // The id is also the offset of the component's data in the file, so Data can index the raw
    // bytes with it and log blocks can use it as their target.
    dataId_ = c->Id();
  }
  std::string Data(size_t n = 8) {
    const std::vector<uint8_t> bytes = ReadFileBytes(study_);
    return std::string(reinterpret_cast<const char*>(&bytes[dataId_]), n);
  }

  TestSupport::LogCapture capture_;
  TempFolder tmp_;
  std::string study_, log_;
  uint64_t dataId_ = 0;
};

TEST_F(TransactionLogTest, NoLogIsStateZeroAndNothingIsCreated) {
  {
    TransactionLog log(study_.c_str());
    EXPECT_EQ(log.State(), 0);
    EXPECT_EQ(log.Replay(), 0);
  }
  EXPECT_FALSE(Exists(log_));
}

TEST_F(TransactionLogTest, StatesOfWrittenLogs) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int state;
  } cases[] = {
      {"complete", MakeLog({{static_cast<int32_t>(dataId_), "changed!"}}, 1), 1},
      {"writer died before commit", MakeLog({{static_cast<int32_t>(dataId_), "changed!"}}, -1), -1},
      {"committed without blocks", MakeLog({}, 1), -1},
      {"block past the study file", MakeLog({{static_cast<int32_t>(dataId_), std::string(200000, 'x')}}, 1), -1},
      {"negative offset", MakeLog({{-5, "x"}}, 1), -1},
      {"too short", std::vector<uint8_t>(40, 0), -1},
  };
  for (const Case& c : cases) {
    WriteFileBytes(log_, c.bytes);
    {
      TransactionLog log(study_.c_str());
      EXPECT_EQ(log.State(), c.state) << c.what;
    }
    EXPECT_FALSE(Exists(log_)) << c.what;  // the log object deletes what it opened
  }
  EXPECT_TRUE(Exists(log_ + ".invalid"));  // a complete log that lies is kept for diagnosis
}

TEST_F(TransactionLogTest, WrittenCommittedAndReplayedTwice) {
  const std::string header(4, 'Q');
  {
    TransactionLog log(study_.c_str());
    // 12 and 2 match the two non-empty adds below: 4 + 8 bytes in two blocks.
    log.SetInitialPoolSize(12, 2);
    log.Add("QRNK", 330, 4);
    log.Add("replayed", dataId_, 8);
    log.Add("", 700, 0);  // length 0 is skipped
    EXPECT_EQ(log.State(), -1);  // not yet complete
    log.Commit();
    EXPECT_EQ(log.State(), 1);
    log.Replay();
    EXPECT_EQ(Data(), "replayed");
    // The file as a second replay leaves it.
    const std::vector<uint8_t> once = ReadFileBytes(study_);
    // A process stopped during replay leaves the log for the next open to replay from the start,
    // so a second pass must not change a byte.
    log.Replay();
    EXPECT_EQ(ReadFileBytes(study_), once);
  }
  EXPECT_FALSE(Exists(log_));
  EXPECT_EQ(StudyFileChecker(study_).Problems(), "");
}

TEST_F(TransactionLogTest, PoolGrowsPastItsInitialSize) {
  TransactionLog log(study_.c_str());
  log.SetInitialPoolSize(1, 1);
  const std::string big(64, 'z');
  // 200 blocks of 64 bytes make 12800, far beyond the initial size. All have the same target and
  // content, so the order of replay does not affect the result.
  for (int i = 0; i < 200; ++i) log.Add(big.data(), dataId_, 64);
  log.Commit();
  EXPECT_EQ(log.State(), 1);
  log.Replay();
  EXPECT_EQ(Data(64), big);
}

TEST_F(TransactionLogTest, OffsetsPastTwoGigabytesAreRefused) {
  TransactionLog log(study_.c_str());
  EXPECT_THROW(log.Add("x", 0x80000000ull, 1), TransactionError);
  // The start still fits a signed 32-bit offset, but start plus length is 0x80000001, so the end
  // of the range counts too.
  EXPECT_THROW(log.Add("xx", 0x7FFFFFFFull, 2), TransactionError);
  EXPECT_THROW(log.Commit(), TransactionError);  // nothing was written: no root
}

TEST_F(TransactionLogTest, StoppedAfterCommitTheNextWritableOpenReplays) {
  const std::string study = study_;
  const uint64_t id = dataId_;
  EXPECT_EQ(InChild([&] {
              TransactionLog log(study.c_str());
              log.Add("replayed", id, 8);
              log.Commit();
              // _exit runs no destructors, so the log object cannot delete its file and the
              // committed log stays behind.
              _exit(9);  // before propagation and deletion
              return 0;
            }),
            9);
  EXPECT_TRUE(Exists(log_));
  EXPECT_EQ(Data(), "original");
  {
    // A read-only open never writes: it asks for a writable one and leaves
    // the log; the study file's facade then opens it writable, which replays.
    ComponentDirectory dir;
    EXPECT_THROW(dir.Open(study_.c_str(), 0), FilePermissionError);
  }
  EXPECT_TRUE(Exists(log_));
  EXPECT_EQ(Data(), "original");
  {
    VqkFF file;
    file.Open(study_.c_str(), 0);
  }
  EXPECT_EQ(Data(), "replayed");
  EXPECT_FALSE(Exists(log_));
}

TEST_F(TransactionLogTest, PowerLossAtEveryStepOfCommitAndReplay) {
  if (!Platform::DurabilitySeam::Available()) GTEST_SKIP() << "build without the durability seam";
  const std::vector<uint8_t> prepared = ReadFileBytes(study_);
  const std::string study = study_;
  const uint64_t id = dataId_;
  int n = 1;
  for (; n <= 20; ++n) {
    WriteFileBytes(study_, prepared);
    ::unlink(log_.c_str());
    const int rc = InChild([&] {
      Platform::DurabilitySeam::SetPowerLossMode(true);
      Platform::DurabilitySeam::StopAt("*", n);
      TransactionLog log(study.c_str());
      // Two blocks make a half-applied change visible: the first alone would turn original into
      // new-inal, which the check below refuses.
      log.Add("new-", id, 4);
      log.Add("data", id + 4, 4);
      log.Commit();
      log.Replay();
      return 0;
    });
    {
      ComponentDirectory dir;
      // This open replays a committed log and drops an unfinished one, so the log is gone in both
      // cases.
      dir.Open(study_.c_str(), 2);
    }
    const std::string data = Data();
    EXPECT_TRUE(data == "original" || data == "new-data") << "stopped at " << n << ": " << data;
    EXPECT_FALSE(Exists(log_));
    if (rc == 0) break;
    EXPECT_EQ(rc, 137);
  }
  EXPECT_GT(n, 3);
}

TEST_F(TransactionLogTest, FuzzedLogsNeverWriteOutsideTheStudyFile) {
  const std::vector<uint8_t> valid =
      MakeLog({{static_cast<int32_t>(dataId_), "fuzz"}, {330, "QRNK"}, {static_cast<int32_t>(dataId_) + 60, "end!"}}, 1);
  const std::vector<uint8_t> prepared = ReadFileBytes(study_);
  std::mt19937 random(1234);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> log = valid;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = random() % log.size();
      switch (random() % 3) {
        case 0:
          // The value is 1 to 255, never 0, so the XOR always changes the byte.
          log[at] ^= static_cast<uint8_t>(1 + random() % 255);
          break;
        case 1:
          log[at] = random() % 2 ? 0xFF : 0x7F;
          break;
        default:
          log.resize(at);
      }
      // Truncation can leave no bytes, and the next edit would then compute a remainder by zero.
      if (log.empty()) break;
    }
    WriteFileBytes(study_, prepared);
    WriteFileBytes(log_, log);
    {
      TransactionLog reader(study_.c_str());
      // Some edited logs may still count as complete and are replayed. The component's content may
      // then differ, so the check below compares only the size, which a write past the end would
      // increase.
      if (reader.State() == 1) reader.Replay();
    }
    EXPECT_EQ(ReadFileBytes(study_).size(), prepared.size()) << "round " << round;
    ::unlink(log_.c_str());
    ::unlink((log_ + ".invalid").c_str());
  }
}

}  // namespace
