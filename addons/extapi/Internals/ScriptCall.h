// Reading the arguments of a script's call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Automation.h"

namespace extapi {

// The text of argument `index` (0 the first written) of a call with
// `count` arguments; null when the call has another number of arguments or
// the argument is not text.
inline const std::string* TextArgument(const std::vector<Platform::Variant>& args, size_t index, size_t count) {
  if (args.size() != count || index >= count) return nullptr;
  return args[count - 1 - index].Text();
}

}  // namespace extapi
