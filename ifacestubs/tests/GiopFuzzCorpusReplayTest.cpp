// Replays the corpus of the GIOP dispatch fuzz target against servants in
// this process's ORB on 127.0.0.1, each seed with mutations: no input may
// crash the ORB or stop it answering; every seed gets its replies.
#include "OrbSupport.h"

#include "ifacestubs/fuzz/GiopFuzzHarness.h"
#include "platform/testing/FuzzReplay.h"
#include "platform/testing/LogCapture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace IfaceStubsTest;

TEST(GiopFuzzCorpusReplay, SeedsAreAnsweredAndMutationsRefusedOrAnswered) {
  TestSupport::LogCapture quiet;
  GiopFuzz::Server server(orb());
  const auto seeds = TestSupport::ReadCorpus("giop");
  ASSERT_FALSE(seeds.empty());
  // Replies and locate replies each seed gets.
  const std::map<std::string, int> replies = {
      {"seed_01_ping", 1},      {"seed_02_is_a", 1},      {"seed_03_get_volumes", 2}, {"seed_04_locate", 1},
      {"seed_05_fragments", 1}, {"seed_06_giop_1_0", 1}, {"seed_07_cancel", 1}};
  for (const auto& seed : seeds) {
    const std::string name = seed.path.substr(seed.path.rfind('/') + 1);
    const int got = GiopFuzz::Run(server, reinterpret_cast<const uint8_t*>(seed.bytes.data()), seed.bytes.size());
    const auto expected = replies.find(name);
    if (expected != replies.end()) {
      EXPECT_EQ(got, expected->second) << name;
    }
  }
  TestSupport::ReplayWithMutations(
      seeds, [&](const uint8_t* data, size_t size) { GiopFuzz::Run(server, data, size); }, 150);
  const auto& ping = seeds.front();
  EXPECT_EQ(GiopFuzz::Run(server, reinterpret_cast<const uint8_t*>(ping.bytes.data()), ping.bytes.size()), 1);
}
