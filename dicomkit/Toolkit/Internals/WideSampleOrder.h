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
// `from` is the syntax the pixel value was read in, `to` the one it is
// written in (or encoded into). The words of a native value stand in the
// order of the syntax it was read in; a value DCMTK decoded from an
// encapsulated one holds whole samples in the machine's own order, and the
// encoders of the encapsulated syntaxes take whole samples in that order
// too. The words are reversed when these two orders differ: so a 32-bit
// value read from RLE data and sent in big endian, or a big-endian value
// encoded into RLE, keeps its samples. Nothing is done when either syntax is
// unknown, or for a value held encapsulated only. A value pulled from a data
// call-back as it is sent (PulledData.h) has its words reversed as it is
// pulled, piece by piece, and is never loaded whole. The data set must not be
// written elsewhere, or changed, while the object lives (the caller holds
// it alone); around an encoding, the object must live across
// `chooseRepresentation`, and around a decoding be made after it.
#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <algorithm>
#include <cstddef>

#include "dicomkit/Toolkit/Internals/PulledData.h"

namespace Toolkit {

class WideSampleOrder {
 public:
  WideSampleOrder(DcmDataset& dataset, E_TransferSyntax from, E_TransferSyntax to) {
    if (from == EXS_Unknown || to == EXS_Unknown) return;
    if (HeldOrder(from) == HeldOrder(to)) return;
    Uint16 bitsAllocated = 0;
    DcmElement* pixels = nullptr;
    if (dataset.findAndGetUint16(DCM_BitsAllocated, bitsAllocated).bad() || bitsAllocated <= 16 ||
        bitsAllocated % 16 != 0 || dataset.findAndGetElement(DCM_PixelData, pixels).bad() || !pixels ||
        pixels->getVR() != EVR_OW)
      return;
    // A value pulled from a data call-back as it is sent has its words
    // reversed piece by piece as they are pulled: it is never loaded whole.
    if (PulledPixelData::ReverseWords(*pixels, bitsAllocated / 16)) {
      pulled_ = pixels;
      return;
    }
    // A value held encapsulated only has no native words to reverse.
    DcmPixelData* data = dynamic_cast<DcmPixelData*>(pixels);
    if (data && !data->hasRepresentation(EXS_LittleEndianExplicit)) return;
    Uint16* words = nullptr;
    if (pixels->getUint16Array(words).bad() || !words) return;
    words_ = words;
    wordsPerSample_ = bitsAllocated / 16;
    count_ = pixels->getLength() / 2;
    Reverse();
  }
  ~WideSampleOrder() {
    if (pulled_) PulledPixelData::ReverseWords(*pulled_, 1);
    Reverse();
  }
  WideSampleOrder(const WideSampleOrder&) = delete;
  WideSampleOrder& operator=(const WideSampleOrder&) = delete;

 private:
  // The order the words of a sample stand in, in memory, for a value in
  // (or bound for) `syntax`.
  static E_ByteOrder HeldOrder(E_TransferSyntax syntax) {
    const DcmXfer xfer(syntax);
    return xfer.isEncapsulated() ? gLocalByteOrder : xfer.getByteOrder();
  }

  void Reverse() {
    for (size_t at = 0; words_ && at + wordsPerSample_ <= count_; at += wordsPerSample_)
      std::reverse(words_ + at, words_ + at + wordsPerSample_);
  }

  DcmElement* pulled_ = nullptr;
  Uint16* words_ = nullptr;
  size_t count_ = 0;
  size_t wordsPerSample_ = 0;
};

}  // namespace Toolkit
