/*
 * Turns a study's pixel attributes and an open DICOM file into pixel data in an EncodeMgr, through
 * a reader picked by photometric interpretation. The factory refuses an unusable image, then a
 * creator builds the reader, whose constructor copies the pixel description once. Native data is
 * checked against the file size and brought to little-endian order. Encapsulated data goes through
 * a cursor built from the reader's state, is gathered by DICOMEncapsulated, and the changed state
 * is then stored back. That state matters for call order: without an offset table, frames of a
 * multi-frame image come out in file order, whatever the frame index says.
 */
#include "vexelon/Transform/DICOMFormatReaders.h"

#include <ace/Log_Priority.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "basekit/Base/ByteReader.h"
#include "basekit/Base/Crash/MemoryAllocationException.h"
#include "platform/Log.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/Transform/CodecMgr/EncodeMgr.h"
#include "vexelon/Transform/CodecMgr/Internals/AllocationFailure.h"
#include "vexelon/Transform/Internals/DICOMReaderCreators.h"
#include "vexelon/Transform/Internals/StudyAttributes.h"
#include "vexelon/Transform/JPGDecoder.h"

namespace {

using DICOMReaderCreators::kSourceName;
using DICOMEncapsulated::kStreamAt;
using DICOMEncapsulated::kStreamLengthAt;

// Bits Allocated, Bits Stored, High Bit and Pixel Representation of an image.
struct PixelDescription {
  uint32_t bitsAllocated = 0;
  // Bits allocated rounded up to whole bytes, so 12 becomes 16. The size calculations and
  // byte-order decisions below use this value, not bitsAllocated.
  uint32_t roundedDepth = 0;
  uint32_t bitsStored = 0;
  // Not covered by valid; IsHighBitCorrect compares it with the rounded depth.
  uint32_t highBit = 0;
  uint32_t pixelRepresentation = 0;
  bool valid = false;  // all present, 1 <= bits stored <= rounded depth <= 32
};

// Reads the four attributes and judges them together. Both the factory and the DICOMReader
// constructor call it, so a reader built directly still knows whether its description is usable.
PixelDescription Describe(const StudyDoc::XmlStudy& study) {
  PixelDescription d;
  using StudyAttributes::ReadUnsigned;
  // Every value is read, even after a missing one: the reader keeps the four
  // of an invalid description too.
  const bool hasAllocated = ReadUnsigned(study, DICOMTagKeys::BitsAllocated, d.bitsAllocated);
  const bool hasStored = ReadUnsigned(study, DICOMTagKeys::BitsStored, d.bitsStored);
  const bool hasHighBit = ReadUnsigned(study, DICOMTagKeys::HighBit, d.highBit);
  const bool hasRepresentation =
      ReadUnsigned(study, DICOMTagKeys::PixelRepresentation, d.pixelRepresentation);
  const bool present = hasAllocated && hasStored && hasHighBit && hasRepresentation;
  // Adding 7 and clearing the low three bits gives the next multiple of 8: 1 becomes 8, 12 becomes
  // 16. Values above 0xFFFFFFF0 become 0 so that the addition cannot wrap, and a depth of 0 then
  // fails the check below.
  d.roundedDepth = d.bitsAllocated <= 0xFFFFFFF0u ? (d.bitsAllocated + 7) & ~7u : 0;
  // Bits stored must be at least 1 and no larger than the rounded depth, which also refuses bits
  // allocated of 0. With 12 bits allocated, 16 bits stored still passes because the limit is the
  // rounded 16.
  d.valid = present && d.bitsStored >= 1 && d.bitsStored <= d.roundedDepth && d.roundedDepth <= 32;
  return d;
}

}  // namespace

// --- DICOMReader ---

