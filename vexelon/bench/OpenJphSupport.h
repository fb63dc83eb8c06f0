// OpenJPH (HTJ2K) code streams made and read in memory, for the benchmarks
// that run it beside the codec on the same pixels. Reversible 5/3, one tile,
// 64 x 64 code blocks and RPCL order: what ojph_compress does with
// "-reversible true".
#pragma once

#include <openjph/ojph_arch.h>
#include <openjph/ojph_base.h>
#include <openjph/ojph_codestream.h>
#include <openjph/ojph_file.h>
#include <openjph/ojph_mem.h>
#include <openjph/ojph_params.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace BenchSupport {

// Codes `rows` x `cols` samples, row after row, of `bits` bits (two's
// complement when isSigned) with `levels` wavelet levels.
inline std::vector<uint8_t> OpenJphEncode(const uint16_t* samples, int rows, int cols, int bits, bool isSigned,
                                          int levels = 5) {
  ojph::codestream codestream;
  ojph::param_siz siz = codestream.access_siz();
  siz.set_image_extent(ojph::point(static_cast<ojph::ui32>(cols), static_cast<ojph::ui32>(rows)));
  siz.set_num_components(1);
  siz.set_component(0, ojph::point(1, 1), static_cast<ojph::ui32>(bits), isSigned);
  ojph::param_cod cod = codestream.access_cod();
  cod.set_num_decomposition(static_cast<ojph::ui32>(levels));
  cod.set_block_dims(64, 64);
  cod.set_progression_order("RPCL");
  cod.set_color_transform(false);
  cod.set_reversible(true);
  codestream.set_planar(false);
  ojph::mem_outfile out;
  out.open();
  codestream.write_headers(&out);
  ojph::ui32 component = 0;
  ojph::line_buf* line = codestream.exchange(nullptr, component);
  for (int r = 0; r < rows; ++r) {
    const uint16_t* row = samples + static_cast<size_t>(r) * cols;
    for (int c = 0; c < cols; ++c) line->i32[c] = isSigned ? static_cast<int16_t>(row[c]) : row[c];
    line = codestream.exchange(line, component);
  }
  codestream.flush();
  std::vector<uint8_t> bytes(out.get_data(), out.get_data() + out.tell());
  codestream.close();  // closes and frees `out` too
  return bytes;
}

// Decodes a one-component code stream into `samples` (resized to rows x
// cols, row after row).
inline void OpenJphDecode(const std::vector<uint8_t>& coded, std::vector<int32_t>& samples) {
  ojph::mem_infile in;
  in.open(coded.data(), coded.size());
  ojph::codestream codestream;
  codestream.read_headers(&in);
  codestream.create();
  const ojph::param_siz siz = codestream.access_siz();
  const size_t rows = siz.get_recon_height(0), cols = siz.get_recon_width(0);
  samples.resize(rows * cols);
  for (size_t r = 0; r < rows; ++r) {
    ojph::ui32 component = 0;
    const ojph::line_buf* line = codestream.pull(component);
    std::copy(line->i32, line->i32 + cols, samples.data() + r * cols);
  }
  codestream.close();
}

}  // namespace BenchSupport
