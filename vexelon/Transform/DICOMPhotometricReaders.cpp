#include "vexelon/Transform/DICOMPhotometricReaders.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <new>
#include <vector>

#include "basekit/Base/Base64Coder.h"
#include "basekit/Base/ByteReader.h"
#include "platform/Log.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/Transform/CodecMgr/EncodeMgr.h"
#include "vexelon/Transform/CodecMgr/Internals/AllocationFailure.h"
#include "vexelon/Transform/ColourConversions.h"
#include "vexelon/Transform/DICOMEncapsulated.h"
#include "vexelon/Transform/DICOMTagKeys.h"
#include "vexelon/Transform/Internals/DICOMReaderCreators.h"

namespace {

// Message numbers of the readers' log entries.
const unsigned kMsgMono = 5329;
const unsigned kMsgRGB = 5330;
const unsigned kMsgYBRF = 5331;
const unsigned kMsgYBRF422 = 5334;
const unsigned kMsgPalette = 5335;
const unsigned kMsgMonoDecoder = 5521;
const unsigned kMsgRGBDecoder = 5522;
const unsigned kMsgYBRFDecoder = 5523;
const unsigned kMsgICTDecoder = 5524;
const unsigned kMsgRCTDecoder = 5525;
const unsigned kMsgOther = 0;

// The largest frame the readers take: buffer lengths are 32-bit and the
// readers' lengths are reported as int.
const uint64_t kLargestFrame = 0x7FFFFFFFu;

using Calpeno::LittleEndian::Load16;

bool IsJPEG2000Syntax(TRANSFER_SYNTAX syntax) {
  return syntax == JPEG_2000 || syntax == JPEG_2000_LOSSLESS_ONLY;
}

// Interleaved triples to planes.
void Deinterleave(const uint8_t* interleaved, uint8_t* planar, uint32_t pixels) {
  for (uint32_t i = 0; i < pixels; ++i) {
    planar[i] = interleaved[3 * i];
    planar[pixels + i] = interleaved[3 * i + 1];
    planar[2 * pixels + i] = interleaved[3 * i + 2];
  }
}

// Three byte planes (plane size rows x columns) into canonical planes,
// each pixel through `convert`.
template <class Convert>
void PlanesToCanonical(const uint8_t* planar, int rows, int columns, int32_t* canonical,
                       int64_t planeOffset, int stride, Convert convert) {
  const int64_t pixels = static_cast<int64_t>(rows) * columns;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      const int64_t i = static_cast<int64_t>(r) * columns + c;
      const int64_t o = static_cast<int64_t>(r) * stride + c;
      int16_t a, b, d;
      convert(planar[i], planar[pixels + i], planar[2 * pixels + i], a, b, d);
      canonical[o] = a;
      canonical[planeOffset + o] = b;
      canonical[2 * planeOffset + o] = d;
    }
}

void FromRgb(uint8_t r, uint8_t g, uint8_t b, int16_t& y, int16_t& cb, int16_t& cr) {
  RgbToYbrFull(r, g, b, &y, &cb, &cr);
}

void Unchanged(uint8_t y, uint8_t cb, uint8_t cr, int16_t& a, int16_t& b, int16_t& d) {
  a = y;
  b = cb;
  d = cr;
}

}  // namespace

// --- PhotometricDICOMReader ---

int PhotometricDICOMReader::Rows() const { return m_encodeMgr->GetRows(); }
int PhotometricDICOMReader::Columns() const { return m_encodeMgr->GetCols(); }
int PhotometricDICOMReader::Stride() const { return m_encodeMgr->GetBufCols(); }

int32_t* PhotometricDICOMReader::CanonicalPlanes(int planes, const char* who) {
  if (m_encodeMgr != nullptr && m_encodeMgr->GetpCanonicalData() != nullptr &&
      m_encodeMgr->GetBufCols() >= m_encodeMgr->GetCols() &&
      m_encodeMgr->GetBufRows() >= m_encodeMgr->GetRows() &&
      m_encodeMgr->GetCanonicalLength() >=
          static_cast<uint64_t>(planes) * static_cast<uint64_t>(m_encodeMgr->BufferPlaneOffset()) * 4)
    return reinterpret_cast<int32_t*>(m_encodeMgr->GetpCanonicalData());
  CALPENO_LOG_ID(kMsgOther, LM_ERROR,
                 "%s: the encoder manager has no canonical buffer of %d planes for the image\n", who,
                 planes);
  return nullptr;
}

uint32_t PhotometricDICOMReader::CheckedFrameBytes(unsigned samples, const char* who) {
  const uint64_t bytes = FrameBytes(samples);
  if (bytes == 0 || bytes > kLargestFrame) {
    CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                   "%s: a frame of %d rows and %d columns cannot be read (%llu bytes)\n", who,
                   m_encodeMgr ? m_encodeMgr->GetRows() : 0, m_encodeMgr ? m_encodeMgr->GetCols() : 0,
                   static_cast<unsigned long long>(bytes));
    return 0;
  }
  return static_cast<uint32_t>(bytes);
}

