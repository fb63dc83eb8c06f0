// The processor architecture of this build, as the machine reports carry it.
#pragma once

namespace Calpeno {
namespace Internals {

constexpr int kArchitectureX86 = 0;
constexpr int kArchitectureX64 = 9;
constexpr int kArchitectureUnknown = 0xFFFF;

constexpr int NativeArchitecture() {
#if defined(__x86_64__)
  return kArchitectureX64;
#elif defined(__i386__)
  return kArchitectureX86;
#else
  return kArchitectureUnknown;
#endif
}

}  // namespace Internals
}  // namespace Calpeno
