/*
 * Codes images through the encode managers and checks the outcome by decoding it, by reading its
 * header, or by comparing its bytes with those of another encode. The pixel tests go through
 * Encode, which needs a fixed order: Init sizes the buffer, SetiFormat sets the format, the
 * samples are copied in at the buffer's stride, ProcessFromCanonicalForm codes them, and
 * GetProcessedDataToStore gives access to the bytes. Further tests parse a coded modality-LUT
 * field, hold a rebuilt pixel field against a kept copy with a small in-memory study, and wrap
 * already compressed data. Two kinds of state outlive a manager here and matter between tests: the
 * process-wide inversion switch and the canonical buffer passed to the next manager.
 */
#include "vexelon/Transform/CodecMgr/DynamicEncodeMgr.h"
#include "vexelon/Transform/CodecMgr/StaticEncodeMgr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/testing/FileBytes.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/Transform/AdaptiveArithmeticCoder.h"
#include "xml/Base/XmlStringConversion.h"
#include "vexelon/tests/Codec/CodedImageReader.h"

namespace {

typedef CommonCodecMgr::ImageFormat Format;

// Fills the manager's canonical buffer with samples (plane after plane,
// rows x cols each), codes them and returns the coded image.
std::vector<uint8_t> Encode(DynamicEncodeMgr& mgr, int rows, int cols, Format format,
                            const std::vector<int32_t>& samples) {
  // The plane count comes from the format, so Init and SetiFormat agree; coding throws when they
  // do not.
  const int planes = CommonCodecMgr::PlanesFromFormat(format);
  mgr.Init(rows, cols, planes);
  mgr.SetiFormat(format);
  for (int p = 0; p < planes; ++p) {
    int32_t* plane = mgr.LL(0, p);
    // Rows are copied one by one because the buffer is wider than the image: a 512-column image
    // sits in rows of 544 cells, so its row 1 starts at cell 544 in the buffer but at sample 512
    // in the vector.
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        plane[static_cast<ptrdiff_t>(r) * mgr.GetBufCols() + c] =
            samples[(static_cast<size_t>(p) * rows + r) * cols + c];
  }
  mgr.ProcessFromCanonicalForm();
  uint32_t length = 0;
  const uint8_t* data = mgr.GetProcessedDataToStore(length);
  // The bytes are copied out, so the result stays valid when the manager ends or codes another
  // image.
  return std::vector<uint8_t>(data, data + length);
}

std::vector<uint8_t> Encode(int rows, int cols, Format format, const std::vector<int32_t>& samples) {
  DynamicEncodeMgr mgr;
  return Encode(mgr, rows, cols, format, samples);
}

// Codes the samples with a fresh manager and expects the reader to return them unchanged. The
// samples must lie plane after plane, as Encode takes them.
void ExpectRoundTrip(int rows, int cols, Format format, const std::vector<int32_t>& samples, const std::string& label) {
  const std::vector<uint8_t> coded = Encode(rows, cols, format, samples);
  CodedImageReader::Image image;
  try {
    image = CodedImageReader::Decode(coded.data(), coded.size());
  } catch (const std::exception& e) {
    // A decoding error is recorded under the label instead of ending the test, so the caller's
    // remaining images are still tried. The return keeps the empty image from being compared.
    ADD_FAILURE() << label << ": " << e.what();
    return;
  }
  EXPECT_EQ(image.header.m_imageFormat, static_cast<uint32_t>(format)) << label;
  EXPECT_EQ(image.header.m_headerCRC, 0u) << label;
  // Comparing inside EXPECT_TRUE keeps a failure to one line rather than a dump of the sample
  // vectors.
  EXPECT_TRUE(image.samples == samples) << label << ": decoded image differs";
}

// Returns n samples within lo..hi, repeatable for a given seed. Without smooth they are
// independent noise; with it each sample is the previous one plus a small step, clamped to the
// range.
std::vector<int32_t> RandomSamples(size_t n, int32_t lo, int32_t hi, uint32_t seed, bool smooth) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int32_t> value(lo, hi);
  std::vector<int32_t> samples(n);
  // The bounds are halved before they are added, so their sum cannot overflow. For 0..4095 the
  // walk starts at 0 + 2047 = 2047, and its steps are 0 to 63.
  int32_t walk = lo / 2 + hi / 2;
  for (int32_t& s : samples) {
    if (smooth) {
      walk += value(random) / 64;
      walk = std::min(hi, std::max(lo, walk));
      s = walk;
    } else {
      s = value(random);
    }
  }
  return samples;
}

