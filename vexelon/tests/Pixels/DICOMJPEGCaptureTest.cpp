// Capturing JPEG and JPEG 2000 streams from encapsulated pixel data: every
// fragment of a frame is kept (with and without an offset table, single and
// multi-frame, pydicom samples and files DCMTK's dcmcjpeg splits into small
// fragments), the stored-stream layout and the private attributes, the
// lossless keep-or-decode rule, and truncated or lying files refused.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "basekit/Base/ByteReader.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/TestKit.h"
#include "vexelon/Transform/CodecMgr/DynamicEncodeMgr.h"
#include "vexelon/Transform/DICOMFormatReaders.h"
#include "vexelon/Transform/DICOMTagKeys.h"
#include "vexelon/fuzz/EncapsulatedJPEGFuzzHarness.h"
#include "vexelon/tests/Pixels/DICOMPixelTestSupport.h"

namespace {

using namespace PixelTestSupport;

using Calpeno::LittleEndian::Load32;

// FF D8 starts a JPEG stream. JPEG 2000 starts with FF 4F and must go on at once with the size
// marker FF 51, so four bytes are compared. The size is tested first, which keeps short fragments
// from being read past their end.
bool OpensCodestream(const Bytes& b) {
  return (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8) ||
         (b.size() >= 4 && b[0] == 0xFF && b[1] == 0x4F && b[2] == 0xFF && b[3] == 0x51);
}

// The frames of a file as DCMTK sees its pixel items (dcmdump +W writes each
// item to its own file; item 0 is the offset table): a frame is the
// fragments from one that opens a codestream up to the next such one.
std::vector<Bytes> FramesByDcmdump(const std::string& path, const TestSupport::TempFolder& folder) {
  const std::string out = folder / "items";
  ::mkdir(out.c_str(), 0700);
  EXPECT_TRUE(TestSupport::Run({"dcmdump", "-q", "+W", out, path}).Succeeded());
  // dcmdump names the item files after the input file without its folder, followed by the item
  // number and .raw.
  const std::string base = out + "/" + path.substr(path.rfind('/') + 1);
  std::vector<Bytes> frames;
  // Starts at 1 to pass over the offset table in item 0, and ends at the first number that has no
  // file.
  for (int item = 1;; ++item) {
    const std::string name = base + "." + std::to_string(item) + ".raw";
    struct stat info;
    if (::stat(name.c_str(), &info) != 0) break;
    const Bytes fragment = TestSupport::ReadFileBytes(name);
    // The first fragment opens a frame whatever it contains, so back() below has an element to
    // append to.
    if (frames.empty() || OpensCodestream(fragment)) frames.emplace_back();
    frames.back().insert(frames.back().end(), fragment.begin(), fragment.end());
  }
  return frames;
}

// One file to capture, with the options that produce it. The transfer syntax and the frame count
// are handed to the reader by the test, not read from the file, so they have to agree with it.
struct CaptureCase {
  const char* name;
  const char* source;           // a pydicom sample, or the native file dcmcjpeg encodes
  std::vector<std::string> cjpeg;  // dcmcjpeg options; empty: the sample as it is
  TRANSFER_SYNTAX syntax;
  const char* numberOfFrames;   // nullptr: absent
};

// googletest uses this as the last part of the test name, so names must be unique and made of
// letters and digits.
std::string PrintCase(const ::testing::TestParamInfo<CaptureCase>& tested) { return tested.param.name; }

class JPEGCaptureTest : public ::testing::TestWithParam<CaptureCase> {
 protected:
  // The file the case reads, made by dcmcjpeg when the case says so.
  std::string Prepare(const CaptureCase& c) {
    const std::string sample = kSamples + c.source;
    // Without options the sample is read in place, and the test must not write to it.
    if (c.cjpeg.empty()) return sample;
    std::string native = sample;
    // dcmcjpeg is to start from native pixels here, so a run-length coded sample is first unpacked
    // with dcmdrle.
    if (std::string(c.source).find("_rle") != std::string::npos) {
      native = folder_ / "native.dcm";
      EXPECT_TRUE(TestSupport::Run({"dcmdrle", sample, native}).Succeeded());
    }
    const std::string made = folder_ / (std::string(c.name) + ".dcm");
    std::vector<std::string> argv = {"dcmcjpeg"};
    argv.insert(argv.end(), c.cjpeg.begin(), c.cjpeg.end());
    argv.push_back(native);
    argv.push_back(made);
    EXPECT_TRUE(TestSupport::Run(argv).Succeeded());
    return made;
  }
  // Holds the unpacked file, the coded file and the dumped items of a case. googletest builds a
  // new fixture object for every case.
  TestSupport::TempFolder folder_{"jpeg-capture"};
};

// The file is read twice by independent means, once by dcmdump for the expected frames and once by
// the readers. Each frame then goes through both ReadJPEGData, which stores it in the manager, and
// ReadJPEGDataToBuffer, which fills a buffer of the caller.
TEST_P(JPEGCaptureTest, KeepsEveryFragmentOfEachFrame) {
  const CaptureCase c = GetParam();
  const std::string path = Prepare(c);
  const std::vector<Bytes> expected = FramesByDcmdump(path, folder_);
  ASSERT_FALSE(expected.empty());
  const Bytes whole = TestSupport::ReadFileBytes(path);
  uint32_t undefinedLength = 0;
  const int64_t start = int64_t(PixelDataValue(whole, undefinedLength));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  ASSERT_TRUE(file);

  // The streams are copied and not decoded, so 8-bit attributes and an 8 x 8 manager serve even
  // for samples with deeper pixels or another size.
  OneImageStudy image({{DICOMTagKeys::BitsAllocated, "8"},
                       {DICOMTagKeys::BitsStored, "8"},
                       {DICOMTagKeys::HighBit, "7"},
                       {DICOMTagKeys::PixelRepresentation, "0"}});
  if (c.numberOfFrames) image.Set(DICOMTagKeys::NumberOfFrames, c.numberOfFrames);
  DynamicEncodeMgr manager(8, 8, 1);
  ProbeReader capture(image.study(), &manager, file.get(), c.syntax);
  // A second reader is needed because a reader without an offset table moves its start position on
  // as it goes through the frames. Sharing one would let the two ways of reading disturb each
  // other's place.
  ProbeReader forDecoding(image.study(), &manager, file.get(), c.syntax);
  capture.SetPixelDataStartLocation(start);
  forDecoding.SetPixelDataStartLocation(start);
  const bool jpeg2000 = c.syntax == JPEG_2000 || c.syntax == JPEG_2000_LOSSLESS_ONLY;

  for (size_t f = 0; f < expected.size(); ++f) {
    capture.SetFrame(int(f));
    // Reset for every frame, so that a syntax which does not write the attribute can be told from
    // one that does.
    image.Set(DICOMTagKeys::PixelDataLength, "untouched");
    ASSERT_EQ(capture.ReadJPEGData(), 1) << "frame " << f;
    const uint8_t* kept = manager.Getpbdata();
    // The manager's buffer is 108 bytes longer than the stream, with the stream length at byte 104
    // and the data from byte 108.
    ASSERT_EQ(manager.GetpbdataLengthInBytes(), 108 + expected[f].size());
    ASSERT_EQ(Load32(kept + 104), expected[f].size());
    EXPECT_EQ(Bytes(kept + 108, kept + 108 + expected[f].size()), expected[f]) << "frame " << f;
    // (0007,0020): the stream for gathered JPEG 2000, the stored length on
    // the JPEG paths, untouched for lossless-only JPEG 2000 and single-frame
    // extended JPEG.
    std::string length = std::to_string(expected[f].size() + 108);
    if (c.syntax == JPEG_2000) length = std::to_string(expected[f].size());
    if (c.syntax == JPEG_2000_LOSSLESS_ONLY || (c.syntax == JPEG_EXTENDED_2_4 && !c.numberOfFrames)) {
      length = "untouched";
    }
    EXPECT_EQ(image.Get(DICOMTagKeys::PixelDataLength), length);

    forDecoding.SetFrame(int(f));
    CommonCodecMgr::ByteArray buffer;
    uint32_t bufferLength = 0;
    ASSERT_EQ(forDecoding.ReadJPEGDataToBuffer(buffer, bufferLength), 1);
    // In this buffer the stream starts at byte 0. JPEG gets 108 zero bytes after it, which the
    // last comparison checks, while JPEG 2000 gets none.
    ASSERT_EQ(bufferLength, expected[f].size() + (jpeg2000 ? 0 : 108));
    EXPECT_EQ(Bytes(buffer.get(), buffer.get() + expected[f].size()), expected[f]);
    EXPECT_EQ(Bytes(buffer.get() + expected[f].size(), buffer.get() + bufferLength),
              Bytes(bufferLength - expected[f].size(), 0));
  }
  // No frame beyond the last.
  capture.SetFrame(int(expected.size()));
  TestSupport::LogCapture quiet;
  // Asking for a frame past the last one has to fail, not return the last frame again.
  EXPECT_EQ(capture.ReadJPEGData(), -1);
}

// Rows without options take samples as they are. In the others, +fs limits the fragment size in
// kilobytes, so that a frame spreads over several items, and -ot leaves the offset table empty, so
// that frame ends must be found from the stream itself.
INSTANTIATE_TEST_SUITE_P(
    Samples, JPEGCaptureTest,
    ::testing::Values(
        CaptureCase{"Extended12Bit", "JPGExtended.dcm", {}, JPEG_EXTENDED_2_4, "1"},
        CaptureCase{"Baseline", "SC_rgb_jpeg_dcmtk.dcm", {}, JPEG_BASELINE, nullptr},
        CaptureCase{"BaselineOddWithTable", "SC_rgb_small_odd_jpeg.dcm", {}, JPEG_BASELINE, "1"},
        CaptureCase{"Lossless", "SC_rgb_jpeg_gdcm.dcm", {}, JPEG_LOSSLESS_HIER_14, nullptr},
        CaptureCase{"Jpeg2000", "JPEG2000.dcm", {}, JPEG_2000, "1"},
        CaptureCase{"Jpeg2000DelimiterInData", "JPEG2000-embedded-sequence-delimiter.dcm", {},
                    JPEG_2000, "1"},
        CaptureCase{"Jpeg2000Lossless", "MR_small_jp2klossless.dcm", {}, JPEG_2000_LOSSLESS_ONLY,
                    nullptr},
        CaptureCase{"LosslessFragments", "MR_small.dcm", {"+e1", "+fs", "1"}, JPEG_LOSSLESS_HIER_14,
                    nullptr},
        CaptureCase{"LosslessFragmentsNoTable", "MR_small.dcm", {"+e1", "+fs", "1", "-ot"},
                    JPEG_LOSSLESS_HIER_14, nullptr},
        CaptureCase{"ExtendedFragments", "MR_small.dcm", {"+ee", "+fs", "1"}, JPEG_EXTENDED_2_4,
                    nullptr},
        CaptureCase{"TwoFramesWithTable", "SC_rgb_rle_2frame.dcm", {"+eb", "+fs", "1"}, JPEG_BASELINE,
                    "2"},
        CaptureCase{"TwoFramesNoTable", "SC_rgb_rle_2frame.dcm", {"+eb", "+fs", "1", "-ot"},
                    JPEG_BASELINE, "2"},
        CaptureCase{"TwoFramesLosslessNoTable", "SC_rgb_rle_2frame.dcm", {"+e1", "+fs", "2", "-ot"},
                    JPEG_LOSSLESS_HIER_14, "2"}),
    PrintCase);

// As CaptureCase, with the geometry needed to size the decoded pixels and to find a frame in the
// reference file.
struct DecodeCase {
  const char* name;
  const char* source;
  std::vector<std::string> cjpeg;
  TRANSFER_SYNTAX syntax;
  const char* numberOfFrames;
  int rows, columns, samples, bytesPerSample;
};

// Frames split over many fragments, gathered and handed to the JPEG decoder,
// give the pixels DCMTK's dcmdjpeg gives.
TEST(JPEGCaptureDecodeTest, FragmentedFramesDecodeLikeDcmdjpeg) {
  const DecodeCase cases[] = {
      {"mono16", "MR_small.dcm", {"+e1", "+fs", "1"}, JPEG_LOSSLESS_HIER_14, nullptr, 64, 64, 1, 2},
      {"mono16_no_table", "MR_small.dcm", {"+e1", "+fs", "1", "-ot"}, JPEG_LOSSLESS_HIER_14, nullptr, 64, 64, 1, 2},
      {"rgb_two_frames", "SC_rgb_rle_2frame.dcm", {"+e1", "+fs", "2", "-ot"}, JPEG_LOSSLESS_HIER_14, "2", 100, 100, 3, 1},
      {"extended12", "MR_small.dcm", {"+ee", "+fs", "1"}, JPEG_EXTENDED_2_4, nullptr, 64, 64, 1, 2},
  };
  TestSupport::TempFolder folder("jpeg-decode");
  for (const DecodeCase& c : cases) {
    std::string native = kSamples + c.source;
    if (std::string(c.source).find("_rle") != std::string::npos) {
      // The cases share one folder, so the case name goes into every file name to keep them from
      // overwriting each other.
      native = folder / (std::string(c.name) + "_native.dcm");
      ASSERT_TRUE(TestSupport::Run({"dcmdrle", kSamples + c.source, native}).Succeeded());
    }
    const std::string coded = folder / (std::string(c.name) + ".dcm");
    std::vector<std::string> argv = {"dcmcjpeg"};
    argv.insert(argv.end(), c.cjpeg.begin(), c.cjpeg.end());
    argv.push_back(native);
    argv.push_back(coded);
    ASSERT_TRUE(TestSupport::Run(argv).Succeeded()) << c.name;
    const std::string decoded = folder / (std::string(c.name) + "_dcmdjpeg.dcm");
    ASSERT_TRUE(TestSupport::Run({"dcmdjpeg", coded, decoded}).Succeeded()) << c.name;
    const Bytes reference = TestSupport::ReadFileBytes(decoded);
    uint32_t referenceLength = 0;
    const size_t referenceAt = PixelDataValue(reference, referenceLength);
    // For rgb_two_frames this is 100 x 100 x 3 x 1 = 30000 bytes, so dcmdjpeg's pixel data must be
    // 60000 bytes long. Checking that first keeps the comparison below inside the reference.
    const size_t frameBytes = size_t(c.rows) * c.columns * c.samples * c.bytesPerSample;
    const int frames = c.numberOfFrames ? std::stoi(c.numberOfFrames) : 1;
    ASSERT_EQ(referenceLength, frameBytes * frames) << c.name;

    const Bytes whole = TestSupport::ReadFileBytes(coded);
    uint32_t undefinedLength = 0;
    const int64_t start = int64_t(PixelDataValue(whole, undefinedLength));
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(coded.c_str(), "rb"), std::fclose);
    ASSERT_TRUE(file);
    // The attributes describe whole bytes: two bytes per sample give 16 allocated and stored bits
    // and a high bit of 15, also for the extended12 case.
    const std::string bits = std::to_string(8 * c.bytesPerSample);
    OneImageStudy image({{DICOMTagKeys::BitsAllocated, bits.c_str()},
                         {DICOMTagKeys::BitsStored, bits.c_str()},
                         {DICOMTagKeys::HighBit, std::to_string(8 * c.bytesPerSample - 1).c_str()},
                         {DICOMTagKeys::PixelRepresentation, "0"}});
    if (c.numberOfFrames) image.Set(DICOMTagKeys::NumberOfFrames, c.numberOfFrames);
    DynamicEncodeMgr manager(c.rows, c.columns, c.samples == 1 ? 1 : 3);
    ProbeReader reader(image.study(), &manager, file.get(), c.syntax);
    reader.SetPixelDataStartLocation(start);
    // One reader takes the frames in ascending order, which also covers the files without an
    // offset table, where the next frame is found from the end of the one before.
    for (int f = 0; f < frames; ++f) {
      reader.SetFrame(f);
      CommonCodecMgr::ByteArray pixels;
      ASSERT_EQ(reader.DecodeFrameStream(pixels, c.samples, c.bytesPerSample, false), 1) << c.name;
      const uint8_t* expected = &reference[referenceAt + size_t(f) * frameBytes];
      EXPECT_EQ(0, std::memcmp(pixels.get(), expected, frameBytes)) << c.name << " frame " << f;
    }
  }
}

