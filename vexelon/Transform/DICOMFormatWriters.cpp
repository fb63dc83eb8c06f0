#include "vexelon/Transform/DICOMFormatWriters.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "basekit/Base/Base64Coder.h"
#include "basekit/Base/ByteReader.h"
#include "basekit/Base/MemoryAllocationException.h"
#include "platform/Log.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/Transform/CodecMgr/DecodeMgr.h"
#include "vexelon/Transform/CodecMgr/Internals/AllocationFailure.h"
#include "vexelon/Transform/ColourConversions.h"
#include "vexelon/Transform/DICOMEncapsulated.h"
#include "vexelon/Transform/DICOMPixelAttributes.h"
#include "vexelon/Transform/DICOMTagKeys.h"

namespace {

const char* const kSourceFile = "Transform\\DICOMFormatReaders";

// Message numbers of the writers' log entries.
const unsigned kMsgDeepBaseline = 2076;
const unsigned kMsgUnsupportedPhotometric = 2078;
const unsigned kMsgOther = 0;

using DICOMEncapsulated::kStreamAt;
using DICOMEncapsulated::kStreamLengthAt;

// The largest frame a writer builds: its length is returned as an int.
const uint64_t kLargestFrame = 0x7FFFFFFFu;

// The low 16 bits of a value, little-endian.
void StoreLow16(uint8_t* out, int32_t value) {
  Calpeno::LittleEndian::Store16(out, static_cast<uint16_t>(value));
}

// Low 8 bits of the RGB that fixed-point Y, Cb, Cr give.
void RgbBytes(int32_t y, int32_t cb, int32_t cr, uint8_t& red, uint8_t& green, uint8_t& blue) {
  int16_t r, g, b;
  YbrFullToRgb(static_cast<int16_t>(y), static_cast<int16_t>(cb), static_cast<int16_t>(cr), &r, &g,
               &b);
  red = static_cast<uint8_t>(r);
  green = static_cast<uint8_t>(g);
  blue = static_cast<uint8_t>(b);
}

}  // namespace

// --- DICOMWriter ---

DICOMWriter::DICOMWriter(StudyDoc::XmlStudy& study, DecodeMgr* decoder, TRANSFER_SYNTAX syntax)
    : study_(study),
      m_DM(decoder),
      bitsAllocated_(0),
      bitsStored_(0),
      highBit_(0),
      pixelRepresentation_(0),
      multiFrame_(false),
      frame_(0),
      transferSyntax_(syntax),
      attributesPresent_(false) {
  using DICOMPixelAttributes::ReadUnsigned;
  bool present = true;
  present &= ReadUnsigned(study, DICOMTagKeys::BitsAllocated, bitsAllocated_);
  present &= ReadUnsigned(study, DICOMTagKeys::BitsStored, bitsStored_);
  present &= ReadUnsigned(study, DICOMTagKeys::HighBit, highBit_);
  present &= ReadUnsigned(study, DICOMTagKeys::PixelRepresentation, pixelRepresentation_);
  attributesPresent_ = present;
  multiFrame_ = study.hasSingletonTag(DICOMTagKeys::NumberOfFrames);
}

DICOMWriter::~DICOMWriter() = default;

const int32_t* DICOMWriter::Plane(int k) const {
  return reinterpret_cast<const int32_t*>(m_DM->GetpCanonicalData()) + k * m_DM->BufferPlaneOffset();
}

int32_t* DICOMWriter::MutablePlane(int k) {
  return reinterpret_cast<int32_t*>(m_DM->GetpCanonicalData()) + k * m_DM->BufferPlaneOffset();
}

bool DICOMWriter::HasPlanes(int planes, const char* who) const {
  const uint64_t needed = static_cast<uint64_t>(planes) * static_cast<uint64_t>(m_DM->BufferPlaneOffset()) * 4;
  if (m_DM->GetpCanonicalData() && m_DM->GetBufCols() >= m_DM->GetCols() &&
      m_DM->GetBufRows() >= m_DM->GetRows() && m_DM->GetCanonicalLength() >= needed)
    return true;
  CALPENO_LOG_ID(kMsgOther, LM_WARNING, "%s: the decoded image lacks its %d planes\n", who, planes);
  return false;
}

