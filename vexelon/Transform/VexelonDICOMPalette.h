// The red, green and blue lookup tables of a PALETTE COLOR image.
//
// The palette-colour reader maps every stored index to its colour through
// the tables (ApplyPalette); the palette-colour writer turns colours back
// into indices through a colour-to-index map built from the same tables
// (InvertPalette, ApplyInversePalette). Since two indices may share one
// colour, the encoder's inversion check asks IndicesMapToSameVector before
// it reports a rebuilt index that differs from the stored one.
//
// Each channel has a first mapped value f, an entry count n and a table of n
// entries; a value v selects the entry v - f, clamped to 0..n-1 (values below
// f take the first entry, values beyond the last take the last entry). A
// channel without a table gives 0 for every value.
//
// Copies are deep. One thread at a time; the const members may be called
// from several threads at once.
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <map>
#include <vector>

#include "vexelon/VexelonExport.h"

namespace StudyDoc {
class XmlStudy;
}

class VEXELON_EXPORT VexelonDICOMPalette {
 public:
  VexelonDICOMPalette();
  ~VexelonDICOMPalette();
  VexelonDICOMPalette(const VexelonDICOMPalette& other);
  VexelonDICOMPalette& operator=(const VexelonDICOMPalette& other);

  // Builds the three channels from the Palette Color Lookup Table
  // descriptors (entry count, first mapped value, bits per entry; count 0
  // means 65536) and data words. Entries of more than 8 bits are scaled to
  // 0..255 by dropping the low (bits - 8) bits. Releases the earlier tables
  // and colour map first. Throws std::runtime_error "palette did not decode
  // correctly" when a channel cannot be built; the channels decoded before
  // it are kept.
  void DecodePalette(const std::vector<ACE_CString>& redDescriptor,
                     const std::vector<ACE_CString>& greenDescriptor,
                     const std::vector<ACE_CString>& blueDescriptor,
                     const std::vector<uint16_t>& redData, const std::vector<uint16_t>& greenData,
                     const std::vector<uint16_t>& blueData);

  // The same from the image's Red, Green and Blue Palette Color Lookup
  // Table Descriptors (0028,1101..1103) and Data (0028,1201..1203) in the
  // study document. A missing attribute throws the study document's
  // exception ("No such Tag: ..."); a palette that does not decode throws as
  // above.
  void DecodePalette(const StudyDoc::XmlStudy& study);

  // Indices to colours, row by row (rows advance by indexStride values in
  // the input and by outputStride values in the outputs). The input and the
  // red output may be the same plane.
  void ApplyPalette(const int16_t* indices, int rows, int columns, int indexStride, int16_t* red,
                    int16_t* green, int16_t* blue, int outputStride) const;
  void ApplyPalette(const int32_t* indices, int rows, int columns, int indexStride, int32_t* red,
                    int32_t* green, int32_t* blue, int outputStride) const;

  // Builds the colour-to-index map over every index that some channel maps;
  // when several indices give one colour the largest wins.
  void InvertPalette();

  // Colours to indices through the colour map; a colour no index gives
  // becomes index 0. The index output may be the red input plane as long as
  // indexStride <= colourStride (each pixel is read before it is written).
  void ApplyInversePalette(uint16_t* indices, int rows, int columns, int indexStride,
                           const int16_t* red, const int16_t* green, const int16_t* blue,
                           int colourStride) const;
  void ApplyInversePalette(int32_t* indices, int rows, int columns, int indexStride,
                           const int32_t* red, const int32_t* green, const int32_t* blue,
                           int colourStride) const;

  // True when indices i and j select equal red, green and blue entries.
  bool IndicesMapToSameVector(int i, int j) const;

 private:
  struct Channel {
    int32_t firstMapped = 0;
    int32_t count = 0;
    std::vector<int16_t> table;

    int16_t Entry(int64_t value) const;
  };

  // 0 when the channel was built, -1 when the descriptor or data is unusable.
  static int GetPaletteValues(const std::vector<ACE_CString>& descriptor,
                              const std::vector<uint16_t>& data, Channel& channel);
  void ClearPalette();
  template <class Index, class Colour>
  void ApplyChannels(const Index* indices, int rows, int columns, int indexStride, Colour* red,
                     Colour* green, Colour* blue, int outputStride) const;
  static uint32_t ColourKey(int32_t red, int32_t green, int32_t blue);
  uint16_t IndexOf(int32_t red, int32_t green, int32_t blue) const;

  Channel red_;
  Channel green_;
  Channel blue_;
  std::map<uint32_t, uint16_t> colourMap_;
};
