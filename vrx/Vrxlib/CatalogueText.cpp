/*
 * Converts flags, counters, sizes and dates to text and back. The flag, counter and 16-bit readers
 * share decimalValue, so its clamping to the int range decides what they give for an overlong
 * number. Sizes are parsed separately because unsigned 64-bit values don't fit an int, and dates
 * are left to BDateTime.
 */
#include "vrx/Vrxlib/CatalogueText.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace Vrx {
namespace CatalogueText {

namespace {
ACE_CString fromStd(const std::string& text) {
  return ACE_CString(text.c_str(), static_cast<ACE_CString::size_type>(text.size()));
}
// Matches the blanks strtoull skips in the C locale, so sizeFromText tests the same first
// character the parser would see.
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

int decimalValue(const ACE_CString& text) {
  errno = 0;
  // strtoll itself saturates on overflow, so a text of thirty nines still ends up as INT_MAX
  // below.
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

ACE_CString flagText(bool flag) { return flag ? "1" : "0"; }
bool flagFromText(const ACE_CString& text) { return decimalValue(text) == 1; }

ACE_CString decimalFlagText(bool flag) { return counterText(flag ? 1 : 0); }
bool decimalFlagFromText(const ACE_CString& text) { return decimalValue(text) != 0; }

ACE_CString loginTypeText(bool backup) { return backup ? "Backup" : "Primary"; }

ACE_CString persistenceText(bool persistent) { return persistent ? "Y" : "N"; }

ACE_CString counterText(int value) { return fromStd(std::to_string(value)); }
int counterFromText(const ACE_CString& text) { return decimalValue(text); }

ACE_CString unsignedShortText(uint16_t value) { return fromStd(std::to_string(value)); }
uint16_t unsignedShortFromText(const ACE_CString& text) {
  // Keeps the low 16 bits after the clamp: "65537" gives 1 and "-1" gives 65535.
  return static_cast<uint16_t>(decimalValue(text));
}

ACE_CString sizeText(uint64_t value) { return fromStd(std::to_string(value)); }
uint64_t sizeFromText(const ACE_CString& text) {
  // strtoull would accept "-1" as the largest value: a sign is not a size.
  const char* p = text.c_str();
  while (isBlank(*p)) ++p;
  if (*p == '-') return 0;
  errno = 0;
  const unsigned long long value = std::strtoull(p, nullptr, 10);
  return static_cast<uint64_t>(value);
}

ACE_CString dateTimeText(const BDateTime& value) {
  char buffer[64];
  value.ToString(buffer);
  return buffer;
}

BDateTime dateTimeFromText(const ACE_CString& text) { return BDateTime(text.c_str()); }

}  // namespace CatalogueText
}  // namespace Vrx
