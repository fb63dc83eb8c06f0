// How the XML writer renders numbers, shared by XmlEmitter and XmlAttributes.
//
// Integers: digits 0-9 then a-z, no prefix, no leading zeros. In radix 10 a
// signed value is written with its sign and an unsigned value as the unsigned
// number (4294967295, never -1). In any other radix a negative value of the
// 32-bit range is written as its 32 bits read unsigned (-1 in radix 16 is
// ffffffff). A radix outside 2 to 36 is taken as 10.
// Floating point: fixed point with six decimals ("%f"), rendered in full.
#pragma once

#include <cstdint>
#include <string>

namespace XmlNumberText {

std::string Signed(int64_t value, unsigned radix);
std::string Unsigned(uint64_t value, unsigned radix);
std::string Fixed(double value);

}  // namespace XmlNumberText
