// Inverters: what a rebuilt Pixel Data field holds for each transfer syntax,
// the items and offset table of encapsulated fields, the multi-frame sizes,
// and the refusals (nothing handed out, nothing counted).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/testing/LogCapture.h"
#include "vexelon/Transform/CodecMgr/DynamicDecodeMgr.h"
#include "vexelon/Transform/CodecMgr/StaticDecodeMgr.h"
#include "vexelon/Transform/VexelonInverter.h"
#include "vexelon/tests/Pixels/ModalityTestSupport.h"

using ModalityTest::ImageStudy;
using ModalityTest::Mono;

namespace {

typedef std::vector<uint8_t> Bytes;

const char* const MR = "1.2.840.10008.5.1.4.1.1.4";
const char* const XRF = "1.2.840.10008.5.1.4.1.1.12.2";

// The cast keeps the low 16 bits, so 65535 and 40000 go in as unsigned samples and each value adds
// two bytes.
Bytes LE16(const std::vector<int32_t>& values) {
  Bytes out;
  for (int32_t v : values) ModalityTest::PutLE(out, static_cast<uint16_t>(v), 2);
  return out;
}

// An item header is eight bytes: group FFFE, the element, then a 32-bit length, with no VR in
// between even under an explicit syntax. Element E000 opens an item and E0DD closes the sequence.
Bytes Item(uint16_t element, uint32_t length) {
  Bytes out;
  ModalityTest::PutLE(out, 0xFFFE, 2);
  ModalityTest::PutLE(out, element, 2);
  ModalityTest::PutLE(out, length, 4);
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Both outputs start empty, so an inverter that leaves them untouched shows up as empty Bytes. The
// bytes are copied, which lets callers compare them after the inverter has changed or gone.
Bytes Result(const VexelonInverter& inverter) {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  inverter.DICOMPixelFieldData(data, length);
  return data ? Bytes(data, data + length) : Bytes();
}

std::map<std::string, std::string> MultiFrame(const char* frames, const char* photometric, const char* rows,
                                              const char* columns, const char* bitsAllocated) {
  std::map<std::string, std::string> tags = Mono(XRF, photometric, bitsAllocated, "7", "0");
  // Replaces the "7" passed to Mono, because the high bit has to follow the width: "16" gives "15"
  // and "1" gives "0".
  tags["00280102"] = std::to_string(std::stoi(bitsAllocated) - 1);
  tags["00280100"] = bitsAllocated;
  tags["00280008"] = frames;
  tags["00280010"] = rows;
  tags["00280011"] = columns;
  return tags;
}

}  // namespace

// The coded pixels are the same in each case, so the expected bytes are too; what varies is the
// syntax reported back. Native syntaxes stay as they were, while the compressed ones turn into
// Explicit VR Little Endian and have that UID written to (0002,0010).
TEST(VexelonInverter, WaveletImagesComeBackNativeAndTheSyntaxSaysSo) {
  // Twelve samples for 3 rows of 4. 40000 and 65535 lie above the signed 16-bit range, so a sign
  // or clamping error on the way back would change the bytes.
  const std::vector<int32_t> values = {0, 1, 4095, 65535, 300, 7, 9, 1000, 2, 40000, 5, 6};
  const Bytes coded = ModalityTest::Code(values, 3, 4);
  struct Case {
    TRANSFER_SYNTAX syntax;
    TRANSFER_SYNTAX after;
    bool uidWritten;
  } cases[] = {
      {EXPLICIT_LITTLE_ENDIAN, EXPLICIT_LITTLE_ENDIAN, false},
      {IMPLICIT_LITTLE_ENDIAN, IMPLICIT_LITTLE_ENDIAN, false},
      {JPEG_LOSSLESS_NON_HIER_14, EXPLICIT_LITTLE_ENDIAN, true},  // lossless, nothing kept
      {RLE, EXPLICIT_LITTLE_ENDIAN, true},
      {JPEG_BASELINE, EXPLICIT_LITTLE_ENDIAN, true},  // decoded pixels never go into JPEG items
      {JPEG_2000, EXPLICIT_LITTLE_ENDIAN, true},
  };
  for (const Case& c : cases) {
    ImageStudy image(Mono(MR));
    // The inverter takes the syntax by reference and may rewrite it, so each case works on a
    // variable of its own and c.syntax still names the input in the messages.
    TRANSFER_SYNTAX syntax = c.syntax;
    VexelonInverter inverter(coded.data(), static_cast<uint32_t>(coded.size()), image.study, syntax);
    ASSERT_EQ(inverter.Execute(), 1) << c.syntax;
    EXPECT_EQ(Result(inverter), LE16(values)) << c.syntax;
    EXPECT_EQ(syntax, c.after) << c.syntax;
    EXPECT_EQ(image.Get("00020010"), c.uidWritten ? "1.2.840.10008.1.2.1" : "") << c.syntax;
  }
}

// Each stream has to come back byte for byte, framed by an empty offset table item in front and a
// sequence delimiter behind. The syntax stays as it was, so no UID is written either.
TEST(VexelonInverter, KeptStreamsAreEncapsulatedInEvenItems) {
  struct Case {
    size_t streamLength;
    TRANSFER_SYNTAX syntax;
    // With the tag set to "1" the lossless syntaxes stay in force.
    // WaveletImagesComeBackNativeAndTheSyntaxSaysSo covers JPEG_LOSSLESS_NON_HIER_14 without it,
    // where the result goes native.
    bool keptLossless;  // (0007,0022)
  } cases[] = {{5000, JPEG_BASELINE, false}, {4999, JPEG_EXTENDED_2_4, false},
               {5000, JPEG_LOSSLESS_NON_HIER_14, true}, {777, JPEG_2000_LOSSLESS_ONLY, true}};
  for (const Case& c : cases) {
    std::map<std::string, std::string> tags = Mono(MR, "MONOCHROME2", "8", "7");
    tags["00280100"] = "8";
    if (c.keptLossless) tags["00070022"] = "1";
    ImageStudy image(tags);
    const Bytes stream = ModalityTest::Stream(c.streamLength, 3);
    const Bytes coded = ModalityTest::StoredImage(64, 64, CommonCodecMgr::MONOCHROME_JPEG, stream);
    TRANSFER_SYNTAX syntax = c.syntax;
    VexelonInverter inverter(coded.data(), static_cast<uint32_t>(coded.size()), image.study, syntax);
    ASSERT_EQ(inverter.Execute(), 1) << c.streamLength;
    // Item lengths must be even, so an odd stream gains one zero byte and the item length counts
    // it: 4999 becomes 5000 and 777 becomes 778, while 5000 stays.
    const uint32_t item = static_cast<uint32_t>(c.streamLength + (c.streamLength & 1));
    const Bytes padding(item - c.streamLength, 0);
    const Bytes expected = Cat({Item(0xE000, 0), Item(0xE000, item), stream, padding, Item(0xE0DD, 0)});
    EXPECT_EQ(Result(inverter), expected) << c.streamLength;
    // The 24 bytes are three headers of 8: the empty offset table, the stream's item and the
    // delimiter. A stream of 777 bytes therefore gives 778 + 24 = 802.
    EXPECT_EQ(Result(inverter).size(), item + 24u);
    EXPECT_EQ(syntax, c.syntax);
    EXPECT_FALSE(image.Has("00020010"));
  }
}

// Covers who owns the result buffer: a decoder passed in by the caller, the inverter itself, or
// the copy made from it.
TEST(VexelonInverter, SharedDecodersHoldTheResultAndOwnDecodersHandItOver) {
  ImageStudy image(Mono(MR));
  const std::vector<int32_t> values = {5, 6, 7, 8};
  const Bytes coded = ModalityTest::Code(values, 2, 2);
  SharedDynamicDecodeMgr shared(new DynamicDecodeMgr());
  TRANSFER_SYNTAX syntax = EXPLICIT_LITTLE_ENDIAN;
  VexelonInverter inverter(coded.data(), static_cast<uint32_t>(coded.size()), image.study, syntax, shared);
  ASSERT_EQ(inverter.Execute(), 1);
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  inverter.DICOMPixelFieldData(data, length);
  // Equal addresses, not just equal bytes: the inverter hands out the shared decoder's own buffer
  // rather than a copy of it.
  EXPECT_EQ(data, shared->Getpbdata());
  EXPECT_EQ(Bytes(data, data + length), LE16(values));

  // A copy takes the result over; the source has none to hand out.
  VexelonInverter own(coded.data(), static_cast<uint32_t>(coded.size()), image.study, syntax);
  ASSERT_EQ(own.Execute(), 1);
  // Copying transfers ownership, so the order of the next two checks is free but the source can no
  // longer serve as a result. Passing an inverter by value would empty the caller's object in the
  // same way.
  VexelonInverter copy(own);
  EXPECT_EQ(Result(copy), LE16(values));
  EXPECT_EQ(Result(own), Bytes());

  // A kept stream goes to the shared static decoder.
  const Bytes stored = ModalityTest::StoredImage(8, 8, CommonCodecMgr::MONOCHROME_JPEG, ModalityTest::Stream(10, 1));
  SharedStaticDecodeMgr kept(new StaticDecodeMgr());
  syntax = JPEG_BASELINE;
  VexelonInverter jpeg(stored.data(), static_cast<uint32_t>(stored.size()), image.study, syntax, shared, kept);
  ASSERT_EQ(jpeg.Execute(), 1);
  // Three headers of 8 around a stream of 10, which is even and needs no padding: 8 + 8 + 10 + 8 =
  // 34.
  EXPECT_EQ(Result(jpeg).size(), 34u);
  EXPECT_EQ(kept->GetiFormat(), CommonCodecMgr::MONOCHROME_JPEG);
}

// Each case stops Execute at a different stage, from reading the header to fitting the result to
// the syntax. The log text tells the stages apart, since the return value is 0 in all of them.
TEST(VexelonInverter, FailuresHandNothingOut) {
  const Bytes wavelet = ModalityTest::Code({1, 2, 3, 4}, 2, 2);
  const Bytes kept = ModalityTest::StoredImage(8, 8, CommonCodecMgr::MONOCHROME_JPEG, ModalityTest::Stream(10, 1));
  Bytes damaged = wavelet;
  // 60 bytes end inside the header, which takes 104 bytes in the component built by
  // CheckTagsPreparesOlderComponents.
  damaged.resize(60);
  Bytes lying = wavelet;
  // The header still parses, so the contradiction comes to light during decoding. It surfaces as
  // an exception that Execute catches, logs and turns into 0.
  StoreLE32(lying.data() + 16, 5000);  // rows beyond what the records hold
  struct Case {
    std::map<std::string, std::string> tags;
    const Bytes* coded;
    TRANSFER_SYNTAX syntax;
    const char* logged;
  } cases[] = {
      {Mono(MR), &damaged, EXPLICIT_LITTLE_ENDIAN, "VexelonInverter::Execute: the coded image is shorter"},
      {Mono(MR), &lying, EXPLICIT_LITTLE_ENDIAN, "VexelonInverter::Execute: Standard Exception:"},
      {Mono("1.2.840.10008.5.1.4.1.1.12.1", "RGB"), &wavelet, EXPLICIT_LITTLE_ENDIAN,
       "VexelonInverter::Execute: Failed to create a Processor."},
      {Mono(MR, "MONOCHROME2", "12", "20"), &wavelet, EXPLICIT_LITTLE_ENDIAN,
       "VexelonInverter::Execute: Failed to create a Processor."},
      {Mono("1.2.840.10008.5.1.4.1.1.7", "YBR_PARTIAL_420"), &wavelet, EXPLICIT_LITTLE_ENDIAN,
       "VexelonInverter::Execute: Failed to create a Writer."},
      {Mono(MR), &kept, EXPLICIT_LITTLE_ENDIAN, "which a native transfer syntax cannot carry"},
  };
  for (const Case& c : cases) {
    ImageStudy image(c.tags);
    TRANSFER_SYNTAX syntax = c.syntax;
    VexelonInverter inverter(c.coded->data(), static_cast<uint32_t>(c.coded->size()), image.study, syntax);
    // Capture starts after construction, so the expected text has to come from Execute and not
    // from the constructor.
    TestSupport::LogCapture log;
    EXPECT_EQ(inverter.Execute(), 0) << c.logged;
    EXPECT_TRUE(log.Contains(c.logged)) << c.logged << "\n" << log.Text();
    // The address of log and the length 77 are markers that no decoder would return. The pointer
    // is compared but not read; finding both unchanged shows that a failed inverter does not touch
    // its outputs, not even to null them.
    const uint8_t* data = reinterpret_cast<const uint8_t*>(&log);
    uint32_t length = 77;
    inverter.DICOMPixelFieldData(data, length);
    EXPECT_EQ(data, reinterpret_cast<const uint8_t*>(&log));
    EXPECT_EQ(length, 77u);
    // A refusal must leave the caller's syntax alone, or the study would be labelled with a form
    // that was not produced.
    EXPECT_EQ(syntax, c.syntax);
  }
}

// CheckTags runs here without Execute, on components that hold a header and tagged fields but no
// pixel records, so it has to work from those two and the study's attributes.
TEST(VexelonInverter, CheckTagsPreparesOlderComponents) {
  // A 2.3 component whose tagged field 2 says two compand levels.
  Bytes old(104, 0);
  VqkImageHeader header;
  header.m_version = VqkImageHeader::VERSION_2_3;
  // 104 is the first byte after the header, where the tagged fields are appended below.
  header.m_levelOffsets[0] = 104;
  header.WriteTo(old.data());
  const Bytes fields = Cat({ModalityTest::Field(2, {2}), Bytes{0xFF, 0xFF}});
  old.insert(old.end(), fields.begin(), fields.end());
  Bytes newer = old;
  // The version sits at byte 4 and the format at byte 8 of the written header. Patching copies
  // keeps the compand field in all three components, so any difference in outcome comes from the
  // patched value.
  StoreLE32(newer.data() + 4, VqkImageHeader::VERSION_3_0);
  Bytes jpeg = old;
  StoreLE32(jpeg.data() + 8, CommonCodecMgr::MONOCHROME_JPEG);

  struct Case {
    const Bytes* coded;
    bool padding;
    // 1 when the window was shifted or padding was erased, 0 otherwise.
    int result;
    const char* center;
    const char* width;
    // Starts as 15 for 12 stored bits and is corrected to 11, stored bits minus one. The third
    // case corrects it and still expects 0, so this change does not count in the result.
    const char* highBit;
  } cases[] = {
      {&old, false, 1, "250", "-100", "11"},   // window shifted right by 2
      {&old, true, 1, "250", "-100", "11"},
      {&newer, false, 0, "1000", "-400", "11"},  // 3.0 and later: no compand levels
      {&newer, true, 1, "1000", "-400", "11"},   // padding erased
      {&jpeg, true, 0, "1000", "-400", "15"},    // kept JPEG: nothing at all
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> tags = Mono(MR, "MONOCHROME2", "12", "15");
    // Both window values are multiples of 4, so the shift by 2 is exact: 1000 gives 250 and -400
    // gives -100. The negative width also shows that the sign survives.
    tags["00281050"] = "1000";
    tags["00281051"] = "-400";
    if (c.padding) {
      tags["00280120"] = "0";
      tags["00280121"] = "10";
    }
    ImageStudy image(tags);
    TRANSFER_SYNTAX syntax = EXPLICIT_LITTLE_ENDIAN;
    VexelonInverter inverter(c.coded->data(), static_cast<uint32_t>(c.coded->size()), image.study, syntax);
    EXPECT_EQ(inverter.CheckTags(), c.result);
    EXPECT_EQ(image.Get("00281050"), c.center);
    EXPECT_EQ(image.Get("00281051"), c.width);
    EXPECT_EQ(image.Get("00280102"), c.highBit);
    // The padding tags survive just where the kept JPEG makes CheckTags leave everything alone;
    // elsewhere they are either erased or were not there to begin with.
    EXPECT_EQ(image.Has("00280120"), c.padding && c.coded == &jpeg);
    EXPECT_EQ(image.Has("00280121"), c.padding && c.coded == &jpeg);
  }
}

// The first row works out as 512 x 512 x 2 = 524288 per frame, a table of 8 + 3 x 4 = 20, and a
// total of 3 x 524288 + 44, where 44 is the table plus 8 for each frame's item header. Odd frames
// are rounded up: 27 bytes of RGB give 28, and nine one-bit samples, counted as a byte each, give
// 10.
TEST(VexelonMultiFrameInverter, SizesFollowTheAttributes) {
  struct Case {
    const char* frames;
    const char* photometric;
    const char* rows;
    const char* columns;
    const char* bitsAllocated;
    TRANSFER_SYNTAX syntax;
    uint32_t frameSize, tableSize, total;
  } cases[] = {
      {"3", "MONOCHROME2", "512", "512", "16", JPEG_BASELINE, 524288, 20, 1572908},
      {"3", "MONOCHROME2", "512", "512", "16", EXPLICIT_LITTLE_ENDIAN, 524288, 0, 1572864},
      {"2", "RGB", "3", "3", "8", EXPLICIT_LITTLE_ENDIAN, 28, 0, 56},
      {"2", "MONOCHROME2", "3", "3", "1", EXPLICIT_LITTLE_ENDIAN, 10, 0, 20},
      // More than 4 GiB, or attributes missing: nothing can be rebuilt.
      {"20000", "RGB", "1024", "1024", "8", EXPLICIT_LITTLE_ENDIAN, 0, 0, 0},
      {"", "MONOCHROME2", "8", "8", "8", EXPLICIT_LITTLE_ENDIAN, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> tags = MultiFrame(c.frames, c.photometric, c.rows, c.columns, c.bitsAllocated);
    // An empty frame count stands for a missing attribute, so the tag is removed instead of being
    // left with an empty value.
    if (!*c.frames) tags.erase("00280008");
    ImageStudy image(tags);
    TRANSFER_SYNTAX syntax = c.syntax;
    // Unlike in FailuresHandNothingOut, the capture has to exist before the inverter, so that a
    // refusal logged by the constructor is seen too.
    TestSupport::LogCapture log;
    VexelonMultiFrameInverter inverter(image.study, syntax);
    EXPECT_EQ(inverter.DICOMPixelFieldFrameSizeInBytes(), c.frameSize) << c.frames << " " << c.photometric;
    EXPECT_EQ(inverter.PixelDataHeaderSize(), c.tableSize) << c.frames;
    EXPECT_EQ(inverter.RequiredTotalBufferSizeForInversion(), c.total) << c.frames;
    EXPECT_EQ(log.Contains("do not describe a Pixel Data field"), c.total == 0);
  }
}

// Each frame goes through SetDataBuffer and then DecodeDICOMPixelFieldData, which appends one item
// to the inversion buffer and records its offset. The table is fetched separately once no frame is
// left.
TEST(VexelonMultiFrameInverter, EncapsulatedFramesFillTheOffsetTable) {
  ImageStudy image(MultiFrame("3", "MONOCHROME2", "16", "16", "8"));
  TRANSFER_SYNTAX syntax = JPEG_BASELINE;
  VexelonMultiFrameInverter inverter(image.study, syntax);
  Bytes buffer(inverter.RequiredTotalBufferSizeForInversion(), 0xEE);
  inverter.SetInversionBuffer(buffer.data(), static_cast<uint32_t>(buffer.size()));
  const Bytes streams[] = {ModalityTest::Stream(100, 1), ModalityTest::Stream(200, 2), ModalityTest::Stream(51, 3)};
  uint32_t written = 0;
  for (int k = 0; k < 3; ++k) {
    const Bytes coded = ModalityTest::StoredImage(16, 16, CommonCodecMgr::MONOCHROME_JPEG, streams[k]);
    inverter.SetDataBuffer(coded.data(), static_cast<uint32_t>(coded.size()));
    // The return value is the number of frames still to come, so the last call gives 0. written is
    // the running total over all frames, not the size of the latest one.
    EXPECT_EQ(inverter.DecodeDICOMPixelFieldData(written), 2 - k);
  }
  // The buffer holds the frame items alone: neither the offset table nor a sequence delimiter is
  // in it. The 51-byte stream is padded to 52, for a total of 108 + 208 + 60 = 376.
  const Bytes expected = Cat({Item(0xE000, 100), streams[0], Item(0xE000, 200), streams[1], Item(0xE000, 52),
                              streams[2], Bytes{0}});
  ASSERT_EQ(written, expected.size());
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + written), expected);

