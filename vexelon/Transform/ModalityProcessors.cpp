/*
 * Prepares DICOM pixels for coding and undoes that preparation after decoding, with the rules
 * chosen by SOP class and by monochrome or colour. The factory looks up a creator, builds the
 * processor and initializes it from the study's attributes; a processor that cannot be initialized
 * is not handed out. Before coding, monochrome processors move the values into place, apply the
 * modality LUT or else remap the padding, and record the extrema. After decoding, InitForInversion
 * must load the side record before InvertMonochrome can restore values from it. The pixels, the
 * study's tags and the members copied from those tags have to change together.
 */
#include "vexelon/Transform/ModalityProcessors.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <limits>
#include <vector>

#include "platform/Log.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/Transform/CodecMgr/DecodeMgr.h"
#include "vexelon/Transform/CodecMgr/EncodeMgr.h"
#include "vexelon/Transform/DICOMTagKeys.h"
#include "vexelon/Transform/Internals/StudyAttributes.h"

namespace {

bool IsMonochrome(const ACE_CString& photometric) {
  return photometric == "MONOCHROME1" || photometric == "MONOCHROME2";
}

// Images in these formats hold a JPEG or JPEG 2000 stream rather than values to work on, so
// preprocessing and inversion both answer success for them without touching anything.
bool IsKeptStream(CommonCodecMgr::ImageFormat format) {
  return format == CommonCodecMgr::MONOCHROME_JPEG || format == CommonCodecMgr::MONOCHROME_JPEG2000;
}

// A 16-bit attribute value widened as the pixel representation says.
int32_t Extend16(int64_t value, bool isSigned) {
  // Only the low 16 bits count: 63536 becomes -2000 when signed and stays 63536 when unsigned,
  // while -2000 read as unsigned becomes 63536.
  const uint16_t bits = static_cast<uint16_t>(value & 0xFFFF);
  return isSigned ? static_cast<int16_t>(bits) : static_cast<int32_t>(bits);
}

// Visits in row order and passes, next to the value, its index in an image without gaps between
// rows (r * columns + c, not r * stride + c). GetBits depends on this order, and the inversion
// copy in RemapPadding on this index.
template <class Visit>
void ForEachValue(int32_t* values, int rows, int columns, int stride, Visit visit) {
  for (int r = 0; r < rows; ++r) {
    int32_t* row = values + static_cast<std::ptrdiff_t>(r) * stride;
    for (int c = 0; c < columns; ++c) visit(row[c], static_cast<std::size_t>(r) * columns + c);
  }
}

// The values of a multi-valued attribute as texts; one text holding values
// separated by backslashes counts as those values.
std::vector<ACE_CString> Values(const SOS::Element& element) {
  std::vector<ACE_CString> texts;
  StudyDoc::XmlStudy::getStringVectorFromTag(element, texts);
  if (texts.size() != 1) return texts;
  std::vector<ACE_CString> split;
  const ACE_CString whole = texts[0];
  size_t start = 0;
  // Runs one step past the last character so that the text after the final separator is pushed
  // too. An empty text therefore yields one empty value.
  for (size_t i = 0; i <= whole.length(); ++i) {
    if (i == whole.length() || whole[i] == '\\') {
      split.push_back(whole.substring(start, i - start));
      start = i + 1;
    }
  }
  return split;
}

}  // namespace

// --- ModalityProcessor ---

ModalityProcessor::ModalityProcessor(StudyDoc::XmlStudy& study)
    : encoder_(nullptr), decoder_(nullptr), study_(study) {}

ModalityProcessor::ModalityProcessor(ModalityProcessor& source)
    : encoder_(source.encoder_), decoder_(source.decoder_), study_(source.study_) {}

ModalityProcessor::~ModalityProcessor() = default;

// The default for processors that read nothing from the study; the factory drops a processor that
// answers false here.
bool ModalityProcessor::Initialize() { return true; }

// --- MonoModalityProcessor ---

MonoModalityProcessor::MonoModalityProcessor(StudyDoc::XmlStudy& study)
    : ModalityProcessor(study),
      shiftCount_(0),
      shiftedBytesLeft_(0),
      bitPosition_(0),
      shiftedCursor_(nullptr),
      shiftedBitsRanOut_(false),
      clippedEntries_(0),
      clippedBytes_(0),
      clippedCursor_(nullptr),
      bitsStored_(0),
      highBit_(0),
      pixelRepresentation_(0),
      paddingPresent_(false),
      paddingValue_(0),
      paddingRangeLimit_(0),
      ignoreLUT_(false) {}

MonoModalityProcessor::MonoModalityProcessor(MonoModalityProcessor& source)
    : ModalityProcessor(source),
      shiftCount_(source.shiftCount_),
      shiftedBytesLeft_(source.shiftedBytesLeft_),
      bitPosition_(source.bitPosition_),
      shiftedCursor_(source.shiftedCursor_),
      shiftedBits_(source.shiftedBits_),
      shiftedBitsRanOut_(source.shiftedBitsRanOut_),
      clippedEntries_(source.clippedEntries_),
      clippedBytes_(source.clippedBytes_),
      clippedValues_(source.clippedValues_),
      clippedCursor_(source.clippedCursor_),
      photometricInterpretation_(source.photometricInterpretation_),
      bitsStored_(source.bitsStored_),
      highBit_(source.highBit_),
      pixelRepresentation_(source.pixelRepresentation_),
      paddingPresent_(source.paddingPresent_),
      paddingValue_(source.paddingValue_),
      paddingRangeLimit_(source.paddingRangeLimit_),
      lut_(source.lut_),
      ignoreLUT_(source.ignoreLUT_) {
  // The cursors now point into buffers this processor holds.
  source.shiftedCursor_ = nullptr;
  // With its counts at zero the source has nothing left to restore: its shift count sends
  // InvertDynamicRangeAdjustments to the clipped values, and there are no entries there.
  source.shiftedBytesLeft_ = 0;
  source.shiftCount_ = 0;
  source.clippedCursor_ = nullptr;
  source.clippedEntries_ = 0;
  source.clippedBytes_ = 0;
}