// Encapsulated sequences built by hand around fragments.
Bytes Sequence(const std::vector<Bytes>& table, const std::vector<Bytes>& fragments, bool delimiter = true) {
  // The offset table item is written even when the table is empty, as a header with length 0, so
  // the first fragment's header is at byte 8 plus four bytes for each table entry.
  Bytes out;
  Bytes offsets;
  for (const Bytes& t : table) offsets.insert(offsets.end(), t.begin(), t.end());
  PutItem(out, offsets);
  for (const Bytes& f : fragments) PutItem(out, f);
  if (delimiter) PutDelimiter(out);
  return out;
}

// One entry of the offset table, four bytes with the lowest first. It counts from the header of
// the first fragment and not from the table.
Bytes Offset(uint32_t value) {
  Bytes b;
  PutLe32(b, value);
  return b;
}

// A reader over a sequence held in memory, with the study and manager it needs. The pixel data
// starts at byte 0 of the file, so positions in a test can be counted from the start of the
// sequence.
struct Probe {
  explicit Probe(const Bytes& bytes, TRANSFER_SYNTAX syntax, const char* frames = nullptr)
      : file(bytes), image({{DICOMTagKeys::BitsAllocated, "16"},
                            {DICOMTagKeys::BitsStored, "16"},
                            {DICOMTagKeys::HighBit, "15"},
                            {DICOMTagKeys::PixelRepresentation, "0"}}),
        manager(8, 8, 1) {
    // Set before the reader is built, so the frame count is in place whenever the reader looks it
    // up.
    if (frames) image.Set(DICOMTagKeys::NumberOfFrames, frames);
    reader.reset(new ProbeReader(image.study(), &manager, file.file, syntax));
  }
  // Cuts the stream out of the manager's buffer by its stored length. Valid after a successful
  // read, since the length at byte 104 is taken as it stands.
  Bytes Kept() {
    const uint8_t* b = manager.Getpbdata();
    return Bytes(b + 108, b + 108 + Load32(b + 104));
  }
  MemoryFile file;
  OneImageStudy image;
  DynamicEncodeMgr manager;
  // Declared last and so destroyed first, while the file, study and manager it was given still
  // exist.
  std::unique_ptr<ProbeReader> reader;
};

