// The receive's count of a data set's parsed form beside what DCMTK and this
// library really allocate and do: what DCMTK's parser takes as private (every
// odd group), creators measured by their characters, elements DCMTK would
// place by walking its lists again and again, values read past what their tag
// holds, a meta group checked as far as its length reaches, and the property
// behind them over many shapes: the count is never below what the parse and
// the library's own reads allocate, and the processor time per byte stays
// under one constant from 1x to 16x.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dicomkit/Toolkit/Internals/DataSetNesting.h"
#include "dicomkit/Toolkit/Internals/DataSetReception.h"
#include "dicomkit/Toolkit/Internals/SpillFile.h"
#include "dicomkit/tests/DicomTestSupport.h"
#include "dicomkit/tests/MessageShapes.h"

// One namespace for the whole file: the test programs are unity builds.
namespace ParsedCountTest {

using DicomTest::DeflatedBytes;
using DicomTest::PrivateBlocks;
using DicomTest::ShapeHead;
using DicomTest::ShapeWriter;

constexpr const char* kInstance = "1.2.826.0.1.3680043.2.1143.163.1";

// What the process's allocator holds now.
size_t InUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

double ThreadSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One way a data set is received: its encoding, and whether it is held in
// memory or spilled to a file.
struct Road {
  const char* name;
  bool implicitVr;
  bool deflated;
  bool spilled;
};

const Road kRoads[] = {
    {"explicit in memory", false, false, false}, {"explicit spilled", false, false, true},
    {"implicit in memory", true, false, false},  {"implicit spilled", true, false, true},
    {"deflated in memory", false, true, false},  {"deflated spilled", false, true, true},
};

E_TransferSyntax SyntaxOf(const Road& road) {
  return road.deflated ? EXS_DeflatedLittleEndianExplicit
                       : road.implicitVr ? EXS_LittleEndianImplicit : EXS_LittleEndianExplicit;
}

// What one receive cost: its verdict, the count the receive makes (the scan
// over the bytes DCMTK parses, as the receive scans them), the bytes the
// parsed data set and the reads after it hold, and the processor time.
struct Received {
  Toolkit::Parse verdict = Toolkit::Parse::UNREADABLE;
  std::string detail;
  uint64_t count = 0;
  size_t allocated = 0;
  double seconds = 0;
};

// Reads every text value of the data set, as a store's write or a reader's
// read of it loads them (DCMTK holds text whole).
void ReadTexts(DcmItem& item) {
  for (DcmObject* o = item.nextInContainer(nullptr); o; o = item.nextInContainer(o)) {
    if (o->ident() == EVR_SQ) {
      auto* sequence = static_cast<DcmSequenceOfItems*>(o);
      for (DcmObject* i = sequence->nextInContainer(nullptr); i; i = sequence->nextInContainer(i))
        ReadTexts(*static_cast<DcmItem*>(i));
    } else if (DcmVR(o->ident()).isaString()) {
      char* text = nullptr;
      static_cast<DcmElement*>(o)->getString(text);
    }
  }
}

// `dataSet` (explicit or implicit as `road` says, deflated here when it says
// so) received as the association receives it.
Received Receive(const std::string& dataSet, const Road& road, const std::string& folder,
                 uint64_t parsedMaximum = uint64_t{1} << 40) {
  Toolkit::ReceivePolicy policy;
  policy.folder = folder;
  policy.inMemoryBytes = road.spilled ? 16 : policy.inMemoryBytes;
  policy.parsedMaximumBytes = parsedMaximum;
  policy.memoryTotalBytes = uint64_t{1} << 40;
  Received out;
  Toolkit::ParsedForm form;
  if (road.spilled) form.loadedValueBytes = policy.largeValueBytes;
  Toolkit::ScanDataSetNesting(dataSet.data(), dataSet.size(),
                              road.implicitVr ? EXS_LittleEndianImplicit : EXS_LittleEndianExplicit,
                              Toolkit::kMaximumDataSetNesting, nullptr, nullptr, &form);
  out.count = form.bytes;
  const std::string sent = road.deflated ? DeflatedBytes(dataSet) : dataSet;
  const size_t before = InUse();
  const double start = ThreadSeconds();
  {
    DcmDataset dataset;
    out.verdict = Toolkit::ReceiveFromPieces({sent}, policy, SyntaxOf(road), Toolkit::kMaximumDataSetNesting, dataset,
                                             out.detail);
    if (out.verdict == Toolkit::Parse::READ) ReadTexts(dataset);
    out.seconds = ThreadSeconds() - start;
    const size_t after = InUse();
    out.allocated = after > before ? after - before : 0;
  }
  return out;
}

// A data set of the head and `body`, in the encoding given; `first` comes
// before the head (elements of groups below 0008).
std::string DataSet(bool implicitVr, const std::function<void(ShapeWriter&)>& body,
                    const std::function<void(ShapeWriter&)>& first = nullptr) {
  ShapeWriter w(implicitVr);
  if (first) first(w);
  ShapeHead(w, kInstance);
  if (body) body(w);
  return w.Bytes();
}

// A Part-10 file holding `dataSet` in explicit VR little endian.
std::string Part10(const std::string& dataSet) {
  ShapeWriter group(false);
  group.Element(0x0002, 0x0001, "OB", std::string("\0\1", 2));
  group.Element(0x0002, 0x0002, "UI", std::string("1.2.840.10008.5.1.4.1.1.2") + '\0');
  group.Element(0x0002, 0x0003, "UI", kInstance);
  group.Element(0x0002, 0x0010, "UI", std::string(UID_LittleEndianExplicitTransferSyntax) + '\0');
  ShapeWriter meta(false);
  const uint32_t length = static_cast<uint32_t>(group.Size());
  meta.Element(0x0002, 0x0000, "UL", std::string(reinterpret_cast<const char*>(&length), 4));
  return std::string(128, '\0') + "DICM" + meta.Bytes() + group.Bytes() + dataSet;
}

bool SanitizerBuild() { return *TestSupport::SanitizerName() != '\0'; }

// What the allocator and the run may hold beside a data set whatever its
// size (its own bookkeeping, a buffer set up on the way): the count is held
// to the allocation past it.
constexpr uint64_t kAllocatorSlack = 4096;

// DCMTK's parser takes every odd group as private, also 0001-0007 and FFFF,
// which its tag class calls invalid, and copies a creator into every element
// of its block: four creators of 1,000,000 bytes in any of them are refused
// on every receive road and by a file's open, where those groups passed
// (each block copied the creator into its elements: 64 MB here, gigabytes at
// 256 elements a block).
TEST(ParsedCount, CreatorsInEveryOddGroupAreHeldToAnLoOnEveryRoad) {
  TestSupport::TempFolder folder("dc-odd");
  for (const uint16_t group : {0x0001, 0x0003, 0x0005, 0x0007, 0x0009, 0x7FE1, 0xFFFF}) {
    for (const Road& road : kRoads) {
      SCOPED_TRACE(std::to_string(group) + ", " + road.name);
      const auto blocks = [&](ShapeWriter& w) { PrivateBlocks(w, group, 4, 1000000, "UT", 16); };
      const std::string dataSet =
          group < 0x0008 ? DataSet(road.implicitVr, nullptr, blocks) : DataSet(road.implicitVr, blocks);
      const Received received = Receive(dataSet, road, folder.path());
      EXPECT_EQ(received.verdict, Toolkit::Parse::REFUSED);
      EXPECT_NE(received.detail.find("a private creator longer than 64 characters"), std::string::npos)
          << received.detail;
    }
  }
  DicomTest::ToolkitReset reset;
  dicomkit* kit = dicomkit::instance();
  ASSERT_NE(kit, nullptr);
  const int application = kit->RegisterAETitle("OPENER", false);
  for (const uint16_t group : {0x0003, 0xFFFF}) {
    SCOPED_TRACE(group);
    const auto blocks = [&](ShapeWriter& w) { PrivateBlocks(w, group, 4, 1000000, "UT", 16); };
    const std::string path = folder.Write("odd.dcm", Part10(group < 0x0008 ? DataSet(false, nullptr, blocks)
                                                                            : DataSet(false, blocks)));
    int id = -1;
    ASSERT_EQ(MC_Create_Empty_File(&id, path.c_str()), MC_NORMAL_COMPLETION);
    EXPECT_EQ(MC_Open_File(application, id), MC_INVALID_MESSAGE_RECEIVED);
    MC_Free_File(&id);
  }
}

// A creator is held to 64 characters, its padding aside: 64 characters and
// two spaces are taken by every road (a file's scan and a receive alike),
// and DCMTK reads the block; 65 characters, or padding past 128 bytes, are
// refused.
TEST(ParsedCount, ACreatorIsMeasuredByItsCharactersNotItsPadding) {
  TestSupport::TempFolder folder("dc-creator");
  const std::string chars64(64, 'C');
  const struct {
    const char* what;
    std::string creator;
    bool taken;
  } cases[] = {
      {"64 characters", chars64, true},
      {"64 characters and two spaces", chars64 + "  ", true},
      {"two spaces and 64 characters", "  " + chars64, true},
      {"64 characters and 64 spaces", chars64 + std::string(64, ' '), true},
      {"64 characters and a NUL", chars64 + std::string(1, '\0') + " ", true},
      {"65 characters and a space", chars64 + "C ", false},
      {"64 characters and 66 spaces", chars64 + std::string(66, ' '), false},
  };
  for (const auto& c : cases) {
    for (const bool implicitVr : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (implicitVr ? ", implicit" : ", explicit"));
      const std::string dataSet = DataSet(implicitVr, [&](ShapeWriter& w) {
        w.Element(0x0009, 0x0010, implicitVr ? "UT" : "LO", c.creator);
        w.Element(0x0009, 0x1001, "LO", "VALUE");
      });
      std::string inMemory, inFile;
      const E_TransferSyntax syntax = implicitVr ? EXS_LittleEndianImplicit : EXS_LittleEndianExplicit;
      const Toolkit::NestingVerdict memoryVerdict =
          Toolkit::ScanDataSetNesting(dataSet.data(), dataSet.size(), syntax, 64, &inMemory);
      const Toolkit::NestingVerdict fileVerdict =
          Toolkit::ScanDataSetNesting(folder.Write("creator.dcm", dataSet), syntax, 64, &inFile);
      EXPECT_EQ(memoryVerdict, fileVerdict);
      EXPECT_EQ(memoryVerdict == Toolkit::NestingVerdict::WITHIN, c.taken) << inMemory;
      for (const Road& road : kRoads) {
        if (road.implicitVr != implicitVr) continue;
        SCOPED_TRACE(road.name);
        EXPECT_EQ(Receive(dataSet, road, folder.path()).verdict == Toolkit::Parse::READ, c.taken);
      }
    }
  }
}

