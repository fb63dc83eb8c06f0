/*
 * Builds the texts of failed study operations and raises them as exceptions. A caller can get a
 * text from MessageText and pass it to one of the three ErrorManager methods, which logs it and
 * then throws its own exception type. That type is what tells a catcher the kind of failure.
 */
#include "soloframe/Framework/ErrorManager.h"

#include <cstdio>

#include "platform/Log.h"

namespace Framework {

Exception::Exception(std::string context, std::string message)
    : context_(std::move(context)), message_(std::move(message)) {}

// The pointer belongs to the exception and is valid only while that object lives.
const char* Exception::what() const noexcept { return message_.c_str(); }

std::string MessageText(uint32_t message, const std::string& insert) {
  const char* text = nullptr;
  switch (message) {
    case MSG_COMMUNICATION_FAILED: text = "Communication with the server failed: "; break;
    case MSG_SERVER_INTERNAL_ERROR: text = "The server reported an internal error: "; break;
    case MSG_NO_STUDY_HOST: text = "The study has no server host: "; break;
    case MSG_BROKER_NOT_RESOLVED: text = "The study broker cannot be reached: "; break;
    case MSG_BROKER_NOT_NARROWED: text = "The study broker connection names no study broker: "; break;
    case MSG_CLIENT_ERROR: text = "The request failed on this computer: "; break;
    case MSG_NO_TRANSPORT_LEFT: text = "No server could serve the request for image "; break;
    case MSG_VERSION_NOT_SUPPORTED: text = "The version of the component is not supported: "; break;
    case MSG_ANCILLARY_NOT_FOUND: text = "The ancillary component was not found for study "; break;
    default: break;
  }
  // A null text marks an unlisted number. With insert "x", MSG_CLIENT_ERROR gives "The request
  // failed on this computer: x", and 0x12 gives "Message 0x00000012: x". That prefix is 20
  // characters, so it fits the buffer.
  if (text) return text + insert;
  char number[32];
  std::snprintf(number, sizeof number, "Message 0x%08X: ", static_cast<unsigned>(message));
  return number + insert;
}

ErrorManager& ErrorManager::Instance() {
  // Built on the first call; the language makes that safe when several threads arrive at once.
  static ErrorManager manager;
  return manager;
}

namespace {

std::string Where(const char* file, int line) {
  // A null file gives an empty context, though the log line shows "?" in its place.
  if (!file) return std::string();
  return std::string(file) + ":" + std::to_string(line);
}

}  // namespace

void ErrorManager::ServerError(const std::string& text, const char* file, int line) {
  // Logging comes first because nothing after the throw runs. The text goes in as an argument, not
  // as the format, so a percent sign in it stays plain text.
  Platform::LogAt(file ? file : "?", line, LM_ERROR, "ErrorManager::ServerError: %C\n", text.c_str());
  throw Server(Where(file, line), text);
}

void ErrorManager::ClientError(const std::string& text, const char* file, int line) {
  Platform::LogAt(file ? file : "?", line, LM_ERROR, "ErrorManager::ClientError: %C\n", text.c_str());
  throw Client(Where(file, line), text);
}

void ErrorManager::CommunicationError(const std::string& text, const char* file, int line) {
  Platform::LogAt(file ? file : "?", line, LM_ERROR, "ErrorManager::CommunicationError: %C\n", text.c_str());
  throw Communication(Where(file, line), text);
}

}  // namespace Framework
