/*
 * Lets the parser pull bytes straight from a foundation stream, held by reference and not owned,
 * so that stream must outlive this adapter.
 */
#include "xml/Sax/InputBinStream.h"

#include "basekit/iostreams/InputStream.h"

InputBinStream::InputBinStream(InputStream& stream) : stream_(stream) {}

InputBinStream::~InputBinStream() = default;

XMLFilePos InputBinStream::curPos() const { return stream_.CurPos(); }

XMLSize_t InputBinStream::readBytes(XMLByte* const toFill, const XMLSize_t maxToRead) {
  return stream_.ReadBytes(toFill, maxToRead);
}

const XMLCh* InputBinStream::getContentType() const { return nullptr; }
