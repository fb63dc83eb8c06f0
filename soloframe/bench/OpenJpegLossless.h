// OpenJPEG beside the study framework's decoders: a lossless JPEG 2000 code
// stream of a grey image (one tile, reversible 5/3), and its decoding at a
// resolution reduction (what opj_decompress -r does), on the calling thread.
#pragma once

#include <openjpeg.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "vexelon/bench/OpenJpegMemory.h"

namespace BenchSupport {

// rows x cols samples of `precision` bits, row after row; `resolutions` is
// the transform levels plus one.
inline std::vector<uint8_t> EncodeLosslessJ2K(const std::vector<int32_t>& samples, int rows, int cols, int precision,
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

// Decodes the code stream with `reduce` resolutions dropped; the sample at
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
