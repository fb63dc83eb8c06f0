// Where a loaded library or program lies, and loading a module from the same
// folder. The folder is the dynamic linker's own record of where it found
// the file (its origin), so neither the search path nor the current folder
// can put another module in its place, and a library found through a
// relative entry of the search path is still placed right after the
// program has changed its current folder. Nothing here ever falls back to
// the current folder: a folder that cannot be told is a failure.
//
// Any thread may call these; they take the dynamic linker's lock.
#pragma once

#include <initializer_list>
#include <string>

#include "platform/Export.h"

namespace Platform {

// The absolute folder of the loaded file (shared library, module or the
// program itself) that holds `address` (a function or object of it); "" with
// `error` saying why when it cannot be told.
PLATFORM_EXPORT std::string ModuleFolder(const void* address, std::string& error);

// dlopen of `fileName` in the folder of the file that holds `address`, with
// `flags` (RTLD_NOW | RTLD_LOCAL unless given); `path` is set to the path
// tried ("" when the folder cannot be told). The handle, or null with
// `error` saying why (the linker's reason when the path would not load).
PLATFORM_EXPORT void* LoadModuleBeside(const void* address, const std::string& fileName, std::string& path,
                                       std::string& error, int flags = 0);

// One entry point of a module to look up: its name and the function pointer
// that receives it.
class ModuleEntry {
 public:
  template <typename Function>
  ModuleEntry(const char* name, Function*& slot)
      : name_(name), slot_(&slot), store_([](void* where, void* found) {
          *static_cast<Function**>(where) = reinterpret_cast<Function*>(found);
        }) {}

  const char* name() const { return name_; }
  void Set(void* found) const { store_(slot_, found); }

 private:
  const char* name_;
  void* slot_;
  void (*store_)(void* where, void* found);
};

// LoadModuleBeside, then every one of `entries` looked up in the module, all
// or none. True with every entry set and the module left loaded for good;
// false with every entry null, the module unloaded again and `error` saying
// why (the linker's reason, which names a missing entry). `path` is as
// LoadModuleBeside sets it.
PLATFORM_EXPORT bool LoadModuleEntries(const void* address, const std::string& fileName,
                                       std::initializer_list<ModuleEntry> entries, std::string& path,
                                       std::string& error);

}  // namespace Platform
