// A modality LUT that can be undone exactly.
//
// A monochrome image with a Modality LUT Sequence is coded as the LUT's
// output values, yet its stored pixel data must be rebuilt bit for bit.
// Several stored values usually share one output value, so ApplyLUT also
// records, for every pixel, the rank of its stored value among those sharing
// its output (the inversion map). The codec keeps the map with the coded
// image; after decoding, the LUT gets the map and the data extrema back and
// ApplyInverseLUT turns every (output value, rank) into the stored value.
//
// Coding:     construct, ApplyLUT, ExtractInversionMap.
// Rebuilding: construct from the same LUT, SetInversionMap, SetDataExtrema,
//             InvertLUT(false), ApplyInverseLUT.
//
// Lookup of a stored value v: entry 0 below the first mapped value,
// otherwise the entry of min(v, last mapped value). A LUT without entries
// maps everything to 0. One image, one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "basekit/Base/SmartPtr.h"
#include "vexelon/VexelonExport.h"

class VEXELON_EXPORT VexelonDICOMLUT {
 public:
  // One rank per pixel, in row order; allocated with new[].
  typedef Calpeno::auto_ptr<int16_t, Calpeno::ArrayDelete<int16_t>> InversionMap;

  // entryCount and firstMapped come from the LUT Descriptor (entry count 0
  // means 65536); bitsPerEntry is not used. The first form takes the list of
  // entries; the second copies entryCount entries from `entries`.
  VexelonDICOMLUT(int entryCount, short firstMapped, int bitsPerEntry,
                  std::vector<uint16_t> entries);
  VexelonDICOMLUT(int entryCount, short firstMapped, int bitsPerEntry, const uint16_t* entries);
  // The same with the first mapped value as the descriptor gives it, with
  // its sign: -32768 to 32767 for signed stored values, 0 to 65535 for
  // unsigned ones (a 16-bit form would take 32768 and above for negative
  // values and map every stored value past the LUT's start).
  VexelonDICOMLUT(int entryCount, int32_t firstMapped, int bitsPerEntry,
                  std::vector<uint16_t> entries);
  VexelonDICOMLUT(int entryCount, int32_t firstMapped, int bitsPerEntry, const uint16_t* entries);

  // Copying takes the entries and the inversion map over from the source,
  // which no longer holds them (it maps everything to 0 afterwards), and
  // copies everything else.
  VexelonDICOMLUT(VexelonDICOMLUT& source);
  VexelonDICOMLUT(VexelonDICOMLUT&& source);
  VexelonDICOMLUT& operator=(VexelonDICOMLUT& source);
  VexelonDICOMLUT& operator=(VexelonDICOMLUT&& source);
  ~VexelonDICOMLUT();

  // Maps rows x columns values (rows `stride` values apart) in place and
  // builds a new inversion map; records the values' minimum and maximum as
  // the data extrema. Throws std::runtime_error, leaving the LUT and the
  // values unchanged, when the values span more than 65536 stored values.
  void ApplyLUT(int32_t* values, int rows, int columns, int stride);

  // Lists, for every output value, the stored values from data minimum to
  // data maximum that give it, in increasing order (a stored value's rank is
  // its position there); with buildForwardTable also the (output, rank) of
  // every stored value. Throws std::runtime_error when the extrema span more
  // than 65536 values.
  void InvertLUT(bool buildForwardTable);

  // Maps output values back to stored values in place, pixel k taking the
  // rank inversion map[k]. The 32-bit form gives the stored value as a
  // signed 16-bit value; the 16-bit form as it is. An output value or rank
  // that the lists do not hold (a map or extrema not from this LUT's coding
  // pass) takes the output's first stored value, or stays as it is when no
  // stored value gives it; such pixels are logged.
  void ApplyInverseLUT(int32_t* values, int rows, int columns, int stride) const;
  void ApplyInverseLUT(uint16_t* values, int rows, int columns, int stride) const;

  // Hands the map over with the data extrema; the LUT holds none afterwards
  // (a second call returns an empty map).
  InversionMap ExtractInversionMap(int& dataMinimum, int& dataMaximum);

  // Takes ownership of a map of rows x columns ranks (new[]), releasing the
  // one held; null leaves the LUT without a map.
  void SetInversionMap(int16_t* map);
  void SetInversionMap(InversionMap map);
  void SetDataExtrema(int minimum, int maximum);
  void GetDataExtrema(int& minimum, int& maximum) const {
    minimum = dataMinimum_;
    maximum = dataMaximum_;
  }
  uint16_t MaxLUTMapValue() const { return largestEntry_; }

 private:
  uint16_t Lookup(int32_t value) const;
  template <class Value, class Store>
  void Invert(Value* values, int rows, int columns, int stride, Store store) const;
  void TakeOver(VexelonDICOMLUT& source);

  std::vector<uint16_t> entries_;
  int32_t dataMinimum_;
  int32_t dataMaximum_;
  int32_t firstMapped_;  // -32768 to 65535: signed or unsigned as the descriptor says
  int32_t lastMapped_;   // first + count - 1 reaches 65535 + first: wider than 16 bits
  uint16_t largestEntry_;
  std::map<uint16_t, std::vector<uint16_t>> inputLists_;
  InversionMap inversionMap_;
  std::vector<std::pair<uint16_t, uint16_t>> forwardTable_;
};
