/*
 * Walks the marker segments of a JPEG stream up to its first frame header and reports what that
 * header says, without touching coded image data. ReadFrameHeader owns the loop: it notes the JFIF
 * and Adobe markers on the way, lets ReadFrame parse the frame segment, then has InferColour
 * combine both. Malformed input ends in false with a reason in `error`, and the header may then be
 * partly filled.
 */
#include "vexelon/Transform/Internals/JPEGStreamHeader.h"

#include <cstring>

#include "basekit/Base/ByteReader.h"

namespace JPEGStream {

namespace {

// These are the second bytes of markers, compared after the leading FF has been consumed.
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

// JPEG's lengths and sizes are big-endian: two checked bytes, high first.
uint32_t Be16(Calpeno::ByteReader& reader, const char* what) {
  // The bytes 01 F4 give 256 + 244 = 500.
  const uint8_t* p = reader.Bytes(2, what);
  return (uint32_t(p[0]) << 8) | p[1];
}

// The colour space libjpeg and DCMTK's IJG codecs infer from the markers.
Colour InferColour(const FrameHeader& h) {
  // The order is the precedence: JFIF beats Adobe, and the component letters count only when
  // neither marker was seen. Three components with no hint at all are taken as YCbCr.
  if (h.components == 1) return Colour::Grey;
  if (h.components != 3) return Colour::Other;
  if (h.jfif) return Colour::YCbCr;
  if (h.adobeTransform >= 0) return h.adobeTransform == 0 ? Colour::RGB : Colour::YCbCr;
  const uint8_t* id = h.componentIds;
  if (id[0] == 'R' && id[1] == 'G' && id[2] == 'B') return Colour::RGB;
  return Colour::YCbCr;
}

// `segment` holds the frame header after its length field.
bool ReadFrame(Calpeno::ByteReader segment, uint8_t marker, FrameHeader& h, std::string& error) {
  // The fixed part is 6 bytes: precision 1, rows 2, columns 2, component count 1.
  if (segment.Remaining() < 6) {
    error = "frame header too short";
    return false;
  }
  h.marker = marker;
  // The low four bits are the SOF number: 0xCB gives 11, which is lossless, and arithmetic as well
  // because it is above 0xC9.
  const unsigned kind = marker & 0x0F;
  h.lossless = kind == 3 || kind == 7 || kind == 11 || kind == 15;
  h.progressive = kind == 2 || kind == 6 || kind == 10 || kind == 14;
  h.hierarchical = (kind >= 5 && kind <= 7) || kind >= 13;
  h.arithmetic = marker >= 0xC9;
  h.precision = segment.U8("frame precision");
  h.rows = Be16(segment, "frame rows");
  h.columns = Be16(segment, "frame columns");
  h.components = segment.U8("frame component count");
  // The limit of 4 also keeps the loop below inside componentIds and sampling, which have four
  // entries.
  if (h.components == 0 || h.components > 4) {
    error = "frame header names " + std::to_string(h.components) + " components";
    return false;
  }
  // Each component takes 3 bytes (id, sampling, table), so three components must leave exactly 9.
  if (segment.Remaining() != 3 * h.components) {
    error = "frame header length does not match its components";
    return false;
  }
  if (h.columns == 0) {
    error = "frame header gives no columns";
    return false;
  }
  for (unsigned c = 0; c < h.components; ++c) {
    const uint8_t id = segment.U8("component id");
    const uint8_t sampling = segment.U8("component sampling");
    segment.Skip(1, "component table");
    // A sampling byte of 0x21 means horizontal 2, vertical 1.
    const unsigned horizontal = sampling >> 4, vertical = sampling & 0x0F;
    if (horizontal < 1 || horizontal > 4 || vertical < 1 || vertical > 4) {
      error = "sampling factor outside 1 to 4";
      return false;
    }
    h.componentIds[c] = id;
    h.sampling[c] = sampling;
  }
  return true;
}

}  // namespace

bool ReadFrameHeader(const uint8_t* stream, size_t length, FrameHeader& header,
                     std::string& error) {
  // Clears what an earlier stream left behind; a stale jfif or adobeTransform would change the
  // inferred colour.
  header = FrameHeader();
  if (length < 4 || stream[0] != 0xFF || stream[1] != kSOI) {
    error = "no start of image";
    return false;
  }
  Calpeno::ByteReader reader(stream, length, 2);
  try {
    for (;;) {
      // A marker: one or more FF bytes, then its code.
      if (reader.AtEnd() || reader.U8("marker") != 0xFF) {
        error = "no marker where one must be";
        return false;
      }
      uint8_t marker = 0xFF;
      // Repeated FF bytes are fill, so FF FF C0 reads as marker C0.
      while (marker == 0xFF) {
        if (reader.AtEnd()) {
          error = "stream ends inside a marker";
          return false;
        }
        marker = reader.U8("marker code");
      }
      // These have no length field; reading one would take the next marker's bytes for a length.
      if (IsStandalone(marker)) continue;
      if (marker == kEOI || marker == kSOS) {
        error = "no frame header before the scan data";
        return false;
      }
      if (reader.Remaining() < 2) {
        error = "stream ends inside a marker segment";
        return false;
      }
      // The length counts its own two bytes.
      const uint32_t segmentLength = Be16(reader, "marker segment length");
      // Testing for less than 2 first keeps the unsigned subtraction from wrapping. A length of 16
      // leaves a body of 14 bytes.
      if (segmentLength < 2 || segmentLength - 2 > reader.Remaining()) {
        error = "marker segment runs past the end of the stream";
        return false;
      }
      // The loop relies on Sub moving `reader` past the body, so that segments not handled below
      // are skipped. `body` relies on Offset counting from the start of the stream.
      const Calpeno::ByteReader segment = reader.Sub(segmentLength - 2, "marker segment");
      const uint8_t* body = stream + segment.Offset();
      if (marker == kAPP0 && segment.Remaining() >= 5 && std::memcmp(body, "JFIF\0", 5) == 0) {
        header.jfif = true;
      } else if (marker == kAPP14 && segment.Remaining() >= 12 && std::memcmp(body, "Adobe", 5) == 0) {
        // A copy is advanced because `segment` is const. The transform is the twelfth byte, hence
        // the check for 12 above.
        Calpeno::ByteReader adobe = segment;
        adobe.Skip(11, "Adobe marker");
        header.adobeTransform = adobe.U8("Adobe colour transform");
      } else if (IsFrameMarker(marker)) {
        if (!ReadFrame(segment, marker, header, error)) return false;
        // The component count and ids must be filled in first. JFIF or Adobe markers after the
        // frame header are not seen, as reading stops here.
        header.colour = InferColour(header);
        return true;
      }
    }
  } catch (const Calpeno::ByteRangeError& e) {
    // Every read above is measured first; this is the reader's own guard.
    error = e.what();
    return false;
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
