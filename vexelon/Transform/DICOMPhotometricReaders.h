// The photometric DICOM pixel readers: one class per Photometric
// Interpretation, each turning one frame into the codec's canonical planes
// in the encoder manager (or keeping its JPEG / JPEG 2000 stream), on the
// framework of DICOMReader.
//
//   MonoDICOMReader          MONOCHROME1/2 -> format 0 (signed samples), or
//                            a kept stream (6, 8); lifts overlays embedded in
//                            the high bits of 16-bit cells into the study
//                            document as Overlay Data.
//   PaletteColorDICOMReader  PALETTE COLOR -> indices through the palette,
//                            then fixed-point YCbCr (format 2).
//   RGBDICOMReader           RGB -> fixed-point YCbCr (2), or a kept stream.
//   YBRFDICOMReader          YBR_FULL -> Y, Cb, Cr unchanged (1), or kept.
//   YBRF422DICOMReader       YBR_FULL_422 -> Y, Cb, Cr, chroma repeated over
//                            each column pair (1), or kept.
//   YBRICTDICOMReader,       YBR_ICT / YBR_RCT in JPEG 2000 only -> kept (7)
//   YBRRCTDICOMReader        or decoded RGB as fixed-point YCbCr (2).
//
// What is refused (-1 with a warning) rather than read wrong: monochrome
// cells of more than 16 bits, colour samples of more than 8 bits, palette
// indices other than 8 or 16 bits, YBR_FULL_422 with an odd number of
// columns or as a lossless JPEG stream, frames whose size does not fit a
// 32-bit buffer length, and an encoder manager whose canonical buffer lacks
// the planes the image needs. Native samples are read as they lie in the
// file and taken as little-endian: big-endian or deflated data must be
// converted before it reaches a reader.
//
// Ownership and threads as DICOMReader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "vexelon/Transform/DICOMFormatReaders.h"
#include "vexelon/Transform/DICOMPixelAttributes.h"
#include "vexelon/Transform/VexelonDICOMPalette.h"
#include "vexelon/VexelonExport.h"

namespace MonochromeCells {
struct CellLayout;
}

// What the photometric readers share beyond DICOMReader: the canonical
// planes, checked working arrays and the JPEG decoder.
class VEXELON_EXPORT PhotometricDICOMReader : public DICOMReader {
 public:
  using DICOMReader::DICOMReader;

 protected:
  // The first of `planes` canonical planes (row stride GetBufCols()), or
  // null with an error naming `who` when the encoder manager has no
  // canonical buffer holding that many planes of its image.
  int32_t* CanonicalPlanes(int planes, const char* who);
  // FrameBytes(samples), or 0 with a warning naming `who` when the frame is
  // empty or too large for a 32-bit buffer length.
  uint32_t CheckedFrameBytes(unsigned samples, const char* who);
  // A new array of `length` bytes; throws Calpeno::MemoryAllocationException
  // with `what` formatted with the length, rows and columns.
  CommonCodecMgr::ByteArray Allocate(uint32_t length, const char* what) __attribute__((format(printf, 3, 0)));
  // The frame's lossless stream decoded into `decoded` (rows x columns x
  // samples samples of rounded depth / 8 bytes, interleaved). The error
  // `failure` is logged (message `number`) when the decoder fails. 1 or -1.
  int DecodeFrame(unsigned samples, bool colour, CommonCodecMgr::ByteArray& decoded,
                  unsigned number, const char* failure);
  // Keeps the frame's lossy stream (format 5/7 for colour, 6/8 for one
  // plane): 1, or -1 with the capture warning of reader `name`.
  int KeepLossyStream(const char* name, bool colour);
  // A lossless JPEG or JPEG 2000 frame: kept unchanged when it compresses
  // well enough (1; (0007,0022) written), else decoded into `decoded`
  // (0; the decoder failure logged with message `number`), or -1.
  int KeepOrDecodeLossless(unsigned samples, bool colour, bool convertColour, unsigned number,
                           CommonCodecMgr::ByteArray& decoded);
  int Rows() const;
  int Columns() const;
  int Stride() const;
};

class VEXELON_EXPORT MonoDICOMReader : public PhotometricDICOMReader {
 public:
  typedef DICOMPixelAttributes::EmbeddedBitOverlayData EmbeddedBitOverlayData;

