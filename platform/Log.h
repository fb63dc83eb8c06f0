// Logging conventions shared by every library.
//
// All logging goes through ACE_Log_Msg with ACE's priorities (LM_SHUTDOWN 1,
// LM_DEBUG 4, LM_WARNING 32, LM_STARTUP 64, LM_ERROR 128, LM_CRITICAL 256).
// A message begins with the class and method name and a colon
// ("StudyFile::Open: ...") and carries either the source file and line
// (CALPENO_LOG) or a number that identifies its text (CALPENO_LOG_ID).
// The host process decides where the log goes.
//
//   CALPENO_LOG(LM_DEBUG, "SystemInfo::GetCurrentMemoryUsage: %C failed\n", path);
//   CALPENO_LOG_ID(4711, LM_ERROR, "StudyFile::Open: cannot open %C\n", path);
//
// Formats are ACE's: %C narrow string, %d %u %x %q (64-bit), %t thread id.
// Logging never changes errno.
//
// The libraries log warnings and above; the chattier priorities (LM_TRACE,
// LM_DEBUG, LM_INFO, LM_NOTICE) only while debug logging is asked for: by a
// caller (SetDebugLogging), by the "Debug" setting that DebugTrigger watches,
// or by CALPENO_LOG_DEBUG set to anything but "" or "0" in the environment.
#pragma once

#include <ace/Log_Priority.h>

#include "platform/Export.h"

namespace Platform {

// Logs with the prefix "(file:line) "; file is reduced to its base name.
PLATFORM_EXPORT void LogAt(const char* file, int line, ACE_Log_Priority priority,
                           const char* format, ...);

// Debug logging on or off for the whole process; answers the previous state.
// Thread-safe.
PLATFORM_EXPORT bool SetDebugLogging(bool on);
PLATFORM_EXPORT bool DebugLogging();

// Logs with the prefix "[number] ".
PLATFORM_EXPORT void LogNumbered(unsigned number, ACE_Log_Priority priority,
                                 const char* format, ...);

}  // namespace Platform

#define CALPENO_LOG(PRIORITY, ...) ::Platform::LogAt(__FILE__, __LINE__, PRIORITY, __VA_ARGS__)
#define CALPENO_LOG_ID(NUMBER, PRIORITY, ...) ::Platform::LogNumbered(NUMBER, PRIORITY, __VA_ARGS__)
