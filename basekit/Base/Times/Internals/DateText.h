// The framing that date and date-time texts share: leading blanks go (a text
// of blanks keeps its last character), trailing blanks are not counted, and
// one pair of enclosing single quotes is dropped.
#pragma once

#include <cstring>

namespace Calpeno {
namespace Internals {

inline void TrimDateText(const char*& text, size_t& length) {
  length = std::strlen(text);
  while (length > 1 && *text == ' ') {
    ++text;
    --length;
  }
  while (length > 0 && text[length - 1] == ' ') --length;
  if (length >= 2 && text[0] == '\'' && text[length - 1] == '\'') {
    ++text;
    length -= 2;
  }
}

}  // namespace Internals
}  // namespace Calpeno
