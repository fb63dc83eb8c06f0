// The send from file windows held against the send of the whole file: every
// uncompressed sample of python3-pydicom, and files made from them with what
// ordinary files carry after or around their pixel data (a private sequence
// of undefined length, padding, odd-length values, an icon placed after the
// pixel data, 8-bit words in big endian as OW and as OB), go to storescp in
// each transfer syntax it may choose: explicit VR little endian, explicit
// VR big endian, implicit VR only. Sent through windows of sizes a seeded
// generator picks (some a few bytes, so that windows end inside element
// headers; the default read window and its neighbours for a file whose
// pixel value spans several of them), a file arrives byte for byte as the
// same file sent whole, or both roads refuse it. The pixel values of the
// made files (32-bit dose cells in big endian and implicit VR among them)
// and of the 32-bit samples are also held against DCMTK's reading of the
// source. Every sample, read once in the default window, arrives as it does
// read in windows of a few KiB, its name taken once on both roads.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dicomkit/DICOMSCU.h"
#include "dicomkit/fuzz/SendWindowsHarness.h"
#include "dicomkit/fuzz/StudyConversionFuzzHarness.h"
#include "dicomkit/dicomkit.h"
#include "dicomkit/tests/DicomTestSupport.h"
#include "platform/testing/FuzzReplay.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/OpenWatch.h"

