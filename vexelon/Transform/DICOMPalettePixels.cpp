// PALETTE COLOR: the reader and the writer.
#include "vexelon/Transform/DICOMFormatWriters.h"
#include "vexelon/Transform/DICOMPhotometricReaders.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "basekit/Base/Text/Base64Coder.h"
#include "basekit/Base/ByteReader.h"
#include "basekit/Base/Crash/MemoryAllocationException.h"
#include "platform/Log.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/Transform/CodecMgr/DecodeMgr.h"
#include "vexelon/Transform/CodecMgr/EncodeMgr.h"
#include "vexelon/Transform/CodecMgr/Internals/AllocationFailure.h"
#include "vexelon/Transform/ColourConversions.h"
#include "vexelon/Transform/DICOMEncapsulated.h"
#include "vexelon/Transform/DICOMPixelAttributes.h"
#include "vexelon/Transform/DICOMTagKeys.h"
#include "vexelon/Transform/Internals/DICOMPixelShared.h"

using namespace DICOMPixelInternals;

// --- PaletteColorDICOMReader ---

PaletteColorDICOMReader::PaletteColorDICOMReader(StudyDoc::XmlStudy& study, EncodeMgr* encodeMgr,
                                                 std::FILE* file, TRANSFER_SYNTAX transferSyntax)
    : PhotometricDICOMReader(study, encodeMgr, file, transferSyntax),
      palette_(new VexelonDICOMPalette) {
  palette_->DecodePalette(study);
}

// The parameter is not const because the palette is moved out of it. Afterwards other.palette_ is
// null, and ReadPixelData() uses palette_ without a check, so no more frames may be read through
// `other`.
PaletteColorDICOMReader::PaletteColorDICOMReader(PaletteColorDICOMReader& other)
    : PhotometricDICOMReader(other), palette_(std::move(other.palette_)) {}

namespace {

// The frame's palette indices (of 8 or 16 bits, signed or not) into the
// first plane, a row of `stride` samples at a time.
void SpreadIndices(const uint8_t* indices, int depth, bool isSigned, int rows, int columns, int32_t* plane,
                   int stride) {
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      // The indices lie packed, `columns` to a row, while the plane's rows are `stride` apart.
      // With 3 columns and a stride of 4, pixel (1, 2) is read at 1 * 3 + 2 = 5 and stored at 1 *
      // 4 + 2 = 6. The cast comes before the multiplication, so the product is formed in 64 bits.
      const int64_t i = static_cast<int64_t>(r) * columns + c;
      int32_t index;
      // The narrowing cast restores the sign before widening: the byte 0xFF gives -1 when signed
      // and 255 when not. Any depth other than 8 is taken as two bytes per index, so the caller
      // must already have refused the rest.
      if (depth == 8)
        index = isSigned ? static_cast<int8_t>(indices[i]) : indices[i];
      else
        index = isSigned ? static_cast<int16_t>(Load16(indices + 2 * i)) : Load16(indices + 2 * i);
      plane[static_cast<int64_t>(r) * stride + c] = index;
    }
}

// RGB planes to full-range YBR, in place.
void RgbToYbrPlanes(int32_t* red, int32_t* green, int32_t* blue, int rows, int columns, int stride) {
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      const int64_t o = static_cast<int64_t>(r) * stride + c;
      int16_t y, cb, cr;
      // Colours pass through 16-bit values, so what the palette leaves in the planes must fit
      // int16_t. The results go to locals first, because each one depends on all three inputs and
      // the planes are overwritten in place.
      RgbToYbrFull(static_cast<int16_t>(red[o]), static_cast<int16_t>(green[o]),
                   static_cast<int16_t>(blue[o]), &y, &cb, &cr);
      red[o] = y;
      green[o] = cb;
      blue[o] = cr;
    }
}

}  // namespace

