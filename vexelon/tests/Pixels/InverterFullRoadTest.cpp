// The whole road of a DICOM image, held against tools that share no code
// with it: a sample file nobody here wrote (Debian's pydicom test files) is
// read into the codec's canonical form, pre-processed, coded, decoded and
// inverted into a Pixel Data field; the test writes that field as a Part-10
// file with DCMTK, which dcmdump, dciodvfy and dcmdjpeg must accept, and
// whose pixels must equal the original's (decoded by DCMTK, or by the
// original's native twin for JPEG 2000) where the road is lossless.
#include <gtest/gtest.h>

#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/oflog/oflog.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/LogCapture.h"
#include "platform/testing/Samples.h"
#include "platform/testing/TestKit.h"
#include "vexelon/Transform/CodecMgr/StaticEncodeMgr.h"
#include "vexelon/Transform/DICOMFormatReaders.h"
#include "vexelon/Transform/ModalityProcessors.h"
#include "vexelon/Transform/VexelonInverter.h"
#include "vexelon/tests/Pixels/DICOMPixelTestSupport.h"
#include "vexelon/tests/Pixels/DICOMSampleFile.h"
#include "vexelon/tests/Pixels/ModalityTestSupport.h"
#include "xml/Base/XmlStringConversion.h"

namespace {

typedef std::vector<uint8_t> Bytes;

const std::string kSamples = TestSupport::PydicomSamples() + "/";

// Attributes copied from the file into the study document: single texts,
// multi-valued texts, and binary words (base64, as the document keeps them).
const DcmTagKey kTextTags[] = {DCM_SOPClassUID,         DCM_SamplesPerPixel,    DCM_PhotometricInterpretation,
                               DCM_PlanarConfiguration, DCM_NumberOfFrames,     DCM_Rows,
                               DCM_Columns,             DCM_BitsAllocated,      DCM_BitsStored,
                               DCM_HighBit,             DCM_PixelRepresentation, DCM_PixelPaddingValue,
                               DCM_PixelPaddingRangeLimit};
const DcmTagKey kMultiTags[] = {DCM_RedPaletteColorLookupTableDescriptor, DCM_GreenPaletteColorLookupTableDescriptor,
                                DCM_BluePaletteColorLookupTableDescriptor};
const DcmTagKey kWordTags[] = {DCM_RedPaletteColorLookupTableData, DCM_GreenPaletteColorLookupTableData,
                               DCM_BluePaletteColorLookupTableData};

std::string KeyOf(const DcmTagKey& tag) {
  char key[9];
  std::snprintf(key, sizeof key, "%04x%04x", tag.getGroup(), tag.getElement());
  return key;
}

void FillStudy(DcmDataset& data, StudyDoc::XmlStudy& study, const std::string& syntaxUid) {
  for (const DcmTagKey& tag : kTextTags) {
    OFString value;
    if (data.findAndGetOFStringArray(tag, value).good()) study.addSingletonTag(KeyOf(tag).c_str(), value.c_str(), true);
  }
  for (const DcmTagKey& tag : kMultiTags) {
    DcmElement* element = nullptr;
    if (data.findAndGetElement(tag, element).bad()) continue;
    SOS::Element* multi = new SOS::Element(ACE_CString(KeyOf(tag).c_str()));
    SOS::MultiValue& values = multi->addMulti();
    for (unsigned long i = 0; i < element->getVM(); ++i) {
      OFString value;
      element->getOFString(value, i);
      values.addSingle().set(value.c_str());
    }
    ModalityTest::AddElement(study, multi);
  }
  for (const DcmTagKey& tag : kWordTags) {
    const Uint16* words = nullptr;
    unsigned long count = 0;
    if (data.findAndGetUint16Array(tag, words, &count).bad()) continue;
    ACE_CString text;
    ConvertBinToXmlString(reinterpret_cast<const unsigned char*>(words), static_cast<unsigned>(count * 2), text);
    study.addSingletonTag(KeyOf(tag).c_str(), text, true);
  }
  study.addSingletonTag("00020010", syntaxUid.c_str(), true);
}

// The items of an encapsulated field as the inverters write it; false when
// the framing is broken (odd or overrunning lengths, no delimiter).
bool SplitItems(const uint8_t* field, size_t length, std::vector<Bytes>& items, bool delimited) {
  size_t at = 0;
  while (at + 8 <= length) {
    const uint16_t group = LoadLE16(field + at), element = LoadLE16(field + at + 2);
    const uint32_t n = LoadLE32(field + at + 4);
    at += 8;
    if (group != 0xFFFE) return false;
    if (element == 0xE0DD) return delimited && n == 0 && at == length;
    if (element != 0xE000 || (n & 1) || n > length - at) return false;
    items.emplace_back(field + at, field + at + n);
    at += n;
  }
  return !delimited && at == length;
}

// The pixel values of a file after DCMTK has decoded it, as little-endian
// bytes; empty when DCMTK cannot decode it.
Bytes DecodedPixels(const std::string& path) {
  DcmFileFormat file;
  if (file.loadFile(path.c_str()).bad()) return Bytes();
  DcmDataset* data = file.getDataset();
  if (data->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).bad()) return Bytes();
  DcmElement* pixels = nullptr;
  if (data->findAndGetElement(DCM_PixelData, pixels).bad()) return Bytes();
  Uint8* bytes = nullptr;
  if (pixels->getUint8Array(bytes).bad() || !bytes) return Bytes();
  return Bytes(bytes, bytes + pixels->getLength());
}

