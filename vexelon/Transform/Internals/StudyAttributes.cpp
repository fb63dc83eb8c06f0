/*
 * Converts study attributes between integers and decimal text. Both readers check that the
 * attribute exists, then pass its text to one shared parser, which sets the caller's value only
 * after the whole text has passed.
 */
#include "vexelon/Transform/Internals/StudyAttributes.h"

#include <string>

#include "vexelon/StudyDoc/XmlStudy.h"

namespace StudyAttributes {

namespace {

// The number in text as described in the header, its magnitude at most
// 2^32 - 1 (2^31 when negative).
bool Parse(const ACE_CString& text, bool allowSign, int64_t& value) {
  const char* const s = text.c_str();
  std::size_t begin = 0;
  std::size_t end = text.length();
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\0')) --end;
  while (begin < end && s[begin] == ' ') ++begin;
  bool negative = false;
  if (allowSign && begin < end && (s[begin] == '+' || s[begin] == '-')) negative = s[begin++] == '-';
  // Empty text, blanks alone or a lone sign end here.
  if (begin == end) return false;
  uint64_t magnitude = 0;
  for (; begin < end; ++begin) {
    if (s[begin] < '0' || s[begin] > '9') return false;
    magnitude = magnitude * 10 + static_cast<uint64_t>(s[begin] - '0');
    // Testing after each digit keeps the magnitude below 2^32 before the next multiplication, so a
    // long digit string cannot wrap 64 bits; 4294967296 fails at its tenth digit.
    if (magnitude > UINT32_MAX) return false;
  }
  // -2147483648 passes, -2147483649 does not.
  if (negative && magnitude > uint64_t(1) << 31) return false;
  value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace

bool ParseDecimal(const ACE_CString& text, int64_t& value) { return Parse(text, true, value); }

bool ParseUnsigned(const ACE_CString& text, uint32_t& value) {
  int64_t parsed = 0;
  if (!Parse(text, false, parsed)) return false;
  // With no sign allowed, parsed is 0 to 2^32 - 1, so the cast loses nothing.
  value = static_cast<uint32_t>(parsed);
  return true;
}

bool ReadDecimal(const StudyDoc::XmlStudy& study, const char* key, int64_t& value) {
  return Has(study, key) && ParseDecimal(study.getSingletonTagAsString(key), value);
}

bool ReadUnsigned(const StudyDoc::XmlStudy& study, const char* key, uint32_t& value) {
  return Has(study, key) && ParseUnsigned(study.getSingletonTagAsString(key), value);
}

bool Has(const StudyDoc::XmlStudy& study, const char* key) {
  return study.getpSingletonTag(key) != nullptr;
}

// Writes any 64-bit value, but ReadDecimal takes back only -2^31 to 2^32 - 1.
void WriteDecimal(StudyDoc::XmlStudy& study, const char* key, int64_t value) {
  study.addSingletonTag(key, std::to_string(value).c_str(), true);
}

}  // namespace StudyAttributes
