// HTTPClient::HTTPResponseParser: the state machine that turns the bytes of
// a back-end response into an HTTPResponse: the status line, then the header
// lines (cookies from "Set-Cookie"), then the body.
//
// The connection owns the byte buffer of the current piece (a line, or the
// body) and appends what it reads; parse() consumes it and says through the
// read request how much to read next: 1 byte while in the status line and
// headers, the rest of a body of known length, or (a negative request) blocks
// of 4096 bytes while a body without Content-Length runs to the close.
// parse() returns false once the response is complete. When the peer closes,
// the connection calls endOfStream(), which completes a body read to the
// close (and keeps partial bytes read before it).
//
// Limits, each refused with Vrx::TransportError rather than followed: a
// status or header line longer than MAX_LINE bytes, more than MAX_HEADERS
// header lines, a body (announced or read) longer than the body cap.
//
// Header names compare regardless of case where the parser looks for one
// ("Content-Length", "Set-Cookie", "Content-Type") and are stored as received.
// A body that begins with "<" but no declaration gets the declaration
// <?xml version="1.0" encoding="Windows-1252" ?> in front, or with the
// encoding of a charset= parameter of Content-Type when there is one.
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <memory>
#include <string>

#include "vrx/webclnt/HTTPResponse.h"
#include "vrx/webclnt/WebClntExport.h"

namespace HTTPClient {

class ResponseParserState;

class WEBCLNT_EXPORT ParserContext {
 public:
  virtual ~ParserContext();
  // Takes the new state and destroys the current one.
  virtual void changeState(ResponseParserState* state) = 0;
};

class WEBCLNT_EXPORT ResponseParserState {
 public:
  virtual ~ResponseParserState();
  // buffer: the bytes of the current piece; readRequest: bytes to read next
  // (negative: a block). True when more is to be read.
  virtual bool parseData(std::string& buffer, HTTPResponse& response, ParserContext& context,
                         long& readRequest) = 0;
};

class WEBCLNT_EXPORT HTTPResponseParser : public ParserContext {
 public:
  static constexpr size_t MAX_LINE = 8192;
  static constexpr size_t MAX_HEADERS = 100;
  static constexpr long BLOCK_SIZE = 4096;
  // The declaration put before a body that has none.
  static const char* const DEFAULT_DECLARATION;

  // bodyCap: the largest body accepted.
  HTTPResponseParser(HTTPResponse& response, uint64_t bodyCap);
  ~HTTPResponseParser() override;
  HTTPResponseParser(const HTTPResponseParser&) = delete;
  HTTPResponseParser& operator=(const HTTPResponseParser&) = delete;

  void changeState(ResponseParserState* state) override;

  // True when more is to be read; false once the response is complete. An
  // empty buffer logs a warning and asks for more.
  bool parse(std::string& buffer, long& readRequest);
  // The peer closed. True when the response is complete now (a body read to
  // the close takes what was read); false when it ended before that.
  bool endOfStream(std::string& buffer);
  bool complete() const { return complete_; }

  uint64_t bodyCap() const { return bodyCap_; }

 private:
  HTTPResponse& response_;
  std::unique_ptr<ResponseParserState> state_;
  uint64_t bodyCap_;
  bool complete_;
};

class WEBCLNT_EXPORT ResponseStatusLineParser : public ResponseParserState {
 public:
  explicit ResponseStatusLineParser(uint64_t bodyCap) : bodyCap_(bodyCap) {}
  bool parseData(std::string& buffer, HTTPResponse& response, ParserContext& context,
                 long& readRequest) override;

 private:
  uint64_t bodyCap_;
  size_t blanks_[2] = {0, 0};
  int blankCount_ = 0;
};

class WEBCLNT_EXPORT ResponseHeaderParser : public ResponseParserState {
 public:
  explicit ResponseHeaderParser(uint64_t bodyCap) : bodyCap_(bodyCap) {}
  bool parseData(std::string& buffer, HTTPResponse& response, ParserContext& context,
                 long& readRequest) override;

 private:
  uint64_t bodyCap_;
  size_t separator_ = std::string::npos;  // none yet
  bool cookie_ = false;
  size_t headerCount_ = 0;
};

class WEBCLNT_EXPORT ResponseBodyParser : public ResponseParserState {
 public:
  // lengthKnown false: the body runs to the close of the connection.
  ResponseBodyParser(uint64_t expectedLength, bool lengthKnown, uint64_t bodyCap);
  bool parseData(std::string& buffer, HTTPResponse& response, ParserContext& context,
                 long& readRequest) override;
  // The connection closed with buffer read: completes a body of unknown
  // length. False when a body of known length was cut short.
  bool finish(std::string& buffer, HTTPResponse& response);

 private:
  uint64_t expected_;
  bool lengthKnown_;
  uint64_t bodyCap_;
};

// Feeds received bytes to a parser the way a connection does, honouring its
// read requests; used by both connection families and by tests.
class WEBCLNT_EXPORT ResponseReader {
 public:
  explicit ResponseReader(HTTPResponseParser& parser);
  // Hands over size bytes; returns how many were taken (fewer only when the
  // response completed before their end).
  size_t feed(const char* data, size_t size);
  // How many bytes the parser asks for next (a block when it asks for one).
  size_t wanted() const;
  bool complete() const { return parser_.complete(); }
  // The peer closed; see HTTPResponseParser::endOfStream.
  bool finish();

 private:
  HTTPResponseParser& parser_;
  std::string buffer_;
  long readRequest_;
};

}  // namespace HTTPClient
