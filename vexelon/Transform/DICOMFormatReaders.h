// Encapsulated pixel data as the DICOM readers see it: the item framing
// around each frame (Basic Offset Table, fragments) and RLE Lossless
// decoding of a frame's fragment.
//
// Everything read from the file is bounded by the file itself: a table or
// fragment length that runs past the end of the file, a frame index beyond
// the offset table, RLE segment offsets outside the fragment and segments
// that end before they have produced their bytes are all refused (-1).
//
// The readers (monochrome, palette colour, colour) hold the file handle, the
// pixel data start (file offset of the first item header) and the frame
// index; EncapsulatedCursor carries that state between calls. One thread at
// a time per cursor.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "vexelon/VexelonExport.h"

namespace DICOMEncapsulated {

constexpr uint32_t kItemTag = 0xE000FFFEu;       // (FFFE,E000) as read little-endian
constexpr uint32_t kSequenceDelimiter = 0xE0DDFFFEu;  // (FFFE,E0DD)

struct EncapsulatedCursor {
  int64_t pixelDataStart = 0;  // file offset of the first item header
  bool noOffsetTable = false;  // set once an empty offset table was found
  bool multiFrame = false;
  uint32_t frame = 0;
};

// Reads the fragment of the cursor's frame into fragment. With an offset
// table the table is read on every call and the file jumps to the frame's
// offset; with an empty table a multi-frame cursor walks one fragment per
// frame, moving its pixel data start past each fragment it reads.
// Returns 1, or -1 on a short read, a failed seek, a frame beyond the
// table, a header that is not an item, or a length past the end of file.
VEXELON_EXPORT int ReadFrameFragment(std::FILE* file, EncapsulatedCursor& cursor,
                                     std::vector<uint8_t>& fragment);

// Number of segments in an RLE fragment's header, or -1 when the header
// does not fit in the fragment, names more than 15 segments, or its offsets
// are not increasing within the fragment.
VEXELON_EXPORT int RLESegmentCount(const uint8_t* fragment, size_t length);

// Decodes PackBits segment `segment` into out[0], out[stride], ... until
// count bytes were produced; a run beyond count stops at count. The segment
// ends at the next segment's offset or the end of the fragment. Returns
// false when the header is malformed or the segment ends too early.
VEXELON_EXPORT bool DecodeRLESegment(const uint8_t* fragment, size_t length, int segment,
                                     uint8_t* out, size_t count, size_t stride);

// Decodes a whole RLE frame of samplesPerPixel planes of bytesPerSample-byte
// samples: plane after plane, each sample stored little-endian. Returns
// false when the segment count is not samplesPerPixel * bytesPerSample or a
// segment cannot be decoded.
VEXELON_EXPORT bool DecodeRLEFrame(const uint8_t* fragment, size_t length, uint32_t rows,
                                   uint32_t columns, unsigned samplesPerPixel,
                                   unsigned bytesPerSample, std::vector<uint8_t>& out);

// The three RLE layouts of the readers, each into out (1 or -1):
// single plane (monochrome, palette colour) of 8-bit (1 segment) or 16-bit
// samples (2 segments, high byte first, stored as host 16-bit values);
// 4:4:4 colour (3 segments, one plane each); 4:2:2 colour (Y then Cb, Cr of
// rows * columns / 2 bytes each).
VEXELON_EXPORT int ReadSinglePlaneRLEData(const std::vector<uint8_t>& fragment, uint32_t rows,
                                          uint32_t columns, unsigned roundedDepth,
                                          std::vector<uint8_t>& out);
VEXELON_EXPORT int Read444RLEData(const std::vector<uint8_t>& fragment, uint32_t rows,
                                  uint32_t columns, std::vector<uint8_t>& out);
VEXELON_EXPORT int Read422RLEData(const std::vector<uint8_t>& fragment, uint32_t rows,
                                  uint32_t columns, std::vector<uint8_t>& out);

}  // namespace DICOMEncapsulated