uint32_t DICOMWriter::FrameLength(uint64_t bytesPerPixel, const char* who) const {
  const int rows = m_DM->GetRows();
  const int columns = m_DM->GetCols();
  if (rows <= 0 || columns <= 0) {
    CALPENO_LOG_ID(kMsgOther, LM_WARNING, "%s: empty image (%d rows, %d columns)\n", who, rows,
                   columns);
    return 0;
  }
  const uint64_t length = static_cast<uint64_t>(rows) * static_cast<uint64_t>(columns) * bytesPerPixel;
  if (length > kLargestFrame) {
    CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                   "%s: a frame of %d rows and %d columns does not fit a pixel buffer\n", who, rows,
                   columns);
    return 0;
  }
  return static_cast<uint32_t>(length);
}

uint8_t* DICOMWriter::OutputBuffer(uint32_t length, const char* what) {
  if (!m_DM->CreatepbData(length, length) || !m_DM->Getpbdata())
    CodecMgrInternals::ThrowAllocationFailure(kSourceFile, __LINE__, what, static_cast<int>(length),
                                              m_DM->GetRows(), m_DM->GetCols());
  return m_DM->Getpbdata();
}

int DICOMWriter::WriteLossyJPEGData() {
  uint8_t* buffer = m_DM->Getpbdata();
  const uint32_t bufferLength = m_DM->GetpbdataLengthInBytes();
  if (!buffer || bufferLength < kStreamAt) {
    CALPENO_LOG_ID(kMsgOther, LM_ERROR,
                   "DICOMWriter::WriteLossyJPEGData: no kept stream (buffer of %u bytes)\n",
                   bufferLength);
    return 0;
  }
  const uint32_t streamLength = Calpeno::LittleEndian::Load32(buffer + kStreamLengthAt);
  if (streamLength > bufferLength - kStreamAt || streamLength > kLargestFrame) {
    CALPENO_LOG_ID(kMsgOther, LM_ERROR,
                   "DICOMWriter::WriteLossyJPEGData: stream length %u runs past its buffer of %u "
                   "bytes\n",
                   streamLength, bufferLength);
    return 0;
  }
  std::memmove(buffer, buffer + kStreamAt, streamLength);
  return static_cast<int>(streamLength);
}

// --- MonoDICOMWriter ---

MonoDICOMWriter::MonoDICOMWriter(StudyDoc::XmlStudy& study, DecodeMgr* decoder,
                                 TRANSFER_SYNTAX syntax)
    : DICOMWriter(study, decoder, syntax) {}

int MonoDICOMWriter::WritePixelData() {
  const CommonCodecMgr::ImageFormat format = m_DM->GetiFormat();
  if (format == CommonCodecMgr::MONOCHROME_JPEG || format == CommonCodecMgr::MONOCHROME_JPEG2000)
    return WriteLossyJPEGData();
  if (bitsAllocated_ > 16) {
    CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                   "MonoDICOMWriter::WritePixelData: %u bits allocated are not rebuilt\n",
                   bitsAllocated_);
    return 0;
  }
  if (!HasPlanes(1, "MonoDICOMWriter::WritePixelData")) return 0;
  if (bitsAllocated_ < 8) return WritePackedPixelData();
  if (bitsAllocated_ == 8) return WriteUCPixelData();
  return pixelRepresentation_ != 0 ? WriteSPixelData() : WriteUSPixelData();
}

int MonoDICOMWriter::WriteUCPixelData() {
  const uint32_t length = FrameLength(1, "MonoDICOMWriter::WriteUCPixelData");
  if (length == 0) return 0;
  uint8_t* out = OutputBuffer(length,
                              "MonoDICOMWriter::WriteUCPixelData: Failed to allocate memory for "
                              "bTemp. Length = %d, Rows = %d, Cols = %d");
  const int rows = m_DM->GetRows();
  const int columns = m_DM->GetCols();
  const int stride = m_DM->GetBufCols();
  const int32_t* plane = Plane(0);
  for (int r = 0; r < rows; ++r) {
    const int32_t* in = plane + static_cast<int64_t>(r) * stride;
    for (int c = 0; c < columns; ++c) *out++ = static_cast<uint8_t>(in[c]);
  }
  return static_cast<int>(length);
}