MonoModalityProcessor::~MonoModalityProcessor() = default;

// Reads the cell widths first, since the sign extension of the padding values depends on Pixel
// Representation. A missing padding value is no failure, so that result is dropped, but a LUT that
// cannot be read makes the whole initialization fail.
bool MonoModalityProcessor::Initialize() {
  using namespace DICOMTagKeys;
  const bool haveWidths = StudyAttributes::ReadUnsigned(study_, BitsStored, bitsStored_) &&
                          StudyAttributes::ReadUnsigned(study_, HighBit, highBit_) &&
                          StudyAttributes::ReadUnsigned(study_, PixelRepresentation, pixelRepresentation_);
  study_.getSingletonTagAsString(photometricInterpretation_, PhotometricInterpretation);
  // The value placement shifts by 15 - High Bit and 16 - Bits Stored: only
  // widths of a 16-bit cell make sense.
  if (!haveWidths || bitsStored_ < 1 || bitsStored_ > 16 || highBit_ > 15 || highBit_ + 1 < bitsStored_) {
    // Bits Stored 12 passes with High Bit 11 to 15; High Bit 10 is refused because 12 bits do not
    // fit below it.
    CALPENO_LOG(LM_ERROR,
                "MonoModalityProcessor::Initialize: Bits Stored (%C), High Bit (%C) and Pixel Representation (%C) "
                "do not describe a 16-bit monochrome cell.\n",
                study_.getSingletonTagAsString(BitsStored).c_str(), study_.getSingletonTagAsString(HighBit).c_str(),
                study_.getSingletonTagAsString(PixelRepresentation).c_str());
    return false;
  }
  InitializePadding();
  return InitializeModalityLUT();
}

// Answers false when the study has no readable padding value, which only means there is nothing to
// remap. Without a range limit the limit equals the value, so the range holds that single value.
bool MonoModalityProcessor::InitializePadding() {
  int64_t value = 0;
  paddingPresent_ = false;
  if (!StudyAttributes::ReadDecimal(study_, DICOMTagKeys::PixelPaddingValue, value)) return false;
  const bool isSigned = pixelRepresentation_ != 0;
  paddingPresent_ = true;
  paddingValue_ = Extend16(value, isSigned);
  int64_t limit = 0;
  paddingRangeLimit_ = StudyAttributes::ReadDecimal(study_, DICOMTagKeys::PixelPaddingRangeLimit, limit)
                           ? Extend16(limit, isSigned)
                           : paddingValue_;
  return true;
}

// Answers true when there is no LUT to use, including one that is deliberately ignored, and false
// when an item is present but unreadable. lut_ is set only after the loop has gone through the
// items without either outcome.
bool MonoModalityProcessor::InitializeModalityLUT() {
  const SOS::Element* sequence = study_.getpSingletonTag(DICOMTagKeys::ModalityLUTSequence);
  if (!sequence || !sequence->hasValue() || sequence->value().type() != SOS::ValueBase::MULTI) return true;

  bool found = false;
  int64_t count = 0, firstMapped = 0, bits = 0;
  std::vector<uint16_t> data;
  // Each complete item overwrites count, firstMapped, bits and data, so with several items the
  // last one supplies the LUT. An ignored item ends the loop and discards an earlier good one as
  // well, through ignoreLUT_.
  for (const SOS::ValueBase* value : sequence->getMulti()) {
    if (!value || value->type() != SOS::ValueBase::MULTI_ELEMENT) continue;
    const SOS::MultiElementValue& item = static_cast<const SOS::MultiElementValue&>(*value);
    if (item.size() == 0) {
      ignoreLUT_ = true;
      CALPENO_LOG(LM_WARNING,
                  "MonoModalityProcessor::MonoModalityProcessor: Modality Sequence detected with no tags. Ignoring "
                  "the LUT.\n");
      break;
    }
    ACE_CString type;
    if (item.has(DICOMTagKeys::ModalityLUTType) && item.getElement(DICOMTagKeys::ModalityLUTType).hasValue())
      type = item.getElement(DICOMTagKeys::ModalityLUTType).value().valueAsString();
    int64_t acceptOD = 0;
    // A LUT of type OD is used only if the study carries a non-zero AcceptODLUT value; an absent
    // or unreadable one counts as no.
    if (type == "OD" && !(StudyAttributes::ReadDecimal(study_, DICOMTagKeys::AcceptODLUT, acceptOD) && acceptOD != 0)) {
      ignoreLUT_ = true;
      CALPENO_LOG(LM_WARNING,
                  "MonoModalityProcessor::MonoModalityProcessor: Modality LUT of type OD being ignored in "
                  "constructor");
      break;
    }
    // An item without a readable descriptor or data cannot be applied.
    std::vector<ACE_CString> descriptor;
    if (item.has(DICOMTagKeys::LUTDescriptor)) descriptor = Values(item.getElement(DICOMTagKeys::LUTDescriptor));
    if (descriptor.size() != 3 || !StudyAttributes::ParseDecimal(descriptor[0], count) ||
        !StudyAttributes::ParseDecimal(descriptor[1], firstMapped) ||
        !StudyAttributes::ParseDecimal(descriptor[2], bits) || !item.has(DICOMTagKeys::LUTData)) {
      CALPENO_LOG(LM_ERROR,
                  "MonoModalityProcessor::Initialize: the Modality LUT item has no readable LUT Descriptor "
                  "(0028,3002) or no LUT Data (0028,3006).\n");
      return false;
    }
    // DICOM writes 65536 entries as 0.
    if (count == 0) count = 65536;
    data.clear();
    StudyDoc::XmlStudy::getVectorFromEncodedTag(item.getElement(DICOMTagKeys::LUTData), data);
    // More data than the descriptor announces is accepted and trimmed below; less is refused, as
    // the LUT would lack entries for some of its inputs.
    if (count < 0 || count > 65536 || static_cast<int64_t>(data.size()) < count) {
      CALPENO_LOG(LM_ERROR, "MonoModalityProcessor::Initialize: LUT size (%d) doesn't match specified size (%d).\n",
                  static_cast<int>(data.size()), static_cast<int>(count));
      return false;
    }
    if (bits < 8 || bits > 16) {
      CALPENO_LOG(LM_ERROR,
                  "MonoModalityProcessor::Initialize: Incorrect bits in LUT entries (%d). Expected values between 8 "
                  "and 16 (up to and including).\n",
                  static_cast<int>(bits));
      return false;
    }
    found = true;
  }
  if (found && !ignoreLUT_) {
    data.resize(static_cast<size_t>(count));
    // The descriptor's first mapped value is US or SS as the stored values
    // are, and its text keeps that sign: 40000 stays 40000. Only a value no
    // 16-bit field can hold is read as a signed 16-bit pattern.
    const int32_t first = firstMapped >= std::numeric_limits<int16_t>::min() &&
                                  firstMapped <= std::numeric_limits<uint16_t>::max()
                              ? static_cast<int32_t>(firstMapped)
                              : static_cast<int32_t>(static_cast<int16_t>(firstMapped & 0xFFFF));
    // A first mapped value of 70000 fits no 16-bit field and arrives here as 70000 - 65536 = 4464.
    // The entries are moved into the LUT, so data is not to be used afterwards.
    lut_.reset(new VexelonDICOMLUT(static_cast<int>(count), first, static_cast<int>(bits), std::move(data)));
  }
  return true;
}

