// The compressed DICOM header cache of a study transport, under the real
// memory budget (per-process manager and machine-wide host started by the
// test).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "memory/memproxy/MemoryAllocation.h"
#include "platform/testing/Peer.h"
#include "platform/testing/ScopedRuntimeFolders.h"
#include "platform/RuntimeFolder.h"
#include "soloframe/Framework/ErrorManager.h"
#include "soloframe/Framework/ZLViewName.h"
#include "soloframe/tests/FakeStudyTransport.h"

namespace {

const wchar_t kProgId[] = L"QEN.ProcessMemoryManager.4.3";
const uint32_t kHeaderBytes = 100 * 1024;

std::vector<uint8_t> HeaderBytes(uint8_t seed) {
  std::vector<uint8_t> bytes(kHeaderBytes);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

bool Holds(MemoryAllocation* allocation, const std::vector<uint8_t>& bytes) {
  return allocation && allocation->GetAllocation() &&
         std::memcmp(allocation->GetAllocation(), bytes.data(), bytes.size()) == 0;
}

class HeaderCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MemoryManager::Init(kProgId, false));
    MemoryManager::SetBudget(300);  // KB: room for two headers, not three
    transport_.reset(new FakeStudyTransport("1.2.3", "host", Configuration::LocationConfiguration::REMOTE));
  }
  void TearDown() override {
    transport_.reset();  // its cached headers leave the budget before the budget goes
    MemoryManager::Fini();
  }

  // Makes the budget take back every unlocked allocation: one locked
  // allocation as large as the whole budget.
  static void SqueezeBudget() { MemoryAllocation squeeze(250 * 1024, nullptr); }

  TestSupport::ScopedRuntimeFolders folders_;
  std::unique_ptr<FakeStudyTransport> transport_;
};

// Two threads ask for one header on an empty cache: both fetch, one copy
// stays cached, and both callers get it locked, with the header's bytes.
// Each caller's unlock is its own: the other still holds it locked.
TEST_F(HeaderCacheTest, TwoThreadsOneHeaderOneEntryBothLocked) {
  const std::vector<uint8_t> bytes = HeaderBytes(1);
  std::atomic<int> inside{0};
  transport_->fetchHeader = [&](const ACE_CString&, const ACE_CString& second) {
    EXPECT_EQ(second, "img-1");
    ++inside;
    // Both threads have missed the cache before either fetch returns.
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return inside.load() == 2; }, 10000));
    return new Part10Header(bytes);
  };
  MemoryAllocation* got[2] = {nullptr, nullptr};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      transport_->GetCompressedDICOMHeader("series", "img-1", REQUEST_PRIORITY_LOW, false, nullptr, &got[i]);
    });
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(transport_->headerFetches.load(), 2);
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_TRUE(Holds(got[0], bytes));
  const ACE_CString key = SAStudyTransportBase::HeaderCacheKey("1.2.3", "img-1");
  EXPECT_EQ(key, "DICOMHDR1.0_1.2.3_*_img-1");
  MemoryAllocation* cached = transport_->GetCachedHeader(key);
  EXPECT_EQ(cached, got[0]);
  cached->UnlockAllocation();

  got[0]->UnlockAllocation();
  EXPECT_TRUE(got[1]->IsLocked());  // the second caller's lock stands
  got[1]->UnlockAllocation();
  EXPECT_FALSE(got[1]->IsLocked());
}

// A cached header whose memory the budget took back is dropped at its next
// lookup and fetched again; the first key does not enter the cache key.
TEST_F(HeaderCacheTest, EvictedHeaderIsFetchedAgain) {
  uint8_t seed = 10;
  transport_->fetchHeader = [&](const ACE_CString&, const ACE_CString&) {
    return new Part10Header(HeaderBytes(seed));
  };
  MemoryAllocation* first = nullptr;
  transport_->GetCompressedDICOMHeader("a", "img", REQUEST_PRIORITY_HIGH, true, nullptr, &first);
  ASSERT_TRUE(Holds(first, HeaderBytes(10)));
  first->UnlockAllocation();

  MemoryAllocation* again = nullptr;
  transport_->GetCompressedDICOMHeader("other first key", "img", REQUEST_PRIORITY_HIGH, true, nullptr, &again);
  EXPECT_EQ(again, first);
  EXPECT_EQ(transport_->headerFetches.load(), 1);
  again->UnlockAllocation();

  SqueezeBudget();
  EXPECT_EQ(transport_->GetCachedHeader(SAStudyTransportBase::HeaderCacheKey("1.2.3", "img")), nullptr);
  seed = 20;
  MemoryAllocation* refetched = nullptr;
  transport_->GetCompressedDICOMHeader("a", "img", REQUEST_PRIORITY_HIGH, true, nullptr, &refetched);
  EXPECT_EQ(transport_->headerFetches.load(), 2);
  EXPECT_TRUE(Holds(refetched, HeaderBytes(20)));
  refetched->UnlockAllocation();
}