int MonoDICOMWriter::WriteUSPixelData() {
  return Write16BitPixelData(
      "MonoDICOMWriter::WriteUSPixelData: Failed to allocate memory for bTemp. Length = %d, Rows "
      "= %d, Cols = %d");
}

int MonoDICOMWriter::WriteSPixelData() {
  return Write16BitPixelData(
      "MonoDICOMWriter::WriteSPixelData: Failed to allocate memory for bTemp. Length = %d, Rows = "
      "%d, Cols = %d");
}

int MonoDICOMWriter::Write16BitPixelData(const char* what) {
  const uint32_t length = FrameLength(2, "MonoDICOMWriter::WritePixelData");
  if (length == 0) return 0;
  uint8_t* out = OutputBuffer(length, what);
  const int rows = m_DM->GetRows();
  const int columns = m_DM->GetCols();
  const int stride = m_DM->GetBufCols();
  const int32_t* plane = Plane(0);
  // The cells as 16-bit values, overlays put back, then stored little-endian.
  std::vector<uint16_t> cells(static_cast<size_t>(rows) * columns);
  for (int r = 0; r < rows; ++r) {
    const int32_t* in = plane + static_cast<int64_t>(r) * stride;
    for (int c = 0; c < columns; ++c)
      cells[static_cast<size_t>(r) * columns + c] = static_cast<uint16_t>(in[c]);
  }
  RestoreEmbeddedOverlays(cells.data(), rows, columns, columns);
  for (size_t i = 0; i < cells.size(); ++i) Calpeno::LittleEndian::Store16(out + 2 * i, cells[i]);
  return static_cast<int>(length);
}

int MonoDICOMWriter::WritePackedPixelData() {
  const int rows = m_DM->GetRows();
  const int columns = m_DM->GetCols();
  if (bitsAllocated_ == 0 || bitsStored_ == 0 || bitsStored_ > bitsAllocated_ ||
      highBit_ >= bitsAllocated_) {
    CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                   "MonoDICOMWriter::WritePackedPixelData: bits allocated %u, stored %u, high "
                   "bit %u do not describe packed cells\n",
                   bitsAllocated_, bitsStored_, highBit_);
    return 0;
  }
  if (FrameLength(1, "MonoDICOMWriter::WritePackedPixelData") == 0) return 0;
  const uint64_t bitsPerFrame =
      static_cast<uint64_t>(rows) * static_cast<uint64_t>(columns) * bitsAllocated_;
  const uint64_t firstBit = static_cast<uint64_t>(frame_ < 0 ? 0 : frame_) * bitsPerFrame;
  const uint64_t length = (firstBit + bitsPerFrame - 1) / 8 - firstBit / 8 + 1;
  uint8_t* out = OutputBuffer(static_cast<uint32_t>(length),
                              "MonoDICOMWriter::WritePackedPixelData: Failed to allocate memory by "
                              "m_DM->CreatepbData(). Length = %d, Rows = %d, Cols = %d");
  const uint32_t mask = (1u << bitsStored_) - 1;
  const uint32_t shift = highBit_ + 1 >= bitsStored_ ? highBit_ + 1 - bitsStored_ : 0;
  uint32_t b = static_cast<uint32_t>(firstBit % 8);
  uint32_t accumulator = 0;
  const int stride = m_DM->GetBufCols();
  const int32_t* plane = Plane(0);
  for (int r = 0; r < rows; ++r) {
    const int32_t* in = plane + static_cast<int64_t>(r) * stride;
    for (int c = 0; c < columns; ++c) {
      accumulator |= (static_cast<uint32_t>(in[c]) & mask) << (shift + b);
      b += bitsAllocated_;
      if (b >= 8) {
        *out++ = static_cast<uint8_t>(accumulator);
        accumulator >>= 8;
        b %= 8;
      }
    }
  }
  if (b != 0) *out = static_cast<uint8_t>(accumulator);
  return static_cast<int>(length);
}

bool MonoDICOMWriter::ParseForEmbeddedOverlay(unsigned groupOffset,
    DICOMPixelAttributes::EmbeddedBitOverlayData& overlay) const {
  // The writer tests embedding against bits allocated itself.
  return DICOMPixelAttributes::ParseEmbeddedOverlay(study_, groupOffset, bitsAllocated_, bitsStored_,
                                                    m_DM->GetRows(), m_DM->GetCols(),
                                                    "MonoDICOMWriter::ParseForEmbeddedOverlay",
                                                    overlay);
}

