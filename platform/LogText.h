// Logging of texts whose every character is fixed by the caller (their own
// thread id, tag and location), beside the prefixed forms of Log.h and under
// the same rules: ACE's formats, the chattier priorities only while debug
// logging is asked for, errno kept.
//
//   CALPENO_LOG_TEXT(LM_INFO, "%tPLUGIN@ Firing event \"%s\"\n", name);
#pragma once

#include <ace/Log_Priority.h>

#include "platform/Export.h"

namespace Platform {

// Logs the format as it stands; file and line are set on ACE's log message
// (what %N and %l show, and what a callback may read), not put into the text.
PLATFORM_EXPORT void LogText(const char* file, int line, ACE_Log_Priority priority, const char* format, ...);

}  // namespace Platform

#define CALPENO_LOG_TEXT(PRIORITY, ...) ::Platform::LogText(__FILE__, __LINE__, PRIORITY, __VA_ARGS__)