// Shapes whose elements DCMTK would place by walking its lists again and
// again, work that grows with the square of their bytes (each took a server
// seconds to hours at a few hundred KB): refused before DCMTK parses them,
// in a scan that itself takes one pass. Sound data sets with a few elements
// out of order, a repeated tag, or many elements in order still pass, and
// DCMTK reads them.
TEST(ParsedCount, ElementsDcmtkWouldPlaceQuadraticallyAreRefused) {
  const auto descending = [](int count) {
    return [count](ShapeWriter& w) {
      for (int i = count; i > 0; --i) w.Header(0x0041, static_cast<uint16_t>(0x1000 + i), "LO", 0);
    };
  };
  const auto repeated = [](int others, int repeats) {
    return [others, repeats](ShapeWriter& w) {
      for (int i = 0; i < others; ++i) w.Header(0x0041, static_cast<uint16_t>(0x1000 + i), "LO", 0);
      for (int i = 0; i < repeats; ++i) w.Header(0x0041, 0x1000, "LO", 0);
    };
  };
  // `groups` odd groups of `perGroup` creators, each group's block 10 with
  // `perGroup` elements: DCMTK looks each up among all creators met so far.
  const auto creators = [](int groups, int perGroup) {
    return [groups, perGroup](ShapeWriter& w) {
      for (int g = 0; g < groups; ++g) {
        const uint16_t group = static_cast<uint16_t>(0x1001 + 2 * g);
        for (int c = 0; c < perGroup; ++c) w.Element(group, static_cast<uint16_t>(0x10 + c), "LO", "CREATOR");
        for (int e = 0; e < perGroup; ++e) w.Header(group, static_cast<uint16_t>(0x1000 + e), "LO", 0);
      }
    };
  };
  const auto inOrder = [](int count) {
    return [count](ShapeWriter& w) {
      for (int i = 0; i < count; ++i)
        w.Header(static_cast<uint16_t>(0x0043 + 2 * (i >> 14)), static_cast<uint16_t>(0x1000 + (i & 0x3FFF)), "LO", 0);
    };
  };
  const auto fewOutOfOrder = [](ShapeWriter& w) {
    w.Element(0x0010, 0x0020, "LO", "ID");
    w.Element(0x0010, 0x0010, "PN", "NAME");
    w.Element(0x0010, 0x0030, "DA", "20200101");
    w.Element(0x0010, 0x0030, "DA", "20200102");
    w.Element(0x0018, 0x0050, "DS", "1");
    w.Element(0x0009, 0x0010, "LO", "CREATOR");
    w.Element(0x0009, 0x1001, "LO", "VALUE");
  };
  const struct {
    const char* what;
    std::function<void(ShapeWriter&)> body;
    bool passes;
  } cases[] = {
      {"40,000 elements in descending order", descending(40000), false},
      {"a tag repeated 20,000 times after 20,000 others", repeated(20000, 20000), false},
      {"200 groups of 200 creators and 200 elements", creators(200, 200), false},
      {"a few elements out of order and one repeated", fewOutOfOrder, true},
      {"200,000 elements in order", inOrder(200000), true},
      {"16 groups of 16 creators and 16 elements", creators(16, 16), true},
      {"100 elements in descending order", descending(100), true},
  };
  for (const auto& c : cases) {
    for (const bool implicitVr : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (implicitVr ? ", implicit" : ", explicit"));
      const std::string dataSet = DataSet(implicitVr, c.body);
      std::string detail;
      const double start = ThreadSeconds();
      const Toolkit::NestingVerdict verdict = Toolkit::ScanDataSetNesting(
          dataSet.data(), dataSet.size(), implicitVr ? EXS_LittleEndianImplicit : EXS_LittleEndianExplicit, 64,
          &detail);
      const double seconds = ThreadSeconds() - start;
      EXPECT_EQ(verdict, c.passes ? Toolkit::NestingVerdict::WITHIN : Toolkit::NestingVerdict::TOO_LARGE) << detail;
      if (!c.passes) {
        EXPECT_NE(detail.find("placing its elements"), std::string::npos) << detail;
      }
      if (c.passes) {
        TestSupport::TempFolder folder("dc-order");
        EXPECT_EQ(Receive(dataSet, kRoads[implicitVr ? 2 : 0], folder.path()).verdict, Toolkit::Parse::READ);
      }
      RecordProperty(std::string(c.what) + (implicitVr ? " implicit" : " explicit") + " scan seconds",
                     std::to_string(seconds));
    }
  }
}

