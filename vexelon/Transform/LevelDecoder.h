// Decoding a coded image level by level into planes the caller owns, as the
// pixel interfaces, the example and the tests do: the LL band first, then
// the detail levels from the coarsest (L) to the finest (1), each one making
// the picture sharper, then the inverse transform.
//
// SubbandLayout says where each band lies in the canonical buffer of an
// image (the geometry the managers use: BufferExtent rows and columns per
// plane, planes one after another); PlaneSet names such a buffer for the
// level decoders and the coders. LevelDecoder checks the coded image once,
// the way the decoders do, picks the wavelet its version names, and walks
// the records through the static level decoders of DynamicDecodeMgr, which
// stay the entry points with their own signatures.
//
// A LevelDecoder reads the caller's bytes in place (they must outlive it)
// and belongs to one thread at a time. Faults in the data throw
// CorruptDataStream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexelon/Transform/PlaneSet.h"
#include "vexelon/Transform/VqkImageHeader.h"
#include "vexelon/VexelonExport.h"

// Where the bands of an image of rows x cols with `levels` wavelet levels lie
// in its canonical buffer.
struct VEXELON_EXPORT SubbandLayout {
  int rows = 0;
  int cols = 0;
  int levels = 0;
  int planes = 1;
  int bufRows = 0;  // CommonCodecMgr::BufferExtent(rows, levels)
  int bufCols = 0;

  SubbandLayout() = default;
  SubbandLayout(int rows, int cols, int levels, int planes);
  // The layout of a coded image whose header passed CheckCodedImage.
  static SubbandLayout Of(const VqkImageHeader& header);

  ptrdiff_t PlaneDistance() const { return static_cast<ptrdiff_t>(bufRows) * bufCols; }
  // Values of the whole buffer (every plane).
  size_t Values() const { return static_cast<size_t>(PlaneDistance()) * static_cast<size_t>(planes); }
  // Rows and columns of the bands at level s (the LL band is level L).
  int BandRows(int s) const;
  int BandCols(int s) const;
  // Offsets within a plane of the detail subbands of level s (1 .. L); the
  // LL band starts at 0.
  ptrdiff_t LH(int s) const { return bufCols >> s; }
  ptrdiff_t HL(int s) const { return static_cast<ptrdiff_t>(bufRows >> s) * bufCols; }
  ptrdiff_t HH(int s) const { return HL(s) + LH(s); }
  // A buffer of this layout starting at base.
  template <class T>
  PlaneSet<T> Planes(T* base) const {
    return PlaneSet<T>{base, bufCols, PlaneDistance(), planes};
  }
};

class VEXELON_EXPORT LevelDecoder {
 public:
  // Checks the coded image as the decoders do; CorruptDataStream names the
  // first fault.
  LevelDecoder(const uint8_t* data, size_t length);

  const VqkImageHeader& Header() const { return header_; }
  const SubbandLayout& Layout() const { return layout_; }

  // The record decoded next: L + 1 for the LL band, then L, ..., 1; 0 once
  // every record is decoded.
  int NextLevel() const { return next_; }
  // Decodes that record into planes laid out as Layout() says and answers
  // which it was. Planes of 16 bits hold images whose coefficient bit depth
  // is 17 or less.
  int DecodeNext(const PlaneSet<int32_t>& planes);
  int DecodeNext(const PlaneSet<int16_t>& planes);
  // Decodes every record still to come.
  void DecodeRemaining(const PlaneSet<int32_t>& planes);
  void DecodeRemaining(const PlaneSet<int16_t>& planes);
  // The inverse transform of every plane, with the wavelet of the image's
  // version (5/3 from 3.0 on, 10/2 before).
  void Synthesize(const PlaneSet<int32_t>& planes) const;
  void Synthesize(const PlaneSet<int16_t>& planes) const;

 private:
  template <class T>
  int Decode(const PlaneSet<T>& planes);
  template <class T>
  void Inverse(const PlaneSet<T>& planes) const;

  const uint8_t* data_;
  VqkImageHeader header_;
  SubbandLayout layout_;
  int side_ = 0;
  int next_ = 0;
};
