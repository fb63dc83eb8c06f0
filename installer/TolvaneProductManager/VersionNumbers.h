// How the installer compares version texts and finds a version among the
// active ones the package service lists.
//
// A version text is a list of decimal words separated by "." or "," (runs of
// separators count as one, leading ones are skipped). Each word is read as
// the C library's atol does on a 32-bit long (leading blanks and a sign
// allowed, reading stops at the first other character, no digits give 0, a
// value beyond the 32-bit range stays at its end), and words are compared as
// unsigned 32-bit numbers, so "-1" is greater than "5". Every word counts: a
// missing word is 0, so 1.2 equals 1.2.0 and is less than 1.2.0.5, and 1,10
// is greater than 1.9. The order is total: antisymmetric and transitive.
//
// Plain functions of their arguments; any thread may call them.
#pragma once

#include <string>

#include "installer/InstallerExport.h"

// -1, 0 or 1 as a is lower than, equal to or greater than b.
TAVIOINSTALLER_EXPORT int CompareVersionNumberStrings(const std::string& a, const std::string& b);

// Whether the version of the manifest id ("vendor/product/version/") is one
// of the blank-separated words of the text, compared exactly.
TAVIOINSTALLER_EXPORT bool IsVersionInList(const std::string& manifestId, const std::string& text);
