// A writer of the legacy (format 1.x) run code, for building decoder
// fixtures: bytes filled from bit 0 up, fields written most significant bit
// first, runs of blocks of 16 values with a 3-bit parameter per block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace LegacyCoder {

class Writer {
 public:
  void Bit(int bit) {
    if (position_ == 0) bytes_.push_back(0);
    if (bit) bytes_.back() |= static_cast<uint8_t>(1u << position_);
    position_ = (position_ + 1) & 7;
  }
  // n bits of value, most significant first.
  void Field(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((value >> i) & 1u);
  }
  void Align() { position_ = 0; }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }

  // Start value of an LL plane: sign bit and 14-bit magnitude.
  void StartValue(int32_t value) {
    Bit(value < 0);
    Field(static_cast<uint32_t>(std::abs(value)), 14);
  }

  // One run: aligned head (escape width, 32-bit count), blocks of 16, a final
  // alignment. `forceK` >= 0 codes every block with that parameter.
  void Run(const std::vector<int16_t>& values, int forceK = -1) {
    Align();
    uint32_t largest = 0;
    for (int16_t v : values) largest = std::max<uint32_t>(largest, static_cast<uint32_t>(std::abs(int32_t(v))));
    int width = 0;
    while (width < 16 && (largest >> width) != 0) ++width;
    Field(static_cast<uint32_t>(width), 8);
    const uint32_t count = static_cast<uint32_t>(values.size());
    for (int shift = 24; shift >= 0; shift -= 8) Field((count >> shift) & 0xFFu, 8);
    for (size_t at = 0; at < values.size(); at += 16) {
      const size_t end = std::min(values.size(), at + 16);
      Block(values, at, end, width, forceK);
    }
    Align();
  }

  // The serpentine differences of a rows x cols block (first residual 0).
  static std::vector<int16_t> SerpentineResiduals(const std::vector<int16_t>& block, int rows, int cols,
                                                  int32_t& first) {
    std::vector<int16_t> residuals(block.size());
    first = rows > 0 && cols > 0 ? block[0] : 0;
    int32_t previous = first;
    for (int r = 0; r < rows; ++r) {
      for (int i = 0; i < cols; ++i) {
        const int c = (r & 1) ? cols - 1 - i : i;
        const int32_t v = block[static_cast<size_t>(r) * cols + c];
        residuals[static_cast<size_t>(r) * cols + c] = static_cast<int16_t>(v - previous);
        previous = v;
      }
    }
    return residuals;
  }
  // An LL plane: start value, then the run of its serpentine residuals in
  // scan order.
  void LowPassPlane(const std::vector<int16_t>& block, int rows, int cols) {
    int32_t first = 0;
    const std::vector<int16_t> residuals = SerpentineResiduals(block, rows, cols, first);
    StartValue(first);
    // The run holds the residuals in row order of the block (the decoder
    // integrates them in scan order afterwards).
    Run(residuals);
  }

 private:
  static uint32_t Zigzag(int32_t q) { return q >= 0 ? 2u * q : static_cast<uint32_t>(-2 * q - 1); }
  static uint64_t CostK(const std::vector<int16_t>& v, size_t at, size_t end, int k) {
    uint64_t bits = 3;
    for (size_t i = at; i < end; ++i) {
      const int32_t q = static_cast<int32_t>(v[i]) >> k;
      bits += k + Zigzag(q) + 1;
    }
    return bits;
  }
  void Block(const std::vector<int16_t>& v, size_t at, size_t end, int width, int forceK) {
    int k = forceK;
    if (k < 0) {
      k = 7;
      uint64_t best = 3 + (end - at) * (1 + static_cast<uint64_t>(width));
      for (int candidate = 0; candidate <= 6; ++candidate) {
        const uint64_t cost = CostK(v, at, end, candidate);
        if (cost < best) {
          best = cost;
          k = candidate;
        }
      }
    }
    Field(static_cast<uint32_t>(k), 3);
    for (size_t i = at; i < end; ++i) {
      const int32_t value = v[i];
      if (k == 7) {
        Bit(value < 0);
        Field(static_cast<uint32_t>(std::abs(value)), width);
      } else {
        const uint32_t low = static_cast<uint32_t>(value) & ((1u << k) - 1u);
        const uint32_t z = Zigzag(value >> k);
        Field(low, k);
        for (uint32_t j = 0; j < z; ++j) Bit(0);
        Bit(1);
      }
    }
  }

  std::vector<uint8_t> bytes_;
  int position_ = 0;
};

}  // namespace LegacyCoder
