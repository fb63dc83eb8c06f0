// Starting and watching programs: the one place where this system runs
// another program (systemctl, mount helpers, the hosts it starts on demand,
// the test binary in a child role).
//
// A program is started from an argument vector, never through a shell, with
// its standard input on /dev/null, in a process group of its own, with the
// caller's environment less the variables the caller removes and plus those
// it sets. Its standard output and error are captured into one bounded text
// (the rest is read and dropped, so a chatty program never blocks), passed
// through, or dropped. The child is watched through a pidfd: waiting polls
// the pidfd and the output pipe together, so a time-out is exact and a
// program that ends is seen at once. A program still running at its time-out
// is killed with its whole process group.
//
// A Process belongs to one thread at a time. Destroying one that still runs
// kills its process group and reaps it: no process outlives its owner
// unwatched, and no zombie is left.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/Export.h"

namespace Platform {

struct ProcessSpec {
  // argv[0] is the program: a path, or (without '/') a name looked up in PATH.
  std::vector<std::string> argv;
  // Variables removed from the inherited environment: exact names, or
  // prefixes ending in '*' ("PASSWD*").
  std::vector<std::string> removeVariables;
  // "NAME=value" entries added to (or replacing) the environment.
  std::vector<std::string> setVariables;
  // Start from an empty environment instead of the caller's.
  bool clearEnvironment = false;
  enum class Output { Capture, Inherit, Discard };
  Output output = Output::Capture;
  // Standard error follows the output when it is captured or discarded
  // (otherwise it is inherited).
  bool captureStandardError = true;
  // Bytes of output kept; the rest is read and dropped.
  size_t outputLimit = 64 * 1024;
  // Folder the program starts in; empty keeps the caller's.
  std::string workingDirectory;
  // A descriptor the program gets as its standard input; -1 gives it
  // /dev/null. The caller keeps (and closes) its own.
  int standardInput = -1;
  // Descriptors the program inherits at the same numbers even where they are
  // close-on-exec here (a listening socket handed to a server).
  std::vector<int> passDescriptors;
  // Milliseconds RunProgram waits before it kills the program; negative waits
  // for ever.
  int timeoutMs = -1;
  // A descriptor of the program file to start, as fexecve starts one: the
  // very file the caller opened and checked runs, whatever has been renamed
  // over its path since, and argv[0] is only the name the program is given.
  // The program inherits the descriptor at its number, since a script's
  // interpreter reads the script through it (and has "/proc/self/fd/<n>"
  // for the script's name). -1: argv[0] names the program.
  int programDescriptor = -1;
};

struct ProcessResult {
  bool started = false;    // false: the program could not be started (error says why)
  int error = 0;           // errno of a failed start
  bool exited = false;     // ended through exit(); exitCode holds its code
  int exitCode = -1;
  int signal = 0;          // the signal that ended it, or 0
  bool timedOut = false;   // killed at its time-out
  std::string output;      // standard output (and error), at most outputLimit bytes
  bool outputTruncated = false;

  // 0 only when the program ran and exited with 0.
  bool Succeeded() const { return started && exited && exitCode == 0; }
  // The exit code, 128 + signal when a signal ended it, -1 when it never ran.
  int Status() const { return exited ? exitCode : signal ? 128 + signal : -1; }
};

class PLATFORM_EXPORT Process {
 public:
  // Starts the program; throws std::system_error when it cannot (no such
  // program, no permission, out of processes).
  explicit Process(const ProcessSpec& spec);
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // The pidfd watching the process (readable once it has ended), or -1.
  int PidFd() const { return pidfd_; }
  bool Running() const { return pid_ > 0 && !done_; }

  // Waits at most timeoutMs (negative: for ever) for the program to end,
  // collecting its output meanwhile; true when it has ended (and was reaped).
  bool Wait(int timeoutMs);
  // Waits at most timeoutMs until the captured output holds `text` at or
  // after byte `from` (a child saying it is ready); false when the program
  // ended or the time ran out without saying it.
  bool WaitForOutput(const std::string& text, int timeoutMs, size_t from = 0);
  // The output captured so far.
  const std::string& Output() const { return result_.output; }
  // Sends a signal to the process group (the program and what it started).
  void Signal(int signal);
  // Waits for the end at most timeoutMs; a program still running then is
  // killed with its group. The result holds the output collected.
  ProcessResult Finish(int timeoutMs);

 private:
  void Release();
  void Reap();
  bool ReadOutput();
  bool WaitUntil(int timeoutMs, const std::string* text, size_t from);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int outFd_ = -1;
  bool done_ = false;
  size_t outputLimit_ = 0;
  ProcessResult result_;
};

// Runs a program to its end (or its time-out) and returns what happened;
// never throws for the program's sake (a failed start is in the result).
PLATFORM_EXPORT ProcessResult RunProgram(const ProcessSpec& spec);

// Where the programs started detached write their output: nowhere, unless
// this variable names a folder (an absolute path; the test kit sets it for
// every test process, so that a failing test can show what its hosts said).
// A detached program whose output would be dropped then appends it to
// "<folder>/<program's file name>.log" instead, with debug logging on
// (CALPENO_LOG_DEBUG=1); a folder that cannot take the file drops it again.
constexpr const char* kDetachedLogFolderVariable = "CALPENO_DETACHED_LOG_DIR";

// Starts a program that outlives its starter (a host started on demand): in a
// session of its own, and not a child of the caller (an intermediate child
// starts it and exits), so nothing here waits for it and it leaves no zombie
// when it ends. It gets no descriptor of its starter's beyond the standard
// three and spec.passDescriptors. Output::Capture is not offered (nobody would read it) and is
// taken as Discard (see kDetachedLogFolderVariable); timeoutMs does not apply. Returns its
// process id; throws std::system_error when it cannot be started.
PLATFORM_EXPORT pid_t StartDetached(const ProcessSpec& spec);

// Starts a program that outlives its starter as StartDetached does (its own
// session, the standard three and spec.passDescriptors only, output
// discarded or logged), but as a direct child: spawned without the fork that
// StartDetached makes of the caller, which costs a large caller many page
// faults. A thread of this library waits for that one pid and reaps it,
// whether it ends before the caller or not (no handler for SIGCHLD is
// installed, and no other child of the caller is ever waited for). Returns
// its process id; throws std::system_error when it cannot be started.
PLATFORM_EXPORT pid_t StartDetachedChild(const ProcessSpec& spec);

// The environment a child gets from `spec` (exposed for the tests).
PLATFORM_EXPORT std::vector<std::string> ChildEnvironment(const ProcessSpec& spec);

// Ends this process at once with `status`, as _exit does: no destructors of
// static objects and no atexit handlers run, so threads of its own (a hosted
// module's) never meet objects pulled away under them. The C library's
// streams are flushed first, and an AddressSanitizer build makes the leak
// check an exit would make (a leak is reported, and ends the process with
// the sanitizer's exit code instead).
[[noreturn]] PLATFORM_EXPORT void LeaveProcess(int status);

}  // namespace Platform