DICOMReader::DICOMReader(StudyDoc::XmlStudy& study, EncodeMgr* encodeMgr, std::FILE* file,
                         TRANSFER_SYNTAX transferSyntax)
    : m_frame(0),
      m_pixelDataStart(0),
      m_study(study),
      m_encodeMgr(encodeMgr),
      m_file(file),
      m_bitsAllocated(0),
      m_roundedDepth(0),
      m_bitsStored(0),
      m_highBit(0),
      m_pixelRepresentation(0),
      m_multiFrame(false),
      m_noOffsetTable(false),
      m_transferSyntax(transferSyntax),
      m_pixelDescriptionValid(false),
      m_numberOfFrames(0) {
  // The values are copied even when the description is invalid, so that IsHighBitCorrect can
  // report them.
  const PixelDescription description = Describe(study);
  m_bitsAllocated = description.bitsAllocated;
  m_roundedDepth = description.roundedDepth;
  m_bitsStored = description.bitsStored;
  m_highBit = description.highBit;
  m_pixelRepresentation = description.pixelRepresentation;
  m_pixelDescriptionValid = description.valid;
  m_multiFrame = study.getpSingletonTag(DICOMTagKeys::NumberOfFrames) != nullptr;
  // The mere presence of the tag makes the image multi-frame. A value that cannot be read leaves
  // the count at 0, which the frame lookup takes as unknown and does not use as a limit.
  if (m_multiFrame &&
      !StudyAttributes::ReadUnsigned(study, DICOMTagKeys::NumberOfFrames, m_numberOfFrames)) {
    m_numberOfFrames = 0;
  }
}

// The copy works on the same open file and so shares its file position, but it has its own frame
// index, pixel data start and offset table flag. Walking frames with one reader therefore does not
// advance the other.
DICOMReader::DICOMReader(DICOMReader& other)
    : m_frame(other.m_frame),
      m_pixelDataStart(other.m_pixelDataStart),
      m_scratch(other.m_scratch),
      m_study(other.m_study),
      m_encodeMgr(other.m_encodeMgr),
      m_file(other.m_file),
      m_bitsAllocated(other.m_bitsAllocated),
      m_roundedDepth(other.m_roundedDepth),
      m_bitsStored(other.m_bitsStored),
      m_highBit(other.m_highBit),
      m_pixelRepresentation(other.m_pixelRepresentation),
      m_multiFrame(other.m_multiFrame),
      m_noOffsetTable(other.m_noOffsetTable),
      m_transferSyntax(other.m_transferSyntax),
      m_pixelDescriptionValid(other.m_pixelDescriptionValid),
      m_numberOfFrames(other.m_numberOfFrames) {}

// The file handle is not closed here; copies of the reader may still be using it.
DICOMReader::~DICOMReader() = default;

bool DICOMReader::TSisEncapsulated(TRANSFER_SYNTAX transferSyntax, bool& lossless) {
  return IsEncapsulatedSyntax(transferSyntax, lossless);
}

// Relies on the order of the enumerators: whatever lies between these two counts as supported, so
// a syntax added inside the range is accepted without further change.
bool DICOMReader::TSisSupported(TRANSFER_SYNTAX transferSyntax) {
  return transferSyntax >= IMPLICIT_LITTLE_ENDIAN && transferSyntax <= JPEG_2000;
}

bool DICOMReader::TSisBigEndian(TRANSFER_SYNTAX transferSyntax) {
  return transferSyntax == EXPLICIT_BIG_ENDIAN || transferSyntax == IMPLICIT_BIG_ENDIAN;
}

bool DICOMReader::IsHighBitCorrect() {
  // Checked first, because the rounded depth means nothing for an invalid description.
  if (!m_pixelDescriptionValid) {
    CALPENO_LOG_ID(5329, LM_ERROR,
                   "DICOMReader::IsHighBitCorrect() failed. The incoming DICOM file lacks a usable "
                   "pixel description: bits allocated %u, bits stored %u\n",
                   m_bitsAllocated, m_bitsStored);
    return false;
  }
  // Bits are counted from 0, so 16-bit cells allow a high bit up to 15.
  if (m_highBit < m_roundedDepth) return true;
  CALPENO_LOG_ID(5329, LM_ERROR,
                 "DICOMReader::IsHighBitCorrect() failed. The incoming DICOM file has wrong value of "
                 "high bit. High bit is %d and bits allocated is %d\n",
                 int(m_highBit), int(m_roundedDepth));
  return false;
}

bool DICOMReader::IsTransferSyntaxSupported() const {
  if (TSisSupported(m_transferSyntax)) return true;
  CALPENO_LOG_ID(0, LM_WARNING,
                 "DICOMReader::ReadPixelData: transfer syntax %C is not supported; the pixel data "
                 "is not read\n",
                 TransferSyntaxName(m_transferSyntax));
  return false;
}

// --- shared helpers ---