CommonCodecMgr::ByteArray PhotometricDICOMReader::Allocate(uint32_t length, const char* what) {
  uint8_t* bytes = new (std::nothrow) uint8_t[length == 0 ? 1 : length];
  if (bytes == nullptr)
    CodecMgrInternals::ThrowAllocationFailure(DICOMReaderCreators::kSourceName, __LINE__, what,
                                              static_cast<int>(length), Rows(), Columns());
  return CommonCodecMgr::ByteArray(bytes);
}

int PhotometricDICOMReader::DecodeFrame(unsigned samples, bool colour,
                                        CommonCodecMgr::ByteArray& decoded, unsigned number,
                                        const char* failure) {
  if (DecodeFrameStream(decoded, static_cast<int>(samples), static_cast<int>(m_roundedDepth / 8),
                        colour) == 1 &&
      decoded.get() != nullptr)
    return 1;
  CALPENO_LOG_ID(number, LM_ERROR, "%s", failure);
  return -1;
}

int PhotometricDICOMReader::KeepLossyStream(const char* name, bool colour) {
  if (ReadJPEGData() != 1) {
    CALPENO_LOG_ID(kMsgOther, LM_WARNING, "%s::ReadPixelData: Call to ReadJPEGData failed\n", name);
    return -1;
  }
  const bool jpeg2000 = m_transferSyntax == JPEG_2000;
  m_encodeMgr->SetiFormat(colour ? (jpeg2000 ? CommonCodecMgr::COLOR_JPEG2000 : CommonCodecMgr::COLOR_JPEG)
                                 : (jpeg2000 ? CommonCodecMgr::MONOCHROME_JPEG2000
                                             : CommonCodecMgr::MONOCHROME_JPEG));
  return 1;
}

int PhotometricDICOMReader::KeepOrDecodeLossless(unsigned samples, bool colour, bool convertColour,
                                                 unsigned number, CommonCodecMgr::ByteArray& decoded) {
  const bool jpeg2000 = IsJPEG2000Syntax(m_transferSyntax);
  m_encodeMgr->SetiFormat(colour ? (jpeg2000 ? CommonCodecMgr::COLOR_JPEG2000 : CommonCodecMgr::COLOR_JPEG)
                                 : (jpeg2000 ? CommonCodecMgr::MONOCHROME_JPEG2000
                                             : CommonCodecMgr::MONOCHROME_JPEG));
  const int kept = ProcessLosslessJPEGData();
  if (kept != 0) {
    if (kept == 1) SetLosslessStreamKept();
    return kept;
  }
  return DecodeFrame(samples, convertColour, decoded, number,
                     "DICOMFormatReaders::GenericDecode() failed.\n") == 1
             ? 0
             : -1;
}

// --- MonoDICOMReader ---

MonoDICOMReader::MonoDICOMReader(StudyDoc::XmlStudy& study, EncodeMgr* encodeMgr, std::FILE* file,
                                 TRANSFER_SYNTAX transferSyntax)
    : PhotometricDICOMReader(study, encodeMgr, file, transferSyntax) {}

