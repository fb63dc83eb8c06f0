#include "vexelon/Transform/Internals/JPEGStreamHeader.h"

#include <cstring>

namespace JPEGStream {

namespace {

constexpr uint8_t kSOI = 0xD8;
constexpr uint8_t kEOI = 0xD9;
constexpr uint8_t kSOS = 0xDA;
constexpr uint8_t kAPP0 = 0xE0;
constexpr uint8_t kAPP14 = 0xEE;

bool IsFrameMarker(uint8_t m) {
  // SOF0..SOF15 without DHT (C4), JPG (C8) and DAC (CC).
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// Markers that stand alone, without a length.
bool IsStandalone(uint8_t m) { return m == 0x01 || (m >= 0xD0 && m <= 0xD8); }

uint32_t Be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }

// The colour space libjpeg and DCMTK's IJG codecs infer from the markers.
Colour InferColour(const FrameHeader& h) {
  if (h.components == 1) return Colour::Grey;
  if (h.components != 3) return Colour::Other;
  if (h.jfif) return Colour::YCbCr;
  if (h.adobeTransform >= 0) return h.adobeTransform == 0 ? Colour::RGB : Colour::YCbCr;
  const uint8_t* id = h.componentIds;
  if (id[0] == 'R' && id[1] == 'G' && id[2] == 'B') return Colour::RGB;
  return Colour::YCbCr;
}

bool ReadFrame(const uint8_t* segment, uint32_t length, uint8_t marker, FrameHeader& h,
               std::string& error) {
  if (length < 8) {
    error = "frame header too short";
    return false;
  }
  h.marker = marker;
  const unsigned kind = marker & 0x0F;
  h.lossless = kind == 3 || kind == 7 || kind == 11 || kind == 15;
  h.progressive = kind == 2 || kind == 6 || kind == 10 || kind == 14;
  h.hierarchical = (kind >= 5 && kind <= 7) || kind >= 13;
  h.arithmetic = marker >= 0xC9;
  h.precision = segment[2];
  h.rows = Be16(segment + 3);
  h.columns = Be16(segment + 5);
  h.components = segment[7];
  if (h.components == 0 || h.components > 4) {
    error = "frame header names " + std::to_string(h.components) + " components";
    return false;
  }
  if (length != 8 + 3 * h.components) {
    error = "frame header length does not match its components";
    return false;
  }
  if (h.columns == 0) {
    error = "frame header gives no columns";
    return false;
  }
  for (unsigned c = 0; c < h.components; ++c) {
    const uint8_t* spec = segment + 8 + 3 * c;
    const unsigned horizontal = spec[1] >> 4, vertical = spec[1] & 0x0F;
    if (horizontal < 1 || horizontal > 4 || vertical < 1 || vertical > 4) {
      error = "sampling factor outside 1 to 4";
      return false;
    }
    h.componentIds[c] = spec[0];
    h.sampling[c] = spec[1];
  }
  return true;
}

}  // namespace

bool ReadFrameHeader(const uint8_t* stream, size_t length, FrameHeader& header,
                     std::string& error) {
  header = FrameHeader();
  if (length < 4 || stream[0] != 0xFF || stream[1] != kSOI) {
    error = "no start of image";
    return false;
  }
  size_t at = 2;
  for (;;) {
    // A marker: one or more FF bytes, then its code.
    if (at >= length || stream[at] != 0xFF) {
      error = "no marker where one must be";
      return false;
    }
    while (at < length && stream[at] == 0xFF) ++at;
    if (at >= length) {
      error = "stream ends inside a marker";
      return false;
    }
    const uint8_t marker = stream[at++];
    if (IsStandalone(marker)) continue;
    if (marker == kEOI || marker == kSOS) {
      error = "no frame header before the scan data";
      return false;
    }
    if (at + 2 > length) {
      error = "stream ends inside a marker segment";
      return false;
    }
    const uint32_t segmentLength = Be16(stream + at);
    if (segmentLength < 2 || at + segmentLength > length) {
      error = "marker segment runs past the end of the stream";
      return false;
    }
    const uint8_t* segment = stream + at;
    if (marker == kAPP0 && segmentLength >= 7 && std::memcmp(segment + 2, "JFIF\0", 5) == 0) {
      header.jfif = true;
    } else if (marker == kAPP14 && segmentLength >= 14 &&
               std::memcmp(segment + 2, "Adobe", 5) == 0) {
      header.adobeTransform = segment[13];
    } else if (IsFrameMarker(marker)) {
      if (!ReadFrame(segment, segmentLength, marker, header, error)) return false;
      header.colour = InferColour(header);
      return true;
    }
    at += segmentLength;
  }
}

const char* ColourName(Colour colour) {
  switch (colour) {
    case Colour::Grey: return "grey";
    case Colour::RGB: return "RGB";
    case Colour::YCbCr: return "YCbCr";
    case Colour::Other: break;
  }
  return "undefined";
}

}  // namespace JPEGStream
