// The files mapped into this process, as the kernel lists them: where a
// crash report looks up the module that holds an address and lists the
// loaded modules. The table is read with open(2) and read(2) through a
// fixed buffer on the stack, nothing is allocated and no lock is taken, so a
// fatal-signal handler may call these (the dynamic linker's own list cannot
// be walked there without its lock).
//
// A module is a file with an executable mapping. Its base is the start of
// its mapping at file offset 0; the address its ELF sections are relative to
// (its load bias) is the base less the first loadable segment's link-time
// address, read from the file's program headers with pread(2).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Export.h"

namespace Platform {

struct MappedFile {
  uintptr_t start = 0;  // the mapping, [start, end)
  uintptr_t end = 0;
  uint64_t offset = 0;  // where in the file it begins
  bool executable = false;
  const char* path = "";  // NUL-terminated, valid during the visit only; " (deleted)" kept
};

// Calls visit(file, data) for every mapping of a file (a path beginning
// with '/'), in address order, until visit returns false. False when the
// table cannot be read. `table` is for tests.
PLATFORM_EXPORT bool ForEachMappedFile(bool (*visit)(const MappedFile& file, void* data), void* data,
                                       const char* table = "/proc/self/maps");

// The module that holds `address`: its path (cut to pathSize) and load
// bias. False when no mapped file holds it; a file that is not an ELF
// module reads as one with its base as its bias.
PLATFORM_EXPORT bool FindMappedModule(uintptr_t address, char* path, size_t pathSize, uintptr_t& bias);

// Calls visit(path, bias, data) once for every module, in address order.
PLATFORM_EXPORT bool ForEachMappedModule(void (*visit)(const char* path, uintptr_t bias, void* data),
                                         void* data);

}  // namespace Platform
