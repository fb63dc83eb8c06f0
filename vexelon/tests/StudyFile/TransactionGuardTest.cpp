// Transaction guards: the lock they hold, the marks they set, sync on and off,
// a lock that cannot be taken, and guards nested and on several threads.
#include "vexelon/VqkFF/TransactionGuard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "vexelon/tests/StudyFile/StudyFileTestSupport.h"
#include "platform/DurabilitySeam.h"
#include "platform/FileAccess.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/TestKit.h"
#include "vexelon/VqkFF/StudyFileErrors.h"
#include "vexelon/VqkFF/VqkFF.h"

using namespace StudyFileTest;

namespace {

class TransactionGuardTest : public ::testing::Test {
 public:
  void SetUp() override {
    path_ = (tmp_ / "s.vqk");
    file_.Open(path_.c_str(), 0x102);
    component_ = file_.CreateComponent("c", 2, 64, false);
  }
  int64_t ModifiedNs() {
    struct stat st;
    ::stat(path_.c_str(), &st);
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  TestSupport::LogCapture log_;
  TempFolder tmp_;
  std::string path_;
  VqkFF file_;
  VqkComponentPtr component_;
};

TEST_F(TransactionGuardTest, HoldsTheLockAndMarksItsComponents) {
  char b;
  EXPECT_THROW(component_->Read(&b, 1), TransactionError);
  {
    TransactionGuard guard(file_, 0);
    EXPECT_FALSE(OtherOpenCanLock(path_));
    guard.Add(component_);
    guard.Add(component_);  // held once
    guard.Add(file_.OpenComponent("c", 2));
    std::vector<VqkComponentPtr> held;
    guard.Components(held);
    EXPECT_EQ(held.size(), 2u);  // a second mapping of the same component is its own entry
    component_->Read(&b, 1);
    EXPECT_EQ(guard.Commit(), 0);
    EXPECT_THROW(guard.Add(VqkComponentPtr()), TransactionError);
  }
  EXPECT_TRUE(OtherOpenCanLock(path_));
  EXPECT_TRUE(component_->inTransaction());  // the mark stays
}

// Joining a guard, once or again, or beside another component, leaves a
// component's running checksum on: appends after it checksum their own
// bytes only, and the stored checksum stays the CRC of the used bytes.
TEST_F(TransactionGuardTest, JoiningKeepsTheRunningChecksum) {
  VqkComponentPtr other = file_.CreateComponent("d", 2, 64, false);
  TransactionGuard guard(component_, 1);
  guard.Add(component_);
  guard.Add(other);
  component_->SeekAbsolute(0);
  component_->Write("abc", 3);
  component_->UsedSize(3);
  guard.Add(component_);
  component_->Write("def", 3);
  component_->UsedSize(6);
  EXPECT_TRUE(component_->RunningChecksumHolds());
  EXPECT_EQ(component_->GetComponentCRC(), component_->CalculateComponentCRC(6));
  EXPECT_EQ(guard.Commit(), 0);
}

TEST_F(TransactionGuardTest, SyncOffNeitherFlushesNorTouches) {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int64_t before = ModifiedNs();
  {
    TransactionGuard guard(component_, 0);
    std::memcpy(component_->MappedRegion(), "abc", 3);
    guard.Commit();
  }
  EXPECT_EQ(component_->UsedSize(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    TransactionGuard guard(component_, 1);
    component_->UsedSize(3);
    guard.Commit();
  }
  EXPECT_GT(ModifiedNs(), before);  // sync on touches the file
  VqkFF again;
  again.Open(path_.c_str(), 0);
  EXPECT_EQ(again.OpenComponent("c", 2)->UsedSize(), 3);
}

TEST_F(TransactionGuardTest, ALockThatCannotBeTakenRaises) {
  VqkFF closed;  // its file reference holds no lock handle
  try {
    TransactionGuard guard(closed, 1);
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Could not acquire lock:", 0), 0u);
  }
  EXPECT_TRUE(log_.Contains("TransactionGuard::TransactionGuard: Could not acquire the lock on file"));
  EXPECT_THROW(TransactionGuard(VqkComponentPtr(), 0), TransactionError);
}

TEST_F(TransactionGuardTest, NestedAndConcurrentGuards) {
  {
    TransactionGuard outer(file_, 1);
    TransactionGuard inner(component_, 0);
    EXPECT_EQ(file_.GetFileLock().NestingCount(), 2);
  }
  EXPECT_EQ(file_.GetFileLock().NestingCount(), 0);
  // Several threads increment a counter kept in the component, each under a
  // guard of its own: no increment is lost.
  const int threads = 4, rounds = 200;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        TransactionGuard guard(component_, 0);
        uint32_t counter = 0;
        component_->SeekAbsolute(0);
        component_->Read(&counter, 4);
        ++counter;
        component_->SeekAbsolute(0);
        component_->Write(&counter, 4);
        guard.Commit();
      }
    });
  for (std::thread& w : workers) w.join();
  uint32_t counter = 0;
  std::memcpy(&counter, component_->MappedRegion(), 4);
  EXPECT_EQ(counter, static_cast<uint32_t>(threads * rounds));
}

}  // namespace

