// How the decoder managers report a buffer they could not get.
#pragma once

#include <string>

namespace CodecMgrInternals {

// Logs the text at error priority and throws the codec's allocation failure
// (a std::runtime_error carrying the text, until the process-wide
// allocation-failure exception is available to the codec).
[[noreturn]] void ThrowAllocationFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace CodecMgrInternals
