// libVexelon's side of the JPEG decoder module: the module is loaded once,
// on the first decode that needs it, from the folder this library was
// loaded from. That folder is the dynamic linker's own record of where it
// found the library (its origin), so neither the search path nor the
// current folder can put another module in its place. When the module or
// one of its entry points is missing, every decode that needs it logs why
// and fails.
#include "vexelon/Transform/Internals/JPEGBackends.h"

#include <dlfcn.h>
#include <limits.h>

#include <string>
#include <type_traits>

namespace JPGDecoding {

namespace {

// The folder this library was loaded from, or "" with `error` set.
std::string FolderOfThisLibrary(std::string& error) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&FolderOfThisLibrary), &info) == 0 ||
      info.dli_fname == nullptr) {
    error = "cannot tell which file libVexelon was loaded from";
    return "";
  }
  const std::string name = info.dli_fname;
  if (name[0] == '/') return name.rfind('/') == 0 ? "/" : name.substr(0, name.rfind('/'));
  // A relative name (a relative entry of the search path) is matched to the
  // loaded library without a search, even when the folder it was relative
  // to is no longer current; the linker recorded the absolute origin.
  void* self = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  char origin[PATH_MAX + 1] = {};
  const bool known = self != nullptr && ::dlinfo(self, RTLD_DI_ORIGIN, origin) == 0;
  if (self != nullptr) ::dlclose(self);
  if (!known || origin[0] != '/') {
    error = std::string("cannot tell the folder of ") + info.dli_fname;
    return "";
  }
  return origin;
}

struct BackendModule {
  decltype(&VexelonJpegDecodeTurbo) turbo = nullptr;
  decltype(&VexelonJpegDecodeIJG) ijg = nullptr;
  decltype(&VexelonJpegDecodeJPEG2000) jpeg2000 = nullptr;
  std::string error;  // why the entry points are missing

  BackendModule() {
    const std::string folder = FolderOfThisLibrary(error);
    if (folder.empty()) return;
    const std::string path = folder + "/" VEXELONJPEG_MODULE;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    const char* reason = handle == nullptr ? ::dlerror() : nullptr;
    // A symbol that is missing is reported by dlerror() right after dlsym.
    auto resolve = [&](auto& entry, const char* name) {
      if (reason != nullptr) return;
      entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(::dlsym(handle, name));
      if (entry == nullptr) reason = ::dlerror();
    };
    resolve(turbo, "VexelonJpegDecodeTurbo");
    resolve(ijg, "VexelonJpegDecodeIJG");
    resolve(jpeg2000, "VexelonJpegDecodeJPEG2000");
    if (reason == nullptr && turbo != nullptr && ijg != nullptr && jpeg2000 != nullptr) return;
    error = "cannot load the JPEG decoders " + path + ": " + (reason ? reason : "no entry point");
    turbo = nullptr;
    ijg = nullptr;
    jpeg2000 = nullptr;
    if (handle != nullptr) ::dlclose(handle);
  }
};

// The module, loaded by the first caller; null (after logging why) when
// it cannot be had.
const BackendModule* Module() {
  static const BackendModule module;
  if (module.turbo != nullptr) return &module;
  JPEG_LOG(LM_ERROR, "JPEGMsgCodec: %C\n", module.error.c_str());
  return nullptr;
}

}  // namespace

int DecodeWithTurbo(const uint8_t* stream, size_t length, const JPEGStream::FrameHeader& header,
                    bool convert, uint8_t* out, uint64_t outBytes) {
  const BackendModule* module = Module();
  return module ? module->turbo(stream, length, header, convert, out, outBytes) : -1;
}

int DecodeWithIJG(const uint8_t* stream, size_t length, const JPEGStream::FrameHeader& header,
                  bool convert, uint8_t* out, uint64_t outBytes) {
  const BackendModule* module = Module();
  return module ? module->ijg(stream, length, header, convert, out, outBytes) : -1;
}

int DecodeJPEG2000(const uint8_t* stream, size_t length, const Request& request, Buffer& out) {
  const BackendModule* module = Module();
  return module ? module->jpeg2000(stream, length, request, out) : -1;
}

}  // namespace JPGDecoding
