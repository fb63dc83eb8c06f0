// Replays the corpus of the receive fuzz target (pydicom samples in implicit,
// explicit, big endian, deflated and encapsulated syntaxes, data sets DCMTK
// wrote with group lengths around RLE and JPEG-lossless frames and a
// deflated body, and data sets crafted against the receive) with random
// mutations: the receive's verdict
// and data set equal those of one whole read of the same bytes for each
// cutting into PDVs and each store. The samples are read; the crafted ones
// are refused, but for the structured report with a sequence out of order,
// which is read the same way at every cut; each data set read is stored by
// the server as written whole and through the pixel-data call-back alike.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "dicomkit/fuzz/ReceiveFuzzHarness.h"
#include "dicomkit/tests/DicomTestSupport.h"
#include "platform/testing/FuzzReplay.h"

TEST(ReceiveFuzzCorpusReplay, EveryCutReadsAsTheWholeData) {
  TestSupport::TempFolder folder("receive-replay");
  const auto seeds = TestSupport::ReadCorpus("receive");
  ASSERT_GE(seeds.size(), 23u);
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

// A spilled data set read by the nesting scan and by DCMTK in windows of a
// few bytes (edges inside every element header), of an odd size (edges
// inside values and items) and of the receive's own size, with its large
// values left in the file: each reads as the whole data set in memory. The
// waveform sample is larger than the receive's window.
TEST(ReceiveFuzzCorpusReplay, SpilledReadsInAnyWindowAsTheWholeData) {
  TestSupport::TempFolder folder("receive-windows");
  const auto seeds = TestSupport::ReadCorpus("receive");
  bool largerThanTheWindow = false;
  for (const auto& seed : seeds) {
    const std::string name = seed.path.substr(seed.path.rfind('/') + 1);
    const E_TransferSyntax xfer = ReceiveFuzz::SyntaxOf(static_cast<uint8_t>(seed.bytes[0]));
    const std::string bytes = seed.bytes.substr(2);
    Toolkit::ReceivePolicy memory;
    memory.folder = folder.path();
    const ReceiveFuzz::Result whole = ReceiveFuzz::Receive({bytes}, memory, xfer);
    largerThanTheWindow = largerThanTheWindow ||
                          (bytes.size() > Toolkit::kSpillReadWindowBytes && whole.verdict == Toolkit::Parse::READ);
    for (const size_t window : {size_t{1}, size_t{3}, size_t{509}, Toolkit::kSpillReadWindowBytes}) {
      Toolkit::ReceivePolicy spilling = memory;
      spilling.inMemoryBytes = 16;
      spilling.largeValueBytes = 64;
      spilling.spillReadWindowBytes = window;
      const ReceiveFuzz::Result spilled = ReceiveFuzz::Receive(ReceiveFuzz::CutEvery(bytes, 4000), spilling, xfer);
      EXPECT_EQ(spilled.verdict, whole.verdict) << name << ", window " << window;
      EXPECT_EQ(spilled.encoded, whole.encoded) << name << ", window " << window;
    }
  }
  EXPECT_TRUE(largerThanTheWindow);
}

// Every pydicom sample whose syntax a peer may send it in, received as its
// data set stands in the file (in memory, cut into PDVs, spilled with its
// values of more than 64 bytes left in the spill file) and stored by the
// server: the file stored from the spill file is the one stored from memory,
// byte for byte, as every other cut and store; also with the spill file on
// another file system than the stored file (memory, /dev/shm), where the
// kernel may not copy between them and the values are read and written.
TEST(ReceiveFuzzCorpusReplay, EverySampleIsStoredFromItsSpillFileAsFromMemory) {
  TestSupport::TempFolder folder("receive-samples");
  char pattern[] = "/dev/shm/receive-spill-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string otherFileSystem = pattern;
  struct Removed {
    std::string path;
    ~Removed() { std::filesystem::remove_all(path); }
  } removed{otherFileSystem};
  const std::map<E_TransferSyntax, uint8_t> codes = {
      {EXS_LittleEndianImplicit, 0}, {EXS_LittleEndianExplicit, 1}, {EXS_BigEndianExplicit, 2},
      {EXS_DeflatedLittleEndianExplicit, 3}, {EXS_RLELossless, 4}, {EXS_JPEGProcess2_4, 5},
      {EXS_JPEGProcess14SV1, 6}};
  DIR* dir = opendir(TestSupport::PydicomSamples().c_str());
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());
  int samples = 0;
  for (const std::string& name : names) {
    const std::string path = TestSupport::PydicomSample(name);
    // The data set as the file holds it: after the meta group, in the syntax it names.
    DcmFileFormat format;
    if (format.loadFile(path.c_str()).bad()) continue;
    const auto code = codes.find(format.getDataset()->getOriginalXfer());
    Uint32 metaLength = 0;
    if (code == codes.end() ||
        format.getMetaInfo()->findAndGetUint32(DCM_FileMetaInformationGroupLength, metaLength).bad())
      continue;
    const std::string file = TestSupport::ReadFile(path);
    const size_t start = 132 + 12 + metaLength;
    if (file.size() <= start || file.compare(128, 4, "DICM") != 0) continue;
    std::string seed;
    seed += static_cast<char>(code->second);
    seed += static_cast<char>(samples * 41 % 256);
    seed += file.substr(start);
    const auto* data = reinterpret_cast<const uint8_t*>(seed.data());
    EXPECT_EQ(ReceiveFuzz::Run(data, seed.size(), folder.path()), "") << name;
    EXPECT_EQ(ReceiveFuzz::Run(data, seed.size(), otherFileSystem, folder.path()), "") << name << ", spilled to /dev/shm";
    ++samples;
  }
  EXPECT_GE(samples, 40);
}
