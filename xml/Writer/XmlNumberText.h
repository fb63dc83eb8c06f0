// How the XML writer renders numbers, shared by XmlEmitter and XmlAttributes.
//
// Integers: digits 0-9 then a-z, no prefix, no leading zeros. In radix 10 a
// signed value is written with its sign, and so is an unsigned value from
// 2^31 to 2^32 - 1, as its 32 bits read signed (4294967295 is written as -1,
// 3000000000 as -1294967296): the documents' readers take numbers as signed
// 32-bit values and take an unsigned one modulo 2^32 (XmlConversion reads
// "-1" back as 4294967295), while a signed reader would clamp 4294967295 to
// 2147483647. An unsigned value past 32 bits, which no 32-bit form holds, is
// written as its unsigned number rather than cut. In any other radix a
// negative value of the 32-bit range is written as its 32 bits read unsigned
// (-1 in radix 16 is ffffffff). A radix outside 2 to 36 is taken as 10.
// Floating point: fixed point with six decimals ("%f"), rendered in full.
#pragma once

#include <cstdint>
#include <string>

namespace XmlNumberText {

std::string Signed(int64_t value, unsigned radix);
std::string Unsigned(uint64_t value, unsigned radix);
std::string Fixed(double value);

}  // namespace XmlNumberText