std::vector<uint8_t> ReadFixture(const std::string& name) {
  return TestSupport::ReadFileBytes(std::string(CALPENO_TEST_DATA_DIR) + "/" + name);
}

// --- round trips ---

TEST(DynamicEncodeMgr, RandomImagesRoundTripBitExact) {
  struct Case {
    int rows, cols;
    Format format;
    int32_t lo, hi;
  };
  // The sizes mix sides just above a power of two (129, 257, 1025), odd sides, strongly oblong
  // images and one of a single pixel; the ranges include signed and unsigned samples.
  const Case cases[] = {
      {1, 1, CommonCodecMgr::MONOCHROME, -5, 5},
      {2, 3, CommonCodecMgr::MONOCHROME, 0, 255},
      {100, 100, CommonCodecMgr::MONOCHROME, 0, 4095},
      {128, 300, CommonCodecMgr::MONOCHROME, -32768, 32767},
      {129, 129, CommonCodecMgr::MONOCHROME, 0, 65535},
      {130, 257, CommonCodecMgr::YBR_FULL, 0, 255},
      {257, 130, CommonCodecMgr::MONOCHROME, -2048, 2047},
      {301, 517, CommonCodecMgr::MONOCHROME, 0, 65535},
      {777, 301, CommonCodecMgr::YBR_FROM_RGB, 0, 2047},
      {1025, 140, CommonCodecMgr::MONOCHROME, -1000, 3000},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    const int planes = CommonCodecMgr::PlanesFromFormat(c.format);
    for (bool smooth : {false, true}) {
      // The seed advances with each image, so the smooth and the noisy version of a case are drawn
      // from different sequences.
      const std::vector<int32_t> samples =
          RandomSamples(static_cast<size_t>(planes) * c.rows * c.cols, c.lo, c.hi, seed++, smooth);
      ExpectRoundTrip(c.rows, c.cols, c.format, samples,
                      std::to_string(c.rows) + "x" + std::to_string(c.cols) + (smooth ? " smooth" : " noise"));
    }
  }
}

TEST(DynamicEncodeMgr, RealImagesRoundTripBitExact) {
  // 16-bit signed monochrome: CT and MR.
  for (const auto& fixture : {std::make_pair(std::string("CT_small.raw"), 128), std::make_pair(std::string("MR_small.raw"), 64)}) {
    const std::vector<uint8_t> raw = ReadFixture(fixture.first);
    const int side = fixture.second;
    // The size is asserted before the loop below reads two bytes per sample; a short fixture would
    // otherwise be read past its end.
    ASSERT_EQ(raw.size(), static_cast<size_t>(side) * side * 2) << fixture.first;
    std::vector<int32_t> samples(static_cast<size_t>(side) * side);
    // The cast restores the sign of the 16-bit word: the bytes 00 FC load as 0xFC00 = 64512 and
    // become -1024.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(LoadLE16(&raw[2 * i]));
    ExpectRoundTrip(side, side, CommonCodecMgr::MONOCHROME, samples, fixture.first);

    // The same CT pixels mirrored into a 381 x 383 image: two levels, odd
    // parents at every level.
    if (side == 128) {
      const int rows = 381, cols = 383;
      std::vector<int32_t> large(static_cast<size_t>(rows) * cols);
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
          // Odd tiles run backwards, so neighbouring tiles meet without a jump: row 127 reads
          // source row 127, row 128 reads 127 - 0 = 127 again, and row 130 reads 127 - 2 = 125.
          // Columns work the same way.
          const int sr = (r / side) % 2 ? side - 1 - r % side : r % side;
          const int sc = (c / side) % 2 ? side - 1 - c % side : c % side;
          large[static_cast<size_t>(r) * cols + c] = samples[static_cast<size_t>(sr) * side + sc];
        }
      ExpectRoundTrip(rows, cols, CommonCodecMgr::MONOCHROME, large, "CT mirrored 381 x 383");
    }
  }
  // RGB, pixel-interleaved 256 x 256 (one level) and plane after plane 60 x 80.
  {
    const std::vector<uint8_t> raw = ReadFixture("SC_rgb_256.raw");
    ASSERT_EQ(raw.size(), 256u * 256u * 3u);
    std::vector<int32_t> samples(raw.size());
    // Pixel-interleaved bytes are regrouped into planes: the second component of pixel 1 is read
    // from raw[4] and stored at 65536 + 1 = 65537.
    for (size_t i = 0; i < 256u * 256u; ++i)
      for (size_t p = 0; p < 3; ++p) samples[p * 256 * 256 + i] = raw[3 * i + p];
    ExpectRoundTrip(256, 256, CommonCodecMgr::YBR_FULL, samples, "RGB 256 x 256");
  }
  {
    const std::vector<uint8_t> raw = ReadFixture("ExplVR_BigEnd_rgb.raw");
    ASSERT_EQ(raw.size(), 60u * 80u * 3u);
    ExpectRoundTrip(60, 80, CommonCodecMgr::YBR_FULL, std::vector<int32_t>(raw.begin(), raw.end()), "RGB 60 x 80");
  }
  // 1-bit liver mask, 512 x 512: two levels over a real binary image.
  {
    const std::vector<uint8_t> raw = ReadFixture("liver_1bit.raw");
    ASSERT_EQ(raw.size(), 512u * 512u / 8u);
    std::vector<int32_t> samples(512u * 512u);
    // Pixels are packed from the lowest bit upwards: pixel 10 is bit 2 of byte 1.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = (raw[i / 8] >> (i % 8)) & 1;
    ExpectRoundTrip(512, 512, CommonCodecMgr::MONOCHROME, samples, "liver mask 512 x 512");
  }
}