// A view of the encoder's canonical buffer, not a copy: writing through it changes what will be
// coded. Without an encoder the values pointer is null, which callers test before use. Rows lie
// GetBufCols() values apart, which need not equal the image's columns.
MonoModalityProcessor::Image MonoModalityProcessor::EncoderImage() const {
  if (!encoder_) return Image{nullptr, 0, 0, 0};
  return Image{reinterpret_cast<int32_t*>(encoder_->GetpCanonicalData()), encoder_->GetRows(), encoder_->GetCols(),
               encoder_->GetBufCols()};
}

// The same kind of view on the decoder's buffer, used by the steps that undo the preprocessing.
MonoModalityProcessor::Image MonoModalityProcessor::DecoderImage() const {
  if (!decoder_) return Image{nullptr, 0, 0, 0};
  return Image{reinterpret_cast<int32_t*>(decoder_->GetpCanonicalData()), decoder_->GetRows(), decoder_->GetCols(),
               decoder_->GetBufCols()};
}

// Monochrome here means a format with a single plane. The caller supplies the complete log text,
// so the message names the processor that refused the image.
bool MonoModalityProcessor::FormatIsMonochrome(CommonCodecMgr::ImageFormat format,
                                               const char* invalidFormatText) const {
  if (CommonCodecMgr::PlanesFromFormat(format) == 1) return true;
  CALPENO_LOG(LM_ERROR, "%C", invalidFormatText);
  return false;
}

// Moves values whose top bit lies above Bits Stored - 1 down to bit 0; nothing happens when they
// already sit there. The checks in Initialize keep both shift counts between 0 and 15.
void MonoModalityProcessor::CheckValuePlacement() {
  if (highBit_ + 1 == bitsStored_) return;
  const Image image = EncoderImage();
  if (!image.values) return;
  const unsigned up = 15 - highBit_;
  const unsigned down = 16 - bitsStored_;
  ForEachValue(image.values, image.rows, image.columns, image.stride, [&](int32_t& v, std::size_t) {
    // With High Bit 13 and Bits Stored 12, up is 2 and down is 4: 0x1FFC becomes 0x7FF0 and then
    // 0x7FF. The left shift is done unsigned because the value may be negative; the right shift is
    // done signed so that the sign is kept.
    v = static_cast<int32_t>(static_cast<uint32_t>(v) << up) >> down;
  });
  // The document now tells the coded values' placement; the processor keeps
  // the placement it read, so every frame of a multi-frame image that it
  // processes is moved alike (not only the first).
  StudyAttributes::WriteDecimal(study_, DICOMTagKeys::HighBit, bitsStored_ - 1);
}