void MonoDICOMWriter::RestoreEmbeddedOverlays(uint16_t* samples, int rows, int columns, int stride) {
  using namespace DICOMPixelAttributes;
  ForEachOverlayGroup(study_, [&](unsigned g) {
    DICOMPixelAttributes::EmbeddedBitOverlayData overlay;
    if (!ParseForEmbeddedOverlay(g, overlay)) return true;
    const ACE_CString privateKey = DICOMTagKeys::OverlayBits;
    const ACE_CString dataKey = OverlayKey(g, kOverlayData);
    const bool fromPrivate = study_.hasSingletonTag(privateKey);
    const ACE_CString& sourceKey = fromPrivate ? privateKey : dataKey;
    if (!fromPrivate && !study_.hasSingletonTag(dataKey)) {
      CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                     "MonoDICOMWriter::RestoreEmbeddedOverlay: Missing expected tag %s\n",
                     dataKey.c_str());
      return false;
    }
    const ACE_CString text = study_.getSingletonTagAsString(sourceKey);
    Base64Coder coder;
    unsigned decodedLength = 0;
    Calpeno::auto_ptr<char, Calpeno::ArrayDelete<char>> bits =
        coder.Decode(text.c_str(), static_cast<unsigned>(text.length()), decodedLength);
    // Every bit of the overlay must be there: a whole number of bytes,
    // possibly padded to an even length.
    const uint64_t overlayBits = static_cast<uint64_t>(overlay.rows) * overlay.columns;
    const uint64_t needed = (overlayBits + 7) / 8;
    if (decodedLength != needed && decodedLength != needed + (needed & 1)) {
      CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                     "MonoDICOMWriter::RestoreEmbeddedOverlay: Overlay data wrong size\n");
      return false;
    }
    if (g == 0) {
      const uint16_t mask = static_cast<uint16_t>((1u << std::min<uint32_t>(bitsStored_, 16)) - 1);
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) samples[static_cast<int64_t>(r) * stride + c] &= mask;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(bits.get());
    const uint16_t bit = static_cast<uint16_t>(1u << overlay.bitPosition);
    const int overlayRows = std::min(overlay.rows, rows);
    const int overlayColumns = std::min(overlay.columns, columns);
    for (int j = 0; j < overlayRows; ++j)
      for (int k = 0; k < overlayColumns; ++k) {
        const uint64_t i = static_cast<uint64_t>(j) * overlay.columns + k;
        if (bytes[i / 8] & (1u << (i % 8))) samples[static_cast<int64_t>(j) * stride + k] |= bit;
      }
    study_.eraseSingletonTag(sourceKey);
    return !fromPrivate;
  });
}

// --- colour writers ---

ColourDICOMWriter::ColourDICOMWriter(StudyDoc::XmlStudy& study, DecodeMgr* decoder,
                                     TRANSFER_SYNTAX syntax)
    : DICOMWriter(study, decoder, syntax), planarConfiguration_(0) {
  DICOMPixelAttributes::ReadUnsigned(study, DICOMTagKeys::PlanarConfiguration, planarConfiguration_);
}

bool ColourDICOMWriter::KeptStream() const {
  const CommonCodecMgr::ImageFormat format = m_DM->GetiFormat();
  return format == CommonCodecMgr::COLOR_JPEG || format == CommonCodecMgr::COLOR_JPEG2000;
}

namespace {

// Writes three byte planes or interleaved triples from canonical planes,
// each pixel's three bytes computed by `pixel`.
template <class PixelBytes>
void WriteColourBytes(uint8_t* out, const int32_t* p0, const int32_t* p1, const int32_t* p2, int rows,
                      int columns, int stride, bool planar, PixelBytes pixel) {
  const int64_t planeSize = static_cast<int64_t>(rows) * columns;
  for (int r = 0; r < rows; ++r) {
    const int64_t in = static_cast<int64_t>(r) * stride;
    for (int c = 0; c < columns; ++c) {
      uint8_t a, b, d;
      pixel(p0[in + c], p1[in + c], p2[in + c], a, b, d);
      const int64_t at = static_cast<int64_t>(r) * columns + c;
      if (planar) {
        out[at] = a;
        out[planeSize + at] = b;
        out[2 * planeSize + at] = d;
      } else {
        out[3 * at] = a;
        out[3 * at + 1] = b;
        out[3 * at + 2] = d;
      }
    }
  }
}

}  // namespace

