/*
 * Writes messages through ACE's logger, either with a source place or a number put in front, or
 * with the place stored in the logger itself. Trace, debug, info and notice messages pass only
 * while one process-wide switch is on; other priorities skip that test. The logger is given an
 * errno value for its conversions, and errno is set back to it afterwards.
 */
#include "platform/Log.h"
#include "platform/LogText.h"

#include <ace/Log_Msg.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace Platform {
namespace {

// '%' in a file name must not be read as a conversion.
std::string EscapePercent(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    out += *p;
    if (*p == '%') out += '%';
  }
  return out;
}

bool DebugAskedByEnvironment() {
  const char* value = std::getenv("CALPENO_LOG_DEBUG");
  return value && *value && std::strcmp(value, "0") != 0;
}

// The environment is read once, when the static is built on first use. After that only
// SetDebugLogging changes the setting.
std::atomic<bool>& DebugSwitch() {
  static std::atomic<bool> on{DebugAskedByEnvironment()};
  return on;
}

bool Chatty(ACE_Log_Priority priority) {
  return priority == LM_TRACE || priority == LM_DEBUG || priority == LM_INFO || priority == LM_NOTICE;
}

bool Silenced(ACE_Log_Priority priority) {
  return Chatty(priority) && !DebugSwitch().load(std::memory_order_relaxed);
}

void LogWithPrefix(const std::string& prefix, ACE_Log_Priority priority, const char* format,
                   va_list args) {
  if (Silenced(priority)) return;
  const int savedErrno = errno;
  // The prefix is parsed as part of the format, so its text must hold no single '%'.
  const std::string full = prefix + format;
  ACE_Log_Msg* log = ACE_Log_Msg::instance();
  log->errnum(savedErrno);  // so that %m and %p speak of the caller's error
  log->log(full.c_str(), priority, args);
  errno = savedErrno;
}

}  // namespace

// Returns the former setting, so that a caller can put it back later.
bool SetDebugLogging(bool on) { return DebugSwitch().exchange(on); }
bool DebugLogging() { return DebugSwitch().load(); }

// A silenced message costs its caller no text: the prefix is made only for
// a message that is written.
void LogAt(const char* file, int line, ACE_Log_Priority priority, const char* format, ...) {
  if (Silenced(priority)) return;
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  const std::string prefix = "(" + EscapePercent(base) + ":" + std::to_string(line) + ") ";
  va_list args;
  va_start(args, format);
  LogWithPrefix(prefix, priority, format, args);
  va_end(args);
}

void LogNumbered(unsigned number, ACE_Log_Priority priority, const char* format, ...) {
  if (Silenced(priority)) return;
  const std::string prefix = "[" + std::to_string(number) + "] ";
  va_list args;
  va_start(args, format);
  LogWithPrefix(prefix, priority, format, args);
  va_end(args);
}

void LogText(const char* file, int line, ACE_Log_Priority priority, const char* format, ...) {
  if (Silenced(priority)) return;
  const int savedErrno = errno;
  ACE_Log_Msg* log = ACE_Log_Msg::instance();
  // The place goes into the logger's own fields, not into the text: a format shows it with %N and
  // %l.
  log->file(file);
  log->linenum(line);
  log->errnum(savedErrno);
  va_list args;
  va_start(args, format);
  log->log(format, priority, args);
  va_end(args);
  errno = savedErrno;
}

}  // namespace Platform