// A file at `path`: `head`, then `gap` zero bytes that take no room on
// disk, then `tail`.
std::string SparseFile(const std::string& path, const std::string& head, uint64_t gap, const std::string& tail) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << head;
  }
  std::filesystem::resize_file(path, head.size() + gap);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << tail;
  return path;
}

// The work DCMTK may spend placing elements is allowed in proportion to the
// bytes it walks: a zero OB of 1 GiB (a skip to DCMTK) before 40,000
// elements in descending order buys them no room, and they are refused as
// they are without it (the OB allowed them 16 G steps: 130 CPU s of
// DCMTK's parse). Private elements are looked up among their own item's
// creators: 10,000 items of one creator and 8 private elements each, under
// 300 creators at the top, pass and DCMTK reads them (each element was
// charged for all 301 creators, and the object refused).
TEST(ParsedCount, TheWorkAllowanceFollowsWhatDcmtkWalks) {
  TestSupport::TempFolder folder("dc-walk");
  const auto descending = [](ShapeWriter& w) {
    for (int i = 40000; i > 0; --i) w.Header(0x0041, static_cast<uint16_t>(0x1000 + i), "LO", 0);
  };
  const auto framesUnderCreators = [](ShapeWriter& w) {
    for (int c = 0; c < 300; ++c)
      w.Element(static_cast<uint16_t>(0x0029 + 2 * (c / 200)), static_cast<uint16_t>(0x10 + c % 200), "LO", "TOP");
    w.Header(0x5200, 0x9230, "SQ", 0xFFFFFFFF);
    for (int i = 0; i < 10000; ++i) {
      w.Item();
      w.Element(0x0029, 0x0010, "LO", "FRAME");
      for (int e = 0; e < 8; ++e) w.Element(0x0029, static_cast<uint16_t>(0x1000 + e), "LO", "V");
      w.ItemEnd();
    }
    w.SequenceEnd();
  };
  const uint64_t kGiB = uint64_t{1} << 30;
  const struct {
    const char* what;
    uint64_t zeros;  // an OB of that many zero bytes first (none: 0)
    std::function<void(ShapeWriter&)> body;
    bool passes;
  } cases[] = {
      {"a zero OB of 1 GiB, then 40,000 elements in descending order", kGiB, descending, false},
      {"40,000 elements in descending order", 0, descending, false},
      {"10,000 items of a creator and 8 private elements under 300 creators", 0, framesUnderCreators, true},
  };
  for (const auto& c : cases) {
    for (const bool implicitVr : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (implicitVr ? ", implicit" : ", explicit"));
      ShapeWriter head(implicitVr);
      ShapeHead(head, kInstance);
      if (c.zeros) head.Header(0x0009, 0x1000, "OB", static_cast<uint32_t>(c.zeros));
      ShapeWriter tail(implicitVr);
      c.body(tail);
      const std::string path = SparseFile(folder.path() + "/walk.dcm", head.Bytes(), c.zeros, tail.Bytes());
      std::string detail;
      const Toolkit::NestingVerdict verdict = Toolkit::ScanDataSetNesting(
          path, implicitVr ? EXS_LittleEndianImplicit : EXS_LittleEndianExplicit, 64, &detail);
      EXPECT_EQ(verdict, c.passes ? Toolkit::NestingVerdict::WITHIN : Toolkit::NestingVerdict::TOO_LARGE) << detail;
      if (!c.passes) {
        EXPECT_NE(detail.find("placing its elements"), std::string::npos) << detail;
      } else {
        EXPECT_EQ(Receive(head.Bytes() + tail.Bytes(), kRoads[implicitVr ? 2 : 0], folder.path()).verdict,
                  Toolkit::Parse::READ);
      }
    }
  }
}