// --- layout ---

TEST(DynamicEncodeMgr, LaysOutA512ImageAsTheFormatStates) {
  DynamicEncodeMgr mgr(512, 512, 1);
  EXPECT_EQ(mgr.GetLevels(), 2);
  EXPECT_EQ(mgr.GetBufRows(), 544);
  EXPECT_EQ(mgr.GetBufCols(), 544);
  // The canonical buffer has four bytes per cell, margins included: 544 x 544 x 4 = 1,183,744.
  EXPECT_EQ(mgr.RequiredBufferSizeInBytes(), 1183744u);
  const std::vector<uint8_t> coded =
      Encode(mgr, 512, 512, CommonCodecMgr::MONOCHROME, RandomSamples(512 * 512, 0, 4095, 9, true));
  const CodedImageReader::Image image = CodedImageReader::Decode(coded.data(), coded.size());
  // The partitions are indexed by level, and the count grows fourfold from level 2 to level 1.
  EXPECT_EQ(image.partitions[2], 64u);
  EXPECT_EQ(image.partitions[1], 256u);
  EXPECT_EQ(image.header.m_rows, 512);
  EXPECT_EQ(image.header.m_levels, 2);
  // The offset of level 0 marks the end of the coded image, so it must equal the coded length the
  // manager reports.
  EXPECT_EQ(mgr.GetpbdataCodedLengthInBytes(), image.header.m_levelOffsets[0]);
}

TEST(DynamicEncodeMgr, SmallImageIsHeaderAndLLRecordOnly) {
  DynamicEncodeMgr mgr;
  const std::vector<uint8_t> coded =
      Encode(mgr, 100, 100, CommonCodecMgr::MONOCHROME, RandomSamples(100 * 100, 0, 4095, 3, false));
  VqkImageHeader header;
  ASSERT_TRUE(header.ReadFrom(coded.data(), coded.size()));
  EXPECT_EQ(header.m_levels, 0);
  // With no detail levels the image ends with its LL record, so offset 0 is the whole length. The
  // next check adds up that record behind the 104 header bytes.
  EXPECT_EQ(header.m_levelOffsets[0], coded.size());
  // plane count, tag, plane data, checksum.
  EXPECT_EQ(LoadLE32(&coded[104]) + 4 + 1 + 4 + 104, coded.size());
}

TEST(DynamicEncodeMgr, AllZeroImageHasBitDepthTwo) {
  DynamicEncodeMgr mgr;
  const std::vector<uint8_t> coded = Encode(mgr, 200, 150, CommonCodecMgr::MONOCHROME, std::vector<int32_t>(200 * 150));
  VqkImageHeader header;
  ASSERT_TRUE(header.ReadFrom(coded.data(), coded.size()));
  EXPECT_EQ(header.m_coeffBitDepth, 2u);
  // Both start at a value the zero image cannot have, so a call that left them unwritten would
  // fail the checks.
  int32_t lo = 1, hi = 1;
  mgr.GetXformExtrema(lo, hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 0);
}

