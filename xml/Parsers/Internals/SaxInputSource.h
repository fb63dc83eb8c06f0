// The parser's input source over a foundation byte stream (not owned): each
// makeStream gives the parser a new InputBinStream over the same stream.
#pragma once

#include <xercesc/sax/InputSource.hpp>

class InputStream;

class SaxInputSource : public xercesc::InputSource {
 public:
  // A null or empty system identifier sets none.
  SaxInputSource(InputStream* stream, const XMLCh* systemId);
  ~SaxInputSource() override;

  xercesc::BinInputStream* makeStream() const override;

 private:
  InputStream* stream_;
};
