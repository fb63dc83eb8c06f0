#include "soloframe/CoeffEngine/ResponseBlockCoders.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "basekit/Base/ByteReader.h"
#include "vexelon/Transform/AdaptiveArithmeticCoder.h"
#include "vexelon/Transform/BitStream.h"
#include "vexelon/Transform/CodecMgr/DecodeTaskThreadpool.h"
#include "vexelon/Transform/CoefficientCoders.h"

namespace {

[[noreturn]] void Damaged(const char* who, const std::string& what) {
  throw CorruptDataStream(std::string(who) + ": " + what);
}

// Runs a decoding step whose head reads may run past the block: the byte
// reader's range error is damage like any other.
template <class Step>
void Checked(const char* who, Step step) {
  try {
    step();
  } catch (const Calpeno::ByteRangeError& e) {
    Damaged(who, e.what());
  }
}

bool Empty(int rows, int cols) { return rows <= 0 || cols <= 0; }

// The planes of the size table end where the response ends: no bytes are
// left over after the last one.
void CheckPlanesFillBody(const char* who, const ResponseBlock& block) {
  uint64_t total = 0;
  for (int p = 0; p < block.Planes(); ++p) total += block.Counts()[p];
  if (total != block.BodyLength())
    Damaged(who, "the planes hold " + std::to_string(total) + " of the response's " +
                     std::to_string(block.BodyLength()) + " bytes");
}

// A plane of `planeLength` bytes ends where its head and streams end.
void CheckPlaneEnds(const char* who, uint64_t end, uint32_t planeLength) {
  if (end != planeLength)
    Damaged(who, "the streams end after " + std::to_string(end) + " of the plane's " + std::to_string(planeLength) +
                     " bytes (coded for another block size)");
}

// The value as the sample width keeps it: the low 16 bits sign-extended in
// the 16-bit form.
template <class T>
int32_t Narrow(int32_t v) {
  return static_cast<int32_t>(static_cast<T>(v));
}

// One arithmetic-coded band: rows x cols values at out (row stride `stride`),
// value = step x (minimum + character), or the wide form of two characters.
// Arithmetic wraps at 32 bits, as the servers' coder does.
class ArithmeticBand {
 public:
  ArithmeticBand(const char* who, int32_t minimum, int32_t maximum, int32_t step)
      : who_(who), minimum_(minimum), maximum_(maximum), step_(static_cast<uint32_t>(step)) {
    if (minimum > maximum) Damaged(who, "band minimum above its maximum");
    if (minimum == maximum) return;
    const int64_t largest = std::max(std::llabs(minimum), std::llabs(maximum));
    wide_ = largest > 4095;
    if (wide_) {
      const int64_t top = largest > 0x7FFF ? largest >> 7 : 255;
      characters_ = top + 1;
    } else {
      characters_ = static_cast<int64_t>(maximum) - minimum + 1;
    }
    // The model holds the characters and one further symbol; its total must
    // stay within what 16-bit code values can split.
    if (characters_ + 1 > AdaptiveArithmeticCoder::MAX_TOTAL)
      Damaged(who, "band of " + std::to_string(characters_) + " symbols is beyond the coder's model");
  }

  template <class T>
  void Decode(AdaptiveArithmeticCoder& coder, const uint8_t* stream, uint32_t length, T* out, int rows, int cols,
              ptrdiff_t stride) const {
    if (minimum_ == maximum_) {
      const T value = static_cast<T>(static_cast<int32_t>(step_ * static_cast<uint32_t>(minimum_)));
      for (int r = 0; r < rows; ++r) std::fill(out + r * stride, out + r * stride + cols, value);
      return;
    }
    coder.StartModel(0, static_cast<int32_t>(characters_ - 1));
    coder.StartDecoding(stream, length);
    for (int r = 0; r < rows; ++r) {
      T* row = out + r * stride;
      for (int c = 0; c < cols; ++c) row[c] = static_cast<T>(static_cast<int32_t>(NextValue(coder)));
    }
  }