// Each of the three sources (RLE, JPEG or JPEG 2000, native) ends with `indices` pointing at
// packed palette indices, and the steps after them are common. The indices are spread into plane
// 0, turned into red, green and blue planes, and those into YCbCr. Returns 1, or -1 when a check
// or a read fails.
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
  // Lossy coding changes sample values slightly. That is tolerable for brightness, but an index
  // off by one can name an unrelated colour.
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
  // The file holds one index per pixel, so the frame is sized for one sample. The canonical buffer
  // needs three planes, because each index grows into three colour values.
  const uint32_t size = CheckedFrameBytes(1, "PaletteColorDICOMReader::ReadPixelData");
  if (size == 0) return -1;
  int32_t* planes = CanonicalPlanes(3, "PaletteColorDICOMReader::ReadPixelData");
  if (planes == nullptr) return -1;
  SetPixelDataLength(size);

  // Owns the JPEG decoder's output. It is declared outside the branches so that `indices` still
  // points at live memory when SpreadIndices() reads it.
  CommonCodecMgr::ByteArray decoded;
  const uint8_t* indices = nullptr;
  // RLE is an encapsulated syntax in DICOM as well, so it is tested first; the next branch would
  // hand its stream to the JPEG decoder.
  if (m_transferSyntax == RLE) {
    if (ReadSinglePlaneRLEData() != 1) return -1;
    indices = m_encodeMgr->Getpbdata();
  } else if (encapsulated) {
    // This format describes the compressed stream and is set before decoding. It is replaced by
    // YBR_FROM_RGB once the planes are filled.
    m_encodeMgr->SetiFormat(IsJPEG2000Syntax(m_transferSyntax) ? CommonCodecMgr::MONOCHROME_JPEG2000
                                                         : CommonCodecMgr::MONOCHROME_JPEG);
    if (DecodeFrame(1, false, decoded, kMsgMonoDecoder, "JPGDecoder::GenericDecode() failed.\n") != 1)
      return -1;
    indices = decoded.get();
  } else {
    // A file too short for the frame is refused before any buffer is created for it.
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
  SpreadIndices(indices, m_roundedDepth, m_pixelRepresentation != 0, rows, columns, planes, stride);
  int32_t* red = planes;
  int32_t* green = planes + planeOffset;
  int32_t* blue = planes + 2 * planeOffset;
  // Plane 0 is both the input and the red output, so the indices are gone after this call.
  palette_->ApplyPalette(red, rows, columns, stride, red, green, blue, stride);
  RgbToYbrPlanes(red, green, blue, rows, columns, stride);
  // PaletteColorDICOMWriter::WritePixelData() accepts only this format, so it must match what
  // RgbToYbrPlanes() left in the planes.
  m_encodeMgr->SetiFormat(CommonCodecMgr::YBR_FROM_RGB);
  return 1;
}

// --- PaletteColorDICOMWriter ---

PaletteColorDICOMWriter::PaletteColorDICOMWriter(StudyDoc::XmlStudy& study, DecodeMgr* decoder,
                                                 TRANSFER_SYNTAX syntax)
    : DICOMWriter(study, decoder, syntax), palette_(new VexelonDICOMPalette) {
  palette_->DecodePalette(study);
}

// Unlike the reader's copy constructor, this one leaves `other` its palette and gives the new
// writer a palette object of its own. other.palette_ must not be null.
PaletteColorDICOMWriter::PaletteColorDICOMWriter(const PaletteColorDICOMWriter& other)
    : DICOMWriter(other), palette_(new VexelonDICOMPalette(*other.palette_)) {}

// Runs the reader's steps backwards: YCbCr planes to RGB, RGB to indices, indices to output bytes.
// Returns the frame's length in bytes, or 0 when it is refused. The work is done in the planes
// themselves, so they no longer hold YCbCr afterwards.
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
      // Locals take the results because all three inputs are needed before any of them is
      // overwritten.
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
  // Plane 0 is now packed without row padding, so one running index covers the frame. Only the low
  // bits of an index are stored: a signed index of -1 becomes 0xFF or 0xFFFF, which
  // SpreadIndices() reads back as -1.
  for (int64_t i = 0; i < pixels; ++i) {
    if (bytesPerIndex == 2)
      StoreLow16(out + 2 * i, red[i]);
    else
      out[i] = static_cast<uint8_t>(red[i]);
  }
  return static_cast<int>(length);
}