// Answers 1 when the LUT was applied and also when it was given up for too wide a range, and -1 on
// a failure. The caller tells the first two apart by ignoreLUT_.
int MonoModalityProcessor::ApplyModalityLUT() {
  const Image image = EncoderImage();
  if (!lut_.get() || !image.values) return -1;
  // The coded image keeps the data extrema of the inversion map in 16 bits:
  // a wider range could not be rebuilt, so such values are coded as stored.
  int32_t minimum = 0, maximum = 0;
  // Has to run before ApplyLUT, which replaces the stored values these limits are about. A stored
  // value of 40000, for instance, exceeds 32767 and makes the method give the LUT up.
  FindExtrema(minimum, maximum);
  if (minimum < std::numeric_limits<int16_t>::min() || maximum > std::numeric_limits<int16_t>::max()) {
    CALPENO_LOG(LM_WARNING,
                "MonoModalityProcessor::ApplyModalityLUT: stored values %d to %d do not fit the inversion map's "
                "16-bit range; the image is coded without its modality LUT.\n",
                minimum, maximum);
    ignoreLUT_ = true;
    return 1;
  }
  try {
    // The values are replaced in place. An exception becomes -1, which ends the preprocessing, so
    // neither the tags nor the encoder's map is written for this image.
    lut_->ApplyLUT(image.values, image.rows, image.columns, image.stride);
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "MonoModalityProcessor::ApplyModalityLUT: %C\n", e.what());
    return -1;
  }
  // Member and tag change together, because later steps read the member while the document travels
  // with the coded image.
  pixelRepresentation_ = 0;
  StudyAttributes::WriteDecimal(study_, DICOMTagKeys::PixelRepresentation, 0);
  int dataMinimum = 0, dataMaximum = 0;
  // The encoder records the map along with the extrema of the data, which is what undoing the LUT
  // after decoding relies on.
  VexelonDICOMLUT::InversionMap map = lut_->ExtractInversionMap(dataMinimum, dataMaximum);
  encoder_->RecordModalityLUTInversionMap(dataMinimum, dataMaximum, map);
  return 1;
}

// Undoes ApplyModalityLUT on the decoded values. It needs both a LUT and a decoded image and
// answers -1 if either is missing.
int MonoModalityProcessor::InvertModalityLUT() {
  const Image image = DecoderImage();
  if (!lut_.get() || !image.values) return -1;
  lut_->ApplyInverseLUT(image.values, image.rows, image.columns, image.stride);
  // Coding set Pixel Representation to 0 for the LUT's output values; stored
  // values below 0 are signed again once the LUT is undone.
  int dataMinimum = 0, dataMaximum = 0;
  // A data minimum of -1024 shows that the stored values were signed, so Pixel Representation goes
  // from 0 back to 1. With a minimum of 0 or more it is left alone.
  lut_->GetDataExtrema(dataMinimum, dataMaximum);
  if (dataMinimum < 0 && pixelRepresentation_ == 0) {
    pixelRepresentation_ = 1;
    StudyAttributes::WriteDecimal(study_, DICOMTagKeys::PixelRepresentation, 1);
  }
  return 1;
}

// Looks at the image area only, not at the buffer columns beyond it. Without an image, or with an
// empty one, both results are 0.
void MonoModalityProcessor::FindExtrema(int32_t& minimum, int32_t& maximum) const {
  const Image image = EncoderImage();
  minimum = maximum = 0;
  if (!image.values || image.rows <= 0 || image.columns <= 0) return;
  // Starting from the opposite ends makes the first value visited set both results.
  minimum = std::numeric_limits<int32_t>::max();
  maximum = std::numeric_limits<int32_t>::min();
  ForEachValue(image.values, image.rows, image.columns, image.stride, [&](int32_t& v, std::size_t) {
    minimum = std::min(minimum, v);
    maximum = std::max(maximum, v);
  });
}

// Records the range of the values as they will be coded, so it has to follow the last step that
// changes pixels.
void MonoModalityProcessor::SetMinMaxSORTags(int32_t minimum, int32_t maximum) {
  StudyAttributes::WriteDecimal(study_, DICOMTagKeys::LargestCodedValue, maximum);
  StudyAttributes::WriteDecimal(study_, DICOMTagKeys::SmallestCodedValue, minimum);
}

// Replaces every pixel inside the padding range, both ends included, with the one value target,
// and makes the tags say the same. The two limits may come in either order. Nothing happens when
// the range is already just the target.
void MonoModalityProcessor::RemapPadding(int64_t target, bool signedComparisons) {
  if (!paddingPresent_) return;
  const int64_t a = paddingValue_, b = paddingRangeLimit_;
  if (a == b && b == target) return;
  const int64_t low = std::min(a, b), high = std::max(a, b);
  const Image image = EncoderImage();
  if (!image.values) return;
  // With inversion testing on, the copy of the stored pixels gets the same
  // remap, so the rebuilt pixels can still be proved equal to it.
  uint32_t copyLength = 0;
  uint8_t* copy = EncodeMgr::InversionTesting() ? encoder_->GetInversionCopy(copyLength) : nullptr;
  // The length of the copy tells its sample width: two bytes a pixel or one. With any other length
  // the copy is left unchanged.
  const std::size_t pixels = static_cast<std::size_t>(image.rows) * static_cast<std::size_t>(image.columns);
  const bool copy16 = copy && copyLength == pixels * 2;
  const bool copy8 = copy && copyLength == pixels;
  const int32_t t = static_cast<int32_t>(target);
  ForEachValue(image.values, image.rows, image.columns, image.stride, [&](int32_t& v, std::size_t k) {
    // Signed data is compared as it stands. For unsigned data the 32 bits are read as unsigned, so
    // that the key lies on the same scale as padding limits such as 65535.
    const int64_t key = signedComparisons ? static_cast<int64_t>(v) : static_cast<int64_t>(static_cast<uint32_t>(v));
    if (key < low || key > high) return;
    v = t;
    if (copy16) {
      // Low byte first: a target of -1024 is 0xFC00 in 16 bits and is written as 00 FC.
      copy[2 * k] = static_cast<uint8_t>(t & 0xFF);
      copy[2 * k + 1] = static_cast<uint8_t>((t >> 8) & 0xFF);
    } else if (copy8) {
      copy[k] = static_cast<uint8_t>(t & 0xFF);
    }
  });
  StudyAttributes::WriteDecimal(study_, DICOMTagKeys::PixelPaddingValue, target);
  // The range limit is rewritten only where the study has one; none is added.
  if (StudyAttributes::Has(study_, DICOMTagKeys::PixelPaddingRangeLimit))
    StudyAttributes::WriteDecimal(study_, DICOMTagKeys::PixelPaddingRangeLimit, target);
  paddingValue_ = paddingRangeLimit_ = t;
}