 private:
  // The next character; the model learns it only when `learn` is set.
  uint32_t NextCharacter(AdaptiveArithmeticCoder& coder, bool learn) const {
    const int32_t index = coder.DecodeSymbol();
    const int32_t character = coder.IndexToSymbol(index);
    if (character < 0 || character >= characters_) Damaged(who_, "the model's closing symbol inside a band");
    if (learn) coder.UpdateModel(index);
    return static_cast<uint32_t>(character);
  }
  // A wide value's high character updates the model and its low character
  // does not: the servers' writer codes the low character with the model
  // as the high one left it, and a reader that learns it too drifts from
  // the writer's model at the first wide value.
  uint32_t NextValue(AdaptiveArithmeticCoder& coder) const {
    if (!wide_) return step_ * (static_cast<uint32_t>(minimum_) + NextCharacter(coder, true));
    const uint32_t g = NextCharacter(coder, true);
    const uint32_t h = NextCharacter(coder, false);
    const uint32_t magnitude = ((g << 7) | (h & 0x7F)) * step_;
    return (h & 0x80) ? 0u - magnitude : magnitude;
  }

  const char* who_;
  int32_t minimum_;
  int32_t maximum_;
  uint32_t step_;
  bool wide_ = false;
  int64_t characters_ = 0;
};

// A stream of `length` bytes at `start` of a plane of `planeLength` bytes.
const uint8_t* Stream(const char* who, const uint8_t* plane, uint32_t planeLength, uint64_t start, uint32_t length) {
  if (start > planeLength || length > planeLength - start) Damaged(who, "stream runs past its plane");
  return plane + start;
}

// Detail buffer geometry.
template <class T>
struct DetailBands {
  DetailBands(T* buffer, int rows, int cols)
      : LH(buffer), HL(buffer + cols), HH(buffer + 2 * static_cast<ptrdiff_t>(cols)), stride(3 * static_cast<ptrdiff_t>(cols)),
        planeDistance(3 * static_cast<ptrdiff_t>(rows) * cols) {}
  T* LH;
  T* HL;
  T* HH;
  ptrdiff_t stride;
  ptrdiff_t planeDistance;
};

// The first difference of a band group plane: the group Rice value that the
// codec's low-pass decoder takes as the start value's place.
int32_t FirstBandGroupDifference(const uint8_t* plane, uint32_t length) {
  InputBitStream in;
  in.initIBZ(plane, length);
  const int depth = static_cast<int>(in.ReadBitsLong(5));
  const int width = static_cast<int>(in.ReadBitsLong(5));
  in.ReadSignedValue(width);
  const int k = static_cast<int>(in.ReadBitsLong(5));
  if (k == depth) return in.ReadSignedValue(depth + 1);
  const uint32_t low = in.ReadBitsLong(k);
  const uint32_t z = static_cast<uint32_t>(in.ScanToNext1());
  const uint32_t high = (z & 1) ? 0u - (z + 1) / 2 : z / 2;
  return static_cast<int32_t>((high << k) + low);
}

// Serpentine integration from `start`: the running value grows by each
// difference and is stored in its place (even rows left to right, odd rows
// right to left).
void Integrate(int32_t* band, int rows, int cols, int32_t start) {
  SerpentineIntegrate(band, rows, cols, cols, static_cast<int32_t>(static_cast<uint32_t>(start) +
                                                                    static_cast<uint32_t>(band[0])));
}

}  // namespace

ResponseBlock::ResponseBlock(const uint8_t* data, size_t length, int planes, bool tagged) {
  if (planes < 1 || planes > 3) Damaged("ResponseBlock", "plane count " + std::to_string(planes));
  Checked("ResponseBlock", [&] {
    Calpeno::ByteReader reader(data, length);
    for (int p = 0; p < planes; ++p) counts_.push_back(reader.U32("plane byte count"));
    if (tagged) tag_ = reader.U8("coder tag");
    body_ = data + reader.Offset();
    bodyLength_ = reader.Remaining();
  });
}

