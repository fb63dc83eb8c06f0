// JPEG 2000 through OpenJPEG: a code stream (or a JP2 file) read from
// memory, its header checked against the request before anything is
// decoded, in strict mode so that a stream cut short is an error rather
// than an image with missing parts. OpenJPEG applies the inverse component
// transform of a colour code stream itself.
//
// The size marker is read here first, before OpenJPEG sees the stream:
// OpenJPEG sets up every tile while it reads the main header, so a few
// bytes that claim tens of thousands of tiles would cost seconds even for
// a stream that is then refused. The tile parts are walked too: a stream
// that lacks a tile, or a part of one, is refused rather than decoded with
// that tile left zero.
#include <openjpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vexelon/Transform/Internals/JPEGBackends.h"

namespace JPGDecoding {

namespace {

constexpr uint8_t kCodeStreamStart[] = {0xFF, 0x4F, 0xFF, 0x51};
constexpr uint8_t kJP2Signature[] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                     0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};

// At most this many tiles; real images have one or a few dozen.
constexpr uint64_t kMaxTiles = 4096;

uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The code stream inside a JP2 file (the contents of its "jp2c" box), or
// null when there is none within the data.
const uint8_t* CodeStreamOfJP2(const uint8_t* data, size_t length, size_t& codeStreamLength) {
  size_t at = 0;
  while (at + 8 <= length) {
    uint64_t boxLength = Be32(data + at);
    size_t header = 8;
    if (boxLength == 1) {
      if (at + 16 > length) return nullptr;
      boxLength = uint64_t(Be32(data + at + 8)) << 32 | Be32(data + at + 12);
      header = 16;
    } else if (boxLength == 0) {
      boxLength = length - at;
    }
    if (boxLength < header || boxLength > length - at) return nullptr;
    if (std::memcmp(data + at + 4, "jp2c", 4) == 0) {
      codeStreamLength = size_t(boxLength) - header;
      return data + at + header;
    }
    at += size_t(boxLength);
  }
  return nullptr;
}

uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// Why the code stream's size marker (SOC, then SIZ) does not fit the
// request, or null when it does. `tiles` receives the number of tiles.
const char* SizeMarkerProblem(const uint8_t* cs, size_t length, const Request& request,
                              uint64_t& tiles) {
  constexpr size_t kFixedPart = 4 + 38;  // SOC, SIZ marker, Lsiz ... Csiz
  if (cs == nullptr || length < kFixedPart || std::memcmp(cs, kCodeStreamStart, 4) != 0) {
    return "no code stream size marker";
  }
  const uint32_t x1 = Be32(cs + 8), y1 = Be32(cs + 12), x0 = Be32(cs + 16), y0 = Be32(cs + 20);
  const uint32_t tileWidth = Be32(cs + 24), tileHeight = Be32(cs + 28);
  const uint32_t tileX0 = Be32(cs + 32), tileY0 = Be32(cs + 36);
  const unsigned components = (unsigned(cs[40]) << 8) | cs[41];
  if (x1 <= x0 || y1 <= y0 || x1 - x0 != request.columns || y1 - y0 != request.rows) {
    return "image size differs from the expected rows and columns";
  }
  if (components != request.samples) return "component count differs from the samples per pixel";
  if (tileWidth == 0 || tileHeight == 0 || tileX0 > x0 || tileY0 > y0) return "invalid tiles";
  const uint64_t across = (uint64_t(x1) - tileX0 + tileWidth - 1) / tileWidth;
  const uint64_t down = (uint64_t(y1) - tileY0 + tileHeight - 1) / tileHeight;
  if (across * down > kMaxTiles) return "too many tiles";
  tiles = across * down;
  return nullptr;
}

// Why the tile parts of the code stream do not make up the whole image, or
// null when every tile is there with all its parts. OpenJPEG decodes a
// stream that lacks a tile as if that tile were zero, and says nothing.
//
// The main header's marker segments are skipped up to the first start of
// tile part (SOT); from there each SOT segment gives its tile's index, the
// length of the tile part (0: up to the end of the code stream), its index
// among the tile's parts and, when not 0, how many parts the tile has. The
// walk ends at the end of the code stream (EOC), at the end of the data, or
// at bytes that are no marker (the padding of a DICOM fragment).
const char* TilePartProblem(const uint8_t* cs, size_t length, uint64_t tiles) {
  constexpr uint32_t kSOT = 0xFF90;
  size_t at = 2;  // after SOC, at SIZ
  for (;;) {
    if (at + 4 > length) return "no tile in the code stream";
    const uint32_t marker = Be16(cs + at);
    if (marker == kSOT) break;
    if ((marker >> 8) != 0xFF || Be16(cs + at + 2) < 2) return "malformed main header";
    at += 2 + Be16(cs + at + 2);
  }
  std::vector<unsigned> partsSeen(size_t(tiles), 0);
  std::vector<unsigned> partsDeclared(size_t(tiles), 0);
  while (at + 2 <= length && Be16(cs + at) == kSOT) {
    if (at + 12 > length || Be16(cs + at + 2) != 10) return "malformed tile-part header";
    const uint32_t tile = Be16(cs + at + 4);
    const uint32_t partLength = Be32(cs + at + 6);
    const unsigned part = cs[at + 10], parts = cs[at + 11];
    if (tile >= tiles) return "tile index outside the image";
    // Parts of a tile come in order; a gap is a part that was cut out.
    if (part != partsSeen[tile]) return "a tile part is missing";
    ++partsSeen[tile];
    if (parts != 0) partsDeclared[tile] = parts;
    if (partLength == 0) break;  // the last tile part, up to EOC
    if (partLength < 14 || partLength > length - at) return "a tile part runs past the end";
    at += partLength;
  }
  for (uint64_t t = 0; t < tiles; ++t) {
    if (partsSeen[t] == 0) return "a tile is missing";
    // Some encoders count one part fewer than they write; fewer parts than
    // declared is a cut.
    if (partsSeen[t] < partsDeclared[t]) return "a tile part is missing";
  }
  return nullptr;
}

struct MemoryReader {
  const uint8_t* data;
  size_t length;
  size_t position;
};

OPJ_SIZE_T Read(void* into, OPJ_SIZE_T bytes, void* user) {
  auto* r = static_cast<MemoryReader*>(user);
  if (r->position >= r->length) return static_cast<OPJ_SIZE_T>(-1);
  const size_t n = std::min<size_t>(bytes, r->length - r->position);
  std::memcpy(into, r->data + r->position, n);
  r->position += n;
  return n;
}

OPJ_OFF_T Skip(OPJ_OFF_T bytes, void* user) {
  auto* r = static_cast<MemoryReader*>(user);
  if (bytes < 0) {
    if (size_t(-bytes) > r->position) return -1;
  } else if (size_t(bytes) > r->length - r->position) {
    return -1;
  }
  r->position = size_t(OPJ_OFF_T(r->position) + bytes);
  return bytes;
}

OPJ_BOOL Seek(OPJ_OFF_T position, void* user) {
  auto* r = static_cast<MemoryReader*>(user);
  if (position < 0 || uint64_t(position) > r->length) return OPJ_FALSE;
  r->position = size_t(position);
  return OPJ_TRUE;
}

// OpenJPEG's messages: the first error is kept for the log; warnings and
// information are not wanted.
void KeepError(const char* message, void* user) {
  auto* text = static_cast<std::string*>(user);
  if (text->empty()) text->assign(message);
}
void Ignore(const char*, void*) {}

struct Session {
  opj_codec_t* codec = nullptr;
  opj_stream_t* stream = nullptr;
  opj_image_t* image = nullptr;
  ~Session() {
    if (image != nullptr) opj_image_destroy(image);
    if (stream != nullptr) opj_stream_destroy(stream);
    if (codec != nullptr) opj_destroy_codec(codec);
  }
};

// Why the image's layout cannot be written as the request asks, or null.
const char* LayoutProblem(const opj_image_t& image, const Request& request) {
  if (image.numcomps != request.samples) return "component count differs from the samples per pixel";
  if (image.x1 <= image.x0 || image.y1 <= image.y0) return "empty image";
  if (image.x1 - image.x0 != request.columns || image.y1 - image.y0 != request.rows) {
    return "image size differs from the expected rows and columns";
  }
  for (unsigned c = 0; c < image.numcomps; ++c) {
    const opj_image_comp_t& comp = image.comps[c];
    if (comp.dx != 1 || comp.dy != 1 || comp.w != request.columns || comp.h != request.rows) {
      return "subsampled components cannot be converted to interleaved samples";
    }
    if (comp.prec < 1 || comp.prec > 16) return "component precision outside 1 to 16 bits";
    if (comp.prec != image.comps[0].prec) return "components of different precision";
  }
  const unsigned streamBytes = image.comps[0].prec < 9 ? 1 : 2;
  if (image.numcomps == 3 && streamBytes != 1) {
    return "colour components of more than 8 bits cannot be written as bytes";
  }
  if (image.numcomps == 3 && image.color_space != OPJ_CLRSPC_UNKNOWN &&
      image.color_space != OPJ_CLRSPC_UNSPECIFIED && image.color_space != OPJ_CLRSPC_SRGB) {
    return "the image's colour space cannot be converted to RGB";
  }
  if (streamBytes > request.bytesPerSample) return "samples deeper than the expected bytes";
  if (image.numcomps == 3 && request.bytesPerSample != 1) return "colour samples of more than a byte";
  return nullptr;
}

// The stream's form (a bare code stream or a JP2 file), once its size and
// tile-part markers agree with the request; false (logged) otherwise.
bool AcceptableStream(const uint8_t* data, size_t length, const Request& request, OPJ_CODEC_FORMAT& format) {
  if (length >= sizeof kCodeStreamStart && std::memcmp(data, kCodeStreamStart, 4) == 0) {
    format = OPJ_CODEC_J2K;
  } else if (length >= sizeof kJP2Signature &&
             std::memcmp(data, kJP2Signature, sizeof kJP2Signature) == 0) {
    format = OPJ_CODEC_JP2;
  } else {
    JPEG_LOG(LM_WARNING, "JasperDecode: unknown image format\n");
    return false;
  }

  size_t codeStreamLength = length;
  const uint8_t* codeStream =
      format == OPJ_CODEC_J2K ? data : CodeStreamOfJP2(data, length, codeStreamLength);
  uint64_t tiles = 0;
  if (const char* problem = SizeMarkerProblem(codeStream, codeStreamLength, request, tiles)) {
    JPEG_LOG(LM_WARNING, "JasperDecode: %C (expected %u x %u, %u samples)\n", problem,
             request.columns, request.rows, request.samples);
    return false;
  }
  if (const char* problem = TilePartProblem(codeStream, codeStreamLength, tiles)) {
    JPEG_LOG(LM_WARNING, "JasperDecode: %C (%u tiles)\n", problem, static_cast<unsigned>(tiles));
    return false;
  }
  return true;
}

// A strict decoder reading from `reader`, its first error kept in `error`;
// false when it cannot be had.
bool OpenSession(Session& s, OPJ_CODEC_FORMAT format, MemoryReader& reader, std::string& error) {
  s.codec = opj_create_decompress(format);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  if (s.codec == nullptr || !opj_setup_decoder(s.codec, &parameters) ||
      !opj_decoder_set_strict_mode(s.codec, OPJ_TRUE)) {
    JPEG_LOG(LM_ERROR, "JasperDecode: cannot set up the JPEG 2000 decoder\n");
    return false;
  }
  opj_set_error_handler(s.codec, KeepError, &error);
  opj_set_warning_handler(s.codec, Ignore, nullptr);
  opj_set_info_handler(s.codec, Ignore, nullptr);
  s.stream = opj_stream_create(1 << 16, OPJ_TRUE);
  if (s.stream == nullptr) return false;
  opj_stream_set_user_data(s.stream, &reader, nullptr);
  opj_stream_set_user_data_length(s.stream, reader.length);
  opj_stream_set_read_function(s.stream, Read);
  opj_stream_set_skip_function(s.stream, Skip);
  opj_stream_set_seek_function(s.stream, Seek);
  return true;
}

// The decoded components as the request's interleaved samples (colour as
// RGB bytes, grey as bytes or little-endian words).
Buffer InterleavedSamples(const opj_image_t& image, const Request& request) {
  char what[200];
  std::snprintf(what, sizeof what,
                "JasperDecode: Failed to allocate memory for JPEG decoding. Size = %llu",
                static_cast<unsigned long long>(request.Bytes()));
  Buffer decoded = Allocate(request.Bytes(), what);
  const size_t pixels = size_t(request.rows) * request.columns;
  uint8_t* o = decoded.get();
  if (image.numcomps == 3) {
    const OPJ_INT32* r = image.comps[0].data;
    const OPJ_INT32* g = image.comps[1].data;
    const OPJ_INT32* b = image.comps[2].data;
    for (size_t p = 0; p < pixels; ++p) {
      *o++ = uint8_t(r[p]);
      *o++ = uint8_t(g[p]);
      *o++ = uint8_t(b[p]);
    }
  } else if (request.bytesPerSample == 1) {
    const OPJ_INT32* v = image.comps[0].data;
    for (size_t p = 0; p < pixels; ++p) o[p] = uint8_t(v[p]);
  } else {
    const OPJ_INT32* v = image.comps[0].data;
    for (size_t p = 0; p < pixels; ++p) {
      const uint16_t value = uint16_t(v[p]);
      o[2 * p] = uint8_t(value);
      o[2 * p + 1] = uint8_t(value >> 8);
    }
  }
  return decoded;
}

}  // namespace

