// The comma-separated UID lists of the storage-commitment query: the study
// UID, then each SOP instance UID after a ",".
#pragma once

#include <string>
#include <vector>

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {
namespace Internals {

// Empty when `first` is empty; no spaces, no trailing comma.
inline std::string FormatCommaList(const std::string& first, const std::vector<std::string>& rest) {
  if (first.empty()) return std::string();
  std::string text = first;
  for (const std::string& item : rest) text.append(",").append(item);
  return text;
}

// Every piece before a "," is an entry, empty ones included; the piece after
// the last "," only when it is not empty. "a,,b," gives a, "", b.
inline std::vector<std::string> ParseCommaList(const std::string& text) {
  std::vector<std::string> entries;
  std::string::size_type from = 0;
  for (std::string::size_type comma; (comma = text.find(',', from)) != std::string::npos; from = comma + 1)
    entries.push_back(text.substr(from, comma - from));
  if (from < text.size()) entries.push_back(text.substr(from));
  return entries;
}

}  // namespace Internals
}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
