// Reading /proc/cpuinfo: the machine's own record of its processors.
#pragma once

#include <string>

namespace Calpeno {
namespace Internals {

// The value of the first line "key<tabs>: value" of a cpuinfo-style file
// (the first processor's), with the separator ": " removed and nothing else
// trimmed; empty when the file or the key is missing.
std::string CpuInfoField(const char* path, const char* key);

}  // namespace Internals
}  // namespace Calpeno