TEST(DynamicEncodeMgr, EncodingAgainOrFromASmallEstimateWritesTheSameBytes) {
  const int rows = 300, cols = 211;
  // Uniform 16-bit noise hardly compresses: 63,300 samples need about 126,600 bytes, which makes
  // the estimate of 300 used below certain to be exceeded.
  const std::vector<int32_t> samples = RandomSamples(static_cast<size_t>(rows) * cols, 0, 65535, 5, false);
  DynamicEncodeMgr mgr;
  const std::vector<uint8_t> first = Encode(mgr, rows, cols, CommonCodecMgr::MONOCHROME, samples);
  // A second encode reuses the transform and must not code anything twice.
  mgr.ProcessFromCanonicalForm();
  uint32_t length = 0;
  const uint8_t* again = mgr.GetProcessedDataToStore(length);
  // The first result is an independent copy, so this compares two encodes even if the manager
  // wrote both into the same memory.
  EXPECT_EQ(std::vector<uint8_t>(again, again + length), first);

  // A coded buffer far too small to begin with grows and codes again.
  DynamicEncodeMgr small;
  small.SetCodedSizeEstimate(300);
  EXPECT_EQ(Encode(small, rows, cols, CommonCodecMgr::MONOCHROME, samples), first);
}

TEST(DynamicEncodeMgr, ReusedManagerCodesTheNextImageAlone) {
  // The second image is smaller (76,500 samples after 300,000) and has three planes instead of
  // one, so sizes, sums or a format left over from the first would change its bytes.
  const std::vector<int32_t> big = RandomSamples(600 * 500, 0, 4095, 21, true);
  const std::vector<int32_t> small = RandomSamples(150 * 170 * 3, 0, 255, 22, false);
  DynamicEncodeMgr reused;
  Encode(reused, 600, 500, CommonCodecMgr::MONOCHROME, big);
  EXPECT_EQ(Encode(reused, 150, 170, CommonCodecMgr::YBR_FULL, small), Encode(150, 170, CommonCodecMgr::YBR_FULL, small));
}

TEST(DynamicEncodeMgr, RefusesImagesItCannotCode) {
  // One manager serves for the whole sequence: the refused Init calls must leave it with nothing
  // to code, which the first ProcessFromCanonicalForm below relies on.
  DynamicEncodeMgr mgr;
  EXPECT_THROW(mgr.Init(0, 10, 1), std::invalid_argument);
  EXPECT_THROW(mgr.Init(10, 10, 2), std::invalid_argument);
  // A smaller side above 65,536 needs ten levels; the header holds nine.
  EXPECT_THROW(mgr.Init(65537, 65537, 1), std::length_error);
  // Nothing to code.
  EXPECT_THROW(mgr.ProcessFromCanonicalForm(), std::logic_error);
  // A format of three planes on a buffer made for one.
  mgr.Init(20, 20, 1);
  // Setting the format does not throw here; the mismatch with the single plane comes out only when
  // coding starts.
  mgr.SetiFormat(CommonCodecMgr::YBR_FULL);
  EXPECT_THROW(mgr.ProcessFromCanonicalForm(), std::logic_error);
}

TEST(DynamicEncodeMgr, CopiesOwnTheirHeader) {
  const std::vector<int32_t> samples = RandomSamples(140 * 150, 0, 1023, 8, true);
  const std::vector<uint8_t> expected = Encode(140, 150, CommonCodecMgr::MONOCHROME, samples);
  DynamicEncodeMgr original;
  Encode(original, 140, 150, CommonCodecMgr::MONOCHROME, samples);
  {
    // The copy lives in a block of its own, so its destructor has run before the original is used
    // again; if the two shared a header, that later encode would work on freed memory.
    DynamicEncodeMgr copy(original);
    EXPECT_NE(copy.GetImageHeader(), original.GetImageHeader());
    EXPECT_EQ(copy.GetImageHeader()->m_levelOffsets[0], expected.size());
    uint32_t length = 0;
    const uint8_t* data = copy.GetProcessedDataToStore(length);
    EXPECT_EQ(std::vector<uint8_t>(data, data + length), expected);
    // Copying takes the canonical buffer away from the source, which therefore needs Init before
    // it can code again. Encode calls it below.
    EXPECT_EQ(original.GetpCanonicalData(), nullptr);
  }
  // The source lives on with its own header and can take a new image.
  EXPECT_EQ(Encode(original, 140, 150, CommonCodecMgr::MONOCHROME, samples), expected);
}