  const uint8_t* table = nullptr;
  uint32_t length = 0;
  EXPECT_TRUE(inverter.DICOMPixelFieldHeader(table, length, false));
  Bytes offsets;
  // Offsets count from the first byte of the first frame's item header: frame 1 starts at 8 + 100
  // = 108 and frame 2 at 108 + 8 + 200 = 316.
  for (uint32_t v : {0u, 108u, 316u}) ModalityTest::PutLE(offsets, v, 4);
  EXPECT_EQ(Bytes(table, table + length), Cat({Item(0xE000, 12), offsets}));

  // Taking the table hands it over.
  EXPECT_TRUE(inverter.DICOMPixelFieldHeader(table, length, true));
  // After the call with true the array belongs to the caller and has to be released with delete[].
  // The next call still returns true, but its table is null.
  Calpeno::auto_ptr<uint8_t, Calpeno::ArrayDelete<uint8_t>> owned(const_cast<uint8_t*>(table));
  EXPECT_TRUE(inverter.DICOMPixelFieldHeader(table, length, false));
  EXPECT_EQ(table, nullptr);
}

// Both frames pass through one shared decoder, so the first one survives only if its pixels are
// copied to the inversion buffer before the second is decoded. At 18 bytes each the frames are
// even and need no padding between them.
TEST(VexelonMultiFrameInverter, NativeFramesFollowEachOther) {
  ImageStudy image(MultiFrame("2", "MONOCHROME2", "3", "3", "16"));
  TRANSFER_SYNTAX syntax = EXPLICIT_LITTLE_ENDIAN;
  SharedDynamicDecodeMgr shared(new DynamicDecodeMgr());
  VexelonMultiFrameInverter inverter(image.study, syntax, shared);
  Bytes buffer(inverter.RequiredTotalBufferSizeForInversion());
  inverter.SetInversionBuffer(buffer.data(), static_cast<uint32_t>(buffer.size()));
  const std::vector<int32_t> frames[] = {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {900, 800, 700, 600, 500, 400, 300, 200, 100}};
  uint32_t written = 0;
  for (int k = 0; k < 2; ++k) {
    const Bytes coded = ModalityTest::Code(frames[k], 3, 3);
    inverter.SetDataBuffer(coded.data(), static_cast<uint32_t>(coded.size()));
    EXPECT_EQ(inverter.DecodeDICOMPixelFieldData(written), 1 - k);
  }
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + written), Cat({LE16(frames[0]), LE16(frames[1])}));
  const uint8_t* table = nullptr;
  // Starts at 9 so that the 0 expected below has to be written by the call. Native data has no
  // offset table, yet asking for one succeeds.
  uint32_t length = 9;
  EXPECT_TRUE(inverter.DICOMPixelFieldHeader(table, length, false));
  EXPECT_EQ(length, 0u);
}