// Pixel Data and Overlay Data read without a VR are words to DCMTK, so one
// of odd length is loaded whole when its file is opened (to be written
// whole later): a sparse implicit file whose Pixel Data or Overlay Data is
// 96 MiB and a byte is refused by the open past a parsed bound of 64 MiB
// (such a value of 1 GiB and a byte opened holding 1.07 GB); of 96 MiB
// even, it opens, the value left in the file.
TEST(ParsedCount, AnOddPixelOrOverlayValueReadWithoutAVrIsCountedAsLoaded) {
  TestSupport::TempFolder folder("dc-oddwords");
  DicomTest::ToolkitReset reset;
  dicomkit* kit = dicomkit::instance();
  ASSERT_NE(kit, nullptr);
  const int application = kit->RegisterAETitle("OPENER", false);
  ASSERT_EQ(MC_Set_Long_Config_Value(RECEIVE_PARSED_MAXIMUM, 64L << 20), MC_NORMAL_COMPLETION);
  const uint32_t kValue = 96u << 20;
  for (const uint16_t group : {0x7FE0, 0x6000}) {
    for (const uint32_t length : {kValue + 1, kValue}) {
      const bool odd = length % 2 != 0;
      SCOPED_TRACE(std::string(group == 0x7FE0 ? "Pixel Data" : "Overlay Data") + (odd ? ", odd" : ", even"));
      ShapeWriter w(true);
      ShapeHead(w, kInstance);
      w.Header(group, group == 0x7FE0 ? 0x0010 : 0x3000, "OW", length);
      // The scan counts the value as loaded when it is odd.
      {
        const std::string bytes = w.Bytes() + std::string(length, '\0');
        Toolkit::ParsedForm form;
        form.loadedValueBytes = Toolkit::kLargeValueBytes;
        EXPECT_EQ(Toolkit::ScanDataSetNesting(bytes.data(), bytes.size(), EXS_LittleEndianImplicit, 64, nullptr,
                                              nullptr, &form),
                  Toolkit::NestingVerdict::WITHIN);
        if (odd) {
          EXPECT_GT(form.bytes, length);
        } else {
          EXPECT_LT(form.bytes, uint64_t{1} << 20);
        }
      }
      ShapeWriter group2(false);
      group2.Element(0x0002, 0x0001, "OB", std::string("\0\1", 2));
      group2.Element(0x0002, 0x0002, "UI", std::string("1.2.840.10008.5.1.4.1.1.2") + '\0');
      group2.Element(0x0002, 0x0003, "UI", kInstance);
      group2.Element(0x0002, 0x0010, "UI", std::string(UID_LittleEndianImplicitTransferSyntax) + '\0');
      ShapeWriter meta(false);
      const uint32_t groupLength = static_cast<uint32_t>(group2.Size());
      meta.Element(0x0002, 0x0000, "UL", std::string(reinterpret_cast<const char*>(&groupLength), 4));
      const std::string file =
          SparseFile(folder.path() + "/odd-part10.dcm",
                     std::string(128, '\0') + "DICM" + meta.Bytes() + group2.Bytes() + w.Bytes(), length, "");
      int id = -1;
      ASSERT_EQ(MC_Create_Empty_File(&id, file.c_str()), MC_NORMAL_COMPLETION);
      const long before = TestSupport::PeakVirtualKiB();
      EXPECT_EQ(MC_Open_File(application, id), odd ? MC_INVALID_MESSAGE_RECEIVED : MC_NORMAL_COMPLETION);
      if (!SanitizerBuild()) {
        EXPECT_LT(TestSupport::PeakVirtualKiB() - before, 48L << 10) << "KiB more address space";
      }
      MC_Free_File(&id);
    }
  }
  MC_Set_Long_Config_Value(RECEIVE_PARSED_MAXIMUM, static_cast<long>(Toolkit::kDefaultParsedDataSetBytes));
}