namespace send_differential {

int Application() {
  dicomkit* kit = dicomkit::instance();
  return kit ? kit->RegisterAETitle("DIFF_SCU", false) : -1;
}

// The pixel bytes of a file as DCMTK reads them, in little endian.
std::string PixelBytes(const std::string& path) {
  DcmFileFormat format;
  if (format.loadFile(path.c_str()).bad()) return std::string();
  DcmDataset* data = format.getDataset();
  DcmElement* pixels = nullptr;
  if (data->findAndGetElement(DCM_PixelData, pixels, OFFalse).bad() || !pixels) return std::string();
  Uint8* bytes = nullptr;
  // Words in the machine's order: samples of 8 bits in OW come out as their bytes.
  if (pixels->getUint8Array(bytes).bad() || !bytes) return std::string();
  return std::string(reinterpret_cast<const char*>(bytes), pixels->getLength());
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string PixelBytesOf(const std::string& fileBytes, const std::string& scratch) {
  WriteBytes(scratch, fileBytes);
  return PixelBytes(scratch);
}

// Raw explicit VR little-endian elements, for what DCMTK would not write.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xFFFF));
  Put16(out, static_cast<uint16_t>(v >> 16));
}
void Element(std::string& out, uint16_t group, uint16_t element, const char* vr, const std::string& value) {
  Put16(out, group);
  Put16(out, element);
  out.append(vr, 2);
  const std::string vrs(vr, 2);
  if (vrs == "OB" || vrs == "OW" || vrs == "SQ" || vrs == "UN" || vrs == "UT") {
    Put16(out, 0);
    Put32(out, static_cast<uint32_t>(value.size()));
  } else {
    Put16(out, static_cast<uint16_t>(value.size()));
  }
  out += value;
}
std::string Us(uint16_t v) {
  std::string s;
  Put16(s, v);
  return s;
}

// An icon image sequence of undefined length with an 8-bit 64 x 128 icon,
// bytes an explicit VR little-endian file can carry after its pixel data.
std::string IconSequence() {
  std::string item;
  Element(item, 0x0028, 0x0002, "US", Us(1));
  Element(item, 0x0028, 0x0004, "CS", "MONOCHROME2 ");
  Element(item, 0x0028, 0x0010, "US", Us(64));
  Element(item, 0x0028, 0x0011, "US", Us(128));
  Element(item, 0x0028, 0x0100, "US", Us(8));
  Element(item, 0x0028, 0x0101, "US", Us(8));
  Element(item, 0x0028, 0x0102, "US", Us(7));
  Element(item, 0x0028, 0x0103, "US", Us(0));
  std::string icon(64 * 128, '\0');
  for (size_t i = 0; i < icon.size(); ++i) icon[i] = static_cast<char>(0xA5 ^ (i * 7));
  Element(item, 0x7FE0, 0x0010, "OB", icon);
  std::string out;
  Put16(out, 0x0088);
  Put16(out, 0x0200);
  out += "SQ";
  Put16(out, 0);
  Put32(out, 0xFFFFFFFF);
  Put16(out, 0xFFFE);
  Put16(out, 0xE000);
  Put32(out, 0xFFFFFFFF);
  out += item;
  Put16(out, 0xFFFE);
  Put16(out, 0xE00D);
  Put32(out, 0);
  Put16(out, 0xFFFE);
  Put16(out, 0xE0DD);
  Put32(out, 0);
  return out;
}

// Files made from the samples: each carries one thing ordinary files carry
// around their pixel data.
std::vector<std::string> MadeFiles(TestSupport::TempFolder& folder) {
  std::vector<std::string> made;
  const std::string ct = TestSupport::ReadFile(DicomTest::Sample("CT_small.dcm"));  // explicit VR little endian
  const std::string mr = TestSupport::ReadFile(DicomTest::Sample("MR_small.dcm"));
  auto add = [&](const std::string& name, const std::string& bytes) {
    const std::string path = folder / name;
    WriteBytes(path, bytes);
    made.push_back(path);
  };
  // A private sequence of undefined length after the pixel data (as DCMTK
  // writes sequences, as ultrasound files carry in group 7FE1).
  {
    DcmFileFormat format;
    EXPECT_TRUE(format.loadFile(DicomTest::Sample("CT_small.dcm").c_str()).good());
    DcmDataset* data = format.getDataset();
    data->putAndInsertString(DcmTag(0x7FE1, 0x0010, EVR_LO), "MADE BY TEST");
    DcmItem* item = nullptr;
    EXPECT_TRUE(data->findOrCreateSequenceItem(DcmTag(0x7FE1, 0x1001, EVR_SQ), item, -2).good());
    if (item) item->putAndInsertString(DcmTag(0x7FE1, 0x1002, EVR_LO), "TRAILING");
    const std::string path = folder / "trailing-sequence.dcm";
    EXPECT_TRUE(format.saveFile(path.c_str(), EXS_LittleEndianExplicit, EET_UndefinedLength).good());
    made.push_back(path);
  }
  // Padding after the data set, raw and as the padding element.
  add("trailing-zeros.dcm", ct + std::string(16, '\0'));
  {
    std::string padded = ct;
    Element(padded, 0xFFFC, 0xFFFC, "OB", std::string(256, '\0'));
    add("dataset-padding.dcm", padded);
  }
  // Two odd-length values after the pixel data.
  {
    std::string odd = mr;
    Element(odd, 0x7FE1, 0x0010, "LO", "ODD");
    Element(odd, 0x7FE1, 0x1003, "OB", "12345");
    add("odd-values.dcm", odd);
  }
  // An icon placed after the pixel data, out of tag order.
  add("icon-after-pixels.dcm", ct + IconSequence());
  // 8-bit samples in big endian, as OW (what dcmconv +tb writes) and as OB.
  for (const DcmEVR vr : {EVR_OW, EVR_OB}) {
    DcmFileFormat format;
    EXPECT_TRUE(format.loadFile(DicomTest::Sample("ExplVR_BigEnd.dcm").c_str()).good());
    DcmDataset* data = format.getDataset();
    EXPECT_TRUE(data->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good());
    DcmElement* pixels = nullptr;
    EXPECT_TRUE(data->findAndGetElement(DCM_PixelData, pixels).good());
    Uint8* bytes = nullptr;
    if (pixels && pixels->getUint8Array(bytes).good() && bytes) {
      std::vector<Uint8> copy(bytes, bytes + pixels->getLength());
      data->findAndDeleteElement(DCM_PixelData);
      DcmPixelData* fresh = new DcmPixelData(DcmTag(DCM_PixelData, vr));
      fresh->putUint8Array(copy.data(), static_cast<unsigned long>(copy.size()));
      data->insert(fresh, true);
    }
    const std::string path = folder / (vr == EVR_OW ? "eight-bit-ow-big.dcm" : "eight-bit-ob-big.dcm");
    EXPECT_TRUE(format.saveFile(path.c_str(), EXS_BigEndianExplicit).good());
    made.push_back(path);
  }
  // 32-bit dose cells in the syntaxes DCMTK writes them in: in big endian
  // each cell is its low 16-bit word then its high one, each word's bytes
  // swapped, as the standard orders the words of OW pixel data.
  for (const char* option : {"+tb", "+ti"}) {
    const std::string path = folder / (std::string("rtdose-1frame") + option + ".dcm");
    EXPECT_EQ(DicomTest::RunProgram({"dcmconv", option, DicomTest::Sample("rtdose_1frame.dcm"), path}).exitCode, 0);
    made.push_back(path);
  }
  // A pixel value of several default read windows, ending the file.
  {
    DcmFileFormat format;
    EXPECT_TRUE(format.loadFile(DicomTest::Sample("CT_small.dcm").c_str()).good());
    DcmDataset* data = format.getDataset();
    const Uint16 rows = 1000, columns = 128;
    data->putAndInsertUint16(DCM_Rows, rows);
    data->putAndInsertUint16(DCM_Columns, columns);
    std::vector<Uint16> pixels(size_t{rows} * columns);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<Uint16>(i * 2654435761u >> 13);
    EXPECT_TRUE(data->putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()))
                    .good());
    const std::string path = folder / "several-read-windows.dcm";
    EXPECT_TRUE(format.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
    made.push_back(path);
  }
  return made;
}

