/*
 * Decodes one JPEG stream into a buffer handed to the caller, once its header has been checked
 * against the request. ReadFrameHeader supplies the size, precision and coding process; a mismatch
 * or an unsupported process ends the call before any pixel memory is allocated. The precision and
 * the lossless flag then pick the decoder, and the colour space decides whether YCbCr becomes RGB.
 */
#include "vexelon/Transform/Internals/JPEGDecoding.h"

#include <cstdio>
#include <string>
#include <utility>

namespace JPGDecoding {

int DecodeJPEG(const uint8_t* stream, size_t length, const Request& request, Buffer& out) {
  JPEG_LOG(LM_DEBUG, "JPEGMsgCodec: decoding a JPEG stream of %u bytes\n", unsigned(length));
  JPEGStream::FrameHeader header;
  std::string error;
  if (!JPEGStream::ReadFrameHeader(stream, length, header, error)) {
    JPEG_LOG(LM_WARNING, "JPEGMsgCodec: cannot read the JPEG header: %C\n", error.c_str());
    return -1;
  }
  // This must come before `convert` is worked out: a three-component stream marked RGB but
  // declared YCbCr is treated as YCbCr from here on.
  if (header.components == 3 && request.declared != JPEGStream::Colour::Other) {
    header.colour = request.declared;
  }
  JPEG_LOG(LM_DEBUG,
           "JPEGMsgCodec: JPEG header: columns %u, rows %u, channels %u, colour %C, "
           "sampling %x, precision %u, process SOF%u\n",
           header.columns, header.rows, header.components, JPEGStream::ColourName(header.colour),
           unsigned(header.sampling[0]), header.precision, unsigned(header.marker & 0x0F));
  if (header.colour == JPEGStream::Colour::Other) {
    JPEG_LOG(LM_DEBUG, "JPEGMsgCodec: Encountered a JPEG stream with undefined jpeg color model.\n");
  }

  // A precision of 12 gives 2 bytes and so needs bytesPerSample 2. A header with 0 rows fails the
  // comparison unless 0 rows were requested.
  const unsigned streamBytes = header.precision < 9 ? 1 : 2;
  if (header.rows != request.rows || header.columns != request.columns ||
      header.components != request.samples || streamBytes != request.bytesPerSample) {
    JPEG_LOG(LM_WARNING,
             "JPEGMsgCodec: JPEG stream of %u rows, %u columns, %u channels, %u bits does not "
             "match the expected %u rows, %u columns, %u channels, %u bits\n",
             header.rows, header.columns, header.components, header.precision, request.rows,
             request.columns, request.samples, 8 * request.bytesPerSample);
    return -1;
  }
  // Lossless streams pass with 2 to 16 bits, lossy ones with 8 or 12 only: a lossy 10-bit stream
  // stops here, a lossless 10-bit one goes on.
  if (header.hierarchical || header.precision < 2 || header.precision > 16 ||
      (!header.lossless && header.precision != 8 && header.precision != 12)) {
    JPEG_LOG(LM_WARNING, "JPEGMsgCodec: JPEG process SOF%u with precision %u is not supported\n",
             unsigned(header.marker & 0x0F), header.precision);
    return -1;
  }

  // A lossless stream keeps its components as coded: turning YCbCr into RGB
  // would lose what the stream was chosen to keep.
  const bool convert =
      request.colour && !header.lossless && header.colour == JPEGStream::Colour::YCbCr;
  const uint64_t bytes = request.Bytes();
  char what[160];
  std::snprintf(what, sizeof what,
                "IppDecode: Failed to allocate memory for decoding. Size = %llu",
                static_cast<unsigned long long>(bytes));
  // Decoding fills a local buffer, so `out` keeps its former value on failure. Running out of
  // memory throws instead of returning -1.
  Buffer decoded = Allocate(bytes, what);
  const bool turbo = !header.lossless && header.precision == 8;
  const int result = turbo ? DecodeWithTurbo(stream, length, header, convert, decoded.get(), bytes)
                           : DecodeWithIJG(stream, length, header, convert, decoded.get(), bytes);
  if (result != 0) return -1;
  out = std::move(decoded);
  return 0;
}

}  // namespace JPGDecoding