// The first opens a codestream without closing it, the second closes one without opening it, and
// the third does both. Joined, the first two make one frame of 8 bytes.
const Bytes kFirst = {0xFF, 0xD8, 1, 2};
const Bytes kSecond = {3, 4, 0xFF, 0xD9};
const Bytes kThird = {0xFF, 0xD8, 5, 6, 0xFF, 0xD9};

// The second offset is two item headers of 8 bytes plus 4 + 4 bytes of data, 24 in all. Frame 1 is
// read before frame 0 to show that the table allows any order and that the start position stays at
// 0.
TEST(JPEGCaptureFramingTest, OffsetTableBoundsEachFrame) {
  // Frame 0 = two fragments, frame 1 = one; the table is read on every call.
  const Bytes data = Sequence({Offset(0), Offset(uint32_t(16 + kFirst.size() + kSecond.size()))},
                              {kFirst, kSecond, kThird});
  Probe probe(data, JPEG_BASELINE, "2");
  probe.reader->SetFrame(1);
  ASSERT_EQ(probe.reader->ReadJPEGData(), 1);
  EXPECT_EQ(probe.Kept(), kThird);
  probe.reader->SetFrame(0);
  ASSERT_EQ(probe.reader->ReadJPEGData(), 1);
  Bytes joined = kFirst;
  joined.insert(joined.end(), kSecond.begin(), kSecond.end());
  EXPECT_EQ(probe.Kept(), joined);
  EXPECT_FALSE(probe.reader->m_noOffsetTable);
  EXPECT_EQ(probe.reader->m_pixelDataStart, 0);
}

