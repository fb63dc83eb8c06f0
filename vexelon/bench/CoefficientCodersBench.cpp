// Decode (and encode) throughput of the version-3 coefficient coder, in
// coefficients per second, beside zlib's inflate of the same coefficients
// stored as raw 16-bit values.
//
// The planes are the finest detail level of a 2048 x 2048 image (three
// 1024 x 1024 subbands cut into 64 x 64 partitions, as a coded image holds
// them), made from a synthetic CT-like slice (12-bit: a body disc of soft
// tissue with bone and noise) and a 16-bit image of the same shapes with a
// wider range. The detail bands come from a one-level Haar split, which has
// the statistics of real wavelet detail bands. The level is decoded
// partition by partition, and as a whole level record the way the
// one-thread whole decode takes it (partitions paired).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "vexelon/Transform/CodecMgr/DynamicDecodeMgr.h"
#include "vexelon/Transform/CoefficientCoders.h"
#include "vexelon/Transform/VqkImageHeader.h"

namespace {

const int kSide = 2048;
const int kBand = kSide / 2;
const int kPartition = 64;

struct Level {
  std::vector<int32_t> bands[3];            // LH, HL, HH, each kBand x kBand
  std::vector<uint8_t> coded;               // every partition back to back
  std::vector<uint32_t> counts;             // one byte count per partition
  std::vector<uint8_t> record;              // the same partitions as a level record of a coded image
  std::vector<uint8_t> deflated;            // the same coefficients as raw i16, deflated
  size_t rawBytes = 0;
};

std::vector<int32_t> Slice(int bits) {
  std::mt19937 rng(bits);
  std::normal_distribution<double> noise(0.0, bits == 12 ? 12.0 : 120.0);
  const double scale = bits == 12 ? 1.0 : 16.0;
  std::vector<int32_t> image(static_cast<size_t>(kSide) * kSide);
  for (int r = 0; r < kSide; ++r)
    for (int c = 0; c < kSide; ++c) {
      const double x = (c - kSide / 2) / double(kSide / 2), y = (r - kSide / 2) / double(kSide / 2);
      double v = 24;  // air
      if (x * x / 0.8 + y * y / 0.6 < 1) v = 1040 + 20 * std::sin(7 * x) * std::cos(5 * y);  // soft tissue
      if ((x - 0.3) * (x - 0.3) + y * y < 0.01 || (x + 0.4) * (x + 0.4) + (y - 0.1) * (y - 0.1) < 0.02)
        v = 1900 + 300 * x;  // bone
      const double value = v * scale + noise(rng);
      const double top = bits == 12 ? 4095 : 65535;
      image[static_cast<size_t>(r) * kSide + c] = static_cast<int32_t>(std::min(top, std::max(0.0, value)));
    }
  return image;
}

Level MakeLevel(int bits) {
  const std::vector<int32_t> image = Slice(bits);
  Level level;
  for (auto& b : level.bands) b.resize(static_cast<size_t>(kBand) * kBand);
  for (int r = 0; r < kBand; ++r)
    for (int c = 0; c < kBand; ++c) {
      const int32_t a = image[(2 * r) * size_t(kSide) + 2 * c], b = image[(2 * r) * size_t(kSide) + 2 * c + 1];
      const int32_t d = image[(2 * r + 1) * size_t(kSide) + 2 * c], e = image[(2 * r + 1) * size_t(kSide) + 2 * c + 1];
      const size_t i = static_cast<size_t>(r) * kBand + c;
      level.bands[0][i] = (a - b + d - e) / 2;
      level.bands[1][i] = (a + b - d - e) / 2;
      level.bands[2][i] = a - b - d + e;
    }
  level.coded.resize(static_cast<size_t>(kBand) * kBand * 3 * 4);
  uint8_t* out = level.coded.data();
  for (int pr = 0; pr < kBand; pr += kPartition)
    for (int pc = 0; pc < kBand; pc += kPartition) {
      const size_t at = static_cast<size_t>(pr) * kBand + pc;
      PlaneByteCounts n = EncodeDetailPlanes(&level.bands[0][at], &level.bands[1][at], &level.bands[2][at], kPartition,
                                             kPartition, kBand, 1, 0, out,
                                             static_cast<uint32_t>(level.coded.data() + level.coded.size() - out));
      level.counts.push_back(n.get()[0]);
      out += n.get()[0];
    }
  level.coded.resize(static_cast<size_t>(out - level.coded.data()));

  // The level record: the partition count, the partition lengths, then each
  // partition's plane byte count, coder tag and coded plane.
  const auto put32 = [&level](uint32_t v) {
    uint8_t bytes[4];
    StoreLE32(bytes, v);
    level.record.insert(level.record.end(), bytes, bytes + 4);
  };
  put32(static_cast<uint32_t>(level.counts.size()));
  for (uint32_t count : level.counts) put32(4 + 1 + count);
  const uint8_t* data = level.coded.data();
  for (uint32_t count : level.counts) {
    put32(count);
    level.record.push_back(CODER_VERSION3);
    level.record.insert(level.record.end(), data, data + count);
    data += count;
  }

  std::vector<int16_t> raw;
  for (const auto& b : level.bands)
    for (int32_t v : b) raw.push_back(static_cast<int16_t>(v));
  level.rawBytes = raw.size() * 2;
  uLongf length = compressBound(static_cast<uLong>(level.rawBytes));
  level.deflated.resize(length);
  compress2(level.deflated.data(), &length, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(level.rawBytes),
            6);
  level.deflated.resize(length);
  return level;
}

const Level& CT12() {
  static const Level level = MakeLevel(12);
  return level;
}
const Level& Wide16() {
  static const Level level = MakeLevel(16);
  return level;
}
const Level& Pick(int which) { return which == 12 ? CT12() : Wide16(); }

const int64_t kCoefficients = int64_t(3) * kBand * kBand;

template <class T>
void DecodeLevel(benchmark::State& state) {
  const Level& level = Pick(static_cast<int>(state.range(0)));
  std::vector<T> bands[3];
  for (auto& b : bands) b.resize(static_cast<size_t>(kBand) * kBand);
  for (auto _ : state) {
    const uint8_t* data = level.coded.data();
    size_t partition = 0;
    for (int pr = 0; pr < kBand; pr += kPartition)
      for (int pc = 0; pc < kBand; pc += kPartition) {
        const size_t at = static_cast<size_t>(pr) * kBand + pc;
        DecodeDetailPlanes(&bands[0][at], &bands[1][at], &bands[2][at], kPartition, kPartition, kBand, 1, 0, data,
                           &level.counts[partition], level.counts[partition]);
        data += level.counts[partition++];
      }
    benchmark::DoNotOptimize(bands[0].data());
  }
  state.SetItemsProcessed(state.iterations() * kCoefficients);
  state.counters["bits/coeff"] = 8.0 * level.coded.size() / kCoefficients;
}

// The whole level as the one-thread whole decode takes it: partitions of
// the same size paired, side by side on one thread.
void BM_DecodeLevelPaired(benchmark::State& state) {
  const Level& level = Pick(static_cast<int>(state.range(0)));
  std::vector<int32_t> bands[3];
  for (auto& b : bands) b.resize(static_cast<size_t>(kBand) * kBand);
  for (auto _ : state) {
    DynamicDecodeMgr::DecodeLevel(VqkImageHeader::VERSION_4_0, 0, bands[0].data(), bands[1].data(), bands[2].data(),
                                  kBand, kBand, kBand, 1, 0, level.record.data(),
                                  static_cast<uint32_t>(level.record.size()), kPartition);
    benchmark::DoNotOptimize(bands[0].data());
  }
  state.SetItemsProcessed(state.iterations() * kCoefficients);
}

void BM_DecodeDetail32(benchmark::State& state) { DecodeLevel<int32_t>(state); }
void BM_DecodeDetail16(benchmark::State& state) { DecodeLevel<int16_t>(state); }

void BM_EncodeDetail(benchmark::State& state) {
  const Level& level = Pick(static_cast<int>(state.range(0)));
  std::vector<uint8_t> out(level.coded.size() + 4096);
  for (auto _ : state) {
    uint8_t* cursor = out.data();
    for (int pr = 0; pr < kBand; pr += kPartition)
      for (int pc = 0; pc < kBand; pc += kPartition) {
        const size_t at = static_cast<size_t>(pr) * kBand + pc;
        PlaneByteCounts n = EncodeDetailPlanes(&level.bands[0][at], &level.bands[1][at], &level.bands[2][at], kPartition,
                                               kPartition, kBand, 1, 0, cursor,
                                               static_cast<uint32_t>(out.data() + out.size() - cursor));
        cursor += n.get()[0];
      }
    benchmark::DoNotOptimize(cursor);
  }
  state.SetItemsProcessed(state.iterations() * kCoefficients);
}

// Reference point: inflating the same coefficients as raw 16-bit values.
void BM_ZlibInflate(benchmark::State& state) {
  const Level& level = Pick(static_cast<int>(state.range(0)));
  std::vector<uint8_t> raw(level.rawBytes);
  for (auto _ : state) {
    uLongf length = static_cast<uLongf>(raw.size());
    uncompress(raw.data(), &length, level.deflated.data(), static_cast<uLong>(level.deflated.size()));
    benchmark::DoNotOptimize(raw.data());
  }
  state.SetItemsProcessed(state.iterations() * kCoefficients);
  state.counters["bits/coeff"] = 8.0 * level.deflated.size() / kCoefficients;
}

}  // namespace

BENCHMARK(BM_DecodeDetail32)->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeDetail16)->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeLevelPaired)->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeDetail)->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflate)->Arg(12)->Arg(16)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
