// How every COM method of the server-access module meets its callers: the
// fixed log texts, and the catch-all at each method's boundary. A standard
// exception is logged (warning) with its text, any other exception as
// unknown, and the method returns E_FAIL unless it names another code.
// Texts for the user travel only as a method's [out] error text.
//
//   HRESULT SAPixelData::Lossy(int16_t* lossy) {
//     return ServerAccessBoundary("SAPixelData::Lossy", __LINE__, [&] { ...; return S_OK; });
//   }
#pragma once

#include <exception>

#include "platform/Log.h"
#include "serveraccess/TavioServerAccess/TavioServerAccessExport.h"
#include "serveraccess/objbridge/ServerAccessInterfaces.h"

namespace ServerAccessLog {
constexpr const char* kEnter = "Function %C Enter\n";
constexpr const char* kEnterLine = "Function %C Enter %d\n";
constexpr const char* kExit = "Function %C Exit\n";
constexpr const char* kExitLine = "Function %C Exit %d\n";
constexpr const char* kExitRefused = "Function %C Exit F\n";
constexpr const char* kExitRefusedLine = "Function %C Exit F %d\n";
constexpr const char* kExitFail = "Function %C Exit Fail\n";
constexpr const char* kFailedExit = "Failed Function %C Exit %d\n";
constexpr const char* kExitingWithFailure = "Error: Function %C Exiting with failure %d\n";
constexpr const char* kTrace = "Function: %C\n";
constexpr const char* kUnexpectedException = "Function %C, Line %d - Unexpected exception: %C\n";
constexpr const char* kUnknownException = "Function %C, Line %d - Unknown exception\n";
// The same, with the thread id first (where a whole call is guarded).
constexpr const char* kUnknownExceptionOnThread = "%t Function %C, Line %d - Unknown exception\n";
}  // namespace ServerAccessLog

// The module's log: installs the framework's thread hook with the log name
// "\SystemLogTVSA", logging (and tracing) on unless the "EnableLogging"
// setting is 0. Called on each server-session initialisation.
TAVIOSERVERACCESS_EXPORT void InstallServerAccessLogging();

// Runs `body` (returning an HRESULT) and turns whatever it throws into
// `failure` with the log line above.
template <class Body>
HRESULT ServerAccessBoundary(const char* function, int line, Body&& body, HRESULT failure = Platform::E_FAIL) {
  try {
    return body();
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_WARNING, ServerAccessLog::kUnexpectedException, function, line, e.what());
  } catch (...) {
    CALPENO_LOG(LM_WARNING, ServerAccessLog::kUnknownException, function, line);
  }
  return failure;
}