TEST(JPEGCaptureFramingTest, WithoutATableFramesEndAtTheirEndMarker) {
  const Bytes data = Sequence({}, {kFirst, kSecond, kThird});
  Probe probe(data, JPEG_BASELINE, "2");
  Bytes joined = kFirst;
  joined.insert(joined.end(), kSecond.begin(), kSecond.end());
  ASSERT_EQ(probe.reader->ReadJPEGData(), 1);
  EXPECT_EQ(probe.Kept(), joined);
  EXPECT_TRUE(probe.reader->m_noOffsetTable);
  // 8 for the empty table, then 8 + 4 for each of the two fragments: 32, the header of the third
  // fragment. The next frame is read from there.
  EXPECT_EQ(probe.reader->m_pixelDataStart, int64_t(8 + 8 + kFirst.size() + 8 + kSecond.size()));
  probe.reader->SetFrame(1);
  ASSERT_EQ(probe.reader->ReadJPEGData(), 1);
  EXPECT_EQ(probe.Kept(), kThird);
  probe.reader->SetFrame(2);
  // Frame 2 would start at the delimiter, so there is no fragment left to give.
  EXPECT_EQ(probe.reader->ReadJPEGData(), -1);  // the sequence has ended

  // A frame whose stream lacks its end marker still stops where the next
  // codestream opens.
  const Bytes unterminated = {0xFF, 0xD8, 7, 8};
  Probe cut(Sequence({}, {unterminated, kThird}), JPEG_BASELINE, "2");
  ASSERT_EQ(cut.reader->ReadJPEGData(), 1);
  EXPECT_EQ(cut.Kept(), unterminated);

  // One frame: everything up to the sequence end, whatever the markers say.
  Probe single(Sequence({}, {kFirst, kThird, kSecond}), JPEG_BASELINE, "1");
  ASSERT_EQ(single.reader->ReadJPEGData(), 1);
  // 4 + 6 + 4 = 14 bytes. The end marker inside the second fragment does not cut the frame short,
  // because with one frame there is nothing to separate.
  EXPECT_EQ(single.Kept().size(), kFirst.size() + kThird.size() + kSecond.size());
}

