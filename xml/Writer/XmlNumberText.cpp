/*
 * Signed() and Unsigned() settle the radix, the sign and the bit width, then leave the digits to
 * Digits(); Fixed() relies on snprintf() alone.
 */
#include "xml/Writer/XmlNumberText.h"

#include <cstdio>
#include <limits>

namespace XmlNumberText {

namespace {

// Fills the buffer from its end, lowest digit first; 72 characters hold the 64 digits of radix 2.
// The do loop gives "0" for zero. Callers must have checked the radix, since 0 would divide by
// zero.
std::string Digits(uint64_t value, unsigned radix) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  char buffer[72];
  char* p = buffer + sizeof buffer;
  do {
    *--p = digits[value % radix];
    value /= radix;
  } while (value);
  return std::string(p, buffer + sizeof buffer);
}

}  // namespace

std::string Unsigned(uint64_t value, unsigned radix) {
  if (radix < 2 || radix > 36) radix = 10;
  // A 32-bit value of 2^31 or more reads as its two's-complement negative.
  if (radix == 10 && value > uint64_t(std::numeric_limits<int32_t>::max()) &&
      value <= std::numeric_limits<uint32_t>::max())
    return "-" + Digits((uint64_t(1) << 32) - value, 10);
  return Digits(value, radix);
}

std::string Signed(int64_t value, unsigned radix) {
  if (radix < 2 || radix > 36) radix = 10;
  if (value >= 0) return Digits(static_cast<uint64_t>(value), radix);
  // Negating as unsigned also works for the lowest int64_t, whose positive counterpart does not
  // fit the signed type.
  if (radix == 10) return "-" + Digits(0 - static_cast<uint64_t>(value), 10);
  if (value >= std::numeric_limits<int32_t>::min())
    return Digits(static_cast<uint32_t>(static_cast<int32_t>(value)), radix);
  return Digits(static_cast<uint64_t>(value), radix);
}

std::string Fixed(double value) {
  char small[32];
  // A value such as 1e30 needs 38 characters, so the returned length sizes a second pass.
  const int length = std::snprintf(small, sizeof small, "%f", value);
  if (length >= 0 && static_cast<std::size_t>(length) < sizeof small) return small;
  std::string large(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(&large[0], large.size(), "%f", value);
  large.resize(static_cast<std::size_t>(length));
  return large;
}

}  // namespace XmlNumberText
