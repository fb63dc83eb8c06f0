/*
 * Rebuilds DICOM pixel bytes from coded images, either a whole single-frame field at once or a
 * multi-frame field frame by frame. Both inverters go through DecodeAndWrite, which reads the
 * format from the header, picks a decoder, decodes, has the modality processor undo the
 * pre-processing and lets the writer leave the bytes in the decoder's buffer. The inverters then
 * copy, wrap or hand on those bytes according to two questions: was the image kept as a JPEG or
 * JPEG 2000 stream, and is the transfer syntax encapsulated? The study document and the transfer
 * syntax are references to the caller's objects, so a change made here is seen by the caller. For
 * several frames, the output buffer and a coded frame must be set before a decode, and frames are
 * expected in ascending order.
 */
#include "vexelon/Transform/VexelonInverter.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "platform/Log.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/Transform/CodecMgr/DynamicDecodeMgr.h"
#include "vexelon/Transform/CodecMgr/StaticDecodeMgr.h"
#include "vexelon/Transform/DICOMFormatReaders.h"
#include "vexelon/Transform/DICOMFormatWriters.h"
#include "vexelon/Transform/DICOMTagKeys.h"
#include "vexelon/Transform/Internals/StudyAttributes.h"
#include "vexelon/Transform/ModalityProcessors.h"
#include "vexelon/Transform/VqkImageHeader.h"

