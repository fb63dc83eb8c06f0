#include "platform/Modules.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>

#include <filesystem>

#include "platform/Files.h"

namespace Platform {

std::string ModuleFolder(const void* address, std::string& error) {
  Dl_info info{};
  link_map* map = nullptr;
  if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
    error = "no loaded file holds the address";
    return "";
  }
  // The program itself has an empty name in the linker's list (dladdr
  // reports argv[0] for it, which may be relative or anything at all), and
  // the linker records no origin for it: its folder is that of its file.
  if (map->l_name == nullptr || map->l_name[0] == '\0') {
    const std::string program = ExecutablePath();
    if (program.empty()) {
      error = "cannot tell the path of the program";
      return "";
    }
    return program.rfind('/') == 0 ? "/" : program.substr(0, program.rfind('/'));
  }
  const std::string name = map->l_name;
  if (name[0] == '/') return name.rfind('/') == 0 ? "/" : name.substr(0, name.rfind('/'));
  // A relative name (a relative entry of the search path) is matched to the
  // loaded file without a search, even when the folder it was relative to is
  // no longer current; the linker recorded the absolute origin at load.
  void* self = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  char origin[PATH_MAX + 1] = {};
  const bool known = self != nullptr && ::dlinfo(self, RTLD_DI_ORIGIN, origin) == 0;
  if (self != nullptr) ::dlclose(self);
  if (!known || origin[0] != '/') {
    error = "cannot tell the folder of " + name;
    return "";
  }
  // The origin of "./lib.so" is the folder then current followed by "/.".
  // That folder comes from getcwd, free of links, so ".." can go lexically.
  std::string folder = std::filesystem::path(origin).lexically_normal().string();
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

void* LoadModuleBeside(const void* address, const std::string& fileName, std::string& path, std::string& error,
                       int flags) {
  path.clear();
  const std::string folder = ModuleFolder(address, error);
  if (folder.empty()) return nullptr;
  path = (folder == "/" ? folder : folder + "/") + fileName;
  void* handle = ::dlopen(path.c_str(), flags != 0 ? flags : RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    error = reason ? reason : "unknown reason";
  }
  return handle;
}

bool LoadModuleEntries(const void* address, const std::string& fileName, std::initializer_list<ModuleEntry> entries,
                       std::string& path, std::string& error) {
  for (const ModuleEntry& entry : entries) entry.Set(nullptr);
  void* handle = LoadModuleBeside(address, fileName, path, error);
  if (handle == nullptr) return false;
  for (const ModuleEntry& entry : entries) {
    ::dlerror();  // a reason left from an earlier call is not this entry's
    void* found = ::dlsym(handle, entry.name());
    if (found == nullptr) {
      const char* reason = ::dlerror();
      error = reason ? reason : std::string("no entry point ") + entry.name();
      for (const ModuleEntry& other : entries) other.Set(nullptr);
      ::dlclose(handle);
      return false;
    }
    entry.Set(found);
  }
  return true;
}

}  // namespace Platform
