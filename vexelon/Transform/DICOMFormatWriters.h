// DICOM pixel writers: one decoded frame, held in a decoder manager's
// canonical planes, back into the native pixel data of a DICOM image (or the
// JPEG or JPEG 2000 stream the encoder kept unchanged).
//
// Each writer undoes what the matching reader did: fixed-point YCbCr back to
// RGB, palette colours back to indices, monochrome values back to their
// stored width with embedded overlays put back into the high bits of their
// cells. FormatWriterFactory::CreateDICOMWriter picks the writer by the
// image's Photometric Interpretation. The caller (the inverters) owns the
// study document and the decoder manager; a writer is made per image and
// WritePixelData is called once per frame after SetFrame.
//
// WritePixelData leaves the pixel data at the start of the decoder manager's
// coded-data buffer and returns its length in bytes, or 0 when the writer
// does not handle the decoded format or the image (colour samples of more
// than 8 bits, monochrome cells of more than 16 bits, a frame larger than
// the buffer's 32-bit length, a kept stream whose stated length runs past
// its buffer). A buffer that cannot be had throws
// Calpeno::MemoryAllocationException. Overlay problems stop the overlay
// restoration but never the write. One thread at a time per writer.
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <memory>

#include "vexelon/Transform/DICOMPixelAttributes.h"
#include "vexelon/Transform/TransferSyntax.h"
#include "vexelon/Transform/VexelonDICOMPalette.h"
#include "vexelon/VexelonExport.h"

class DecodeMgr;
namespace StudyDoc {
class XmlStudy;
}

class VEXELON_EXPORT DICOMWriter {
 public:
  // Reads Bits Allocated, Bits Stored, High Bit and Pixel Representation
  // (0028,0100..0103) as unsigned decimal text (0 when absent or not a
  // number) and whether Number of Frames (0028,0008) is present.
  DICOMWriter(StudyDoc::XmlStudy& study, DecodeMgr* decoder, TRANSFER_SYNTAX syntax);
  DICOMWriter(const DICOMWriter& other) = default;
  virtual ~DICOMWriter();

  virtual int WritePixelData() = 0;

  void SetDM(DecodeMgr* decoder) { m_DM = decoder; }
  void SetFrame(int frame) { frame_ = frame; }

  // The four attributes above present and numeric: the factory refuses an
  // image without them.
  bool HasPixelAttributes() const { return attributesPresent_; }

 protected:
  // The kept stream of formats 5 to 8 moved to the start of the coded-data
  // buffer; its length, or 0 when the stated length does not fit the buffer.
  int WriteLossyJPEGData();
  // rows x columns x bytesPerPixel in 64 bits, or 0 (with a warning naming
  // `who`) when it does not fit a buffer length.
  uint32_t FrameLength(uint64_t bytesPerPixel, const char* who) const;
  // The coded-data buffer of `length` bytes; throws
  // Calpeno::MemoryAllocationException with `what` formatted with the
  // length, rows and columns when it cannot be had.
  uint8_t* OutputBuffer(uint32_t length, const char* what) __attribute__((format(printf, 3, 0)));
  // Whether the decoder manager's canonical buffer holds `planes` planes
  // of its image (logs a warning naming `who` when not).
  bool HasPlanes(int planes, const char* who) const;
  // The output of a colour frame of bytesPerPixel bytes a pixel: null (0
  // bytes) when the samples are not 8 bits, the three planes are missing or
  // the frame is too large; else the buffer, whose length is set.
  uint8_t* ColourOutput(const char* who, uint64_t bytesPerPixel, const char* what, uint32_t& length)
      __attribute__((format(printf, 4, 0)));
  // Canonical plane k (row stride GetBufCols()).
  const int32_t* Plane(int k) const;
  int32_t* MutablePlane(int k);

  StudyDoc::XmlStudy& study_;
  DecodeMgr* m_DM;
  uint32_t bitsAllocated_;
  uint32_t bitsStored_;
  uint32_t highBit_;
  uint32_t pixelRepresentation_;
  bool multiFrame_;
  int frame_;
  TRANSFER_SYNTAX transferSyntax_;
  bool attributesPresent_;
};