const uint8_t* ResponseBlock::Plane(int p, uint32_t& length) const {
  uint64_t start = 0;
  for (int i = 0; i < p; ++i) start += counts_[i];
  length = counts_[p];
  if (start > bodyLength_ || length > bodyLength_ - start)
    Damaged("ResponseBlock", "plane " + std::to_string(p) + " runs past the response");
  return body_ + start;
}

namespace ResponseBlockCoders {

template <class T>
void DecodeGroup(const ResponseBlock& block, int rows, int cols, T* buffer) {
  if (Empty(rows, cols)) return;
  CheckPlanesFillBody("ResponseBlockCoders::DecodeGroup", block);
  const ExactPlaneBytes exact;
  const DetailBands<T> b(buffer, rows, cols);
  DecodeDetailPlanes(b.LH, b.HL, b.HH, rows, cols, b.stride, block.Planes(), b.planeDistance, block.Body(),
                     block.Counts(), block.BodyLength());
}

void DecodeOldGroup(const ResponseBlock& block, int rows, int cols, int16_t* buffer) {
  if (Empty(rows, cols)) return;
  CheckPlanesFillBody("ResponseBlockCoders::DecodeOldGroup", block);
  const ExactPlaneBytes exact;
  const DetailBands<int16_t> b(buffer, rows, cols);
  DecodeDetailPlanesV2(b.LH, b.HL, b.HH, rows, cols, b.stride, block.Planes(), b.planeDistance, block.Body(),
                       block.Counts(), block.BodyLength());
}

template <class T>
void DecodeRaw(const ResponseBlock& block, int rows, int cols, T* buffer) {
  if (Empty(rows, cols)) return;
  const ExactPlaneBytes exact;
  const DetailBands<T> b(buffer, rows, cols);
  const uint32_t length = static_cast<uint32_t>(std::min<size_t>(block.BodyLength(), UINT32_MAX));
  DecodeRawDetailPlanes(b.LH, b.HL, b.HH, rows, cols, b.stride, 1, b.planeDistance, block.Body(), &length,
                        block.BodyLength());
  if (sizeof(T) == 4) {
    // The 32-bit form reads the values as unsigned.
    for (ptrdiff_t i = 0; i < b.planeDistance; ++i) buffer[i] = static_cast<T>(buffer[i] & 0xFFFF);
  }
  std::fill(buffer + b.planeDistance, buffer + b.planeDistance * block.Planes(), T(0));
}

template <class T>
void DecodePrefix(const ResponseBlock& block, int rows, int cols, T* buffer) {
  if (Empty(rows, cols)) return;
  CheckPlanesFillBody("ResponseBlockCoders::DecodePrefix", block);
  const ExactPlaneBytes exact;
  const DetailBands<T> b(buffer, rows, cols);
  DecodePrefixDetailPlanes(b.LH, b.HL, b.HH, rows, cols, b.stride, block.Planes(), b.planeDistance, block.Body(),
                           block.Counts(), block.BodyLength());
}

template <class T>
void DecodeQuantised(const ResponseBlock& block, int rows, int cols, int step, T* buffer) {
  static const char kWho[] = "ResponseBlockCoders::DecodeQuantised";
  if (step < 1) Damaged(kWho, "step " + std::to_string(step));
  if (Empty(rows, cols)) return;
  CheckPlanesFillBody(kWho, block);
  const DetailBands<T> b(buffer, rows, cols);
  T* const bands[3] = {b.LH, b.HL, b.HH};
  // Every band of every plane is a stream of its own with a model of its
  // own: the heads are read first, then the streams are decoded side by
  // side on the decode pool when the block is large.
  struct Band {
    const uint8_t* stream;
    uint32_t length;
    int32_t minimum, maximum;
    T* out;
  };
  std::vector<Band> streams;
  for (int p = 0; p < block.Planes(); ++p) {
    uint32_t planeLength;
    const uint8_t* plane = block.Plane(p, planeLength);
    Checked(kWho, [&] {
      Calpeno::ByteReader head(plane, planeLength);
      uint32_t lengths[3];
      int32_t extrema[6];
      for (uint32_t& length : lengths) length = head.U32("stream length");
      for (int32_t& value : extrema) value = Narrow<T>(head.I32("band extremum"));
      uint64_t start = kQuantisedHead;
      for (int band = 0; band < 3; ++band) {
        const uint8_t* stream = Stream(kWho, plane, planeLength, start, lengths[band]);
        streams.push_back(Band{stream, lengths[band], extrema[2 * band], extrema[2 * band + 1],
                               bands[band] + p * b.planeDistance});
        start += lengths[band];
      }
      CheckPlaneEnds(kWho, start, planeLength);
    });
  }
  auto decode = [&](int first, int last) {
    AdaptiveArithmeticCoder coder;
    for (int k = first; k < last; ++k) {
      const Band& band = streams[size_t(k)];
      ArithmeticBand(kWho, band.minimum, band.maximum, step)
          .Decode(coder, band.stream, band.length, band.out, rows, cols, b.stride);
    }
  };
  constexpr int64_t kSideBySide = 64 * 64 * 4;
  if (int64_t(rows) * cols >= kSideBySide)
    DecodeTaskThreadpool::Instance()->Run(static_cast<int>(streams.size()), decode);
  else
    decode(0, static_cast<int>(streams.size()));
}

template <class T>
void DecodeBandGroup(const ResponseBlock& block, int rows, int cols, T* buffer) {
  if (Empty(rows, cols)) return;
  CheckPlanesFillBody("ResponseBlockCoders::DecodeBandGroup", block);
  const ExactPlaneBytes exact;
  const ptrdiff_t planeSize = static_cast<ptrdiff_t>(rows) * cols;
  DecodeLowPassPlanes(buffer, rows, cols, cols, block.Planes(), planeSize, block.Body(), block.Counts(),
                      block.BodyLength());
  // The codec's coder puts the start value itself in the first place; here
  // the first difference is added to it, and so to every value after it.
  for (int p = 0; p < block.Planes(); ++p) {
    uint32_t planeLength;
    const uint8_t* plane = block.Plane(p, planeLength);
    const uint32_t first = static_cast<uint32_t>(FirstBandGroupDifference(plane, planeLength));
    if (first == 0) continue;
    T* values = buffer + p * planeSize;
    for (ptrdiff_t i = 0; i < planeSize; ++i)
      values[i] = static_cast<T>(static_cast<int32_t>(static_cast<uint32_t>(values[i]) + first));
  }
}

template <class T>
void DecodeQuantisedBand(const ResponseBlock& block, int rows, int cols, int step, T* buffer) {
  static const char kWho[] = "ResponseBlockCoders::DecodeQuantisedBand";
  if (step < 1) Damaged(kWho, "step " + std::to_string(step));
  if (Empty(rows, cols)) return;
  CheckPlanesFillBody(kWho, block);
  const ptrdiff_t planeSize = static_cast<ptrdiff_t>(rows) * cols;
  std::vector<int32_t> differences(planeSize);
  AdaptiveArithmeticCoder coder;
  for (int p = 0; p < block.Planes(); ++p) {
    uint32_t planeLength;
    const uint8_t* plane = block.Plane(p, planeLength);
    Checked(kWho, [&] {
      Calpeno::ByteReader head(plane, planeLength);
      const int32_t start = Narrow<T>(head.I32("start value"));
      const int32_t minimum = Narrow<T>(head.I32("minimum"));
      const int32_t maximum = Narrow<T>(head.I32("maximum"));
      const uint32_t length = head.U32("stream length");
      const uint8_t* stream = Stream(kWho, plane, planeLength, kQuantisedBandHead, length);
      CheckPlaneEnds(kWho, kQuantisedBandHead + uint64_t(length), planeLength);
      ArithmeticBand(kWho, minimum, maximum, step).Decode(coder, stream, length, differences.data(), rows, cols, cols);
      Integrate(differences.data(), rows, cols, start);
      T* values = buffer + p * planeSize;
      for (ptrdiff_t i = 0; i < planeSize; ++i) values[i] = static_cast<T>(differences[i]);
    });
  }
}

template <class T>
void DecodeBandResidual(const ResponseBlock& block, int rows, int cols, T* buffer) {
  static const char kWho[] = "ResponseBlockCoders::DecodeBandResidual";
  if (Empty(rows, cols)) return;
  CheckPlanesFillBody(kWho, block);
  const ptrdiff_t planeSize = static_cast<ptrdiff_t>(rows) * cols;
  AdaptiveArithmeticCoder coder;
  for (int p = 0; p < block.Planes(); ++p) {
    uint32_t planeLength;
    const uint8_t* plane = block.Plane(p, planeLength);
    Checked(kWho, [&] {
      Calpeno::ByteReader head(plane, planeLength);
      const int32_t minimum = Narrow<T>(head.I32("minimum"));
      const int32_t maximum = Narrow<T>(head.I32("maximum"));
      const uint32_t length = head.U32("stream length");
      const uint8_t* stream = Stream(kWho, plane, planeLength, kBandResidualHead, length);
      CheckPlaneEnds(kWho, kBandResidualHead + uint64_t(length), planeLength);
      ArithmeticBand(kWho, minimum, maximum, 1).Decode(coder, stream, length, buffer + p * planeSize, rows, cols, cols);
    });
  }
}

namespace {

// The value a quantised block of v at step s (above 1) decodes to.
template <class T>
T Rounded(int32_t v, int s) {
  const int32_t index = static_cast<int32_t>((static_cast<int64_t>(v) + s / 2) / s);
  return static_cast<T>(static_cast<int32_t>(static_cast<uint32_t>(s) * static_cast<uint32_t>(index)));
}

}  // namespace

template <class T>
void RoundToStep(T* values, size_t count, int step) {
  if (step < 2 || count == 0) return;
  // 16-bit values through a table of every value's rounding (made once per
  // call: 65,536 divisions instead of one per coefficient).
  std::vector<int16_t> table;
  if constexpr (sizeof(T) == 2) {
    table.resize(65536);
    for (int32_t v = -32768; v <= 32767; ++v) table[size_t(v + 32768)] = Rounded<int16_t>(v, step);
  }
  auto round = [&](size_t first, size_t last) {
    if constexpr (sizeof(T) == 2) {
      const int16_t* t = table.data() + 32768;
      for (size_t i = first; i < last; ++i) values[i] = t[values[i]];
    } else {
      for (size_t i = first; i < last; ++i) values[i] = Rounded<T>(values[i], step);
    }
  };
  constexpr size_t kPiece = size_t(1) << 18;
  const size_t pieces = (count + kPiece - 1) / kPiece;
  if (pieces <= 1) {
    round(0, count);
    return;
  }
  DecodeTaskThreadpool::Instance()->Run(static_cast<int>(std::min<size_t>(pieces, 1 << 20)), [&](int first, int last) {
    for (int k = first; k < last; ++k) round(size_t(k) * kPiece, std::min(count, size_t(k + 1) * kPiece));
  });
}

#define SA_DEFINE_RESPONSE_CODERS(T)                                                            \
  template void DecodeGroup<T>(const ResponseBlock&, int, int, T*);                              \
  template void DecodeRaw<T>(const ResponseBlock&, int, int, T*);                                \
  template void DecodePrefix<T>(const ResponseBlock&, int, int, T*);                             \
  template void DecodeQuantised<T>(const ResponseBlock&, int, int, int, T*);                     \
  template void DecodeBandGroup<T>(const ResponseBlock&, int, int, T*);                          \
  template void DecodeQuantisedBand<T>(const ResponseBlock&, int, int, int, T*);                 \
  template void DecodeBandResidual<T>(const ResponseBlock&, int, int, T*);                       \
  template void RoundToStep<T>(T*, size_t, int);
SA_DEFINE_RESPONSE_CODERS(int16_t)
SA_DEFINE_RESPONSE_CODERS(int32_t)
#undef SA_DEFINE_RESPONSE_CODERS

}  // namespace ResponseBlockCoders