// The coding side shared by the monochrome processors, which differ in PlanPadding and in the text
// logged for a wrong format. Answers 1 on success, also for kept streams, and -1 otherwise.
int MonoModalityProcessor::PreProcessMonochrome(const char* invalidFormatText) {
  if (!encoder_) {
    CALPENO_LOG(LM_ERROR, "MonoModalityProcessor::PreProcess: no encoder manager was set.\n");
    return -1;
  }
  const CommonCodecMgr::ImageFormat format = encoder_->GetiFormat();
  if (!FormatIsMonochrome(format, invalidFormatText)) return -1;
  if (IsKeptStream(format)) return 1;
  if (!EncoderImage().values) {
    CALPENO_LOG(LM_ERROR, "MonoModalityProcessor::PreProcess: the encoder manager holds no image.\n");
    return -1;
  }
  // Comes first, since the LUT, the padding and the extrema all work on values whose lowest bit is
  // bit 0.
  CheckValuePlacement();
  if (lut_.get() && !ignoreLUT_) {
    if (ApplyModalityLUT() < 0) return -1;
  }
  // The LUT step may have let the LUT go (values too wide): pad as usual then.
  if (!lut_.get() || ignoreLUT_) {
    // Padding is planned only when no LUT was applied: after a LUT the pixels hold output values,
    // to which the padding value of the stored data no longer refers.
    const PaddingPlan plan = PlanPadding();
    if (plan.remap) RemapPadding(plan.target, plan.signedComparisons);
  }
  int32_t minimum = 0, maximum = 0;
  // Measured last, so the tags describe the remapped or LUT-mapped values rather than those read
  // from the file.
  FindExtrema(minimum, maximum);
  SetMinMaxSORTags(minimum, maximum);
  return 1;
}

// Loads the side record the decoder may hold, as preparation for InvertMonochrome. Kind 1 carries
// the low bits that were shifted out and kind 0 carries clipped values; having no record is normal
// and answers 1. If this call is left out, the counts stay at 0 and neither restoration does
// anything.
int MonoModalityProcessor::InitForInversion() {
  if (!decoder_) return -1;
  const CommonCodecMgr::ImageFormat format = decoder_->GetiFormat();
  if (!FormatIsMonochrome(format,
                          "MonoModalityProcessor::InitForInversion: Invalid image format. Only monochrome images are "
                          "supported.\n"))
    return -1;
  if (IsKeptStream(format)) return 1;
  int kind = -1;
  int32_t value = 0;
  uint32_t length = 0;
  CommonCodecMgr::ByteArray bytes;
  if (!decoder_->DestructivePreProcessInformation(kind, value, length, bytes)) return 1;
  if (kind == 1) {
    // The shifts of a 16-bit cell: anything wider is a damaged record.
    if (value < 1 || value > 16) {
      CALPENO_LOG(LM_ERROR,
                  "MonoModalityProcessor::InitForInversion: shift count %d of the shifted-bits record is outside 1 "
                  "to 16.\n",
                  value);
      return -1;
    }
    shiftCount_ = value;
    shiftedBytesLeft_ = length;
    bitPosition_ = 0;
    // The cursor is taken from the member and not from the local bytes, because it is used long
    // after this method has returned.
    shiftedBits_ = bytes;
    shiftedCursor_ = shiftedBits_.get();
    shiftedBitsRanOut_ = false;
  } else if (kind == 0) {
    // The entry count is taken over unchecked here; RestoreClippedValue limits it to what the
    // bytes can hold.
    clippedEntries_ = value;
    clippedBytes_ = length;
    clippedValues_ = bytes;
    clippedCursor_ = clippedValues_.get();
  }
  return 1;
}

// Takes the next n bits of the record, lowest bit first, and continues in the same byte on the
// next call. For a byte 0xB4 two calls with n = 3 answer 4 and then 6, and bits 6 and 7 remain for
// the third. n is at most 16, as InitForInversion ensures, so the result fits.
uint16_t MonoModalityProcessor::GetBits(int n) {
  uint16_t result = 0;
  for (int k = 0; k < n; ++k) {
    if (shiftedBytesLeft_ == 0 || !shiftedCursor_) {
      if (!shiftedBitsRanOut_)
        CALPENO_LOG(LM_ERROR,
                    "MonoModalityProcessor::GetBits: the shifted-bits record ends before the image; the missing low "
                    "bits are 0.\n");
      // The flag limits the message to one per record, since this point is reached again for every
      // remaining pixel. Bits already gathered for the current value are kept.
      shiftedBitsRanOut_ = true;
      return result;
    }
    if ((*shiftedCursor_ >> bitPosition_) & 1) result = static_cast<uint16_t>(result | (1u << k));
    if (++bitPosition_ == 8) {
      bitPosition_ = 0;
      ++shiftedCursor_;
      --shiftedBytesLeft_;
    }
  }
  return result;
}

