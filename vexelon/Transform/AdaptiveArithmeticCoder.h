// Adaptive arithmetic coder of the modality-LUT inversion map.
//
// The classic adaptive coder with 16-bit code values and a maximum total
// count of 0x3FFF: a model of N + 1 indices over the values low .. high,
// kept in frequency order, updated after every symbol by encoder and decoder
// alike. Bits go through the codec's bit streams (least significant bit of
// each byte first); the decoder's value register takes the first bit read
// as its most significant bit.
//
// The inversion map is coded in tiles of at most 256 x 256 signed 16-bit
// values: lo and hi of the tile as sign and 15-bit magnitude, then (when lo
// differs from hi) every value of the tile in row order.
//
// A model is only sound while its starting total N + 1 stays within
// 0x3FFF; wider tiles would make the interval collapse and the coder loop
// for ever. The encoder refuses such tiles (and tiles holding -32768, which
// the 15-bit magnitude cannot carry) so that its caller can fall back to the
// raw map; the decoder refuses them with CorruptDataStream.
//
// One object is reused tile after tile; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vexelon/Transform/BitStream.h"
#include "vexelon/VexelonExport.h"

class VEXELON_EXPORT AdaptiveArithmeticCoder {
 public:
  static constexpr uint32_t MAX_TOTAL = 0x3FFF;
  static constexpr int TILE_SIDE = 256;

  AdaptiveArithmeticCoder();
  AdaptiveArithmeticCoder(const AdaptiveArithmeticCoder&) = delete;
  AdaptiveArithmeticCoder& operator=(const AdaptiveArithmeticCoder&) = delete;

  // --- the model ---
  // A fresh model for the values low .. high (every count 1); tables grow
  // only when a model needs more room. Throws std::invalid_argument when
  // high < low.
  void StartModel(int32_t lowValue, int32_t highValue);
  // Frees the tables: the next StartModel allocates them anew.
  void FreeModel();
  // The model index of a value of the current model, and back.
  int32_t SymbolToIndex(int32_t value) const { return m_symbolToIndex[value - m_lowValue]; }
  int32_t IndexToSymbol(int32_t index) const { return m_indexToSymbol[index] + m_lowValue; }
  void UpdateModel(int32_t index);
  uint32_t TotalCount() const { return m_cumulative.empty() ? 0 : m_cumulative[0]; }
  int32_t Capacity() const { return m_capacity; }

  // --- encoding into [out, out + room) ---
  void StartEncoding(uint8_t* out, uint32_t room);
  void EncodeSymbol(int32_t index);
  // Writes the closing bits and flushes; returns the bytes written.
  uint32_t FinishEncoding();

  // --- decoding from [data, data + length) ---
  void StartDecoding(const uint8_t* data, uint32_t length);
  int32_t DecodeSymbol();

  // --- modality-LUT tiles ---
  // Whether a tile of values can be arithmetic coded: its range fits the
  // model and no value is -32768.
  static bool CanEncodeTile(const int16_t* values, int rows, int cols, ptrdiff_t stride);
  // Codes one tile; returns its byte count. Throws std::invalid_argument for
  // a tile CanEncodeTile refuses and OutputBitStreamOverflow when room is short.
  uint32_t EncodeModalityLUTTile(const int16_t* values, int rows, int cols, ptrdiff_t stride, uint8_t* out,
                                 uint32_t room);
  // Decodes one tile of `length` bytes; CorruptDataStream for a tile no
  // encoder could write or data that runs out.
  void DecodeModalityLUTTile(const uint8_t* data, uint32_t length, int16_t* values, int rows, int cols,
                             ptrdiff_t stride);

 private:
  void OutputBit(uint32_t bit);

  std::vector<int32_t> m_symbolToIndex;
  std::vector<int32_t> m_indexToSymbol;
  std::vector<uint32_t> m_cumulative;
  std::vector<uint32_t> m_counts;
  int32_t m_lowValue = 0;
  int32_t m_highValue = 0;
  int32_t m_valueCount = 0;
  int32_t m_lastIndex = 0;
  int32_t m_capacity = 0;
  uint32_t m_low = 0;
  uint32_t m_high = 0xFFFF;
  uint32_t m_value = 0;
  int32_t m_pendingBits = 0;
  OutputBitStream m_writer;
  uint8_t* m_writerStart = nullptr;
  InputBitStream m_reader;
};

// The modality-LUT inversion map (rows x cols signed 16-bit values in row
// order) as the arithmetic-coded tiles of the coded modality-LUT field: tiles
// of 256 x 256 in row order of tiles, each a u32 byte count and its bytes.
namespace ModalityLUTMap {

// Whether every tile of the map can be arithmetic coded; when not, the field
// is written with the raw coder.
VEXELON_EXPORT bool CanEncodeTiles(const int16_t* map, int rows, int cols);
// Writes the tiles into [out, out + room); returns the bytes written.
// OutputBitStreamOverflow when room is short; std::invalid_argument when a
// tile cannot be coded.
VEXELON_EXPORT uint32_t EncodeTiles(AdaptiveArithmeticCoder& coder, const int16_t* map, int rows, int cols,
                                    uint8_t* out, uint32_t room);
// Reads the tiles of [data, data + length) into the map; CorruptDataStream
// when a count or a tile runs past the data or a tile is damaged.
VEXELON_EXPORT void DecodeTiles(AdaptiveArithmeticCoder& coder, const uint8_t* data, size_t length, int16_t* map,
                                int rows, int cols);

}  // namespace ModalityLUTMap
