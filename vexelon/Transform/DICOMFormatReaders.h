// The DICOM pixel readers: they turn the pixel data of one image of a DICOM
// file into the codec's canonical form in an encoder manager (or keep a
// lossy or well-compressed lossless JPEG / JPEG 2000 stream unchanged as the
// coded image) before the image is coded.
//
// DICOMReader is what every photometric reader shares: the image attributes
// taken from the study document, the private attributes written back into
// it, the operations on encapsulated data (offset table and fragments, RLE
// decoding, capturing JPEG and JPEG 2000 streams, the rule that keeps a
// lossless stream when it compresses well enough), access to native pixel
// data and the inversion copy. FormatReaderFactory picks the reader for a
// photometric interpretation.
//
// Ownership: the caller (the encoding host) owns the DICOM file, the study
// document and the encoder manager; the reader only uses them and never
// closes or frees them. The reader owns its scratch array. The host creates
// the reader, sets the pixel data start, positions the file at the frame
// (native data), sets the frame and calls ReadPixelData, frame after frame on
// the same reader, then hands the encoder manager to the encoder.
//
// Failures: operations return 1 for success and -1 for failure (refusals
// logged as warnings, read failures as errors); a working array that cannot
// be allocated throws Calpeno::MemoryAllocationException. Everything read
// from the file is bounded by the file. One thread at a time per reader.
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "vexelon/Transform/CodecMgr/CommonCodecMgr.h"
#include "vexelon/Transform/DICOMEncapsulated.h"
#include "vexelon/Transform/DICOMTagKeys.h"
#include "vexelon/Transform/TransferSyntax.h"
#include "vexelon/VexelonExport.h"

namespace StudyDoc {
class XmlStudy;
}
class EncodeMgr;

class VEXELON_EXPORT DICOMReader {
 public:
  // Reads Bits Allocated, Bits Stored, High Bit and Pixel Representation
  // (unsigned decimal text) and the presence of Number of Frames from the
  // study document; frame 0, no offset table known.
  DICOMReader(StudyDoc::XmlStudy& study, EncodeMgr* encodeMgr, std::FILE* file,
              TRANSFER_SYNTAX transferSyntax);
  // Copies every field and takes the scratch array over from other.
  DICOMReader(DICOMReader& other);
  DICOMReader& operator=(const DICOMReader&) = delete;
  virtual ~DICOMReader();

  // Reads the current frame into the encoder manager: 1, or -1.
  virtual int ReadPixelData() = 0;

  void SetEM(EncodeMgr* encodeMgr) { m_encodeMgr = encodeMgr; }
  void SetFrame(int frame) { m_frame = frame; }
  // File offset where the value of Pixel Data begins (for encapsulated data
  // the first item header).
  void SetPixelDataStartLocation(int64_t offset) { m_pixelDataStart = offset; }

  // True for the encapsulated syntaxes 105 to 125. lossless: true for RLE,
  // the lossless JPEG processes (113, 114, 121 to 123) and lossless-only
  // JPEG 2000 (124), false for the other encapsulated syntaxes, true for
  // every value outside 105 to 125.
  static bool TSisEncapsulated(TRANSFER_SYNTAX transferSyntax, bool& lossless);
  // True for the syntaxes the readers can read: native 100 to 104 and
  // encapsulated 105 to 125. JPEG-LS, MPEG and private syntaxes are not.
  // Native samples are read in their syntax's byte order: the cells of 16
  // bits of the big-endian syntaxes (102, 103) are turned around as they are
  // read; cells of 8 bits or fewer are read by the value's VR: bytes in
  // order for OB, but for OW (16-bit words, as a big-endian file holds them
  // once written in words) each byte pair of the value turned around. Cells
  // of more than 16 bits are refused by every reader, whatever the order.
  static bool TSisSupported(TRANSFER_SYNTAX transferSyntax);
  // True for the native big-endian syntaxes, 102 and 103.
  static bool TSisBigEndian(TRANSFER_SYNTAX transferSyntax);

  // Whether Bits Allocated, Bits Stored, High Bit and Pixel Representation
  // were present as decimal numbers with 1 <= bits stored <= rounded depth
  // <= 32. Without them nothing can be read (IsHighBitCorrect fails).
  bool HasPixelDescription() const { return m_pixelDescriptionValid; }

 protected:
  // High bit below the rounded depth, and the pixel description present;
  // logs an error and is false otherwise (every reader then fails).
  bool IsHighBitCorrect();
  // TSisSupported for the reader's syntax; logs a warning when not.
  bool IsTransferSyntaxSupported() const;

  // --- encapsulated data (DICOMEncapsulated does the framing) ---

  // Decode the frame's RLE fragment into the encoder manager's coded-data
  // buffer: rows x columns x (rounded depth / 8) bytes (single plane: 8-bit,
  // or 16-bit host values), rows x columns x 3 (4:4:4, plane after plane),
  // rows x columns x 2 (4:2:2: Y, Cb, Cr). 1 or -1.
  int ReadSinglePlaneRLEData();
  int Read444RLEData();
  int Read422RLEData();
  // Keeps the frame's lossy stream (every fragment of it) in the
  // stored-stream layout in the encoder manager's coded-data buffer. 1 or -1.
  int ReadJPEGData();
  // The frame's stream in a new buffer for the JPEG decoder. For JPEG 2000
  // the buffer holds the stream; for the JPEG syntaxes the stream followed by
  // 108 zero bytes, which the length includes. Writes nothing into the study
  // document or the encoder manager. 1 or -1.
  int ReadJPEGDataToBuffer(CommonCodecMgr::ByteArray& buffer, uint32_t& length);
  // Decodes the frame's stream (ReadJPEGDataToBuffer, then JPGDecoder) into
  // rows x columns pixels of samplesPerPixel interleaved samples of
  // bytesPerSample bytes (16-bit little-endian), in a new array; colour turns
  // a lossy YCbCr-coded stream into RGB. 1, or -1 (the caller logs).
  int DecodeFrameStream(CommonCodecMgr::ByteArray& pixels, int samplesPerPixel, int bytesPerSample,
                        bool colour);
  // Whether a lossless JPEG or JPEG 2000 stream is kept unchanged (1: stored
  // in the stored-stream layout, (0007,0020) written) or is to be decoded (0):
  // kept when the uncompressed frames are CommonCodecMgr::LosslessAsLossyThreshhold
  // times the file size or more. The caller has set the format (5 to 8) and
  // writes (0007,0022) on 1 (SetLosslessStreamKept). -1 on a read failure.
  int ProcessLosslessJPEGData();

