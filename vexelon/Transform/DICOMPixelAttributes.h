// The DICOM attributes that the pixel readers and writers read from and
// write into the study document, and how their numbers are read.
//
// Tags are full 32-bit tag numbers (group << 16 | element); overlay tags
// carry only their element here and are ORed with the group (0x6000 plus
// an even offset, shifted left by 16).
#pragma once

#include <cstdint>

#include "vexelon/VexelonExport.h"

namespace StudyDoc {
class XmlStudy;
}

namespace DICOMPixelAttributes {

constexpr uint32_t kSamplesPerPixel = 0x00280002;
constexpr uint32_t kPhotometricInterpretation = 0x00280004;
constexpr uint32_t kPlanarConfiguration = 0x00280006;
constexpr uint32_t kNumberOfFrames = 0x00280008;
constexpr uint32_t kRows = 0x00280010;
constexpr uint32_t kColumns = 0x00280011;
constexpr uint32_t kBitsAllocated = 0x00280100;
constexpr uint32_t kBitsStored = 0x00280101;
constexpr uint32_t kHighBit = 0x00280102;
constexpr uint32_t kPixelRepresentation = 0x00280103;
constexpr uint32_t kRedPaletteDescriptor = 0x00281101;
constexpr uint32_t kGreenPaletteDescriptor = 0x00281102;
constexpr uint32_t kBluePaletteDescriptor = 0x00281103;
constexpr uint32_t kRedPaletteData = 0x00281201;
constexpr uint32_t kGreenPaletteData = 0x00281202;
constexpr uint32_t kBluePaletteData = 0x00281203;

// Private attributes of group 0007 kept for the pixel conversion.
constexpr uint32_t kPrivateOverlayBits = 0x0007001B;   // overlay bits the writer restores
constexpr uint32_t kPrivatePixelLength = 0x00070020;   // pixel data length handed to the coder
constexpr uint32_t kPrivateKeptLossless = 0x00070022;  // "1": a lossless stream kept unchanged

// Overlay elements (group 60xx).
constexpr uint32_t kOverlayRows = 0x0010;
constexpr uint32_t kOverlayColumns = 0x0011;
constexpr uint32_t kOverlayType = 0x0040;
constexpr uint32_t kOverlayOrigin = 0x0050;
constexpr uint32_t kOverlayBitsAllocated = 0x0100;
constexpr uint32_t kOverlayBitPosition = 0x0102;
constexpr uint32_t kOverlayData = 0x3000;

// The value of `tag` as an unsigned decimal number (surrounding blanks and
// NUL padding ignored). False, value unchanged, when the tag is absent or
// its text is not such a number below 2^32.
VEXELON_EXPORT bool ReadUnsigned(const StudyDoc::XmlStudy& study, uint32_t tag, uint32_t& value);

}  // namespace DICOMPixelAttributes