int DICOMReader::ReadNativeData(uint8_t* into, size_t bytes) {
  // Reads from the current file position and leaves it just after the bytes asked for, so
  // consecutive calls continue through the value. Returns 1 or -1.
  if (m_file == nullptr) return -1;
  const int words = BytesHeldInWords();
  if (words < 0) return -1;
  if (words == 1 && bytes != 0) {
    // The byte at offset i of the value lies at offset i ^ 1 of the file:
    // whole words are read around the bytes asked for.
    const off_t here = ftello(m_file);
    // Word pairs are counted from the start of the pixel data, so a position before it has no
    // defined pairing.
    if (here < 0 || here < m_pixelDataStart) return -1;
    // Starting at an odd offset means beginning one byte earlier, at the word's first byte. For 4
    // bytes at offset 3, lead is 1 and span is 6: offsets 2 to 7 are read, swapped in pairs, and 4
    // bytes are copied from index 1.
    const size_t lead = size_t((here - m_pixelDataStart) & 1);
    const size_t span = (lead + bytes + 1) & ~size_t(1);
    std::unique_ptr<uint8_t[]> pairs(new (std::nothrow) uint8_t[span]);
    // The lines below use pairs unchecked, so this call has to leave by throwing.
    if (!pairs) {
      CodecMgrInternals::ThrowAllocationFailure(
          kSourceName, __LINE__, "DICOMReader::ReadNativeData: Failed to allocate memory for bTemp. Length = %lu",
          static_cast<unsigned long>(span));
    }
    if (fseeko(m_file, here - off_t(lead), SEEK_SET) != 0 || std::fread(pairs.get(), 1, span, m_file) != span)
      return -1;
    for (size_t i = 0; i + 1 < span; i += 2) std::swap(pairs[i], pairs[i + 1]);
    std::memcpy(into, pairs.get() + lead, bytes);
    // The read may have gone one byte too far to complete the last word; the seek puts the
    // position back to the end of the requested bytes.
    return fseeko(m_file, here + off_t(bytes), SEEK_SET) == 0 ? 1 : -1;
  }
  if (bytes != 0 && std::fread(into, 1, bytes, m_file) != bytes) return -1;
  NativeCellsToLittleEndian(into, bytes);
  return 1;
}

// Tells whether 8-bit samples were written as big-endian 16-bit words, which swaps neighbouring
// pixels. Returns 1 for yes, 0 for no and -1 when the file position cannot be obtained or
// restored. The answer comes from the element header just before the pixel data, so
// m_pixelDataStart must still point at the start of the value.
int DICOMReader::BytesHeldInWords() {
  if (!TSisBigEndian(m_transferSyntax) || m_roundedDepth != 8 || m_file == nullptr) return 0;
  // Explicit VR: tag, VR, two reserved bytes, 32-bit length; implicit VR:
  // tag and length.
  const bool explicitVR = m_transferSyntax == EXPLICIT_BIG_ENDIAN;
  const int64_t header = explicitVR ? 12 : 8;
  if (m_pixelDataStart < header) return 0;
  const off_t here = ftello(m_file);
  if (here < 0) return -1;
  uint8_t bytes[12] = {};
  // A header that cannot be read counts as no word order and gives 0 below, whereas failing to
  // restore the position is an error, since the caller would go on reading from the wrong place.
  const bool read = fseeko(m_file, off_t(m_pixelDataStart - header), SEEK_SET) == 0 &&
                    std::fread(bytes, 1, size_t(header), m_file) == size_t(header);
  if (fseeko(m_file, here, SEEK_SET) != 0) return -1;
  // The Pixel Data tag (7FE0,0010) as its bytes lie in a big-endian file.
  static const uint8_t kPixelDataTag[4] = {0x7F, 0xE0, 0x00, 0x10};
  if (!read || std::memcmp(bytes, kPixelDataTag, sizeof kPixelDataTag) != 0) return 0;
  // Implicit VR carries no VR field, and there pixel data is taken as OW. In explicit VR, OB data
  // is a plain byte sequence and needs no swapping.
  return !explicitVR || (bytes[4] == 'O' && bytes[5] == 'W') ? 1 : 0;
}