// --- coded modality-LUT field ---

struct ParsedField {
  // Counts the bytes that follow this word, so the whole field is four bytes longer.
  uint32_t lengthWord;
  uint8_t coder;
  int16_t minimum, maximum;
  std::vector<int16_t> map;
};

// Splits a field into its parts: length word at 0, coder at 4, minimum at 5, maximum at 7, map
// data from 9 on, with little-endian numbers. The caller must pass the rows and columns of the
// map, since they are not read from the field. A raw map needs 9 + 2 x rows x cols bytes, 360,009
// for 300 x 600.
ParsedField ParseField(const uint8_t* field, uint32_t length, int rows, int cols) {
  ParsedField parsed;
  parsed.lengthWord = LoadLE32(field);
  parsed.coder = field[4];
  parsed.minimum = static_cast<int16_t>(LoadLE16(field + 5));
  parsed.maximum = static_cast<int16_t>(LoadLE16(field + 7));
  parsed.map.resize(static_cast<size_t>(rows) * cols);
  if (parsed.coder == DynamicEncodeMgr::LUT_CODER_ARITHMETIC) {
    AdaptiveArithmeticCoder coder;
    // The tiles begin behind the nine leading bytes, so their length is the field's less nine.
    ModalityLUTMap::DecodeTiles(coder, field + 9, length - 9, parsed.map.data(), rows, cols);
  } else {
    for (size_t i = 0; i < parsed.map.size(); ++i) parsed.map[i] = static_cast<int16_t>(LoadLE16(field + 9 + 2 * i));
  }
  return parsed;
}

TEST(DynamicEncodeMgr, CodedModalityLUTFieldRoundTrips) {
  struct Case {
    int rows, cols;
    int spread;  // ranks 0 .. spread - 1
    bool compress;
    // The coder the field must name. It need not follow from compress: ranks spread too widely are
    // stored raw even when compression is asked for.
    uint8_t coder;
  };
  const Case cases[] = {
      {300, 600, 4, true, DynamicEncodeMgr::LUT_CODER_ARITHMETIC},  // edge tiles on both sides
      {300, 600, 4, false, DynamicEncodeMgr::LUT_CODER_RAW},
      {256, 256, 1, true, DynamicEncodeMgr::LUT_CODER_ARITHMETIC},  // one constant tile: 4 bytes
      {257, 40, 30000, true, DynamicEncodeMgr::LUT_CODER_RAW},      // too wide for the arithmetic model
  };
  for (const Case& c : cases) {
    DynamicEncodeMgr mgr(c.rows, c.cols, 1);
    std::mt19937 random(c.rows + c.spread);
    std::uniform_int_distribution<int> rank(0, c.spread - 1);
    const size_t n = static_cast<size_t>(c.rows) * c.cols;
    std::vector<int16_t> map(n);
    for (int16_t& v : map) v = static_cast<int16_t>(rank(random));
    // The manager receives its map in an InversionMap, so a separate array is allocated and not
    // deleted here, while the vector stays available for the comparison.
    int16_t* owned = new int16_t[n];
    std::copy(map.begin(), map.end(), owned);
    mgr.RecordModalityLUTInversionMap(-1024, 3071, CommonCodecMgr::InversionMap(owned));

    CommonCodecMgr::ByteArray field;
    uint32_t length = 0;
    mgr.BuildCodedModalityLUTField(c.compress, field, length);
    ASSERT_NE(field.get(), nullptr);
    const ParsedField parsed = ParseField(field.get(), length, c.rows, c.cols);
    const std::string label = std::to_string(c.rows) + "x" + std::to_string(c.cols) + " spread " + std::to_string(c.spread);
    EXPECT_EQ(parsed.coder, c.coder) << label;
    // A field of 17 bytes carries 13 in its length word.
    EXPECT_EQ(parsed.lengthWord + 4, length) << label;
    EXPECT_EQ(parsed.minimum, -1024) << label;
    EXPECT_EQ(parsed.maximum, 3071) << label;
    EXPECT_TRUE(parsed.map == map) << label;
    // A tile whose ranks are equal needs no coded symbols: the field is 17 bytes, where the raw
    // form of 256 x 256 would take 131,081.
    if (c.spread == 1) {
      EXPECT_EQ(length, 9u + 4u + 4u) << label;  // one tile: count and lo/hi
    }
  }
  // Without a recorded map there is nothing to build a field from, and the call throws instead of
  // returning an empty one.
  DynamicEncodeMgr empty(10, 10, 1);
  CommonCodecMgr::ByteArray field;
  uint32_t length = 0;
  EXPECT_THROW(empty.BuildCodedModalityLUTField(true, field, length), std::logic_error);
}