// The spill files of all data sets being received and held count against
// the spill folder's total (SPILL_FOLDER_TOTAL, here 8 MiB): a data set of
// 6 MiB spilled and still held leaves no room for a second, which is
// refused as past the total, naming it, on every spilling road (received,
// deflated) with nothing of it left on disk; once the first is let go the
// second is read. Nothing bounded the spill folder (four peers' 16 MB of
// deflated bytes wrote 16 GB). At 0 (the default) the total is a share of
// the folder's free space, and the data sets are read.
TEST(ParsedCount, SpillFilesOfAllDataSetsAreHeldToTheSpillFolderTotal) {
  TestSupport::TempFolder folder("dc-spilltotal");
  const auto sixMiB = [](ShapeWriter& w) { w.Filled(0x0009, 0x1000, "OB", 6u << 20, '\x5A'); };
  ASSERT_EQ(MC_Set_Long_Config_Value(SPILL_FOLDER_TOTAL, 8L << 20), MC_NORMAL_COMPLETION);
  for (const Road& road : {kRoads[1], kRoads[5]}) {
    SCOPED_TRACE(road.name);
    const std::string sent = road.deflated ? DeflatedBytes(DataSet(false, sixMiB)) : DataSet(false, sixMiB);
    Toolkit::ReceivePolicy policy;
    policy.folder = folder.path();
    policy.inMemoryBytes = 16;
    std::string detail;
    auto held = std::make_unique<DcmDataset>();
    ASSERT_EQ(Toolkit::ReceiveFromPieces({sent}, policy, SyntaxOf(road), 64, *held, detail), Toolkit::Parse::READ)
        << detail;
    EXPECT_GE(Toolkit::SpilledBytes(), uint64_t{6} << 20);
    {
      DcmDataset second;
      EXPECT_EQ(Toolkit::ReceiveFromPieces({sent}, policy, SyntaxOf(road), 64, second, detail),
                Toolkit::Parse::REFUSED);
      EXPECT_NE(detail.find("spill folder's total"), std::string::npos) << detail;
      EXPECT_LE(Toolkit::SpilledBytes(), uint64_t{8} << 20);
    }
    held.reset();
    EXPECT_EQ(Toolkit::SpilledBytes(), 0u);
    DcmDataset second;
    EXPECT_EQ(Toolkit::ReceiveFromPieces({sent}, policy, SyntaxOf(road), 64, second, detail), Toolkit::Parse::READ)
        << detail;
  }
  ASSERT_EQ(MC_Set_Long_Config_Value(SPILL_FOLDER_TOTAL, 0), MC_NORMAL_COMPLETION);
  Toolkit::ReceivePolicy policy;
  policy.folder = folder.path();
  policy.inMemoryBytes = 16;
  std::string detail;
  DcmDataset first, second;
  EXPECT_EQ(Toolkit::ReceiveFromPieces({DataSet(false, sixMiB)}, policy, EXS_LittleEndianExplicit, 64, first, detail),
            Toolkit::Parse::READ)
      << detail;
  EXPECT_EQ(Toolkit::ReceiveFromPieces({DataSet(false, sixMiB)}, policy, EXS_LittleEndianExplicit, 64, second, detail),
            Toolkit::Parse::READ)
      << detail;
}