TEST(VexelonMultiFrameInverter, PackedFramesShareTheirBoundaryByte) {
  // 3 x 3 one-bit frames: frame 1 starts at bit 9, inside the second byte.
  ImageStudy image(MultiFrame("2", "MONOCHROME2", "3", "3", "1"));
  image.study.addSingletonTag("00280101", "1", true);
  image.study.addSingletonTag("00280102", "0", true);
  TRANSFER_SYNTAX syntax = EXPLICIT_LITTLE_ENDIAN;
  VexelonMultiFrameInverter inverter(image.study, syntax);
  // The 0xEE fill would show through in unused bits: the 18 bits end inside the third byte, and
  // its upper six bits must come out as 0.
  Bytes buffer(inverter.RequiredTotalBufferSizeForInversion(), 0xEE);
  inverter.SetInversionBuffer(buffer.data(), static_cast<uint32_t>(buffer.size()));
  const std::vector<int32_t> frames[] = {{1, 0, 1, 1, 0, 0, 0, 1, 1}, {1, 1, 1, 0, 0, 0, 0, 0, 1}};
  uint32_t written = 0;
  for (int k = 0; k < 2; ++k) {
    const Bytes coded = ModalityTest::Code(frames[k], 3, 3);
    inverter.SetDataBuffer(coded.data(), static_cast<uint32_t>(coded.size()));
    inverter.SetFrameNumber(k);
    EXPECT_EQ(inverter.DecodeDICOMPixelFieldData(written), 1 - k);
  }
  // Bits 0..8 frame 0, 9..17 frame 1, least significant first; padded to even.
  uint32_t bits = 0;
  // The samples give 8D 0F 02, plus a zero byte for even length. The second byte mixes both
  // frames: its lowest bit is the last sample of frame 0, the other seven are the first samples of
  // frame 1, so decoding frame 1 must not overwrite the whole byte.
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < 9; ++i) bits |= static_cast<uint32_t>(frames[k][i]) << (9 * k + i);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + written),
            (Bytes{uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), 0}));
}

