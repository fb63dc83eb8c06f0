// JPGDecoder: the one entry through which the DICOM pixel readers decode
// the JPEG and JPEG 2000 streams they do not keep unchanged.
//
// A stream is recognised by its first bytes (leading zero 16-bit words are
// skipped, at most eight): FF 4F FF 51 is a JPEG 2000 code stream, FF D8 FF
// E0 a JPEG stream with an APP0 marker; anything else is taken for what the
// caller's JPEG 2000 flag says. JPEG streams are decoded with libjpeg-turbo
// (8-bit lossy processes) or DCMTK's IJG codecs (12-bit lossy and every
// lossless process); JPEG 2000 streams with OpenJPEG. Those three live in
// libVexelonJpeg.so, installed beside libVexelon and loaded from there on
// the first decode that needs one; without it such decodes fail (-1) and
// log why.
//
// The result is rows x columns pixels in row order, each `samples`
// interleaved samples of bytesPerSample bytes (1 or 2; 2-byte samples
// little-endian). It is allocated with new[] and handed to the caller in
// `buffer`, who frees it with delete[]. With a scale m above 1 the image is
// reduced to ceil(rows / 2^k) x ceil(columns / 2^k) (2^k the largest power
// of two not above m) by taking every m-th pixel of every m-th row; what
// that leaves uncovered is zero.
//
// Every failure returns -1 with no buffer allocated for the caller:
// `buffer` is set to null for a stream shorter than 20 bytes or one that
// starts (where decoding starts) with four zero bytes, and left as it was
// otherwise. A stream whose size, sample depth, channel count or component
// layout differs from what the caller expects is refused, as is a stream
// that ends early or that no decoder accepts; nothing in a stream can make
// the decoder read or write outside its buffers. An image above
// kMaxDecodedBytes is refused before anything is allocated. A buffer that
// cannot be allocated throws Calpeno::MemoryAllocationException.
//
// Any thread may call; each call decodes with objects of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vexelon/VexelonExport.h"

class VEXELON_EXPORT JPGDecoder {
 public:
  // The largest decoded image (before reduction) the decoder will allocate.
  static constexpr uint64_t kMaxDecodedBytes = uint64_t(1) << 30;

  // ScaledGenericDecode with scale 1.
  static int GenericDecode(uint8_t*& buffer, int rows, int columns, int bytesPerSample,
                           const uint8_t* stream, uint32_t streamLength, int bitsPerSample,
                           int samplesPerPixel, bool colour, bool jpeg2000);

  // Decodes `stream` (streamLength bytes) into a new buffer for the caller,
  // see above. bitsPerSample is not used (the stream's precision decides);
  // the scale is taken from its low byte, 0 and 1 meaning no reduction.
  // With `colour` set, a lossy JPEG stream coded in YCbCr (as its markers
  // imply) is turned into RGB; without it, and for every lossless stream,
  // the components come out as coded. Returns 0, or -1 on failure.
  static int ScaledGenericDecode(uint8_t*& buffer, int rows, int columns, int bytesPerSample,
                                 const uint8_t* stream, uint32_t streamLength, int bitsPerSample,
                                 int scale, int samplesPerPixel, bool colour, bool jpeg2000);

  // ScaledGenericDecode with the data set's Photometric Interpretation
  // (0028,0004), which says how a three-component lossy JPEG stream was
  // coded whatever its markers imply: "RGB" as R, G, B (never converted), a
  // "YBR_..." value as Y, Cb, Cr (turned into RGB when `colour` is set). A
  // null, empty or other value leaves it to the markers (JFIF, Adobe, the
  // component identifiers), as the two signatures above do.
  static int ScaledGenericDecode(uint8_t*& buffer, int rows, int columns, int bytesPerSample,
                                 const uint8_t* stream, uint32_t streamLength, int bitsPerSample,
                                 int scale, int samplesPerPixel, bool colour, bool jpeg2000,
                                 const char* photometricInterpretation);

  // Rows or columns of an image of `size` rows or columns reduced by
  // `scale` as ScaledGenericDecode does (size itself for scales 0 and 1).
  static int ScaledSize(int size, int scale);
};
