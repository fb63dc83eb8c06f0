#include "xml/Parsers/Internals/InputBinStream.h"

#include <exception>

#include "basekit/iostreams/InputStream.h"
#include "xml/Parsers/Internals/StreamFailure.h"

InputBinStream::InputBinStream(InputStream& stream) : stream_(stream) {}

InputBinStream::~InputBinStream() = default;

XMLFilePos InputBinStream::curPos() const { return stream_.CurPos(); }

XMLSize_t InputBinStream::readBytes(XMLByte* const toFill, const XMLSize_t maxToRead) {
  try {
    return stream_.ReadBytes(toFill, maxToRead);
  } catch (...) {
    // Not through the parser's frames: the parse sees the end of its input
    // and XmlParser throws this once the parser has returned.
    if (!StreamFailure::Record(std::current_exception())) throw;
    return 0;
  }
}

const XMLCh* InputBinStream::getContentType() const { return nullptr; }
