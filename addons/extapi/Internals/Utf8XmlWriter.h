// Elements with UTF-8 text through the XML emitter: element text is escaped
// here and written as it is, since the emitter's own text path reads bytes as
// Latin-1. Element names are the library's own ASCII names.
#pragma once

#include <string>

#include "basekit/iostreams/OutputMemStream.h"
#include "xml/Writer/XmlAttributes.h"
#include "xml/Writer/XmlEmitter.h"

class Utf8XmlWriter {
 public:
  Utf8XmlWriter();
  Utf8XmlWriter(const Utf8XmlWriter&) = delete;
  Utf8XmlWriter& operator=(const Utf8XmlWriter&) = delete;

  void Open(const char* name);
  void Close(const char* name);
  void Text(const char* name, const std::string& text);
  void Number(const char* name, int value);
  std::string Result() const;

 private:
  OutputMemStream stream_;
  XmlEmitter emitter_;
  XmlAttributes attributes_;
};
