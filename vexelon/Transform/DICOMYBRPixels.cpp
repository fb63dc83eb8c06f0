// YBR_FULL, YBR_FULL_422, YBR_ICT and YBR_RCT: the readers and the writers.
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

// --- YBRFDICOMReader ---

int YBRFDICOMReader::ReadPixelData() {
  // Four sources lead to the same canonical planes: RLE planes, decoded JPEG 2000, other decoded
  // lossless streams and native samples. The result is 1 once the planes are filled, -1 on
  // failure, or whatever the stream-keeping helpers return when they settle the matter.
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
    // The RLE planes are read straight from the encoder's buffer, so owned stays empty on this
    // path.
    planar = m_encodeMgr->Getpbdata();
  } else if (encapsulated) {
    CommonCodecMgr::ByteArray decoded;
    // The stream may be settled here without conversion; only a result of 0 leaves interleaved
    // samples in decoded.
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
                          // Chroma of a saturated colour can round up past a byte: for pure blue,
                          // 0.5 * 255 + 128 is 255.5. Without the limit a 256 would turn into 0
                          // when YBRFDICOMWriter narrows it to 8 bits.
                          y = y > 255 ? 255 : y;
                          cb = cb > 255 ? 255 : cb;
                          cr = cr > 255 ? 255 : cr;
                        });
      // The lambda has already produced plain byte-range YCbCr, so the planes carry the same mark
      // as samples stored as YCbCr, not YBR_FROM_RGB, although the decoder delivered RGB.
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
      // A failed plane is told by its number: 5331 for Y, 5332 for Cb, 5333 for Cr. The next one,
      // 5334, belongs to the 4:2:2 reader.
      const unsigned numbers[3] = {kMsgYBRF, kMsgYBRF + 1, kMsgYBRF + 2};
      // Each plane is read on its own and placed k * plane bytes into the buffer, which gives the
      // three adjoining planes that PlanesToCanonical expects. The interleaved case below takes a
      // single read that splits the triples.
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
  // The samples are YCbCr already, so they are only widened; a FromRgb here would convert them
  // twice.
  PlanesToCanonical(planar, Rows(), Columns(), canonical, m_encodeMgr->BufferPlaneOffset(), Stride(),
                    Unchanged);
  m_encodeMgr->SetiFormat(CommonCodecMgr::YBR_FULL);
  return 1;
}

// --- YBRF422DICOMReader ---

int YBRF422DICOMReader::ReadPixelData() {
  // Widens 4:2:2 data to full resolution by giving both pixels of a column pair the same Cb and
  // Cr. Only native interleaved samples and RLE are converted; a lossy stream is handed to
  // KeepLossyStream before the column and layout checks, so those do not apply to it.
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
  // Two pixels take four bytes, Y Y Cb Cr, hence two bytes per pixel instead of the three of a
  // full frame: 512 x 512 gives 524288. The product is formed in 64 bits so that it cannot
  // overflow int.
  const uint32_t stored = static_cast<uint32_t>(static_cast<uint64_t>(rows) * columns * 2);
  if (m_transferSyntax == RLE) {
    if (Read422RLEData() != 1) return -1;
    // RLE data comes as a full Y plane followed by two half-size chroma planes. For 2 rows of 4
    // columns, Y takes bytes 0 to 7, Cb starts at 8 and Cr at 12.
    const uint8_t* y = m_encodeMgr->Getpbdata();
    const uint8_t* cb = y + static_cast<int64_t>(rows) * columns;
    const uint8_t* cr = cb + static_cast<int64_t>(rows) * columns / 2;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) {
        const int64_t o = static_cast<int64_t>(r) * stride + c;
        canonical[o] = *y++;
        canonical[planeOffset + o] = *cb;
        canonical[2 * planeOffset + o] = *cr;
        // Chroma moves on after each odd column, so columns 0 and 1 share one sample. This stays
        // in step across rows only because the column count is even.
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
    // Asked before the allocation, so a frame that fails this check costs no buffer.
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
    // The copy gets the bytes in their stored 4:2:2 order, two per pixel, not the planes that the
    // RGB and YBR_FULL readers hand over.
    HandInversionCopy(owned.get(), stored);
    const uint8_t* group = owned.get();
    // Each group of four bytes fills two canonical pixels: 10 20 30 40 gives Y 10 and 20, Cb 30
    // twice and Cr 40 twice. The write to o + 1 stays within the row because the columns are even.
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; c += 2, group += 4) {
        const int64_t o = static_cast<int64_t>(r) * stride + c;
        canonical[o] = group[0];
        canonical[o + 1] = group[1];
        canonical[planeOffset + o] = canonical[planeOffset + o + 1] = group[2];
        canonical[2 * planeOffset + o] = canonical[2 * planeOffset + o + 1] = group[3];
      }
  }
  // Chroma has been repeated for every pixel, so the planes are now ordinary full-resolution YCbCr
  // and nothing in them tells of the 4:2:2 source.
  m_encodeMgr->SetiFormat(CommonCodecMgr::YBR_FULL);
  return 1;
}

// --- YBRICTDICOMReader and YBRRCTDICOMReader ---

int YBRICTDICOMReader::ReadPixelData() { return ReadJPEG2000("YBRICTDICOMReader"); }

int YBRRCTDICOMReader::ReadPixelData() { return ReadJPEG2000("YBRRCTDICOMReader"); }