// The fragments of an encapsulated file after its offset table, joined.
Bytes Fragments(const std::string& path) {
  DcmFileFormat file;
  if (file.loadFile(path.c_str()).bad()) return Bytes();
  DcmDataset* data = file.getDataset();
  DcmPixelData* pixels = nullptr;
  DcmElement* element = nullptr;
  if (data->findAndGetElement(DCM_PixelData, element).bad()) return Bytes();
  pixels = static_cast<DcmPixelData*>(element);
  DcmPixelSequence* sequence = nullptr;
  E_TransferSyntax xfer = data->getOriginalXfer();
  if (pixels->getEncapsulatedRepresentation(xfer, nullptr, sequence).bad() || !sequence) return Bytes();
  Bytes joined;
  for (unsigned long i = 1; i < sequence->card(); ++i) {
    DcmPixelItem* item = nullptr;
    Uint8* bytes = nullptr;
    if (sequence->getItem(item, i).bad() || item->getUint8Array(bytes).bad()) return Bytes();
    if (bytes) joined.insert(joined.end(), bytes, bytes + item->getLength());
  }
  return joined;
}

std::set<std::string> ErrorLines(const std::string& report) {
  std::set<std::string> errors;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);)
    if (line.find("Error") != std::string::npos) errors.insert(line);
  return errors;
}

struct Road {
  std::string name;
  bool accepted = false;   // the readers took every frame
  std::string outcome;     // what happened after
};

class FullRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Some samples are odd on purpose; DCMTK's remarks on them are not ours to check.
    OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
    DJDecoderRegistration::registerCodecs();
    DcmRLEDecoderRegistration::registerCodecs();
  }
  static void TearDownTestSuite() {
    DJDecoderRegistration::cleanup();
    DcmRLEDecoderRegistration::cleanup();
  }
  TestSupport::TempFolder folder_{"inverter-road"};
};

