// A foundation byte stream as the parser's binary input: the parser pulls the
// bytes through readBytes. The stream stays its owner's.
#pragma once

#include <xercesc/util/BinInputStream.hpp>

class InputStream;

class InputBinStream : public xercesc::BinInputStream {
 public:
  explicit InputBinStream(InputStream& stream);
  ~InputBinStream() override;
  InputBinStream(const InputBinStream&) = delete;
  InputBinStream& operator=(const InputBinStream&) = delete;

  // The stream's CurPos.
  XMLFilePos curPos() const override;
  // The stream's ReadBytes: the number of bytes read, 0 at the end. When the
  // stream throws under a parse of the module's, the parser is told the
  // input ended and the parse's caller gets the stream's exception (see
  // StreamFailure).
  XMLSize_t readBytes(XMLByte* const toFill, const XMLSize_t maxToRead) override;
  // Unknown: the parser reads the encoding from the document.
  const XMLCh* getContentType() const override;

 private:
  InputStream& stream_;
};