// The steps build on each other: the same inverter is refused, then accepts one frame, then is
// refused twice more, and its state has to stay usable throughout.
TEST(VexelonMultiFrameInverter, RefusalsChangeNothing) {
  ImageStudy image(MultiFrame("2", "MONOCHROME2", "16", "16", "8"));
  TRANSFER_SYNTAX syntax = JPEG_BASELINE;
  VexelonMultiFrameInverter inverter(image.study, syntax);
  TestSupport::LogCapture log;
  Bytes small(200, 0xEE);
  // Starts at 99 to show that a refused call still sets the count, here to 0 because nothing has
  // been written.
  uint32_t written = 99;
  inverter.SetInversionBuffer(small.data(), static_cast<uint32_t>(small.size()));  // below one frame (256)
  EXPECT_EQ(inverter.DecodeDICOMPixelFieldData(written), -1);
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(log.Contains("VexelonMultiFrameInverter::DecodeDICOMPixelFieldData: Not ready to decode."));

  // Room for the first frame's item but not the second's.
  Bytes buffer(8 + 100 + 8 + 150, 0xEE);
  inverter.SetInversionBuffer(buffer.data(), static_cast<uint32_t>(buffer.size()));
  Bytes coded = ModalityTest::StoredImage(16, 16, CommonCodecMgr::MONOCHROME_JPEG, ModalityTest::Stream(100, 1));
  inverter.SetDataBuffer(coded.data(), static_cast<uint32_t>(coded.size()));
  EXPECT_EQ(inverter.DecodeDICOMPixelFieldData(written), 1);
  coded = ModalityTest::StoredImage(16, 16, CommonCodecMgr::MONOCHROME_JPEG, ModalityTest::Stream(200, 2));
  inverter.SetDataBuffer(coded.data(), static_cast<uint32_t>(coded.size()));
  EXPECT_EQ(inverter.DecodeDICOMPixelFieldData(written), -1);
  EXPECT_TRUE(log.Contains("Cannot write multiframe file - buffer overrun at frame 1"));
  EXPECT_EQ(written, 108u);
  EXPECT_EQ(buffer[108], 0xEE);  // no item header written
  const uint8_t* table = nullptr;
  uint32_t length = 0;
  EXPECT_FALSE(inverter.DICOMPixelFieldHeader(table, length, false));  // a frame is still left
  // Byte 12 is the second table entry, after the 8-byte item header and the 4-byte entry of frame
  // 0. The table is handed out although the call returned false, and the refused frame's start is
  // already in it.
  EXPECT_EQ(LoadLE32(table + 12), 108u);

  // A frame of another format, or decoded pixels under a JPEG syntax.
  const Bytes wavelet = ModalityTest::Code(std::vector<int32_t>(256, 3), 16, 16);
  // Frame 0 fixed the format for the whole image, so decoded pixels are turned away for not
  // matching it before the syntax matters.
  inverter.SetDataBuffer(wavelet.data(), static_cast<uint32_t>(wavelet.size()));
  EXPECT_EQ(inverter.DecodeDICOMPixelFieldData(written), -1);
  EXPECT_TRUE(log.Contains("Inconsistent iFormat in multi frame image was 6, became 0"));

  ImageStudy other(MultiFrame("2", "MONOCHROME2", "16", "16", "8"));
  // A new inverter has no format from an earlier frame, so this refusal has to come from the
  // transfer syntax. The single-frame inverter switches JPEG_BASELINE to native in this situation;
  // the multi-frame one refuses.
  VexelonMultiFrameInverter fresh(other.study, syntax);
  Bytes room(fresh.RequiredTotalBufferSizeForInversion());
  fresh.SetInversionBuffer(room.data(), static_cast<uint32_t>(room.size()));
  fresh.SetDataBuffer(wavelet.data(), static_cast<uint32_t>(wavelet.size()));
  EXPECT_EQ(fresh.DecodeDICOMPixelFieldData(written), -1);
  EXPECT_TRUE(log.Contains("not in the items of an encapsulated transfer syntax"));
}