namespace {

const char* const kExplicitLittleEndianUid = "1.2.840.10008.1.2.1";

// Item and sequence-delimiter tags as they lie in little-endian data.
const uint16_t kItemGroup = 0xFFFE;
const uint16_t kItemElement = 0xE000;
const uint16_t kSequenceDelimiterElement = 0xE0DD;
// Two bytes of group, two of element and four of length; the size and offset sums below count on
// it.
const uint32_t kItemHeaderSize = 8;

// The largest Pixel Data value length (0xFFFFFFFF means undefined length).
const uint64_t kLargestField = 0xFFFFFFFEu;

// A range test on the enumerator order: a format placed between these two in CommonCodecMgr would
// count as a kept stream, which changes the decoder chosen and whether items are written.
bool IsKeptStream(int format) {
  return format >= CommonCodecMgr::COLOR_JPEG && format <= CommonCodecMgr::MONOCHROME_JPEG2000;
}

// 7 gives 8 and 8 stays 8. The lengths passed in come from a positive int, so the addition cannot
// wrap.
uint32_t Even(uint32_t n) { return n + (n & 1u); }

// Writes 8 bytes at `at` without a bounds check; the callers count them in the buffer size first.
void PutItemHeader(uint8_t* at, uint16_t element, uint32_t length) {
  StoreLE16(at, kItemGroup);
  StoreLE16(at + 2, element);
  StoreLE32(at + 4, length);
}

// The effective format of a coded image, or -1 when it has no header.
int FormatOf(const uint8_t* data, uint32_t length) {
  VqkImageHeader header;
  // Null data and a component too short for a header give the same -1, so callers need only one
  // test before they trust the format.
  if (!data || !header.ReadFrom(data, length)) return -1;
  return CommonCodecMgr::XlateFormat(header.m_version, header.m_imageFormat);
}

// The caller's variable and the document's Transfer Syntax UID must change together, otherwise the
// file would announce a syntax its pixel data does not have.
void SwitchToExplicitLittleEndian(StudyDoc::XmlStudy& study, TRANSFER_SYNTAX& syntax) {
  syntax = EXPLICIT_LITTLE_ENDIAN;
  study.addSingletonTag(DICOMTagKeys::TransferSyntaxUID, kExplicitLittleEndianUid, true);
}

// One frame decoded and written: the decoder that holds the bytes at the
// start of its coded-data buffer (made here when no shared one was given).
struct WrittenFrame {
  // Set only when no shared decoder was used. It is destroyed with this struct, and the bytes go
  // with it unless they were taken out before.
  std::unique_ptr<DecodeMgr> ownDecoder;
  // Not owning: points at ownDecoder or at the caller's shared decoder, and is the one to use in
  // both cases.
  DecodeMgr* decoder = nullptr;
  int format = -1;
  // The writer's byte count, set only when DecodeAndWrite succeeds, and then at least 1.
  uint32_t length = 0;
};

// The decoder of a coded image of format `out.format`: the caller's shared
// one of its kind, else one of the image's own.
void ChooseDecoder(const SharedDynamicDecodeMgr& dynamicDecoder, const SharedStaticDecodeMgr& staticDecoder,
                   WrittenFrame& out) {
  // Kept streams go to the static decoder and the other formats to the dynamic one. A shared
  // decoder of the wrong kind is not used: an inverter given only a dynamic one still makes its
  // own static decoder for a JPEG image.
  if (IsKeptStream(out.format)) {
    if (staticDecoder.get()) {
      out.decoder = staticDecoder.get();
    } else {
      out.ownDecoder.reset(new StaticDecodeMgr());
      out.decoder = out.ownDecoder.get();
    }
  } else if (dynamicDecoder.get()) {
    out.decoder = dynamicDecoder.get();
  } else {
    out.ownDecoder.reset(new DynamicDecodeMgr());
    out.decoder = out.ownDecoder.get();
  }
}

// A modality LUT the processor holds is inverted with the map the coded
// image carries, or ignored when it carries none. False, logged, when the
// inversion fails.
bool PrepareModalityLUT(const char* who, StudyDoc::XmlStudy& study, ModalityProcessor& processor,
                        DecodeMgr& decoder) {
  // The cast gives null for a processor that is not a MonoModalityProcessor; there is then no LUT
  // to invert and the function answers true.
  MonoModalityProcessor* mono = dynamic_cast<MonoModalityProcessor*>(&processor);
  VexelonDICOMLUT* lut = mono ? mono->GetModalityLUT() : nullptr;
  if (StudyAttributes::Has(study, DICOMTagKeys::ModalityLUTSequence) && lut) {
    if (decoder.ModalityLUTInversionMapPresent()) {
      // The map has to be loaded from the decoder before InvertLUT, which works on what the LUT
      // then holds.
      decoder.InitModalityLUTForInversion(*lut);
      try {
        lut->InvertLUT(false);
      } catch (const std::exception& e) {
        CALPENO_LOG(LM_ERROR, "%C: Standard Exception: %C.\n", who, e.what());
        return false;
      }
    } else if (!mono->ModalityLUTIgnored()) {
      // Values coded as stored (the LUT was not applied): nothing to undo.
      CALPENO_LOG(LM_WARNING,
                  "%C: the coded image holds no modality-LUT inversion map; its values are taken as stored.\n", who);
      mono->IgnoreModalityLUT();
    }
  }
  return true;
}

// Decodes a coded image, undoes the pre-processing and writes the DICOM
// pixel bytes of frame `frame` (-1: a single-frame image). False, logged
// under `who`, on any failure.
bool DecodeAndWrite(const char* who, const uint8_t* data, uint32_t length, StudyDoc::XmlStudy& study,
                    const SharedDynamicDecodeMgr& dynamicDecoder, const SharedStaticDecodeMgr& staticDecoder,
                    int frame, WrittenFrame& out) {
  out.format = FormatOf(data, length);
  if (out.format < 0) {
    CALPENO_LOG(LM_ERROR, "%C: the coded image is shorter than its header.\n", who);
    return false;
  }
  // Relies on out.format being set, since the format alone decides the kind of decoder.
  ChooseDecoder(dynamicDecoder, staticDecoder, out);
  // Only exceptions derived from std::exception become a logged false; others pass through to the
  // caller of the inverter.
  try {
    out.decoder->ProcessToCanonicalForm(data, length);
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "%C: Standard Exception: %C.\n", who, e.what());
    return false;
  }

  // The presence of Number of Frames decides, not its value: an image that states one frame still
  // gets the multi-frame processor.
  Calpeno::auto_ptr<ModalityProcessor> processor =
      StudyAttributes::Has(study, DICOMTagKeys::NumberOfFrames)
          ? ModalityProcessorFactory::CreateMFModalityProcessor(study)
          : ModalityProcessorFactory::CreateModalityProcessor(study);
  if (!processor.get()) {
    CALPENO_LOG(LM_ERROR, "%C: Failed to create a Processor.\n", who);
    return false;
  }
  processor->SetDM(out.decoder);

