// Encapsulated pixel data as the DICOM readers see it: the item framing
// around each frame (Basic Offset Table, fragments), gathering the
// fragments of a frame into one stream, and RLE Lossless decoding of a
// frame's fragment. DICOMReader's operations on encapsulated data are built
// on these; they are free functions so that the fuzz targets and the tests
// can drive them over any bytes.
//
// Everything read from the file is bounded by the file itself: a table or
// fragment length that runs past the end of the file, a frame index beyond
// the offset table, an offset table that does not increase, a header that is
// neither an item nor the sequence end, RLE segment offsets outside the
// fragment and segments that end before they have produced their bytes are
// all refused (-1). A frame's stream is never kept short: either every
// fragment of the frame is read or the call fails.
//
// The readers hold the file handle, the pixel data start (file offset of the
// first item header) and the frame index; EncapsulatedCursor carries that
// state between calls. One thread at a time per cursor.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "vexelon/VexelonExport.h"

namespace DICOMEncapsulated {

constexpr uint32_t kItemTag = 0xE000FFFEu;            // (FFFE,E000) as read little-endian
constexpr uint32_t kSequenceDelimiter = 0xE0DDFFFEu;  // (FFFE,E0DD)
// The stored-stream layout in which a kept JPEG or JPEG 2000 stream travels
// between the readers, the coder and the writers: the reserved coded-image
// header (zeros), the stream length (u32 little-endian), then the stream.
constexpr uint32_t kStreamLengthAt = 104;
constexpr uint32_t kStreamAt = 108;
// The largest stream a kept image can hold: its length is stored in 32 bits
// after the bytes before kStreamAt.
constexpr uint64_t kMaxStreamLength = 0xFFFFFFFFull - kStreamAt;

struct EncapsulatedCursor {
  int64_t pixelDataStart = 0;  // file offset of the first item header
  bool noOffsetTable = false;  // set once an empty offset table was found
  bool multiFrame = false;     // Number of Frames is present
  uint32_t frames = 0;         // its value (0 when absent or unknown)
  uint32_t frame = 0;          // refused when the image has no such frame
};

// The file's size in bytes (the position is kept), or -1.
VEXELON_EXPORT int64_t FileSize(std::FILE* file);

// Reads the fragment of the cursor's frame into fragment: framing with one
// fragment per frame, as RLE data has. With an offset table the table is read
// on every call and the file jumps to the frame's offset; with an empty table
// a multi-frame cursor walks one fragment per frame, moving its pixel data
// start past each fragment it reads. Returns 1, or -1 on a short read, a
// failed seek, a frame beyond the table, a header that is not an item, or a
// length past the end of file.
VEXELON_EXPORT int ReadFrameFragment(std::FILE* file, EncapsulatedCursor& cursor,
                                     std::vector<uint8_t>& fragment);

// Reads every fragment of the cursor's frame, their data joined into stream:
// with an offset table, from the frame's offset up to the next frame's (the
// last frame up to the sequence end); without one, a single-frame image (or
// one whose Number of Frames is 1) up to the sequence end, and a multi-frame
// image frame after frame, moving the pixel data start past each frame: a
// frame ends with the fragment that ends with the codestream's end marker
// (FF D9, perhaps with one pad byte), before a fragment that opens a new
// codestream (FF D8, or FF 4F FF 51), or at the sequence end.
// `end` receives the file position after the frame's last fragment. When a
// length runs past the end of the file, `pastEnd` (when given) receives the
// end that length claims and the call fails. Returns 1 or -1 (also for a
// frame without any fragment, and for a frame whose fragments cross the next
// frame's offset).
VEXELON_EXPORT int ReadFrameStream(std::FILE* file, EncapsulatedCursor& cursor,
                                   std::vector<uint8_t>& stream, int64_t& end,
                                   int64_t* pastEnd = nullptr);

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

// The three RLE layouts of the readers, each into out (1 or -1), logging an
// unexpected segment count as a warning:
// - single plane (monochrome, palette colour), out of rows x columns x
//   (roundedDepth / 8) bytes: 8-bit samples (1 segment) or 16-bit samples
//   (2 segments, high byte first, stored as host 16-bit values);
// - 4:4:4 colour, out of rows x columns x 3 bytes: 3 segments, one plane each;
// - 4:2:2 colour, out of rows x columns x 2 bytes: Y, then Cb and Cr of
//   rows x columns / 2 bytes each.
VEXELON_EXPORT int DecodeSinglePlaneRLE(const uint8_t* fragment, size_t length, uint32_t rows,
                                        uint32_t columns, unsigned roundedDepth, uint8_t* out);
VEXELON_EXPORT int Decode444RLE(const uint8_t* fragment, size_t length, uint32_t rows,
                                uint32_t columns, uint8_t* out);
VEXELON_EXPORT int Decode422RLE(const uint8_t* fragment, size_t length, uint32_t rows,
                                uint32_t columns, uint8_t* out);

}  // namespace DICOMEncapsulated