// Swaps the two bytes of each 16-bit cell of a big-endian file, in place. The pairs are counted
// from the start of the buffer, so the read that filled it must have begun on a cell boundary.
void DICOMReader::NativeCellsToLittleEndian(uint8_t* cells, size_t bytes) const {
  // Only cells of 16 bits have an order: 8-bit cells and packed bits are
  // bytes in order in both syntaxes, and deeper cells are never read.
  if (!TSisBigEndian(m_transferSyntax) || m_roundedDepth != 16) return;
  // The bound i + 1 < bytes leaves a single trailing byte untouched and does nothing for a length
  // of 0.
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    const uint8_t high = cells[i];
    cells[i] = cells[i + 1];
    cells[i + 1] = high;
  }
}

// Checks, before any pixels are read, that the given number of bytes lies between the current
// position and the end of the file. The position is the same afterwards when it returns true.
bool DICOMReader::NativeDataInFile(uint64_t bytes) {
  if (m_file == nullptr) return false;
  const off_t here = ftello(m_file);
  if (here < 0) return false;
  if (m_transferSyntax == DEFLATED_EXPLICIT_LITTLE_ENDIAN) {
    // A Part-10 file ("DICM" after its preamble) in this syntax holds its
    // data set compressed: its pixel data lie at no offset of the file.
    char magic[4] = {};
    // The magic follows a preamble of 128 bytes. A file without it goes on to the ordinary size
    // check, even in the deflated syntax.
    const bool part10 = fseeko(m_file, 128, SEEK_SET) == 0 && std::fread(magic, 1, 4, m_file) == 4 &&
                        std::memcmp(magic, "DICM", 4) == 0;
    if (fseeko(m_file, here, SEEK_SET) != 0) return false;
    if (part10) {
      CALPENO_LOG_ID(0, LM_ERROR,
                     "DICOMReader::ReadPixelData: the file is in %C: its data set, pixel data included, is "
                     "compressed and its pixel data lie at no offset of the file; the file must be inflated "
                     "(written in explicit VR little endian) before its pixels are read\n",
                     TransferSyntaxName(m_transferSyntax));
      return false;
    }
  }
  const int64_t size = DICOMEncapsulated::FileSize(m_file);
  // The first comparison covers a failed size query (-1) and a position past the end, and keeps
  // the unsigned subtraction from wrapping. With the position at 1000 in a file of 5000 bytes, up
  // to 4000 bytes are accepted.
  if (size >= here && bytes <= uint64_t(size - here)) return true;
  CALPENO_LOG_ID(0, LM_ERROR,
                 "DICOMReader::ReadPixelData: the file is truncated: frame %d needs %Q bytes of pixel data "
                 "from offset %Q, and the file ends %Q bytes after it\n",
                 m_frame, static_cast<ACE_UINT64>(bytes), static_cast<ACE_UINT64>(here),
                 static_cast<ACE_UINT64>(size >= here ? size - here : 0));
  return false;
}

// Size of one frame, for instance 512 x 512 x 2 x 1 = 524288 bytes for 16-bit monochrome. A
// missing manager or a negative dimension gives 0, which PrepareRLE refuses.
uint64_t DICOMReader::FrameBytes(unsigned samplesPerPixel) const {
  if (m_encodeMgr == nullptr || m_encodeMgr->GetRows() < 0 || m_encodeMgr->GetCols() < 0) return 0;
  return uint64_t(m_encodeMgr->GetRows()) * uint64_t(m_encodeMgr->GetCols()) *
         (m_roundedDepth / 8) * samplesPerPixel;
}

void DICOMReader::SetPixelDataLength(uint64_t length) {
  m_study.addSingletonTag(DICOMTagKeys::PixelDataLength, std::to_string(length).c_str(), true);
}

void DICOMReader::SetLosslessStreamKept() {
  m_study.addSingletonTag(DICOMTagKeys::LosslessStreamKept, "1", true);
}

void DICOMReader::HandInversionCopy(const uint8_t* bytes, size_t length) {
  // Does nothing unless inversion testing is switched on. The length limit comes from the 32-bit
  // length passed to the manager below.
  if (!EncodeMgr::InversionTesting() || m_encodeMgr == nullptr || length > 0xFFFFFFFFu) return;
  uint8_t* copy = new (std::nothrow) uint8_t[length == 0 ? 1 : length];
  if (copy == nullptr) {
    CodecMgrInternals::ThrowAllocationFailure(
        kSourceName, __LINE__,
        "DICOMReader::HandInversionCopy: Failed to allocate memory for ucCopy. Length = %lu",
        static_cast<unsigned long>(length));
  }
  if (length != 0) std::memcpy(copy, bytes, length);
  // The pointer is handed to the manager and not freed here. The copy holds the bare stream,
  // without the kStreamAt bytes that precede it in the manager's pixel buffer.
  m_encodeMgr->SetInversionCopy(copy, uint32_t(length));
}

