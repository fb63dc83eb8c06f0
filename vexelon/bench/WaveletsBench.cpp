// The inverse 5/3 wavelet, which builds every zoom-level view, on a 2048 x 2048
// 16-bit plane, beside OpenJPEG's reversible 5/3 on the same plane (lossless,
// one tile, one thread). OpenJPEG offers no public entry to its wavelet alone,
// so it is timed through whole decodes: of the real plane (entropy decoding
// included) and of a flat plane, where almost all the time is the inverse
// wavelet and the tile bookkeeping.
#include <benchmark/benchmark.h>
#include <openjpeg.h>

#include "OpenJpegMemory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "vexelon/Transform/CodecMgr/DecodeTaskThreadpool.h"
#include "vexelon/Transform/WaveletXforms/WaveletXforms.h"

namespace {

// Every plane is square with this side, so one count of 2048 * 2048 = 4,194,304 samples serves all
// the rates reported below.
const int kSide = 2048;
const int kLevels = 5;
const int kSpare = 8;
// Rounds the side up to whole blocks of 2^kLevels, adds kSpare blocks and scales back: (2048 + 31)
// / 32 = 64, 64 + 8 = 72, 72 << 5 = 2304. The buffer side therefore stays divisible by 2 at each
// of the five levels, and each row has 256 samples beyond the image.
const int kBufSide = ((kSide + (1 << kLevels) - 1) / (1 << kLevels) + kSpare) << kLevels;

// A 12-bit plane with smooth structure and noise, like a CT slice.
std::vector<uint16_t> TestPlane(bool flat) {
  std::vector<uint16_t> plane(static_cast<size_t>(kSide) * kSide, 1024);
  if (flat) return plane;
  // The fixed seed makes every call return the same plane, so all the benchmarks work on equal
  // input.
  std::mt19937 rng(2048);
  std::uniform_int_distribution<int> noise(-20, 20);
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) {
      const int dr = r - kSide / 2, dc = c - kSide / 2;
      // A disc of radius 800 about the centre stands 1800 above the background. The squares sum to
      // at most 2 * 1024 * 1024, well within an int.
      const int body = (dr * dr + dc * dc < 800 * 800) ? 1800 : 0;
      plane[static_cast<size_t>(r) * kSide + c] =
          static_cast<uint16_t>(std::clamp(200 + body + ((r ^ c) & 255) + noise(rng), 0, 4095));
    }
  }
  return plane;
}

// Copies the tightly packed plane into a buffer whose rows are kBufSide apart, widening to S where
// needed. What lies right of and below the image stays zero.
template <typename S>
std::vector<S> PaddedPlane(const std::vector<uint16_t>& plane) {
  std::vector<S> buffer(static_cast<size_t>(kBufSide) * kBufSide, 0);
  for (int r = 0; r < kSide; ++r) {
    std::copy(plane.begin() + static_cast<size_t>(r) * kSide,
              plane.begin() + static_cast<size_t>(r + 1) * kSide,
              buffer.begin() + static_cast<size_t>(r) * kBufSide);
  }
  return buffer;
}