uint8_t* DICOMWriter::ColourOutput(const char* who, uint64_t bytesPerPixel, const char* what,
                                   uint32_t& length) {
  length = 0;
  if (bitsAllocated_ != 8) {
    CALPENO_LOG_ID(kMsgOther, LM_WARNING, "%s: colour samples of %u bits are not rebuilt\n", who,
                   bitsAllocated_);
    return nullptr;
  }
  if (!HasPlanes(3, who)) return nullptr;
  length = FrameLength(bytesPerPixel, who);
  return length == 0 ? nullptr : OutputBuffer(length, what);
}

int RGBDICOMWriter::WritePixelData() {
  if (KeptStream()) return WriteLossyJPEGData();
  if (m_DM->GetiFormat() != CommonCodecMgr::YBR_FROM_RGB) return 0;
  uint32_t length = 0;
  uint8_t* out = ColourOutput("RGBDICOMWriter::WritePixelData", 3,
                              "RGBDICOMWriter::WritePixelData: Failed to allocate memory for bTemp. "
                              "Length = %d, Rows = %d, Cols = %d",
                              length);
  if (!out) return 0;
  WriteColourBytes(out, Plane(0), Plane(1), Plane(2), m_DM->GetRows(), m_DM->GetCols(),
                   m_DM->GetBufCols(), planarConfiguration_ == 1, RgbBytes);
  return static_cast<int>(length);
}

// --- YBRFDICOMWriter ---

int YBRFDICOMWriter::WritePixelData() {
  if (KeptStream()) return WriteLossyJPEGData();
  uint32_t length = 0;
  uint8_t* out = ColourOutput("YBRFDICOMWriter::WritePixelData", 3,
                              "YBRFDICOMWriter::WritePixelData: Failed to allocate memory for "
                              "bTemp. Length = %d, Rows = %d, Cols = %d",
                              length);
  if (!out) return 0;
  WriteColourBytes(out, Plane(0), Plane(1), Plane(2), m_DM->GetRows(), m_DM->GetCols(),
                   m_DM->GetBufCols(), planarConfiguration_ == 1,
                   [](int32_t y, int32_t cb, int32_t cr, uint8_t& a, uint8_t& b, uint8_t& c) {
                     a = static_cast<uint8_t>(y);
                     b = static_cast<uint8_t>(cb);
                     c = static_cast<uint8_t>(cr);
                   });
  return static_cast<int>(length);
}

// --- YBRF422DICOMWriter ---

int YBRF422DICOMWriter::WritePixelData() {
  if (KeptStream()) return WriteLossyJPEGData();
  const int rows = m_DM->GetRows();
  const int columns = m_DM->GetCols();
  // Chroma is shared by column pairs: an odd column count has no pairing
  // within the row (the readers refuse such images too).
  if (columns % 2 != 0) {
    CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                   "YBRF422DICOMWriter::WritePixelData: %d columns cannot be paired\n", columns);
    return 0;
  }
  uint32_t length = 0;
  uint8_t* out = ColourOutput("YBRF422DICOMWriter::WritePixelData", 2,
                              "YBRF422DICOMWriter::WritePixelData: Failed to allocate memory for "
                              "bTemp. Length = %d, Rows = %d, Cols = %d",
                              length);
  if (!out) return 0;
  const int stride = m_DM->GetBufCols();
  const int32_t* y = Plane(0);
  const int32_t* cb = Plane(1);
  const int32_t* cr = Plane(2);
  const int64_t pixels = static_cast<int64_t>(rows) * columns;
  uint8_t* cbOut = out + pixels;
  uint8_t* crOut = cbOut + pixels / 2;
  for (int r = 0; r < rows; ++r) {
    const int64_t in = static_cast<int64_t>(r) * stride;
    for (int c = 0; c < columns; c += 2) {
      if (planarConfiguration_ == 1) {
        out[static_cast<int64_t>(r) * columns + c] = static_cast<uint8_t>(y[in + c]);
        out[static_cast<int64_t>(r) * columns + c + 1] = static_cast<uint8_t>(y[in + c + 1]);
        *cbOut++ = static_cast<uint8_t>(cb[in + c]);
        *crOut++ = static_cast<uint8_t>(cr[in + c]);
      } else {
        uint8_t* group = out + 2 * (static_cast<int64_t>(r) * columns + c);
        group[0] = static_cast<uint8_t>(y[in + c]);
        group[1] = static_cast<uint8_t>(y[in + c + 1]);
        group[2] = static_cast<uint8_t>(cb[in + c]);
        group[3] = static_cast<uint8_t>(cr[in + c]);
      }
    }
  }
  return static_cast<int>(length);
}

