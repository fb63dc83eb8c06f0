/*
 * Turns palette indices into red, green and blue values and colours back into indices.
 * DecodePalette reads each channel's descriptor and data into a table, and ApplyPalette looks
 * indices up in the three tables, limiting those out of range to the nearest end. The way back
 * uses a map from a packed colour to an index, which InvertPalette fills from the decoded tables,
 * so the order is DecodePalette, InvertPalette, ApplyInversePalette. Decoding again empties the
 * map, and InvertPalette must then be run again. Colours that several indices share come back as
 * one of those indices, so the way back is exact just for palettes without repeats.
 */
#include "vexelon/Transform/VexelonDICOMPalette.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/Log.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/Transform/DICOMTagKeys.h"

namespace {

const int32_t kLargestPaletteCount = 65536;

// A descriptor value as a decimal integer: surrounding spaces and NUL padding
// are ignored, anything else makes the value unusable.
bool ParseDescriptorValue(const ACE_CString& text, int32_t& value) {
  // The explicit lengths here and in the search sets keep NUL characters in the strings; a plain C
  // string would end at the first one and the padding would never be matched.
  std::string digits(text.c_str(), text.length());
  const std::size_t begin = digits.find_first_not_of(std::string(" \t\0", 3));
  if (begin == std::string::npos) return false;
  const std::size_t end = digits.find_last_not_of(std::string(" \t\0", 3));
  digits = digits.substr(begin, end - begin + 1);
  // strtol reports overflow through errno but does not reset it on success, so an old error would
  // otherwise reject a good value. Comparing the stop position with the end rejects text such as
  // "12a", of which strtol reads only the start.
  errno = 0;
  char* stop = nullptr;
  const long parsed = std::strtol(digits.c_str(), &stop, 10);
  if (errno != 0 || stop != digits.c_str() + digits.size()) return false;
  // long is 64 bits wide on some platforms, so a value can pass strtol and still not fit.
  if (parsed < INT32_MIN || parsed > INT32_MAX) return false;
  value = static_cast<int32_t>(parsed);
  return true;
}

}  // namespace

// With first mapped value 100 and three entries, 98 gives entry 0, 101 gives entry 1 and 200 gives
// entry 2. The subtraction is done in 64 bits so that it cannot overflow for 32-bit inputs. A
// channel without a table gives 0.
int16_t VexelonDICOMPalette::Channel::Entry(int64_t value) const {
  if (table.empty()) return 0;
  int64_t index = value - firstMapped;
  if (index < 0) index = 0;
  const int64_t last = static_cast<int64_t>(table.size()) - 1;
  if (index > last) index = last;
  return table[static_cast<std::size_t>(index)];
}

VexelonDICOMPalette::VexelonDICOMPalette() = default;
VexelonDICOMPalette::~VexelonDICOMPalette() = default;
VexelonDICOMPalette::VexelonDICOMPalette(const VexelonDICOMPalette& other) = default;
VexelonDICOMPalette& VexelonDICOMPalette::operator=(const VexelonDICOMPalette& other) = default;

// The colour map is not touched here; whoever replaces the tables has to clear it too.
void VexelonDICOMPalette::ClearPalette() {
  red_ = Channel();
  green_ = Channel();
  blue_ = Channel();
}

