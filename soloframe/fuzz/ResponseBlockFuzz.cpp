// Fuzz target of the servers' coefficient block decoders. The input is a
// 5-byte head (coder, sample width and planes, rows, columns, step) and the
// response bytes. Invariants: no crash, no undefined behaviour, no read or
// write outside the response and the buffer; damage raises CorruptDataStream
// and nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "soloframe/CoeffEngine/ResponseBlockCoders.h"
#include "vexelon/Transform/BitStream.h"

namespace ResponseBlockFuzz {

enum Coder { GROUP, OLD_GROUP, RAW, PREFIX, QUANTISED, RESIDUAL, BAND_GROUP, QUANTISED_BAND, BAND_RESIDUAL, CODERS };

// The head of an input: what the seed writer puts before a response.
inline std::vector<uint8_t> Head(Coder coder, bool wide, int planes, int rows, int cols, int step) {
  return {static_cast<uint8_t>(coder), static_cast<uint8_t>((wide ? 1 : 0) | ((planes - 1) << 1)),
          static_cast<uint8_t>(rows - 1), static_cast<uint8_t>(cols - 1), static_cast<uint8_t>(step - 1)};
}

template <class T>
void Decode(Coder coder, const ResponseBlock& block, int rows, int cols, int step) {
  using namespace ResponseBlockCoders;
  std::vector<T> buffer(static_cast<size_t>(block.Planes()) * rows * cols * 3);
  switch (coder) {
    case GROUP: return DecodeGroup(block, rows, cols, buffer.data());
    case OLD_GROUP:
      if constexpr (sizeof(T) == 2) DecodeOldGroup(block, rows, cols, buffer.data());
      return;
    case RAW: return DecodeRaw(block, rows, cols, buffer.data());
    case PREFIX: return DecodePrefix(block, rows, cols, buffer.data());
    case QUANTISED: return DecodeQuantised(block, rows, cols, step, buffer.data());
    case RESIDUAL: return DecodeResidual(block, rows, cols, buffer.data());
    case BAND_GROUP: return DecodeBandGroup(block, rows, cols, buffer.data());
    case QUANTISED_BAND: return DecodeQuantisedBand(block, rows, cols, step, buffer.data());
    default: return DecodeBandResidual(block, rows, cols, buffer.data());
  }
}

inline void Run(const uint8_t* data, size_t size) {
  if (size < 5) return;
  const Coder coder = static_cast<Coder>(data[0] % CODERS);
  const bool wide = data[1] & 1;
  const int planes = 1 + (data[1] >> 1) % 3;
  const int rows = 1 + data[2] % 64, cols = 1 + data[3] % 64, step = 1 + data[4];
  const bool tagged = coder == GROUP || coder == RAW || coder == PREFIX;
  try {
    const ResponseBlock block(data + 5, size - 5, planes, tagged);
    if (wide)
      Decode<int32_t>(coder, block, rows, cols, step);
    else
      Decode<int16_t>(coder, block, rows, cols, step);
  } catch (const CorruptDataStream&) {
  }
}

}  // namespace ResponseBlockFuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ResponseBlockFuzz::Run(data, size);
  return 0;
}