TEST(VexelonMultiFrameInverter, ALosslessSyntaxWithoutAKeptStreamGoesNative) {
  ImageStudy image(MultiFrame("2", "MONOCHROME2", "4", "4", "8"));
  TRANSFER_SYNTAX syntax = RLE;
  VexelonMultiFrameInverter inverter(image.study, syntax);
  // Checked before any frame is supplied: the constructor makes the switch, so that the sizes
  // asked for next already describe native data. Two frames of 4 x 4 bytes then need 32 bytes and
  // no table.
  EXPECT_EQ(syntax, EXPLICIT_LITTLE_ENDIAN);
  EXPECT_EQ(image.Get("00020010"), "1.2.840.10008.1.2.1");
  EXPECT_EQ(inverter.PixelDataHeaderSize(), 0u);
  EXPECT_EQ(inverter.RequiredTotalBufferSizeForInversion(), 32u);

  ImageStudy kept(MultiFrame("2", "MONOCHROME2", "4", "4", "8"));
  kept.study.addSingletonTag("00070022", "1", true);
  TRANSFER_SYNTAX lossless = JPEG_LOSSLESS_NON_HIER_14;
  VexelonMultiFrameInverter keptInverter(kept.study, lossless);
  EXPECT_EQ(lossless, JPEG_LOSSLESS_NON_HIER_14);
  // With the lossless mark the syntax stays encapsulated, and the table needs 8 + 2 x 4 = 16
  // bytes.
  EXPECT_EQ(keptInverter.PixelDataHeaderSize(), 16u);
}
