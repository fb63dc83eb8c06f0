// Replays the corpus of the association fuzz target against the server's
// side of the toolkit on 127.0.0.1, each seed with a few mutations: no
// input may crash the server or keep it; the seeds (a C-ECHO, a C-STORE, an
// abort) are accepted and their messages received.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "dicomkit/fuzz/AssociationFuzzHarness.h"
#include "dicomkit/tests/DicomTestSupport.h"
#include "platform/testing/FuzzReplay.h"
#include "platform/testing/LogCapture.h"

using namespace DicomTest;

TEST(AssociationFuzzCorpusReplay, SeedsAreReceivedAndMutationsRefusedOrReceived) {
  TestSupport::LogCapture quiet;
  ToolkitReset reset;
  AssociationFuzz::Server server;
  const auto seeds = TestSupport::ReadCorpus("association");
  ASSERT_FALSE(seeds.empty());
  const std::map<std::string, int> messages = {{"seed_01_echo", 1}, {"seed_02_store", 1}, {"seed_03_abort", 0}};
  for (const auto& seed : seeds) {
    const auto outcome =
        AssociationFuzz::Run(server, reinterpret_cast<const uint8_t*>(seed.bytes.data()), seed.bytes.size());
    const std::string name = seed.path.substr(seed.path.rfind('/') + 1);
    const auto expected = messages.find(name);
    if (expected == messages.end()) continue;
    EXPECT_TRUE(outcome.accepted) << name;
    EXPECT_EQ(outcome.messages, expected->second) << name;
  }
  TestSupport::ReplayWithMutations(
      seeds, [&](const uint8_t* data, size_t size) { AssociationFuzz::Run(server, data, size); }, 24);
  // The server still serves a sound peer.
  const auto& echo = seeds.front();
  EXPECT_EQ(AssociationFuzz::Run(server, reinterpret_cast<const uint8_t*>(echo.bytes.data()), echo.bytes.size())
                .messages,
            1);
}
