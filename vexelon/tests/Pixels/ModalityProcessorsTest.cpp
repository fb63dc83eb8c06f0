// Modality processors: which processor each image gets, what Initialize
// accepts, the forward steps on real encoder managers and their inversion on
// decoder managers fed with coded images and hand-spelled tagged fields.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/testing/LogCapture.h"
#include "vexelon/Transform/ModalityProcessors.h"
#include "vexelon/tests/Pixels/ModalityTestSupport.h"

using ModalityTest::ImageStudy;
using ModalityTest::Mono;

namespace {

// The tests put image attributes into a study document, ask the factory for a processor and hand
// it an encoder or decoder manager, then compare the pixels and the rewritten attributes with
// fixed numbers. The manager has to be set before any processing step, since the steps work on the
// manager's pixels in place. The study is the state that passes from step to step: forward steps
// rewrite attributes in it, and a later inversion builds its processor from what they left. Tests
// of refusals and warnings keep a log capture alive around the calls and look for the message
// text.
const char* const CT = "1.2.840.10008.5.1.4.1.1.2";
const char* const MR = "1.2.840.10008.5.1.4.1.1.4";
const char* const XA = "1.2.840.10008.5.1.4.1.1.12.1";
const char* const SC = "1.2.840.10008.5.1.4.1.1.7";

// A null processor is named "none", so a refusal can stand in a table of expectations like any
// other result. A dynamic_cast also matches classes derived from the one asked for, so the order
// of the tests decides the name wherever one of these classes derives from another; keep a derived
// class ahead of its base. An unforeseen type falls through to its implementation-defined typeid
// name, which shows up in the failure text.
std::string KindOf(const ModalityProcessor* p) {
  if (!p) return "none";
  if (dynamic_cast<const XA_Processor*>(p)) return "XA";
  if (dynamic_cast<const GenericMONO_Processor*>(p)) return "GenericMONO";
  if (dynamic_cast<const CT_Processor*>(p)) return "CT";
  if (dynamic_cast<const GenericRGB_Processor*>(p)) return "GenericRGB";
  if (dynamic_cast<const US_MF_Processor*>(p)) return "US_MF";
  if (dynamic_cast<const US_Processor*>(p)) return "US";
  return typeid(*p).name();
}

// The result is empty when the factory refuses the image, so callers check it before use. The
// processor works on the study inside image, which is how the tests can read rewritten attributes
// back through image.Get afterwards.
Calpeno::auto_ptr<ModalityProcessor> Make(ImageStudy& image, bool multiFrame = false) {
  return multiFrame ? ModalityProcessorFactory::CreateMFModalityProcessor(image.study)
                    : ModalityProcessorFactory::CreateModalityProcessor(image.study);
}

// Gives a borrowed pointer while p keeps ownership. It is null both for an empty p and for a
// processor that is not a monochrome one.
MonoModalityProcessor* AsMono(Calpeno::auto_ptr<ModalityProcessor>& p) {
  return dynamic_cast<MonoModalityProcessor*>(p.get());
}

// Runs the forward steps over values and answers what the encoder holds.
std::vector<int32_t> PreProcessed(ImageStudy& image, const std::vector<int32_t>& values, int rows, int cols,
                                  int* result = nullptr) {
  Calpeno::auto_ptr<ModalityProcessor> processor = Make(image);
  EXPECT_NE(processor.get(), nullptr);
  // EXPECT_NE only records the failure and goes on, and the ASSERT macros cannot be used in a
  // function that returns a value. This explicit return is what keeps a refused image from being
  // dereferenced below; the caller then sees an empty vector.
  if (!processor.get()) return {};
  std::unique_ptr<DynamicEncodeMgr> encoder = ModalityTest::Encoder(values, rows, cols);
  processor->SetEM(encoder.get());
  const int r = processor->PreProcess();
  if (result) *result = r;
  // The values are read whatever PreProcess answered, so a caller that cares about success has to
  // pass result.
  return ModalityTest::Values(*encoder);
}

// Decodes `coded` and runs the inverse steps as an inverter does.
std::vector<int32_t> Inverted(ImageStudy& image, const std::vector<uint8_t>& coded, int* result = nullptr) {
  // A new processor is made from the study as it stands now. After forward steps on the same image
  // it therefore starts from the rewritten attributes, not from the ones the test first gave.
  Calpeno::auto_ptr<ModalityProcessor> processor = Make(image);
  EXPECT_NE(processor.get(), nullptr);
  if (!processor.get()) return {};
  DynamicDecodeMgr decoder;
  decoder.ProcessToCanonicalForm(coded.data(), static_cast<uint32_t>(coded.size()));
  processor->SetDM(&decoder);
  MonoModalityProcessor* mono = AsMono(processor);
  // Only a monochrome processor that kept a modality LUT needs this. The decoder has already read
  // the coded image and its tagged fields, and both it and the LUT are prepared before the
  // processor's own inverse steps run.
  if (mono && mono->GetModalityLUT()) {
    decoder.InitModalityLUTForInversion(*mono->GetModalityLUT());
    mono->GetModalityLUT()->InvertLUT(false);
  }
  int r = processor->InitForInversion();
  // The inverse steps run only when the preparation answered 1; otherwise its code is kept and
  // reported, and the values returned are the decoded ones.
  if (r == 1) r = processor->InvertPreProcess();
  if (result) *result = r;
  return ModalityTest::Values(decoder);
}

// The data is the shift count in one byte followed by the packed low bits. Shift 2 with bits {6,
// 0xFF} gives the three data bytes 02 06 FF behind a six-byte tag and length.
std::vector<uint8_t> ShiftedBitsField(uint8_t shift, const std::vector<uint8_t>& bits) {
  std::vector<uint8_t> data = {shift};
  data.insert(data.end(), bits.begin(), bits.end());
  return ModalityTest::Field(VqkImageHeader::TAG_PREPROCESSING, data);
}

// Uses the same tag as ShiftedBitsField, with 0 in the place of the shift count. Each entry is
// row, column and value as 16-bit little-endian numbers, so {0, 1, 900} becomes 00 00 01 00 84 03.
// Two entries make 1 + 12 = 13 data bytes.
std::vector<uint8_t> ClippedField(const std::vector<std::vector<uint16_t>>& entries) {
  std::vector<uint8_t> data = {0};
  for (const auto& e : entries)
    for (uint16_t v : e) ModalityTest::PutLE(data, v, 2);
  return ModalityTest::Field(VqkImageHeader::TAG_PREPROCESSING, data);
}

}  // namespace