// Returns 0 on success and -1 on failure, with a logged warning. The channel is written only after
// the last check, so a failure leaves it as it was.
int VexelonDICOMPalette::GetPaletteValues(const std::vector<ACE_CString>& descriptor,
                                          const std::vector<uint16_t>& data, Channel& channel) {
  if (descriptor.size() < 3) {
    CALPENO_LOG(LM_WARNING,
                "VexelonDICOMPalette::GetPaletteValues: the descriptor has %d values, 3 needed\n",
                static_cast<int>(descriptor.size()));
    return -1;
  }
  int32_t count = 0;
  int32_t firstMapped = 0;
  int32_t bits = 0;
  if (!ParseDescriptorValue(descriptor[0], count) ||
      !ParseDescriptorValue(descriptor[1], firstMapped) ||
      !ParseDescriptorValue(descriptor[2], bits)) {
    CALPENO_LOG(LM_WARNING,
                "VexelonDICOMPalette::GetPaletteValues: descriptor '%C\\%C\\%C' is not numeric\n",
                descriptor[0].c_str(), descriptor[1].c_str(), descriptor[2].c_str());
    return -1;
  }
  // The descriptor's 16-bit count cannot hold 65536 and writes it as 0.
  if (count == 0) count = kLargestPaletteCount;
  if (count < 0 || count > kLargestPaletteCount || bits < 1 || bits > 16) {
    CALPENO_LOG(LM_WARNING,
                "VexelonDICOMPalette::GetPaletteValues: descriptor entry count %d or bits %d "
                "out of range\n",
                count, bits);
    return -1;
  }
  // Entries of 8 bits or fewer may be stored one per word or, as the
  // standard has them, packed two to a word (low byte first): the data's
  // length tells which.
  const std::size_t entries = static_cast<std::size_t>(count);
  // Five 8-bit entries need (5 + 1) / 2 = 3 words when packed. Three or four words are therefore
  // read as packed, five or more as one entry per word, and two are too few. A packed word 0x2211
  // gives 0x11 for the even entry and 0x22 for the odd one.
  const bool packed = bits <= 8 && data.size() < entries && data.size() >= (entries + 1) / 2;
  if (data.size() < entries && !packed) {
    CALPENO_LOG(LM_WARNING,
                "VexelonDICOMPalette::GetPaletteValues: %d data words for %d entries\n",
                static_cast<int>(data.size()), count);
    return -1;
  }
  std::vector<int16_t> table(entries);
  // Wider entries keep their top 8 bits, so colours of 16 and of 8 bits end on the same scale: at
  // 16 bits 0xABCD becomes 0xAB, and at 12 bits 0x0FFF becomes 0xFF.
  const int shift = bits > 8 ? bits - 8 : 0;
  for (std::size_t k = 0; k < entries; ++k)
    table[k] = packed ? static_cast<int16_t>((data[k / 2] >> (8 * (k % 2))) & 0xFF)
                      : static_cast<int16_t>(data[k] >> shift);
  channel.firstMapped = firstMapped;
  channel.count = count;
  channel.table.swap(table);
  return 0;
}

void VexelonDICOMPalette::DecodePalette(const std::vector<ACE_CString>& redDescriptor,
                                        const std::vector<ACE_CString>& greenDescriptor,
                                        const std::vector<ACE_CString>& blueDescriptor,
                                        const std::vector<uint16_t>& redData,
                                        const std::vector<uint16_t>& greenData,
                                        const std::vector<uint16_t>& blueData) {
  ClearPalette();
  // A colour map built from earlier tables would turn colours into indices
  // of another palette.
  colourMap_.clear();
  // The first channel that fails ends the chain and the later ones stay empty, while those before
  // it keep their new tables. After the exception the palette may thus be partly filled and has to
  // be decoded again before use.
  if (GetPaletteValues(redDescriptor, redData, red_) != 0 ||
      GetPaletteValues(greenDescriptor, greenData, green_) != 0 ||
      GetPaletteValues(blueDescriptor, blueData, blue_) != 0)
    throw std::runtime_error("palette did not decode correctly");
}

void VexelonDICOMPalette::DecodePalette(const StudyDoc::XmlStudy& study) {
  using namespace DICOMTagKeys;
  // Both key arrays run red, green, blue; one index must name the same channel in each, and the
  // call below relies on that order.
  const char* const descriptorKeys[3] = {RedPaletteDescriptor, GreenPaletteDescriptor,
                                         BluePaletteDescriptor};
  const char* const dataKeys[3] = {RedPaletteData, GreenPaletteData, BluePaletteData};
  std::vector<ACE_CString> descriptors[3];
  std::vector<uint16_t> data[3];
  for (int channel = 0; channel < 3; ++channel) {
    StudyDoc::XmlStudy::getStringVectorFromTag(
        study.getSingletonTag(descriptorKeys[channel]),
        descriptors[channel]);
    StudyDoc::XmlStudy::getVectorFromEncodedTag(
        study.getSingletonTag(dataKeys[channel]), data[channel]);
  }
  DecodePalette(descriptors[0], descriptors[1], descriptors[2], data[0], data[1], data[2]);
}

// Each channel subtracts its own first mapped value, so one index may reach different positions in
// the three tables. The indices and the colours have separate strides, counted in elements, not
// bytes.
template <class Index, class Colour>
void VexelonDICOMPalette::ApplyChannels(const Index* indices, int rows, int columns,
                                        int indexStride, Colour* red, Colour* green,
                                        Colour* blue, int outputStride) const {
  for (int r = 0; r < rows; ++r) {
    const Index* in = indices + static_cast<std::ptrdiff_t>(r) * indexStride;
    const std::ptrdiff_t outRow = static_cast<std::ptrdiff_t>(r) * outputStride;
    for (int c = 0; c < columns; ++c) {
      const int64_t value = in[c];  // read before the red output may overwrite it
      red[outRow + c] = red_.Entry(value);
      green[outRow + c] = green_.Entry(value);
      blue[outRow + c] = blue_.Entry(value);
    }
  }
}