// A deflated data set whose parsed form passes its bound is refused as it
// inflates, before its inflated bytes are written anywhere: a text of
// 96 MiB in an item (some 100 KB deflated), received with a spill file,
// writes nothing like its size (it wrote the 96 MiB to the spill folder,
// then refused them). One within the bound is read.
TEST(ParsedCount, ADeflatedDataSetPastTheBoundIsRefusedBeforeItsBytesAreWritten) {
  TestSupport::TempFolder folder("dc-inflate");
  const auto text = [](uint32_t length) {
    return [length](ShapeWriter& w) {
      w.Header(0x0040, 0x0275, "SQ", 0xFFFFFFFF);
      w.Item();
      w.Filled(0x0040, 0x0280, "UT", length, 'T');
      w.ItemEnd();
      w.SequenceEnd();
    };
  };
  for (const uint32_t length : {96u << 20, 1u << 20}) {
    SCOPED_TRACE(length);
    const bool within = length < (32u << 20);
    const std::string dataSet = DataSet(false, text(length));
    const uint64_t before = TestSupport::ThreadWritten();
    const Received received = Receive(dataSet, kRoads[5], folder.path(), uint64_t{32} << 20);
    const uint64_t written = TestSupport::ThreadWritten() - before;
    EXPECT_EQ(received.verdict, within ? Toolkit::Parse::READ : Toolkit::Parse::REFUSED) << received.detail;
    if (!within) {
      EXPECT_LT(written, uint64_t{1} << 20) << "bytes written";
    }
  }
}

// A value the open left in its file is not loaded to read one number of a
// tag that holds one: a Rows of 64 MiB (an OW) is refused by the value
// getters, nothing loaded, where a read of it loaded the whole value; the
// store refuses such an object. A sound Rows reads as before.
TEST(ParsedCount, AValueLongerThanItsTagHoldsIsNotLoadedToReadIt) {
  TestSupport::TempFolder folder("dc-rows");
  DicomTest::ToolkitReset reset;
  dicomkit* kit = dicomkit::instance();
  ASSERT_NE(kit, nullptr);
  const int application = kit->RegisterAETitle("OPENER", false);
  const uint32_t huge = 64u << 20;
  for (const bool sound : {true, false}) {
    SCOPED_TRACE(sound ? "a Rows of 2 bytes" : "a Rows of 64 MiB");
    std::string dataSet = DataSet(false, [&](ShapeWriter& w) {
      w.Element(0x0028, 0x0002, "US", std::string("\1\0", 2));
      if (sound) w.Element(0x0028, 0x0010, "US", std::string("\0\2", 2));
      else w.Header(0x0028, 0x0010, "OW", huge);
    });
    const std::string head = Part10(dataSet);
    const std::string path = folder.path() + "/rows.dcm";
    {
      std::ofstream out(path, std::ios::binary);
      out << head;
    }
    if (!sound) std::filesystem::resize_file(path, head.size() + huge);  // a sparse value of zeros
    int id = -1;
    ASSERT_EQ(MC_Create_Empty_File(&id, path.c_str()), MC_NORMAL_COMPLETION);
    ASSERT_EQ(MC_Open_File(application, id), MC_NORMAL_COMPLETION);
    const size_t before = InUse();
    int rows = 0;
    const MC_STATUS status = MC_Get_Value_To_Int(id, 0x00280010UL, &rows);
    char text[64];
    const MC_STATUS asText = MC_Get_Value_To_String(id, 0x00280010UL, sizeof text, text);
    const size_t grew = InUse() > before ? InUse() - before : 0;
    if (sound) {
      EXPECT_EQ(status, MC_NORMAL_COMPLETION);
      EXPECT_EQ(rows, 512);
      EXPECT_EQ(asText, MC_NORMAL_COMPLETION);
    } else {
      EXPECT_EQ(status, MC_INVALID_VALUE_FOR_VR);
      EXPECT_EQ(asText, MC_INVALID_VALUE_FOR_VR);
      EXPECT_TRUE(Toolkit::ValueTooLongToRead(id, 0x00280010UL));
      if (!SanitizerBuild()) {
        EXPECT_LT(grew, size_t{1} << 20) << "bytes allocated by the reads";
      }
    }
    EXPECT_EQ(Toolkit::ValueTooLongToRead(id, 0x00280002UL), false);
    MC_Free_File(&id);
  }
}