int MonoDICOMReader::ReadPixelData() {
  if (!IsTransferSyntaxSupported()) return -1;
  if (!IsHighBitCorrect()) {
    CALPENO_LOG_ID(kMsgMono, LM_ERROR,
                   "MonoDICOMReader::ReadPixelData() failed. Value of High bit is illegal. \n");
    return -1;
  }
  bool lossless = true;
  const bool encapsulated = TSisEncapsulated(m_transferSyntax, lossless);
  if (encapsulated && !lossless) return KeepLossyStream("MonoDICOMReader", false);
  // Cells of more than 16 bits would be read as 16-bit samples.
  if (m_roundedDepth > 16) {
    CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                   "MonoDICOMReader::ReadPixelData: %u bits allocated are not read\n",
                   m_bitsAllocated);
    return -1;
  }
  const int rows = m_encodeMgr ? m_encodeMgr->GetRows() : 0;
  const int columns = m_encodeMgr ? m_encodeMgr->GetCols() : 0;
  if (FrameBytes(1) == 0 && (rows > 0 || columns > 0)) {
    CALPENO_LOG_ID(kMsgMono, LM_ERROR,
                   "MonoDICOMReader::ReadPixelData() failed. Estimated size of DICOM is zero. \n");
    return -1;
  }
  const uint32_t size = CheckedFrameBytes(1, "MonoDICOMReader::ReadPixelData");
  if (size == 0) return -1;
  int32_t* plane = CanonicalPlanes(1, "MonoDICOMReader::ReadPixelData");
  if (plane == nullptr) return -1;
  SetPixelDataLength(size);

  CommonCodecMgr::ByteArray owned;
  const uint8_t* samples = nullptr;
  if (m_transferSyntax == RLE) {
    if (ReadSinglePlaneRLEData() != 1) return -1;
    samples = m_encodeMgr->Getpbdata();
  } else if (encapsulated) {
    const int kept = KeepOrDecodeLossless(1, false, false, kMsgMonoDecoder, owned);
    if (kept != 0) return kept;
    samples = owned.get();
  } else if (m_bitsAllocated >= 8) {
    if (!NativeDataInFile(size)) {
      CALPENO_LOG_ID(kMsgMono, LM_ERROR, "MonoDICOMReader::ReadPixelData() failed.\n");
      return -1;
    }
    owned = Allocate(size,
                     "MonoDICOMReader::ReadPixelData: Failed to allocate memory for bTemp. Length = "
                     "%d, Rows = %d, Cols = %d");
    if (ReadNativeData(owned.get(), size) != 1) {
      CALPENO_LOG_ID(kMsgMono, LM_ERROR, "MonoDICOMReader::ReadPixelData() failed.\n");
      return -1;
    }
    samples = owned.get();
  } else {
    owned = Allocate(size,
                     "MonoDICOMReader::ReadPixelData: Failed to allocate memory for bTemp. Length = "
                     "%d, Rows = %d, Cols = %d");
    if (ReadPackedPixelData(owned.get()) != 1) return -1;
    samples = owned.get();
  }
  HandInversionCopy(samples, size);

  // The 16-bit cells are little-endian in every buffer here.
  if (m_roundedDepth == 16) CheckForEmbeddedOverlay(samples, rows, columns, 0);

  // One pass: every sample is written once, its row at a time, with the
  // cell layout chosen once per image rather than per sample.
  const uint32_t shift = m_highBit + 1 >= m_bitsStored ? m_highBit + 1 - m_bitsStored : 0;
  const uint32_t mask = m_bitsStored >= 32 ? 0xFFFFFFFFu : (1u << m_bitsStored) - 1;
  const uint32_t signBit = m_bitsStored >= 1 && m_bitsStored <= 32 ? 1u << (m_bitsStored - 1) : 0;
  const int32_t signSpan = m_bitsStored >= 31 ? 0 : static_cast<int32_t>(1u << m_bitsStored);
  const bool isSigned = m_pixelRepresentation != 0;
  const int stride = Stride();
  for (int r = 0; r < rows; ++r) {
    int32_t* out = plane + static_cast<int64_t>(r) * stride;
    const int64_t first = static_cast<int64_t>(r) * columns;
    if (m_roundedDepth == 8) {
      const uint8_t* in = samples + first;
      if (isSigned)
        for (int c = 0; c < columns; ++c) out[c] = static_cast<int8_t>(in[c]);
      else
        for (int c = 0; c < columns; ++c) out[c] = in[c];
      continue;
    }
    const uint8_t* in = samples + 2 * first;
    if (!isSigned) {
      for (int c = 0; c < columns; ++c)
        out[c] = static_cast<int32_t>((static_cast<uint32_t>(Load16(in + 2 * c)) >> shift) & mask);
      continue;
    }
    for (int c = 0; c < columns; ++c) {
      const uint32_t v = (static_cast<uint32_t>(Load16(in + 2 * c)) >> shift) & mask;
      int32_t value = static_cast<int32_t>(v);
      if (v & signBit) value -= signSpan;
      out[c] = static_cast<int16_t>(value);
    }
  }
  m_encodeMgr->SetiFormat(CommonCodecMgr::MONOCHROME);
  return 1;
}

int MonoDICOMReader::ReadPackedPixelData(uint8_t* out) {
  const int rows = Rows();
  const int columns = Columns();
  const uint64_t bitsPerFrame =
      static_cast<uint64_t>(rows) * static_cast<uint64_t>(columns) * m_bitsAllocated;
  const uint64_t firstBit = static_cast<uint64_t>(m_frame < 0 ? 0 : m_frame) * bitsPerFrame;
  const uint64_t byteCount = (firstBit + bitsPerFrame - 1) / 8 - firstBit / 8 + 1;
  if (m_file == nullptr || byteCount > kLargestFrame ||
      fseeko(m_file, static_cast<off_t>(m_pixelDataStart + static_cast<int64_t>(firstBit / 8)),
             SEEK_SET) != 0 ||
      !NativeDataInFile(byteCount)) {
    CALPENO_LOG_ID(kMsgMono, LM_ERROR, "DICOMReader::ReadPackedPixelData() failed.\n");
    return -1;
  }
  CommonCodecMgr::ByteArray packed = Allocate(
      static_cast<uint32_t>(byteCount + 1),
      "MonoDICOMReader::ReadPixelData: Failed to allocate memory for bTemp. Length = %d, Rows = "
      "%d, Cols = %d");
  packed.get()[byteCount] = 0;
  if (ReadNativeData(packed.get(), static_cast<size_t>(byteCount)) != 1) {
    CALPENO_LOG_ID(kMsgMono, LM_ERROR, "DICOMReader::ReadPackedPixelData() failed.\n");
    return -1;
  }
  const uint32_t shift = m_highBit + 1 >= m_bitsStored ? m_highBit + 1 - m_bitsStored : 0;
  const uint32_t mask = (1u << m_bitsStored) - 1;
  uint32_t b = static_cast<uint32_t>(firstBit % 8);
  const uint8_t* p = packed.get();
  const int64_t pixels = static_cast<int64_t>(rows) * columns;
  for (int64_t i = 0; i < pixels; ++i) {
    const uint32_t w = p[0] + 256u * p[1];
    out[i] = static_cast<uint8_t>((w >> (shift + b)) & mask);
    b += m_bitsAllocated;
    if (b >= 8) {
      ++p;
      b %= 8;
    }
  }
  return 1;
}

