#include "addons/extapi/Internals/Utf8XmlWriter.h"

#include "xml/Base/OutputStreamText.h"

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at text[at], or 0 when none
// starts there (a stray continuation byte, an overlong form, a surrogate,
// past U+10FFFF, cut short).
size_t SequenceLength(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  // U+FFFE and U+FFFF are no characters of XML either.
  if (length == 3 && lead == 0xEF && byte(at + 1) == 0xBF && byte(at + 2) >= 0xBE) return 0;
  return length;
}

// Element text as XML 1.0 takes it: markup characters escaped, CR kept as a
// reference, and whatever no reader would take (control bytes other than
// tab and line feed, bytes that are not well-formed UTF-8) replaced by
// U+FFFD, one for each byte that starts no character.
std::string Escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const char c = text[at];
    const size_t length = SequenceLength(text, at);
    if (length == 0) {
      out += kReplacement;
      ++at;
      continue;
    }
    if (length > 1) {
      out.append(text, at, length);
      at += length;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#xD;"; break;
      case '\t':
      case '\n': out += c; break;
      default: out += static_cast<unsigned char>(c) < 0x20 ? std::string(kReplacement) : std::string(1, c);
    }
    ++at;
  }
  return out;
}

}  // namespace

Utf8XmlWriter::Utf8XmlWriter() : emitter_(stream_) {}

void Utf8XmlWriter::Open(const char* name) { emitter_.startElement(name, attributes_); }

void Utf8XmlWriter::Close(const char* name) { emitter_.endElement(name); }

void Utf8XmlWriter::Text(const char* name, const std::string& text) {
  Open(name);
  emitter_.getStream() << Escaped(text).c_str();
  Close(name);
}

void Utf8XmlWriter::Number(const char* name, int value) {
  emitter_.startElement(name, value);
  Close(name);
}

std::string Utf8XmlWriter::Result() const {
  if (stream_.CurPos() == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(stream_.Data()), stream_.CurPos());
}
