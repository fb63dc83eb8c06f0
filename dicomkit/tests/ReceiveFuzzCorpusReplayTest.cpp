// Replays the corpus of the receive fuzz target (pydicom samples in implicit,
// explicit, big endian, deflated and encapsulated syntaxes, data sets DCMTK
// wrote with group lengths around RLE and JPEG-lossless frames and a
// deflated body, odd-length values with group lengths, and data sets
// crafted against the receive) with random
// mutations: the receive's verdict
// and data set equal those of one whole read of the same bytes for each
// cutting into PDVs and each store. The samples are read; the crafted ones
// are refused, but for the structured report with a sequence out of order,
// which is read the same way at every cut; each data set read is stored by
// the server as written whole and through the pixel-data call-back alike.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// A thread's data sets share one spill file, one after the other, only when
// nothing reads the last one's values from it any more: data sets received
// one after the other on one thread, some of them kept (their large values
// left in their spill file) while the next ones arrive, each read as from
// memory at the end; and a forked child, which shares the parent's open
// files, spills into files of its own while the parent's data set lives.
TEST(ReceiveFuzzCorpusReplay, DataSetsOfOneThreadNeverShareASpillFileTheyStillNeed) {
  TestSupport::TempFolder folder("receive-reuse");
  Toolkit::ReceivePolicy memory;
  memory.folder = folder.path();
  Toolkit::ReceivePolicy spilling = memory;
  spilling.inMemoryBytes = 16;
  spilling.largeValueBytes = 64;
  struct Sample {
    const char* name;
    E_TransferSyntax xfer;
    std::string bytes, whole;
  };
  std::vector<Sample> samples = {{"CT_small.dcm", EXS_LittleEndianExplicit, "", ""},
                                 {"MR_small_implicit.dcm", EXS_LittleEndianImplicit, "", ""},
                                 {"rtplan.dcm", EXS_LittleEndianImplicit, "", ""}};
  for (Sample& sample : samples) {
    DcmFileFormat format;
    ASSERT_TRUE(format.loadFile(TestSupport::PydicomSample(sample.name).c_str()).good()) << sample.name;
    ASSERT_EQ(format.getDataset()->getOriginalXfer(), sample.xfer) << sample.name;
    sample.bytes = ReceiveFuzz::Encoded(*format.getDataset(), sample.xfer);
    sample.whole = ReceiveFuzz::Receive({sample.bytes}, memory, sample.xfer).encoded;
    ASSERT_FALSE(sample.whole.empty()) << sample.name;
  }
  // Which data sets stay held while the next arrive (1) and which go at once (0).
  const int kept[] = {1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 1, 1};
  std::vector<std::pair<const Sample*, ReceiveFuzz::Result>> held;
  for (size_t i = 0; i < sizeof kept / sizeof kept[0]; ++i) {
    const Sample& sample = samples[i % samples.size()];
    ReceiveFuzz::Result result = ReceiveFuzz::Receive(ReceiveFuzz::CutEvery(sample.bytes, 5000), spilling, sample.xfer);
    ASSERT_EQ(result.encoded, sample.whole) << sample.name << ", data set " << i;
    if (kept[i]) held.emplace_back(&sample, std::move(result));
  }
  for (auto& one : held)
    EXPECT_EQ(ReceiveFuzz::Encoded(*one.second.dataset, one.first->xfer), one.first->whole) << one.first->name;

  // A forked child shares the parent's open files: with the thread's spill
  // file free in both, the child holds a data set spilled there while the
  // parent receives another; the child's still reads as it was sent.
  held.clear();
  ASSERT_EQ(ReceiveFuzz::Receive({samples[0].bytes}, spilling, samples[0].xfer).encoded, samples[0].whole);
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Sample& sample = samples[1];
    ReceiveFuzz::Result mine = ReceiveFuzz::Receive({sample.bytes}, spilling, sample.xfer);
    char go = 0;
    const bool told = write(toParent[1], "r", 1) == 1 && read(toChild[0], &go, 1) == 1;
    _exit(told && mine.dataset && ReceiveFuzz::Encoded(*mine.dataset, sample.xfer) == sample.whole ? 0 : 1);
  }
  char ready = 0;
  ASSERT_EQ(read(toParent[0], &ready, 1), 1);
  EXPECT_EQ(ReceiveFuzz::Receive({samples[2].bytes}, spilling, samples[2].xfer).encoded, samples[2].whole);
  ASSERT_EQ(write(toChild[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's data set changed under it";
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

// Odd-length values a spilled receive leaves in its spill file (one inside
// the data set, followed by another element, and one that ends it; in
// explicit and implicit VR, with group lengths) are stored as the receive
// into memory stores them: padded to even length, the group lengths
// counting the pad, the pad a zero byte and not the next element's first,
// the last value whole; and so again on a second store, and on a store
// after the message was written to a stream.
TEST(ReceiveFuzzCorpusReplay, OddLengthValuesAreStoredFromTheSpillFileAsFromMemory) {
  TestSupport::TempFolder folder("receive-odd");
  for (const char* name : {"made_4_odd_values_group_lengths", "made_5_odd_values_group_lengths_implicit"}) {
    SCOPED_TRACE(name);
    std::string seed;
    for (const auto& entry : TestSupport::ReadCorpus("receive"))
      if (entry.path.size() >= strlen(name) && entry.path.compare(entry.path.size() - strlen(name), strlen(name), name) == 0)
        seed = entry.bytes;
    ASSERT_FALSE(seed.empty());
    const E_TransferSyntax xfer = ReceiveFuzz::SyntaxOf(static_cast<uint8_t>(seed[0]));
    Toolkit::ReceivePolicy memory;
    memory.folder = folder.path();
    Toolkit::ReceivePolicy spilling = memory;
    spilling.inMemoryBytes = 16;
    spilling.largeValueBytes = 64;
    const ReceiveFuzz::Result inMemory = ReceiveFuzz::Receive({seed.substr(2)}, memory, xfer);
    ReceiveFuzz::Result spilled = ReceiveFuzz::Receive({seed.substr(2)}, spilling, xfer);
    ASSERT_TRUE(inMemory.dataset && spilled.dataset);
    const std::string file = folder / "stored.dcm";
    const ReceiveFuzz::StoredFile fromMemory = ReceiveFuzz::Store(*inMemory.dataset, xfer, file, 0);
    ASSERT_EQ(fromMemory.status, MC_NORMAL_COMPLETION);
    // The file stored from memory holds the padded values.
    const std::string stored = folder / "from-memory.dcm";
    { std::ofstream(stored, std::ios::binary) << fromMemory.bytes; }
    DcmFileFormat format;
    ASSERT_TRUE(format.loadFile(stored.c_str()).good());
    Uint32 groupLength = 0;
    EXPECT_TRUE(format.getDataset()->findAndGetUint32(DcmTagKey(0x0029, 0x0000), groupLength).good());
    DcmDataset recounted(*format.getDataset());
    ASSERT_TRUE(recounted.computeGroupLengthAndPadding(EGL_recalcGL, EPD_noChange,
                                                       format.getDataset()->getOriginalXfer()).good());
    Uint32 counted = 0;
    EXPECT_TRUE(recounted.findAndGetUint32(DcmTagKey(0x0029, 0x0000), counted).good());
    EXPECT_EQ(groupLength, counted);
    DcmElement* last = nullptr;
    ASSERT_TRUE(format.getDataset()->findAndGetElement(DcmTagKey(0x0099, 0x1001), last).good());
    EXPECT_EQ(last->getLength(), 102u);
    DcmElement* next = nullptr;
    ASSERT_TRUE(format.getDataset()->findAndGetElement(DcmTagKey(0x0029, 0x1011), next).good());
    std::string nextValue(next->getLength(), '\0');
    EXPECT_TRUE(next->getPartialValue(&nextValue[0], 0, next->getLength()).good());
    EXPECT_EQ(nextValue, "NEXT");
    for (const bool streamedFirst : {false, false, true}) {
      const ReceiveFuzz::StoredFile fromSpill = ReceiveFuzz::Store(*spilled.dataset, xfer, file, 0, streamedFirst);
      EXPECT_EQ(fromSpill.status, MC_NORMAL_COMPLETION);
      EXPECT_TRUE(fromSpill.bytes == fromMemory.bytes)
          << fromSpill.bytes.size() << " bytes from the spill file, " << fromMemory.bytes.size() << " from memory"
          << (streamedFirst ? ", streamed first" : "");
    }
  }
}

// A spilled data set's bytes stay on disk while its values may be read from
// there, and no longer: once the data set goes, the file its thread keeps
// for the next one is empty (and the next data set still spills into it).
TEST(ReceiveFuzzCorpusReplay, ASpillFileIsEmptiedWhenItsDataSetGoes) {
  TestSupport::TempFolder folder("receive-emptied");
  Toolkit::ReceivePolicy spilling;
  spilling.folder = folder.path();
  spilling.inMemoryBytes = 16;
  spilling.largeValueBytes = 64;
  DcmFileFormat format;
  ASSERT_TRUE(format.loadFile(TestSupport::PydicomSample("CT_small.dcm").c_str()).good());
  const std::string bytes = ReceiveFuzz::Encoded(*format.getDataset(), EXS_LittleEndianExplicit);
  const auto sizes = [&] {
    std::vector<off_t> found;
    for (int fd : DicomTest::SpillFiles(folder.path())) {
      struct stat info;
      if (fstat(fd, &info) == 0) found.push_back(info.st_size);
    }
    return found;
  };
  for (int round = 0; round < 2; ++round) {
    {
      const ReceiveFuzz::Result held = ReceiveFuzz::Receive({bytes}, spilling, EXS_LittleEndianExplicit);
      ASSERT_TRUE(held.dataset) << "round " << round;
      EXPECT_EQ(sizes(), std::vector<off_t>{static_cast<off_t>(bytes.size())}) << "round " << round;
    }
    EXPECT_EQ(sizes(), std::vector<off_t>{0}) << "round " << round;
  }
}

// A data set that grows past its memory hold goes to its spill file, and
// the room it took in memory goes with its bytes and their count: what
// arrives after takes a block's worth, not the hold's.
TEST(ReceiveFuzzCorpusReplay, ASpillingDataSetFreesTheMemoryItHeld) {
  TestSupport::TempFolder folder("receive-freed");
  Toolkit::ReceivePolicy policy;
  policy.folder = folder.path();
  policy.inMemoryBytes = size_t{4} << 20;
  Toolkit::ReceivedBytes sink(policy, 0);
  const std::string piece(60000, 'x');
  while (sink.Bytes().size() + piece.size() <= policy.inMemoryBytes)
    ASSERT_EQ(sink.write(piece.data(), piece.size()), static_cast<offile_off_t>(piece.size()));
  EXPECT_GE(Toolkit::ReceiveMemoryHeld(), policy.inMemoryBytes - piece.size());
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(sink.write(piece.data(), piece.size()), static_cast<offile_off_t>(piece.size()));
    EXPECT_FALSE(sink.File().empty());
    EXPECT_LE(sink.Bytes().capacity(), 2 * Toolkit::kSpillBlockBytes) << "piece " << i;
    EXPECT_LE(Toolkit::ReceiveMemoryHeld(), Toolkit::kSpillBlockBytes) << "piece " << i;
  }
  EXPECT_TRUE(sink.Finish());
  EXPECT_EQ(Toolkit::ReceiveMemoryHeld(), 0u);
}
