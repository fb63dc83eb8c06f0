// Fuzz target over what the REST accessor reads from servers as text: the
// representation list of a 415 answer (first byte even) and the
// Last-Modified value (odd). Invariants: no crash or undefined behaviour;
// list entries are non-empty and hold no ','.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "transport/RestToolkit/Internals/ResponseParsing.h"
#include "transport/RozadUvazirAderuvedu/Streaming/MemoryStream.h"

using namespace Tolvane::Qen::Rest::Toolkit;
using Tolvane::Qen::RozadUvazirAderuvedu::Streaming::MemoryStream;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    MemoryStream body;
    if (!text.empty())
      body.Write(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned int>(text.size()), 0,
                 static_cast<int>(text.size()));
    std::vector<std::string> list;
    if (Internals::ParseSupportedRepresentations(&body, list)) {
      for (const std::string& entry : list)
        if (entry.empty() || entry.find(',') != std::string::npos) std::abort();
    }
  } else {
    (void)Internals::ReadLastModified(text);
  }
  return 0;
}
