/*
 * Rebuilds DICOM pixel data from a decoded image: the steps common to the photometric writers, and
 * the factory that picks one by Photometric Interpretation. The decode manager is the shared
 * state: samples are read from its canonical planes of 32-bit integers, and output goes into its
 * coded-data buffer. A rebuilt colour frame passes the depth check, HasPlanes, FrameLength and
 * OutputBuffer in that order, so nothing is allocated for an image that is refused. A kept JPEG
 * stream skips the planes and is moved to the front of the buffer it already occupies.
 */
#include "vexelon/Transform/DICOMFormatWriters.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "basekit/Base/Text/Base64Coder.h"
#include "basekit/Base/ByteReader.h"
#include "basekit/Base/Crash/MemoryAllocationException.h"
#include "platform/Log.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/Transform/CodecMgr/DecodeMgr.h"
#include "vexelon/Transform/CodecMgr/Internals/AllocationFailure.h"
#include "vexelon/Transform/ColourConversions.h"
#include "vexelon/Transform/DICOMEncapsulated.h"
#include "vexelon/Transform/DICOMPixelAttributes.h"
#include "vexelon/Transform/DICOMTagKeys.h"
#include "vexelon/Transform/Internals/DICOMPixelShared.h"

using namespace DICOMPixelInternals;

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
  // The &= does not short-circuit, so all four attributes are read even after one fails, and a
  // single failure leaves the result false.
  bool present = true;
  present &= ReadUnsigned(study, DICOMTagKeys::BitsAllocated, bitsAllocated_);
  present &= ReadUnsigned(study, DICOMTagKeys::BitsStored, bitsStored_);
  present &= ReadUnsigned(study, DICOMTagKeys::HighBit, highBit_);
  present &= ReadUnsigned(study, DICOMTagKeys::PixelRepresentation, pixelRepresentation_);
  attributesPresent_ = present;
  // Only the presence of the tag counts here, not its value: an image stating one frame is still
  // multi-frame.
  multiFrame_ = study.hasSingletonTag(DICOMTagKeys::NumberOfFrames);
}

DICOMWriter::~DICOMWriter() = default;

// The cast comes before the addition, so the plane offset counts 32-bit samples, not bytes.
// Neither k nor the pointer is checked here; HasPlanes has to succeed first.
const int32_t* DICOMWriter::Plane(int k) const {
  return reinterpret_cast<const int32_t*>(m_DM->GetpCanonicalData()) + k * m_DM->BufferPlaneOffset();
}

int32_t* DICOMWriter::MutablePlane(int k) {
  return reinterpret_cast<int32_t*>(m_DM->GetpCanonicalData()) + k * m_DM->BufferPlaneOffset();
}

// The buffer may be larger than the image but not smaller. The size is worked out in 64 bits at 4
// bytes a sample: 3 planes with a plane offset of 262144 samples need 3145728 bytes.
bool DICOMWriter::HasPlanes(int planes, const char* who) const {
  const uint64_t needed = static_cast<uint64_t>(planes) * static_cast<uint64_t>(m_DM->BufferPlaneOffset()) * 4;
  if (m_DM->GetpCanonicalData() && m_DM->GetBufCols() >= m_DM->GetCols() &&
      m_DM->GetBufRows() >= m_DM->GetRows() && m_DM->GetCanonicalLength() >= needed)
    return true;
  CALPENO_LOG_ID(kMsgOther, LM_WARNING, "%s: the decoded image lacks its %d planes\n", who, planes);
  return false;
}

// Returns 0 for refusal, which no valid frame can produce while bytesPerPixel is above 0. The
// product is formed in 64 bits and compared with the limit before it is narrowed; 512 rows by 512
// columns at 3 bytes give 786432.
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

// Allocation failure goes to ThrowAllocationFailure instead of being reported as null. The text in
// what serves as a format string, so its placeholders must suit length, rows and columns, in that
// order, all passed as integers.
uint8_t* DICOMWriter::OutputBuffer(uint32_t length, const char* what) {
  if (!m_DM->CreatepbData(length, length) || !m_DM->Getpbdata())
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // `what` is a caller's literal, checked at its call
    CodecMgrInternals::ThrowAllocationFailure(kSourceFile, __LINE__, what, static_cast<int>(length),
                                              m_DM->GetRows(), m_DM->GetCols());
#pragma GCC diagnostic pop
  return m_DM->Getpbdata();
}

// Returns the stream's length in bytes, or 0 on failure. The move overwrites the start of the
// stored layout, including the length field if the stream reaches it, so call this once for each
// stored stream and take the size from the return value, not from the buffer's length.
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
  // The subtraction cannot wrap because shorter buffers were turned away above; adding kStreamAt
  // to an untrusted streamLength instead could overflow 32 bits.
  if (streamLength > bufferLength - kStreamAt || streamLength > kLargestFrame) {
    CALPENO_LOG_ID(kMsgOther, LM_ERROR,
                   "DICOMWriter::WriteLossyJPEGData: stream length %u runs past its buffer of %u "
                   "bytes\n",
                   streamLength, bufferLength);
    return 0;
  }
  // Source and destination overlap whenever the stream is longer than kStreamAt, which rules out
  // memcpy.
  std::memmove(buffer, buffer + kStreamAt, streamLength);
  return static_cast<int>(streamLength);
}

// --- colour writers ---

ColourDICOMWriter::ColourDICOMWriter(StudyDoc::XmlStudy& study, DecodeMgr* decoder,
                                     TRANSFER_SYNTAX syntax)
    : DICOMWriter(study, decoder, syntax), planarConfiguration_(0) {
  // The result is ignored, so an unreadable Planar Configuration does not count against the
  // attributes the base class requires.
  DICOMPixelAttributes::ReadUnsigned(study, DICOMTagKeys::PlanarConfiguration, planarConfiguration_);
}

bool ColourDICOMWriter::KeptStream() const {
  const CommonCodecMgr::ImageFormat format = m_DM->GetiFormat();
  return format == CommonCodecMgr::COLOR_JPEG || format == CommonCodecMgr::COLOR_JPEG2000;
}

// A null return always comes with length 0 and means the image was refused with a warning; running
// out of memory takes the exception path in OutputBuffer.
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

// --- FormatWriterFactory ---

DICOMWriter* FormatWriterFactory::CreateDICOMWriter(StudyDoc::XmlStudy& study, DecodeMgr* decoder,
                                                    TRANSFER_SYNTAX syntax) {
  // The comparisons below are exact, so a value differing in case or padding ends in the
  // unsupported branch.
  const ACE_CString photometric = study.getSingletonTagAsString(DICOMTagKeys::PhotometricInterpretation);
  std::unique_ptr<DICOMWriter> writer;
  if (photometric == "MONOCHROME1" || photometric == "MONOCHROME2") {
    uint32_t bitsStored = 0;
    DICOMPixelAttributes::ReadUnsigned(study, DICOMTagKeys::BitsStored, bitsStored);
    // Baseline JPEG carries 8-bit samples, so a monochrome image with 12 bits stored is refused
    // while one with 8 goes on.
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
  // A constructor cannot return failure, so missing attributes are detected only once the writer
  // exists; the unique_ptr destroys it on this early return.
  if (!writer->HasPixelAttributes()) {
    CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                   "FormatWriterFactory::CreateDICOMWriter: Bits Allocated, Bits Stored, High Bit "
                   "or Pixel Representation missing or not a number\n");
    return nullptr;
  }
  // Ownership passes to the caller, who has to delete the writer.
  return writer.release();
}
