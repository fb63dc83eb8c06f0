#include "addons/extapi/Internals/Utf8XmlWriter.h"

#include "xml/Base/OutputStreamText.h"

namespace {

std::string Escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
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