// --- PaletteColorDICOMWriter ---

PaletteColorDICOMWriter::PaletteColorDICOMWriter(StudyDoc::XmlStudy& study, DecodeMgr* decoder,
                                                 TRANSFER_SYNTAX syntax)
    : DICOMWriter(study, decoder, syntax), palette_(new VexelonDICOMPalette) {
  palette_->DecodePalette(study);
}

PaletteColorDICOMWriter::PaletteColorDICOMWriter(const PaletteColorDICOMWriter& other)
    : DICOMWriter(other), palette_(new VexelonDICOMPalette(*other.palette_)) {}

int PaletteColorDICOMWriter::WritePixelData() {
  palette_->InvertPalette();
  if (m_DM->GetiFormat() != CommonCodecMgr::YBR_FROM_RGB) return 0;
  if (bitsAllocated_ != 8 && bitsAllocated_ != 16) {
    CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                   "PaletteColorDICOMWriter::WritePixelData: indices of %u bits are not rebuilt\n",
                   bitsAllocated_);
    return 0;
  }
  if (!HasPlanes(3, "PaletteColorDICOMWriter::WritePixelData")) return 0;
  const uint64_t bytesPerIndex = bitsAllocated_ > 8 ? 2 : 1;
  const uint32_t length = FrameLength(bytesPerIndex, "PaletteColorDICOMWriter::WritePixelData");
  if (length == 0) return 0;
  const int rows = m_DM->GetRows();
  const int columns = m_DM->GetCols();
  const int stride = m_DM->GetBufCols();
  int32_t* red = MutablePlane(0);
  int32_t* green = MutablePlane(1);
  int32_t* blue = MutablePlane(2);
  for (int r = 0; r < rows; ++r) {
    const int64_t in = static_cast<int64_t>(r) * stride;
    for (int c = 0; c < columns; ++c) {
      int16_t rr, gg, bb;
      YbrFullToRgb(static_cast<int16_t>(red[in + c]), static_cast<int16_t>(green[in + c]),
                   static_cast<int16_t>(blue[in + c]), &rr, &gg, &bb);
      red[in + c] = rr;
      green[in + c] = gg;
      blue[in + c] = bb;
    }
  }
  // Indices packed into plane 0 (row stride = columns <= buffer columns, so
  // each colour is read before its place is written).
  palette_->ApplyInversePalette(red, rows, columns, columns, red, green, blue, stride);
  uint8_t* out = OutputBuffer(length,
                              "PaletteColorDICOMWriter::WritePixelData: Failed to allocate memory "
                              "for bTemp. Length = %d, Rows = %d, Cols = %d");
  const int64_t pixels = static_cast<int64_t>(rows) * columns;
  for (int64_t i = 0; i < pixels; ++i) {
    if (bytesPerIndex == 2)
      StoreLow16(out + 2 * i, red[i]);
    else
      out[i] = static_cast<uint8_t>(red[i]);
  }
  return static_cast<int>(length);
}

// --- YBRICTDICOMWriter and YBRRCTDICOMWriter ---

YBRICTDICOMWriter::YBRICTDICOMWriter(StudyDoc::XmlStudy& study, DecodeMgr* decoder,
                                     TRANSFER_SYNTAX syntax)
    : DICOMWriter(study, decoder, syntax) {}