TEST(JPEGCaptureFramingTest, TruncatedAndLyingSequencesAreRefused) {
  const Bytes good = Sequence({Offset(0)}, {kFirst, kSecond});
  std::vector<std::pair<const char*, Bytes>> bad;
  // In the 44 bytes of the good sequence, 6 falls in the table's header, 14 in the first
  // fragment's header, 20 just before its data and 30 in the second header. The last cut takes one
  // byte from the delimiter.
  for (size_t cut : {size_t(6), size_t(14), size_t(20), size_t(30), good.size() - 1}) {
    bad.emplace_back("cut", Bytes(good.begin(), good.begin() + long(cut)));
  }
  Bytes hugeFragment = good;  // second fragment's length past the end of file
  // Byte 31 is the highest byte of the second fragment's length, which turns 4 into 0x7F000004.
  hugeFragment[12 + 8 + kFirst.size() + 4 + 3] = 0x7F;
  bad.emplace_back("huge fragment", hugeFragment);
  bad.emplace_back("no delimiter", Sequence({Offset(0)}, {kFirst, kSecond}, false));
  Bytes strangeTag = good;  // an item tag that is neither item nor delimiter
  strangeTag[12 + 8 + kFirst.size() + 2] = 0x10;  // (FFFE,E010)
  bad.emplace_back("strange tag", strangeTag);
  // The first fragment occupies offsets 0 to 11, so the next item starts at 12 and an entry of 4
  // points at no item header.
  bad.emplace_back("offset inside a fragment", Sequence({Offset(0), Offset(4)}, {kFirst, kSecond}));
  bad.emplace_back("offsets not increasing", Sequence({Offset(12), Offset(0)}, {kFirst, kSecond}));
  bad.emplace_back("offset past the end", Sequence({Offset(0), Offset(4096)}, {kFirst, kSecond}));
  bad.emplace_back("empty frame", Sequence({}, {}));

  TestSupport::LogCapture log;
  for (const auto& [what, bytes] : bad) {
    // Baseline, JPEG 2000 and lossless JPEG are each tried on every damaged sequence, through both
    // read methods.
    for (TRANSFER_SYNTAX syntax : {JPEG_BASELINE, JPEG_2000, JPEG_LOSSLESS_NON_HIER_14}) {
      Probe probe(bytes, syntax);
      probe.image.Set(DICOMTagKeys::PixelDataLength, "untouched");
      EXPECT_EQ(probe.reader->ReadJPEGData(), -1) << what;
      CommonCodecMgr::ByteArray buffer;
      uint32_t length = 0;
      EXPECT_EQ(probe.reader->ReadJPEGDataToBuffer(buffer, length), -1) << what;
      // A refused read must leave the study as it was, without the length of a stream that was not
      // kept.
      EXPECT_EQ(probe.image.Get(DICOMTagKeys::PixelDataLength), "untouched") << what;
    }
  }
  EXPECT_TRUE(log.Contains("DICOMReader::ReadJPEGData(): FrameSize")) << log.Text();
  // The undamaged sequence passes with the same set-up, so the refusals above are due to the
  // damage.
  Probe fine(good, JPEG_BASELINE);
  EXPECT_EQ(fine.reader->ReadJPEGData(), 1);
}

