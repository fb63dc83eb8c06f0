// The regular expressions of matchesWildcard come from Boost.Regex, which
// brings ICU with it; they live in a module of basekit's own
// (BasekitRegex, loaded beside the library on the first match), so that a
// process that never matches a wildcard loads neither.
#pragma once

#include <string>

#include "platform/Export.h"

extern "C" {
// 1 when the whole text matches the expression, 0 when it does not, -1 when
// the expression is invalid or too complex to match.
CALPENO_EXPORT int BasekitRegexMatch(const std::string& text, const std::string& expression);
}
