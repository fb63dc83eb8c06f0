// Encapsulated pixel data framing and RLE decoding: the pydicom RLE samples
// decode to the same pixels as DCMTK's dcmdrle, and truncated or lying
// tables, fragments and segments are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/LogCapture.h"
#include "vexelon/Transform/CodecMgr/DynamicEncodeMgr.h"
#include "vexelon/Transform/DICOMEncapsulated.h"
#include "vexelon/Transform/DICOMTagKeys.h"
#include "vexelon/tests/Pixels/DICOMPixelTestSupport.h"

namespace {

using namespace DICOMEncapsulated;
using namespace PixelTestSupport;

// The readers' RLE layouts into a buffer of the size each is given.
int SinglePlane(const Bytes& fragment, uint32_t rows, uint32_t columns, unsigned depth, Bytes& out) {
  out.assign(size_t(rows) * columns * (depth / 8), 0);
  return DecodeSinglePlaneRLE(fragment.data(), fragment.size(), rows, columns, depth, out.data());
}
int Planes444(const Bytes& fragment, uint32_t rows, uint32_t columns, Bytes& out) {
  out.assign(size_t(rows) * columns * 3, 0);
  return Decode444RLE(fragment.data(), fragment.size(), rows, columns, out.data());
}
int Planes422(const Bytes& fragment, uint32_t rows, uint32_t columns, Bytes& out) {
  out.assign(size_t(rows) * columns * 2, 0);
  return Decode422RLE(fragment.data(), fragment.size(), rows, columns, out.data());
}

// An RLE fragment with the given PackBits segments.
Bytes RLEFragment(const std::vector<Bytes>& segments) {
  Bytes out;
  PutLe32(out, uint32_t(segments.size()));
  uint32_t offset = 64;
  for (size_t s = 0; s < 15; ++s) {
    PutLe32(out, s < segments.size() ? offset : 0);
    if (s < segments.size()) offset += uint32_t(segments[s].size());
  }
  for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
  return out;
}

struct SampleCase {
  const char* file;
  unsigned samples;
  unsigned bytesPerSample;
  uint32_t rows, columns, frames;
};

class RLESampleTest : public ::testing::TestWithParam<SampleCase> {};

TEST_P(RLESampleTest, DecodesLikeDcmdrle) {
  const SampleCase c = GetParam();
  const std::string source = kSamples + c.file;
  const std::string native = ::testing::TempDir() + "native_" + c.file;
  ASSERT_EQ(std::system(("dcmdrle " + source + " " + native + " 2>/dev/null").c_str()), 0);
  const Bytes reference = TestSupport::ReadFileBytes(native);
  uint32_t nativeLength = 0;
  const size_t nativeAt = PixelDataValue(reference, nativeLength);

  const Bytes encoded = TestSupport::ReadFileBytes(source);
  uint32_t undefinedLength = 0;
  EncapsulatedCursor cursor;
  cursor.pixelDataStart = int64_t(PixelDataValue(encoded, undefinedLength));
  cursor.multiFrame = c.frames > 1;
  MemoryFile file(encoded);

  const size_t pixels = size_t(c.rows) * c.columns;
  const size_t frameBytes = pixels * c.samples * c.bytesPerSample;
  // The reader's own operations decode into its encoder manager's coded buffer.
  const std::string bits = std::to_string(8 * c.bytesPerSample);
  const std::string frames = std::to_string(c.frames);
  OneImageStudy image({{DICOMTagKeys::BitsAllocated, bits.c_str()},
                       {DICOMTagKeys::BitsStored, bits.c_str()},
                       {DICOMTagKeys::HighBit, std::to_string(8 * c.bytesPerSample - 1).c_str()},
                       {DICOMTagKeys::PixelRepresentation, "0"}});
  if (c.frames > 1) image.Set(DICOMTagKeys::NumberOfFrames, frames.c_str());
  DynamicEncodeMgr manager(int(c.rows), int(c.columns), int(c.samples));
  MemoryFile readerFile(encoded);
  ProbeReader reader(image.study(), &manager, readerFile.file, RLE);
  reader.SetPixelDataStartLocation(cursor.pixelDataStart);
  ASSERT_GE(nativeLength, frameBytes * c.frames);
  for (uint32_t f = 0; f < c.frames; ++f) {
    cursor.frame = f;
    Bytes fragment, planar;
    ASSERT_EQ(ReadFrameFragment(file.file, cursor, fragment), 1) << "frame " << f;
    ASSERT_TRUE(DecodeRLEFrame(fragment.data(), fragment.size(), c.rows, c.columns, c.samples,
                               c.bytesPerSample, planar));
    // dcmdrle writes colour pixel by pixel; ours is plane after plane.
    const uint8_t* expected = &reference[nativeAt + f * frameBytes];
    const size_t b = c.bytesPerSample;
    for (size_t p = 0; p < pixels; ++p) {
      for (unsigned s = 0; s < c.samples; ++s) {
        ASSERT_EQ(0, std::memcmp(&planar[(s * pixels + p) * b], expected + (p * c.samples + s) * b, b))
            << "frame " << f << " pixel " << p << " sample " << s;
      }
    }
    // The readers' own layouts agree with the general decoder.
    reader.SetFrame(int(f));
    int read = 0;
    if (c.samples == 1 && b <= 2) {
      read = reader.ReadSinglePlaneRLEData();
    } else if (c.samples == 3 && b == 1) {
      read = reader.Read444RLEData();
    } else {
      continue;
    }
    ASSERT_EQ(read, 1) << "frame " << f;
    ASSERT_EQ(manager.GetpbdataLengthInBytes(), frameBytes);
    EXPECT_EQ(Bytes(manager.Getpbdata(), manager.Getpbdata() + frameBytes), planar) << "frame " << f;
  }
}

INSTANTIATE_TEST_SUITE_P(
    PydicomSamples, RLESampleTest,
    ::testing::Values(SampleCase{"MR_small_RLE.dcm", 1, 2, 64, 64, 1},
                      SampleCase{"SC_rgb_rle.dcm", 3, 1, 100, 100, 1},
                      SampleCase{"SC_rgb_rle_2frame.dcm", 3, 1, 100, 100, 2},
                      SampleCase{"SC_rgb_rle_16bit_2frame.dcm", 3, 2, 100, 100, 2},
                      SampleCase{"SC_rgb_rle_32bit_2frame.dcm", 3, 4, 100, 100, 2},
                      SampleCase{"rtdose_rle.dcm", 1, 4, 10, 10, 15}));

TEST(EncapsulatedFramingTest, OffsetTableAndWalkFindTheSameFragments) {
  const Bytes a = RLEFragment({{0x01, 1, 2}}), b = RLEFragment({{0x01, 3, 4}});
  Bytes withTable, table;
  PutLe32(table, 0);
  PutLe32(table, uint32_t(8 + a.size()));
  PutItem(withTable, table);
  PutItem(withTable, a);
  PutItem(withTable, b);
  PutLe32(withTable, kSequenceDelimiter);
  PutLe32(withTable, 0);
  Bytes walked;
  PutItem(walked, {});
  PutItem(walked, a);
  PutItem(walked, b);

  for (const Bytes* data : {&withTable, &walked}) {
    MemoryFile file(*data);
    EncapsulatedCursor cursor;
    cursor.multiFrame = true;
    Bytes fragment;
    cursor.frame = 1;
    if (data == &withTable) {  // the table is read again on every call
      ASSERT_EQ(ReadFrameFragment(file.file, cursor, fragment), 1);
      EXPECT_EQ(fragment, b);
      EXPECT_FALSE(cursor.noOffsetTable);
      cursor.frame = 0;
      ASSERT_EQ(ReadFrameFragment(file.file, cursor, fragment), 1);
      EXPECT_EQ(fragment, a);
      cursor.frame = 2;  // beyond the table
      EXPECT_EQ(ReadFrameFragment(file.file, cursor, fragment), -1);
    } else {  // the empty table is read once, then each call moves on
      cursor.frame = 0;
      ASSERT_EQ(ReadFrameFragment(file.file, cursor, fragment), 1);
      EXPECT_EQ(fragment, a);
      EXPECT_TRUE(cursor.noOffsetTable);
      cursor.frame = 1;
      ASSERT_EQ(ReadFrameFragment(file.file, cursor, fragment), 1);
      EXPECT_EQ(fragment, b);
      EXPECT_EQ(ReadFrameFragment(file.file, cursor, fragment), -1);  // no third fragment
    }
  }
}

TEST(EncapsulatedFramingTest, TruncatedAndLyingFilesAreRefused) {
  const Bytes fragment = RLEFragment({{0x03, 1, 2, 3, 4}});
  Bytes good;
  PutItem(good, {});
  PutItem(good, fragment);

  Bytes hugeTable = good;  // table length far past the end of the file
  hugeTable[4] = 0xF0, hugeTable[7] = 0x7F;
  Bytes oddTable;  // table length not a whole number of offsets
  PutItem(oddTable, {0, 0, 0});
  PutItem(oddTable, fragment);
  Bytes lyingOffset;  // the frame's offset points past the end
  PutItem(lyingOffset, {0xFF, 0xFF, 0xFF, 0x0F});
  PutItem(lyingOffset, fragment);
  Bytes hugeFragment = good;
  hugeFragment[12] = 0xFF, hugeFragment[13] = 0xFF, hugeFragment[14] = 0xFF, hugeFragment[15] = 0xFF;
  Bytes notAnItem = good;
  notAnItem[10] = 0xDD;  // (FFFE,E0DD) where the fragment should be

  std::vector<Bytes> bad = {hugeTable, oddTable, lyingOffset, hugeFragment, notAnItem};
  for (size_t cut : {size_t(4), size_t(8), size_t(12), good.size() - 1}) {
    bad.emplace_back(good.begin(), good.begin() + long(cut));
  }
  for (size_t i = 0; i < bad.size(); ++i) {
    MemoryFile file(bad[i]);
    EncapsulatedCursor cursor;
    Bytes out;
    EXPECT_EQ(ReadFrameFragment(file.file, cursor, out), -1) << "case " << i;
  }
  MemoryFile file(good);
  EncapsulatedCursor cursor;
  Bytes out;
  EXPECT_EQ(ReadFrameFragment(file.file, cursor, out), 1);
  EXPECT_EQ(out, fragment);
}

TEST(RLEDecodingTest, PackBitsRunsStopAtTheFrameAndSkipMinus128) {
  // literal 2 bytes, -128 (no output), run of 4 x 9 cut to the 5 pixels left... of 6
  const Bytes fragment = RLEFragment({{0x01, 7, 8, 0x80, 0xFD, 9, 0x02, 1, 2, 3}});
  Bytes out(6, 0);
  ASSERT_TRUE(DecodeRLESegment(fragment.data(), fragment.size(), 0, out.data(), out.size(), 1));
  EXPECT_EQ(out, (Bytes{7, 8, 9, 9, 9, 9}));
  Bytes longer(8, 0);  // the literal of three is cut at the frame's end
  ASSERT_TRUE(DecodeRLESegment(fragment.data(), fragment.size(), 0, longer.data(), 8, 1));
  EXPECT_EQ(longer, (Bytes{7, 8, 9, 9, 9, 9, 1, 2}));
}

TEST(RLEDecodingTest, CorruptSegmentsAreRefused) {
  Bytes out(4, 0);
  const Bytes shortSegment = RLEFragment({{0x01, 1, 2}});  // two bytes for four pixels
  const Bytes cutLiteral = RLEFragment({{0x05, 1, 2}});    // literal of six, two present
  const Bytes cutRun = RLEFragment({{0xFD}});              // run without its value
  Bytes offsetOutside = RLEFragment({{0xFD, 1}});
  offsetOutside[4] = 0xFF;  // segment 0 starts past the fragment
  Bytes tooMany = RLEFragment({{0xFD, 1}});
  tooMany[0] = 16;
  const Bytes decreasing = [] {
    Bytes f = RLEFragment({{0xFD, 1}, {0xFD, 2}});
    f[8] = 63;  // second offset inside the header
    return f;
  }();
  const Bytes headerOnly(40, 0);
  for (const Bytes* f : std::vector<const Bytes*>{&shortSegment, &cutLiteral, &cutRun, &offsetOutside, &tooMany, &decreasing,
                         &headerOnly}) {
    EXPECT_FALSE(DecodeRLESegment(f->data(), f->size(), 0, out.data(), out.size(), 1))
        << testing::PrintToString(*f);
  }
  // A segment is bounded by the next one: segment 0 may not read segment 1's bytes.
  const Bytes spill = RLEFragment({{0x03, 1, 2}, {0x01, 3, 4}});
  EXPECT_FALSE(DecodeRLESegment(spill.data(), spill.size(), 0, out.data(), 4, 1));
  EXPECT_FALSE(DecodeRLESegment(spill.data(), spill.size(), 2, out.data(), 4, 1));
}

TEST(RLEDecodingTest, ReadersRefuseUnexpectedSegmentCounts) {
  TestSupport::LogCapture log;
  const Bytes one = RLEFragment({{0xFD, 1}});
  const Bytes two = RLEFragment({{0xFD, 1}, {0xFD, 2}});
  Bytes out;
  EXPECT_EQ(SinglePlane(two, 2, 2, 8, out), -1);
  EXPECT_TRUE(log.Contains("for single plane (char) data 2"));
  EXPECT_EQ(SinglePlane(one, 2, 2, 16, out), -1);
  EXPECT_TRUE(log.Contains("for single plane (short) data 1"));
  EXPECT_EQ(Planes444(two, 2, 2, out), -1);
  EXPECT_TRUE(log.Contains("Read444RLEData: Unexpected segment number in RLE Header for 444 data 2"));
  EXPECT_EQ(Planes422(one, 2, 2, out), -1);
  EXPECT_TRUE(log.Contains("Read422RLEData: Unexpected segment number in RLE Header for 422 data 1"));

  ASSERT_EQ(SinglePlane(two, 2, 2, 16, out), 1);  // high byte 1, low byte 2
  ASSERT_EQ(out.size(), 8u);
  uint16_t first = 0;
  std::memcpy(&first, out.data(), 2);
  EXPECT_EQ(first, 0x0102);
  const Bytes ybr = RLEFragment({{0xFD, 5}, {0xFF, 6, 6}, {0xFF, 7, 7}});
  ASSERT_EQ(Planes422(ybr, 2, 2, out), 1);
  EXPECT_EQ(out, (Bytes{5, 5, 5, 5, 6, 6, 7, 7}));
}

TEST(RLEDecodingTest, ReaderOperationsFillTheCodedBufferOrRefuse) {
  const Bytes ybr = RLEFragment({{0xFD, 5}, {0xFF, 6, 6}, {0xFF, 7, 7}});
  Bytes sequence;
  PutItem(sequence, {});
  PutItem(sequence, ybr);
  PutDelimiter(sequence);
  OneImageStudy image({{DICOMTagKeys::BitsAllocated, "8"},
                       {DICOMTagKeys::BitsStored, "8"},
                       {DICOMTagKeys::HighBit, "7"},
                       {DICOMTagKeys::PixelRepresentation, "0"}});
  MemoryFile file(sequence);
  DynamicEncodeMgr manager(2, 2, 3);
  ProbeReader reader(image.study(), &manager, file.file, RLE);
  ASSERT_EQ(reader.Read422RLEData(), 1);
  EXPECT_EQ(Bytes(manager.Getpbdata(), manager.Getpbdata() + 8), (Bytes{5, 5, 5, 5, 6, 6, 7, 7}));
  EXPECT_EQ(reader.Read422RLEData(), 1);  // again: the empty table is not taken for a fragment
  reader.SetFrame(1);                     // a single-frame image has no frame 1
  EXPECT_EQ(reader.Read422RLEData(), -1);
  // An image larger than the fragment holds is refused, not zero-filled.
  DynamicEncodeMgr larger(4, 4, 3);
  ProbeReader lying(image.study(), &larger, file.file, RLE);
  EXPECT_EQ(lying.Read444RLEData(), -1);
  EXPECT_EQ(lying.Read422RLEData(), -1);
}

}  // namespace