// An image without the Number of Frames tag counts as one frame. A multi-frame image whose count
// could not be read gives 0, which makes the size estimate in ProcessLosslessJPEGData 0 as well.
uint32_t DICOMReader::NumberOfFrames() const { return m_multiFrame ? m_numberOfFrames : 1; }

// --- encapsulated data ---

DICOMEncapsulated::EncapsulatedCursor DICOMReader::Cursor() const {
  DICOMEncapsulated::EncapsulatedCursor cursor;
  cursor.pixelDataStart = m_pixelDataStart;
  cursor.noOffsetTable = m_noOffsetTable;
  cursor.multiFrame = m_multiFrame;
  cursor.frames = m_numberOfFrames;
  // A negative index becomes the largest 32-bit value, which is beyond every known frame count and
  // beyond the entries an offset table can hold, so the lookup refuses it.
  cursor.frame = m_frame < 0 ? 0xFFFFFFFFu : uint32_t(m_frame);
  return cursor;
}

// Takes back the two fields that a read can change. They belong together: once an empty offset
// table is found, the start moves past it and the flag says not to look for a table there. Keeping
// one without the other would make the next call take a fragment for the table, or the table for a
// fragment.
void DICOMReader::Keep(const DICOMEncapsulated::EncapsulatedCursor& cursor) {
  m_pixelDataStart = cursor.pixelDataStart;
  m_noOffsetTable = cursor.noOffsetTable;
}

bool DICOMReader::IsJPEG2000() const {
  return m_transferSyntax == JPEG_2000 || m_transferSyntax == JPEG_2000_LOSSLESS_ONLY;
}

int DICOMReader::PrepareRLE(const char* routine, uint64_t bytes, std::vector<uint8_t>& fragment) {
  // The buffer size is passed on in 32 bits, so a larger frame is refused here rather than cut
  // short.
  if (m_file == nullptr || m_encodeMgr == nullptr || bytes == 0 || bytes > 0xFFFFFFFFu) return -1;
  DICOMEncapsulated::EncapsulatedCursor cursor = Cursor();
  int read = -1;
  try {
    read = DICOMEncapsulated::ReadFrameFragment(m_file, cursor, fragment);
  } catch (const std::bad_alloc&) {
    CodecMgrInternals::ThrowAllocationFailure(
        kSourceName, __LINE__,
        "DICOMReader::%s: Failed to allocate memory for RLEData. Length = %lu",
        routine, static_cast<unsigned long>(fragment.capacity()));
  }
  // Stored even when the read failed, because the lookup may already have moved past an empty
  // offset table.
  Keep(cursor);
  if (read != 1) return -1;
  // The buffer is created after the fragment has been read, so a framing error leaves the
  // manager's pixel buffer as it was.
  m_encodeMgr->CreatepbData(uint32_t(bytes), uint32_t(bytes));
  return 1;
}

// Reads and decodes one plane into a new buffer of the manager. The decoder treats any depth other
// than 8 as two bytes per pixel; a depth of 0 does not reach it, because FrameBytes is then 0.
// After a decoding failure the buffer exists but may be partly filled.
int DICOMReader::ReadSinglePlaneRLEData() {
  std::vector<uint8_t> fragment;
  const uint64_t bytes = FrameBytes(1);
  if (PrepareRLE("ReadSinglePlaneRLEData", bytes, fragment) != 1) return -1;
  return DICOMEncapsulated::DecodeSinglePlaneRLE(fragment.data(), fragment.size(),
                                                 uint32_t(m_encodeMgr->GetRows()),
                                                 uint32_t(m_encodeMgr->GetCols()), m_roundedDepth,
                                                 m_encodeMgr->Getpbdata());
}