// Serves both readers. The name is more than log text: it is compared to choose the decoder's
// message number, so a changed string in YBRRCTDICOMReader::ReadPixelData must be changed here
// too, or RCT failures are logged under the ICT number.
int YBRICTDICOMReader::ReadJPEG2000(const char* name) {
  const bool rct = std::strcmp(name, "YBRRCTDICOMReader") == 0;
  const uint32_t length = CheckColourFrame(name, kMsgRGB);
  if (length == 0) return -1;
  SetPixelDataLength(length);
  // Native, RLE and plain JPEG data end here without a log entry of this method; both
  // interpretations are read from JPEG 2000 alone.
  if (!IsJPEG2000Syntax(m_transferSyntax)) return -1;
  // JPEG_2000 is settled by KeepLossyStream, which leaves only JPEG_2000_LOSSLESS_ONLY for the
  // decoding below.
  if (m_transferSyntax == JPEG_2000) return KeepLossyStream(name, true);
  CommonCodecMgr::ByteArray decoded;
  const int kept = KeepOrDecodeLossless(3, true, false, rct ? kMsgRCTDecoder : kMsgICTDecoder, decoded);
  if (kept != 0) return kept;
  CommonCodecMgr::ByteArray planar = Allocate(
      length, "YBRICTDICOMReader::ReadPixelData: Failed to allocate memory for bTemp. Length = %d, "
              "Rows = %d, Cols = %d");
  Deinterleave(decoded.get(), planar.get(), length / 3);
  // The decoded samples are treated as RGB, not as the YBR the interpretation names, so they go
  // through the same conversion as in RGBDICOMReader.
  PlanesToCanonical(planar.get(), Rows(), Columns(), CanonicalPlanes(3, name),
                    m_encodeMgr->BufferPlaneOffset(), Stride(), FromRgb);
  // WritePlanarRGB rebuilds pixels only when it finds this mark.
  m_encodeMgr->SetiFormat(CommonCodecMgr::YBR_FROM_RGB);
  return 1;
}

// --- YBRFDICOMWriter ---

int YBRFDICOMWriter::WritePixelData() {
  // A kept stream is written back as it is, before any output buffer is asked for.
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
                     // Narrowing keeps the low 8 bits without limiting, so the planes must hold 0
                     // to 255, as the YBR_FULL and 4:2:2 readers leave them.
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
  // The 2 is the bytes per pixel: one Y each, plus one Cb and one Cr shared by two pixels.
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
  // These two pointers serve the planar layout only. With 8 pixels, Cb starts at byte 8 and Cr at
  // 12, and the output ends at 16.
  uint8_t* cbOut = out + pixels;
  uint8_t* crOut = cbOut + pixels / 2;
  for (int r = 0; r < rows; ++r) {
    const int64_t in = static_cast<int64_t>(r) * stride;
    // Cb and Cr are taken from the even column and those of the odd column are dropped, not
    // averaged. Data widened by YBRF422DICOMReader has equal chroma in both, so there nothing is
    // lost.
    for (int c = 0; c < columns; c += 2) {
      if (planarConfiguration_ == 1) {
        out[static_cast<int64_t>(r) * columns + c] = static_cast<uint8_t>(y[in + c]);
        out[static_cast<int64_t>(r) * columns + c + 1] = static_cast<uint8_t>(y[in + c + 1]);
        *cbOut++ = static_cast<uint8_t>(cb[in + c]);
        *crOut++ = static_cast<uint8_t>(cr[in + c]);
      } else {
        // Two bytes per pixel put the group at twice the pixel index: with 4 columns, row 1 and
        // column 2 is pixel 6, so bytes 12 to 15.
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

// --- YBRICTDICOMWriter and YBRRCTDICOMWriter ---

YBRICTDICOMWriter::YBRICTDICOMWriter(StudyDoc::XmlStudy& study, DecodeMgr* decoder,
                                     TRANSFER_SYNTAX syntax)
    : DICOMWriter(study, decoder, syntax) {}

int YBRICTDICOMWriter::WritePixelData() {
  return WritePlanarRGB(
      "YBRICTDICOMWriter::WritePixelData: Failed to allocate memory for bTemp. Length = %d, Rows "
      "= %d, Cols = %d");
}

// Shared by the ICT and RCT writers, which differ only in the allocation message they pass. It
// writes RGB planes instead of going back to either transform, and returns the byte count, or 0
// when the format does not fit or no buffer is had.
int YBRICTDICOMWriter::WritePlanarRGB(const char* what) {
  const CommonCodecMgr::ImageFormat format = m_DM->GetiFormat();
  // Here the image format, not KeptStream as in the other colour writers, tells that a compressed
  // stream is to be written. The attributes set below are then left alone.
  if (format == CommonCodecMgr::COLOR_JPEG2000) return WriteLossyJPEGData();
  if (format != CommonCodecMgr::YBR_FROM_RGB) return 0;
  uint32_t length = 0;
  uint8_t* out = ColourOutput("YBRICTDICOMWriter::WritePixelData", 3, what, length);
  if (!out) return 0;
  // The planar flag is fixed at true whatever planarConfiguration_ says, which is why the study's
  // attributes have to be rewritten afterwards.
  WriteColourBytes(out, Plane(0), Plane(1), Plane(2), m_DM->GetRows(), m_DM->GetCols(),
                   m_DM->GetBufCols(), true, RgbBytes);
  // The rebuilt pixel data is planar RGB.
  study_.addSingletonTag(DICOMTagKeys::PhotometricInterpretation, "RGB", true);
  // Must agree with that flag: with a 0 here a reader would take the three planes for interleaved
  // triples. Both attributes are set only once the pixels are written, so a failed allocation does
  // not relabel the study.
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
