/*
 * Controls one system service by running systemctl as a child process and reading its exit status
 * or first line of output. open must succeed first: it checks the name, the service manager and
 * the existence of the service, and the other operations throw until then. All commands pass
 * through one helper, and failures leave as APIError.
 */
#include "basekit/OS/NT_Service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Process.h"

const char* const NT_Service::FTP_SERVICE = "MSFTPSVC";

namespace {

// The places are fixed, so PATH plays no part. Null when neither holds an executable program.
const char* SystemctlPath() {
  static const char* const kPlaces[] = {"/usr/bin/systemctl", "/bin/systemctl"};
  for (const char* place : kPlaces)
    if (access(place, X_OK) == 0) return place;
  return nullptr;
}

// Accepts "nginx.service" or "getty@tty1", but no slash, space or wildcard, so the name stands for
// a single unit. A leading '-' is refused because it looks like an option.
bool ValidUnitName(const char* name) {
  const size_t length = std::strlen(name);
  if (length == 0 || length > 255 || name[0] == '-') return false;
  for (size_t i = 0; i < length; ++i) {
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr(":_.@-", c) != nullptr;
    if (!ok) return false;
  }
  return true;
}

std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

// With systemError the code is an errno value and its text is appended; an exit status of
// systemctl is passed without it, as strerror would give an unrelated text. The return value of
// strerror_r is used because the GNU form may not write to buffer.
NT_Service::APIError::APIError(int code, const std::string& context, bool systemError)
    : errorCode(code), message_(context) {
  if (systemError) {
    char buffer[512];
    message_ += std::string(": ") + strerror_r(code, buffer, sizeof buffer);
  }
}

NT_Service::NT_Service(const ACE_CString& name) : serviceName(name) {}

// The program alone is not enough: it can be installed where systemd is not running, as in a
// container. The folder exists when systemd is the running init system.
bool NT_Service::serviceManagerAvailable() {
  struct stat st {};
  return SystemctlPath() != nullptr && stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

void NT_Service::requireOpen(const char* operation) const {
  if (!serviceHandle)
    throw APIError(EBADF, std::string("NT_Service::") + operation + ": the service " + serviceName.c_str() +
                              " has not been opened");
}

// The command line becomes, for instance, "systemctl start -- name"; after "--" the name cannot be
// taken for an option. With mustSucceed false a nonzero exit status is accepted and the caller
// judges the output.
std::string NT_Service::systemctl(const char* operation, const std::vector<std::string>& arguments,
                                  bool mustSucceed) {
  const char* program = SystemctlPath();
  if (!program) throw APIError(ENOSYS, std::string("NT_Service::") + operation + ": systemctl is not available");
  std::vector<std::string> words = {"systemctl"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  words.push_back("--");
  words.push_back(serviceName.c_str());
  Platform::ProcessSpec spec;
  spec.argv = words;
  spec.argv[0] = program;
  spec.outputLimit = 65536;
  const Platform::ProcessResult result = Platform::RunProgram(spec);
  if (!result.started) throw APIError(result.error, std::string("NT_Service::") + operation + ": cannot run systemctl");
  const std::string& output = result.output;
  const int code = result.Status();
  if (mustSucceed && code != 0)
    throw APIError(code,
                   std::string("NT_Service::") + operation + ": systemctl " + arguments.front() + " " +
                       serviceName.c_str() + " failed: " + FirstLine(output),
                   false);
  return output;
}

void NT_Service::open() {
  if (!ValidUnitName(serviceName.c_str()))
    throw APIError(EINVAL, std::string("NT_Service::open: not a service name: ") + serviceName.c_str());
  if (!serviceManagerAvailable())
    throw APIError(ENOSYS, "NT_Service::open: services are not available on this system: no service manager "
                           "(systemd) is running");
  // show succeeds for an unknown unit too, so existence is read from LoadState and not from the
  // exit status.
  const std::string state = FirstLine(systemctl("open", {"show", "--property=LoadState", "--value"}, true));
  if (state == "not-found")
    throw APIError(ENOENT, std::string("NT_Service::open: the service ") + serviceName.c_str() +
                               " does not exist");
  serviceHandle = true;
}

void NT_Service::run() {
  requireOpen("run");
  systemctl("run", {"start"}, true);
}

void NT_Service::stop() {
  requireOpen("stop");
  systemctl("stop", {"stop"}, true);
}

// Masking blocks every start, by hand or as a dependency; it does not stop a service that is
// already running.
void NT_Service::disable() {
  requireOpen("disable");
  systemctl("disable", {"mask"}, true);
}

void NT_Service::enable() {
  requireOpen("enable");
  // Unmasking comes first so that the unit can be changed again. The following disable removes the
  // start at boot, so the service ends up startable on request but not started automatically.
  systemctl("enable", {"unmask"}, true);
  systemctl("enable", {"disable"}, true);
}

bool NT_Service::isEnabled() {
  requireOpen("isEnabled");
  // is-enabled exits with a nonzero status for states such as "disabled" or "masked", which are
  // answers here, not failures.
  const std::string state = FirstLine(systemctl("isEnabled", {"is-enabled"}, false));
  if (state.empty())
    throw APIError(EIO, std::string("NT_Service::isEnabled: no answer for ") + serviceName.c_str());
  // "disabled" counts as enabled because such a service can still be started; "masked" and
  // "masked-runtime" do not.
  return state.compare(0, 6, "masked") != 0;
}

bool NT_Service::isRunning() {
  requireOpen("isRunning");
  const std::string state = FirstLine(systemctl("isRunning", {"is-active"}, false));
  if (state.empty())
    throw APIError(EIO, std::string("NT_Service::isRunning: no answer for ") + serviceName.c_str());
  // A service still starting or reloading counts as running; "inactive", "failed" and
  // "deactivating" do not.
  return state == "active" || state == "activating" || state == "reloading";
}