// The lossless rule: kept when the frames' pixel bytes are at least
// LosslessAsLossyThreshhold (7.0) times the file size.
TEST(JPEGCaptureFramingTest, LosslessStreamsAreKeptWhenTheyCompressWellEnough) {
  // The sizes in the table below are worked out for 7.0. If the threshold changes, this line fails
  // first and points at the rows to recompute.
  ASSERT_FLOAT_EQ(CommonCodecMgr::LosslessAsLossyThreshhold, 7.0f);
  // Table header 8, two fragments of 8 + 4, delimiter 8.
  const Bytes data = Sequence({}, {kFirst, kSecond});  // 40 bytes
  ASSERT_EQ(data.size(), 40u);
  struct RatioCase {
    int rows, cols;
    const char* frames;
    TRANSFER_SYNTAX syntax;
    int result;
  };
  // 16-bit samples: rows x cols x 2 x frames against 7 x 40 = 280 bytes.
  const RatioCase cases[] = {{10, 14, nullptr, JPEG_LOSSLESS_NON_HIER_14, 1},  // exactly 7.0
                             {10, 13, nullptr, JPEG_LOSSLESS_NON_HIER_14, 0},
                             {5, 13, "3", JPEG_LOSSLESS_NON_HIER_14, 1},     // frames count
                             {10, 14, nullptr, JPEG_2000_LOSSLESS_ONLY, 1},
                             {1, 1, nullptr, JPEG_2000_LOSSLESS_ONLY, 0}};
  for (const RatioCase& c : cases) {
    Probe probe(data, c.syntax, c.frames);
    probe.manager.Init(c.rows, c.cols, 1);
    probe.manager.SetiFormat(c.syntax == JPEG_2000_LOSSLESS_ONLY ? CommonCodecMgr::MONOCHROME_JPEG2000
                                                                : CommonCodecMgr::MONOCHROME_JPEG);
    probe.image.Set(DICOMTagKeys::PixelDataLength, "untouched");
    // Turned on just for this call, so that the manager holds a copy of the stream to compare. The
    // switch is static and outlives the probe, hence it is turned off again before any check.
    EncodeMgr::InversionTesting(true);
    const int result = probe.reader->ProcessLosslessJPEGData();
    EncodeMgr::InversionTesting(false);
    EXPECT_EQ(result, c.result) << c.rows << "x" << c.cols;
    if (result != 1) {
      EXPECT_EQ(probe.image.Get(DICOMTagKeys::PixelDataLength), "untouched");
      // Result 0 means the stream was not kept, so there is nothing for Kept to read.
      continue;
    }
    Bytes joined = kFirst;
    joined.insert(joined.end(), kSecond.begin(), kSecond.end());
    EXPECT_EQ(probe.Kept(), joined);
    const bool jpeg2000 = c.syntax == JPEG_2000_LOSSLESS_ONLY;
    // The joined stream is 8 bytes long: JPEG 2000 records 8, and JPEG records 116 with the 108
    // bytes in front.
    EXPECT_EQ(probe.image.Get(DICOMTagKeys::PixelDataLength), std::to_string(joined.size() + (jpeg2000 ? 0 : 108)));
    uint32_t copyLength = 0;
    const uint8_t* copy = probe.manager.GetInversionCopy(copyLength);
    // The copy exists for the JPEG syntax and not for JPEG 2000, and it holds the bare stream
    // without the leading 108 bytes.
    EXPECT_EQ(copy != nullptr, !jpeg2000);
    if (copy) {
      EXPECT_EQ(Bytes(copy, copy + copyLength), joined);
    }
  }
}

