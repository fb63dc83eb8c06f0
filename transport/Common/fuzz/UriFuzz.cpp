// Fuzz target over the URI parser. Invariants: no crash or undefined
// behaviour, indexes in range, and composing is stable: after one round of
// parse and compose, parsing the composed text gives the same object back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "transport/Common/UriParser.h"

using Tolvane::Qen::Transport::Common::UriParser;

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void Report(const char* what, const std::string& a, const std::string& b) {
  if (std::getenv("URI_FUZZ_DEBUG")) std::fprintf(stderr, "%s: [%s] [%s]\n", what, a.c_str(), b.c_str());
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
  const std::string composed = second.ToString();
  const UriParser third(composed, false);
  if (!(third == second)) Report("reparse", first.ToString(), composed);
  Require(third == second);
  Require(third.ToString() == composed);
  const int port = third.GetPortNumber();
  Require(port == -1 || (port >= 1 && port <= 65535));
  return 0;
}
