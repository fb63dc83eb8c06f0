/*
 * Builds every text once, in the constructor, so that what() later only hands out a stored string.
 * Each C string passes through Text before it is joined, and the optional source position through
 * StudyFileSourcePosition, except in OSError, whose position goes to the log line alone.
 */
#include "vexelon/VqkFF/StudyFileErrors.h"

#include "platform/Log.h"

namespace {

// Building a std::string from a null pointer is undefined, hence the detour.
std::string Text(const char* text) { return text ? text : ""; }

}  // namespace

// "a.cpp" and 12 give "(a.cpp:12)".
std::string StudyFileSourcePosition(const char* sourceFile, int line) {
  if (!sourceFile || !*sourceFile) return std::string();
  return "(" + std::string(sourceFile) + ":" + std::to_string(line) + ")";
}

OSError::OSError(const char* message, const char* path, const char* sourceFile, int line)
    : StudyFileException(Text(message) + " " + Text(path)) {
  CALPENO_LOG_ID(0, LM_DEBUG, "%s, '%s'. OS Error %m (%s:%d)\n", Text(message).c_str(),
                 Text(path).c_str(), Text(sourceFile).c_str(), sourceFile ? line : 0);
}

// Message and detail are joined without a blank, so the caller brings its own.
BadFile::BadFile(const char* message, const char* detail, const char* sourceFile, int line)
    : StudyFileException(Text(message) + Text(detail) + StudyFileSourcePosition(sourceFile, line)) {
  CALPENO_LOG_ID(0, LM_DEBUG, "BadFile Exception thrown %s!\n", what());
}

InvalidComponent::InvalidComponent(const char* message, const char* sourceFile, int line)
    : StudyFileException(Text(message) + StudyFileSourcePosition(sourceFile, line)) {}

// Not a StudyFileException: a handler for that class does not catch it, and the base's text stays
// empty because what() is overridden.
ComponentAlreadyExists::ComponentAlreadyExists(const char* name, const char* path, uint32_t idLow,
                                               uint32_t idHigh)
    : std::runtime_error(""),
      text_("ComponentAlreadyExists " + Text(name) + Text(path)),
      idLow_(idLow),
      idHigh_(idHigh) {}

ComponentNotFound::ComponentNotFound(const char* name, const char* path)
    : StudyFileException("Component Not Found " + Text(name) + " in file " + Text(path)) {}

TransactionError::TransactionError(const char* message, const char* detail, const char* sourceFile,
                                   int line)
    : StudyFileException(Text(message) + Text(detail) + StudyFileSourcePosition(sourceFile, line)) {}
