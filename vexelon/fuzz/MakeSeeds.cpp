// Writes the seed corpora of the decoder fuzz targets from encoder output:
//   make_coder_seeds <corpus folder>
// makes <corpus folder>/<decoder name>/seed_NN for every decoder.
#include <sys/stat.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "vexelon/fuzz/CoderFuzzHarness.h"
#include "vexelon/tests/Codec/CoderReference.h"

using CoderReference::Block;

namespace {

// Stores one input as seed number `index` in the subfolder named after decoder `which`. mkdir
// makes a single level, so `folder` must exist beforehand; main creates it first. From the second
// seed of a decoder on, mkdir fails because the subfolder is there, which does not matter. A seed
// file of the same number is overwritten.
void Write(const std::string& folder, int which, int index, const std::vector<uint8_t>& input) {
  const std::string dir = folder + "/" + CoderFuzz::DecoderName(which);
  mkdir(dir.c_str(), 0755);
  char name[32];
  std::snprintf(name, sizeof name, "/seed_%02d", index);
  FILE* f = std::fopen((dir + name).c_str(), "wb");
  if (!f) return;
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  mkdir(folder.c_str(), 0755);
  // The fixed seed makes every run draw the same coefficients. They are drawn in loop order, so
  // inserting or reordering a shape or bit depth changes all the seeds that follow it.
  std::mt19937 rng(2026);
  const CoderFuzz::Geometry shapes[] = {{1, 1, 1, false}, {4, 7, 1, true}, {16, 16, 3, false}, {9, 33, 2, true}};
  int index = 0;
  for (const CoderFuzz::Geometry& g : shapes) {
    for (int bits : {1, 12, 16}) {
      // One list per decoder, holding one coded stream per plane.
      std::vector<std::vector<uint8_t>> v3d, v3l, v2d, v2l, rawd, rawl, prefd, prefl;
      for (int p = 0; p < g.planes; ++p) {
        Block bands[3];
        for (auto& b : bands) {
          b = Block(g.rows, g.cols);
          for (auto& v : b.values) {
            // Drawing the bit width first spreads the values over all magnitudes instead of
            // crowding them near the top. With bits = 12 the scale is 0 to 11 and magnitudes stay
            // below 2048; with bits = 1 the scale is always 0, so the blocks are all zero.
            const int scale = static_cast<int>(rng() % static_cast<uint32_t>(bits));
            v = static_cast<int32_t>(rng() % (1u << scale));
            if (rng() & 1) v = -v;
          }
        }
        std::vector<uint8_t> out(bands[0].values.size() * 40 + 64);
        PlaneByteCounts c = EncodeDetailPlanes(bands[0].values.data(), bands[1].values.data(), bands[2].values.data(),
                                               g.rows, g.cols, g.cols, 1, 0, out.data(), static_cast<uint32_t>(out.size()));
        // The first count is taken as the stream's length in the oversized buffer. The bytes are
        // copied here because the low-pass call below reuses `out`.
        v3d.emplace_back(out.begin(), out.begin() + c.get()[0]);
        c = EncodeLowPassPlanes(bands[0].values.data(), g.rows, g.cols, g.cols, 1, 0, out.data(),
                                static_cast<uint32_t>(out.size()));
        v3l.emplace_back(out.begin(), out.begin() + c.get()[0]);
        v2d.push_back(CoderReference::DetailPlaneV2(bands));
        v2l.push_back(CoderReference::LowPassPlaneV2(bands[0]));
        std::vector<uint8_t> raw;
        for (auto& b : bands) CoderReference::AppendRaw(raw, b);
        rawd.push_back(raw);
        raw.clear();
        CoderReference::AppendRaw(raw, bands[0]);
        rawl.push_back(raw);
        prefd.push_back(CoderReference::PrefixDetailPlane(bands));
        prefl.push_back(CoderReference::PrefixLowPassPlane(bands[0]));
      }
      // All eight decoders get the same coefficients under the same number; four shapes times
      // three depths give seeds 00 to 11.
      Write(folder, CoderFuzz::DETAIL_V3, index, CoderFuzz::MakeInput(g, v3d));
      Write(folder, CoderFuzz::LOWPASS_V3, index, CoderFuzz::MakeInput(g, v3l));
      Write(folder, CoderFuzz::DETAIL_V2, index, CoderFuzz::MakeInput(g, v2d));
      Write(folder, CoderFuzz::LOWPASS_V2, index, CoderFuzz::MakeInput(g, v2l));
      Write(folder, CoderFuzz::DETAIL_RAW, index, CoderFuzz::MakeInput(g, rawd));
      Write(folder, CoderFuzz::LOWPASS_RAW, index, CoderFuzz::MakeInput(g, rawl));
      Write(folder, CoderFuzz::DETAIL_PREFIX, index, CoderFuzz::MakeInput(g, prefd));
      Write(folder, CoderFuzz::LOWPASS_PREFIX, index, CoderFuzz::MakeInput(g, prefl));
      ++index;
    }
  }
  // Modality-LUT maps: smooth, stepped and constant, up to 2 x 2 tiles.
  AdaptiveArithmeticCoder coder;
  const int sizes[][2] = {{1, 1}, {8, 40}, {40, 40}, {63, 63}};
  for (int i = 0; i < 4; ++i) {
    // A size byte of 1 gives 16 samples, 40 gives 328 and 63 gives 512.
    const int rows = 8 * (1 + sizes[i][0] % 64), cols = 8 * (1 + sizes[i][1] % 64);
    std::vector<int16_t> map(static_cast<size_t>(rows) * cols);
    // Map 0 has only 16 rows and no ripple, so it is -1000 throughout. Maps 1 and 2 rise by 20
    // every 16 rows, with a ripple of 0 to 8 along the columns.
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        map[static_cast<size_t>(r) * cols + c] = static_cast<int16_t>(i == 3 ? 42 : (r / 16) * 20 - 1000 + (c * i) % 9);
    std::vector<uint8_t> input = {static_cast<uint8_t>(sizes[i][0]), static_cast<uint8_t>(sizes[i][1])};
    std::vector<uint8_t> field(map.size() * 2 + 128);
    const uint32_t n = ModalityLUTMap::EncodeTiles(coder, map.data(), rows, cols, field.data(),
                                                   static_cast<uint32_t>(field.size()));
    // Only the `n` coded bytes follow the two size bytes, not the slack of `field`.
    input.insert(input.end(), field.begin(), field.begin() + n);
    Write(folder, CoderFuzz::LUT_TILES, i, input);
  }
  return 0;
}
