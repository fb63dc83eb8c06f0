// Test support: the images of the pixel tests and what their levels hold
// exactly, and the quality property's corpus and orders, shared by the
// pixel interface's own tests and the server-access module's, so that both
// roads are held to one property over one set of images.
//
// The property: every image of the corpus, asked for at every quality level
// the format offers and then exactly, level by level in each order, answers
// every request with the samples of the quality it reports, and the last
// exact pass gives every level's exact band.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "platform/testing/TestKit.h"
#include "vexelon/Transform/CodecMgr/CommonCodecMgr.h"
#include "vexelon/Transform/WaveletXforms/Z5_3_Wavelet.h"

namespace PixelCorpus {

// planes x rows x cols samples, plane after plane.
struct Image {
  int rows = 0, cols = 0, planes = 1;
  std::vector<int32_t> samples;
  int32_t at(int p, int r, int c) const { return samples[(size_t(p) * rows + r) * cols + c]; }
};

// Smooth gradients with noise, in [0, 2^bits).
inline Image MakeImage(int rows, int cols, int planes, int bits, uint32_t seed) {
  Image image{rows, cols, planes, {}};
  image.samples.resize(size_t(planes) * rows * cols);
  uint32_t state = seed * 2654435761u + 1;
  const int64_t top = (int64_t(1) << bits) - 1;
  for (int p = 0; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        state = state * 1664525u + 1013904223u;
        const int64_t smooth = (int64_t(r) * 7 + int64_t(c) * 5 + p * 911) * top / (int64_t(rows) * 7 + int64_t(cols) * 5 + 2000);
        const int64_t noise = (state >> 24) % 64;
        image.samples[(size_t(p) * rows + r) * cols + c] = static_cast<int32_t>(std::min(top, smooth + noise));
      }
  return image;
}

// The LL band of one level of the image's forward transform: what the
// zoom-level view of that pixel level holds when exact (level 0: the
// image).
struct Bands {
  int levels = 0, bufRows = 0, bufCols = 0, rows = 0, cols = 0, planes = 1;
  std::vector<int32_t> buffer;
  int32_t at(int p, int r, int c) const { return buffer[(size_t(p) * bufRows + r) * bufCols + c]; }
};

inline Bands Analyse(const Image& image, int levels) {
  // The level's band sits at the top left after that many levels of the
  // in-place transform.
  Bands b;
  b.levels = levels;
  b.rows = image.rows;
  b.cols = image.cols;
  b.planes = image.planes;
  b.bufRows = static_cast<int>(CommonCodecMgr::BufferExtent(image.rows, levels));
  b.bufCols = static_cast<int>(CommonCodecMgr::BufferExtent(image.cols, levels));
  b.buffer.assign(size_t(image.planes) * b.bufRows * b.bufCols, 0);
  Z5_3_Wavelet<int> wavelet;
  for (int p = 0; p < image.planes; ++p) {
    int32_t* plane = b.buffer.data() + size_t(p) * b.bufRows * b.bufCols;
    for (int r = 0; r < image.rows; ++r)
      for (int c = 0; c < image.cols; ++c) plane[size_t(r) * b.bufCols + c] = image.at(p, r, c);
    wavelet.InPlaceMallatAnalyze(plane, image.rows, image.cols, b.bufRows, b.bufCols, levels, nullptr);
  }
  return b;
}

// Quality levels 1 to 7 are lossy (8 and above are exact again).
constexpr int kLossiestQuality = 7;

// An image of the corpus.
struct CorpusImage {
  const char* what;
  int rows, cols, planes, bits;
  int32_t offset;  // subtracted from every sample (signed images)
  bool noise = false;  // samples of noise over the whole range, no gradient
};

// 8 to 16 bits, signed, colour, up to 600 pixels a side: every size from
// 512 on has lossy steps above 1 at its finest levels, and 16-bit samples
// give coefficients past 4095 (the wide band code).
inline const std::vector<CorpusImage>& Corpus() {
  static const std::vector<CorpusImage> corpus = {
      {"8-bit 260x300", 260, 300, 1, 8, 0},
      {"12-bit 520x600", 520, 600, 1, 12, 0},
      {"colour 8-bit 300x334", 300, 334, 3, 8, 0},
      {"16-bit 512x512 (0..65535)", 512, 512, 1, 16, 0},
      {"signed 16-bit 300x340 (+-30000)", 300, 340, 1, 16, 32768},
  };
  return corpus;
}

// An image of four levels whose coarse bands are cut into several
// partitions: after an exact first response its steps at quality 1 round
// below 1 at the coarse levels (a quantiser finer than the coefficients)
// where quality 2's are 1.
inline CorpusImage FineStepImage() { return {"8-bit 1040x1030", 1040, 1030, 1, 8, 0}; }

// Small images of two or three levels, and a 16-bit one of noise (no
// smooth part), whose coarse bands' steps reach 1 at lossy qualities.
inline const std::vector<CorpusImage>& SmallLevelImages() {
  static const std::vector<CorpusImage> images = {
      {"12-bit 333x251", 333, 251, 1, 12, 0},
      {"signed 12-bit 200x210", 200, 210, 1, 12, 2048},
      {"colour 8-bit 201x199", 201, 199, 3, 8, 0},
      {"16-bit 140x150", 140, 150, 1, 16, 0},
      {"16-bit noise 257x263", 257, 263, 1, 16, 0, true},
  };
  return images;
}

inline Image Samples(const CorpusImage& c) {
  Image image = MakeImage(c.rows, c.cols, c.planes, c.bits, static_cast<uint32_t>(c.rows + c.cols));
  if (c.noise) {
    std::mt19937 random(static_cast<uint32_t>(c.rows * c.cols));
    for (int32_t& s : image.samples) s = static_cast<int32_t>(random() >> (32 - c.bits));
  }
  for (int32_t& s : image.samples) s -= c.offset;
  return image;
}

// The orders of a session: (level, quality) asks over every level 0 to N,
// the top band's included, before the exact pass. In the uniform orders
// every level composed stands at one quality throughout (coarser levels are
// never worse than the quality asked of a finer one), so its samples are
// those of a fresh image asked at that quality. The shuffled order mixes
// levels of different qualities in one view (a coarse level refined after
// a finer one was composed lossy), whose samples no single quality gives:
// there an answer of 0 must be the exact level, and any answer the view's.
struct Order {
  const char* what;
  int initQuality, defaultQuality;
  bool uniform;
  std::vector<std::pair<int, int>> asks;
};

inline std::vector<Order> Orders(int levels, uint32_t seed) {
  std::vector<Order> orders;
  Order down{"every level at each quality, lossiest first", kLossiestQuality, 0, true, {}};
  for (int q = kLossiestQuality; q >= 1; --q)
    for (int l = levels; l >= 0; --l) down.asks.push_back({l, q});
  orders.push_back(down);
  Order finest{"the finest level first at 3, then 5, exact, lossy again", 3, 0, true, {}};
  for (int q : {3, 5, 0, 5, 2})
    for (int l = 0; l <= levels; ++l) finest.asks.push_back({l, q});
  orders.push_back(finest);
  Order first5{"a first response at 5 and every level at 5", 5, 5, true, {}};
  for (int l = levels; l >= 0; --l) first5.asks.push_back({l, 5});
  orders.push_back(first5);
  // A first response taken exactly: the steps of quality 1 may round below
  // 1, which is exact.
  Order one{"an exact first response and every level at 1", 0, 0, true, {}};
  for (int l = levels; l >= 0; --l) one.asks.push_back({l, 1});
  orders.push_back(one);
  Order finestOne{"an exact first response and the finest level first at 1", 0, 0, true, {}};
  for (int l = 0; l <= levels; ++l) finestOne.asks.push_back({l, 1});
  orders.push_back(finestOne);
  Order shuffled{"every level at every quality, shuffled", 0, 0, false, {}};
  for (int q = 0; q <= kLossiestQuality; ++q)
    for (int l = 0; l <= levels; ++l) shuffled.asks.push_back({l, q});
  std::shuffle(shuffled.asks.begin(), shuffled.asks.end(), std::mt19937(seed));
  orders.push_back(shuffled);
  for (Order& order : orders)
    for (int l = levels; l >= 0; --l) order.asks.push_back({l, 0});
  return orders;
}

// A sanitizer's instrumented decode runs many times slower, and every order
// runs the same code: under one, a test over the corpus takes two orders,
// one quality throughout (a lossy first response and every level at it)
// and every quality with the levels mixed (the shuffled one).
inline std::vector<Order> OrdersToRun(int levels, uint32_t seed) {
  std::vector<Order> orders = Orders(levels, seed);
  if (*TestSupport::SanitizerName()) orders = {orders[2], orders.back()};
  return orders;
}

// The (from, to) pairs of a test that composes every level at one quality,
// then at a finer one: every finer quality from every quality, or under a
// sanitizer each quality to the next finer one and the lossiest to exact.
inline std::vector<std::pair<int, int>> StepsDown() {
  std::vector<std::pair<int, int>> steps;
  const bool lighter = *TestSupport::SanitizerName();
  for (int from = 1; from <= kLossiestQuality; ++from)
    for (int to = 0; to < from; ++to)
      if (!lighter || to == from - 1 || (from == kLossiestQuality && to == 0)) steps.push_back({from, to});
  return steps;
}

// How many of a level's samples (planes x rows x cols, as a view holds
// them, in its sample width) differ from the exact band of that level.
inline int ExactMismatches(const std::vector<int32_t>& samples, int bytesPerSample, const Bands& exact, int level) {
  const int rows = static_cast<int>((int64_t(exact.rows) + (int64_t(1) << level) - 1) >> level);
  const int cols = static_cast<int>((int64_t(exact.cols) + (int64_t(1) << level) - 1) >> level);
  if (samples.size() != size_t(exact.planes) * rows * cols) return -1;
  int wrong = 0;
  for (int p = 0; p < exact.planes; ++p)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const int32_t want = bytesPerSample == 2 ? int16_t(exact.at(p, r, c)) : exact.at(p, r, c);
        if (samples[(size_t(p) * rows + r) * cols + c] != want) ++wrong;
      }
  return wrong;
}

