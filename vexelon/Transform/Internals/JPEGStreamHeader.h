// The frame header of a JPEG stream, read before any decoder sees the
// stream: which process coded it, its precision, size and components, and
// the colour space its markers imply. JPGDecoder checks these against what
// the caller expects and picks the decoder by them, so a stream is only
// handed to a decoder once its size is known and accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace JPEGStream {

// Colour space of a JPEG stream's components, as JPEG decoders infer it
// from the JFIF and Adobe markers and the component identifiers.
enum class Colour { Grey, RGB, YCbCr, Other };

struct FrameHeader {
  uint8_t marker = 0;          // the SOFn marker's second byte (0xC0 ... 0xCF)
  bool lossless = false;       // SOF3, SOF7, SOF11, SOF15
  bool arithmetic = false;     // SOF9 and above
  bool progressive = false;    // SOF2, SOF6, SOF10, SOF14
  bool hierarchical = false;   // SOF5 to SOF7, SOF13 to SOF15
  unsigned precision = 0;      // bits per sample
  uint32_t rows = 0;           // 0: set later by a DNL marker
  uint32_t columns = 0;
  unsigned components = 0;
  uint8_t componentIds[4] = {};
  uint8_t sampling[4] = {};    // horizontal factor << 4 | vertical factor
  bool jfif = false;           // an APP0 "JFIF" marker came before the frame
  int adobeTransform = -1;     // APP14 "Adobe" colour transform, -1 without one
  Colour colour = Colour::Other;
};

// Reads the markers from SOI up to and including the first frame header.
// False, with the reason in `error`, when the stream does not start with
// SOI, a marker segment runs past the end, the image ends or scan data
// starts before a frame header, or the frame header is malformed (no
// components, more than 4, a length that does not match them, a sampling
// factor outside 1..4, zero columns).
bool ReadFrameHeader(const uint8_t* stream, size_t length, FrameHeader& header, std::string& error);

// Text of a colour space for log lines.
const char* ColourName(Colour colour);

}  // namespace JPEGStream
