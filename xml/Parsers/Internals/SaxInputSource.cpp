/*
 * Lends one borrowed byte stream to the parser; a second reader from the same source goes on where
 * the first stopped.
 */
#include "xml/Parsers/Internals/SaxInputSource.h"

#include "xml/Parsers/Internals/InputBinStream.h"

SaxInputSource::SaxInputSource(InputStream* stream, const XMLCh* systemId) : stream_(stream) {
  if (systemId && *systemId) setSystemId(systemId);
}

SaxInputSource::~SaxInputSource() = default;

xercesc::BinInputStream* SaxInputSource::makeStream() const {
  if (!stream_) return nullptr;
  return new InputBinStream(*stream_);
}
