// Reading and writing image attributes of the study document as the pixel
// conversion does: an attribute is addressed by its tag key (DICOMTagKeys)
// and its value is decimal text. Values from outside are parsed strictly, so
// a damaged attribute reads as absent instead of as some number: leading
// spaces, trailing spaces and NUL padding are allowed, then nothing but the
// digits (and, where a sign is allowed, one leading '+' or '-').
#pragma once

#include <ace/SString.h>

#include <cstdint>

namespace StudyDoc {
class XmlStudy;
}

namespace StudyAttributes {

// One decimal integer with an optional sign, within 32 bits (signed or
// unsigned range: -2^31 to 2^32 - 1). False, value unchanged, for anything
// else.
bool ParseDecimal(const ACE_CString& text, int64_t& value);

// One decimal integer without a sign, below 2^32. False, value unchanged, for
// anything else.
bool ParseUnsigned(const ACE_CString& text, uint32_t& value);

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
