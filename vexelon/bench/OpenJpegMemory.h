// OpenJPEG code streams held in memory, for the benchmarks that run OpenJPEG
// beside the codec on the same pixels.
#pragma once

#include <openjpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace BenchSupport {

struct MemoryStream {
  std::vector<uint8_t> bytes;
  size_t position = 0;
  bool output = false;
};

inline OPJ_SIZE_T StreamRead(void* buffer, OPJ_SIZE_T size, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  if (s->position >= s->bytes.size()) return static_cast<OPJ_SIZE_T>(-1);
  const size_t n = std::min<size_t>(size, s->bytes.size() - s->position);
  std::memcpy(buffer, s->bytes.data() + s->position, n);
  s->position += n;
  return n;
}

inline OPJ_SIZE_T StreamWrite(void* buffer, OPJ_SIZE_T size, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  if (s->bytes.size() < s->position + size) s->bytes.resize(s->position + size);
  std::memcpy(s->bytes.data() + s->position, buffer, size);
  s->position += size;
  return size;
}

// A writer may move past the end; the gap is zeros, as in a file.
inline void Reposition(MemoryStream* s, size_t position) {
  s->position = position;
  if (s->output && s->position > s->bytes.size()) s->bytes.resize(s->position);
}

inline OPJ_OFF_T StreamSkip(OPJ_OFF_T n, void* user) {
  auto* s = static_cast<MemoryStream*>(user);
  Reposition(s, s->position + static_cast<size_t>(n));
  return n;
}

inline OPJ_BOOL StreamSeek(OPJ_OFF_T n, void* user) {
  Reposition(static_cast<MemoryStream*>(user), static_cast<size_t>(n));
  return OPJ_TRUE;
}

// A stream over `memory`; input streams read its bytes, output streams fill it.
inline opj_stream_t* OpenStream(MemoryStream& memory, bool input) {
  memory.output = !input;
  opj_stream_t* stream = opj_stream_create(1 << 20, input ? OPJ_TRUE : OPJ_FALSE);
  opj_stream_set_user_data(stream, &memory, nullptr);
  opj_stream_set_user_data_length(stream, memory.bytes.size());
  opj_stream_set_read_function(stream, StreamRead);
  opj_stream_set_write_function(stream, StreamWrite);
  opj_stream_set_skip_function(stream, StreamSkip);
  opj_stream_set_seek_function(stream, StreamSeek);
  return stream;
}

// A lossless one-tile code stream (reversible 5/3) of a grey image: rows x
// cols samples of `precision` bits, row after row; `resolutions` is the
// transform levels plus one.
template <class Sample>
inline std::vector<uint8_t> EncodeLosslessJ2K(const std::vector<Sample>& samples, int rows, int cols, int precision,
                                              int resolutions) {
  opj_image_cmptparm_t component{};
  component.dx = component.dy = 1;
  component.w = static_cast<OPJ_UINT32>(cols);
  component.h = static_cast<OPJ_UINT32>(rows);
  component.prec = static_cast<OPJ_UINT32>(precision);
  opj_image_t* image = opj_image_create(1, &component, OPJ_CLRSPC_GRAY);
  image->x1 = static_cast<OPJ_UINT32>(cols);
  image->y1 = static_cast<OPJ_UINT32>(rows);
  for (size_t i = 0; i < samples.size(); ++i) image->comps[0].data[i] = samples[i];
  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  parameters.tcp_numlayers = 1;
  parameters.tcp_rates[0] = 0;
  parameters.cp_disto_alloc = 1;
  parameters.irreversible = 0;
  parameters.numresolution = resolutions;
  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
  MemoryStream memory;
  opj_stream_t* stream = OpenStream(memory, false);
  const bool ok = opj_setup_encoder(codec, &parameters, image) && opj_start_compress(codec, image, stream) &&
                  opj_encode(codec, stream) && opj_end_compress(codec, stream);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(image);
  if (!ok) throw std::runtime_error("OpenJPEG encoding failed");
  return memory.bytes;
}

// Decodes the code stream on the calling thread with `reduce` resolutions
// dropped (what opj_decompress -r does); the sample at
// `index` of the decoded image, or false when decoding failed.
inline bool DecodeJ2K(MemoryStream& memory, int reduce, size_t index, int32_t& sample) {
  memory.position = 0;
  opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  parameters.cp_reduce = static_cast<OPJ_UINT32>(reduce);
  opj_setup_decoder(codec, &parameters);
  opj_codec_set_threads(codec, 0);
  opj_stream_t* stream = OpenStream(memory, true);
  opj_image_t* image = nullptr;
  const bool ok = opj_read_header(stream, codec, &image) && opj_decode(codec, stream, image) &&
                  opj_end_decompress(codec, stream);
  if (ok) sample = image->comps[0].data[index];
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(image);
  return ok;
}

}  // namespace BenchSupport
