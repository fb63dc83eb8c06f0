// Fuzz target over the URI parser. Invariants: no crash or undefined
// behaviour, indexes in range, parsing in place gives the same object, and
// for a URI whose parts can all be written in a URI (a scheme, a host without
// separators, a decimal port, user and password both or neither, no "://"
// in the path, not a lone empty query part), reparsing its ToString gives
// the same object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "transport/Common/UriParser.h"

using Tolvane::Qen::Transport::Common::UriParser;

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool Free(const std::string& text, const char* forbidden) {
  return text.find_first_of(std::string(forbidden) + std::string(1, '\0')) == std::string::npos;
}

bool IsComposable(const UriParser& uri) {
  const std::string scheme = uri.GetScheme();
  if (scheme.empty() || !Free(scheme, ":/\\?#@[]")) return false;
  const std::string host = uri.GetHostname();
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']' &&
                         Free(host.substr(1, host.size() - 2), "[]/\\?#@");
  if (host.empty() || (!bracketed && !Free(host, ":/\\?#@[]"))) return false;
  if (!Free(uri.GetPortNumberStr(), ":/\\?#@[]abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")) return false;
  if (uri.GetUsername().empty() != uri.GetPassword().empty()) return false;
  if (!Free(uri.GetUsername(), ":@/\\?#") || !Free(uri.GetPassword(), "@/\\?#")) return false;
  for (const std::string& segment : uri.GetPaths(true))
    if (segment.find("://") != std::string::npos || !Free(segment, "?")) return false;
  if (uri.GetParameterCount() == 1 && uri.GetFragment(0).GetCount() == 0) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool skip = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  UriParser first(text, skip);
  for (int i = 0; i < first.GetPathCount(); ++i) (void)first.GetPath(i);
  for (unsigned i = 0; i < first.GetParameterCount(); ++i) (void)first.GetFragment(i).ToString();
  (void)first.GetPortNumber();
  std::vector<char> writable(text.begin(), text.end());
  writable.push_back('\0');
  UriParser inPlace(writable.data(), skip);
  Require(inPlace == first || text.find('\0') != std::string::npos);

  const UriParser second(first.ToString(), false);
  if (IsComposable(first)) Require(second == first);
  const int port = second.GetPortNumber();
  Require(port == -1 || (port >= 1 && port <= 65535));
  return 0;
}
