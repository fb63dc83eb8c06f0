/*
 * Parses a response incrementally through three states that replace one another: status line,
 * headers, body. ResponseReader owns the buffer and the read request; it appends as many bytes as
 * were asked for and calls parse, which passes them to the current state. A state leaves an
 * unfinished piece in the buffer and clears it once a line is used. The line states depend on
 * seeing the buffer after every single byte, so bytes must arrive through that loop or one like
 * it. Violated limits leave as exceptions, not as return values.
 */
#include "vrx/webclnt/HTTPResponseParser.h"

#include <ace/Log_Msg.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "vrx/Vrxlib/VrxException.h"
#include "platform/Log.h"

namespace HTTPClient {

const char* const HTTPResponseParser::DEFAULT_DECLARATION =
    "<?xml version=\"1.0\" encoding=\"Windows-1252\" ?>";

namespace {

ACE_CString text(const std::string& bytes, size_t first, size_t count) {
  return ACE_CString(bytes.data() + first, static_cast<ACE_CString::size_type>(count));
}

bool endsWithCrLf(const std::string& buffer) {
  const size_t n = buffer.size();
  return n >= 2 && buffer[n - 2] == '\r' && buffer[n - 1] == '\n';
}

[[noreturn]] void refuse(int code, const std::string& message) {
  throw Vrx::TransportError("HTTP", "response", static_cast<uint32_t>(code), message.c_str());
}

void checkLine(const std::string& buffer) {
  // The count includes the CR LF, and the check runs at each byte, so a line without an end is
  // stopped at 8193 bytes.
  if (buffer.size() > HTTPResponseParser::MAX_LINE)
    refuse(EMSGSIZE, "response line longer than " + std::to_string(HTTPResponseParser::MAX_LINE) +
                         " bytes");
}

// A decimal number after optional blanks, up to the first non-digit; 0
// without digits. Saturates instead of wrapping.
uint64_t decimal(const ACE_CString& value) {
  const char* p = value.c_str();
  const char* end = p + value.length();
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  uint64_t number = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Tests before multiplying. With 1844674407370955161 read so far, a next digit 5 still fits
    // and gives exactly UINT64_MAX, while a 6 makes the right side one smaller and saturates.
    if (number > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    number = number * 10 + digit;
  }
  return number;
}

// The charset= parameter of Content-Type when it names an encoding in plain
// letters, digits and "-_.:" (anything else is ignored).
std::string declaredCharset(const HTTPResponse& response) {
  bool found = false;
  const ACE_CString type = response.HeaderValueAnyCase("Content-Type", found);
  if (!found) return std::string();
  std::string lower(type.c_str(), type.length());
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const size_t at = lower.find("charset=");
  if (at == std::string::npos) return std::string();
  // The position comes from the lower-case copy but the text from the original, which keeps the
  // server's spelling; 8 is the length of "charset=". For text/xml; charset="ISO-8859-1" the
  // opening quote is removed and the closing one ends the name, giving ISO-8859-1.
  std::string charset(type.c_str() + at + 8, type.length() - at - 8);
  if (!charset.empty() && charset.front() == '"') charset.erase(0, 1);
  const size_t end = charset.find_first_of("\"; \t");
  if (end != std::string::npos) charset.resize(end);
  if (charset.empty()) return std::string();
  for (char c : charset)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.' && c != ':')
      return std::string();
  return charset;
}

// The body as the response keeps it: a declaration in front of XML that has
// none.
void setBody(HTTPResponse& response, const std::string& bytes, size_t length) {
  // The length test comes first so that both bytes looked at belong to the body. "<a/>" gets a
  // declaration; "<?xml ..." and a body starting with white space are kept as they are.
  if (length >= 3 && bytes[0] == '<' && bytes[1] != '?') {
    const std::string charset = declaredCharset(response);
    std::string body = charset.empty()
                           ? std::string(HTTPResponseParser::DEFAULT_DECLARATION)
                           : "<?xml version=\"1.0\" encoding=\"" + charset + "\" ?>";
    body.append(bytes, 0, length);
    response.SetMessageBody(text(body, 0, body.size()));
  } else {
    response.SetMessageBody(text(bytes, 0, length));
  }
}

}  // namespace

ParserContext::~ParserContext() = default;
ResponseParserState::~ResponseParserState() = default;

HTTPResponseParser::HTTPResponseParser(HTTPResponse& response, uint64_t bodyCap)
    : response_(response),
      state_(new ResponseStatusLineParser(bodyCap)),
      bodyCap_(bodyCap),
      complete_(false) {}

HTTPResponseParser::~HTTPResponseParser() = default;

// This deletes the state whose parseData is still running, so after the call a state may use only
// its locals and parameters, not its members.
void HTTPResponseParser::changeState(ResponseParserState* state) { state_.reset(state); }

bool HTTPResponseParser::parse(std::string& buffer, long& readRequest) {
  if (complete_) return false;
  if (buffer.empty()) {
    CALPENO_LOG(LM_WARNING, "HTTPClient::HTTPResponseParser: No characters in input buffer!\n");
    return true;
  }
  const bool more = state_->parseData(buffer, response_, *this, readRequest);
  if (!more) complete_ = true;
  return more;
}

bool HTTPResponseParser::endOfStream(std::string& buffer) {
  if (complete_) return true;
  // The cast gives null while the status line or headers are still being read, so a close at that
  // point counts as an incomplete response.
  auto* body = dynamic_cast<ResponseBodyParser*>(state_.get());
  if (body && body->finish(buffer, response_)) complete_ = true;
  return complete_;
}

bool ResponseStatusLineParser::parseData(std::string& buffer, HTTPResponse& response,
                                         ParserContext& context, long& readRequest) {
  checkLine(buffer);
  const size_t n = buffer.size();
  if (n < 2 || !endsWithCrLf(buffer)) {
    // Only the newest byte is examined, which is why one byte is requested at a time. parse has
    // already turned away an empty buffer, so n is at least 1.
    if (blankCount_ < 2 && buffer[n - 1] == ' ') blanks_[blankCount_++] = n - 1;
    readRequest = 1;
    return true;
  }
  const size_t end = n - 2;
  // For "HTTP/1.0 404 Not Found" the blanks are at 8 and 12 and end is 22: the code is 3 bytes
  // from 9, the reason 9 bytes from 13. Later blanks stay in the reason. Without a blank the whole
  // line becomes the version.
  const size_t versionEnd = blankCount_ >= 1 ? blanks_[0] : end;
  ACE_CString code, reason;
  if (blankCount_ >= 1) {
    const size_t codeEnd = blankCount_ >= 2 ? blanks_[1] : end;
    code = text(buffer, blanks_[0] + 1, codeEnd > blanks_[0] ? codeEnd - blanks_[0] - 1 : 0);
    if (blankCount_ >= 2 && end > blanks_[1]) reason = text(buffer, blanks_[1] + 1, end - blanks_[1] - 1);
  }
  response.SetStatusLine(text(buffer, 0, versionEnd), code, reason);
  const uint64_t cap = bodyCap_;
  buffer.clear();
  context.changeState(new ResponseHeaderParser(cap));  // destroys this state
  return true;
}

bool ResponseHeaderParser::parseData(std::string& buffer, HTTPResponse& response,
                                     ParserContext& context, long& readRequest) {
  checkLine(buffer);
  const size_t n = buffer.size();
  if (separator_ == std::string::npos) {
    if (!cookie_ && endsWithCrLf(buffer)) {
      // An empty line, or a line without a colon: the header block ends.
      buffer.clear();
      // found separates a missing length, where the body runs to the close, from an announced
      // length of 0, where waiting for more bytes would be pointless.
      bool found = false;
      const ACE_CString length = response.HeaderValueAnyCase("Content-Length", found);
      const uint64_t expected = found ? decimal(length) : 0;
      if (found && expected > bodyCap_)
        refuse(EMSGSIZE, "announced body of " + std::to_string(expected) +
                             " bytes is larger than the limit of " + std::to_string(bodyCap_));
      const uint64_t cap = bodyCap_;
      // The read request is still 1 here, so the body starts with a single byte; for a length of 5
      // the body state then asks for the other 4.
      context.changeState(new ResponseBodyParser(expected, found, cap));  // destroys this state
      if (found && expected == 0) {
        response.SetMessageBody(ACE_CString());
        return false;  // an announced empty body: nothing more to read
      }
      return true;
    }
    if (buffer[n - 1] == ':') {
      // Only the first colon counts, because this branch is skipped once separator_ is set: "Host:
      // a:80" splits at 4 and the value keeps its colon.
      separator_ = n - 1;
      if (n - 1 == 10 && strncasecmp(buffer.data(), "Set-Cookie", 10) == 0) {
        // Dropping the name leaves just the cookie text in the buffer. From here separator_ merely
        // marks that a value is being read; its position no longer fits the buffer.
        buffer.clear();
        cookie_ = true;
      }
    }
    readRequest = 1;
    return true;
  }
  if (endsWithCrLf(buffer)) {
    if (++headerCount_ > HTTPResponseParser::MAX_HEADERS)
      refuse(EMSGSIZE, "more than " + std::to_string(HTTPResponseParser::MAX_HEADERS) +
                           " header lines");
    const size_t valueEnd = n - 2;
    if (cookie_) {
      // "name=value; attributes": the name ends at the first "=" and the
      // value at the first ";"; the attributes are dropped.
      const size_t equals = buffer.find('=');
      if (equals != std::string::npos && equals < valueEnd) {
        size_t end = buffer.find(';', equals);
        if (end == std::string::npos || end > valueEnd) end = valueEnd;
        // From " id=7; Path=/" this takes " id" and "7"; AddCookie trims the blank.
        response.AddCookie(text(buffer, 0, equals), text(buffer, equals + 1, end - equals - 1));
      }
    } else {
      // The blank after the colon stays in the stored value, so readers of it must skip it, as
      // decimal does.
      response.AddHeader(text(buffer, 0, separator_),
                         text(buffer, separator_ + 1, valueEnd - separator_ - 1));
    }
    separator_ = std::string::npos;
    cookie_ = false;
    buffer.clear();
  }
  readRequest = 1;
  return true;
}

ResponseBodyParser::ResponseBodyParser(uint64_t expectedLength, bool lengthKnown,
                                       uint64_t bodyCap)
    : expected_(expectedLength), lengthKnown_(lengthKnown), bodyCap_(bodyCap) {}

bool ResponseBodyParser::parseData(std::string& buffer, HTTPResponse& response, ParserContext&,
                                   long& readRequest) {
  if (!lengthKnown_) {
    // The bytes are already in the buffer when they are checked, so it can exceed the cap by up to
    // one block before the refusal.
    if (buffer.size() > bodyCap_)
      refuse(EMSGSIZE, "body longer than the limit of " + std::to_string(bodyCap_) + " bytes");
    readRequest = -HTTPResponseParser::BLOCK_SIZE;
    return true;
  }
  if (buffer.size() < expected_) {
    // The buffer keeps the whole body so far, so the request shrinks with each piece until nothing
    // is missing.
    readRequest = static_cast<long>(expected_ - buffer.size());
    return true;
  }
  setBody(response, buffer, static_cast<size_t>(expected_));
  return false;
}

bool ResponseBodyParser::finish(std::string& buffer, HTTPResponse& response) {
  if (lengthKnown_) {
    if (expected_ == 0) {
      response.SetMessageBody(ACE_CString());
      return true;
    }
    return false;
  }
  if (buffer.size() > bodyCap_)
    refuse(EMSGSIZE, "body longer than the limit of " + std::to_string(bodyCap_) + " bytes");
  setBody(response, buffer, buffer.size());
  return true;
}

ResponseReader::ResponseReader(HTTPResponseParser& parser) : parser_(parser), readRequest_(1) {}

size_t ResponseReader::wanted() const {
  return readRequest_ > 0 ? static_cast<size_t>(readRequest_)
                          : static_cast<size_t>(HTTPResponseParser::BLOCK_SIZE);
}

size_t ResponseReader::feed(const char* data, size_t size) {
  size_t taken = 0;
  while (taken < size && !parser_.complete()) {
    // Never passes on more than was asked for, even when a large block has arrived; otherwise a
    // line state would miss blanks, colons or line ends inside it. Bytes after the end of the
    // response are left to the caller, who sees them as the difference between size and the
    // result.
    const size_t count = std::min(wanted(), size - taken);
    buffer_.append(data + taken, count);
    taken += count;
    parser_.parse(buffer_, readRequest_);
  }
  return taken;
}

// For a body without a length, buffer_ holds everything received since the headers, and this call
// is what stores it in the response.
bool ResponseReader::finish() { return parser_.endOfStream(buffer_); }

}  // namespace HTTPClient
