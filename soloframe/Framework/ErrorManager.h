// How study operations fail: through the error manager, which raises one of
// three exceptions and never returns. A server error is a refusal or fault
// reported by the server (the request itself reached it); a communication
// error means the server could not be reached or the exchange broke (the
// load balancer then sets the transport aside); a client error is a fault on
// this side (bad input, a local failure). All three derive from
// Framework::Exception, a std::exception, so a caller that knows none of
// them still catches them.
//
// Texts: an exception carries a context (where it was raised, "file:line",
// empty when unknown) and a message; what() is the message. Message numbers
// of the study operations are turned into texts by MessageText, each with
// its one insert (the cause the caller passes on).
//
// The error manager is stateless and may be called from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "soloframe/Framework/FrameworkExport.h"

namespace Framework {

class FRAMEWORK_EXPORT Exception : public std::exception {
 public:
  Exception(std::string context, std::string message);
  const char* what() const noexcept override;
  const std::string& Context() const { return context_; }
  const std::string& Message() const { return message_; }

 private:
  std::string context_;
  std::string message_;
};

class FRAMEWORK_EXPORT Server : public Exception {
 public:
  using Exception::Exception;
};

class FRAMEWORK_EXPORT Client : public Exception {
 public:
  using Exception::Exception;
};

class FRAMEWORK_EXPORT Communication : public Exception {
 public:
  using Exception::Exception;
};

// Message numbers of the study operations; MessageText gives their texts.
enum Message : uint32_t {
  MSG_COMMUNICATION_FAILED = 0xc0000bb8,     // insert: the failure's description
  MSG_SERVER_INTERNAL_ERROR = 0xc0000bb9,    // insert: the server's reason
  MSG_NO_STUDY_HOST = 0xc0000bc2,            // insert: the study URL
  MSG_BROKER_NOT_RESOLVED = 0xc0000bc7,      // insert: the broker connection's failure
  MSG_BROKER_NOT_NARROWED = 0xc0000bc8,      // insert: the broker connection
  MSG_CLIENT_ERROR = 0xc0000bd7,             // insert: the local failure's text
  MSG_NO_TRANSPORT_LEFT = 0xc0000bf5,        // insert: the image key
  MSG_VERSION_NOT_SUPPORTED = 0xc0000bff,    // insert: the component's name
  MSG_ANCILLARY_NOT_FOUND = 0xc0000c00,      // insert: the study UID
};

// The text of a message number with its insert. A number not listed above
// gives "Message 0x<number, 8 hex digits>: <insert>".
FRAMEWORK_EXPORT std::string MessageText(uint32_t message, const std::string& insert = std::string());

class FRAMEWORK_EXPORT ErrorManager {
 public:
  static ErrorManager& Instance();

  // Each logs the report (error priority, with the caller's file and line)
  // and raises its exception with the text and "file:line" as its context.
  [[noreturn]] void ServerError(const std::string& text, const char* file, int line);
  [[noreturn]] void ClientError(const std::string& text, const char* file, int line);
  [[noreturn]] void CommunicationError(const std::string& text, const char* file, int line);

 private:
  ErrorManager() = default;
};

}  // namespace Framework