void VexelonDICOMPalette::ApplyPalette(const int16_t* indices, int rows, int columns,
                                       int indexStride, int16_t* red, int16_t* green,
                                       int16_t* blue, int outputStride) const {
  ApplyChannels(indices, rows, columns, indexStride, red, green, blue, outputStride);
}

void VexelonDICOMPalette::ApplyPalette(const int32_t* indices, int rows, int columns,
                                       int indexStride, int32_t* red, int32_t* green,
                                       int32_t* blue, int outputStride) const {
  ApplyChannels(indices, rows, columns, indexStride, red, green, blue, outputStride);
}

// Red 1, green 2, blue 3 give 0x010203. Keys are distinct while the colours lie in 0 to 255;
// beyond that they overlap, as green 256 gives the same key as red 1. The unsigned types keep the
// shifts well defined for negative values.
uint32_t VexelonDICOMPalette::ColourKey(int32_t red, int32_t green, int32_t blue) {
  // ((r << 8) | g) << 8 | b on the values as they are, in 32-bit two's complement.
  const uint32_t r = static_cast<uint32_t>(red);
  const uint32_t g = static_cast<uint32_t>(green);
  const uint32_t b = static_cast<uint32_t>(blue);
  return (((r << 8) | g) << 8) | b;
}

// The range runs from the lowest first mapped value to the highest end of the three channels: with
// red covering 0 to 3 and green and blue 2 to 5, it visits 0 to 5, and Entry limits the channels
// that do not reach that far. When a colour repeats, the later index overwrites the earlier, so
// the highest one stays.
void VexelonDICOMPalette::InvertPalette() {
  const int64_t first =
      std::min({red_.firstMapped, green_.firstMapped, blue_.firstMapped});
  const int64_t end = std::max({static_cast<int64_t>(red_.firstMapped) + red_.count,
                                static_cast<int64_t>(green_.firstMapped) + green_.count,
                                static_cast<int64_t>(blue_.firstMapped) + blue_.count});
  for (int64_t i = first; i < end; ++i)
    colourMap_[ColourKey(red_.Entry(i), green_.Entry(i), blue_.Entry(i))] =
        static_cast<uint16_t>(i);
}

// A colour the palette lacks gives 0, the same as a true index 0. Before InvertPalette has run,
// the map is empty and the answer is 0 for any colour.
uint16_t VexelonDICOMPalette::IndexOf(int32_t red, int32_t green, int32_t blue) const {
  const auto found = colourMap_.find(ColourKey(red, green, blue));
  return found == colourMap_.end() ? 0 : found->second;
}

void VexelonDICOMPalette::ApplyInversePalette(uint16_t* indices, int rows, int columns,
                                              int indexStride, const int16_t* red,
                                              const int16_t* green, const int16_t* blue,
                                              int colourStride) const {
  for (int r = 0; r < rows; ++r) {
    const std::ptrdiff_t inRow = static_cast<std::ptrdiff_t>(r) * colourStride;
    uint16_t* out = indices + static_cast<std::ptrdiff_t>(r) * indexStride;
    for (int c = 0; c < columns; ++c) {
      const uint16_t index = IndexOf(red[inRow + c], green[inRow + c], blue[inRow + c]);
      out[c] = index;
    }
  }
}

// The index is widened without a sign, so the 32-bit output holds 0 to 65535.
void VexelonDICOMPalette::ApplyInversePalette(int32_t* indices, int rows, int columns,
                                              int indexStride, const int32_t* red,
                                              const int32_t* green, const int32_t* blue,
                                              int colourStride) const {
  for (int r = 0; r < rows; ++r) {
    const std::ptrdiff_t inRow = static_cast<std::ptrdiff_t>(r) * colourStride;
    int32_t* out = indices + static_cast<std::ptrdiff_t>(r) * indexStride;
    for (int c = 0; c < columns; ++c) {
      const uint16_t index = IndexOf(red[inRow + c], green[inRow + c], blue[inRow + c]);
      out[c] = index;
    }
  }
}

// Compares the table entries directly and so works without InvertPalette. Two different indices
// that match here share one key in the colour map, which can give back at most one of them.
// Indices beyond the same end of the three tables match too, since Entry limits both to the same
// entry.
bool VexelonDICOMPalette::IndicesMapToSameVector(int i, int j) const {
  return red_.Entry(i) == red_.Entry(j) && green_.Entry(i) == green_.Entry(j) &&
         blue_.Entry(i) == blue_.Entry(j);
}
