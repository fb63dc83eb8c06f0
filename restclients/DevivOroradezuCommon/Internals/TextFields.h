// The pieces of the migration records' one-line text forms: splitting at a
// separator and reading a decimal number.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {
namespace Internals {

// Appends the pieces of `text` between occurrences of `separator`: an empty
// piece where two separators touch, none for an empty text, and no empty
// last piece after a final separator.
inline void SplitFields(std::vector<std::string>& pieces, const std::string& text, const std::string& separator) {
  if (text.empty() || separator.empty()) {
    if (!text.empty()) pieces.push_back(text);
    return;
  }
  size_t at = 0;
  for (size_t found = text.find(separator, at); found != std::string::npos; found = text.find(separator, at)) {
    pieces.push_back(text.substr(at, found - at));
    at = found + 1;
  }
  if (at < text.size()) pieces.push_back(text.substr(at));
}

// The decimal value at the start of `text` as the C library reads it
// (leading white space, an optional sign, the leading digits; 0 when there
// are none), held to the 32-bit range instead of overflowing (strtol itself
// stops at the limits of long).
inline int32_t ReadInt32Clamped(const std::string& text) {
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace Internals
}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
