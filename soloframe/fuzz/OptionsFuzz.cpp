// Fuzz target of the options text. Invariants: no crash or undefined
// behaviour; a refused text changes no option; an accepted one sets exactly
// the options it parses to, and the list of those numbers reads back to the
// same options.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "soloframe/Framework/Options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!Options::SetOptions("34,46")) std::abort();
  const auto parsed = Options::Parse(text);
  if (Options::SetOptions(text) != parsed.has_value()) std::abort();
  if (!parsed) {
    if (!Options::IsOptionSet(34) || !Options::IsOptionSet(46) || Options::IsOptionSet(1)) std::abort();
    return 0;
  }
  std::string list;
  for (int n = 0; n <= Options::kMaxOption; ++n) {
    if (Options::IsOptionSet(n) != parsed->test(static_cast<size_t>(n))) std::abort();
    if (parsed->test(static_cast<size_t>(n))) list += std::to_string(n) + ",";
  }
  const auto back = Options::Parse(list);
  if (!back || *back != *parsed) std::abort();
  return 0;
}
