// Replays the corpus of the receive fuzz target (pydicom samples in implicit,
// explicit, big endian, deflated and encapsulated syntaxes, and data sets
// crafted against the receive) with random mutations: the receive's verdict
// and data set equal those of one whole read of the same bytes for each
// cutting into PDVs and each store. The samples are read; the crafted ones
// are refused, but for the structured report with a sequence out of order,
// which is read the same way at every cut; each data set read is stored by
// the server as written whole and through the pixel-data call-back alike.
#include <gtest/gtest.h>

#include <string>

#include "dicomkit/fuzz/ReceiveFuzzHarness.h"
#include "dicomkit/tests/DicomTestSupport.h"
#include "platform/testing/FuzzReplay.h"

TEST(ReceiveFuzzCorpusReplay, EveryCutReadsAsTheWholeData) {
  TestSupport::TempFolder folder("receive-replay");
  const auto seeds = TestSupport::ReadCorpus("receive");
  ASSERT_GE(seeds.size(), 15u);
  for (const auto& seed : seeds) {
    const std::string name = seed.path.substr(seed.path.rfind('/') + 1);
    const auto* data = reinterpret_cast<const uint8_t*>(seed.bytes.data());
    EXPECT_EQ(ReceiveFuzz::Run(data, seed.bytes.size(), folder.path()), "") << name;
    Toolkit::ReceivePolicy policy;
    policy.folder = folder.path();
    const ReceiveFuzz::Result whole =
        ReceiveFuzz::Receive({seed.bytes.substr(2)}, policy, ReceiveFuzz::SyntaxOf(data[0]));
    const bool refused = name.rfind("fault_", 0) == 0 && name != "fault_5_sequence_out_of_order";
    EXPECT_EQ(whole.verdict, refused ? Toolkit::Parse::REFUSED : Toolkit::Parse::READ) << name;
  }
  TestSupport::ReplayWithMutations(
      seeds,
      [&](const uint8_t* data, size_t size) {
        EXPECT_EQ(ReceiveFuzz::Run(data, size, folder.path()), "") << size << " bytes";
      },
      12);
}
