/*
 * Reads numbers from the parser's 16-bit text and turns such text into narrow OEM text. ReadNumber
 * checks the form and parses a double, ReadInteger adds rounding and a range check, and the public
 * readers supply their type's bounds. They turn failure into 0, so a caller cannot tell bad text
 * from a real zero. A double holds every 32-bit integer exactly, so the detour loses nothing.
 */
#include "xml/Base/XmlConversion.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "platform/CodePage.h"

namespace {

// The number in text as a double, or false when text is not a number as the
// header describes it.
bool ReadNumber(const XMLCh* text, double* value) {
  if (!text) return false;
  std::string narrow;
  for (const XMLCh* p = text; *p; ++p) {
    // No character beyond ASCII belongs to a number, and refusing it here keeps the narrowing cast
    // exact.
    if (*p >= 0x80) return false;
    narrow += static_cast<char>(*p);
  }
  const char* begin = narrow.c_str();
  const char* end = begin + narrow.size();
  while (begin < end && std::strchr(" \t\r\n", *begin)) ++begin;
  while (end > begin && std::strchr(" \t\r\n", end[-1])) --end;
  // from_chars does not accept a leading '+', so the sign is taken off first; "+-3" then fails the
  // digit check.
  bool negative = false;
  if (begin < end && (*begin == '+' || *begin == '-')) {
    negative = *begin == '-';
    ++begin;
  }
  // from_chars would also take "inf", "nan" and hexadecimal forms: require a
  // digit or '.' followed by a digit at the start.
  if (begin == end) return false;
  if (!(*begin >= '0' && *begin <= '9') &&
      !(*begin == '.' && begin + 1 < end && begin[1] >= '0' && begin[1] <= '9'))
    return false;
  double parsed = 0;
  const auto result = std::from_chars(begin, end, parsed, std::chars_format::general);
  // The parse must use up the text: "12abc" stops early and is refused, as is "1e999" for its
  // range.
  if (result.ec != std::errc() || result.ptr != end || !std::isfinite(parsed)) return false;
  *value = negative ? -parsed : parsed;
  return true;
}

bool ReadInteger(const XMLCh* text, double minimum, double maximum, double* value) {
  double number;
  if (!ReadNumber(text, &number)) return false;
  // Rounding precedes the range check: for int32_t, 2147483647.4 becomes 2147483647 and passes,
  // while 2147483647.5 becomes 2147483648 and fails.
  number = std::nearbyint(number);  // the default rounding mode: halves to even
  if (number < minimum || number > maximum) return false;
  *value = number;
  return true;
}

}  // namespace

int32_t XmlConversion::xmlChToLong(const XMLCh* text) {
  double value;
  if (!ReadInteger(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                   &value))
    return 0;
  return static_cast<int32_t>(value);
}

uint32_t XmlConversion::xmlChToULong(const XMLCh* text) {
  double value;
  if (!ReadInteger(text, std::numeric_limits<int32_t>::min(),
                   std::numeric_limits<uint32_t>::max(), &value))
    return 0;
  // Goes through int32_t because converting a negative double straight to an unsigned type is
  // undefined; -1 becomes 4294967295.
  if (value < 0) return static_cast<uint32_t>(static_cast<int32_t>(value));
  return static_cast<uint32_t>(value);
}

float XmlConversion::xmlChToFloat(const XMLCh* text) {
  double value;
  if (!ReadNumber(text, &value)) return 0.0f;
  // Must come before the cast, which is undefined for a value beyond float's range.
  if (std::fabs(value) > std::numeric_limits<float>::max()) return 0.0f;
  return static_cast<float>(value);
}

char* ConvertWideCharToOem(const XMLCh* text) {
  if (!text) return nullptr;
  const std::string narrow =
      Platform::Utf16ToNarrow(text, Platform::Utf16Length(text), Platform::CodePageOem);
  char* result = new char[narrow.size() + 1];
  std::memcpy(result, narrow.c_str(), narrow.size() + 1);
  return result;
}