// Puts one clipped value back and answers how many entries remain, so the caller loops until it
// gets 0.
int MonoModalityProcessor::RestoreClippedValue() {
  // An entry is three u16: row, column, value. Never more entries than bytes.
  const int32_t available = static_cast<int32_t>(std::min<uint32_t>(clippedBytes_ / 6, INT32_MAX));
  // A record of 20 bytes holds 3 whole entries, whatever count it claims; the last 2 bytes are
  // never read.
  clippedEntries_ = std::min(clippedEntries_, available);
  if (clippedEntries_ <= 0 || !clippedCursor_) return clippedEntries_ = 0;
  const uint16_t row = LoadLE16(clippedCursor_);
  const uint16_t column = LoadLE16(clippedCursor_ + 2);
  const uint16_t value = LoadLE16(clippedCursor_ + 4);
  // Advanced before the position is checked, so an entry outside the image is skipped and the loop
  // still moves on to the next one.
  clippedCursor_ += 6;
  clippedBytes_ -= 6;
  --clippedEntries_;
  const Image image = DecoderImage();
  if (image.values && row < image.rows && column < image.columns) {
    image.values[static_cast<std::ptrdiff_t>(row) * image.stride + column] = value;
  } else {
    CALPENO_LOG(LM_ERROR,
                "MonoModalityProcessor::RestoreClippedValue: clipped value at row %d, column %d lies outside the "
                "%d x %d image; skipped.\n",
                static_cast<int>(row), static_cast<int>(column), image.rows, image.columns);
  }
  return clippedEntries_;
}

// Expects decoder_ to be set, which InvertMonochrome has checked. Pixels equal to a remapped
// extremum get the value back that stood there before the remapping.
void MonoModalityProcessor::RestoreRemappedExtrema() {
  bool minimumRemapped = false, maximumRemapped = false;
  int32_t minimumBefore = 0, minimumRemappedTo = 0, maximumBefore = 0, maximumRemappedTo = 0;
  decoder_->GetRemappedExtrema(minimumRemapped, minimumBefore, minimumRemappedTo, maximumRemapped, maximumBefore,
                               maximumRemappedTo);
  if (!minimumRemapped && !maximumRemapped) return;
  const Image image = DecoderImage();
  if (!image.values) return;
  ForEachValue(image.values, image.rows, image.columns, image.stride, [&](int32_t& v, std::size_t) {
    // The else matters: a pixel just set to minimumBefore must not be changed a second time if
    // that value happens to equal maximumRemappedTo.
    if (minimumRemapped && v == minimumRemappedTo)
      v = minimumBefore;
    else if (maximumRemapped && v == maximumRemappedTo)
      v = maximumBefore;
  });
}

// Undoes either the shift or the clipping, never both: a shift count above 0 decides for the
// shift.
void MonoModalityProcessor::InvertDynamicRangeAdjustments() {
  const Image image = DecoderImage();
  if (!image.values) return;
  if (shiftCount_ > 0) {
    const int n = shiftCount_;
    ForEachValue(image.values, image.rows, image.columns, image.stride, [&](int32_t& v, std::size_t) {
      // Opens n low bits and fills them from the record: 100 with n = 2 and record bits 3 becomes
      // 400 + 3 = 403. Pixels must be visited once each and in row order, or the following ones
      // would receive the wrong bits.
      v = static_cast<int32_t>((static_cast<uint32_t>(v) << n) | GetBits(n));
    });
    // The window tags go only when values were shifted back; restoring clipped values leaves them
    // in the study.
    study_.eraseSingletonTag(DICOMTagKeys::WindowCenter);
    study_.eraseSingletonTag(DICOMTagKeys::WindowWidth);
  } else {
    // The body is empty because each call restores one value itself, including the last one, for
    // which it answers 0.
    while (RestoreClippedValue() > 0) {
    }
  }
}

// The decoding side shared by the monochrome processors. Value placement and padding have no
// counterpart here: their pixels stay as coded, and the tags rewritten during preprocessing
// describe them.
int MonoModalityProcessor::InvertMonochrome(const char* invalidFormatText) {
  if (!decoder_) return -1;
  const CommonCodecMgr::ImageFormat format = decoder_->GetiFormat();
  if (!FormatIsMonochrome(format, invalidFormatText)) return -1;
  if (IsKeptStream(format)) return 1;
  // The order mirrors coding backwards. The extrema are compared with the values as decoded, so
  // they come before the shift changes those values, and the LUT, which was applied before the
  // image was coded, is undone last.
  RestoreRemappedExtrema();
  InvertDynamicRangeAdjustments();
  if (lut_.get() && !ignoreLUT_) return InvertModalityLUT();
  return 1;
}

// --- GenericMONO_Processor ---

GenericMONO_Processor::GenericMONO_Processor(StudyDoc::XmlStudy& study) : MonoModalityProcessor(study) {}
GenericMONO_Processor::GenericMONO_Processor(GenericMONO_Processor& source) : MonoModalityProcessor(source) {}

Calpeno::auto_ptr<ModalityProcessor> GenericMONO_Processor::Create(StudyDoc::XmlStudy& study) {
  return Calpeno::auto_ptr<ModalityProcessor>(new GenericMONO_Processor(study));
}

int GenericMONO_Processor::PreProcess() {
  return PreProcessMonochrome(
      "GenericMONO_Processor::PreProcess: Invalid image format. Only monochrome images are supported.\n");
}

int GenericMONO_Processor::InvertPreProcess() {
  return InvertMonochrome(
      "GenericMONO_Processor::InvertPreProcess: Invalid image format. Only monochrome images are supported.\n");
}

// Chooses the value that padding pixels are moved to. Padding of 0 throughout is left alone.
// Signed MONOCHROME2 uses the lowest value of the stored width, for example -2048 for 12 bits, and
// unsigned data other than MONOCHROME1 uses 0.
MonoModalityProcessor::PaddingPlan GenericMONO_Processor::PlanPadding() {
  if (!paddingPresent_ || (paddingValue_ == 0 && paddingRangeLimit_ == 0)) return PaddingPlan{false, 0, false};
  if (pixelRepresentation_ != 0) {
    int64_t target = 0;
    if (photometricInterpretation_ == "MONOCHROME2")
      target = -(int64_t(1) << (bitsStored_ - 1));
    else if (photometricInterpretation_ == "MONOCHROME1")
      target = DetermineMonochrome1Padding(std::numeric_limits<int32_t>::min(), true);
    return PaddingPlan{true, target, true};
  }
  const int64_t target = photometricInterpretation_ == "MONOCHROME1" ? DetermineMonochrome1Padding(0, false) : 0;
  return PaddingPlan{true, target, false};
}

