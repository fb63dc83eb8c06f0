// The JPEG and JPEG 2000 decoders over libjpeg-turbo, DCMTK's IJG codecs
// and OpenJPEG live in a module of their own (libVexelonJpeg.so) beside
// libVexelon, so that a process that never decodes such a stream never
// loads those libraries. libVexelon loads the module on the first decode
// that needs it, from the folder libVexelon itself was loaded from and
// from nowhere else, and calls it through the three entry points below
// (JPGDecoding::DecodeWithTurbo, DecodeWithIJG and DecodeJPEG2000 in
// JPEGDecoding.h forward to them).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Export.h"
#include "vexelon/Transform/Internals/JPEGDecoding.h"

namespace JPGDecoding {

// The module's entry points, defined in the module only (TurboJPEG.cpp,
// IJGJPEG.cpp, OpenJPEG2000.cpp); each does what the function of the same
// role in JPEGDecoding.h describes.
extern "C" {
CALPENO_EXPORT int VexelonJpegDecodeTurbo(const uint8_t* stream, size_t length,
                                          const JPEGStream::FrameHeader& header, bool convert,
                                          uint8_t* out, uint64_t outBytes);
CALPENO_EXPORT int VexelonJpegDecodeIJG(const uint8_t* stream, size_t length,
                                        const JPEGStream::FrameHeader& header, bool convert,
                                        uint8_t* out, uint64_t outBytes);
CALPENO_EXPORT int VexelonJpegDecodeJPEG2000(const uint8_t* stream, size_t length,
                                             const Request& request, Buffer& out);
}

}  // namespace JPGDecoding