std::unique_ptr<MonoDICOMReader::EmbeddedBitOverlayData> MonoDICOMReader::ParseForEmbeddedOverlay(
    unsigned groupOffset) const {
  std::unique_ptr<EmbeddedBitOverlayData> overlay(new EmbeddedBitOverlayData());
  if (!DICOMPixelAttributes::ParseEmbeddedOverlay(m_study, groupOffset, m_roundedDepth, m_bitsStored,
                                                  Rows(), Columns(),
                                                  "MonoDICOMReader::ParseForEmbeddedOverlay",
                                                  *overlay))
    overlay.reset();
  return overlay;
}

void MonoDICOMReader::CheckForEmbeddedOverlay(const uint8_t* samples, int rows, int columns, int) {
  DICOMPixelAttributes::ForEachOverlayGroup(m_study, [&](unsigned g) {
    std::unique_ptr<EmbeddedBitOverlayData> overlay = ParseForEmbeddedOverlay(g);
    if (!overlay) return true;
    uint64_t byteLength = (static_cast<uint64_t>(overlay->rows) * overlay->columns + 7) / 8;
    byteLength += byteLength & 1;
    std::vector<uint8_t> bits(static_cast<size_t>(byteLength), 0);
    const uint16_t bit = static_cast<uint16_t>(1u << overlay->bitPosition);
    const int overlayRows = std::min(overlay->rows, rows);
    const int overlayColumns = std::min(overlay->columns, columns);
    for (int j = 0; j < overlayRows; ++j)
      for (int k = 0; k < overlayColumns; ++k)
        if (Load16(samples + 2 * (static_cast<int64_t>(j) * columns + k)) & bit) {
          const uint64_t i = static_cast<uint64_t>(j) * overlay->columns + k;
          bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        }
    ACE_CString text;
    Base64Coder().Encode(text, bits.data(), static_cast<unsigned>(bits.size()));
    m_study.addSingletonTag(DICOMPixelAttributes::OverlayKey(g, DICOMPixelAttributes::kOverlayData),
                            text, true);
    return true;
  });
}

// --- PaletteColorDICOMReader ---

PaletteColorDICOMReader::PaletteColorDICOMReader(StudyDoc::XmlStudy& study, EncodeMgr* encodeMgr,
                                                 std::FILE* file, TRANSFER_SYNTAX transferSyntax)
    : PhotometricDICOMReader(study, encodeMgr, file, transferSyntax),
      palette_(new VexelonDICOMPalette) {
  palette_->DecodePalette(study);
}

PaletteColorDICOMReader::PaletteColorDICOMReader(PaletteColorDICOMReader& other)
    : PhotometricDICOMReader(other), palette_(std::move(other.palette_)) {}