// Shared path of the colour layouts. bytesPerPixel must equal what decode writes per pixel, as it
// sizes the buffer: for 4:2:2 with 2 rows and 4 columns, 8 bytes of Y and 4 each of Cb and Cr make
// 16, or 2 per pixel. Samples are one byte, whatever the rounded depth.
int DICOMReader::ReadColourRLEData(const char* routine, unsigned bytesPerPixel,
                                   int (*decode)(const uint8_t*, size_t, uint32_t, uint32_t, uint8_t*)) {
  std::vector<uint8_t> fragment;
  const uint64_t bytes = m_encodeMgr == nullptr ? 0
                                                : uint64_t(uint32_t(m_encodeMgr->GetRows())) *
                                                      uint32_t(m_encodeMgr->GetCols()) * bytesPerPixel;
  if (PrepareRLE(routine, bytes, fragment) != 1) return -1;
  return decode(fragment.data(), fragment.size(), uint32_t(m_encodeMgr->GetRows()),
                uint32_t(m_encodeMgr->GetCols()), m_encodeMgr->Getpbdata());
}

int DICOMReader::Read444RLEData() {
  return ReadColourRLEData("Read444RLEData", 3, DICOMEncapsulated::Decode444RLE);
}

int DICOMReader::Read422RLEData() {
  return ReadColourRLEData("Read422RLEData", 2, DICOMEncapsulated::Decode422RLE);
}

// Collects the current frame's fragments into stream and updates the reader's framing state, also
// when the read fails. Running out of memory is reported through ThrowAllocationFailure, unlike
// framing errors, which return -1.
int DICOMReader::GatherFrame(const char* routine, std::vector<uint8_t>& stream, int64_t& end,
                             int64_t* pastEnd) {
  if (m_file == nullptr) return -1;
  DICOMEncapsulated::EncapsulatedCursor cursor = Cursor();
  int read = -1;
  try {
    read = DICOMEncapsulated::ReadFrameStream(m_file, cursor, stream, end, pastEnd);
  } catch (const std::bad_alloc&) {
    CodecMgrInternals::ThrowAllocationFailure(
        kSourceName, __LINE__,
        "DICOMReader::%s: Failed to allocate memory for bTemp. Length = %lu",
        routine, static_cast<unsigned long>(stream.capacity()));
  }
  Keep(cursor);
  return read;
}

// Builds the stored-stream layout in the manager's buffer. A stream of 1000 bytes gives a buffer
// of 1108: 104 zero bytes, the length as E8 03 00 00, then the stream. The sum cannot wrap for
// streams from GatherFrame, which are limited to kMaxStreamLength. The manager must not be null.
void DICOMReader::StoreStream(const std::vector<uint8_t>& stream) {
  const uint32_t length = uint32_t(stream.size());
  m_encodeMgr->CreatepbData(length + kStreamAt, length + kStreamAt);
  uint8_t* buffer = m_encodeMgr->Getpbdata();
  std::memset(buffer, 0, kStreamLengthAt);
  Calpeno::LittleEndian::Store32(buffer + kStreamLengthAt, length);
  if (length != 0) std::memcpy(buffer + kStreamAt, stream.data(), length);
}

int DICOMReader::ReadJPEGData() {
  if (m_encodeMgr == nullptr || m_file == nullptr) return -1;
  // Needed for the messages and for judging a failed allocation further down.
  const int64_t fileSize = DICOMEncapsulated::FileSize(m_file);
  if (fileSize < 0) return -1;
  std::vector<uint8_t> stream;
  int64_t end = 0;
  int64_t pastEnd = -1;
  if (GatherFrame("ReadJPEGData", stream, end, &pastEnd) != 1) {
    // Still -1 unless a table, offset or fragment claimed to reach past the end of the file, so
    // other framing errors return without this message.
    if (pastEnd >= 0) {
      CALPENO_LOG_ID(4164, LM_ERROR, "DICOMReader::ReadJPEGData(): FrameSize %Q > file size %Q\n",
                     static_cast<uint64_t>(pastEnd), static_cast<uint64_t>(fileSize));
    }
    return -1;
  }
  const uint64_t requested = uint64_t(stream.size()) + kStreamAt;
  try {
    StoreStream(stream);
  } catch (const Calpeno::MemoryAllocationException&) {
    // If the request is no larger than the file, memory is really short and the exception goes on
    // to the caller. A larger request is logged and becomes an ordinary failure; the added header
    // can cause this, as with a 950-byte stream in a 1000-byte file, which needs 1058.
    if (requested <= uint64_t(fileSize)) throw;
    CALPENO_LOG_ID(4164, LM_ERROR,
                   "DICOMReader::ReadJPEGData(): Memory allocation Failed. Requested Size %Q greater "
                   "than file size %Q\n",
                   requested, static_cast<uint64_t>(fileSize));
    return -1;
  }
  // What (0007,0020) records and whether an inversion copy is made depend on
  // the syntax, as stored images and the inverse path expect them.
  if (m_transferSyntax == JPEG_2000) {
    // The bare stream length. A 1000-byte stream is recorded as 1000 here but as 1108 in the
    // branch below, which counts the bytes before the stream. JPEG_2000_LOSSLESS_ONLY and
    // single-frame JPEG_EXTENDED_2_4 take neither branch and record nothing.
    SetPixelDataLength(stream.size());
  } else if (m_transferSyntax != JPEG_2000_LOSSLESS_ONLY &&
             !(m_transferSyntax == JPEG_EXTENDED_2_4 && !m_multiFrame)) {
    SetPixelDataLength(requested);
    HandInversionCopy(stream.data(), stream.size());
  }
  return 1;
}

