// The readers against DCMTK on real files: the colour an image's canonical
// planes stand for equals what dcm2pnm renders (palette colour, RGB,
// YBR_FULL, YBR_FULL_422); MONOCHROME1 is read as stored and only displayed
// inverted; the same image in native, RLE and lossless JPEG encodings (made
// with dcmcrle and dcmcjpeg) gives the same canonical planes; and what the
// readers cannot read right is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/LogCapture.h"
#include "platform/testing/TestKit.h"
#include "vexelon/Transform/ColourConversions.h"
#include "vexelon/tests/Pixels/DICOMSampleFile.h"

namespace {

using namespace PixelTest;

// Samples of a binary PGM/PPM (8-bit) or ASCII PGM (any depth).
std::vector<int> ReadPnm(const std::string& path, int& width, int& height) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  in >> magic;
  auto next = [&in]() {
    in >> std::ws;
    while (in.peek() == '#') {
      std::string comment;
      std::getline(in, comment);
      in >> std::ws;
    }
    int v = 0;
    in >> v;
    return v;
  };
  width = next();
  height = next();
  const int maxval = next();
  (void)maxval;
  const int channels = (magic == "P6" || magic == "P3") ? 3 : 1;
  std::vector<int> samples(size_t(width) * height * channels);
  if (magic == "P5" || magic == "P6") {
    in.get();
    for (int& s : samples) s = static_cast<unsigned char>(in.get());
  } else {
    for (int& s : samples) in >> s;
  }
  return samples;
}

// DCMTK's display conversions of 8-bit YCbCr, written from its
// documentation. YBR_FULL goes through tables whose every term is
// truncated toward zero; YBR_FULL_422 is computed in double precision and
// truncated once. Both clamp to 0..255.
void DcmtkYbrToRgb(bool tables, int y, int cb, int cr, int rgb[3]) {
  if (tables) {
    const int rcr = int16_t(1.4020 * cr - 0.7010 * 255);
    const int gcb = int16_t(0.3441 * cb);
    const int gcr = int16_t(0.7141 * cr - 0.5291 * 255);
    const int bcb = int16_t(1.7720 * cb - 0.8859 * 255);
    const int v[3] = {y + rcr, y - gcb - gcr, y + bcb};
    for (int k = 0; k < 3; ++k) rgb[k] = std::min(255, std::max(0, v[k]));
    return;
  }
  const double v[3] = {y + 1.4020 * cr - 0.7010 * 255, y - 0.3441 * cb - 0.7141 * cr + 0.5291 * 255,
                       y + 1.7720 * cb - 0.8859 * 255};
  for (int k = 0; k < 3; ++k) rgb[k] = v[k] < 0 ? 0 : v[k] > 255 ? 255 : int(v[k]);
}

struct PeerCase {
  const char* sample;
  Make make;
  const char* photometric;
};

class ColourAgainstDcm2pnm : public ::testing::TestWithParam<PeerCase> {};

}  // namespace

