// Test program of the memory client's suite: loads the client library from
// the path it is given (not linked, so the library's own folder is where the
// test put it) and tells whether MemoryManager::Init succeeds there.
// Exit code 0: Init succeeded (and Fini after it); 1: Init failed; 2: the
// library or its Init could not be loaded.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  using Init = bool (*)(const wchar_t*, bool);
  using Fini = bool (*)();
  const auto init = reinterpret_cast<Init>(dlsym(library, "_ZN13MemoryManager4InitEPKwb"));
  const auto fini = reinterpret_cast<Fini>(dlsym(library, "_ZN13MemoryManager4FiniEv"));
  if (!init || !fini) return 2;
  if (!init(L"QEN.ProcessMemoryManager.4.3", false)) return 1;
  return fini() ? 0 : 3;
}
