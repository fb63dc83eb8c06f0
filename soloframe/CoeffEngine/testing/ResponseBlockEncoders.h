// Encoders of the servers' coefficient blocks, written from the block
// formats for the tests, the fuzz seeds and the benchmark: each writes one
// whole response (size table, optional coder tag, planes) that the decoders
// of ResponseBlockCoders.h must read back value for value.
//
// Bits go least significant first within a byte, fields least significant
// bit first, through a bit writer of its own (not the codec's). The
// arithmetic-coded forms use the codec's adaptive coder, whose model the
// format shares. Values are given as the decoders return them: detail planes
// as rows x (3 x cols) rows, top bands as rows x cols, planes one after
// another, in 32-bit values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "basekit/Base/ByteReader.h"
#include "vexelon/Transform/AdaptiveArithmeticCoder.h"

namespace ResponseEncoders {

class BitWriter {
 public:
  void Bit(uint32_t bit) {
    if (used_ == 0) bytes_.push_back(0);
    if (bit & 1) bytes_.back() |= static_cast<uint8_t>(1u << used_);
    used_ = (used_ + 1) & 7;
  }
  void Field(uint32_t value, int n) {
    for (int i = 0; i < n; ++i) Bit(value >> i);
  }
  void SignMagnitude(int32_t value, int n) {
    Bit(value < 0);
    Field(static_cast<uint32_t>(std::llabs(value)), n - 1);
  }
  void Unary(uint32_t zeros) {
    for (uint32_t i = 0; i < zeros; ++i) Bit(0);
    Bit(1);
  }
  std::vector<uint8_t> Take() {
    used_ = 0;
    return std::move(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
  int used_ = 0;
};

inline int BitsFor(uint64_t magnitude) {
  int n = 0;
  while (magnitude >> n) ++n;
  return n;
}

// A group Rice value: escape (sign and `depth` bits) when k = depth,
// otherwise the k low bits and the folded high part in unary.
inline void GroupRiceValue(BitWriter& out, int32_t v, int k, int depth) {
  if (k == depth) return out.SignMagnitude(v, depth + 1);
  const int64_t high = static_cast<int64_t>(v) >> k;
  out.Field(static_cast<uint32_t>(v) & ((1u << k) - 1), k);
  out.Unary(static_cast<uint32_t>(high >= 0 ? 2 * high : -2 * high - 1));
}

// k for a group: near the bits of its largest magnitude (varied by `salt`),
// the escape when `salt` says so or the unary part would be long.
inline int ChooseK(const int32_t* v, int n, int depth, unsigned salt, int kMax) {
  uint64_t largest = 0;
  for (int i = 0; i < n; ++i) largest = std::max<uint64_t>(largest, std::llabs(v[i]));
  if (salt % 7 == 0) return kMax == 7 ? 7 : depth;
  int k = BitsFor(largest) - 1 + static_cast<int>(salt % 3) - 1;
  k = std::max(0, k);
  if (k >= kMax || (largest >> k) > 40) return kMax == 7 ? 7 : depth;
  return std::min(k, depth);
}

inline int Depth(const int32_t* v, size_t n) {
  uint64_t largest = 0;
  for (size_t i = 0; i < n; ++i) largest = std::max<uint64_t>(largest, std::llabs(v[i]));
  return BitsFor(largest) + 1;
}

// The value at (plane p, row r, band b, column c) of a detail buffer.
inline int32_t At(const std::vector<int32_t>& v, int rows, int cols, int p, int r, int b, int c) {
  return v[(static_cast<size_t>(p) * rows + r) * 3 * cols + static_cast<size_t>(b) * cols + c];
}

inline std::vector<uint8_t> Response(const std::vector<std::vector<uint8_t>>& planes, int tag) {
  std::vector<uint8_t> out;
  Calpeno::ByteWriter w(out);
  for (const auto& plane : planes) w.U32(static_cast<uint32_t>(plane.size()));
  if (tag >= 0) w.U8(static_cast<uint8_t>(tag));
  for (const auto& plane : planes) w.Bytes(plane.data(), plane.size());
  return out;
}

// Group coder (old = false: 5-bit depths and k; old = true: 8-bit depths,
// 3-bit k, escape at k = 7).
inline std::vector<uint8_t> Group(const std::vector<int32_t>& v, int rows, int cols, int planes, int tag,
                                  bool old = false, unsigned salt = 1) {
  std::vector<std::vector<uint8_t>> coded;
  for (int p = 0; p < planes; ++p) {
    BitWriter out;
    int depth[3];
    std::vector<int32_t> band(static_cast<size_t>(rows) * cols);
    for (int b = 0; b < 3; ++b) {
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) band[static_cast<size_t>(r) * cols + c] = At(v, rows, cols, p, r, b, c);
      depth[b] = std::min(old ? 32 : 31, Depth(band.data(), band.size()));
      out.Field(depth[b], old ? 8 : 5);
    }
    std::vector<int32_t> group(16);
    for (int r = 0; r < rows; ++r)
      for (int b = 0; b < 3; ++b)
        for (int c0 = 0; c0 < cols; c0 += 16) {
          const int n = std::min(16, cols - c0);
          for (int i = 0; i < n; ++i) group[i] = At(v, rows, cols, p, r, b, c0 + i);
          salt = salt * 1103515245u + 12345u;
          const int k = ChooseK(group.data(), n, depth[b], salt >> 16, old ? 7 : 31);
          out.Field(k, old ? 3 : 5);
          for (int i = 0; i < n; ++i) {
            if (!old)
              GroupRiceValue(out, group[i], k, depth[b]);
            else if (k == 7)
              out.SignMagnitude(group[i], depth[b] + 1);
            else
              GroupRiceValue(out, group[i], k, -1);  // the old coder's escape is k = 7 only
          }
        }
    coded.push_back(out.Take());
  }
  return Response(coded, tag);
}

// Raw coder: plane 0's three bands, 16-bit little-endian, after the tag.
inline std::vector<uint8_t> Raw(const std::vector<int32_t>& v, int rows, int cols, int planes) {
  std::vector<uint8_t> out;
  Calpeno::ByteWriter w(out);
  for (int p = 0; p < planes; ++p) w.U32(0);
  w.U8(1);
  for (int b = 0; b < 3; ++b)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) w.U16(static_cast<uint16_t>(At(v, rows, cols, 0, r, b, c)));
  return out;
}

// One prefix-coded band; zero runs of 2 to 17 values inside the band.
inline std::vector<uint8_t> PrefixBand(const std::vector<int32_t>& band) {
  BitWriter out;
  for (size_t i = 0; i < band.size();) {
    size_t run = 0;
    while (i + run < band.size() && band[i + run] == 0 && run < 17) ++run;
    if (run >= 2) {
      out.Field(0x1F, 5);
      out.Field(static_cast<uint32_t>(run - 2), 4);
      i += run;
      continue;
    }
    const int32_t x = band[i++];
    const int bits = BitsFor(static_cast<uint32_t>(x < 0 ? ~x : x)) + 1;
    // Prefixes 0, 10, 110, 1110 for 4, 8, 12, 16 bits; 11110 and a 4-bit w for w + 17.
    static const int kWidths[4] = {4, 8, 12, 16};
    int form = 0;
    while (form < 4 && bits > kWidths[form]) ++form;
    out.Field((1u << form) - 1, form + 1);
    if (form < 4) {
      out.Field(static_cast<uint32_t>(x), kWidths[form]);
    } else {
      const int w = std::max(0, bits - 17);
      out.Field(w, 4);
      out.Field(static_cast<uint32_t>(x), w + 17);
    }
  }
  return out.Take();
}

inline std::vector<uint8_t> Prefix(const std::vector<int32_t>& v, int rows, int cols, int planes) {
  std::vector<std::vector<uint8_t>> coded;
  for (int p = 0; p < planes; ++p) {
    std::vector<uint8_t> streams[3];
    for (int b = 0; b < 3; ++b) {
      std::vector<int32_t> band;
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) band.push_back(At(v, rows, cols, p, r, b, c));
      streams[b] = PrefixBand(band);
    }
    std::vector<uint8_t> plane;
    Calpeno::ByteWriter w(plane);
    w.U32(static_cast<uint32_t>(streams[0].size()));
    w.U32(static_cast<uint32_t>(streams[1].size()));
    w.U32(0xDEADBEEF);  // not read
    for (const auto& s : streams) w.Bytes(s.data(), s.size());
    coded.push_back(plane);
  }
  return Response(coded, 4);
}