// Runs one sample through the road; fills `road`. Expectations on the
// accepted samples are checked here.
void RunSample(const std::string& source, const TestSupport::TempFolder& folder, Road& road) {
  const std::string name = std::filesystem::path(source).filename().string();
  road.name = name;
  DcmFileFormat original;
  if (original.loadFile(source.c_str()).bad()) return;
  DcmDataset* data = original.getDataset();
  DcmElement* pixelElement = nullptr;
  if (data->findAndGetElement(DCM_PixelData, pixelElement).bad()) return;
  const E_TransferSyntax xfer = data->getOriginalXfer();
  const TRANSFER_SYNTAX syntax = PixelTest::SyntaxOfUid(DcmXfer(xfer).getXferID());
  if (syntax == INVALID_TRANSFER_SYNTAX) return;

  ModalityTest::ImageStudy image({});
  StudyDoc::XmlStudy& study = image.study;
  FillStudy(*data, study, DcmXfer(xfer).getXferID());
  uint32_t rows = 0, columns = 0, bitsAllocated = 0, frames = 1;
  rows = std::stoul("0" + image.Get("00280010"));
  columns = std::stoul("0" + image.Get("00280011"));
  bitsAllocated = std::stoul("0" + image.Get("00280100"));
  const bool multiFrame = image.Has("00280008");
  if (multiFrame) frames = std::stoul("0" + image.Get("00280008"));
  const std::string photometric = image.Get("00280004");
  const int planes = photometric == "MONOCHROME1" || photometric == "MONOCHROME2" || photometric == "PALETTE COLOR"
                         ? 1
                         : 3;
  if (rows == 0 || columns == 0 || frames == 0) return;

  // What the readers read: the file itself (encapsulated data in place) or
  // the native value as DCMTK hands it over (little endian).
  bool lossless = true;
  const bool encapsulated = DICOMReader::TSisEncapsulated(syntax, lossless);
  Bytes readerInput;
  int64_t start = 0;
  if (encapsulated) {
    readerInput = TestSupport::ReadFileBytes(source);
    uint32_t valueLength = 0;
    start = static_cast<int64_t>(PixelTestSupport::PixelDataValue(readerInput, valueLength));
  } else {
    Uint8* bytes = nullptr;
    if (bitsAllocated > 8) {
      Uint16* words = nullptr;
      pixelElement->getUint16Array(words);
      bytes = reinterpret_cast<Uint8*>(words);
    } else {
      pixelElement->getUint8Array(bytes);
    }
    if (!bytes) return;
    readerInput.assign(bytes, bytes + pixelElement->getLength());
  }
  PixelTestSupport::MemoryFile input(readerInput);
  // Native values come from DCMTK in little-endian order, whatever the
  // file's syntax: the readers are told so.
  const TRANSFER_SYNTAX readerSyntax =
      !encapsulated && DICOMReader::TSisBigEndian(syntax) ? EXPLICIT_LITTLE_ENDIAN : syntax;
  const uint64_t frameBytes = static_cast<uint64_t>(rows) * columns * ((bitsAllocated + 7) / 8) * planes;

  // Read, pre-process and code every frame.
  std::vector<Bytes> coded;
  for (uint32_t k = 0; k < frames; ++k) {
    DynamicEncodeMgr encoder(static_cast<int>(rows), static_cast<int>(columns), planes);
    std::unique_ptr<DICOMReader> reader =
        FormatReaderFactory::CreateDICOMReader(study, &encoder, input.file, readerSyntax);
    if (!reader) return;
    reader->SetPixelDataStartLocation(start);
    if (!encapsulated) std::fseek(input.file, static_cast<long>(k * frameBytes), SEEK_SET);
    reader->SetFrame(static_cast<int>(k));
    if (reader->ReadPixelData() != 1) return;
    Calpeno::auto_ptr<ModalityProcessor> processor =
        multiFrame ? ModalityProcessorFactory::CreateMFModalityProcessor(study)
                   : ModalityProcessorFactory::CreateModalityProcessor(study);
    ASSERT_NE(processor.get(), nullptr) << name;
    processor->SetEM(&encoder);
    ASSERT_EQ(processor->PreProcess(), 1) << name;
    const int format = encoder.GetiFormat();
    if (format >= CommonCodecMgr::COLOR_JPEG) {
      StaticEncodeMgr kept(static_cast<int>(rows), static_cast<int>(columns), planes);
      const uint32_t length = encoder.GetpbdataCodedLengthInBytes();
      kept.CreatepbData(length, length);
      std::memcpy(kept.Getpbdata(), encoder.Getpbdata(), length);
      kept.SetiFormat(static_cast<CommonCodecMgr::ImageFormat>(format));
      kept.ProcessFromCanonicalForm();
      uint32_t codedLength = 0;
      const uint8_t* bytes = kept.GetProcessedDataToStore(codedLength);
      coded.emplace_back(bytes, bytes + codedLength);
    } else {
      coded.push_back(ModalityTest::Code(encoder));
    }
  }
  road.accepted = true;

  // Invert into a Pixel Data field.
  TRANSFER_SYNTAX outputSyntax = syntax;
  Bytes field, offsetTable;
  if (!multiFrame) {
    VexelonInverter inverter(coded[0].data(), static_cast<uint32_t>(coded[0].size()), study, outputSyntax);
    ASSERT_EQ(inverter.Execute(), 1) << name;
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    inverter.DICOMPixelFieldData(bytes, length);
    field.assign(bytes, bytes + length);
  } else {
    VexelonMultiFrameInverter inverter(study, outputSyntax);
    field.assign(inverter.RequiredTotalBufferSizeForInversion(), 0);
    inverter.SetInversionBuffer(field.data(), static_cast<uint32_t>(field.size()));
    uint32_t written = 0;
    for (uint32_t k = 0; k < frames; ++k) {
      inverter.SetDataBuffer(coded[k].data(), static_cast<uint32_t>(coded[k].size()));
      ASSERT_EQ(inverter.DecodeDICOMPixelFieldData(written), static_cast<int>(frames - k - 1)) << name;
    }
    field.resize(written);
    const uint8_t* table = nullptr;
    uint32_t tableLength = 0;
    ASSERT_TRUE(inverter.DICOMPixelFieldHeader(table, tableLength, false)) << name;
    offsetTable.assign(table, table + tableLength);
  }

  // Write the Part-10 file with DCMTK: the original's attributes, the pixel
  // module as the study document now says, the rebuilt field.
  bool outputLossless = true;
  const bool outputEncapsulated = DICOMReader::TSisEncapsulated(outputSyntax, outputLossless);
  DcmFileFormat output(original);
  DcmDataset* out = output.getDataset();
  for (const DcmTagKey& tag : {DCM_PhotometricInterpretation, DCM_PlanarConfiguration, DCM_HighBit,
                               DCM_PixelRepresentation, DCM_PixelPaddingValue, DCM_PixelPaddingRangeLimit,
                               DCM_WindowCenter, DCM_WindowWidth}) {
    if (!image.Has(KeyOf(tag).c_str())) {
      out->findAndDeleteElement(tag);
      continue;
    }
    const std::string value = image.Get(KeyOf(tag).c_str());
    if (tag == DCM_PixelPaddingValue || tag == DCM_PixelPaddingRangeLimit) {
      // US or SS as the pixel representation says.
      out->findAndDeleteElement(tag);
      DcmElement* element = image.Get("00280103") == "0"
                                ? static_cast<DcmElement*>(new DcmUnsignedShort(DcmTag(tag, EVR_US)))
                                : static_cast<DcmElement*>(new DcmSignedShort(DcmTag(tag, EVR_SS)));
      element->putString(value.c_str());
      out->insert(element, true);
    } else {
      out->putAndInsertString(tag, value.c_str());
    }
  }
  DcmPixelData* pixels = new DcmPixelData(DCM_PixelData);
  if (outputEncapsulated) {
    std::vector<Bytes> items;
    if (multiFrame) {
      std::vector<Bytes> table;
      ASSERT_TRUE(SplitItems(offsetTable.data(), offsetTable.size(), table, false)) << name;
      ASSERT_EQ(table.size(), 1u) << name;
      items.push_back(table[0]);
      ASSERT_TRUE(SplitItems(field.data(), field.size(), items, false)) << name;
    } else {
      ASSERT_TRUE(SplitItems(field.data(), field.size(), items, true)) << name;
    }
    DcmPixelSequence* sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
    for (const Bytes& item : items) {
      DcmPixelItem* pixelItem = new DcmPixelItem(DCM_PixelItemTag);
      pixelItem->putUint8Array(item.data(), static_cast<unsigned long>(item.size()));
      sequence->insert(pixelItem);
    }
    pixels->putOriginalRepresentation(outputSyntax == syntax ? xfer : EXS_LittleEndianExplicit, nullptr, sequence);
  } else if (bitsAllocated > 8) {
    pixels->setVR(EVR_OW);
    pixels->putUint16Array(reinterpret_cast<const Uint16*>(field.data()), static_cast<unsigned long>(field.size() / 2));
  } else {
    pixels->setVR(EVR_OB);
    pixels->putUint8Array(field.data(), static_cast<unsigned long>(field.size()));
  }
  out->insert(pixels, true);
  const std::string written = folder / ("out-" + name);
  // The inverters keep the syntax or turn it into explicit VR little endian.
  const E_TransferSyntax outputXfer = outputSyntax == syntax ? xfer : EXS_LittleEndianExplicit;
  ASSERT_TRUE(output.saveFile(written.c_str(), outputXfer).good()) << name;

  // The tools accept it.
  const Platform::ProcessResult dump = TestSupport::Run({"dcmdump", "-q", written});
  EXPECT_TRUE(dump.Succeeded()) << name << "\n" << dump.output;
  const std::set<std::string> before = ErrorLines(TestSupport::Run({"dciodvfy", source}).output);
  const Platform::ProcessResult verify = TestSupport::Run({"dciodvfy", written});
  for (const std::string& error : ErrorLines(verify.output))
    EXPECT_TRUE(before.count(error)) << name << ": dciodvfy reports a new error: " << error;
  const std::string decompressed = folder / ("dj-" + name);
  const Platform::ProcessResult jpeg = TestSupport::Run({"dcmdjpeg", written, decompressed});
  const bool jpegSyntax = outputSyntax >= JPEG_BASELINE && outputSyntax <= JPEG_LOSSLESS_HIER_14;
  if (jpegSyntax || !outputEncapsulated) {
    EXPECT_TRUE(jpeg.Succeeded()) << name << "\n" << jpeg.output;
  }

  // The pixels: the kept stream unchanged, or the decoded values equal.
  if (outputEncapsulated) {
    EXPECT_EQ(Fragments(written), Fragments(source)) << name;
    road.outcome = "kept stream";
  } else {
    std::string reference = source;
    if (name == "MR_small_jp2klossless.dcm" || name == "MR_small_jpeg_ls_lossless.dcm")
      reference = kSamples + "MR_small.dcm";  // the same image, native
    Bytes expected = DecodedPixels(reference);
    // Bytes beyond the frames (an odd original padded further) are not pixels.
    if (expected.size() > frameBytes * frames) expected.resize(frameBytes * frames);
    if (expected.empty()) {
      road.outcome = "native (reference not decodable)";
    } else {
      Bytes rebuilt = DecodedPixels(written);
      // A Part-10 writer pads an odd field with one byte.
      if (rebuilt.size() == expected.size() + 1 && (expected.size() & 1)) rebuilt.pop_back();
      EXPECT_EQ(rebuilt, expected) << name;
      road.outcome = "native, equal pixels";
    }
  }
}

}  // namespace