// DCMTK reads a meta group as far as its group length reaches, in the
// syntax of its first element (its VR or none, its byte order), making
// room for each value before reading it. Each file below declares a value
// of gigabytes in a few hundred bytes as DCMTK reads it, and is refused by
// the opens before DCMTK is asked, with no more address space taken: an
// element outside group 0002 that the length covers (DCMTK took 4 GB of
// address space, twice); a group whose first tag reads big endian, its OB
// declaring 0xF0F00000 bytes that way (216 bytes; the check read it little
// endian and stopped); a group whose (0002,0000) carries no VR, so that
// DCMTK reads every element after it without one, the VR and reserved
// bytes "OB67" of the next taken as a length of 926 MB (763 bytes; the
// check read that element's VR on its own). Sound groups open: in
// explicit VR, and written without VRs.
TEST(ParsedCount, AMetaGroupIsCheckedAsDcmtkReadsIt) {
  TestSupport::TempFolder folder("dc-meta");
  DicomTest::ToolkitReset reset;
  dicomkit* kit = dicomkit::instance();
  ASSERT_NE(kit, nullptr);
  const int application = kit->RegisterAETitle("OPENER", false);
  const std::string preamble = std::string(128, '\0') + "DICM";
  const auto le32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  std::string covered;
  {
    ShapeWriter group(false);
    group.Element(0x0002, 0x0010, "UI", std::string(UID_LittleEndianExplicitTransferSyntax) + '\0');
    group.Header(0x0008, 0x0001, "OB", 0xFFFF0002u);
    ShapeWriter meta(false);
    meta.Element(0x0002, 0x0000, "UL", le32(static_cast<uint32_t>(group.Size()) + 200));
    covered = preamble + meta.Bytes() + group.Bytes();
    covered.resize(404, 'x');
  }
  std::string bigEndian = preamble;
  {
    // (0002,0000) UL 4, then (0002,0001) OB of 0xF0F00000 bytes, big endian.
    bigEndian += std::string("\0\2\0\0UL\0\4", 8) + std::string("\0\0\0\x40", 4);
    bigEndian += std::string("\0\2\0\1OB\0\0\xF0\xF0\0\0", 12);
    bigEndian.resize(216, 'x');
  }
  std::string withoutVr = preamble;
  {
    // (0002,0000) of 99 bytes without a VR (its first number covering the
    // rest), then (0002,0001) written with one: "OB", "67" and a length of 2.
    withoutVr += std::string("\2\0\0\0", 4) + le32(99) + le32(600) + std::string(95, '\0');
    withoutVr += std::string("\2\0\1\0OB67", 8) + le32(2) + std::string("\0\1", 2);
    withoutVr.resize(763, 'x');
  }
  std::string implicitGroup = preamble;
  {
    ShapeWriter group(true);
    group.Element(0x0002, 0x0001, "OB", std::string("\0\1", 2));
    group.Element(0x0002, 0x0002, "UI", std::string("1.2.840.10008.5.1.4.1.1.2") + '\0');
    group.Element(0x0002, 0x0003, "UI", kInstance);
    group.Element(0x0002, 0x0010, "UI", std::string(UID_LittleEndianExplicitTransferSyntax) + '\0');
    ShapeWriter meta(true);
    meta.Element(0x0002, 0x0000, "UL", le32(static_cast<uint32_t>(group.Size())));
    implicitGroup += meta.Bytes() + group.Bytes() + DataSet(false, nullptr);
  }
  const struct {
    const char* what;
    std::string bytes;
    bool opens;
  } cases[] = {
      {"a sound group", Part10(DataSet(false, nullptr)), true},
      {"a sound group without VRs", implicitGroup, true},
      {"a covered element of 0xFFFF0002 bytes", covered, false},
      {"a group whose first element has no VR", withoutVr, false},
      {"a group read big endian from its first tag", bigEndian, false},
  };
  // The peak address space says what one open took until another takes more.
  for (const auto& c : cases) {
    for (const bool fromBuffer : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (fromBuffer ? ", MC_Open_File_From_Buffer" : ", MC_Open_File"));
      const std::string path = folder.Write("meta.dcm", c.bytes);
      const long before = TestSupport::PeakVirtualKiB();
      int id = -1;
      ASSERT_EQ(MC_Create_Empty_File(&id, path.c_str()), MC_NORMAL_COMPLETION);
      const MC_STATUS status = fromBuffer ? MC_Open_File_From_Buffer(application, id, c.bytes.data(), c.bytes.size())
                                          : MC_Open_File(application, id);
      EXPECT_EQ(status == MC_NORMAL_COMPLETION, c.opens) << status;
      MC_Free_File(&id);
      if (!SanitizerBuild()) {
        EXPECT_LT(TestSupport::PeakVirtualKiB() - before, 256L << 10) << "KiB more address space";
      }
    }
  }
}