int VexelonJpegDecodeJPEG2000(const uint8_t* data, size_t length, const Request& request,
                              Buffer& out) {
  OPJ_CODEC_FORMAT format;
  if (!AcceptableStream(data, length, request, format)) return -1;

  Session s;
  std::string error;
  MemoryReader reader{data, length, 0};
  if (!OpenSession(s, format, reader, error)) return -1;

  if (!opj_read_header(s.stream, s.codec, &s.image) || s.image == nullptr) {
    JPEG_LOG(LM_WARNING, "JasperDecode: cannot decode image: %C\n", error.c_str());
    return -1;
  }
  if (const char* problem = LayoutProblem(*s.image, request)) {
    JPEG_LOG(LM_WARNING,
             "JasperDecode: %C (stream %u x %u, %u components of %u bits; expected %u x %u, %u "
             "samples of %u bytes)\n",
             problem, s.image->x1 - s.image->x0, s.image->y1 - s.image->y0, s.image->numcomps,
             s.image->numcomps > 0 ? s.image->comps[0].prec : 0, request.columns, request.rows,
             request.samples, request.bytesPerSample);
    return -1;
  }
  if (!opj_decode(s.codec, s.stream, s.image) || !opj_end_decompress(s.codec, s.stream)) {
    JPEG_LOG(LM_WARNING, "JasperDecode: cannot decode image: %C\n", error.c_str());
    return -1;
  }
  // The decoded image must still be the one whose header was accepted.
  if (LayoutProblem(*s.image, request) != nullptr) return -1;
  for (unsigned c = 0; c < s.image->numcomps; ++c) {
    if (s.image->comps[c].data == nullptr) {
      JPEG_LOG(LM_WARNING, "JasperDecode: component %u was not decoded\n", c);
      return -1;
    }
  }
  out = InterleavedSamples(*s.image, request);
  return 0;
}

}  // namespace JPGDecoding
