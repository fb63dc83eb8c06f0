/*
 * Holds the steps that the photometric readers share: checking the frame and the encoder manager's
 * buffer, keeping or decoding a JPEG stream, and reading native colour samples. A reader checks
 * the frame first, then either keeps its compressed stream or obtains samples for the canonical
 * planes. The encoder manager is the shared state, carrying the image size, the buffer and the
 * format that says what was stored. The functions at the end build the concrete readers and return
 * them as DICOMReader.
 */
#include "vexelon/Transform/DICOMPhotometricReaders.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <new>
#include <vector>

#include "basekit/Base/Text/Base64Coder.h"
#include "basekit/Base/ByteReader.h"
#include "platform/Log.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/Transform/CodecMgr/EncodeMgr.h"
#include "vexelon/Transform/CodecMgr/Internals/AllocationFailure.h"
#include "vexelon/Transform/ColourConversions.h"
#include "vexelon/Transform/DICOMEncapsulated.h"
#include "vexelon/Transform/DICOMTagKeys.h"
#include "vexelon/Transform/Internals/DICOMReaderCreators.h"
#include "vexelon/Transform/Internals/DICOMPixelShared.h"

using namespace DICOMPixelInternals;

// --- PhotometricDICOMReader ---

int PhotometricDICOMReader::Rows() const { return m_encodeMgr->GetRows(); }
// Rows(), Columns() and Stride() use m_encodeMgr without a null check. CanonicalPlanes() does
// check it, so a non-null result from there makes these calls valid.
int PhotometricDICOMReader::Columns() const { return m_encodeMgr->GetCols(); }
// The distance between row starts in a canonical plane, counted in samples. It may exceed
// Columns(), so a pixel lies at row * Stride() + column.
int PhotometricDICOMReader::Stride() const { return m_encodeMgr->GetBufCols(); }

int32_t* PhotometricDICOMReader::CanonicalPlanes(int planes, const char* who) {
  // The null test must stay first, since the later conditions use the pointer. Samples are 32 bits
  // wide, hence the factor 4: three planes with an offset of 262144 samples need 3 * 262144 * 4 =
  // 3145728 bytes. The product is formed in 64 bits so that a large image cannot wrap round and
  // pass.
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
  // The size is still a 64-bit number here, so an oversized frame is seen before the narrowing
  // below. Zero is the refusal value, and an empty frame is therefore refused too.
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
  // A length of 0 still allocates one byte. The nothrow form returns null on failure, so the error
  // can be raised with the length, rows and columns in its message. The bytes are not initialised.
  uint8_t* bytes = new (std::nothrow) uint8_t[length == 0 ? 1 : length];
  if (bytes == nullptr)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // `what` is a caller's literal, checked at its call
    CodecMgrInternals::ThrowAllocationFailure(DICOMReaderCreators::kSourceName, __LINE__, what,
                                              static_cast<int>(length), Rows(), Columns());
#pragma GCC diagnostic pop
  return CommonCodecMgr::ByteArray(bytes);
}

int PhotometricDICOMReader::DecodeFrame(unsigned samples, bool colour,
                                        CommonCodecMgr::ByteArray& decoded, unsigned number,
                                        const char* failure) {
  // The rounded depth is passed as bytes per sample: 8 gives 1 and 16 gives 2. A decoder that
  // reports success but leaves no array counts as failed, so callers may use `decoded` without a
  // null check after 1.
  if (DecodeFrameStream(decoded, static_cast<int>(samples), static_cast<int>(m_roundedDepth / 8),
                        colour) == 1 &&
      decoded.get() != nullptr)
    return 1;
  CALPENO_LOG_ID(number, LM_ERROR, "%s", failure);
  return -1;
}

