// libVexelon's side of the JPEG decoder module: the module is loaded once,
// on the first decode that needs it, from the folder this library was
// loaded from. That folder is the dynamic linker's own record of where it
// found the library (its origin), so neither the search path nor the
// current folder can put another module in its place. When the module or
// one of its entry points is missing, every decode that needs it logs why
// and fails.
#include "vexelon/Transform/Internals/JPEGBackends.h"

#include <string>

#include "platform/Modules.h"

namespace JPGDecoding {

namespace {

// Any function of this library: the module is looked for beside it.
void ThisLibrary() {}

struct BackendModule {
  decltype(&VexelonJpegDecodeTurbo) turbo = nullptr;
  decltype(&VexelonJpegDecodeIJG) ijg = nullptr;
  decltype(&VexelonJpegDecodeJPEG2000) jpeg2000 = nullptr;
  std::string error;  // why the entry points are missing

  BackendModule() {
    std::string path;
    if (Platform::LoadModuleEntries(reinterpret_cast<const void*>(&ThisLibrary), VEXELONJPEG_MODULE,
                                    {{"VexelonJpegDecodeTurbo", turbo},
                                     {"VexelonJpegDecodeIJG", ijg},
                                     {"VexelonJpegDecodeJPEG2000", jpeg2000}},
                                    path, error))
      return;
    if (!path.empty()) error = "cannot load the JPEG decoders " + path + ": " + error;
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