int YBRICTDICOMWriter::WritePixelData() {
  return WritePlanarRGB(
      "YBRICTDICOMWriter::WritePixelData: Failed to allocate memory for bTemp. Length = %d, Rows "
      "= %d, Cols = %d");
}

int YBRICTDICOMWriter::WritePlanarRGB(const char* what) {
  const CommonCodecMgr::ImageFormat format = m_DM->GetiFormat();
  if (format == CommonCodecMgr::COLOR_JPEG2000) return WriteLossyJPEGData();
  if (format != CommonCodecMgr::YBR_FROM_RGB) return 0;
  uint32_t length = 0;
  uint8_t* out = ColourOutput("YBRICTDICOMWriter::WritePixelData", 3, what, length);
  if (!out) return 0;
  WriteColourBytes(out, Plane(0), Plane(1), Plane(2), m_DM->GetRows(), m_DM->GetCols(),
                   m_DM->GetBufCols(), true, RgbBytes);
  // The rebuilt pixel data is planar RGB.
  study_.addSingletonTag(DICOMTagKeys::PhotometricInterpretation, "RGB", true);
  study_.addSingletonTag(DICOMTagKeys::PlanarConfiguration, "1", true);
  return static_cast<int>(length);
}

YBRRCTDICOMWriter::YBRRCTDICOMWriter(StudyDoc::XmlStudy& study, DecodeMgr* decoder,
                                     TRANSFER_SYNTAX syntax)
    : YBRICTDICOMWriter(study, decoder, syntax) {}

int YBRRCTDICOMWriter::WritePixelData() {
  return WritePlanarRGB(
      "YBRRCTDICOMWriter::WritePixelData: Failed to allocate memory for bTemp. Length = %d, Rows "
      "= %d, Cols = %d");
}

// --- FormatWriterFactory ---

DICOMWriter* FormatWriterFactory::CreateDICOMWriter(StudyDoc::XmlStudy& study, DecodeMgr* decoder,
                                                    TRANSFER_SYNTAX syntax) {
  const ACE_CString photometric = study.getSingletonTagAsString(DICOMTagKeys::PhotometricInterpretation);
  std::unique_ptr<DICOMWriter> writer;
  if (photometric == "MONOCHROME1" || photometric == "MONOCHROME2") {
    uint32_t bitsStored = 0;
    DICOMPixelAttributes::ReadUnsigned(study, DICOMTagKeys::BitsStored, bitsStored);
    if (syntax == JPEG_BASELINE && bitsStored > 8) {
      CALPENO_LOG_ID(kMsgDeepBaseline, LM_WARNING,
                     "FormatWriterFactory::CreateDICOMWriter: Unsupported photometic "
                     "interpretation (0028,0004) '%s' in JPEG_BASELINE with deep pixels. (%m).\n",
                     photometric.c_str());
      return nullptr;
    }
    writer.reset(new MonoDICOMWriter(study, decoder, syntax));
  } else if (photometric == "RGB") {
    writer.reset(new RGBDICOMWriter(study, decoder, syntax));
  } else if (photometric == "YBR_FULL") {
    writer.reset(new YBRFDICOMWriter(study, decoder, syntax));
  } else if (photometric == "YBR_FULL_422") {
    writer.reset(new YBRF422DICOMWriter(study, decoder, syntax));
  } else if (photometric == "PALETTE COLOR") {
    writer.reset(new PaletteColorDICOMWriter(study, decoder, syntax));
  } else if (photometric == "YBR_ICT") {
    writer.reset(new YBRICTDICOMWriter(study, decoder, syntax));
  } else if (photometric == "YBR_RCT") {
    writer.reset(new YBRRCTDICOMWriter(study, decoder, syntax));
  } else {
    CALPENO_LOG_ID(kMsgUnsupportedPhotometric, LM_WARNING,
                   "FormatWriterFactory::CreateDICOMWriter: Unsupported photometic interpretation "
                   "(0028,0004) '%s'. (%m).\n",
                   photometric.c_str());
    return nullptr;
  }
  if (!writer->HasPixelAttributes()) {
    CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                   "FormatWriterFactory::CreateDICOMWriter: Bits Allocated, Bits Stored, High Bit "
                   "or Pixel Representation missing or not a number\n");
    return nullptr;
  }
  return writer.release();
}