// Finds a padding value for MONOCHROME1 that lies closer to the picture. It takes the largest
// pixel below the padding range and goes 5 above it, unless that pixel is already within 5 of the
// padding value. Only such pixels count, and start is the floor of the search.
int64_t GenericMONO_Processor::DetermineMonochrome1Padding(int64_t start, bool signedComparisons) const {
  const int64_t padding = paddingValue_;
  if (photometricInterpretation_ != "MONOCHROME1") {
    CALPENO_LOG(LM_ERROR,
                "GenericMONO_Processor::DetermineMonochrome1Padding: Only MONOCHROME1 images are supported.\n");
    return padding;
  }
  // The lower end of the range, so that no padding pixel is mistaken for picture content,
  // whichever way round the limits are given.
  const int64_t bound = std::min<int64_t>(paddingValue_, paddingRangeLimit_);
  int64_t largest = start;
  const Image image = EncoderImage();
  if (image.values) {
    ForEachValue(image.values, image.rows, image.columns, image.stride, [&](int32_t& v, std::size_t) {
      const int64_t key = signedComparisons ? static_cast<int64_t>(v) : static_cast<int64_t>(static_cast<uint32_t>(v));
      if (key < bound && key > largest) largest = key;
    });
  }
  // With padding 4095 a largest pixel of 3000 gives 3005, while 4092 is not below 4090 and leaves
  // 4095. The 64-bit arithmetic keeps both sums from overflowing.
  if (largest < padding - 5) return std::min(largest + 5, padding);
  return padding;
}

// --- CT_Processor ---

CT_Processor::CT_Processor(StudyDoc::XmlStudy& study) : MonoModalityProcessor(study) {}
CT_Processor::CT_Processor(CT_Processor& source) : MonoModalityProcessor(source) {}

Calpeno::auto_ptr<ModalityProcessor> CT_Processor::Create(StudyDoc::XmlStudy& study) {
  return Calpeno::auto_ptr<ModalityProcessor>(new CT_Processor(study));
}

int CT_Processor::PreProcess() {
  return PreProcessMonochrome(
      "CT_Processor::PreProcess: Invalid image format. Only monochrome images are supported.\n");
}

int CT_Processor::InvertPreProcess() {
  return InvertMonochrome(
      "CT_Processor::InvertPreProcess: Invalid image format. Only monochrome images are supported.\n");
}

// Depends on the sign of the stored values alone; photometric interpretation and Bits Stored play
// no part. When the padding is already at the target, RemapPadding returns without changes.
MonoModalityProcessor::PaddingPlan CT_Processor::PlanPadding() {
  if (!paddingPresent_) return PaddingPlan{false, 0, false};
  if (pixelRepresentation_ != 0) return PaddingPlan{true, -1024, true};
  return PaddingPlan{true, 0, false};
}

// --- XA_Processor ---

XA_Processor::XA_Processor(StudyDoc::XmlStudy& study) : GenericMONO_Processor(study) {}
XA_Processor::XA_Processor(XA_Processor& source) : GenericMONO_Processor(source) {}

Calpeno::auto_ptr<ModalityProcessor> XA_Processor::Create(StudyDoc::XmlStudy& study) {
  return Calpeno::auto_ptr<ModalityProcessor>(new XA_Processor(study));
}

// The base still parses the LUT before it is set aside, so a LUT item that cannot be read makes
// this processor fail as well.
bool XA_Processor::Initialize() {
  const bool ready = GenericMONO_Processor::Initialize();
  IgnoreModalityLUT();
  return ready;
}

// --- processors that change nothing ---

GenericRGB_Processor::GenericRGB_Processor(StudyDoc::XmlStudy& study) : ModalityProcessor(study) {}
GenericRGB_Processor::GenericRGB_Processor(GenericRGB_Processor& source) : ModalityProcessor(source) {}
Calpeno::auto_ptr<ModalityProcessor> GenericRGB_Processor::Create(StudyDoc::XmlStudy& study) {
  return Calpeno::auto_ptr<ModalityProcessor>(new GenericRGB_Processor(study));
}

US_Processor::US_Processor(StudyDoc::XmlStudy& study) : ModalityProcessor(study) {}
US_Processor::US_Processor(US_Processor& source) : ModalityProcessor(source) {}
Calpeno::auto_ptr<ModalityProcessor> US_Processor::Create(StudyDoc::XmlStudy& study) {
  return Calpeno::auto_ptr<ModalityProcessor>(new US_Processor(study));
}

US_MF_Processor::US_MF_Processor(StudyDoc::XmlStudy& study) : ModalityProcessor(study) {}
US_MF_Processor::US_MF_Processor(US_MF_Processor& source) : ModalityProcessor(source) {}
Calpeno::auto_ptr<ModalityProcessor> US_MF_Processor::Create(StudyDoc::XmlStudy& study) {
  return Calpeno::auto_ptr<ModalityProcessor>(new US_MF_Processor(study));
}

// --- factories ---

GenericProcessorFactory::Table GenericProcessorFactory::MakeTable(const Row* rows, size_t count) {
  Table table;
  // A UID listed twice keeps its later row. The pair holds the colour creator first and the
  // monochrome one second, the order in which Create picks from it.
  for (size_t i = 0; i < count; ++i) table[rows[i].sopClassUid] = std::make_pair(rows[i].colour, rows[i].monochrome);
  return table;
}