  // Comes after the decode, which supplies the inversion map, and before InitForInversion, so that
  // the processor starts with a LUT that is already inverted or ignored.
  if (!PrepareModalityLUT(who, study, *processor, *out.decoder)) return false;

  std::unique_ptr<DICOMWriter> writer(
      FormatWriterFactory::CreateDICOMWriter(study, out.decoder, INVALID_TRANSFER_SYNTAX));
  if (!writer) {
    CALPENO_LOG(LM_ERROR, "%C: Failed to create a Writer.\n", who);
    return false;
  }
  if (frame >= 0) writer->SetFrame(frame);
  // InvertPreProcess runs only if InitForInversion answered 1. Both must come before
  // WritePixelData, which would otherwise write values that still carry the pre-processing.
  if (processor->InitForInversion() != 1 || processor->InvertPreProcess() != 1) {
    CALPENO_LOG(LM_ERROR, "%C: the modality processor could not undo the pre-processing.\n", who);
    return false;
  }
  int written = 0;
  try {
    written = writer->WritePixelData();
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "%C: Standard Exception: %C.\n", who, e.what());
    return false;
  }
  // Rejecting 0 as well as negative counts guarantees a length of at least 1, which the frame
  // merging further down needs when it subtracts one byte.
  if (written <= 0) {
    CALPENO_LOG(LM_ERROR, "%C: the writer wrote no pixel data for image format %d.\n", who, out.format);
    return false;
  }
  out.length = static_cast<uint32_t>(written);
  return true;
}

}  // namespace

// --- VexelonInverter ---

VexelonInverter::VexelonInverter(const uint8_t* codedData, uint32_t length, StudyDoc::XmlStudy& study,
                                 TRANSFER_SYNTAX& syntax)
    : data_(codedData), length_(length), study_(study), syntax_(syntax), result_(nullptr), resultLength_(0),
      done_(false) {}

VexelonInverter::VexelonInverter(const uint8_t* codedData, uint32_t length, StudyDoc::XmlStudy& study,
                                 TRANSFER_SYNTAX& syntax, const SharedDynamicDecodeMgr& dynamicDecoder)
    : VexelonInverter(codedData, length, study, syntax) {
  dynamicDecoder_ = dynamicDecoder;
}

VexelonInverter::VexelonInverter(const uint8_t* codedData, uint32_t length, StudyDoc::XmlStudy& study,
                                 TRANSFER_SYNTAX& syntax, const SharedDynamicDecodeMgr& dynamicDecoder,
                                 const SharedStaticDecodeMgr& staticDecoder)
    : VexelonInverter(codedData, length, study, syntax) {
  dynamicDecoder_ = dynamicDecoder;
  staticDecoder_ = staticDecoder;
}

// The source gives up its result and returns to the state before Execute, so its
// DICOMPixelFieldData leaves the outputs alone. The coded data, study document, syntax and shared
// decoders remain common to both objects.
VexelonInverter::VexelonInverter(VexelonInverter& source)
    : data_(source.data_), length_(source.length_), study_(source.study_), syntax_(source.syntax_),
      dynamicDecoder_(source.dynamicDecoder_), staticDecoder_(source.staticDecoder_),
      ownedResult_(source.ownedResult_), result_(source.result_), resultLength_(source.resultLength_),
      done_(source.done_) {
  source.result_ = nullptr;
  source.resultLength_ = 0;
  source.done_ = false;
}

// Defined here because the header only forward-declares the decoder classes, and deleting one
// needs its complete type.
VexelonInverter::~VexelonInverter() = default;

