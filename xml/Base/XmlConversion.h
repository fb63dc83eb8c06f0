// Parser text (16-bit) to numbers and to narrow text.
//
// Numbers are read the same way for all three types: white space around the
// number is ignored; the number is an optional sign, decimal digits with an
// optional '.' fraction and an optional exponent ("12", "-3", "+4.50",
// "1e3"), read in the "C" locale whatever the process locale is. The integer
// readers round a fraction to the nearest integer, halves to even (2.5 gives
// 2, 3.5 gives 4). Text that is not such a number, a null text, and a number
// outside the type's range give 0. xmlChToULong also reads the negative form
// that older writers used for values of 2^31 and more (-1 gives 4294967295):
// values from -2147483648 to -1 are taken modulo 2^32.
#pragma once

#include <xercesc/util/XercesDefs.hpp>

#include <cstdint>

#include "xml/XmlExport.h"

class XML_EXPORT XmlConversion {
 public:
  static int32_t xmlChToLong(const XMLCh* text);
  static uint32_t xmlChToULong(const XMLCh* text);
  static float xmlChToFloat(const XMLCh* text);

  XmlConversion() = delete;
};

// A new narrow text in the OEM code page (Latin-1; characters above U+00FF
// become '?'), to be released with delete[]; null for a null text.
XML_EXPORT char* ConvertWideCharToOem(const XMLCh* text);