// The factory has to return null for JPEG-LS. A reader built directly, without the factory, must
// say as well that the syntax is not supported, so that compressed bytes are not taken for pixels.
TEST(JPEGCaptureFramingTest, JpegLsIsRefusedNotReadAsNativePixels) {
  const std::string path = kSamples + "MR_small_jpeg_ls_lossless.dcm";
  OneImageStudy image({{DICOMTagKeys::PhotometricInterpretation, "MONOCHROME2"},
                       {DICOMTagKeys::BitsAllocated, "16"},
                       {DICOMTagKeys::BitsStored, "16"},
                       {DICOMTagKeys::HighBit, "15"},
                       {DICOMTagKeys::PixelRepresentation, "1"}});
  DynamicEncodeMgr manager(64, 64, 1);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  ASSERT_TRUE(file);
  TestSupport::LogCapture log;
  EXPECT_EQ(FormatReaderFactory::CreateDICOMReader(image.study(), &manager, file.get(), JPEG_LS_LOSSLESS),
            nullptr);
  ProbeReader reader(image.study(), &manager, file.get(), JPEG_LS_LOSSLESS);
  EXPECT_FALSE(reader.IsTransferSyntaxSupported());
  EXPECT_TRUE(log.Contains("transfer syntax JPEG-LS Lossless Image Compression is not supported"));
}