// Decodes, then settles four cases. Kept stream and encapsulated syntax: wrapped in items. Kept
// stream and native syntax: refused. Decoded pixels and encapsulated syntax: the syntax is
// switched to native. Decoded pixels and native syntax: passed on as they are.
int VexelonInverter::Execute() {
  static const char* const who = "VexelonInverter::Execute";
  // Cleared first, so that a failed second run does not offer the earlier result, whose bytes may
  // lie in a shared decoder's buffer that has been overwritten since.
  done_ = false;
  WrittenFrame frame;
  if (!DecodeAndWrite(who, data_, length_, study_, dynamicDecoder_, staticDecoder_, -1, frame)) return 0;

  const bool kept = IsKeptStream(frame.format);
  // Needed only as an output argument; the single-frame path does not depend on it.
  bool lossless = true;
  const bool encapsulated = DICOMReader::TSisEncapsulated(syntax_, lossless);
  if (!encapsulated && kept) {
    CALPENO_LOG(LM_ERROR,
                "%C: the image was kept as a compressed stream (format %d), which a native transfer syntax cannot "
                "carry.\n",
                who, frame.format);
    return 0;
  }

  // The result: taken out of a decoder of our own, referenced in a shared one.
  CommonCodecMgr::ByteArray owned;
  const uint8_t* bytes = nullptr;
  if (frame.ownDecoder) {
    // The buffer must leave the decoder, because ownDecoder is destroyed when this function
    // returns.
    owned.reset(frame.decoder->Getpbdata(true));
    bytes = owned.get();
  } else {
    bytes = frame.decoder->Getpbdata(false);
  }
  uint32_t length = frame.length;

  if (encapsulated && kept) {
    // Only a kept stream goes into items: an empty offset table, the stream
    // in one item of even length, the delimiter.
    const uint32_t itemLength = Even(length);
    // For a stream of 1001 bytes: item length 1002 plus three headers of 8 gives 1026. The sum is
    // made in 64 bits, so it cannot wrap before it is compared with the limit.
    const uint64_t total = static_cast<uint64_t>(itemLength) + 3 * kItemHeaderSize;
    if (total > kLargestField) {
      CALPENO_LOG(LM_ERROR, "%C: a stream of %u bytes does not fit one Pixel Data field.\n", who, length);
      return 0;
    }
    CommonCodecMgr::ByteArray field(new (std::nothrow) uint8_t[total]);
    if (!field.get()) {
      CALPENO_LOG(LM_ERROR, "%C: no memory for the encapsulated field of %u bytes.\n", who,
                  static_cast<uint32_t>(total));
      return 0;
    }
    uint8_t* at = field.get();
    PutItemHeader(at, kItemElement, 0);
    PutItemHeader(at + kItemHeaderSize, kItemElement, itemLength);
    std::memcpy(at + 2 * kItemHeaderSize, bytes, length);
    // The pad byte of an odd stream. With 1001 bytes the stream starts at 16, the pad lies at 1017
    // and the delimiter at 1018 to 1025, the end of the field.
    if (itemLength != length) at[2 * kItemHeaderSize + length] = 0;
    PutItemHeader(at + 2 * kItemHeaderSize + itemLength, kSequenceDelimiterElement, 0);
    // Must follow the memcpy: when the decoder was our own, `bytes` points into the buffer that
    // this reset frees.
    owned.reset(field.release());
    bytes = owned.get();
    length = static_cast<uint32_t>(total);
  } else if (encapsulated) {
    // Decoded pixels: written native, and the document says so.
    SwitchToExplicitLittleEndian(study_, syntax_);
  }

  // The members change only here, after the last failure exit. ownedResult_ becomes empty when the
  // bytes lie in a shared decoder, and result_ then depends on that decoder's buffer.
  ownedResult_.reset(owned.release());
  result_ = bytes;
  resultLength_ = length;
  done_ = true;
  return 1;
}

void VexelonInverter::DICOMPixelFieldData(const uint8_t*& data, uint32_t& length) const {
  if (!done_) return;
  data = result_;
  length = resultLength_;
}