  MonoDICOMReader(StudyDoc::XmlStudy& study, EncodeMgr* encodeMgr, std::FILE* file,
                  TRANSFER_SYNTAX transferSyntax);
  int ReadPixelData() override;

 private:
  // One byte per pixel of a frame of bits allocated below 8. 1 or -1.
  int ReadPackedPixelData(uint8_t* out);
  // Whether the study document has any overlay group (ForEachOverlayGroup).
  bool HasOverlayGroup() const;
  // Whether the blocks of a large plane may be read on the decode pool's
  // threads: the encoder manager codes in parallel and the pool has threads.
  bool SpreadRows() const;
  // Reads the frame's native cells (8 or 16 bits, `size` bytes) from the
  // file's position into the plane, a block of rows at a time. 1, or -1
  // when the file holds fewer bytes there (nothing converted) or on a short
  // read (the rows before it converted).
  int ReadNativeRows(int32_t* plane, const MonochromeCells::CellLayout& layout, uint32_t size);
  // Converts a frame's cells (`size` bytes) into the plane, one pass a row
  // at a time, after the inversion test's copy and the embedded overlays.
  void ConvertCells(const uint8_t* samples, uint32_t size, const MonochromeCells::CellLayout& layout,
                    int32_t* plane, int rows, int columns);
  // The overlay of group 0x6000 + groupOffset embedded in the cells, or none.
  std::unique_ptr<EmbeddedBitOverlayData> ParseForEmbeddedOverlay(unsigned groupOffset) const;
  // Copies every embedded overlay's bits into its Overlay Data (60xx,3000);
  // `samples` holds rows x columns little-endian 16-bit cells.
  void CheckForEmbeddedOverlay(const uint8_t* samples, int rows, int columns, int unused);
};

class VEXELON_EXPORT PaletteColorDICOMReader : public PhotometricDICOMReader {
 public:
  // Decodes the palette from the study document; throws what the study
  // document or VexelonDICOMPalette::DecodePalette throws.
  PaletteColorDICOMReader(StudyDoc::XmlStudy& study, EncodeMgr* encodeMgr, std::FILE* file,
                          TRANSFER_SYNTAX transferSyntax);
  // Takes the palette over from other.
  PaletteColorDICOMReader(PaletteColorDICOMReader& other);
  int ReadPixelData() override;

 private:
  std::unique_ptr<VexelonDICOMPalette> palette_;
};

// The colour readers' planar configuration (0028,0006): 0 interleaved,
// non-zero planar.
class VEXELON_EXPORT ColourDICOMReader : public PhotometricDICOMReader {
 public:
  ColourDICOMReader(StudyDoc::XmlStudy& study, EncodeMgr* encodeMgr, std::FILE* file,
                    TRANSFER_SYNTAX transferSyntax);

 protected:
  // The steps every colour reader starts with: syntax, high bit and (unless
  // the frame is a lossy stream kept as it is) sample depth and plane
  // checks, and the frame length (0 when refused). `name` is the reader's
  // class name for its messages.
  uint32_t CheckColourFrame(const char* name, unsigned highBitMessage);
  // Reads three planes (planar) or interleaved triples into `planar` (plane
  // after plane). `failure` (error, message `number`) is logged for a short
  // read when given. 1 or -1.
  int ReadNativeColour(uint8_t* planar, uint32_t length, bool interleaved, unsigned number,
                       const char* failure);

  uint32_t m_planarConfiguration;
};

class VEXELON_EXPORT RGBDICOMReader : public ColourDICOMReader {
 public:
  using ColourDICOMReader::ColourDICOMReader;
  int ReadPixelData() override;
};

class VEXELON_EXPORT YBRFDICOMReader : public ColourDICOMReader {
 public:
  using ColourDICOMReader::ColourDICOMReader;
  int ReadPixelData() override;
};

class VEXELON_EXPORT YBRF422DICOMReader : public ColourDICOMReader {
 public:
  using ColourDICOMReader::ColourDICOMReader;
  int ReadPixelData() override;
};

class VEXELON_EXPORT YBRICTDICOMReader : public ColourDICOMReader {
 public:
  using ColourDICOMReader::ColourDICOMReader;
  int ReadPixelData() override;

 protected:
  int ReadJPEG2000(const char* name);
};

class VEXELON_EXPORT YBRRCTDICOMReader : public YBRICTDICOMReader {
 public:
  using YBRICTDICOMReader::YBRICTDICOMReader;
  int ReadPixelData() override;
};