// The same class can lead to different processors by photometric interpretation and by the
// single-frame or multi-frame table: CT goes to the CT processor for MONOCHROME2 but to the
// generic colour one for RGB.
TEST(ModalityProcessorFactory, ChoosesBySopClassAndPhotometricInterpretation) {
  struct Case {
    bool multiFrame;
    const char* uid;
    const char* photometric;
    const char* expected;
  } cases[] = {
      {false, CT, "MONOCHROME2", "CT"},
      {false, CT, "RGB", "GenericRGB"},
      {false, XA, "MONOCHROME1", "XA"},
      {false, XA, "RGB", "none"},
      {false, MR, "MONOCHROME2", "GenericMONO"},
      {false, MR, "YBR_FULL", "none"},
      {false, SC, "PALETTE COLOR", "GenericRGB"},
      {false, "1.2.840.10008.5.1.4.1.1.6.1", "MONOCHROME2", "US"},
      {false, "1.2.840.10008.5.1.4.1.1.77.1.1", "MONOCHROME2", "CT"},
      {false, "1.2.840.10008.5.1.4.1.1.66.4", "monochrome2", "GenericRGB"},  // exact comparison
      {true, "1.2.840.10008.5.1.4.1.1.2.1", "MONOCHROME2", "CT"},
      {true, "1.2.840.10008.5.1.4.1.1.3.1", "RGB", "US_MF"},
      {true, "1.2.840.10008.5.1.4.1.1.6.2", "MONOCHROME2", "US_MF"},
      {true, "1.2.840.10008.5.1.4.1.1.7.4", "RGB", "GenericRGB"},
      {true, "1.2.840.10008.5.1.4.1.1.7.4", "MONOCHROME2", "none"},
      {true, XA, "MONOCHROME2", "XA"},
      {true, "1.2.840.10008.5.1.4.1.1.77.1.5.2", "MONOCHROME2", "GenericMONO"},
  };
  for (const Case& c : cases) {
    ImageStudy image(Mono(c.uid, c.photometric));
    // A capture for each case keeps a message logged for one row from counting in the next.
    TestSupport::LogCapture log;
    Calpeno::auto_ptr<ModalityProcessor> processor = Make(image, c.multiFrame);
    EXPECT_EQ(KindOf(processor.get()), c.expected) << c.uid << " " << c.photometric << " " << c.multiFrame;
    // This holds for the "none" rows too: a listed class with an unsuitable photometric
    // interpretation is refused without the warning that belongs to unlisted classes.
    EXPECT_FALSE(log.Contains("is not supported")) << c.uid;
  }
}