TEST_P(ColourAgainstDcm2pnm, CanonicalPlanesStandForTheColoursDcmtkRenders) {
  const PeerCase c = GetParam();
  TestSupport::TempFolder work("peers");
  const std::string image = MakeImage(c.sample, c.make, work);
  DicomSample sample(image, work);
  ASSERT_EQ(sample.study().Get(0x00280004), c.photometric);
  std::vector<ReadFrame> frames = ReadFrames(sample);
  ASSERT_EQ(int(frames.size()), sample.frames());
  for (int f = 0; f < sample.frames(); ++f) {
    SCOPED_TRACE(testing::Message() << c.sample << " frame " << f);
    ASSERT_EQ(frames[f].result, 1);
    const std::string ppm = work / ("frame" + std::to_string(f) + ".ppm");
    ASSERT_TRUE(Tool({"dcm2pnm", "+op", "+F", std::to_string(f + 1), image, ppm}));
    int width = 0, height = 0;
    const std::vector<int> rendered = ReadPnm(ppm, width, height);
    ASSERT_EQ(width, sample.columns());
    ASSERT_EQ(height, sample.rows());
    EncodeMgr& encoder = *frames[f].encoder;
    const std::vector<int32_t> p0 = PlaneOf(encoder, 0), p1 = PlaneOf(encoder, 1), p2 = PlaneOf(encoder, 2);
    long differences = 0;
    for (size_t i = 0; i < p0.size(); ++i) {
      int rgb[3];
      if (encoder.GetiFormat() == CommonCodecMgr::YBR_FULL) {
        DcmtkYbrToRgb(std::string(c.photometric) == "YBR_FULL", p0[i], p1[i], p2[i], rgb);
      } else {
        ASSERT_EQ(encoder.GetiFormat(), CommonCodecMgr::YBR_FROM_RGB);
        int16_t r, g, b;
        YbrFullToRgb(int16_t(p0[i]), int16_t(p1[i]), int16_t(p2[i]), &r, &g, &b);
        rgb[0] = r, rgb[1] = g, rgb[2] = b;
      }
      for (int k = 0; k < 3; ++k) differences += rgb[k] != rendered[3 * i + k];
    }
    EXPECT_EQ(differences, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, ColourAgainstDcm2pnm,
    ::testing::Values(PeerCase{"SC_rgb_rle_2frame.dcm", Make::AsIs, "RGB"},
                      PeerCase{"SC_rgb_small_odd.dcm", Make::AsIs, "RGB"},
                      PeerCase{"SC_rgb_rle_2frame.dcm", Make::Palette, "PALETTE COLOR"},
                      PeerCase{"SC_rgb_rle_2frame.dcm", Make::PaletteRLE, "PALETTE COLOR"},
                      PeerCase{"SC_rgb_dcmtk_+eb+cy+n1.dcm", Make::YbrFull, "YBR_FULL"},
                      PeerCase{"SC_rgb_dcmtk_+eb+cy+n1.dcm", Make::YbrFullRLE, "YBR_FULL"},
                      PeerCase{"SC_ybr_full_422_uncompressed.dcm", Make::AsIs, "YBR_FULL_422"}));

TEST(MonochromeAgainstDcm2pnm, MonochromeOneIsReadAsStoredAndOnlyDisplayedInverted) {
  TestSupport::TempFolder work("mono1");
  DicomSample two(Samples() + "MR_small.dcm", work);
  const std::string image = MakeImage("MR_small.dcm", Make::Monochrome1, work);
  DicomSample one(image, work);
  ASSERT_EQ(one.study().Get(0x00280004), "MONOCHROME1");
  std::vector<ReadFrame> a = ReadFrames(two), b = ReadFrames(one);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(b[0].result, 1);
  const std::vector<int32_t> stored = PlaneOf(*a[0].encoder, 0);
  EXPECT_EQ(PlaneOf(*b[0].encoder, 0), stored);

  // DCMTK shows MONOCHROME1 as the negative of MONOCHROME2 (full-range
  // window): the two renderings add up to white (within DCMTK's rounding),
  // and the stored values we read order the pixels as DCMTK's renderings
  // do, MONOCHROME1 the other way round.
  int w = 0, h = 0;
  ASSERT_TRUE(Tool({"dcm2pnm", "+opn", "16", "+Wm", Samples() + "MR_small.dcm", work / "two.pgm"}));
  ASSERT_TRUE(Tool({"dcm2pnm", "+opn", "16", "+Wm", image, work / "one.pgm"}));
  const std::vector<int> renderedTwo = ReadPnm(work / "two.pgm", w, h);
  const std::vector<int> renderedOne = ReadPnm(work / "one.pgm", w, h);
  ASSERT_EQ(renderedTwo.size(), stored.size());
  long notInverted = 0, outOfOrder = 0;
  std::vector<std::pair<int32_t, std::pair<int, int>>> order;
  for (size_t i = 0; i < stored.size(); ++i) {
    notInverted += std::abs(renderedOne[i] + renderedTwo[i] - 65535) > 1;
    order.emplace_back(stored[i], std::make_pair(renderedTwo[i], renderedOne[i]));
  }
  std::sort(order.begin(), order.end());
  for (size_t i = 1; i < order.size(); ++i) {
    outOfOrder += order[i].second.first < order[i - 1].second.first;
    outOfOrder += order[i].second.second > order[i - 1].second.second;
  }
  EXPECT_EQ(notInverted, 0);
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_NE(order.front().second.first, order.back().second.first);
}

namespace {

struct EncodingGroup {
  const char* name;
  std::vector<std::pair<const char*, Make>> encodings;  // the first is the reference
};

class CanonicalAcrossEncodings : public ::testing::TestWithParam<EncodingGroup> {};

}  // namespace

TEST_P(CanonicalAcrossEncodings, EveryEncodingOfAnImageGivesTheSamePlanes) {
  const EncodingGroup g = GetParam();
  TestSupport::TempFolder work("encodings");
  std::vector<std::vector<std::vector<int32_t>>> reference;  // frame, plane
  int referenceFormat = -1;
  for (const auto& [file, make] : g.encodings) {
    DicomSample sample(MakeImage(file, make, work), work);
    SCOPED_TRACE(testing::Message() << g.name << ": " << file << " made " << int(make) << ", syntax "
                                    << int(sample.syntax()));
    std::vector<ReadFrame> frames = ReadFrames(sample);
    ASSERT_EQ(int(frames.size()), sample.frames());
    std::vector<std::vector<std::vector<int32_t>>> planes;
    for (ReadFrame& frame : frames) {
      ASSERT_EQ(frame.result, 1);
      // Lossless streams that compress well enough would be kept: these
      // small images never do.
      ASSERT_LE(int(frame.encoder->GetiFormat()), int(CommonCodecMgr::YBR_FROM_RGB));
      if (referenceFormat < 0) referenceFormat = frame.encoder->GetiFormat();
      EXPECT_EQ(int(frame.encoder->GetiFormat()), referenceFormat);
      std::vector<std::vector<int32_t>> framePlanes;
      for (int p = 0; p < CommonCodecMgr::PlanesFromFormat(frame.encoder->GetiFormat()); ++p)
        framePlanes.push_back(PlaneOf(*frame.encoder, p));
      planes.push_back(framePlanes);
    }
    if (reference.empty())
      reference = planes;
    else
      EXPECT_TRUE(planes == reference) << "canonical planes differ";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, CanonicalAcrossEncodings,
    ::testing::Values(
        EncodingGroup{"MR signed 16-bit",
                      {{"MR_small.dcm", Make::AsIs},
                       {"MR_small_RLE.dcm", Make::AsIs},
                       {"MR_small.dcm", Make::RLE},
                       {"MR_small.dcm", Make::LosslessJPEG},
                       {"MR_small_jp2klossless.dcm", Make::AsIs},
                       {"MR_small_bigendian.dcm", Make::AsIs},
                       {"MR_small_implicit.dcm", Make::AsIs}}},
        EncodingGroup{"CT 16-bit",
                      {{"CT_small.dcm", Make::AsIs},
                       {"CT_small.dcm", Make::RLE},
                       {"CT_small.dcm", Make::LosslessJPEG}}},
        EncodingGroup{"RGB two frames",
                      {{"SC_rgb_rle_2frame.dcm", Make::AsIs},
                       {"SC_rgb_rle_2frame.dcm", Make::LosslessJPEG}}},
        EncodingGroup{"RGB",
                      {{"SC_rgb_rle.dcm", Make::AsIs},
                       {"SC_rgb_jpeg_gdcm.dcm", Make::AsIs},
                       {"SC_rgb_rle.dcm", Make::LosslessJPEG}}},
        EncodingGroup{"RGB interleaved and RLE",
                      {{"SC_rgb_jpeg_dcmd.dcm", Make::AsIs}, {"SC_rgb_jpeg_dcmd.dcm", Make::RLE}}},
        EncodingGroup{"YBR_FULL",
                      {{"SC_rgb_dcmtk_+eb+cy+n1.dcm", Make::YbrFull},
                       {"SC_rgb_dcmtk_+eb+cy+n1.dcm", Make::YbrFullRLE},
                       {"SC_rgb_dcmtk_+eb+cy+n1.dcm", Make::YbrFullLossless}}},
        EncodingGroup{"palette colour",
                      {{"SC_rgb_rle_2frame.dcm", Make::Palette},
                       {"SC_rgb_rle_2frame.dcm", Make::PaletteRLE}}}),
    [](const ::testing::TestParamInfo<EncodingGroup>& tested) {
      std::string name = tested.param.name;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

namespace {

void PutLe16(std::string& out, uint16_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char(v >> 8));
}

void PutLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

// An explicit VR little endian element with a short (2-byte) length.
void PutElement(std::string& out, uint16_t group, uint16_t element, const char* vr, std::string value) {
  if (value.size() % 2) value.push_back(vr[0] == 'U' && vr[1] == 'I' ? '\0' : ' ');
  PutLe16(out, group);
  PutLe16(out, element);
  out.append(vr, 2);
  PutLe16(out, uint16_t(value.size()));
  out += value;
}

std::string Us(uint16_t v) {
  std::string s;
  PutLe16(s, v);
  return s;
}

// A Part-10 file of a 4096 x 4096 YBR_FULL image holding every 8-bit
// (Y, Cb, Cr) once: pixel (Y * 65536 + Cb * 256 + Cr).
std::string EveryYbrTriple() {
  std::string meta;
  PutElement(meta, 0x0002, 0x0002, "UI", "1.2.840.10008.5.1.4.1.1.7");
  PutElement(meta, 0x0002, 0x0003, "UI", "1.2.3.4.37");
  PutElement(meta, 0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1");
  std::string file(128, '\0');
  file += "DICM";
  PutLe16(file, 0x0002);
  PutLe16(file, 0x0000);
  file += "UL";
  PutLe16(file, 4);
  PutLe32(file, uint32_t(meta.size()));
  file += meta;
  PutElement(file, 0x0008, 0x0016, "UI", "1.2.840.10008.5.1.4.1.1.7");
  PutElement(file, 0x0008, 0x0018, "UI", "1.2.3.4.37");
  PutElement(file, 0x0028, 0x0002, "US", Us(3));
  PutElement(file, 0x0028, 0x0004, "CS", "YBR_FULL");
  PutElement(file, 0x0028, 0x0006, "US", Us(0));
  PutElement(file, 0x0028, 0x0010, "US", Us(4096));
  PutElement(file, 0x0028, 0x0011, "US", Us(4096));
  PutElement(file, 0x0028, 0x0100, "US", Us(8));
  PutElement(file, 0x0028, 0x0101, "US", Us(8));
  PutElement(file, 0x0028, 0x0102, "US", Us(7));
  PutElement(file, 0x0028, 0x0103, "US", Us(0));
  PutLe16(file, 0x7FE0);
  PutLe16(file, 0x0010);
  file += "OB";
  PutLe16(file, 0);
  PutLe32(file, 3u << 24);
  const size_t start = file.size();
  file.resize(start + (size_t(3) << 24));
  for (uint32_t i = 0; i < (1u << 24); ++i) {
    file[start + 3 * i] = char(i >> 16);
    file[start + 3 * i + 1] = char(i >> 8);
    file[start + 3 * i + 2] = char(i);
  }
  return file;
}

}  // namespace

TEST(ColourConversionsAgainstDcm2pnm, EveryYbrTripleAsDcmtkShowsIt) {
  // DCMTK's conversion itself, over all 2^24 inputs: its documented table
  // form (which the tests above apply to our planes) is exactly what
  // dcm2pnm does, and our fixed-point YbrFullToRgb on the same values
  // differs from it by at most two steps in any channel (DCMTK truncates
  // each term, we round once, and the coefficients differ slightly).
  TestSupport::TempFolder work("every-ybr");
  const std::string image = work.Write("every.dcm", EveryYbrTriple());
  ASSERT_TRUE(Tool({"dcm2pnm", "+op", image, work / "every.ppm"}));
  // The binary PPM's samples are its last 3 x 2^24 bytes.
  const std::string ppm = TestSupport::ReadFile(work / "every.ppm");
  ASSERT_GT(ppm.size(), size_t(3) << 24);
  ASSERT_EQ(ppm.compare(0, 2, "P6"), 0);
  const unsigned char* rendered =
      reinterpret_cast<const unsigned char*>(ppm.data()) + ppm.size() - (size_t(3) << 24);
  long notDcmtk = 0, ours = 0;
  int largest = 0;
  for (uint32_t i = 0; i < (1u << 24); ++i) {
    const int y = int(i >> 16), cb = int((i >> 8) & 0xFF), cr = int(i & 0xFF);
    int dcmtk[3];
    DcmtkYbrToRgb(true, y, cb, cr, dcmtk);
    int16_t r, g, b;
    YbrFullToRgb(int16_t(8 * y), int16_t(8 * cb), int16_t(8 * cr), &r, &g, &b);
    const int mine[3] = {std::min(255, std::max(0, int(r))), std::min(255, std::max(0, int(g))),
                         std::min(255, std::max(0, int(b)))};
    for (int k = 0; k < 3; ++k) {
      const int shown = rendered[3 * size_t(i) + k];
      notDcmtk += dcmtk[k] != shown;
      ours += mine[k] != shown;
      largest = std::max(largest, std::abs(mine[k] - shown));
    }
  }
  EXPECT_EQ(notDcmtk, 0);
  std::printf("YbrFullToRgb differs from dcm2pnm in %ld of %ld samples, by at most %d\n", ours,
              3L << 24, largest);
  EXPECT_LE(largest, 2);
}
