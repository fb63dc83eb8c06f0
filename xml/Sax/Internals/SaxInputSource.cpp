/*
 * Gives the parser byte streams over one foundation stream, so a second makeStream reads on from
 * where the first one stopped.
 */
#include "xml/Sax/Internals/SaxInputSource.h"

#include <string>

#include "platform/CodePage.h"
#include "xml/Sax/InputBinStream.h"

SaxInputSource::SaxInputSource(InputStream* stream, const ACE_CString& systemId) : stream_(stream) {
  if (systemId.length() != 0) {
    const std::u16string wide =
        Platform::NarrowToUtf16(systemId.fast_rep(), systemId.length(), Platform::CodePageAnsi);
    setSystemId(wide.c_str());
  }
}

SaxInputSource::~SaxInputSource() = default;

xercesc::BinInputStream* SaxInputSource::makeStream() const {
  // Null tells the parser that the input cannot be opened.
  if (!stream_) return nullptr;
  return new InputBinStream(*stream_);
}