// Not being listed is no refusal: the image still gets a generic processor, monochrome or colour
// by its photometric interpretation, and the warning is the only sign.
TEST(ModalityProcessorFactory, AnUnlistedSopClassGetsTheGenericProcessorWithAWarning) {
  for (bool multiFrame : {false, true}) {
    ImageStudy mr(Mono(MR));
    ImageStudy unknown(Mono("1.2.3.4.5.6", "RGB"));
    TestSupport::LogCapture log;
    // MR Image Storage is in the single-frame table only.
    EXPECT_EQ(KindOf(Make(mr, multiFrame).get()), "GenericMONO");
    // Comparing with multiFrame checks both directions at once: the warning must appear in the
    // multi-frame round and must be absent in the single-frame one.
    EXPECT_EQ(log.Contains("Modality (0008,0016) '1.2.840.10008.5.1.4.1.1.4' is not supported for multi frame "
                           "processing.Using Generic Mono/RGB Processors"),
              multiFrame);
    EXPECT_EQ(KindOf(Make(unknown, multiFrame).get()), "GenericRGB");
    EXPECT_TRUE(log.Contains("'1.2.3.4.5.6' is not supported"));
  }
}

// The accepted rows have 1 to 16 bits stored and a high bit from bits stored - 1 up to 15. For 12
// bits, 11 and 15 pass, 10 leaves too little room below it and 16 lies outside the cell. Empty,
// non-numeric and negative texts are refused as well.
TEST(MonoModalityProcessor, BitWidthsOutsideA16BitCellGiveNoProcessor) {
  struct Case {
    const char* bitsStored;
    const char* highBit;
    bool accepted;
  } cases[] = {{"12", "11", true}, {"12", "15", true}, {"1", "0", true},  {"16", "15", true},
               {"0", "0", false},  {"17", "16", false}, {"12", "16", false}, {"12", "10", false},
               {"", "11", false},  {"12", "x", false},  {"-4", "11", false}};
  for (const Case& c : cases) {
    ImageStudy image(Mono(MR, "MONOCHROME2", c.bitsStored, c.highBit));
    TestSupport::LogCapture log;
    EXPECT_EQ(Make(image).get() != nullptr, c.accepted) << c.bitsStored << "/" << c.highBit;
    if (!c.accepted) {
      EXPECT_TRUE(log.Contains("MonoModalityProcessor::Initialize:"));
    }
  }
}

// A descriptor holds the entry count, the first mapped value and the bits per entry. A count of 0
// means 65536, which is why four entries do not match it. A malformed LUT refuses the whole image,
// whereas a LUT of type OD without acceptance, or a sequence whose first item is empty, is only
// ignored and the image is still processed.
TEST(MonoModalityProcessor, ModalityLUTItemsAreCheckedAndChosen) {
  const std::vector<std::string> four = {"1", "2", "3", "4"};
  struct Case {
    std::vector<std::map<std::string, std::vector<std::string>>> items;
    const char* acceptOD;  // (0007,0015), "" when absent
    const char* outcome;   // "lut", "ignored", "refused"
    const char* logged;
  } cases[] = {
      {{{{"00283002", {"4", "0", "16"}}, {"00283006", four}}}, "", "lut", ""},
      {{{{"00283002", {"4", "0", "12"}}, {"00283006", {"1", "2", "3"}}}}, "", "refused",
       "LUT size (3) doesn't match specified size (4)."},
      {{{{"00283002", {"4", "0", "17"}}, {"00283006", four}}}, "", "refused", "Incorrect bits in LUT entries (17)"},
      {{{{"00283002", {"4", "0", "7"}}, {"00283006", four}}}, "", "refused", "Incorrect bits in LUT entries (7)"},
      {{{{"00283002", {"0", "0", "16"}}, {"00283006", four}}}, "", "refused",
       "LUT size (4) doesn't match specified size (65536)."},
      {{{{"00283002", {"4", "0"}}, {"00283006", four}}}, "", "refused", "no readable LUT Descriptor"},
      {{{{"00283002", {"4", "0", "16"}}}}, "", "refused", "no LUT Data"},
      {{{{"00283004", {"OD"}}, {"00283002", {"4", "0", "16"}}, {"00283006", four}}}, "", "ignored",
       "Modality LUT of type OD being ignored in constructor"},
      {{{{"00283004", {"OD"}}, {"00283002", {"4", "0", "16"}}, {"00283006", four}}}, "0", "ignored", "type OD"},
      {{{{"00283004", {"OD"}}, {"00283002", {"4", "0", "16"}}, {"00283006", four}}}, "1", "lut", ""},
      {{{}, {{"00283002", {"4", "0", "16"}}, {"00283006", four}}}, "", "ignored",
       "Modality Sequence detected with no tags. Ignoring the LUT."},
  };
  for (const Case& c : cases) {
    ImageStudy image(Mono(MR));
    if (*c.acceptOD) image.study.addSingletonTag("00070015", c.acceptOD, true);
    // The sequence has to be in the study before Make, because a malformed LUT already shows as an
    // empty result there.
    ModalityTest::AddElement(image.study, ModalityTest::LUTSequence(c.items));
    TestSupport::LogCapture log;
    Calpeno::auto_ptr<ModalityProcessor> processor = Make(image);
    const std::string what = std::string(c.outcome) + " / " + c.logged;
    if (std::string(c.outcome) == "refused") {
      EXPECT_EQ(processor.get(), nullptr) << what;
    } else {
      // This must be an ASSERT, as the lines below dereference the processor.
      ASSERT_NE(AsMono(processor), nullptr) << what;
      // An ignored LUT is not built and leaves the values as they are.
      EXPECT_EQ(AsMono(processor)->GetModalityLUT() != nullptr, std::string(c.outcome) == "lut") << what;
      std::unique_ptr<DynamicEncodeMgr> encoder = ModalityTest::Encoder({0, 1, 2, 3}, 2, 2);
      processor->SetEM(encoder.get());
      EXPECT_EQ(processor->PreProcess(), 1);
      EXPECT_EQ(ModalityTest::Values(*encoder), std::string(c.outcome) == "lut" ? std::vector<int32_t>({1, 2, 3, 4})
                                                                                 : std::vector<int32_t>({0, 1, 2, 3}))
          << what;
    }
    EXPECT_TRUE(log.Contains(c.logged)) << what << "\n" << log.Text();
  }
}

