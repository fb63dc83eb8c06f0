// How the decoder managers report a buffer they could not get.
#pragma once

namespace CodecMgrInternals {

// Formats the message and throws Calpeno::MemoryAllocationException with it
// and the caller's source position (the exception logs the machine's memory
// figures and counts the failure).
[[noreturn]] void ThrowAllocationFailure(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace CodecMgrInternals

#define CODEC_THROW_ALLOCATION_FAILURE(...) \
  ::CodecMgrInternals::ThrowAllocationFailure(__FILE__, __LINE__, __VA_ARGS__)