// --- inversion check ---

// A study of one series and one image: the photometric interpretation in
// the series template and, optionally, a four-entry palette whose indices 1
// and 2 share one colour (descriptors in the template, data in the image).
class Study {
 public:
  // Builds the study from the inside out: tags go into the series and the image first, then the
  // series enters the study and the image enters the series. Passing false for withPalette leaves
  // a palette study without its tables, which provokes the study's own error.
  explicit Study(const char* photometric, bool withPalette = true) {
    Calpeno::auto_ptr<StudyDoc::XmlSeries> series(new StudyDoc::XmlSeries());
    StudyDoc::ElementPtr interpretation(new SOS::Element(ACE_CString("00280004"), ACE_CString(photometric)));
    series->addTemplateTag(interpretation);
    Calpeno::auto_ptr<StudyDoc::XmlImage> image(new StudyDoc::XmlImage(*series));
    if (withPalette) {
      const char* const descriptorKeys[3] = {"00281101", "00281102", "00281103"};
      const char* const dataKeys[3] = {"00281201", "00281202", "00281203"};
      for (int channel = 0; channel < 3; ++channel) {
        StudyDoc::ElementPtr descriptor(new SOS::Element(ACE_CString(descriptorKeys[channel])));
        SOS::MultiValue& items = descriptor->addMulti();
        // The three values are the number of entries, the first index mapped and the bits per
        // entry.
        for (const char* text : {"4", "0", "8"}) items.addSingle().set(text);
        series->addTemplateTag(descriptor);
        // Four little-endian 16-bit entries: index 0 gives 10, indices 1 and 2 both give 20, and
        // index 3 gives 40, 41 or 42 depending on the channel.
        const uint8_t words[8] = {10, 0, 20, 0, 20, 0, static_cast<uint8_t>(40 + channel), 0};
        ACE_CString base64;
        ConvertBinToXmlString(words, sizeof words, base64);
        StudyDoc::ElementPtr data(new SOS::Element(ACE_CString(dataKeys[channel]), base64));
        image->addTag(data);
      }
    }
    // The plain pointer is taken first because handing over an auto_ptr can leave it empty, and
    // the image still has to be added to the series afterwards.
    StudyDoc::XmlSeries* raw = series.get();
    study_.addSeries("1.2.3", series);
    raw->addImage("1.2.3.1", image);
  }
  // Lets a Study, even a temporary one, be passed directly where ValidateInversion expects the
  // study document.
  operator const StudyDoc::XmlStudy&() const { return study_; }

 private:
  StudyDoc::XmlStudy study_;
};

// Gives the manager its own heap copy of the bytes to compare against. The array is not deleted
// here, and the caller's vector stays untouched.
void SetCopy(EncodeMgr& mgr, const std::vector<uint8_t>& bytes) {
  uint8_t* copy = new uint8_t[bytes.size()];
  std::copy(bytes.begin(), bytes.end(), copy);
  mgr.SetInversionCopy(copy, static_cast<uint32_t>(bytes.size()));
}

