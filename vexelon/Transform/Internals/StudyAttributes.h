// Reading and writing image attributes of the study document as the pixel
// conversion does: an attribute is addressed by its tag key and its value is
// decimal text. Values from outside are parsed strictly (surrounding blanks
// and NUL padding allowed, nothing else), so a damaged attribute reads as
// absent instead of as some number.
#pragma once

#include <ace/SString.h>

#include <cstdint>

namespace StudyDoc {
class XmlStudy;
}

namespace StudyAttributes {

// Keys of the attributes that pre-processing changes and its inversion reads
// (the pixel description itself is in DICOMTagKeys).
constexpr const char* PixelPaddingValue = "00280120";
constexpr const char* PixelPaddingRangeLimit = "00280121";
constexpr const char* WindowCenter = "00281050";
constexpr const char* WindowWidth = "00281051";
constexpr const char* ModalityLUTSequence = "00283000";

// One decimal integer with an optional sign, within 32 bits (signed or
// unsigned range). False, value unchanged, for anything else.
bool ParseDecimal(const ACE_CString& text, int64_t& value);

// The attribute as a decimal without a sign that fits in 32 bits. False when
// it is missing or reads otherwise.
bool ReadUnsigned(const StudyDoc::XmlStudy& study, const char* key, uint32_t& value);

// The attribute as a decimal with an optional sign. False when it is missing
// or reads otherwise.
bool ReadDecimal(const StudyDoc::XmlStudy& study, const char* key, int64_t& value);

// Whether the study document holds the attribute (with or without a value).
bool Has(const StudyDoc::XmlStudy& study, const char* key);

// Replaces the attribute with the decimal text of value.
void WriteDecimal(StudyDoc::XmlStudy& study, const char* key, int64_t value);

}  // namespace StudyAttributes