#include "vexelon/fuzz/EncapsulatedRLEFuzzHarness.h"

namespace {

// Cut and bit-flipped copies of the real samples: every frame of a cut file
// before the cut still reads, the cut one is refused, and nothing crashes.
TEST(EncapsulatedFramingTest, DamagedSamplesAreRefusedWithoutHarm) {
  TestSupport::LogCapture quiet;
  const std::pair<const char*, int> samples[] = {
      {"MR_small_RLE.dcm", 1}, {"SC_rgb_rle_2frame.dcm", 2}, {"rtdose_rle.dcm", 15}};
  for (const auto& [name, frames] : samples) {
    const Bytes whole = TestSupport::ReadFileBytes(kSamples + name);
    uint32_t undefinedLength = 0;
    const size_t start = PixelDataValue(whole, undefinedLength);
    const Bytes sequence(whole.begin() + long(start), whole.end());
    for (size_t cut = 0; cut + 8 < sequence.size(); cut += 1 + sequence.size() / 40) {
      Bytes truncated(sequence.begin(), sequence.begin() + long(cut));
      MemoryFile file(truncated);
      EncapsulatedCursor cursor;
      cursor.multiFrame = true;
      Bytes fragment;
      int read = 0;
      for (uint32_t f = 0; f < 16; ++f, ++read) {
        cursor.frame = f;
        if (ReadFrameFragment(file.file, cursor, fragment) != 1) break;
        EXPECT_LE(cursor.pixelDataStart, int64_t(truncated.size()));
      }
      EXPECT_LT(read, frames) << name << " cut at " << cut;
      Bytes input = {7, 0};
      input.insert(input.end(), truncated.begin(), truncated.end());
      EncapsulatedRLEFuzz::Run(input.data(), input.size());
    }
    for (size_t at = 0; at < sequence.size(); at += 1 + sequence.size() / 60) {
      Bytes input = {31, 1};
      input.insert(input.end(), sequence.begin(), sequence.end());
      input[2 + at] ^= 0x80;
      EncapsulatedRLEFuzz::Run(input.data(), input.size());
    }
  }
}

}  // namespace