// Works from the header alone, without a decode, and changes the study document in place. A second
// call on an old companded component would shift the window values again.
int VexelonInverter::CheckTags() {
  VqkImageHeader header;
  if (!data_ || !header.ReadFrom(data_, length_)) return 0;
  const int format = CommonCodecMgr::XlateFormat(header.m_version, header.m_imageFormat);
  // Both JPEG formats leave before a tag is touched; JPEG 2000 components go on.
  if (format == CommonCodecMgr::COLOR_JPEG || format == CommonCodecMgr::MONOCHROME_JPEG) return 0;
  int result = 0;

  uint32_t bitsStored = 0, highBit = 0;
  // Bits Stored 12 gives High Bit 11, also when High Bit was absent. The test for at least 1 keeps
  // the unsigned subtraction from wrapping. This correction alone leaves the answer at 0.
  if (StudyAttributes::ReadUnsigned(study_, DICOMTagKeys::BitsStored, bitsStored) && bitsStored >= 1 &&
      (!StudyAttributes::ReadUnsigned(study_, DICOMTagKeys::HighBit, highBit) || highBit != bitsStored - 1))
    StudyAttributes::WriteDecimal(study_, DICOMTagKeys::HighBit, bitsStored - 1);

  if (StudyAttributes::Has(study_, DICOMTagKeys::PixelPaddingValue)) {
    study_.eraseSingletonTag(DICOMTagKeys::PixelPaddingValue);
    study_.eraseSingletonTag(DICOMTagKeys::PixelPaddingRangeLimit);
    result = 1;
  }

  if (header.m_version < VqkImageHeader::VERSION_3_0) {
    uint32_t fieldLength = 0;
    const uint8_t* field =
        VqkImageHeader::GetTaggedComponent(fieldLength, VqkImageHeader::TAG_PREPROCESSING, data_, length_);
    // The first byte of the pre-processing component is the number of levels; a missing or empty
    // component counts as 0, and the window stays as it is.
    const int compandLevels = field && fieldLength >= 1 ? field[0] : 0;
    if (compandLevels > 0) {
      for (const char* key : {DICOMTagKeys::WindowCenter, DICOMTagKeys::WindowWidth}) {
        // Window values are decimal strings; whole numbers (signed) are shifted.
        int64_t value = 0;
        // A window value that cannot be read this way is left unchanged, and the other one is
        // still handled.
        if (!StudyAttributes::ReadDecimal(study_, key, value)) continue;
        // With 2 levels a center of 1000 becomes 250 and -1000 becomes -250. The level byte can
        // reach 255, but shifting a 64-bit value by 64 or more is undefined, so from 63 on the
        // result is written directly: -1 for negative values, 0 for the rest.
        StudyAttributes::WriteDecimal(study_, key, compandLevels >= 63 ? (value < 0 ? -1 : 0) : value >> compandLevels);
        result = 1;
      }
    }
  }
  return result;
}

// --- VexelonMultiFrameInverter ---

VexelonMultiFrameInverter::VexelonMultiFrameInverter(StudyDoc::XmlStudy& study, TRANSFER_SYNTAX& syntax)
    : study_(study), syntax_(syntax), framesLeft_(0), frames_(0), encapsulated_(false), frameData_(nullptr),
      frameLength_(0), offsetTableSize_(0), frameNumber_(0), bufferStart_(nullptr), writePosition_(nullptr),
      bufferEnd_(nullptr), ready_(false), rows_(0), columns_(0), bitsAllocated_(0), frameSize_(0), totalSize_(0),
      firstFormat_(-1) {
  // Runs before the other constructors assign their shared decoders, so Initialize must not use a
  // decoder.
  Initialize();
}

VexelonMultiFrameInverter::VexelonMultiFrameInverter(StudyDoc::XmlStudy& study, TRANSFER_SYNTAX& syntax,
                                                     const SharedDynamicDecodeMgr& dynamicDecoder)
    : VexelonMultiFrameInverter(study, syntax) {
  dynamicDecoder_ = dynamicDecoder;
}

VexelonMultiFrameInverter::VexelonMultiFrameInverter(StudyDoc::XmlStudy& study, TRANSFER_SYNTAX& syntax,
                                                     const SharedDynamicDecodeMgr& dynamicDecoder,
                                                     const SharedStaticDecodeMgr& staticDecoder)
    : VexelonMultiFrameInverter(study, syntax) {
  dynamicDecoder_ = dynamicDecoder;
  staticDecoder_ = staticDecoder;
}

