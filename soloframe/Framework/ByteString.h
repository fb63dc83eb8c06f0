// Byte strings as the study framework hands them across: raw bytes that may
// hold any value, and a null string kept apart from an empty one (a study
// document entity without a name, a field the caller left out). An array of
// them stands where the server-access interfaces carry arrays of byte
// strings; an absent array (std::nullopt) is one that was never built.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Framework {

using ByteString = std::optional<std::string>;
using ByteStringArray = std::vector<ByteString>;

}  // namespace Framework
