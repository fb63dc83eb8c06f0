// A recorded server session of one wavelet image: what the pixel fuzz
// target reads and what the pixel tests write as its seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace PixelResponseFuzz {

// A recorded session, little endian throughout:
//   u32 version, u32 format, u16 rows, u16 cols, i16 quant level,
//   u16 quant value word, u16 transform-levels word, u16 partition
//   dimension, u32 band length, band bytes;
//   then blocks: i16 level, u8 whole level, u16 partition row, u16
//   partition column, u16 from-step, u16 to-step, u32 length, bytes.
struct Session {
  struct Block {
    int16_t level = 0;
    bool full = false;
    uint16_t row = 0, col = 0, from = 0, to = 0;
    std::vector<uint8_t> answer;
  };
  uint32_t version = 0, format = 0;
  uint16_t rows = 0, cols = 0;
  int16_t quantLevel = 0;
  uint16_t quantValue = 0, xformLevels = 0, partitionDimension = 0;
  std::vector<uint8_t> band;
  std::vector<Block> blocks;
};

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  void U(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Bytes(const std::vector<uint8_t>& b) {
    U(b.size(), 4);
    out_.insert(out_.end(), b.begin(), b.end());
  }

 private:
  std::vector<uint8_t>& out_;
};

inline std::vector<uint8_t> Serialize(const Session& s) {
  std::vector<uint8_t> out;
  Writer w(out);
  w.U(s.version, 4);
  w.U(s.format, 4);
  w.U(s.rows, 2);
  w.U(s.cols, 2);
  w.U(static_cast<uint16_t>(s.quantLevel), 2);
  w.U(s.quantValue, 2);
  w.U(s.xformLevels, 2);
  w.U(s.partitionDimension, 2);
  w.Bytes(s.band);
  for (const Session::Block& b : s.blocks) {
    w.U(static_cast<uint16_t>(b.level), 2);
    w.U(b.full ? 1 : 0, 1);
    w.U(b.row, 2);
    w.U(b.col, 2);
    w.U(b.from, 2);
    w.U(b.to, 2);
    w.Bytes(b.answer);
  }
  return out;
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool U(uint64_t& v, int bytes) {
    if (end_ - p_ < bytes) return false;
    v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(p_[i]) << (8 * i);
    p_ += bytes;
    return true;
  }
  bool Bytes(std::vector<uint8_t>& b) {
    uint64_t n;
    if (!U(n, 4) || n > size_t(end_ - p_)) return false;
    b.assign(p_, p_ + n);
    p_ += n;
    return true;
  }
  bool AtEnd() const { return p_ == end_; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

inline bool Parse(const uint8_t* data, size_t size, Session& s) {
  Reader r(data, size);
  uint64_t v[8];
  for (int i = 0; i < 8; ++i)
    if (!r.U(v[i], i < 2 ? 4 : 2)) return false;
  s.version = static_cast<uint32_t>(v[0]);
  s.format = static_cast<uint32_t>(v[1]);
  s.rows = static_cast<uint16_t>(v[2]);
  s.cols = static_cast<uint16_t>(v[3]);
  s.quantLevel = static_cast<int16_t>(v[4]);
  s.quantValue = static_cast<uint16_t>(v[5]);
  s.xformLevels = static_cast<uint16_t>(v[6]);
  s.partitionDimension = static_cast<uint16_t>(v[7]);
  if (!r.Bytes(s.band)) return false;
  while (!r.AtEnd()) {
    Session::Block b;
    uint64_t f[6];
    for (int i = 0; i < 6; ++i)
      if (!r.U(f[i], i == 1 ? 1 : 2)) return false;
    b.level = static_cast<int16_t>(f[0]);
    b.full = f[1] != 0;
    b.row = static_cast<uint16_t>(f[2]);
    b.col = static_cast<uint16_t>(f[3]);
    b.from = static_cast<uint16_t>(f[4]);
    b.to = static_cast<uint16_t>(f[5]);
    if (!r.Bytes(b.answer)) return false;
    s.blocks.push_back(std::move(b));
  }
  return true;
}

}  // namespace PixelResponseFuzz