TEST_F(FullRoad, SampleFilesComeBackThroughTheInverters) {
  const struct {
    const char* name;
    const char* outcome;
  } samples[] = {
      {"CT_small.dcm", "native, equal pixels"},
      {"MR_small.dcm", "native, equal pixels"},
      {"MR_small_RLE.dcm", "native, equal pixels"},
      {"MR_small_bigendian.dcm", "native, equal pixels"},
      {"MR_small_implicit.dcm", "native, equal pixels"},
      {"MR_small_padded.dcm", "native, equal pixels"},
      {"MR_small_jp2klossless.dcm", "native, equal pixels"},
      {"MR_small_jpeg_ls_lossless.dcm", "not read"},  // JPEG-LS: refused by the readers
      {"JPEG-lossy.dcm", "kept stream"},
      {"JPGExtended.dcm", "kept stream"},
      {"JPEG2000.dcm", "kept stream"},
      {"SC_rgb_rle.dcm", "native, equal pixels"},
      {"SC_rgb_rle_2frame.dcm", "native, equal pixels"},
      {"SC_rgb_jpeg_dcmtk.dcm", "kept stream"},
      {"SC_rgb_small_odd.dcm", "native, equal pixels"},
      {"SC_ybr_full_422_uncompressed.dcm", "native, equal pixels"},
      {"ExplVR_BigEnd.dcm", "native, equal pixels"},
      {"image_dfl.dcm", "native, equal pixels"},
      {"liver_1frame.dcm", "native, equal pixels"},
      {"rtdose_1frame.dcm", "not read"},  // 32 bits allocated: refused by the readers
  };
  TestSupport::LogCapture log;
  for (const auto& sample : samples) {
    Road road;
    RunSample(kSamples + sample.name, folder_, road);
    EXPECT_EQ(road.accepted ? road.outcome : std::string("not read"), sample.outcome) << sample.name;
  }
}