int PaletteColorDICOMReader::ReadPixelData() {
  if (!IsTransferSyntaxSupported()) return -1;
  if (!IsHighBitCorrect()) {
    CALPENO_LOG_ID(kMsgPalette, LM_ERROR,
                   "PaletteColorDICOMReader::ReadPixelData() failed. Value of High bit is illegal. "
                   "\n");
    return -1;
  }
  bool lossless = true;
  const bool encapsulated = TSisEncapsulated(m_transferSyntax, lossless);
  if (encapsulated && !lossless) {
    CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                   "PaletteColorDICOMReader::ReadPixelData: PaletteColor must be lossless data\n");
    return -1;
  }
  if (m_roundedDepth != 8 && m_roundedDepth != 16) {
    CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                   "PaletteColorDICOMReader::ReadPixelData: indices of %u bits are not read\n",
                   m_bitsAllocated);
    return -1;
  }
  const uint32_t size = CheckedFrameBytes(1, "PaletteColorDICOMReader::ReadPixelData");
  if (size == 0) return -1;
  int32_t* planes = CanonicalPlanes(3, "PaletteColorDICOMReader::ReadPixelData");
  if (planes == nullptr) return -1;
  SetPixelDataLength(size);

  CommonCodecMgr::ByteArray decoded;
  const uint8_t* indices = nullptr;
  if (m_transferSyntax == RLE) {
    if (ReadSinglePlaneRLEData() != 1) return -1;
    indices = m_encodeMgr->Getpbdata();
  } else if (encapsulated) {
    m_encodeMgr->SetiFormat(IsJPEG2000Syntax(m_transferSyntax) ? CommonCodecMgr::MONOCHROME_JPEG2000
                                                         : CommonCodecMgr::MONOCHROME_JPEG);
    if (DecodeFrame(1, false, decoded, kMsgMonoDecoder, "JPGDecoder::GenericDecode() failed.\n") != 1)
      return -1;
    indices = decoded.get();
  } else {
    if (!NativeDataInFile(size)) {
      CALPENO_LOG_ID(kMsgPalette, LM_ERROR, "PaletteColorDICOMReader::ReadPixelData() failed.\n");
      return -1;
    }
    m_encodeMgr->CreatepbData(size, size);
    if (ReadNativeData(m_encodeMgr->Getpbdata(), size) != 1) {
      CALPENO_LOG_ID(kMsgPalette, LM_ERROR, "PaletteColorDICOMReader::ReadPixelData() failed.\n");
      return -1;
    }
    indices = m_encodeMgr->Getpbdata();
    HandInversionCopy(indices, size);
  }

  const int rows = Rows();
  const int columns = Columns();
  const int stride = Stride();
  const int64_t planeOffset = m_encodeMgr->BufferPlaneOffset();
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      const int64_t i = static_cast<int64_t>(r) * columns + c;
      int32_t index;
      if (m_roundedDepth == 8)
        index = m_pixelRepresentation != 0 ? static_cast<int8_t>(indices[i]) : indices[i];
      else
        index = m_pixelRepresentation != 0 ? static_cast<int16_t>(Load16(indices + 2 * i))
                                           : Load16(indices + 2 * i);
      planes[static_cast<int64_t>(r) * stride + c] = index;
    }
  int32_t* red = planes;
  int32_t* green = planes + planeOffset;
  int32_t* blue = planes + 2 * planeOffset;
  palette_->ApplyPalette(red, rows, columns, stride, red, green, blue, stride);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      const int64_t o = static_cast<int64_t>(r) * stride + c;
      int16_t y, cb, cr;
      RgbToYbrFull(static_cast<int16_t>(red[o]), static_cast<int16_t>(green[o]),
                   static_cast<int16_t>(blue[o]), &y, &cb, &cr);
      red[o] = y;
      green[o] = cb;
      blue[o] = cr;
    }
  m_encodeMgr->SetiFormat(CommonCodecMgr::YBR_FROM_RGB);
  return 1;
}

// --- ColourDICOMReader ---

ColourDICOMReader::ColourDICOMReader(StudyDoc::XmlStudy& study, EncodeMgr* encodeMgr,
                                     std::FILE* file, TRANSFER_SYNTAX transferSyntax)
    : PhotometricDICOMReader(study, encodeMgr, file, transferSyntax), m_planarConfiguration(0) {
  DICOMPixelAttributes::ReadUnsigned(study, DICOMTagKeys::PlanarConfiguration, m_planarConfiguration);
}

uint32_t ColourDICOMReader::CheckColourFrame(const char* name, unsigned highBitMessage) {
  if (!IsTransferSyntaxSupported()) return 0;
  if (!IsHighBitCorrect()) {
    CALPENO_LOG_ID(highBitMessage, LM_ERROR,
                   "%s::ReadPixelData() failed. Value of High bit is illegal. \n", name);
    return 0;
  }
  // Colour samples are single bytes here: deeper samples would be misread.
  // A lossy stream is kept as it is, whatever its depth.
  bool lossless = true;
  const bool keptAsItIs = TSisEncapsulated(m_transferSyntax, lossless) && !lossless;
  const std::string who = std::string(name) + "::ReadPixelData";
  if (keptAsItIs) {
    const uint64_t length = FrameBytes(3);
    return length == 0 || length > kLargestFrame ? 1 : static_cast<uint32_t>(length);
  }
  if (m_bitsAllocated != 8) {
    CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                   "%s::ReadPixelData: colour samples of %u bits are not read\n", name,
                   m_bitsAllocated);
    return 0;
  }
  const uint32_t length = CheckedFrameBytes(3, who.c_str());
  if (length == 0 || CanonicalPlanes(3, who.c_str()) == nullptr) return 0;
  return length;
}