// The source keeps its counters and buffer pointers, so both objects point into the same output
// area; go on decoding with only one of them.
VexelonMultiFrameInverter::VexelonMultiFrameInverter(VexelonMultiFrameInverter& source)
    : study_(source.study_), syntax_(source.syntax_), dynamicDecoder_(source.dynamicDecoder_),
      staticDecoder_(source.staticDecoder_), framesLeft_(source.framesLeft_), frames_(source.frames_),
      encapsulated_(source.encapsulated_), frameData_(source.frameData_), frameLength_(source.frameLength_),
      offsetTable_(source.offsetTable_), offsetTableSize_(source.offsetTableSize_),
      frameNumber_(source.frameNumber_), bufferStart_(source.bufferStart_), writePosition_(source.writePosition_),
      bufferEnd_(source.bufferEnd_), ready_(source.ready_), rows_(source.rows_), columns_(source.columns_),
      bitsAllocated_(source.bitsAllocated_), frameSize_(source.frameSize_), totalSize_(source.totalSize_),
      firstFormat_(source.firstFormat_) {}

VexelonMultiFrameInverter::~VexelonMultiFrameInverter() = default;

// Works out the sizes the caller needs for its buffer and prepares the offset table. It cannot
// return an error: a failure shows as a frame size of 0, which keeps SetInversionBuffer from
// becoming ready.
void VexelonMultiFrameInverter::Initialize() {
  static const char* const who = "VexelonMultiFrameInverter::VexelonMultiFrameInverter";
  const bool haveAttributes = StudyAttributes::ReadUnsigned(study_, DICOMTagKeys::NumberOfFrames, frames_) &&
                              StudyAttributes::ReadUnsigned(study_, DICOMTagKeys::Rows, rows_) &&
                              StudyAttributes::ReadUnsigned(study_, DICOMTagKeys::Columns, columns_) &&
                              StudyAttributes::ReadUnsigned(study_, DICOMTagKeys::BitsAllocated, bitsAllocated_);
  // The remaining count is signed, so a larger Number of Frames is cut to INT32_MAX; frames_ keeps
  // the full value.
  framesLeft_ = static_cast<int>(std::min<uint32_t>(frames_, INT32_MAX));
  bool lossless = true;
  encapsulated_ = DICOMReader::TSisEncapsulated(syntax_, lossless);
  // Decided before the sizes are computed, since items and an offset table are counted only for an
  // encapsulated field. A lossy encapsulated syntax stays as it is.
  if (encapsulated_ && lossless && !StudyAttributes::Has(study_, DICOMTagKeys::LosslessStreamKept)) {
    // Frames under a lossless syntax were decoded, not kept: they go native.
    SwitchToExplicitLittleEndian(study_, syntax_);
    encapsulated_ = false;
  }
  const ACE_CString photometric = study_.getSingletonTagAsString(DICOMTagKeys::PhotometricInterpretation);
  const uint64_t samples = photometric == "MONOCHROME1" || photometric == "MONOCHROME2" ? 1 : 3;
  // Bits are rounded up to whole bytes: 12 bits take 2. A monochrome frame of 512 x 512 at 16 bits
  // needs 524288 bytes; one of 3 x 3 at 8 bits needs 9, made even to 10.
  uint64_t frameSize = static_cast<uint64_t>((bitsAllocated_ + 7) >> 3) * samples * columns_ * rows_;
  frameSize += frameSize & 1u;
  const uint64_t tableSize = encapsulated_ ? static_cast<uint64_t>(frames_) * 4 + kItemHeaderSize : 0;
  // Ten encapsulated frames of 524288 bytes: 10 x 524296 plus a table of 48 gives 5243008. The
  // sequence delimiter is not part of this total, as this class does not write one.
  const uint64_t total =
      encapsulated_ ? (frameSize + kItemHeaderSize) * frames_ + tableSize : frameSize * frames_;
  if (!haveAttributes || frames_ == 0 || frameSize == 0 || total > kLargestField || frameSize > kLargestField) {
    CALPENO_LOG(LM_ERROR,
                "%C: Number of Frames (%C), Rows (%C), Columns (%C) and Bits Allocated (%C) do not describe a "
                "Pixel Data field of at most 4 GiB.\n",
                who, study_.getSingletonTagAsString(DICOMTagKeys::NumberOfFrames).c_str(),
                study_.getSingletonTagAsString(DICOMTagKeys::Rows).c_str(),
                study_.getSingletonTagAsString(DICOMTagKeys::Columns).c_str(),
                study_.getSingletonTagAsString(DICOMTagKeys::BitsAllocated).c_str());
    frameSize_ = totalSize_ = offsetTableSize_ = 0;
    return;
  }
  frameSize_ = static_cast<uint32_t>(frameSize);
  totalSize_ = static_cast<uint32_t>(total);
  offsetTableSize_ = static_cast<uint32_t>(tableSize);
  if (encapsulated_) {
    // The zero fill matters: the entry of frame 0 is never written later, and its offset is 0
    // because offsets count from the first item after the table.
    offsetTable_.reset(new uint8_t[offsetTableSize_]());
    PutItemHeader(offsetTable_.get(), kItemElement, frames_ * 4);
  }
}

