// How the pixel readers and writers read numbers and overlay descriptions
// from the study document (keys of the fixed attributes: DICOMTagKeys.h).
//
// Overlays live in the repeating groups 6000 to 60FE; an overlay is
// addressed by its group offset (0, 2, ..., 0xFE) and an element below.
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <functional>

#include "vexelon/VexelonExport.h"

namespace StudyDoc {
class XmlStudy;
}

namespace DICOMPixelAttributes {

// Overlay elements (group 60xx).
constexpr uint32_t kOverlayRows = 0x0010;
constexpr uint32_t kOverlayColumns = 0x0011;
constexpr uint32_t kOverlayType = 0x0040;
constexpr uint32_t kOverlayOrigin = 0x0050;
constexpr uint32_t kOverlayBitsAllocated = 0x0100;
constexpr uint32_t kOverlayBitPosition = 0x0102;
constexpr uint32_t kOverlayData = 0x3000;

// The key of an overlay element of group 0x6000 + groupOffset.
VEXELON_EXPORT ACE_CString OverlayKey(unsigned groupOffset, uint32_t element);

// The value under `key` as an unsigned decimal number (leading spaces,
// trailing spaces and NUL padding ignored). False, value unchanged, when the
// key is absent or its text is not such a number below 2^32.
VEXELON_EXPORT bool ReadUnsigned(const StudyDoc::XmlStudy& study, const ACE_CString& key,
                                 uint32_t& value);

// One overlay embedded in the high bits of the pixel cells.
struct EmbeddedBitOverlayData {
  int32_t rows;
  int32_t columns;
  int32_t originRow;     // parsed and carried, not applied
  int32_t originColumn;
  int32_t bitPosition;
};

// The graphics overlay ("G") of group 0x6000 + groupOffset when it is
// embedded in cells of `depth` bits holding `bitsStored` bits: its bits
// allocated equal `depth`, or its bit position lies from bitsStored up to
// below depth. A missing required attribute is logged as a warning by
// `who` ("<who>: Missing required tag <key>"); a bit position of 0 means not
// embedded. The geometry comes from outside: rows and columns must be 1 to
// 65535 and no larger than the image's (an overlay kept in the cells cannot
// reach past them, and its bit array is allocated from them), and the bit
// position below 16 (else a warning and false).
VEXELON_EXPORT bool ParseEmbeddedOverlay(const StudyDoc::XmlStudy& study, unsigned groupOffset,
                                         uint32_t depth, uint32_t bitsStored, int imageRows,
                                         int imageColumns, const char* who,
                                         EmbeddedBitOverlayData& overlay);

// Calls visit(groupOffset) for each overlay group 6000 to 60FE, in order,
// that has an Overlay Type; stops after four groups in a row without one, or
// when visit returns false.
VEXELON_EXPORT void ForEachOverlayGroup(const StudyDoc::XmlStudy& study,
                                        const std::function<bool(unsigned)>& visit);

}  // namespace DICOMPixelAttributes