// Answers either a processor that is ready for use or an empty pointer, which callers must test
// for. The constructors only set starting values; reading the study happens in the Initialize call
// made here.
Calpeno::auto_ptr<ModalityProcessor> GenericProcessorFactory::Create(const Table& table, StudyDoc::XmlStudy& study) {
  const ACE_CString uid = study.getSingletonTagAsString(DICOMTagKeys::SOPClassUID);
  // Anything other than the two MONOCHROME texts, a missing value included, counts as colour.
  const bool monochrome = IsMonochrome(study.getSingletonTagAsString(DICOMTagKeys::PhotometricInterpretation));
  Creator creator = nullptr;
  const Table::const_iterator row = table.find(std::string(uid.c_str(), uid.length()));
  if (row == table.end()) {
    CALPENO_LOG(LM_WARNING,
                "GenericProcessorFactory::Create: Modality (0008,0016) '%C' is not supported for multi frame "
                "processing.Using Generic Mono/RGB Processors Check that tag 0028,0008 (number of frames) was not "
                "added to the DICOM by mistake.\n",
                uid.c_str());
    // An unlisted SOP class is not refused: after the warning it gets the generic processor for
    // its kind, whichever table was searched.
    creator = monochrome ? &GenericMONO_Processor::Create : &GenericRGB_Processor::Create;
  } else {
    creator = monochrome ? row->second.second : row->second.first;
  }
  // A null creator in a listed row means that this class is not handled for that kind of image,
  // unlike an unlisted class, which falls back to a generic processor.
  if (!creator) return Calpeno::auto_ptr<ModalityProcessor>();
  Calpeno::auto_ptr<ModalityProcessor> processor = creator(study);
  if (!processor.get() || !processor->Initialize()) return Calpeno::auto_ptr<ModalityProcessor>();
  return processor;
}

namespace {

typedef GenericProcessorFactory::Row Row;

// Each row gives the UID, the creator for colour images and the creator for monochrome ones. A
// null entry makes the factory answer an empty pointer for that kind.
const Row kSingleFrameRows[] = {
    {"1.2.840.10008.5.1.4.1.1.2", &GenericRGB_Processor::Create, &CT_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.12.1", nullptr, &XA_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.1", nullptr, &GenericMONO_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.4", nullptr, &GenericMONO_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.4.1", nullptr, &GenericMONO_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.128", nullptr, &GenericMONO_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.12.2", nullptr, &GenericMONO_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.1.1", nullptr, &GenericMONO_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.1.1.1", nullptr, &GenericMONO_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.481.1", nullptr, &GenericMONO_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.1.2", nullptr, &GenericMONO_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.1.2.1", nullptr, &GenericMONO_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.1.3", nullptr, &GenericMONO_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.7", &GenericRGB_Processor::Create, &GenericMONO_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.20", &GenericRGB_Processor::Create, &GenericMONO_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.77.1.4", &GenericRGB_Processor::Create, &GenericMONO_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.6.1", &US_Processor::Create, &US_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.6", &US_Processor::Create, &US_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.77.1.1", &GenericRGB_Processor::Create, &CT_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.66.4", &GenericRGB_Processor::Create, &GenericMONO_Processor::Create},
};

// Same columns as the single-frame rows, but searched on its own: a class listed only there takes
// the fallback path here. The repeated row is identical to the first, so which one the table keeps
// makes no difference.
const Row kMultiFrameRows[] = {
    {"1.2.840.10008.5.1.4.1.1.2.1", &GenericRGB_Processor::Create, &CT_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.3.1", &US_MF_Processor::Create, &US_MF_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.3", &US_MF_Processor::Create, &US_MF_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.4.1", nullptr, &GenericMONO_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.6.2", &US_MF_Processor::Create, &US_MF_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.20", &GenericRGB_Processor::Create, &GenericMONO_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.7.4", &GenericRGB_Processor::Create, nullptr},
    {"1.2.840.10008.5.1.4.1.1.12.1", nullptr, &XA_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.128", nullptr, &GenericMONO_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.12.2", nullptr, &GenericMONO_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.66.4", &GenericRGB_Processor::Create, &GenericMONO_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.13.1.3", &GenericRGB_Processor::Create, &GenericMONO_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.6.2", &US_MF_Processor::Create, &US_MF_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.77.1.5.1", &GenericRGB_Processor::Create, &GenericMONO_Processor::Create},
    {"1.2.840.10008.5.1.4.1.1.77.1.5.2", &GenericRGB_Processor::Create, &GenericMONO_Processor::Create},
};

}  // namespace

Calpeno::auto_ptr<ModalityProcessor> ModalityProcessorFactory::CreateModalityProcessor(StudyDoc::XmlStudy& study) {
  // Built on the first call and only searched afterwards; the language guarantees that a local
  // static is initialized once even if several threads arrive together.
  static const GenericProcessorFactory::Table table =
      GenericProcessorFactory::MakeTable(kSingleFrameRows, sizeof(kSingleFrameRows) / sizeof(kSingleFrameRows[0]));
  return GenericProcessorFactory::Create(table, study);
}

Calpeno::auto_ptr<ModalityProcessor> ModalityProcessorFactory::CreateMFModalityProcessor(StudyDoc::XmlStudy& study) {
  static const GenericProcessorFactory::Table table =
      GenericProcessorFactory::MakeTable(kMultiFrameRows, sizeof(kMultiFrameRows) / sizeof(kMultiFrameRows[0]));
  return GenericProcessorFactory::Create(table, study);
}