// A thread whose fetch was slow finds the copy that another thread cached
// meanwhile, but the budget has taken that copy's memory: its own fetched
// header takes the entry's place instead of a copy without contents.
TEST_F(HeaderCacheTest, LostCopyCachedMeanwhileIsReplaced) {
  std::atomic<bool> slowInside{false};
  std::atomic<bool> release{false};
  transport_->fetchHeader = [&](const ACE_CString& first, const ACE_CString&) {
    if (first == "slow") {
      slowInside = true;
      EXPECT_TRUE(TestSupport::WaitUntil([&] { return release.load(); }, 10000));
      return new Part10Header(HeaderBytes(30));
    }
    return new Part10Header(HeaderBytes(40));
  };
  MemoryAllocation* slow = nullptr;
  std::thread slowThread(
      [&] { transport_->GetCompressedDICOMHeader("slow", "img", REQUEST_PRIORITY_LOW, false, nullptr, &slow); });
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return slowInside.load(); }, 10000));
  MemoryAllocation* fast = nullptr;
  transport_->GetCompressedDICOMHeader("fast", "img", REQUEST_PRIORITY_LOW, false, nullptr, &fast);
  ASSERT_TRUE(Holds(fast, HeaderBytes(40)));
  fast->UnlockAllocation();
  SqueezeBudget();
  ASSERT_FALSE(fast->IsAllocated());
  release = true;
  slowThread.join();

  ASSERT_NE(slow, nullptr);
  EXPECT_TRUE(slow->IsLocked());
  EXPECT_TRUE(Holds(slow, HeaderBytes(30)));
  MemoryAllocation* cached = transport_->GetCachedHeader(SAStudyTransportBase::HeaderCacheKey("1.2.3", "img"));
  EXPECT_EQ(cached, slow);
  if (cached) cached->UnlockAllocation();
  slow->UnlockAllocation();
}

// A failed fetch passes to the caller and caches nothing; a transport that
// gives no header gives a null result.
TEST_F(HeaderCacheTest, FailedOrEmptyFetchCachesNothing) {
  transport_->fetchHeader = [](const ACE_CString&, const ACE_CString&) -> Part10Header* {
    Framework::ErrorManager::Instance().CommunicationError("down", __FILE__, __LINE__);
  };
  MemoryAllocation* out = reinterpret_cast<MemoryAllocation*>(1);
  EXPECT_THROW(transport_->GetCompressedDICOMHeader("a", "img", REQUEST_PRIORITY_LOW, false, nullptr, &out),
               Framework::Communication);
  transport_->fetchHeader = nullptr;
  transport_->GetCompressedDICOMHeader("a", "img", REQUEST_PRIORITY_LOW, false, nullptr, &out);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(transport_->headerFetches.load(), 2);
  EXPECT_EQ(transport_->GetCachedHeader(SAStudyTransportBase::HeaderCacheKey("1.2.3", "img")), nullptr);
}

// A view named from a hostile study UID and image key is a section file
// right inside the runtime folder, under a name that needed no escaping.
TEST_F(HeaderCacheTest, ViewSectionOfHostileUidStaysInTheRuntimeFolder) {
  const std::string name = ZLViewName("../../../tmp/x", "a/b\\c", 2).Name();
  SharedMemoryAllocation section(name, 4096);
  const std::string file = SharedMemoryAllocation::SectionFileName(name);
  EXPECT_EQ(file.find('/'), std::string::npos);
  EXPECT_EQ(file.find('%'), std::string::npos);  // nothing left to escape
  EXPECT_NE(file.find(name), std::string::npos);
  struct stat info {};
  EXPECT_EQ(stat((Platform::RuntimeFolder(Platform::RuntimeScope::Machine) + "/" + file).c_str(), &info), 0);
  section.UnlockAllocation();
}

}  // namespace