TEST(DynamicEncodeMgr, ValidateInversionNeedsTheWholeFieldBack) {
  const std::vector<uint8_t> source = {1, 2, 3, 2, 0, 9};
  DynamicEncodeMgr mgr(10, 10, 1);
  const Study mono("MONOCHROME2");
  EXPECT_FALSE(mgr.ValidateInversion(source.data(), 6, mono));  // no copy held
  SetCopy(mgr, source);
  EXPECT_TRUE(mgr.ValidateInversion(source.data(), 6, mono));
  EXPECT_FALSE(mgr.ValidateInversion(source.data(), 5, mono));  // shorter
  EXPECT_FALSE(mgr.ValidateInversion(source.data(), 0, mono));  // empty
  std::vector<uint8_t> longer = source;
  // The longer field agrees with the copy in its first six bytes and adds only a zero, so the
  // lengths have to be compared as well as the contents.
  longer.push_back(0);
  EXPECT_FALSE(mgr.ValidateInversion(longer.data(), 7, mono));
  std::vector<uint8_t> changed = source;
  // Only the last byte differs, which shows that the comparison runs to the end.
  changed[5] = 8;
  EXPECT_FALSE(mgr.ValidateInversion(changed.data(), 6, mono));
}

TEST(DynamicEncodeMgr, ValidateInversionOfPaletteImagesComparesColours) {
  const std::vector<uint8_t> source = {1, 2, 3, 0};
  DynamicEncodeMgr mgr(10, 10, 1);
  SetCopy(mgr, source);
  // The trailing blank pads the value to an even length, as DICOM strings are; it must not keep
  // the image from being taken as a palette image.
  const Study palette("PALETTE COLOR ");
  // The first two indices are swapped, 1 for 2 and 2 for 1. Both map to 20 in the three channels,
  // so the colours are the same although the bytes are not.
  const std::vector<uint8_t> sameColours = {2, 1, 3, 0};
  EXPECT_TRUE(mgr.ValidateInversion(sameColours.data(), 4, palette));
  // The last index changes from 0 to 1, and with it the colour from 10 to 20.
  const std::vector<uint8_t> otherColour = {1, 2, 3, 1};
  EXPECT_FALSE(mgr.ValidateInversion(otherColour.data(), 4, palette));
  // The same rebuilt field is refused for a monochrome image.
  EXPECT_FALSE(mgr.ValidateInversion(sameColours.data(), 4, Study("MONOCHROME2")));
  // A palette image whose study lacks the palette lets the study's error through.
  EXPECT_THROW(mgr.ValidateInversion(sameColours.data(), 4, Study("PALETTE COLOR", false)), StudyDoc::XmlStudyDocException);
}

// --- stored formats ---

TEST(StaticEncodeMgr, WrapsStoredDataBehindTheHeader) {
  StaticEncodeMgr mgr(300, 200, 3);
  EXPECT_EQ(mgr.RequiredBufferSizeInBytes(), 0u);
  EXPECT_EQ(mgr.GetBufRows(), 308);
  EXPECT_EQ(mgr.GetLevels(), 0);
  mgr.SetiFormat(CommonCodecMgr::COLOR_JPEG);
  std::vector<uint8_t> stored(1000);
  for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<uint8_t>(i * 7);
  // The stored stream follows 104 header bytes and a four-byte length, so 1000 bytes make a coded
  // image of 1108.
  const uint32_t total = 108 + static_cast<uint32_t>(stored.size());
  mgr.CreatepbData(total, total);
  uint8_t* coded = mgr.Getpbdata();
  StoreLE32(coded + 104, static_cast<uint32_t>(stored.size()));
  std::copy(stored.begin(), stored.end(), coded + 108);
  // The length and the stream must be in place before this call, because it checks the announced
  // length and writes a header whose sampled sum has to match the finished buffer.
  mgr.ProcessFromCanonicalForm();

  VqkImageHeader header;
  ASSERT_TRUE(header.ReadFrom(coded, total));
  EXPECT_EQ(header.m_levelOffsets[0], total);
  EXPECT_EQ(header.m_imageFormat, static_cast<uint32_t>(CommonCodecMgr::COLOR_JPEG));
  EXPECT_EQ(header.m_rows, 300);
  EXPECT_EQ(header.m_levels, 0);
  EXPECT_EQ(header.m_sampledSum, VqkImageHeader::SampledSum(coded, total));
  std::string why;
  EXPECT_TRUE(CommonCodecMgr::CheckCodedImage(coded, total, &why)) << why;

  // The rebuilt field holds 16 bytes of encapsulation ahead of the stream.
  SetCopy(mgr, stored);
  std::vector<uint8_t> rebuilt(16 + stored.size(), 0xFE);
  std::copy(stored.begin(), stored.end(), rebuilt.begin() + 16);
  const Study tags("YBR_FULL_422");
  EXPECT_TRUE(mgr.ValidateInversion(rebuilt.data(), static_cast<uint32_t>(rebuilt.size()), tags));
  EXPECT_FALSE(mgr.ValidateInversion(rebuilt.data(), static_cast<uint32_t>(rebuilt.size() - 1), tags));
  // One flipped bit at byte 500, which is byte 484 of the stream behind the 16 leading bytes, is
  // enough for refusal.
  rebuilt[500] ^= 1;
  EXPECT_FALSE(mgr.ValidateInversion(rebuilt.data(), static_cast<uint32_t>(rebuilt.size()), tags));
}