  // --- shared helpers for the photometric readers ---

  // Reads `bytes` of native pixel data from the file's current position:
  // 1, or -1 on a short read. Check with NativeDataInFile before allocating.
  // Cells of 16 bits come back little-endian whatever the syntax's order
  // (NativeCellsToLittleEndian); cells of 8 bits or fewer held in 16-bit
  // words (BytesHeldInWords) come back in the words' byte order, each byte
  // paired by its offset in the value, whatever the offset read from.
  int ReadNativeData(uint8_t* into, size_t bytes);
  // Whether the value's cells of 8 bits or fewer lie in big-endian 16-bit
  // words: a big-endian syntax whose Pixel Data element, just before the
  // value's start, has VR OW (explicit VR) or no VR (implicit VR, where
  // Pixel Data is OW). 1, 0, or -1 when the file cannot be read or put back.
  int BytesHeldInWords();
  // Native cells as read from the file into the little-endian cells every
  // buffer of the readers holds: for a big-endian syntax and a rounded depth
  // of 16 the two bytes of each cell are swapped; anything else stays.
  void NativeCellsToLittleEndian(uint8_t* cells, size_t bytes) const;
  // Whether `bytes` lie between the file's current position and its end,
  // and the file is not a Part-10 file in the deflated syntax (whose pixel
  // data lie compressed, at no offset of the file). Logs the file's fault
  // (truncated, by how much; deflated, naming the syntax) when not.
  bool NativeDataInFile(uint64_t bytes);
  // rows x columns x (rounded depth / 8) x samples, in 64 bits; the rows and
  // columns are the encoder manager's.
  uint64_t FrameBytes(unsigned samplesPerPixel) const;
  // Writes (0007,0020) as decimal text, replacing an earlier value.
  void SetPixelDataLength(uint64_t length);
  // Writes (0007,0022) = "1".
  void SetLosslessStreamKept();
  // With inversion testing on, hands the encoder manager a copy of `bytes`
  // as read (a later copy replaces an earlier one).
  void HandInversionCopy(const uint8_t* bytes, size_t length);
  // Number of Frames when the image is multi-frame, else 1.
  uint32_t NumberOfFrames() const;

  int m_frame;
  int64_t m_pixelDataStart;
  CommonCodecMgr::ByteArray m_scratch;
  StudyDoc::XmlStudy& m_study;
  EncodeMgr* m_encodeMgr;
  std::FILE* m_file;
  uint32_t m_bitsAllocated;
  uint32_t m_roundedDepth;  // bits allocated rounded up to a multiple of 8
  uint32_t m_bitsStored;
  uint32_t m_highBit;
  uint32_t m_pixelRepresentation;
  bool m_multiFrame;     // Number of Frames present
  bool m_noOffsetTable;  // the Basic Offset Table was found empty
  TRANSFER_SYNTAX m_transferSyntax;
  bool m_pixelDescriptionValid;
  uint32_t m_numberOfFrames;  // its value; 0 when absent or not a number

 private:
  DICOMEncapsulated::EncapsulatedCursor Cursor() const;
  void Keep(const DICOMEncapsulated::EncapsulatedCursor& cursor);
  // The frame's stream (every fragment) in stream; logs nothing. 1 or -1.
  int GatherFrame(const char* routine, std::vector<uint8_t>& stream, int64_t& end, int64_t* pastEnd);
  // The frame's RLE fragment and the coded-data buffer of `bytes` for it.
  int PrepareRLE(const char* routine, uint64_t bytes, std::vector<uint8_t>& fragment);
  // Read444RLEData and Read422RLEData: bytesPerPixel bytes per pixel.
  int ReadColourRLEData(const char* routine, unsigned bytesPerPixel,
                        int (*decode)(const uint8_t*, size_t, uint32_t, uint32_t, uint8_t*));
  // Stores stream in the stored-stream layout in the coded-data buffer.
  void StoreStream(const std::vector<uint8_t>& stream);
  bool IsJPEG2000() const;
};

// Picks the reader of an image by its Photometric Interpretation (0028,0004),
// compared exactly: MONOCHROME1 / MONOCHROME2, RGB, YBR_FULL, YBR_FULL_422,
// PALETTE COLOR, YBR_ICT, YBR_RCT. Any other value, a transfer syntax the
// readers cannot read, or an image without its pixel description is logged
// as a warning and gives no reader.
class VEXELON_EXPORT FormatReaderFactory {
 public:
  static std::unique_ptr<DICOMReader> CreateDICOMReader(StudyDoc::XmlStudy& study,
                                                        EncodeMgr* encodeMgr, std::FILE* file,
                                                        TRANSFER_SYNTAX transferSyntax);
};
