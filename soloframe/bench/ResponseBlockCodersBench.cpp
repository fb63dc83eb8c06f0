// The servers' coefficient block decoders, one thread, beside OpenJPEG
// decoding a lossless JPEG 2000 code stream of the same image (1024 x 1024,
// 12 bits, one tile, 5 levels, on the calling thread).
//
// The blocks hold the level-1 Haar details of that image (three bands of
// 512 x 512) for the detail coders, and its 512 x 512 averages for the top
// band coders, coded by the test encoders. Items are samples decoded; bytes
// are coded bytes read. Run by ./build.sh bench.
#include <benchmark/benchmark.h>
#include <openjpeg.h>

#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

#include "soloframe/CoeffEngine/ResponseBlockCoders.h"
#include "soloframe/CoeffEngine/testing/ResponseBlockEncoders.h"
#include "vexelon/bench/OpenJpegMemory.h"

namespace {

// Each benchmark codes its input once, before its timed loop, so the times cover decoding only.
// The block decoders draw on one set of coefficients, computed from the image on first use and
// constant afterwards; Run times a decoder handed to it as a callback. The OpenJPEG benchmark
// decodes the whole image in its own loop and reports the same figures, so the two can be compared
// per sample.
const int kSide = 1024;
const int kHalf = kSide / 2;

// Smooth anatomy-like shapes with a little noise, 12 bits.
const std::vector<int32_t>& Image() {
  // Built on the first call and kept. The fixed seed repeats the image from run to run, but
  // another standard library may draw different normal values.
  static const std::vector<int32_t> image = [] {
    std::vector<int32_t> v(size_t(kSide) * kSide);
    std::mt19937 rng(61);
    std::normal_distribution<double> noise(0.0, 6.0);
    for (int r = 0; r < kSide; ++r)
      for (int c = 0; c < kSide; ++c) {
        const double x = (c - 512) / 400.0, y = (r - 480) / 420.0;
        // Before noise the value lies between 300 and 3300 (900, plus or minus 600, plus at most
        // 1800), so the clamp below rarely acts; it guarantees the 12 bits declared to the JPEG
        // 2000 encoder.
        double value = 1800 * std::exp(-(x * x + y * y)) + 600 * std::sin(r / 37.0) * std::cos(c / 53.0) + 900;
        value += noise(rng);
        v[size_t(r) * kSide + c] = std::max(0, std::min(4095, static_cast<int>(value)));
      }
    return v;
  }();
  return image;
}

// Level-1 Haar details (rows x 3 x cols layout) and averages of the image.
void Haar(std::vector<int32_t>& details, std::vector<int32_t>& averages) {
  const std::vector<int32_t>& im = Image();
  details.assign(size_t(kHalf) * 3 * kHalf, 0);
  averages.assign(size_t(kHalf) * kHalf, 0);
  for (int r = 0; r < kHalf; ++r)
    for (int c = 0; c < kHalf; ++c) {
      const int a = im[size_t(2 * r) * kSide + 2 * c], b = im[size_t(2 * r) * kSide + 2 * c + 1];
      const int d = im[size_t(2 * r + 1) * kSide + 2 * c], e = im[size_t(2 * r + 1) * kSide + 2 * c + 1];
      int32_t* row = details.data() + size_t(r) * 3 * kHalf;
      // For a=10, b=6, d=4, e=0 the details are 6, 4 and 0 and the average is 5. Samples of
      // 0..4095 keep each detail within -4095..4095, which fits int16_t. The divisions drop
      // remainders, so these values cannot rebuild the image exactly.
      row[c] = (a + b - d - e) / 2;
      row[kHalf + c] = (a - b + d - e) / 2;
      row[2 * kHalf + c] = (a - b - d + e) / 2;
      averages[size_t(r) * kHalf + c] = (a + b + d + e) / 4;
    }
}

template <class T>
void Run(benchmark::State& state, const std::vector<uint8_t>& response, bool tagged, size_t samples,
         const std::function<void(const ResponseBlock&, T*)>& decode) {
  std::vector<T> out(samples * 3);
  for (auto _ : state) {
    // Made anew on each pass, so its construction is part of the measured time. The tagged flag
    // has to suit the coder: callers pass true for Group, Raw and Prefix only.
    const ResponseBlock block(response.data(), response.size(), 1, tagged);
    decode(block, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(samples));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(response.size()));
  // Size of one coded response, not multiplied by the iterations as the totals above are.
  state.counters["coded_bytes"] = double(response.size());
}

struct Inputs {
  std::vector<int32_t> details, averages, quantised, bandDifferences;
  Inputs() {
    // Must run first, since the other two vectors are derived from what it fills.
    Haar(details, averages);
    // Truncates toward zero, so -7 becomes -1. BM_Quantised hands the same 4 to its decoder and
    // BM_Residual divides by it again; change them together.
    for (int32_t v : details) quantised.push_back(v / 4);
    bandDifferences = ResponseEncoders::Differences(averages.data(), kHalf, kHalf, 0);
    // This divisor is the step that BM_QuantisedBand passes to its decoder.
    for (int32_t& v : bandDifferences) v /= 2;
  }
};
const Inputs& In() {
  static const Inputs inputs;
  return inputs;
}

using namespace ResponseBlockCoders;
// 786432 detail samples, against 262144 in the band and 1048576 in the JPEG 2000 image: compare
// the rates, not the times.
const size_t kDetailSamples = size_t(3) * kHalf * kHalf;
const size_t kBandSamples = size_t(kHalf) * kHalf;

void BM_Group(benchmark::State& state) {
  const auto bytes = ResponseEncoders::Group(In().details, kHalf, kHalf, 1, 2);
  Run<int16_t>(state, bytes, true, kDetailSamples, [](const ResponseBlock& b, int16_t* o) { DecodeGroup(b, kHalf, kHalf, o); });
}
void BM_OldGroup(benchmark::State& state) {
  const auto bytes = ResponseEncoders::Group(In().details, kHalf, kHalf, 1, -1, true);
  Run<int16_t>(state, bytes, false, kDetailSamples, [](const ResponseBlock& b, int16_t* o) { DecodeOldGroup(b, kHalf, kHalf, o); });
}
void BM_Raw(benchmark::State& state) {
  const auto bytes = ResponseEncoders::Raw(In().details, kHalf, kHalf, 1);
  Run<int16_t>(state, bytes, true, kDetailSamples, [](const ResponseBlock& b, int16_t* o) { DecodeRaw(b, kHalf, kHalf, o); });
}
void BM_Prefix(benchmark::State& state) {
  const auto bytes = ResponseEncoders::Prefix(In().details, kHalf, kHalf, 1);
  Run<int16_t>(state, bytes, true, kDetailSamples, [](const ResponseBlock& b, int16_t* o) { DecodePrefix(b, kHalf, kHalf, o); });
}
void BM_Quantised(benchmark::State& state) {
  const auto bytes = ResponseEncoders::Quantised(In().quantised, kHalf, kHalf, 1);
  Run<int16_t>(state, bytes, false, kDetailSamples,
               [](const ResponseBlock& b, int16_t* o) { DecodeQuantised(b, kHalf, kHalf, 4, o); });
}
void BM_Residual(benchmark::State& state) {
  std::vector<int32_t> residual;
  // What quantising by 4 loses, within -3..3 and with the sign of v: -7 gives -7 - (-1 * 4) = -3.
  for (int32_t v : In().details) residual.push_back(v - (v / 4) * 4);
  const auto bytes = ResponseEncoders::Quantised(residual, kHalf, kHalf, 1);
  Run<int16_t>(state, bytes, false, kDetailSamples, [](const ResponseBlock& b, int16_t* o) { DecodeResidual(b, kHalf, kHalf, o); });
}
void BM_BandGroup(benchmark::State& state) {
  const auto bytes = ResponseEncoders::BandGroup(In().averages, kHalf, kHalf, 1, {1000});
  Run<int16_t>(state, bytes, false, kBandSamples, [](const ResponseBlock& b, int16_t* o) { DecodeBandGroup(b, kHalf, kHalf, o); });
}
void BM_QuantisedBand(benchmark::State& state) {
  const auto bytes = ResponseEncoders::QuantisedBand(In().bandDifferences, kHalf, kHalf, 1, {1000});
  Run<int16_t>(state, bytes, false, kBandSamples,
               [](const ResponseBlock& b, int16_t* o) { DecodeQuantisedBand(b, kHalf, kHalf, 2, o); });
}
void BM_BandResidual(benchmark::State& state) {
  std::vector<int32_t> residual;
  // Averages are never negative, so the remainder is 0..2 and the residual -1..1; an average of 7
  // gives 0.
  for (int32_t v : In().averages) residual.push_back(v % 3 - 1);
  const auto bytes = ResponseEncoders::BandResidual(residual, kHalf, kHalf, 1);
  Run<int16_t>(state, bytes, false, kBandSamples,
               [](const ResponseBlock& b, int16_t* o) { DecodeBandResidual(b, kHalf, kHalf, o); });
}

// --- OpenJPEG, lossless, same image ---

void BM_OpenJpegLossless(benchmark::State& state) {
  BenchSupport::MemoryStream memory;
  memory.bytes = BenchSupport::EncodeLosslessJ2K(Image(), kSide, kSide, 12, 6);
  for (auto _ : state) {
    int32_t sample = 0;
    // Checks one sample, row 4 and column 904, for equality, which lossless coding allows.
    // Resetting sample on each pass keeps an earlier result from satisfying the test.
    if (!BenchSupport::DecodeJ2K(memory, 0, 5000, sample) || sample != Image()[5000]) {
      state.SkipWithError("OpenJPEG decoding failed");
      // SkipWithError does not leave the loop by itself.
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kSide * kSide);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(memory.bytes.size()));
  state.counters["coded_bytes"] = double(memory.bytes.size());
}

}  // namespace

BENCHMARK(BM_Group)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OldGroup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Prefix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quantised)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Residual)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BandGroup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuantisedBand)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BandResidual)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenJpegLossless)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
