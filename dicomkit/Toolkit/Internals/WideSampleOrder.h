// Native pixel samples wider than 16 bits keep their values when DCMTK
// writes a data set in the other byte order (a message sent, a file written).
//
// DCMTK holds native pixel data of VR OW as 16-bit words and, when a write
// changes the byte order, swaps each word alone: a sample of 32 or 64 bits
// then comes out with its words in the wrong order (1,249,000 as
// 250,085,395). While a `WideSampleOrder` lives, the words of each such
// sample are reversed, so that DCMTK's swap becomes one by the sample's real
// width; it puts them back when it goes. Other wide values (OF, OD, OL, FL,
// FD) DCMTK swaps by their width itself.
//
// `from` is the byte order the pixel value was read in, `to` the one it is
// written in; nothing is done when either is unknown or encapsulated, or
// when both have the same byte order. The data set must not be written
// elsewhere, or changed, while the object lives (the caller holds it alone).
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
#include <cstddef>

namespace Toolkit {

class WideSampleOrder {
 public:
  WideSampleOrder(DcmDataset& dataset, E_TransferSyntax from, E_TransferSyntax to) {
    if (from == EXS_Unknown || to == EXS_Unknown) return;
    const DcmXfer source(from), target(to);
    if (source.isEncapsulated() || target.isEncapsulated() || source.getByteOrder() == target.getByteOrder()) return;
    Uint16 bitsAllocated = 0;
    DcmElement* pixels = nullptr;
    if (dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated).bad() || bitsAllocated <= 16 ||
        bitsAllocated % 16 != 0 || dataset.findAndGetElement(DCM_PixelData, pixels).bad() || !pixels ||
        pixels->getVR() != EVR_OW)
      return;
    Uint16* words = nullptr;
    if (pixels->getUint16Array(words).bad() || !words) return;
    words_ = words;
    wordsPerSample_ = bitsAllocated / 16;
    count_ = pixels->getLength() / 2;
    Reverse();
  }
  ~WideSampleOrder() { Reverse(); }
  WideSampleOrder(const WideSampleOrder&) = delete;
  WideSampleOrder& operator=(const WideSampleOrder&) = delete;

 private:
  void Reverse() {
    for (size_t at = 0; words_ && at + wordsPerSample_ <= count_; at += wordsPerSample_)
      std::reverse(words_ + at, words_ + at + wordsPerSample_);
  }

  Uint16* words_ = nullptr;
  size_t count_ = 0;
  size_t wordsPerSample_ = 0;
};

}  // namespace Toolkit
