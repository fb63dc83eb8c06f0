// Tag keys: how the pixel conversion addresses a DICOM attribute in the
// study document. A key is the 32-bit tag (group in the high 16 bits,
// element in the low 16) written as exactly eight lower-case hexadecimal
// digits: (0020,000D) is "0020000d".
//
// The keys of the attributes the readers and writers use are constants
// here; keys of repeating groups (overlays 6000 to 60FE) are built with
// TagKeyString when needed.
#pragma once

#include <ace/SString.h>

#include <cstdint>

#include "vexelon/VexelonExport.h"

// The key of a tag: "%08x".
VEXELON_EXPORT ACE_CString TagKeyString(uint32_t tag);

namespace DICOMTagKeys {

constexpr const char* TransferSyntaxUID = "00020010";
constexpr const char* SOPClassUID = "00080016";
constexpr const char* SamplesPerPixel = "00280002";
constexpr const char* PhotometricInterpretation = "00280004";
constexpr const char* PlanarConfiguration = "00280006";
constexpr const char* NumberOfFrames = "00280008";
constexpr const char* Rows = "00280010";
constexpr const char* Columns = "00280011";
constexpr const char* BitsAllocated = "00280100";
constexpr const char* BitsStored = "00280101";
constexpr const char* HighBit = "00280102";
constexpr const char* PixelRepresentation = "00280103";
constexpr const char* PixelPaddingValue = "00280120";
constexpr const char* PixelPaddingRangeLimit = "00280121";
constexpr const char* WindowCenter = "00281050";
constexpr const char* WindowWidth = "00281051";
constexpr const char* RedPaletteDescriptor = "00281101";
constexpr const char* GreenPaletteDescriptor = "00281102";
constexpr const char* BluePaletteDescriptor = "00281103";
constexpr const char* RedPaletteData = "00281201";
constexpr const char* GreenPaletteData = "00281202";
constexpr const char* BluePaletteData = "00281203";
constexpr const char* ModalityLUTSequence = "00283000";
constexpr const char* LUTDescriptor = "00283002";    // within a Modality LUT Sequence item
constexpr const char* ModalityLUTType = "00283004";  // within a Modality LUT Sequence item
constexpr const char* LUTData = "00283006";          // within a Modality LUT Sequence item
constexpr const char* PixelData = "7fe00010";

// Private attributes of group 0007 the pixel conversion keeps.
constexpr const char* LargestCodedValue = "00070010";   // after pre-processing, decimal
constexpr const char* SmallestCodedValue = "00070011";  // after pre-processing, decimal
constexpr const char* AcceptODLUT = "00070015";         // non-zero: an "OD" modality LUT is applied
constexpr const char* OverlayBits = "0007001b";          // overlay bits the writer restores
constexpr const char* PixelDataLength = "00070020";      // bytes handed to the coder, decimal
constexpr const char* LosslessStreamKept = "00070022";   // "1": a lossless stream kept unchanged

}  // namespace DICOMTagKeys
