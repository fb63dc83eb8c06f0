// The text forms in which the catalogue's typed fields travel: flags,
// counters, sizes and dates. Writing never truncates; reading never fails
// (a text that is not a number reads as 0, so a flag reads as false).
#pragma once

#include <ace/SString.h>

#include <cstdint>

#include "basekit/Base/Times/BDateTime.h"
#include "vrx/Vrxlib/VrxExport.h"

namespace Vrx {
namespace CatalogueText {

// The decimal value of text as atoi reads it (leading blanks, an optional
// sign, digits up to the first non-digit; 0 without digits), held to the int
// range instead of overflowing.
VRX_EXPORT int decimalValue(const ACE_CString& text);

// "1" / "0"; reads true only for the value 1.
VRX_EXPORT ACE_CString flagText(bool flag);
VRX_EXPORT bool flagFromText(const ACE_CString& text);
// "1" / "0" (printed as numbers); reads true for any value but 0.
VRX_EXPORT ACE_CString decimalFlagText(bool flag);
VRX_EXPORT bool decimalFlagFromText(const ACE_CString& text);
// "Backup" / "Primary".
VRX_EXPORT ACE_CString loginTypeText(bool backup);
// "Y" / "N".
VRX_EXPORT ACE_CString persistenceText(bool persistent);
// Signed decimal of any int (no fixed buffer, so nothing is cut).
VRX_EXPORT ACE_CString counterText(int value);
VRX_EXPORT int counterFromText(const ACE_CString& text);
// Decimal of the value; read back cut to 16 bits.
VRX_EXPORT ACE_CString unsignedShortText(uint16_t value);
VRX_EXPORT uint16_t unsignedShortFromText(const ACE_CString& text);
// Unsigned 64-bit decimal; read back as unsigned, 0 for a text without digits,
// the largest value for one beyond it.
VRX_EXPORT ACE_CString sizeText(uint64_t value);
VRX_EXPORT uint64_t sizeFromText(const ACE_CString& text);
// BDateTime's "MM/DD/YYYY hh:mm:ss" form and back.
VRX_EXPORT ACE_CString dateTimeText(const BDateTime& value);
VRX_EXPORT BDateTime dateTimeFromText(const ACE_CString& text);

}  // namespace CatalogueText
}  // namespace Vrx
