// A whole file as bytes, for tests that take a file apart byte by byte (the
// kit's ReadFile in TestKit.h answers the same content as a string).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/testing/TestKit.h"

namespace TestSupport {

// The bytes of the file, none when it cannot be read.
inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  const std::string text = ReadFile(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace TestSupport
