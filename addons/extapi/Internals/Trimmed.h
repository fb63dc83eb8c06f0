// Text as the page's values are compared and stored: without white space
// at either end (the C library's white space, byte by byte).
#pragma once

#include <string>

#include "basekit/Base/Text/StringUtils.h"

namespace extapi {

inline std::string Trimmed(const std::string& text) {
  ACE_CString trimmed(text.c_str(), text.size());
  Calpeno::EatWhitespaceLR(trimmed);
  return std::string(trimmed.c_str(), trimmed.length());
}

}  // namespace extapi
