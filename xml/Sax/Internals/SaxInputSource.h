// The parser's input source over a foundation byte stream (not owned): each
// makeStream gives the parser a new InputBinStream over the same stream.
#pragma once

#include <ace/SString.h>
#include <xercesc/sax/InputSource.hpp>

class InputStream;

class SaxInputSource : public xercesc::InputSource {
 public:
  // An empty system identifier sets none.
  SaxInputSource(InputStream* stream, const ACE_CString& systemId);
  ~SaxInputSource() override;

  xercesc::BinInputStream* makeStream() const override;

 private:
  InputStream* stream_;
};