// Gives the frame's stream in a buffer of its own instead of the manager's. The layout differs
// from StoreStream: the stream comes first, and for syntaxes other than JPEG 2000 kStreamAt zero
// bytes follow it. The returned length includes them, so 1000 bytes give 1108.
int DICOMReader::ReadJPEGDataToBuffer(CommonCodecMgr::ByteArray& buffer, uint32_t& length) {
  std::vector<uint8_t> stream;
  int64_t end = 0;
  if (GatherFrame("ReadJPEGDataToBuffer", stream, end, nullptr) != 1) return -1;
  const uint64_t total = uint64_t(stream.size()) + (IsJPEG2000() ? 0 : kStreamAt);
  if (total > 0xFFFFFFFFu) return -1;
  uint8_t* bytes = new (std::nothrow) uint8_t[total == 0 ? 1 : total];
  if (bytes == nullptr) {
    CodecMgrInternals::ThrowAllocationFailure(
        kSourceName, __LINE__,
        "DICOMReader::ReadJPEGDataToBuffer: Failed to allocate memory for bTemp. Length = %lu",
        static_cast<unsigned long>(total));
  }
  // Handed over at once, so the caller's buffer holds the memory from here on.
  buffer.reset(bytes);
  if (!stream.empty()) std::memcpy(bytes, stream.data(), stream.size());
  std::memset(bytes + stream.size(), 0, size_t(total - stream.size()));
  length = uint32_t(total);
  return 1;
}

int DICOMReader::DecodeFrameStream(CommonCodecMgr::ByteArray& pixels, int samplesPerPixel,
                                   int bytesPerSample, bool colour) {
  if (m_encodeMgr == nullptr) return -1;
  CommonCodecMgr::ByteArray stream;
  uint32_t length = 0;
  if (ReadJPEGDataToBuffer(stream, length) != 1) return -1;
  uint8_t* decoded = nullptr;
  // GenericDecode reports success as 0, while this method returns 1 for success and -1 for
  // failure.
  const int result = JPGDecoder::GenericDecode(decoded, m_encodeMgr->GetRows(), m_encodeMgr->GetCols(),
                                               bytesPerSample, stream.get(), length, int(m_bitsStored),
                                               samplesPerPixel, colour, IsJPEG2000());
  // On success pixels takes over the decoded buffer; on failure it is emptied, so no earlier frame
  // remains in it.
  pixels.reset(result == 0 ? decoded : nullptr);
  return result == 0 ? 1 : -1;
}

