// Small text functions on ACE_CString used across the system: case changes,
// trimming, splitting, numeric tests and wildcard matching. Character classes
// are those of the C library in the process's C locale, tested on unsigned
// bytes.
#pragma once

#include <ace/SString.h>

#include <vector>

#include "basekit/BasekitExport.h"

namespace Calpeno {

BASEKIT_EXPORT void ToUpperCase(ACE_CString& text);
BASEKIT_EXPORT void ToLowerCase(ACE_CString& text);
BASEKIT_EXPORT void EatWhitespaceL(ACE_CString& text);
BASEKIT_EXPORT void EatWhitespaceR(ACE_CString& text);
BASEKIT_EXPORT void EatWhitespaceLR(ACE_CString& text);
// Cuts the suffix off when the text ends with it: 0; else -1, text unchanged.
BASEKIT_EXPORT int RemoveFromEnd(ACE_CString& text, const ACE_CString& suffix);
// True when every character is a decimal digit (also for the empty text).
BASEKIT_EXPORT bool isNumeric(const ACE_CString& text);
BASEKIT_EXPORT ACE_CString intToString(int value);
BASEKIT_EXPORT ACE_CString removeLeadingZeros(const ACE_CString& text);
// Without the leading (trailing) characters that occur in set.
BASEKIT_EXPORT ACE_CString trimLeft(const ACE_CString& text, const ACE_CString& set);
BASEKIT_EXPORT ACE_CString trimRight(const ACE_CString& text, const ACE_CString& set);
// Only the letters and digits, in order.
BASEKIT_EXPORT ACE_CString removeNonAlphaNumerics(const ACE_CString& text);
// Appends the pieces between single-character separators, empty pieces
// included ("a^^b" gives "a", "", "b"; "a^" gives "a", ""); an empty text
// appends nothing and returns 0. Otherwise returns the vector's new size.
BASEKIT_EXPORT int splitString(const ACE_CString& text, const ACE_CString& separator,
                               std::vector<ACE_CString>& pieces);
// True when the whole text matches the pattern read as a regular expression
// in which every "*" stands for ".*" (other characters keep their regular
// expression meaning: "a.c" matches "abc"). A pattern that is not a valid
// expression, or whose matching grows too complex, matches nothing; so does
// every pattern when the module that holds the expressions cannot be
// loaded (logged once).
BASEKIT_EXPORT bool matchesWildcard(ACE_CString text, ACE_CString pattern);

// Map ordering of texts without regard to case (narrow text is Latin-1; the
// comparison folds ASCII letters and compares bytes).
struct BASEKIT_EXPORT CompareStringNoCase {
  bool operator()(ACE_CString a, ACE_CString b) const;
};

}  // namespace Calpeno