// With two usable items the second wins: 0 and 1 become 5 and 6, not 7 and 7.
TEST(MonoModalityProcessor, TheLastItemsLUTIsUsedAndXANeverUsesOne) {
  const std::vector<std::map<std::string, std::vector<std::string>>> items = {
      {{"00283002", {"2", "0", "16"}}, {"00283006", {"7", "7"}}},
      {{"00283002", {"2", "0", "16"}}, {"00283006", {"5", "6"}}}};
  ImageStudy mr(Mono(MR));
  ModalityTest::AddElement(mr.study, ModalityTest::LUTSequence(items));
  EXPECT_EQ(PreProcessed(mr, {0, 1}, 1, 2), (std::vector<int32_t>{5, 6}));
  EXPECT_EQ(mr.Get("00280103"), "0");

  // Pixel Representation starts at 1 here, so finding it still 1 afterwards shows that the LUT was
  // not applied; applying one sets it to 0.
  ImageStudy xa(Mono(XA, "MONOCHROME2", "16", "15", "1"));
  ModalityTest::AddElement(xa.study, ModalityTest::LUTSequence(items));
  EXPECT_EQ(PreProcessed(xa, {0, 1}, 1, 2), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(xa.Get("00280103"), "1");
}

// With 12 bits stored and high bit 15 the values sit 15 - 11 = 4 bits too high, so 0xFFF0 becomes
// 0xFFF and 0x8000 becomes 0x800. High Bit is then rewritten to 11, and (0007,0010) and
// (0007,0011) receive the largest and smallest value after the move.
TEST(MonoModalityProcessor, StoredBitsMoveToTheBottom) {
  ImageStudy image(Mono(MR, "MONOCHROME2", "12", "15"));
  EXPECT_EQ(PreProcessed(image, {0xFFF0, 0x0010, 0x8000, 0}, 2, 2), (std::vector<int32_t>{0xFFF, 1, 0x800, 0}));
  EXPECT_EQ(image.Get("00280102"), "11");
  EXPECT_EQ(image.Get("00070010"), "4095");
  EXPECT_EQ(image.Get("00070011"), "0");

  // One processor serves every frame of a multi-frame image: each frame's
  // bits are moved, although the first one already rewrote High Bit.
  ImageStudy frames(Mono(MR, "MONOCHROME2", "12", "15"));
  Calpeno::auto_ptr<ModalityProcessor> processor = Make(frames, true);
  ASSERT_NE(processor.get(), nullptr);
  for (int frame = 0; frame < 2; ++frame) {
    // The second frame still needs the shift of 4. Worked out again from the rewritten High Bit it
    // would be 11 - 11 = 0, and 0xFFF0 would stay as it is.
    std::unique_ptr<DynamicEncodeMgr> encoder = ModalityTest::Encoder({0xFFF0, 0x0010}, 1, 2);
    processor->SetEM(encoder.get());
    ASSERT_EQ(processor->PreProcess(), 1);
    EXPECT_EQ(ModalityTest::Values(*encoder), (std::vector<int32_t>{0xFFF, 1})) << "frame " << frame;
    EXPECT_EQ(frames.Get("00280102"), "11");
  }

  ImageStudy placed(Mono(MR, "MONOCHROME2", "12", "11"));  // already at the bottom
  EXPECT_EQ(PreProcessed(placed, {0xFFF, 5}, 1, 2), (std::vector<int32_t>{0xFFF, 5}));
  EXPECT_EQ(placed.Get("00280102"), "11");
}

// Unsigned and signed MONOCHROME1 use the largest other value plus 5: 3000 gives 3005 and 20 gives
// 25. With 4092 the sum 4097 would pass the padding 4095, so the padding stays. In the text 63536
// the value -2000 is written as 65536 - 2000.
TEST(MonoModalityProcessor, PaddingIsRemappedToTheProcessorsTarget) {
  struct Case {
    const char* uid;
    const char* photometric;
    const char* pixelRepresentation;
    const char* padding;
    const char* rangeLimit;  // "" when absent
    std::vector<int32_t> values;
    std::vector<int32_t> expected;
    const char* paddingAfter;
  } cases[] = {
      // Signed CT: -2000 becomes -1024.
      {CT, "MONOCHROME2", "1", "-2000", "", {-2000, 5, -2000, 40}, {-1024, 5, -1024, 40}, "-1024"},
      // The same padding written as its 16-bit pattern.
      {CT, "MONOCHROME2", "1", "63536", "", {-2000, 5, -2000, 40}, {-1024, 5, -1024, 40}, "-1024"},
      // Unsigned CT with a range: everything within it becomes 0.
      {CT, "MONOCHROME2", "0", "4000", "4095", {4000, 4095, 4050, 3999}, {0, 0, 0, 3999}, "0"},
      // Unsigned MONOCHROME1: a little above the largest other value, or the padding itself.
      {MR, "MONOCHROME1", "0", "4095", "", {4095, 3000, 12, 4095}, {3005, 3000, 12, 3005}, "3005"},
      {MR, "MONOCHROME1", "0", "4095", "", {4095, 4092, 12, 4095}, {4095, 4092, 12, 4095}, "4095"},
      // Signed MONOCHROME2: the smallest value of the stored bits.
      {MR, "MONOCHROME2", "1", "-1", "", {-1, 7, -1, 0}, {-32768, 7, -32768, 0}, "-32768"},
      // Signed MONOCHROME1 with the signed search.
      {MR, "MONOCHROME1", "1", "100", "", {100, -5, 20, 100}, {25, -5, 20, 25}, "25"},
      // Unsigned MONOCHROME2 padding 0 without a range limit: nothing happens.
      {MR, "MONOCHROME2", "0", "0", "", {0, 9, 0, 1}, {0, 9, 0, 1}, "0"},
      // Unsigned MONOCHROME2 padding 9: to 0.
      {MR, "MONOCHROME2", "0", "9", "", {0, 9, 0, 1}, {0, 0, 0, 1}, "0"},
  };
  for (const Case& c : cases) {
    // Sixteen stored bits with high bit 15 need no shift, so a changed value can only come from
    // the padding step.
    std::map<std::string, std::string> tags = Mono(c.uid, c.photometric, "16", "15", c.pixelRepresentation);
    tags["00280120"] = c.padding;
    if (*c.rangeLimit) tags["00280121"] = c.rangeLimit;
    ImageStudy image(tags);
    const std::string what = std::string(c.uid) + " " + c.photometric + " padding " + c.padding;
    EXPECT_EQ(PreProcessed(image, c.values, 2, 2), c.expected) << what;
    EXPECT_EQ(image.Get("00280120"), c.paddingAfter) << what;
    if (*c.rangeLimit) {
      // The range collapses to one value: both the padding and its limit are rewritten to the same
      // target.
      EXPECT_EQ(image.Get("00280121"), c.paddingAfter) << what;
    }
    // A limit that was absent must not be created by the remapping.
    EXPECT_FALSE(!*c.rangeLimit && image.Has("00280121")) << what;
  }
}

TEST(MonoModalityProcessor, InversionTestingRemapsTheStoredCopyToo) {
  std::map<std::string, std::string> tags = Mono(CT, "MONOCHROME2", "16", "15", "1");
  tags["00280120"] = "-2000";
  ImageStudy image(tags);
  Calpeno::auto_ptr<ModalityProcessor> processor = Make(image);
  std::unique_ptr<DynamicEncodeMgr> encoder = ModalityTest::Encoder({-2000, 3}, 1, 2);
  // The copy holds the same two pixels as little-endian 16-bit bytes: 30 F8 is 0xF830, or -2000,
  // and 03 00 is 3. After remapping the first must read 00 FC, which is 0xFC00, or -1024.
  encoder->SetInversionCopy(new uint8_t[4]{0x30, 0xF8, 0x03, 0x00}, 4);
  processor->SetEM(encoder.get());
  // The switch belongs to the class, not to this encoder, so it is turned off again straight after
  // the one call; left on, it would carry over into later tests.
  EncodeMgr::InversionTesting(true);
  const int result = processor->PreProcess();
  EncodeMgr::InversionTesting(false);
  EXPECT_EQ(result, 1);
  uint32_t length = 0;
  const uint8_t* copy = static_cast<const EncodeMgr&>(*encoder).GetInversionCopy(length);
  EXPECT_EQ(std::vector<uint8_t>(copy, copy + length), (std::vector<uint8_t>{0x00, 0xFC, 0x03, 0x00}));
}

TEST(MonoModalityProcessor, OnlyMonochromeFormatsAreProcessed) {
  ImageStudy image(Mono(MR));
  Calpeno::auto_ptr<ModalityProcessor> processor = Make(image);
  DynamicEncodeMgr colour(2, 2, 3);
  // The format alone makes both processors answer -1. The same GenericMONO processor is given
  // another manager further down and works again, so a refusal does not stick.
  colour.SetiFormat(CommonCodecMgr::YBR_FULL);
  processor->SetEM(&colour);
  TestSupport::LogCapture log;
  EXPECT_EQ(processor->PreProcess(), -1);
  EXPECT_TRUE(log.Contains(
      "GenericMONO_Processor::PreProcess: Invalid image format. Only monochrome images are supported."));

  ImageStudy ct(Mono(CT));
  Calpeno::auto_ptr<ModalityProcessor> ctProcessor = Make(ct);
  ctProcessor->SetEM(&colour);
  EXPECT_EQ(ctProcessor->PreProcess(), -1);
  EXPECT_TRUE(log.Contains("CT_Processor::PreProcess: Invalid image format."));

  // A kept monochrome stream is left alone.
  std::unique_ptr<DynamicEncodeMgr> kept = ModalityTest::Encoder({70000, 1}, 1, 2);
  kept->SetiFormat(CommonCodecMgr::MONOCHROME_JPEG);
  processor->SetEM(kept.get());
  EXPECT_EQ(processor->PreProcess(), 1);
  // PreProcess otherwise records the largest value under this tag; its absence shows that the kept
  // stream was not even scanned.
  EXPECT_FALSE(image.Has("00070010"));

  // The forward step needs the manager from SetEM and the two inverse steps the one from SetDM;
  // with neither set, each answers -1.
  Calpeno::auto_ptr<ModalityProcessor> unset = Make(image);
  EXPECT_EQ(unset->PreProcess(), -1);  // no encoder manager
  EXPECT_EQ(unset->InitForInversion(), -1);
  EXPECT_EQ(unset->InvertPreProcess(), -1);
}

TEST(MonoModalityProcessor, ShiftedBitsComeBackLowBitFirst) {
  std::map<std::string, std::string> tags = Mono(MR);
  tags["00281050"] = "40";
  tags["00281051"] = "400";
  ImageStudy image(tags);
  // Shift 2; the first byte 6 has bits 1 and 2 set: low bits 2, 1, then 0, 0 ...
  int result = 0;
  // Byte 6 read from its lowest bit is 0, 1, 1, 0 and then zeros. The first pair 0, 1 gives 2
  // because the earlier bit is the lower one, and the pair 1, 0 gives 1. Four values at two bits
  // use up exactly this byte, so the 0xFF behind it must leave no trace.
  EXPECT_EQ(Inverted(image, ModalityTest::Code({10, 20, 30, 40}, 2, 2, ShiftedBitsField(2, {6, 0xFF})), &result),
            (std::vector<int32_t>{(10 << 2) | 2, (20 << 2) | 1, (30 << 2) | 0, (40 << 2) | 0}));
  EXPECT_EQ(result, 1);
  // The window was given for values before they moved up by two bits, where 40 becomes at least
  // 160, so both window tags have to be gone after the inversion.
  EXPECT_FALSE(image.Has("00281050"));
  EXPECT_FALSE(image.Has("00281051"));
}

TEST(MonoModalityProcessor, ShiftedBitsThatEndEarlyReadAsZeroAndAreLogged) {
  ImageStudy image(Mono(MR));
  TestSupport::LogCapture log;
  // Four values need 12 bits at shift 3; one byte holds 8.
  EXPECT_EQ(Inverted(image, ModalityTest::Code({1, 1, 1, 1}, 2, 2, ShiftedBitsField(3, {0xFF}))),
            (std::vector<int32_t>{15, 15, 11, 8}));
  EXPECT_TRUE(log.Contains("the shifted-bits record ends before the image"));

  ImageStudy wide(Mono(MR));
  int result = 0;
  // A shift of 17 is wider than the 16-bit cell; it fails the inversion instead of being cut down
  // to a usable count.
  Inverted(wide, ModalityTest::Code({1, 1}, 1, 2, ShiftedBitsField(17, {0xFF, 0xFF, 0xFF})), &result);
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(log.Contains("shift count 17"));
}

TEST(MonoModalityProcessor, ClippedValuesAreRestoredInsideTheImageOnly) {
  ImageStudy image(Mono(MR));
  TestSupport::LogCapture log;
  // The first two entries fall on the second and third value of the 2 x 2 image. Row 2 and column
  // 9 do not exist; each is logged and skipped, and the entry at column 9 is still examined after
  // the one at row 2 was turned down.
  const std::vector<uint8_t> fields = ClippedField({{0, 1, 900}, {1, 0, 65535}, {2, 0, 7}, {0, 9, 7}});
  EXPECT_EQ(Inverted(image, ModalityTest::Code({1, 2, 3, 4}, 2, 2, fields)), (std::vector<int32_t>{1, 900, 65535, 4}));
  EXPECT_TRUE(log.Contains("clipped value at row 2, column 0 lies outside"));
  EXPECT_TRUE(log.Contains("clipped value at row 0, column 9 lies outside"));

  // A record whose last entry is cut short restores the whole entries only.
  std::vector<uint8_t> cut = ClippedField({{0, 0, 50}, {1, 1, 60}});
  cut.resize(cut.size() - 1);
  // Index 2 is the lowest byte of the u32 length, right after the u16 tag. The field shrank from
  // 19 to 18 bytes, so the length becomes 18 - 6 = 12; the upper length bytes stay 0. That leaves
  // the second entry with five of its six bytes, and value 4 is kept.
  cut[2] = static_cast<uint8_t>(cut.size() - 6);
  EXPECT_EQ(Inverted(image, ModalityTest::Code({1, 2, 3, 4}, 2, 2, cut)), (std::vector<int32_t>{50, 2, 3, 4}));
}

TEST(MonoModalityProcessor, RemappedExtremaGetTheirFormerValues) {
  // Tag 4: minimum flag, before, remapped; maximum flag, before, remapped.
  std::vector<uint8_t> data;
  ModalityTest::PutLE(data, 1, 1);
  // The cast keeps the 32-bit two's complement pattern, so the four bytes written read back as
  // -3000.
  ModalityTest::PutLE(data, static_cast<uint32_t>(-3000), 4);  // minimum before remapping
  ModalityTest::PutLE(data, 5, 4);                             // remapped minimum
  ModalityTest::PutLE(data, 1, 1);
  ModalityTest::PutLE(data, 70000, 4);  // maximum before remapping
  ModalityTest::PutLE(data, 9, 4);      // remapped maximum
  ImageStudy image(Mono(MR));
  // The replacement goes by value, not by position: both pixels holding 5 become -3000, the 9
  // becomes 70000, and 6 matches neither and stays. 70000 also shows that restored values may
  // exceed 16 bits.
  EXPECT_EQ(Inverted(image, ModalityTest::Code({5, 9, 6, 5}, 2, 2, ModalityTest::Field(4, data))),
            (std::vector<int32_t>{-3000, 70000, 6, -3000}));
}

TEST(MonoModalityProcessor, ALUTImageRoundTripsExactlyThroughTheCodec) {
  // Several stored values share each output; signed values below the first
  // mapped value and above the last mapped one occur too.
  std::vector<std::string> entries;
  // Entry k holds k / 5 + 100, so the outputs run from 100 to 1199 / 5 + 100 = 339 and five
  // neighbouring stored values share each one; -600 to -596 all become 100.
  for (int k = 0; k < 1200; ++k) entries.push_back(std::to_string(k / 5 + 100));
  const std::vector<std::map<std::string, std::vector<std::string>>> items = {
      {{"00283004", {"US"}}, {"00283002", {"1200", "-600", "12"}}, {"00283006", entries}}};
  std::mt19937 random(5);
  const int rows = 70, cols = 90;
  std::vector<int32_t> stored(rows * cols);
  // The values run from -700 to 799 while the LUT covers -600 to 599, so both ends are exceeded;
  // values below take 100 and values above take 339. The fixed seed repeats the same image in
  // every run.
  for (int32_t& v : stored) v = static_cast<int32_t>(random() % 1500) - 700;

  ImageStudy image(Mono(CT, "MONOCHROME2", "16", "15", "1"));
  ModalityTest::AddElement(image.study, ModalityTest::LUTSequence(items));
  Calpeno::auto_ptr<ModalityProcessor> processor = Make(image);
  std::unique_ptr<DynamicEncodeMgr> encoder = ModalityTest::Encoder(stored, rows, cols);
  processor->SetEM(encoder.get());
  ASSERT_EQ(processor->PreProcess(), 1);
  const std::vector<int32_t> coded = ModalityTest::Values(*encoder);
  EXPECT_NE(coded, stored);
  EXPECT_EQ(image.Get("00280103"), "0");
  EXPECT_EQ(image.Get("00070011"), "100");
  EXPECT_EQ(image.Get("00070010"), "339");
  // Code appends the inversion map only when the encoder holds one. Without it nothing would tell
  // apart the stored values that share an output.
  ASSERT_TRUE(encoder->ModalityLUTInversionMapPresent());

  // The processor made here reads Pixel Representation 0, as the forward steps left it, yet must
  // still invert a LUT whose first mapped value is negative.
  EXPECT_EQ(Inverted(image, ModalityTest::Code(*encoder)), stored);
  EXPECT_EQ(image.Get("00280103"), "1");  // the stored values are signed again
}

TEST(MonoModalityProcessor, TheDescriptorsFirstMappedValueKeepsItsSign) {
  // Four entries 1 to 4; stored values 0 to 3 lie below an unsigned first
  // mapped value of 32768 or more and all take entry 0. Read as a signed
  // 16-bit value, 40000 would be -25536 and put them past the last entry.
  const struct {
    const char* first;
    const char* pixelRepresentation;
    std::vector<int32_t> coded;
  } cases[] = {{"40000", "0", {1, 1, 1, 1}},
               {"32768", "0", {1, 1, 1, 1}},
               {"65535", "0", {1, 1, 1, 1}},
               {"1", "0", {1, 1, 2, 3}},
               {"-2", "1", {3, 4, 4, 4}}};
  // With first value 1, stored 0 and 1 both take entry 0 and give 1, 1, 2, 3. With -2, stored 0 is
  // already the third entry and 2 and 3 lie past the end, giving 3, 4, 4, 4. Inversion must return
  // 0 to 3 in each case, even where all four were coded as 1.
  for (const auto& c : cases) {
    ImageStudy image(Mono(MR, "MONOCHROME2", "16", "15", c.pixelRepresentation));
    ModalityTest::AddElement(image.study, ModalityTest::LUTSequence({{{"00283002", {"4", c.first, "16"}},
                                                                      {"00283006", {"1", "2", "3", "4"}}}}));
    const std::vector<int32_t> stored = {0, 1, 2, 3};
    Calpeno::auto_ptr<ModalityProcessor> processor = Make(image);
    ASSERT_NE(processor.get(), nullptr) << c.first;
    std::unique_ptr<DynamicEncodeMgr> encoder = ModalityTest::Encoder(stored, 2, 2);
    processor->SetEM(encoder.get());
    ASSERT_EQ(processor->PreProcess(), 1) << c.first;
    EXPECT_EQ(ModalityTest::Values(*encoder), c.coded) << c.first;
    EXPECT_EQ(Inverted(image, ModalityTest::Code(*encoder)), stored) << c.first;
  }
}

TEST(MonoModalityProcessor, ValuesTooWideForTheInversionMapAreCodedWithoutTheLUT) {
  const std::vector<std::map<std::string, std::vector<std::string>>> items = {
      {{"00283002", {"4", "0", "16"}}, {"00283006", {"1", "1", "2", "2"}}}};
  ImageStudy image(Mono(MR));
  ModalityTest::AddElement(image.study, ModalityTest::LUTSequence(items));
  TestSupport::LogCapture log;
  // With the LUT applied, all but the first value would become 2, because 3 is the last mapped
  // value and larger ones take the last entry. The stored values come through unchanged instead,
  // and the recorded maximum is theirs.
  EXPECT_EQ(PreProcessed(image, {0, 40000, 3, 65535}, 2, 2), (std::vector<int32_t>{0, 40000, 3, 65535}));
  EXPECT_TRUE(log.Contains("the image is coded without its modality LUT"));
  EXPECT_EQ(image.Get("00070010"), "65535");
}

TEST(MonoModalityProcessor, CopiesTakeTheLUTOver) {
  ImageStudy image(Mono(MR));
  ModalityTest::AddElement(image.study, ModalityTest::LUTSequence({{{"00283002", {"2", "0", "16"}},
                                                                     {"00283006", {"3", "4"}}}}));
  Calpeno::auto_ptr<ModalityProcessor> processor = Make(image);
  GenericMONO_Processor& source = dynamic_cast<GenericMONO_Processor&>(*processor);
  // Copying moves the LUT, so the constructor changes its source: afterwards the source has none
  // and only the copy can apply it. The maximum of 4 comes from the entries 3 and 4 and shows that
  // the copy received the LUT with its contents.
  GenericMONO_Processor copy(source);
  EXPECT_EQ(source.GetModalityLUT(), nullptr);
  ASSERT_NE(copy.GetModalityLUT(), nullptr);
  EXPECT_EQ(copy.GetModalityLUT()->MaxLUTMapValue(), 4);
}