// The property: shapes of every kind (items, nesting, fragments, creators of
// every length in every odd group, UN values, long multi-valued values and
// texts, elements out of order and repeated), explicit, implicit and
// deflated, in memory and spilled, each received as the association
// receives it and its texts read: the count is never below what the parse
// and the reads hold, and the processor time per byte at 16 times the size
// stays within a constant (4) of that at 1x and 2x. Sequences of many items
// took time growing with the square of their number (8 times the time per
// byte at 16x as at 2x).
TEST(ParsedCount, TheCountHoldsWhatTheParseAllocatesAndTimeGrowsWithTheBytes) {
  TestSupport::TempFolder folder("dc-property");
  // Memory the allocator took from the system stays with it: a size that
  // first needs new pages pays the system for them (a cost of the
  // machine, not of the parse), which would make one size look slower per
  // byte than the others.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  using Shape = std::function<void(ShapeWriter&, int)>;
  const auto items = [](ShapeWriter& w, int scale) {
    w.Header(0x0040, 0x0275, "SQ", 0xFFFFFFFF);
    for (int i = 0; i < 2000 * scale; ++i) {
      w.Item();
      w.ItemEnd();
    }
    w.SequenceEnd();
  };
  const auto nested = [](ShapeWriter& w, int scale) {
    for (int i = 0; i < 20 * scale; ++i) {
      w.Header(0x0040, 0x0275, "SQ", 0xFFFFFFFF);
      w.Item();
      w.Element(0x0040, 0x0254, "LO", "STEP");
    }
    for (int i = 0; i < 20 * scale; ++i) {
      w.ItemEnd();
      w.SequenceEnd();
    }
  };
  const auto fragments = [](ShapeWriter& w, int scale) {
    w.Header(0x7FE0, 0x0010, "OB", 0xFFFFFFFF);
    w.Item(0);
    for (int i = 0; i < 1000 * scale; ++i) {
      w.Item(4);
      w.Append(std::string(4, '\xFF'));
    }
    w.SequenceEnd();
  };
  // Creators of every length an LO holds (64 characters and padding too)
  // in odd groups: those before the head (0001-0007) in a shape of their own.
  const auto creatorsIn = [](std::vector<uint16_t> groups) {
    return [groups](ShapeWriter& w, int scale) {
    static const uint32_t kLengths[] = {0, 8, 64, 66};
    for (const uint16_t group : groups) {
      for (int b = 0; b < 4; ++b) {
        std::string creator(kLengths[b], 'A');
        if (kLengths[b] == 66) creator = std::string(64, 'A') + "  ";
        w.Element(group, static_cast<uint16_t>(0x10 + b), "LO", creator);
      }
      for (int b = 0; b < 4; ++b)
        for (int e = 0; e < 12 * scale; ++e)
          w.Element(group, static_cast<uint16_t>((0x10 + b) << 8 | e), "LO", "V");
    }
    };
  };
  const Shape creators = creatorsIn({0x0009, 0x0011, 0x0029, 0x7FE1, 0xFFFF});
  const Shape lowCreators = creatorsIn({0x0001, 0x0003, 0x0005, 0x0007});
  const auto unknown = [](ShapeWriter& w, int scale) {
    w.Header(0x0040, 0x0275, "SQ", 0xFFFFFFFF);
    for (int i = 0; i < 50 * scale; ++i) {
      w.Item();
      w.Filled(0x0008, 0x0080, "UN", 64, 'A');
      w.Filled(0x0018, 0x0050, "UN", 8, '1');
      w.ItemEnd();
    }
    w.SequenceEnd();
  };
  const auto texts = [](ShapeWriter& w, int scale) {
    w.Header(0x0040, 0x0275, "SQ", 0xFFFFFFFF);
    for (int i = 0; i < 4 * scale; ++i) {
      w.Item();
      std::string values;
      for (int v = 0; v < 2000; ++v) values += v ? "\\AB" : "AB";
      w.Element(0x0008, 0x0008, "CS", values);
      w.Filled(0x0040, 0x0280, "UT", 16384, 'T');
      w.ItemEnd();
    }
    w.SequenceEnd();
  };
  const auto disorder = [](ShapeWriter& w, int scale) {
    for (int i = 0; i < 500 * scale; ++i) {
      w.Element(0x0043, static_cast<uint16_t>(0x1002 + 2 * i), "LO", "B");
      w.Element(0x0043, static_cast<uint16_t>(0x1001 + 2 * i), "LO", "A");
      if (i % 50 == 0) w.Element(0x0043, static_cast<uint16_t>(0x1001 + 2 * i), "LO", "R");
    }
  };
  const struct {
    const char* what;
    Shape shape;
    bool beforeTheHead;
  } shapes[] = {{"items", items, false},
                {"nesting", nested, false},
                {"fragments", fragments, false},
                {"creators", creators, false},
                {"creators in 0001-0007", lowCreators, true},
                {"UN values", unknown, false},
                {"texts and values", texts, false},
                {"out of order and repeated", disorder, false}};
  const int kScales[] = {1, 2, 16};
  // What the first receive of each road sets up once for the process (the
  // library's and DCMTK's own tables and buffers) is not the data set's.
  for (const Road& road : kRoads)
    Receive(DataSet(road.implicitVr, [&](ShapeWriter& w) { items(w, 1); }), road, folder.path());
  for (const auto& s : shapes) {
    for (const Road& road : kRoads) {
      SCOPED_TRACE(std::string(s.what) + ", " + road.name);
      double perByte[3] = {0, 0, 0};
      double seconds[3] = {0, 0, 0};
      for (int i = 0; i < 3; ++i) {
        const int scale = kScales[i];
        const auto body = [&](ShapeWriter& w) { s.shape(w, scale); };
        const std::string dataSet =
            s.beforeTheHead ? DataSet(road.implicitVr, nullptr, body) : DataSet(road.implicitVr, body);
        // The best of three, each time against what the machine was doing.
        Received best;
        for (int attempt = 0; attempt < 3; ++attempt) {
          const Received received = Receive(dataSet, road, folder.path());
          ASSERT_EQ(received.verdict, Toolkit::Parse::READ) << received.detail;
          if (!SanitizerBuild()) {
            EXPECT_GE(received.count + kAllocatorSlack, received.allocated) << "at " << scale << "x";
          }
          if (attempt == 0 || received.seconds < best.seconds) best = received;
        }
        seconds[i] = best.seconds;
        perByte[i] = best.seconds / static_cast<double>(dataSet.size());
      }
      // Under a few milliseconds the clock's grain and the allocator's
      // first touches decide; past it, time grows with the bytes.
      if (seconds[2] > 0.02) {
        EXPECT_LT(perByte[2], 4 * std::max(perByte[0], perByte[1]))
            << seconds[0] << " s at 1x, " << seconds[1] << " s at 2x, " << seconds[2] << " s at 16x";
      }
    }
  }
}

}  // namespace ParsedCountTest
