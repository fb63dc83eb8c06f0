// Ordering for maps whose keys compare without regard to letter case.
#pragma once

#include <strings.h>
#include <wchar.h>

#include <string>

namespace Tolvane {
namespace Qen {
namespace RozadUvazirAderuvedu {

struct MapCaseInsensitiveCompare {
  bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
  bool operator()(const std::wstring& a, const std::wstring& b) const { return wcscasecmp(a.c_str(), b.c_str()) < 0; }
};

}  // namespace RozadUvazirAderuvedu
}  // namespace Qen
}  // namespace Tolvane