TEST(StaticEncodeMgr, RefusesACodedBufferWithoutItsData) {
  StaticEncodeMgr mgr(10, 10, 1);
  EXPECT_THROW(mgr.ProcessFromCanonicalForm(), std::logic_error);
  // Of the 120 bytes, 108 go to the header and the length word, which leaves room for 12 bytes of
  // data.
  mgr.CreatepbData(120, 120);
  StoreLE32(mgr.Getpbdata() + 104, 50);  // announces more than the buffer holds
  EXPECT_THROW(mgr.ProcessFromCanonicalForm(), std::logic_error);
}

TEST(EncodeMgr, InversionTestingIsAProcessWideSwitch) {
  EXPECT_FALSE(EncodeMgr::InversionTesting());
  EncodeMgr::InversionTesting(true);
  EXPECT_TRUE(EncodeMgr::InversionTesting());
  // The switch is put back because it is shared by the tests that run later in this process; the
  // first check above likewise relies on finding it off.
  EncodeMgr::InversionTesting(false);
}

// A manager that ends leaves its canonical buffer to the next one: what the
// earlier image left there (in the image and around it) never reaches the
// next image's coded bytes.
TEST(DynamicEncodeMgr, TheNextManagerTakesTheBufferOfTheLastAndCodesItsImageAlone) {
  // The second image is larger, 13,200 samples against 9,000, so its buffer has room for the small
  // one. Its values also reach far beyond the small image's range, so leftovers would show in the
  // coded bytes.
  const std::vector<int32_t> small = RandomSamples(100 * 90, -2000, 2000, 31, true);
  const std::vector<int32_t> large = RandomSamples(120 * 110, 0, 1 << 20, 32, false);
  const std::vector<uint8_t> alone = Encode(100, 90, CommonCodecMgr::MONOCHROME, small);
  const uint8_t* left = nullptr;
  {
    DynamicEncodeMgr earlier;
    Encode(earlier, 120, 110, CommonCodecMgr::MONOCHROME, large);
    // Kept only to compare addresses after the block ends; it is not read through.
    left = earlier.GetpCanonicalData();
    // Every cell of the buffer written, inside and around the image.
    std::memset(earlier.GetpCanonicalData(), 0x5A, earlier.GetCanonicalLength());
  }
  DynamicEncodeMgr next;
  EXPECT_EQ(alone, Encode(next, 100, 90, CommonCodecMgr::MONOCHROME, small));
  // The earlier manager must have ended and this one must still be alive here, otherwise the two
  // addresses would say nothing about the buffer being passed on.
  EXPECT_EQ(left, next.GetpCanonicalData()) << "the buffer was not handed on";
}

// A buffer handed in from outside is of a size the manager does not know:
// the next Init makes one of its own rather than write the image past it.
TEST(DynamicEncodeMgr, InitReplacesACanonicalBufferHandedIn) {
  DynamicEncodeMgr mgr(64, 64, 1);
  // Sixteen bytes stand against the 64 x 64 x 4 = 16,384 that the samples alone need. The second
  // Init asks for the same size as the constructor did, so unchanged dimensions must not be a
  // reason to keep this buffer.
  uint8_t* handedIn = new uint8_t[16]();
  mgr.SetpCanonicalData(handedIn, 16);
  mgr.Init(64, 64, 1);
  EXPECT_NE(handedIn, mgr.GetpCanonicalData());
  EXPECT_GE(mgr.GetCanonicalLength(), 64u * 64u * 4u);
  // Writing the full reported length reaches the end of the new buffer, so a length larger than
  // the allocation would show under a memory checker.
  std::memset(mgr.GetpCanonicalData(), 0, mgr.GetCanonicalLength());
}

}  // namespace