int ColourDICOMReader::ReadNativeColour(uint8_t* planar, uint32_t length, bool interleaved,
                                        unsigned number, const char* failure) {
  if (!NativeDataInFile(length)) {
    if (failure) CALPENO_LOG_ID(number, LM_ERROR, "%s", failure);
    return -1;
  }
  if (!interleaved) return ReadNativeData(planar, length);
  CommonCodecMgr::ByteArray triples = Allocate(
      length, "ColourDICOMReader::ReadPixelData: Failed to allocate memory for bTemp. Length = %d, "
              "Rows = %d, Cols = %d");
  if (ReadNativeData(triples.get(), length) != 1) {
    if (failure) CALPENO_LOG_ID(number, LM_ERROR, "%s", failure);
    return -1;
  }
  Deinterleave(triples.get(), planar, length / 3);
  return 1;
}

// --- RGBDICOMReader ---

int RGBDICOMReader::ReadPixelData() {
  const uint32_t length = CheckColourFrame("RGBDICOMReader", kMsgRGB);
  if (length == 0) return -1;
  bool lossless = true;
  const bool encapsulated = TSisEncapsulated(m_transferSyntax, lossless);
  if (encapsulated && !lossless) return KeepLossyStream("RGBDICOMReader", true);
  SetPixelDataLength(length);

  CommonCodecMgr::ByteArray owned;
  const uint8_t* planar = nullptr;
  if (m_transferSyntax == RLE) {
    if (Read444RLEData() != 1) {
      CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                     "RGBDICOMReader::ReadPixelData: Call to Read444RLEData failed\n");
      return -1;
    }
    planar = m_encodeMgr->Getpbdata();
  } else if (encapsulated) {
    CommonCodecMgr::ByteArray decoded;
    const int kept = KeepOrDecodeLossless(3, true, true, kMsgRGBDecoder, decoded);
    if (kept != 0) return kept;
    owned = Allocate(length,
                     "RGBDICOMReader::ReadPixelData: Failed to allocate memory for bTemp. Length = "
                     "%d, Rows = %d, Cols = %d, Planes = 3");
    Deinterleave(decoded.get(), owned.get(), length / 3);
    planar = owned.get();
  } else {
    owned = Allocate(length,
                     "RGBDICOMReader::ReadPixelData: Failed to allocate memory for bTemp. Length = "
                     "%d, Rows = %d, Cols = %d, Planes = 3");
    const bool interleaved = m_planarConfiguration == 0;
    if (ReadNativeColour(owned.get(), length, interleaved, kMsgRGB,
                         interleaved ? "RGBDICOMReader::ReadPixelData() failed.\n" : nullptr) != 1)
      return -1;
    planar = owned.get();
  }
  // The inversion copy (of the samples as stored, planar whatever the
  // stored layout) is not made of decoded streams.
  if (!encapsulated || m_transferSyntax == RLE) HandInversionCopy(planar, length);
  PlanesToCanonical(planar, Rows(), Columns(), CanonicalPlanes(3, "RGBDICOMReader::ReadPixelData"),
                    m_encodeMgr->BufferPlaneOffset(), Stride(), FromRgb);
  m_encodeMgr->SetiFormat(CommonCodecMgr::YBR_FROM_RGB);
  return 1;
}

// --- YBRFDICOMReader ---

int YBRFDICOMReader::ReadPixelData() {
  const uint32_t length = CheckColourFrame("YBRFDICOMReader", kMsgYBRF);
  if (length == 0) return -1;
  SetPixelDataLength(length);
  bool lossless = true;
  const bool encapsulated = TSisEncapsulated(m_transferSyntax, lossless);
  if (encapsulated && !lossless) return KeepLossyStream("YBRFDICOMReader", true);

  int32_t* canonical = CanonicalPlanes(3, "YBRFDICOMReader::ReadPixelData");
  CommonCodecMgr::ByteArray owned;
  const uint8_t* planar = nullptr;
  if (m_transferSyntax == RLE) {
    if (Read444RLEData() != 1) {
      CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                     "YBRFDICOMReader::ReadPixelData: Call to Read444RLEData failed\n");
      return -1;
    }
    planar = m_encodeMgr->Getpbdata();
  } else if (encapsulated) {
    CommonCodecMgr::ByteArray decoded;
    const int kept = KeepOrDecodeLossless(3, true, false, kMsgYBRFDecoder, decoded);
    if (kept != 0) return kept;
    owned = Allocate(length,
                     "YBRFDICOMReader::ReadPixelData: Failed to allocate memory for bTemp. Length = "
                     "%d, Rows = %d, Cols = %d");
    Deinterleave(decoded.get(), owned.get(), length / 3);
    if (IsJPEG2000Syntax(m_transferSyntax)) {
      // JPEG 2000 gives RGB back: to plain YCbCr, kept within the byte range.
      PlanesToCanonical(owned.get(), Rows(), Columns(), canonical, m_encodeMgr->BufferPlaneOffset(),
                        Stride(), [](uint8_t r, uint8_t g, uint8_t b, int16_t& y, int16_t& cb, int16_t& cr) {
                          RgbToYbrFullJfif(r, g, b, &y, &cb, &cr);
                          y = y > 255 ? 255 : y;
                          cb = cb > 255 ? 255 : cb;
                          cr = cr > 255 ? 255 : cr;
                        });
      m_encodeMgr->SetiFormat(CommonCodecMgr::YBR_FULL);
      return 1;
    }
    // A lossless JPEG stream holds Y, Cb, Cr as coded and the decoder gives
    // them back unchanged.
    planar = owned.get();
  } else {
    owned = Allocate(length,
                     "YBRFDICOMReader::ReadPixelData: Failed to allocate memory for bTemp. Length = "
                     "%d, Rows = %d, Cols = %d");
    if (m_planarConfiguration != 0) {
      const uint32_t plane = length / 3;
      const unsigned numbers[3] = {kMsgYBRF, kMsgYBRF + 1, kMsgYBRF + 2};
      for (int k = 0; k < 3; ++k)
        if (ReadNativeColour(owned.get() + k * plane, plane, false, numbers[k],
                             "YBRFDICOMReader::ReadPixelData() failed.\n") != 1)
          return -1;
    } else if (ReadNativeColour(owned.get(), length, true, kMsgYBRF, nullptr) != 1) {
      return -1;
    }
    planar = owned.get();
    HandInversionCopy(planar, length);
  }
  PlanesToCanonical(planar, Rows(), Columns(), canonical, m_encodeMgr->BufferPlaneOffset(), Stride(),
                    Unchanged);
  m_encodeMgr->SetiFormat(CommonCodecMgr::YBR_FULL);
  return 1;
}