// Decides whether a losslessly compressed stream is worth keeping as it is. Returns 1 when the
// current frame's stream was stored, 0 when the compression is too weak and nothing was stored,
// and -1 on failure.
int DICOMReader::ProcessLosslessJPEGData() {
  if (m_encodeMgr == nullptr || m_file == nullptr) return -1;
  const int64_t fileSize = DICOMEncapsulated::FileSize(m_file);
  // A size of 0 is refused too, because it is the divisor of the ratio.
  if (fileSize <= 0 || fseeko(m_file, off_t(m_pixelDataStart), SEEK_SET) != 0) return -1;
  const double planes = CommonCodecMgr::PlanesFromFormat(m_encodeMgr->GetiFormat());
  // The estimate covers the whole image, all frames included, because it is compared with the size
  // of the whole file. It is computed in double, so large images do not overflow. One 512 x 512
  // frame of 16-bit monochrome is 524288 bytes; in a file of 262144 bytes the ratio is 2.
  const double uncompressed = double(m_encodeMgr->GetRows()) * (m_roundedDepth / 8) *
                              double(m_encodeMgr->GetCols()) * planes * double(NumberOfFrames());
  const double ratio = uncompressed / double(uint64_t(fileSize));
  // A ratio equal to the threshold is good enough. Returning before GatherFrame leaves the framing
  // state unchanged for whichever read follows.
  if (double(CommonCodecMgr::LosslessAsLossyThreshhold) > ratio) return 0;

  std::vector<uint8_t> stream;
  int64_t end = 0;
  if (GatherFrame("ProcessLosslessJPEGData", stream, end, nullptr) != 1) return -1;
  StoreStream(stream);
  if (IsJPEG2000()) {
    // Unlike ReadJPEGData, this records the bare length for both JPEG 2000 syntaxes.
    SetPixelDataLength(stream.size());
  } else {
    SetPixelDataLength(uint64_t(stream.size()) + kStreamAt);
    HandInversionCopy(stream.data(), stream.size());
  }
  return 1;
}

// --- FormatReaderFactory ---

namespace {

// Pairs a photometric interpretation with the function that creates its reader.
struct ReaderChoice {
  const char* interpretation;
  DICOMReaderCreators::Creator create;
};

// Supporting another interpretation takes one more row here. Names must match in full, and both
// monochrome forms share a reader.
const ReaderChoice kReaders[] = {
    {"MONOCHROME1", DICOMReaderCreators::NewMonoDICOMReader},
    {"MONOCHROME2", DICOMReaderCreators::NewMonoDICOMReader},
    {"RGB", DICOMReaderCreators::NewRGBDICOMReader},
    {"YBR_FULL", DICOMReaderCreators::NewYBRFDICOMReader},
    {"YBR_FULL_422", DICOMReaderCreators::NewYBRF422DICOMReader},
    {"PALETTE COLOR", DICOMReaderCreators::NewPaletteColorDICOMReader},
    {"YBR_ICT", DICOMReaderCreators::NewYBRICTDICOMReader},
    {"YBR_RCT", DICOMReaderCreators::NewYBRRCTDICOMReader},
};

}  // namespace

// Returns null, with a logged warning, for an unknown interpretation, an unsupported transfer
// syntax or an unusable pixel description, so callers must test the result. The high bit is not
// compared with the depth here; that is left to IsHighBitCorrect.
std::unique_ptr<DICOMReader> FormatReaderFactory::CreateDICOMReader(StudyDoc::XmlStudy& study,
                                                                    EncodeMgr* encodeMgr,
                                                                    std::FILE* file,
                                                                    TRANSFER_SYNTAX transferSyntax) {
  const ACE_CString interpretation = study.getSingletonTagAsString(DICOMTagKeys::PhotometricInterpretation);
  const ReaderChoice* choice = nullptr;
  for (const ReaderChoice& candidate : kReaders) {
    if (interpretation == candidate.interpretation) {
      choice = &candidate;
      break;
    }
  }
  if (choice == nullptr) {
    CALPENO_LOG_ID(2078, LM_WARNING,
                   "FormatReaderFactory::CreateDICOMReader: Unsupported photometic interpretation "
                   "(0028,0004) '%C'. (%m).\n",
                   interpretation.c_str());
    return nullptr;
  }
  if (!DICOMReader::TSisSupported(transferSyntax)) {
    CALPENO_LOG_ID(2078, LM_WARNING,
                   "FormatReaderFactory::CreateDICOMReader: Unsupported transfer syntax %C for '%C'.\n",
                   TransferSyntaxName(transferSyntax), interpretation.c_str());
    return nullptr;
  }
  // Checked before creation because the constructor accepts an invalid description and merely
  // records the fact.
  if (!Describe(study).valid) {
    CALPENO_LOG_ID(2078, LM_WARNING,
                   "FormatReaderFactory::CreateDICOMReader: Bits Allocated, Bits Stored, High Bit or "
                   "Pixel Representation is missing or out of range for '%C'.\n",
                   interpretation.c_str());
    return nullptr;
  }
  // The manager and the file are passed on unchecked; the reading methods above test them for null
  // themselves.
  return choice->create(study, encodeMgr, file, transferSyntax);
}
