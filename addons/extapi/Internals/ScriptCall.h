// What the library's objects share in answering a script: the reference
// count, the error-information answer and reading a call's arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Automation.h"

namespace extapi {

class RefCount {
 public:
  uint32_t Up() { return ++count_; }
  uint32_t Down() { return --count_; }

 private:
  uint32_t count_ = 0;
};

// The text of argument `index` (0 the first written) of a call with
// `count` arguments; null when the call has another number of arguments or
// the argument is not text.
inline const std::string* TextArgument(const std::vector<Platform::Variant>& args, size_t index, size_t count) {
  if (args.size() != count || index >= count) return nullptr;
  return args[count - 1 - index].Text();
}

}  // namespace extapi