// --- YBRF422DICOMReader ---

int YBRF422DICOMReader::ReadPixelData() {
  const uint32_t length = CheckColourFrame("YBRF422DICOMReader", kMsgYBRF422);
  if (length == 0) return -1;
  SetPixelDataLength(length);
  bool lossless = true;
  const bool encapsulated = TSisEncapsulated(m_transferSyntax, lossless);
  if (encapsulated && !lossless) return KeepLossyStream("YBRF422DICOMReader", true);
  const int rows = Rows();
  const int columns = Columns();
  if (columns % 2 != 0) {
    // Chroma pairs would straddle rows.
    CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                   m_transferSyntax == RLE
                       ? "YBRF422DICOMReader::ReadPixelData: Dont handle case where cols&0x01 = true "
                         "and transfer syntax = RLE.\n"
                       : "YBRF422DICOMReader::ReadPixelData: Dont handle case where cols&0x01 = true.\n");
    return -1;
  }
  if (encapsulated && m_transferSyntax != RLE) {
    // The fragments of a JPEG stream are no native 4:2:2 samples.
    CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                   "YBRF422DICOMReader::ReadPixelData: transfer syntax %C is not read for 4:2:2 "
                   "data\n",
                   TransferSyntaxName(m_transferSyntax));
    return -1;
  }
  int32_t* canonical = CanonicalPlanes(3, "YBRF422DICOMReader::ReadPixelData");
  const int64_t planeOffset = m_encodeMgr->BufferPlaneOffset();
  const int stride = Stride();
  const uint32_t stored = static_cast<uint32_t>(static_cast<uint64_t>(rows) * columns * 2);
  if (m_transferSyntax == RLE) {
    if (Read422RLEData() != 1) return -1;
    const uint8_t* y = m_encodeMgr->Getpbdata();
    const uint8_t* cb = y + static_cast<int64_t>(rows) * columns;
    const uint8_t* cr = cb + static_cast<int64_t>(rows) * columns / 2;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) {
        const int64_t o = static_cast<int64_t>(r) * stride + c;
        canonical[o] = *y++;
        canonical[planeOffset + o] = *cb;
        canonical[2 * planeOffset + o] = *cr;
        if (c % 2 == 1) {
          ++cb;
          ++cr;
        }
      }
  } else {
    if (m_planarConfiguration != 0) {
      CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                     "YBRF422DICOMReader::ReadPixelData: Illegal data format (planar)\n");
      return -1;
    }
    if (!NativeDataInFile(stored)) {
      CALPENO_LOG_ID(kMsgYBRF422, LM_ERROR, "YBRF422DICOMReader::ReadPixelData() failed.\n");
      return -1;
    }
    CommonCodecMgr::ByteArray owned = Allocate(
        stored, "YBRF422DICOMReader::ReadPixelData: Failed to allocate memory for bTemp. Length = "
                "%d, Rows = %d, Cols = %d, Planes = 3");
    if (ReadNativeData(owned.get(), stored) != 1) {
      CALPENO_LOG_ID(kMsgYBRF422, LM_ERROR, "YBRF422DICOMReader::ReadPixelData() failed.\n");
      return -1;
    }
    HandInversionCopy(owned.get(), stored);
    const uint8_t* group = owned.get();
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; c += 2, group += 4) {
        const int64_t o = static_cast<int64_t>(r) * stride + c;
        canonical[o] = group[0];
        canonical[o + 1] = group[1];
        canonical[planeOffset + o] = canonical[planeOffset + o + 1] = group[2];
        canonical[2 * planeOffset + o] = canonical[2 * planeOffset + o + 1] = group[3];
      }
  }
  m_encodeMgr->SetiFormat(CommonCodecMgr::YBR_FULL);
  return 1;
}