namespace {

class WriteCopyTransactionTest : public TransactionGuardTest {
 protected:
  std::string OnDisk(size_t n) {
    const std::vector<uint8_t> bytes = ReadFileBytes(path_);
    return std::string(reinterpret_cast<const char*>(&bytes[component_->Id()]), n);
  }
  void Change(VqkComponentPtr& c, const char* text) {
    std::memcpy(c->MappedRegion(), text, std::strlen(text));
    c->UsedSize(static_cast<long>(std::strlen(text)));
  }
};

TEST_F(WriteCopyTransactionTest, ChangesReachTheFileOnlyThroughTheLog) {
  WriteCopyTransaction strategy;
  TransactionComponents none;
  EXPECT_EQ(strategy.CommitTxn(none), -1);
  TransactionComponents held{{true, component_}};
  strategy.EnterTxn(held.front().second);
  Change(component_, "changed!");
  EXPECT_EQ(OnDisk(8), std::string(8, '\0'));  // private until committed
  EXPECT_EQ(VqkComponent(file_.FileReference(), component_->Id(), -1, true).UsedSize(), 0);
  EXPECT_EQ(strategy.CommitTxn(held), 0);
  EXPECT_EQ(OnDisk(8), "changed!");
  EXPECT_EQ(::access((path_ + ".txn").c_str(), F_OK), -1);
  strategy.ExitTxn(held.front().second);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(component_->MappedRegion()), 8), "changed!");
  EXPECT_EQ(component_->UsedSize(), 8);
  EXPECT_STREQ(strategy.Name(), "WriteTXN");
}

TEST_F(WriteCopyTransactionTest, StoppedAfterTheLogCommitTheNextOpenFinishes) {
  if (!Platform::DurabilitySeam::Available()) GTEST_SKIP() << "build without the durability seam";
  VqkComponentPtr c = component_;
  EXPECT_EQ(InChild([&] {
              Platform::DurabilitySeam::StopAt("TransactionLog::Commit.root", 1);
              WriteCopyTransaction strategy;
              TransactionComponents held{{true, c}};
              strategy.EnterTxn(held.front().second);
              Change(c, "logged");
              strategy.CommitTxn(held);
              return 0;
            }),
            137);
  EXPECT_EQ(OnDisk(6), std::string(6, '\0'));
  VqkFF again;
  again.Open(path_.c_str(), 2);
  EXPECT_EQ(OnDisk(6), "logged");
  EXPECT_EQ(again.OpenComponent("c", 2)->UsedSize(), 6);
}

TEST_F(WriteCopyTransactionTest, RegionsPastTwoGigabytesAreRefused) {
  // Creating the far component first looks through the 2 GiB region for
  // headers left by an interrupted writer: instrumented, that look alone
  // outlasts the time-out.
  if (*TestSupport::SanitizerName())
    GTEST_SKIP() << "the 2 GiB region is read through in instrumented code (and needs shadow memory the "
                    "sanitizer reserves for itself): the run ends at its time-out, not at the refusal";
  file_.FileReference()->AllocSpace(0x80000000u);  // sparse
  VqkComponentPtr far = file_.CreateComponent("far", 2, 16, false);
  ASSERT_GT(far->Id(), 0x80000000ull);
  WriteCopyTransaction strategy;
  TransactionComponents held{{true, far}};
  strategy.EnterTxn(held.front().second);
  EXPECT_THROW(strategy.CommitTxn(held), TransactionError);
  strategy.ExitTxn(held.front().second);
}

}  // namespace