// MONOCHROME1 and MONOCHROME2: packed cells below 8 bits, bytes, or 16-bit
// little-endian cells (with embedded overlays restored).
class VEXELON_EXPORT MonoDICOMWriter : public DICOMWriter {
 public:
  MonoDICOMWriter(StudyDoc::XmlStudy& study, DecodeMgr* decoder, TRANSFER_SYNTAX syntax);
  int WritePixelData() override;

 private:
  int WriteUCPixelData();
  int WriteUSPixelData();
  int WriteSPixelData();
  int Write16BitPixelData(const char* what) __attribute__((format(printf, 2, 0)));
  int WritePackedPixelData();
  // The embedded overlay of group 0x6000 + groupOffset, or false.
  bool ParseForEmbeddedOverlay(unsigned groupOffset,
                               DICOMPixelAttributes::EmbeddedBitOverlayData& overlay) const;
  void RestoreEmbeddedOverlays(uint16_t* samples, int rows, int columns, int stride);
};

// The colour writers' planar configuration (0028,0006): 1 planar, any
// other value interleaved.
class VEXELON_EXPORT ColourDICOMWriter : public DICOMWriter {
 public:
  ColourDICOMWriter(StudyDoc::XmlStudy& study, DecodeMgr* decoder, TRANSFER_SYNTAX syntax);

 protected:
  // A kept colour stream (formats 5 and 7).
  bool KeptStream() const;

  uint32_t planarConfiguration_;
};

// RGB rebuilt from fixed-point YCbCr (format 2), planar or interleaved.
class VEXELON_EXPORT RGBDICOMWriter : public ColourDICOMWriter {
 public:
  using ColourDICOMWriter::ColourDICOMWriter;
  int WritePixelData() override;
};

// YBR_FULL: the Y, Cb, Cr planes written as they are.
class VEXELON_EXPORT YBRFDICOMWriter : public ColourDICOMWriter {
 public:
  using ColourDICOMWriter::ColourDICOMWriter;
  int WritePixelData() override;
};

// YBR_FULL_422: the chroma of each column pair taken from its even column.
class VEXELON_EXPORT YBRF422DICOMWriter : public ColourDICOMWriter {
 public:
  using ColourDICOMWriter::ColourDICOMWriter;
  int WritePixelData() override;
};

// PALETTE COLOR: colours back to indices through the image's palette.
class VEXELON_EXPORT PaletteColorDICOMWriter : public DICOMWriter {
 public:
  // Decodes the palette from the study document; throws as
  // VexelonDICOMPalette::DecodePalette does.
  PaletteColorDICOMWriter(StudyDoc::XmlStudy& study, DecodeMgr* decoder, TRANSFER_SYNTAX syntax);
  PaletteColorDICOMWriter(const PaletteColorDICOMWriter& other);
  int WritePixelData() override;

 private:
  std::unique_ptr<VexelonDICOMPalette> palette_;
};

// YBR_ICT and YBR_RCT: rebuilt as planar RGB; the study document then says
// "RGB" with Planar Configuration 1.
class VEXELON_EXPORT YBRICTDICOMWriter : public DICOMWriter {
 public:
  YBRICTDICOMWriter(StudyDoc::XmlStudy& study, DecodeMgr* decoder, TRANSFER_SYNTAX syntax);
  int WritePixelData() override;

 protected:
  int WritePlanarRGB(const char* what) __attribute__((format(printf, 2, 0)));
};

class VEXELON_EXPORT YBRRCTDICOMWriter : public YBRICTDICOMWriter {
 public:
  YBRRCTDICOMWriter(StudyDoc::XmlStudy& study, DecodeMgr* decoder, TRANSFER_SYNTAX syntax);
  int WritePixelData() override;
};

class VEXELON_EXPORT FormatWriterFactory {
 public:
  // A new writer for the image's Photometric Interpretation (compared
  // exactly), owned by the caller; none, with a warning, for any other
  // value, for monochrome cells of more than 8 stored bits in JPEG_BASELINE,
  // and for an image whose pixel attributes are missing. The inverters pass
  // transfer syntax 0.
  static DICOMWriter* CreateDICOMWriter(StudyDoc::XmlStudy& study, DecodeMgr* decoder,
                                        TRANSFER_SYNTAX syntax);
};