// A region of a level, in that level's samples.
struct Window {
  int r0, rows, c0, cols;
};

// The region of a level as a view holds it (planes x rows x cols of the
// level), cut out plane after plane; empty when it does not fit.
inline std::vector<int32_t> Cut(const std::vector<int32_t>& level, int planes, int levelRows, int levelCols,
                                const Window& w) {
  if (level.size() != size_t(planes) * levelRows * levelCols || w.r0 + w.rows > levelRows ||
      w.c0 + w.cols > levelCols)
    return {};
  std::vector<int32_t> out;
  out.reserve(size_t(planes) * w.rows * w.cols);
  for (int p = 0; p < planes; ++p)
    for (int r = w.r0; r < w.r0 + w.rows; ++r) {
      const auto row = level.begin() + static_cast<ptrdiff_t>((size_t(p) * levelRows + r) * levelCols);
      out.insert(out.end(), row + w.c0, row + w.c0 + w.cols);
    }
  return out;
}

// How many samples of a region of a level (as a view holds the level)
// differ from the exact band of that level; -1 when the sizes do not fit.
inline int RegionMismatches(const std::vector<int32_t>& samples, int bytesPerSample, const Bands& exact, int level,
                            const Window& w) {
  const int rows = static_cast<int>((int64_t(exact.rows) + (int64_t(1) << level) - 1) >> level);
  const int cols = static_cast<int>((int64_t(exact.cols) + (int64_t(1) << level) - 1) >> level);
  if (samples.size() != size_t(exact.planes) * rows * cols || w.r0 + w.rows > rows || w.c0 + w.cols > cols) return -1;
  int wrong = 0;
  for (int p = 0; p < exact.planes; ++p)
    for (int r = w.r0; r < w.r0 + w.rows; ++r)
      for (int c = w.c0; c < w.c0 + w.cols; ++c) {
        const int32_t want = bytesPerSample == 2 ? int16_t(exact.at(p, r, c)) : exact.at(p, r, c);
        if (samples[(size_t(p) * rows + r) * cols + c] != want) ++wrong;
      }
  return wrong;
}

}  // namespace PixelCorpus
