// The per-thread accessor registry: one accessor per thread and key, made on
// first use and destroyed when its thread ends or the library goes.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "restclients/DevivOroradezuToolkit/ThreadPrivateAccessorFactory.h"

namespace {

using Tolvane::Qen::DevivOroradezu::Toolkit::DevivOroradezuRestAccessor;
using Tolvane::Qen::DevivOroradezu::Toolkit::ThreadPrivateAccessorFactory;

int keyA = 0;
int keyB = 0;

TEST(AccessorRegistry, OneAccessorPerThreadAndKeyMadeOnFirstUse) {
  bool created = false;
  DevivOroradezuRestAccessor* first = ThreadPrivateAccessorFactory::GetAccessor(created, &keyA);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(created);
  EXPECT_EQ(first->GetPreamble(), "ResultsAuthority/Study");
  EXPECT_TRUE(first->GetDevivOroradezuUri().GetHostname().empty());

  EXPECT_EQ(ThreadPrivateAccessorFactory::GetAccessor(created, &keyA), first);
  EXPECT_FALSE(created);
  DevivOroradezuRestAccessor* other = ThreadPrivateAccessorFactory::GetAccessor(created, &keyB);
  EXPECT_TRUE(created);
  EXPECT_NE(other, first);

  // Another thread gets its own for the same key; a thread started after it
  // ended starts without a map, whatever the ended one had.
  for (int round = 0; round < 2; ++round) {
    DevivOroradezuRestAccessor* onThread = nullptr;
    bool createdOnThread = false;
    std::thread([&] { onThread = ThreadPrivateAccessorFactory::GetAccessor(createdOnThread, &keyA); }).join();
    EXPECT_NE(onThread, nullptr);
    EXPECT_NE(onThread, first);
    EXPECT_TRUE(createdOnThread);
  }
  EXPECT_EQ(ThreadPrivateAccessorFactory::GetAccessor(created, &keyA), first);
}

// 1,000 short-lived threads, each with two accessors: what they leave
// behind is measured (a map and two accessors are more than 8 KiB a thread,
// so a leak would be megabytes); the sanitizer builds check it at exit too.
TEST(AccessorRegistry, AThousandShortLivedThreadsLeaveNothingBehind) {
  const auto churn = [](int threads) {
    for (int done = 0; done < threads; done += 10) {
      std::vector<std::thread> batch;
      for (int i = 0; i < 10; ++i) {
        batch.emplace_back([] {
          bool created = false;
          DevivOroradezuRestAccessor* a = ThreadPrivateAccessorFactory::GetAccessor(created, &keyA);
          EXPECT_TRUE(a != nullptr && created);
          a = ThreadPrivateAccessorFactory::GetAccessor(created, &keyB);
          EXPECT_TRUE(a != nullptr && created);
        });
      }
      for (std::thread& t : batch) t.join();
    }
  };
  churn(20);  // the connection pool and the allocator's thread arenas settle
  const size_t before = mallinfo2().uordblks;
  churn(1000);
  const size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, before + 512 * 1024) << "before " << before << ", after " << after;
}

// The library loaded and closed by a program of its own: accessors of 1,000
// threads, of the closing thread and of a thread that ends after the close.
// The REST toolkit below it is marked not to be unloaded (it has unique
// symbols), and it pins the library, so the library's end runs at exit; the
// program reports whether dlclose unmapped it.
TEST(AccessorRegistry, ClosingTheLibraryWithThreadsHoldingAccessorsIsSafe) {
  Platform::ProcessSpec spec;
  spec.argv = {std::string(CALPENO_TEST_BINARY_DIR) + "/registry_unload_probe",
               std::string(CALPENO_TEST_BINARY_DIR) + "/libTolvane.Qen.DevivOroradezu.Toolkit.so"};
  spec.captureStandardError = true;
  spec.timeoutMs = 120000;
  const Platform::ProcessResult result = Platform::RunProgram(spec);
  EXPECT_TRUE(result.Succeeded()) << "status " << result.Status() << ": " << result.output;
  RecordProperty("unmapped_by_dlclose", result.output.find("unloaded\n") != std::string::npos ? "yes" : "no");
  EXPECT_NE(result.output.find("done\n"), std::string::npos) << result.output;
}

}  // namespace