TEST(SendDifferential, WindowedSendsArriveAsWholeSendsDo) {
  DicomTest::ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-diff");
  TestSupport::LogCapture quiet;
  const std::vector<std::string> made = MadeFiles(folder);
  std::vector<std::string> files = made;
  for (const auto& entry : std::filesystem::directory_iterator(DicomTest::SampleDir())) {
    const std::string path = entry.path().string();
    if (entry.path().extension() != ".dcm") continue;
    DcmFileFormat format;
    if (format.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, 256).bad()) continue;
    const E_TransferSyntax xfer = format.getDataset()->getOriginalXfer();
    if (DcmXfer(xfer).isEncapsulated() || xfer == EXS_DeflatedLittleEndianExplicit) continue;
    files.push_back(path);
  }
  ASSERT_GE(files.size(), 30u);
  SendWindows::Peers peers;
  std::mt19937 pick(20261217);
  int inputs = 0, refusedByBoth = 0;
  // Windows of a few bytes end inside element headers; larger ones inside
  // values. The file whose pixel value spans several default read windows
  // also goes in the default window (0) and its neighbours, to every peer.
  const uint64_t aroundDefault[] = {0, DICOMSCU::kReadWindow - 1, DICOMSCU::kReadWindow + 1};
  for (int p = 0; p < SendWindows::kPeers; ++p) {
    for (const std::string& file : files) {
      std::vector<uint64_t> windows;
      const uint64_t sizes[] = {1 + pick() % 16, 17 + pick() % 4096, 4096 + pick() % 200000};
      windows.push_back(sizes[pick() % 3]);
      if (file.find("several-read-windows") != std::string::npos)
        windows.insert(windows.end(), std::begin(aroundDefault), std::end(aroundDefault));
      for (const uint64_t window : windows) {
        SCOPED_TRACE(file + " to storescp " + SendWindows::kPreferences[p] + " in windows of " +
                     std::to_string(window));
        const SendWindows::Arrival whole = SendWindows::SendWhole(application, peers[p], file);
        const SendWindows::Arrival windowed = SendWindows::SendWindowed(application, peers[p], file, window);
        ++inputs;
        EXPECT_TRUE(SendWindows::Agree(whole, windowed))
            << "whole " << whole.status << " (" << whole.bytes.size() << " bytes), windowed " << windowed.status
            << " (" << windowed.bytes.size() << " bytes)";
        if (whole.status != MC_NORMAL_COMPLETION) {
          refusedByBoth += windowed.status != MC_NORMAL_COMPLETION;
          continue;
        }
        EXPECT_FALSE(whole.bytes.empty());
        // The made files and the 32-bit dose samples: the pixel value that
        // arrived is the source's, as DCMTK reads both (pydicom reads the
        // words of a big-endian 32-bit cell in the other order).
        if (std::find(made.begin(), made.end(), file) != made.end() || file.find("rtdose") != std::string::npos) {
          const std::string source = PixelBytes(file);
          EXPECT_FALSE(source.empty());
          EXPECT_TRUE(PixelBytesOf(windowed.bytes, folder / "arrived.dcm") == source);
        }
      }
    }
  }
  // Random mutations of the made files and the sent seeds of the send's fuzz
  // target, in the windows and to the peer each input picks.
  std::vector<TestSupport::CorpusEntry> seeds = TestSupport::ReadCorpus("scu");
  for (const std::string& file : made) seeds.push_back({file, TestSupport::ReadFile(file)});
  StudyConversionFuzz::InputFile input;
  int mutated = 0;
  TestSupport::ReplayWithMutations(
      seeds,
      [&](const uint8_t* data, size_t size) {
        if (!input.Write(data, size)) return;
        uint64_t window = 0;
        int p = 0;
        SendWindows::Pick(data, size, window, p);
        const SendWindows::Arrival whole = SendWindows::SendWhole(application, peers[p], input.Path());
        const SendWindows::Arrival windowed = SendWindows::SendWindowed(application, peers[p], input.Path(), window);
        ++mutated;
        EXPECT_TRUE(SendWindows::Agree(whole, windowed))
            << "mutation " << mutated << " in windows of " << window << " to storescp "
            << SendWindows::kPreferences[p] << ": whole " << whole.status << ", windowed " << windowed.status;
      },
      *TestSupport::SanitizerName() ? 6 : 30);
  std::cout << "[ inputs   ] " << inputs << " files and " << mutated << " mutations sent on each road, "
            << refusedByBoth << " files refused by both\n";
}

