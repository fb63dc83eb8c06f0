// The decoders behind JPGDecoder: what a caller expects of a stream, the
// JPEG route (frame header checked, then libjpeg-turbo or DCMTK's IJG
// codecs) and the JPEG 2000 decoder (OpenJPEG). Each decodes one stream
// into a new buffer of rows x columns x samples x bytesPerSample bytes, or
// logs why not and returns -1 with `out` empty. The three decoders over
// outside libraries are in a module loaded on first use (JPEGBackends.h);
// when it cannot be loaded, they log why and return -1.
#pragma once

#include <ace/Log_Priority.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/Log.h"
#include "vexelon/Transform/Internals/JPEGStreamHeader.h"

// Log records of the decoder name its original source file.
#define JPEG_LOG(PRIORITY, ...) \
  ::Platform::LogAt("Transform\\JPEGMsgCodec", __LINE__, PRIORITY, __VA_ARGS__)

namespace JPGDecoding {

struct Request {
  uint32_t rows = 0;
  uint32_t columns = 0;
  unsigned bytesPerSample = 1;  // 1 or 2
  unsigned samples = 1;         // 1 or 3
  bool colour = false;          // turn lossy YCbCr into RGB
  // The colour space the data set declares for a three-component stream
  // (Other: it says nothing, and the stream's markers decide).
  JPEGStream::Colour declared = JPEGStream::Colour::Other;

  uint64_t Bytes() const { return uint64_t(rows) * columns * samples * bytesPerSample; }
};

using Buffer = std::unique_ptr<uint8_t[]>;

// `bytes` of zeroed memory; Calpeno::MemoryAllocationException with
// `what` (a text naming the size) when they cannot be had.
Buffer Allocate(uint64_t bytes, const char* what);

// A JPEG stream: the frame header is read and checked against the request
// first; 8-bit lossy streams go to libjpeg-turbo, 12-bit lossy and every
// lossless stream to DCMTK's IJG codecs.
int DecodeJPEG(const uint8_t* stream, size_t length, const Request& request, Buffer& out);

// The two JPEG decoders (in the module), handed a stream whose header was
// accepted; `out` holds request.Bytes() bytes. `convert` turns YCbCr into
// RGB.
int DecodeWithTurbo(const uint8_t* stream, size_t length, const JPEGStream::FrameHeader& header,
                    bool convert, uint8_t* out, uint64_t outBytes);
int DecodeWithIJG(const uint8_t* stream, size_t length, const JPEGStream::FrameHeader& header,
                  bool convert, uint8_t* out, uint64_t outBytes);

// A JPEG 2000 code stream (or JP2 file): OpenJPEG (in the module), with the
// image's size, components and depth checked against the request before it
// is decoded.
int DecodeJPEG2000(const uint8_t* stream, size_t length, const Request& request, Buffer& out);

}  // namespace JPGDecoding