// One arithmetic-coded band of quantised values q (the decoder gives step x q).
// Writes the band's minimum and maximum to `minimum` and `maximum`.
inline std::vector<uint8_t> ArithmeticBand(const std::vector<int32_t>& q, int32_t& minimum, int32_t& maximum) {
  minimum = *std::min_element(q.begin(), q.end());
  maximum = *std::max_element(q.begin(), q.end());
  if (minimum == maximum) return {};
  const int64_t largest = std::max(std::llabs(minimum), std::llabs(maximum));
  const bool wide = largest > 4095;
  const int64_t characters = wide ? (largest > 0x7FFF ? (largest >> 7) : 255) + 1 : int64_t(maximum) - minimum + 1;
  if (characters + 1 > AdaptiveArithmeticCoder::MAX_TOTAL)
    throw std::invalid_argument("ResponseEncoders::ArithmeticBand: range beyond the model");
  AdaptiveArithmeticCoder coder;
  coder.StartModel(0, static_cast<int32_t>(characters - 1));
  std::vector<uint8_t> out(q.size() * 8 + 64);
  coder.StartEncoding(out.data(), static_cast<uint32_t>(out.size()));
  auto put = [&coder](int32_t c, bool learn) {
    const int32_t index = coder.SymbolToIndex(c);
    coder.EncodeSymbol(index);
    if (learn) coder.UpdateModel(index);
  };
  for (int32_t x : q) {
    if (!wide) {
      put(x - minimum, true);
    } else {
      // The high character is learnt, the low one (sign and low 7 bits) is
      // not.
      const uint32_t magnitude = static_cast<uint32_t>(std::llabs(x));
      put(static_cast<int32_t>(magnitude >> 7), true);
      put(static_cast<int32_t>((magnitude & 0x7F) | (x < 0 ? 0x80 : 0)), false);
    }
  }
  out.resize(coder.FinishEncoding());
  return out;
}