// Truncated and bit-flipped copies of real samples through the fuzz harness:
// a cut file never yields a kept stream shorter than the frame.
TEST(JPEGCaptureFramingTest, DamagedSamplesNeverGiveAShortStream) {
  TestSupport::LogCapture quiet;
  for (const char* name : {"JPGExtended.dcm", "JPEG2000.dcm", "SC_rgb_small_odd_jpeg.dcm"}) {
    const Bytes whole = TestSupport::ReadFileBytes(kSamples + name);
    uint32_t undefinedLength = 0;
    const size_t start = PixelDataValue(whole, undefinedLength);
    // Runs from the pixel data value to the end of the file, so it may include whatever follows
    // the sequence delimiter.
    const Bytes sequence(whole.begin() + long(start), whole.end());
    MemoryFile intact(sequence);
    DICOMEncapsulated::EncapsulatedCursor cursor;
    Bytes full;
    int64_t end = 0;
    ASSERT_EQ(DICOMEncapsulated::ReadFrameStream(intact.file, cursor, full, end), 1) << name;
    // The step grows with the data, which gives about 50 cuts at most for a sample of any size.
    // The first cut, at 0, leaves an empty file.
    for (size_t cut = 0; cut < sequence.size(); cut += 1 + sequence.size() / 50) {
      const Bytes truncated(sequence.begin(), sequence.begin() + long(cut));
      MemoryFile file(truncated);
      DICOMEncapsulated::EncapsulatedCursor at;
      Bytes stream;
      const int read = DICOMEncapsulated::ReadFrameStream(file.file, at, stream, end);
      // A cut may still succeed if the bytes it removes come after the end of the sequence. The
      // stream must then equal the full one.
      if (read == 1) {
        EXPECT_EQ(stream, full) << name << " cut at " << cut;
      }
      // The harness takes one leading byte ahead of the sequence, 0 here and 3 for the flipped
      // copies below.
      Bytes input = {0};
      input.insert(input.end(), truncated.begin(), truncated.end());
      EncapsulatedJPEGFuzz::Run(input.data(), input.size());
    }
    for (size_t at = 0; at < sequence.size(); at += 1 + sequence.size() / 60) {
      Bytes input = {3};
      input.insert(input.end(), sequence.begin(), sequence.end());
      // Flips the top bit of one byte; the 1 steps over the leading byte. Nothing is compared
      // afterwards, as a flipped byte may leave a readable stream, so the harness just has to come
      // through.
      input[1 + at] ^= 0x80;
      EncapsulatedJPEGFuzz::Run(input.data(), input.size());
    }
  }
}

}  // namespace