// Samples DCMTK makes from the pydicom files: a two-frame image in JPEG
// baseline (kept frame by frame, with an offset table) and in lossless JPEG
// (decoded, so written native), and a lossless JPEG single frame.
TEST_F(FullRoad, JPEGFilesMadeByDCMTKComeBackThroughTheInverters) {
  const std::string raw = folder_ / "mf-raw.dcm";
  ASSERT_TRUE(TestSupport::Run({"dcmdrle", kSamples + "SC_rgb_rle_2frame.dcm", raw}).Succeeded());
  const struct {
    std::vector<std::string> make;
    const char* name;
    const char* outcome;
  } samples[] = {
      {{"dcmcjpeg", "+eb", raw}, "mf-baseline.dcm", "kept stream"},
      {{"dcmcjpeg", "+el", raw}, "mf-lossless.dcm", "native, equal pixels"},
      {{"dcmcjpeg", "+el", kSamples + "CT_small.dcm"}, "ct-lossless.dcm", "native, equal pixels"},
  };
  TestSupport::LogCapture log;
  for (const auto& sample : samples) {
    std::vector<std::string> make = sample.make;
    make.push_back(folder_ / sample.name);
    ASSERT_TRUE(TestSupport::Run(make).Succeeded()) << sample.name;
    Road road;
    RunSample(folder_ / sample.name, folder_, road);
    EXPECT_EQ(road.accepted ? road.outcome : std::string("not read"), sample.outcome) << sample.name;
  }
}