// Quantised detail block with step S of quantised values q (residual: S = 1).
inline std::vector<uint8_t> Quantised(const std::vector<int32_t>& q, int rows, int cols, int planes) {
  std::vector<std::vector<uint8_t>> coded;
  for (int p = 0; p < planes; ++p) {
    std::vector<uint8_t> streams[3];
    int32_t extrema[6];
    for (int b = 0; b < 3; ++b) {
      std::vector<int32_t> band;
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) band.push_back(At(q, rows, cols, p, r, b, c));
      streams[b] = ArithmeticBand(band, extrema[2 * b], extrema[2 * b + 1]);
    }
    std::vector<uint8_t> plane;
    Calpeno::ByteWriter w(plane);
    for (const auto& s : streams) w.U32(static_cast<uint32_t>(s.size()));
    for (int32_t e : extrema) w.I32(e);
    for (const auto& s : streams) w.Bytes(s.data(), s.size());
    coded.push_back(plane);
  }
  return Response(coded, -1);
}

// Serpentine differences of a rows x cols band from `start`: each position
// (in row order, as the coders store them) holds its value minus the value
// before it on the serpentine walk (even rows left to right, odd rows right
// to left; the start value before the first).
inline std::vector<int32_t> Differences(const int32_t* band, int rows, int cols, int32_t start) {
  std::vector<int32_t> d(size_t(rows) * cols);
  uint32_t previous = static_cast<uint32_t>(start);
  for (int r = 0; r < rows; ++r)
    for (int i = 0; i < cols; ++i) {
      const size_t at = size_t(r) * cols + ((r & 1) ? cols - 1 - i : i);
      const uint32_t value = static_cast<uint32_t>(band[at]);
      d[at] = static_cast<int32_t>(value - previous);
      previous = value;
    }
  return d;
}