int PhotometricDICOMReader::KeepLossyStream(const char* name, bool colour) {
  // The stream is captured first, and the format is set here only once that has succeeded.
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
  // `colour` chooses the format recorded for the stream, while `convertColour` is only passed on
  // to the decoder. The format is set before it is known whether the stream is kept. After a
  // result of 0 the caller must therefore fill the planes from `decoded` and set the format that
  // describes them.
  m_encodeMgr->SetiFormat(colour ? (jpeg2000 ? CommonCodecMgr::COLOR_JPEG2000 : CommonCodecMgr::COLOR_JPEG)
                                 : (jpeg2000 ? CommonCodecMgr::MONOCHROME_JPEG2000
                                             : CommonCodecMgr::MONOCHROME_JPEG));
  const int kept = ProcessLosslessJPEGData();
  // Zero means the stream was not kept and has to be decoded. Any other result ends the work here,
  // and only 1 marks the stream as kept.
  if (kept != 0) {
    if (kept == 1) SetLosslessStreamKept();
    return kept;
  }
  // DecodeFrame() reports success as 1, but in this method 1 means a kept stream, so its success
  // is turned into 0.
  return DecodeFrame(samples, convertColour, decoded, number,
                     "DICOMFormatReaders::GenericDecode() failed.\n") == 1
             ? 0
             : -1;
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
  // The call must stay on the left of &&, because it sets `lossless` before the right side reads
  // it.
  const bool keptAsItIs = TSisEncapsulated(m_transferSyntax, lossless) && !lossless;
  const std::string who = std::string(name) + "::ReadPixelData";
  if (keptAsItIs) {
    const uint64_t length = FrameBytes(3);
    // Zero would tell the caller that the frame is refused, so a size that is empty or too large
    // is returned as 1. For a lossy stream the result is thus a sign to go on, not a length to
    // size a buffer with. A frame of 786432 bytes within the limit returns 786432.
    return length == 0 || length > kLargestFrame ? 1 : static_cast<uint32_t>(length);
  }
  if (m_bitsAllocated != 8) {
    CALPENO_LOG_ID(kMsgOther, LM_WARNING,
                   "%s::ReadPixelData: colour samples of %u bits are not read\n", name,
                   m_bitsAllocated);
    return 0;
  }
  const uint32_t length = CheckedFrameBytes(3, who.c_str());
  // The plane pointer is only tested here and then dropped; a reader that fills the planes has to
  // ask for it again.
  if (length == 0 || CanonicalPlanes(3, who.c_str()) == nullptr) return 0;
  return length;
}

int ColourDICOMReader::ReadNativeColour(uint8_t* planar, uint32_t length, bool interleaved,
                                        unsigned number, const char* failure) {
  // Tested before the working array is allocated, so a short file costs no memory. A null
  // `failure` only silences the message; the result is still -1.
  if (!NativeDataInFile(length)) {
    if (failure) CALPENO_LOG_ID(number, LM_ERROR, "%s", failure);
    return -1;
  }
  // Planar data already has the layout the caller wants, so it is read straight into `planar` with
  // no working array.
  if (!interleaved) return ReadNativeData(planar, length);
  CommonCodecMgr::ByteArray triples = Allocate(
      length, "ColourDICOMReader::ReadPixelData: Failed to allocate memory for bTemp. Length = %d, "
              "Rows = %d, Cols = %d");
  if (ReadNativeData(triples.get(), length) != 1) {
    if (failure) CALPENO_LOG_ID(number, LM_ERROR, "%s", failure);
    return -1;
  }
  // The last argument is the number of pixels, a third of the length because samples are single
  // bytes. For 12 bytes that is 4 pixels, with the first component at bytes 0 to 3 of `planar`,
  // the second at 4 to 7 and the third at 8 to 11.
  Deinterleave(triples.get(), planar, length / 3);
  return 1;
}

// --- the factory's creators ---

namespace DICOMReaderCreators {

// Like the creators below, this hands the new reader to the caller, who owns it through the base
// class pointer.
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
// The constructor decodes the palette, so this can throw before any pixel data is read.
std::unique_ptr<DICOMReader> NewPaletteColorDICOMReader(StudyDoc::XmlStudy& study,
                                                        EncodeMgr* encodeMgr, std::FILE* file,
                                                        TRANSFER_SYNTAX syntax) {
  return std::unique_ptr<DICOMReader>(new PaletteColorDICOMReader(study, encodeMgr, file, syntax));
}
std::unique_ptr<DICOMReader> NewYBRICTDICOMReader(StudyDoc::XmlStudy& study, EncodeMgr* encodeMgr,
                                                  std::FILE* file, TRANSFER_SYNTAX syntax) {
  return std::unique_ptr<DICOMReader>(new YBRICTDICOMReader(study, encodeMgr, file, syntax));
}
// YBRRCTDICOMReader derives from YBRICTDICOMReader, so a change to the shared ReadJPEG2000() can
// affect both.
std::unique_ptr<DICOMReader> NewYBRRCTDICOMReader(StudyDoc::XmlStudy& study, EncodeMgr* encodeMgr,
                                                  std::FILE* file, TRANSFER_SYNTAX syntax) {
  return std::unique_ptr<DICOMReader>(new YBRRCTDICOMReader(study, encodeMgr, file, syntax));
}

}  // namespace DICOMReaderCreators