// Keeps only the pointer, so the bytes must stay valid until the frame has been decoded.
void VexelonMultiFrameInverter::SetDataBuffer(const uint8_t* codedData, uint32_t length) {
  frameData_ = codedData;
  frameLength_ = length;
}

// Moves the write position back to the start of the buffer but leaves the frame number and the
// remaining count alone; to begin a field again, set those too.
void VexelonMultiFrameInverter::SetInversionBuffer(uint8_t* buffer, uint32_t length) {
  bufferStart_ = writePosition_ = buffer;
  bufferEnd_ = buffer ? buffer + length : nullptr;
  // Asks for one native frame only; whether each further frame fits is checked when it is decoded.
  ready_ = buffer && frameSize_ > 0 && length >= frameSize_;
}

bool VexelonMultiFrameInverter::DICOMPixelFieldHeader(const uint8_t*& header, uint32_t& length, bool take) {
  header = offsetTable_.get();
  length = header ? offsetTableSize_ : 0;
  // Once the table is taken, later frames no longer fill in their offsets, and a further call
  // gives null and length 0. Take it after the last frame.
  if (take) offsetTable_.release();
  return framesLeft_ <= 0;
}

// Decodes one frame and appends it at the write position. The checks come first and the buffer,
// table and counters change only after the last of them, so a frame that fails can be tried again.
int VexelonMultiFrameInverter::DecodeDICOMPixelFieldData(uint32_t& written) {
  static const char* const who = "VexelonMultiFrameInverter::DecodeDICOMPixelFieldData";
  if (!ready_) {
    written = 0;
    CALPENO_LOG(LM_ERROR, "VexelonMultiFrameInverter::DecodeDICOMPixelFieldData: Not ready to decode.\n");
    return -1;
  }
  // Set before the remaining checks, so that a failed call reports the length reached by the
  // earlier frames.
  written = static_cast<uint32_t>(writePosition_ - bufferStart_);
  if (framesLeft_ <= 0 || frameNumber_ < 0 || static_cast<uint32_t>(frameNumber_) >= frames_) {
    CALPENO_LOG(LM_ERROR, "%C: frame %d is not one of the image's %u frames, or none is left.\n", who, frameNumber_,
                frames_);
    return -1;
  }
  const int format = FormatOf(frameData_, frameLength_);
  // The first readable header fixes the format for the whole image. A frame without a header gives
  // -1: as the first one it is rejected by DecodeAndWrite, later by the comparison here.
  if (firstFormat_ < 0) {
    firstFormat_ = format;
  } else if (format != firstFormat_) {
    CALPENO_LOG(LM_ERROR,
                "VexelonMultiFrameInverter::DecodeDICOMPixelFieldData: Inconsistent iFormat in multi frame image "
                "was %d, became %d\n",
                firstFormat_, format);
    return -1;
  }
  // The single-frame inverter would switch the syntax here. In this class the offset table and
  // sizes were laid out in the constructor, and earlier items may already be in the buffer, so the
  // frame is refused.
  if (encapsulated_ && format >= 0 && !IsKeptStream(format)) {
    CALPENO_LOG(LM_ERROR,
                "%C: frame %d was decoded to pixels (format %d), which belong in native pixel data, not in the "
                "items of an encapsulated transfer syntax.\n",
                who, frameNumber_, format);
    return -1;
  }

  WrittenFrame frame;
  if (!DecodeAndWrite(who, frameData_, frameLength_, study_, dynamicDecoder_, staticDecoder_, frameNumber_, frame))
    return -1;
  // The bytes may stay in the decoder, because `frame` lives until they have been copied below.
  const uint8_t* bytes = frame.decoder->Getpbdata(false);
  const uint32_t n = frame.length;
  const bool lastFrame = framesLeft_ == 1;

  // Packed frames of fewer than 8 bits share a byte with the frame before
  // when they start inside it: the writer leaves that byte's earlier bits 0.
  const uint64_t firstBit = static_cast<uint64_t>(frameNumber_) * rows_ * columns_ * bitsAllocated_;
  // Example: 1-bit frames of 3 x 5 pixels have 15 bits, so frame 1 starts at bit 15, the last bit
  // of byte 1, and shares that byte with frame 0. The position test keeps the merge from reaching
  // before the buffer when this is the first frame written to it.
  const bool merge = !encapsulated_ && bitsAllocated_ < 8 && firstBit % 8 != 0 && writePosition_ > bufferStart_;
  const uint32_t itemLength = encapsulated_ ? Even(n) : n;
  // A merged frame needs one byte less, as its first byte is already in the buffer; a 3-byte frame
  // then takes 2.
  uint64_t need = encapsulated_ ? kItemHeaderSize + static_cast<uint64_t>(itemLength) : n - (merge ? 1u : 0u);
  // A native field ends on an even length.
  const uint64_t nativeEnd = static_cast<uint64_t>(writePosition_ - bufferStart_) + need;
  // Only the end of the field is padded, not each frame: three frames of 9 bytes end at 27 and get
  // one zero byte, which fits the 3 x 10 bytes reserved.
  const bool padNative = !encapsulated_ && lastFrame && (nativeEnd & 1u);
  if (padNative) ++need;
  if (need > static_cast<uint64_t>(bufferEnd_ - writePosition_)) {
    CALPENO_LOG_ID(2108, LM_CRITICAL,
                   "VexelonMultiFrameInverter::DecodeDICOMPixelFieldData: Cannot write multiframe file - buffer "
                   "overrun at frame %d\n",
                   frameNumber_);
    return -1;
  }

  --framesLeft_;
  if (encapsulated_) {
    uint8_t* table = offsetTable_.get();
    const uint32_t k = static_cast<uint32_t>(frameNumber_);
    if (table && framesLeft_ > 0 && k + 1 < frames_) {
      // Each offset is the previous one plus a header and the even item length: items of 100 and
      // 60 bytes give 0, 108 and 176. Frame k must therefore have its own entry before it is
      // decoded, which holds when the frames come in order.
      const uint32_t previous = k == 0 ? 0 : LoadLE32(table + kItemHeaderSize + 4 * k);
      StoreLE32(table + kItemHeaderSize + 4 * (k + 1), previous + kItemHeaderSize + itemLength);
    }
    PutItemHeader(writePosition_, kItemElement, itemLength);
    writePosition_ += kItemHeaderSize;
  }
  // Advances by itself, so the caller needs SetFrameNumber only to start somewhere else. The
  // offsets and the first bit above use the old value.
  ++frameNumber_;
  if (merge) {
    // OR keeps the last pixels of the frame before; a plain copy would clear them.
    writePosition_[-1] = static_cast<uint8_t>(writePosition_[-1] | bytes[0]);
    std::memcpy(writePosition_, bytes + 1, n - 1);
    writePosition_ += n - 1;
  } else {
    std::memcpy(writePosition_, bytes, n);
    writePosition_ += n;
  }
  // Room for this byte was already counted, through itemLength for an item and through the
  // increment of `need` for a native field.
  if ((encapsulated_ && itemLength != n) || padNative) *writePosition_++ = 0;
  written = static_cast<uint32_t>(writePosition_ - bufferStart_);
  return framesLeft_;
}