// Band group coder of top-band values v from per-plane start values.
inline std::vector<uint8_t> BandGroup(const std::vector<int32_t>& v, int rows, int cols, int planes,
                                      const std::vector<int32_t>& starts, unsigned salt = 1) {
  std::vector<std::vector<uint8_t>> coded;
  const size_t planeSize = static_cast<size_t>(rows) * cols;
  for (int p = 0; p < planes; ++p) {
    const std::vector<int32_t> d = Differences(v.data() + p * planeSize, rows, cols, starts[p]);
    const int depth = std::min(31, Depth(d.data(), d.size()));
    const int width = BitsFor(std::llabs(starts[p])) + 1;
    BitWriter out;
    out.Field(depth, 5);
    out.Field(width, 5);
    out.SignMagnitude(starts[p], width);
    for (size_t i = 0; i < d.size(); i += 16) {
      const int n = static_cast<int>(std::min<size_t>(16, d.size() - i));
      salt = salt * 1103515245u + 12345u;
      const int k = ChooseK(d.data() + i, n, depth, salt >> 16, 31);
      out.Field(k, 5);
      for (int j = 0; j < n; ++j) GroupRiceValue(out, d[i + j], k, depth);
    }
    coded.push_back(out.Take());
  }
  return Response(coded, -1);
}

// Quantised band coder: top-band values start + step x (serpentine sums of q).
inline std::vector<uint8_t> QuantisedBand(const std::vector<int32_t>& q, int rows, int cols, int planes,
                                          const std::vector<int32_t>& starts) {
  std::vector<std::vector<uint8_t>> coded;
  const size_t planeSize = static_cast<size_t>(rows) * cols;
  for (int p = 0; p < planes; ++p) {
    const std::vector<int32_t> band(q.begin() + p * planeSize, q.begin() + (p + 1) * planeSize);
    int32_t minimum, maximum;
    const std::vector<uint8_t> stream = ArithmeticBand(band, minimum, maximum);
    std::vector<uint8_t> plane;
    Calpeno::ByteWriter w(plane);
    w.I32(starts[p]);
    w.I32(minimum);
    w.I32(maximum);
    w.U32(static_cast<uint32_t>(stream.size()));
    w.Bytes(stream.data(), stream.size());
    coded.push_back(plane);
  }
  return Response(coded, -1);
}

// Band residual coder of top-band values v.
inline std::vector<uint8_t> BandResidual(const std::vector<int32_t>& v, int rows, int cols, int planes) {
  std::vector<std::vector<uint8_t>> coded;
  const size_t planeSize = static_cast<size_t>(rows) * cols;
  for (int p = 0; p < planes; ++p) {
    const std::vector<int32_t> band(v.begin() + p * planeSize, v.begin() + (p + 1) * planeSize);
    int32_t minimum, maximum;
    const std::vector<uint8_t> stream = ArithmeticBand(band, minimum, maximum);
    std::vector<uint8_t> plane;
    Calpeno::ByteWriter w(plane);
    w.I32(minimum);
    w.I32(maximum);
    w.U32(static_cast<uint32_t>(stream.size()));
    w.Bytes(stream.data(), stream.size());
    coded.push_back(plane);
  }
  return Response(coded, -1);
}

}  // namespace ResponseEncoders
