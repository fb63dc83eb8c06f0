// Replays the request fuzz target's seed corpus, plus a bounded number of
// deterministic mutations of each seed, as an ordinary test.
#include <gtest/gtest.h>

#include "addons/fbroker/fuzz/FileBrokerFuzz.cpp"
#include "addons/fbroker/tests/ManagerTestKit.h"
#include "platform/testing/FuzzReplay.h"

namespace {

TEST(FileBrokerFuzzReplay, SeedsAndMutations) {
  FileBrokerTesting::ScopedUserFolders folders;
  const auto seeds = TestSupport::ReadCorpus("fbroker_requests");
  ASSERT_GE(seeds.size(), 10u);
  TestSupport::ReplayWithMutations(seeds, LLVMFuzzerTestOneInput, 60);
}

}  // namespace