// Times only the synthesis. The coefficients come from one untimed analysis by the same wavelet
// object, with the same sizes and level count, so the two calls must be changed together.
template <typename S, typename Wavelet = Z5_3_Wavelet<S>>
void Inverse(benchmark::State& state) {
  Wavelet wavelet;
  std::vector<S> coefficients = PaddedPlane<S>(TestPlane(false));
  wavelet.InPlaceMallatAnalyze(coefficients.data(), kSide, kSide, kBufSide, kBufSide, kLevels,
                               nullptr);
  std::vector<S> work(coefficients.size());
  for (auto _ : state) {
    state.PauseTiming();
    // Synthesis overwrites its input, so each iteration needs fresh coefficients; without this
    // copy the second iteration would transform an already rebuilt image. The timer is paused to
    // keep the copy out of the figure.
    std::copy(coefficients.begin(), coefficients.end(), work.begin());
    state.ResumeTiming();
    wavelet.InPlaceMallatSynthesize(work.data(), kSide, kSide, kBufSide, kBufSide, kLevels,
                                    nullptr);
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
  // Counts 2 bytes a sample even when S is int, so the byte rates of the short and int runs refer
  // to the same 16-bit image and can be compared.
  state.SetBytesProcessed(state.iterations() * kSide * kSide * 2);
}

// The 32-bit 5/3 inverse with its passes spread over the decode pool, as
// the whole-image decode runs it.
void InverseSpread(benchmark::State& state) {
  Z5_3_Wavelet<int> wavelet;
  std::vector<int> coefficients = PaddedPlane<int>(TestPlane(false));
  wavelet.InPlaceMallatAnalyze(coefficients.data(), kSide, kSide, kBufSide, kBufSide, kLevels, nullptr);
  std::vector<int> work(coefficients.size());
  DecodeTaskThreadpool* pool = DecodeTaskThreadpool::Instance();
  // Adapts the pool to the callback that SpreadMallatSynthesize takes, passing the count and the
  // piece on unchanged.
  const MatrixWavelet::PassSpread spread = [pool](int count, const MatrixWavelet::PassPiece& piece) {
    pool->Run(count, piece);
  };
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(coefficients.begin(), coefficients.end(), work.begin());
    state.ResumeTiming();
    wavelet.SpreadMallatSynthesize(work.data(), kSide, kSide, kBufSide, kBufSide, kLevels, nullptr, spread);
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
  state.SetBytesProcessed(state.iterations() * kSide * kSide * 2);
}

// The mirror of Inverse: the source is the plane itself, restored before each iteration because
// the analysis also works in place.
template <typename S>
void ForwardFiveThree(benchmark::State& state) {
  Z5_3_Wavelet<S> wavelet;
  const std::vector<S> plane = PaddedPlane<S>(TestPlane(false));
  std::vector<S> work(plane.size());
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(plane.begin(), plane.end(), work.begin());
    state.ResumeTiming();
    wavelet.InPlaceMallatAnalyze(work.data(), kSide, kSide, kBufSide, kBufSide, kLevels,
                                 nullptr);
    benchmark::DoNotOptimize(work.data());
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
  state.SetBytesProcessed(state.iterations() * kSide * kSide * 2);
}

// --- OpenJPEG through memory streams ------------------------------------------

using BenchSupport::MemoryStream;
using BenchSupport::OpenStream;

// A lossless J2K code stream of the plane: one tile, 5/3, kLevels levels.
std::vector<uint8_t> EncodeLossless(const std::vector<uint16_t>& plane) {
  opj_image_cmptparm_t component{};
  component.dx = component.dy = 1;
  component.w = component.h = kSide;
  component.prec = 12;
  component.sgnd = 0;
  opj_image_t* image = opj_image_create(1, &component, OPJ_CLRSPC_GRAY);
  // The image's extent on the reference grid is set apart from the component's size; with dx = dy
  // = 1 the two are equal.
  image->x1 = image->y1 = kSide;
  for (size_t i = 0; i < plane.size(); ++i) image->comps[0].data[i] = plane[i];

  opj_cparameters_t parameters;
  opj_set_default_encoder_parameters(&parameters);
  parameters.tcp_numlayers = 1;
  parameters.tcp_rates[0] = 0;  // lossless
  parameters.cp_disto_alloc = 1;
  parameters.irreversible = 0;
  // Resolutions count the remaining low-pass image too: 5 decompositions give 6 sizes, from 2048
  // down to 64.
  parameters.numresolution = kLevels + 1;

  opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
  MemoryStream memory;
  opj_stream_t* stream = OpenStream(memory, false);
  // The calls depend on this order, and && stops at the first that fails. The result is kept
  // rather than thrown at once so that the stream, codec and image are released either way.
  const bool ok = opj_setup_encoder(codec, &parameters, image) &&
                  opj_start_compress(codec, image, stream) && opj_encode(codec, stream) &&
                  opj_end_compress(codec, stream);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(image);
  if (!ok) throw std::runtime_error("OpenJPEG encoding failed");
  return memory.bytes;
}

void OpenJpegDecode(benchmark::State& state, bool flat) {
  const std::vector<uint16_t> plane = TestPlane(flat);
  MemoryStream memory;
  // Encoding happens once, before the timed loop.
  memory.bytes = EncodeLossless(plane);
  for (auto _ : state) {
    // The stream reads on from this position, so it goes back to the start for each decode.
    memory.position = 0;
    // Codec, stream and image are made and destroyed within each iteration, so their setup and
    // release are part of the measured time.
    opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    opj_setup_decoder(codec, &parameters);
    opj_codec_set_threads(codec, 0);  // 0: on the calling thread; 1 would hand the work to one pool thread
    opj_stream_t* stream = OpenStream(memory, true);
    // Stays null if the header can't be read; opj_image_destroy accepts that.
    opj_image_t* image = nullptr;
    bool ok = opj_read_header(stream, codec, &image) && opj_decode(codec, stream, image) &&
              opj_end_decompress(codec, stream);
    // Spot check of a single sample, row 100, column 100, cheap enough not to disturb the timing.
    // It lies outside the disc, so the textured plane holds 180 to 220 there and the flat one
    // 1024.
    if (ok && image->comps[0].data[kSide * 100 + 100] != plane[kSide * 100 + 100]) ok = false;
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    if (!ok) {
      state.SkipWithError("OpenJPEG decoding failed");
      // SkipWithError doesn't leave the loop by itself.
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
  state.SetBytesProcessed(state.iterations() * kSide * kSide * 2);
  // A plain value, not a rate: the size of the code stream, which shows how much entropy decoding
  // each of the two planes asks for.
  state.counters["coded_bytes"] = static_cast<double>(memory.bytes.size());
}

}  // namespace

BENCHMARK_TEMPLATE(Inverse, short)->Name("Z5_3_Wavelet<short>/inverse_2048x2048")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Inverse, int)->Name("Z5_3_Wavelet<int>/inverse_2048x2048")->Unit(benchmark::kMillisecond);
// Wall time is used because the default processor time covers the calling thread only and would
// miss work done on the pool's threads.
BENCHMARK(InverseSpread)->Name("Z5_3_Wavelet<int>/inverse_spread_over_pool_2048x2048")->Unit(benchmark::kMillisecond)->UseRealTime();
// The 10/2 wavelet of older coded images, for comparison.
struct TenTwoNew : Z10_2_Wavelet<int> {
  // Inverse default-constructs its wavelet, so the constructor argument has to be bound in a type
  // of its own.
  TenTwoNew() : Z10_2_Wavelet<int>(0x20003) {}
};
BENCHMARK_TEMPLATE(Inverse, int, TenTwoNew)->Name("Z10_2_Wavelet<int>/inverse_2048x2048")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(ForwardFiveThree, short)->Name("Z5_3_Wavelet<short>/forward_2048x2048")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(ForwardFiveThree, int)->Name("Z5_3_Wavelet<int>/forward_2048x2048")->Unit(benchmark::kMillisecond);
// The last argument is the `flat` parameter: false decodes the textured plane, true below the
// constant one.
BENCHMARK_CAPTURE(OpenJpegDecode, plane, false)->Name("openjpeg/lossless_decode_2048x2048")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(OpenJpegDecode, flat, true)->Name("openjpeg/lossless_decode_flat_2048x2048")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
