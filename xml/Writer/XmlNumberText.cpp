#include "xml/Writer/XmlNumberText.h"

#include <cstdio>
#include <limits>

namespace XmlNumberText {

std::string Unsigned(uint64_t value, unsigned radix) {
  if (radix < 2 || radix > 36) radix = 10;
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  char buffer[72];
  char* p = buffer + sizeof buffer;
  do {
    *--p = digits[value % radix];
    value /= radix;
  } while (value);
  return std::string(p, buffer + sizeof buffer);
}

std::string Signed(int64_t value, unsigned radix) {
  if (radix < 2 || radix > 36) radix = 10;
  if (value >= 0) return Unsigned(static_cast<uint64_t>(value), radix);
  if (radix == 10) return "-" + Unsigned(0 - static_cast<uint64_t>(value), 10);
  if (value >= std::numeric_limits<int32_t>::min())
    return Unsigned(static_cast<uint32_t>(static_cast<int32_t>(value)), radix);
  return Unsigned(static_cast<uint64_t>(value), radix);
}

std::string Fixed(double value) {
  char small[32];
  const int length = std::snprintf(small, sizeof small, "%f", value);
  if (length >= 0 && static_cast<std::size_t>(length) < sizeof small) return small;
  std::string large(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(&large[0], large.size(), "%f", value);
  large.resize(static_cast<std::size_t>(length));
  return large;
}

}  // namespace XmlNumberText