// Every sample of python3-pydicom (encapsulated and deflated ones among
// them, which these peers refuse) and the made files go to each peer read
// once, in the default window (which holds all but the largest whole), and
// read many times, in windows of a few KiB: each arrives as the other does,
// or both are refused. Each send opens the file once, by the name it is
// given, whatever its parses: an encapsulated file was opened again by its
// name to find its pixel element, a deflated one through /proc/self/fd.
TEST(SendDifferential, AFileReadOnceArrivesAsItsWindowsDo) {
  DicomTest::ToolkitReset reset;
  const int application = Application();
  ASSERT_GE(application, 0);
  TestSupport::TempFolder folder("dc-diff");
  TestSupport::LogCapture quiet;
  std::vector<std::string> files = MadeFiles(folder);
  // Copies of their own, which nothing else opens while they are watched.
  const std::string samples = folder.Mkdir("samples");
  for (const auto& entry : std::filesystem::directory_iterator(DicomTest::SampleDir())) {
    if (entry.path().extension() != ".dcm" || !entry.is_regular_file()) continue;
    const std::string copy = samples + "/" + entry.path().filename().string();
    std::filesystem::copy_file(entry.path(), copy);
    files.push_back(copy);
  }
  ASSERT_GE(files.size(), 60u);
  SendWindows::Peers peers;
  std::mt19937 pick(20261218);
  int sent = 0, arrived = 0;
  for (int p = 0; p < SendWindows::kPeers; ++p) {
    for (const std::string& file : files) {
      const uint64_t window = 1024 + pick() % 8192;
      SCOPED_TRACE(file + " to storescp " + SendWindows::kPreferences[p] + ", the other road in windows of " +
                   std::to_string(window));
      // Reads reported too: the kernel folds an open into an open just before it.
      TestSupport::OpenWatch watch(file, IN_OPEN | IN_ACCESS);
      ASSERT_TRUE(watch.Watching());
      const SendWindows::Arrival once = SendWindows::SendWindowed(application, peers[p], file, 0);
      EXPECT_EQ(watch.Count(IN_OPEN), 1);
      const SendWindows::Arrival windowed = SendWindows::SendWindowed(application, peers[p], file, window);
      EXPECT_EQ(watch.Count(IN_OPEN), 1);
      ++sent;
      EXPECT_TRUE(SendWindows::Agree(once, windowed))
          << "read once " << once.status << " (" << once.bytes.size() << " bytes), in windows " << windowed.status
          << " (" << windowed.bytes.size() << " bytes)";
      if (once.status == MC_NORMAL_COMPLETION) {
        EXPECT_FALSE(once.bytes.empty());
        ++arrived;
      }
    }
  }
  std::cout << "[ inputs   ] " << files.size() << " files to " << SendWindows::kPeers << " peers: " << sent
            << " sent on each road, " << arrived << " arrived\n";
}

}  // namespace send_differential