// --- YBRICTDICOMReader and YBRRCTDICOMReader ---

int YBRICTDICOMReader::ReadPixelData() { return ReadJPEG2000("YBRICTDICOMReader"); }

int YBRRCTDICOMReader::ReadPixelData() { return ReadJPEG2000("YBRRCTDICOMReader"); }

int YBRICTDICOMReader::ReadJPEG2000(const char* name) {
  const bool rct = std::strcmp(name, "YBRRCTDICOMReader") == 0;
  const uint32_t length = CheckColourFrame(name, kMsgRGB);
  if (length == 0) return -1;
  SetPixelDataLength(length);
  if (!IsJPEG2000Syntax(m_transferSyntax)) return -1;
  if (m_transferSyntax == JPEG_2000) return KeepLossyStream(name, true);
  CommonCodecMgr::ByteArray decoded;
  const int kept = KeepOrDecodeLossless(3, true, false, rct ? kMsgRCTDecoder : kMsgICTDecoder, decoded);
  if (kept != 0) return kept;
  CommonCodecMgr::ByteArray planar = Allocate(
      length, "YBRICTDICOMReader::ReadPixelData: Failed to allocate memory for bTemp. Length = %d, "
              "Rows = %d, Cols = %d");
  Deinterleave(decoded.get(), planar.get(), length / 3);
  PlanesToCanonical(planar.get(), Rows(), Columns(), CanonicalPlanes(3, name),
                    m_encodeMgr->BufferPlaneOffset(), Stride(), FromRgb);
  m_encodeMgr->SetiFormat(CommonCodecMgr::YBR_FROM_RGB);
  return 1;
}

// --- the factory's creators ---

namespace DICOMReaderCreators {

std::unique_ptr<DICOMReader> NewMonoDICOMReader(StudyDoc::XmlStudy& study, EncodeMgr* encodeMgr,
                                                std::FILE* file, TRANSFER_SYNTAX syntax) {
  return std::unique_ptr<DICOMReader>(new MonoDICOMReader(study, encodeMgr, file, syntax));
}
std::unique_ptr<DICOMReader> NewRGBDICOMReader(StudyDoc::XmlStudy& study, EncodeMgr* encodeMgr,
                                               std::FILE* file, TRANSFER_SYNTAX syntax) {
  return std::unique_ptr<DICOMReader>(new RGBDICOMReader(study, encodeMgr, file, syntax));
}
std::unique_ptr<DICOMReader> NewYBRFDICOMReader(StudyDoc::XmlStudy& study, EncodeMgr* encodeMgr,
                                                std::FILE* file, TRANSFER_SYNTAX syntax) {
  return std::unique_ptr<DICOMReader>(new YBRFDICOMReader(study, encodeMgr, file, syntax));
}
std::unique_ptr<DICOMReader> NewYBRF422DICOMReader(StudyDoc::XmlStudy& study, EncodeMgr* encodeMgr,
                                                   std::FILE* file, TRANSFER_SYNTAX syntax) {
  return std::unique_ptr<DICOMReader>(new YBRF422DICOMReader(study, encodeMgr, file, syntax));
}
std::unique_ptr<DICOMReader> NewPaletteColorDICOMReader(StudyDoc::XmlStudy& study,
                                                        EncodeMgr* encodeMgr, std::FILE* file,
                                                        TRANSFER_SYNTAX syntax) {
  return std::unique_ptr<DICOMReader>(new PaletteColorDICOMReader(study, encodeMgr, file, syntax));
}
std::unique_ptr<DICOMReader> NewYBRICTDICOMReader(StudyDoc::XmlStudy& study, EncodeMgr* encodeMgr,
                                                  std::FILE* file, TRANSFER_SYNTAX syntax) {
  return std::unique_ptr<DICOMReader>(new YBRICTDICOMReader(study, encodeMgr, file, syntax));
}
std::unique_ptr<DICOMReader> NewYBRRCTDICOMReader(StudyDoc::XmlStudy& study, EncodeMgr* encodeMgr,
                                                  std::FILE* file, TRANSFER_SYNTAX syntax) {
  return std::unique_ptr<DICOMReader>(new YBRRCTDICOMReader(study, encodeMgr, file, syntax));
}

}  // namespace DICOMReaderCreators
