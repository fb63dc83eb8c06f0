#include "platform/LocalServerActivation.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/FileAccess.h"
#include "platform/FileDescriptor.h"
#include "platform/Log.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/RuntimeFolder.h"

namespace Platform {

namespace {

constexpr const char* kRecordsKey = "HKEY_CURRENT_USER\\Software\\Calpeno\\LocalServers";

bool PlainName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

bool SoundRecord(const LocalServerRecord& record) {
  return !record.program.empty() && record.program[0] == '/' && PlainName(record.socket);
}

// Holds an flock on a runtime file for its life.
class StartLock {
 public:
  StartLock(RuntimeScope scope, const std::string& name) {
    fd_ = OpenRuntimeFile(scope, name, O_RDWR | O_CREAT);
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~StartLock() { ::close(fd_); }
  StartLock(const StartLock&) = delete;
  StartLock& operator=(const StartLock&) = delete;

 private:
  int fd_ = -1;
};

// The host's word on the notice socket: "" when it listens (or ended
// without a word), else why it cannot, made printable.
std::string ReadNotice(int notice) {
  char word[513] = {};
  ssize_t got;
  while ((got = ::recv(notice, word, sizeof word, MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  if (got < 2 || word[0] != 0) return "";
  std::string why(word + 1, static_cast<size_t>(got - 1));
  for (char& c : why)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  return why;
}

}  // namespace

std::string LocalServerKey(const std::string& name) { return std::string(kRecordsKey) + "\\" + name; }

bool RegisterLocalServer(const std::string& name, const LocalServerRecord& record) {
  if (!PlainName(name) || !SoundRecord(record)) {
    CALPENO_LOG(LM_ERROR, "RegisterLocalServer: refused record for %C\n", name.c_str());
    return false;
  }
  const std::string key = LocalServerKey(name);
  return Registry::SetString(key, "Program", record.program) &&
         Registry::SetValue(key, "Arguments", RegistryValue::FromMultiString(record.arguments)) &&
         Registry::SetString(key, "Socket", record.socket);
}

std::optional<LocalServerRecord> FindLocalServer(const std::string& name) {
  if (!PlainName(name)) return std::nullopt;
  const std::string key = LocalServerKey(name);
  LocalServerRecord record;
  const auto program = Registry::GetString(key, "Program");
  const auto socket = Registry::GetString(key, "Socket");
  const auto arguments = Registry::GetValue(key, "Arguments");
  if (!program || !socket) return std::nullopt;
  record.program = *program;
  record.socket = *socket;
  if (arguments && arguments->type == RegistryType::MultiString) record.arguments = arguments->strings;
  if (!SoundRecord(record)) {
    CALPENO_LOG(LM_ERROR, "FindLocalServer: unsound record for %C ignored\n", name.c_str());
    return std::nullopt;
  }
  return record;
}

bool HostLockHeld(RuntimeScope scope, const std::string& name) { return HostLockHolder(scope, name) != 0; }

bool TakeHostLock(int fd) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file
  for (;;) {
    if (::fcntl(fd, F_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Read from the kernel's list of the locks held (/proc/locks), which names
// a file by its device and inode, rather than asked through a descriptor of
// the file: a process's close of any descriptor of a file lets go of its
// record locks there, so a host that asked so would lose its own lock.
pid_t HostLockHolder(RuntimeScope scope, const std::string& name) {
  struct stat st {};
  try {
    if (::lstat((RuntimeFolder(scope) + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  } catch (const std::exception&) {
    return 0;  // no folder: no host has ever run here
  }
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  // "<n>: POSIX  ADVISORY  WRITE <pid> <major>:<minor>:<inode> <start> <end>",
  // a waiter's line with "->" after the number; a lock that names no
  // process (an open-file lock, an flock) bears another kind or pid -1.
  std::ifstream locks("/proc/locks");
  if (!locks) return -1;
  pid_t holder = 0;
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, advice, mode, pid, on;
    fields >> number >> kind;
    if (kind == "->") continue;
    fields >> advice >> mode >> pid >> on;
    if (on != file) continue;
    const long id = std::strtol(pid.c_str(), nullptr, 10);
    if (kind == "POSIX" && id > 0) return static_cast<pid_t>(id);
    holder = -1;
  }
  return holder;
}

std::unique_ptr<LocalCallConnection> ConnectStartingHost(RuntimeScope scope, const std::string& socket,
                                                         const std::vector<std::string>& argv, int startWaitMs,
                                                         LocalCallConnection::RequestHandler onRequest,
                                                         LocalCallConnection::ClosedHandler onClosed,
                                                         std::string& error, const std::string& hostLock) {
  auto connection = ConnectLocalCall(scope, socket, onRequest, onClosed, hostLock);
  if (connection) return connection;
  try {
    // Racing starters queue here; the first starts the host, the others
    // find it listening.
    StartLock lock(scope, socket + ".start");
    connection = ConnectLocalCall(scope, socket, onRequest, onClosed, hostLock);
    if (connection) return connection;
    // A host that holds its lock is starting (started by a process that does
    // not wait for it) or ending: waited for, not joined by another.
    const auto lockDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(startWaitMs);
    while (!hostLock.empty() && HostLockHeld(scope, hostLock)) {
      if (std::chrono::steady_clock::now() >= lockDeadline) {
        error = "a host holds " + hostLock + " but does not listen";
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      connection = ConnectLocalCall(scope, socket, onRequest, onClosed, hostLock);
      if (connection) return connection;
    }
    // The host says on a socket when it listens (LocalCallServer); one that
    // does not is tried every 20 ms. The host may be found listening before
    // its word comes: this end is then closed unread, which the host's send
    // survives (a pipe would end it with SIGPIPE, and the callers queued
    // behind this one would find its socket dead and start another).
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::system_error(errno, std::generic_category(), "no notice socket");
    FileDescriptor notice(fds[0]), noticeWriter(fds[1]);
    ProcessSpec spec;
    spec.argv = argv;
    spec.output = ProcessSpec::Output::Discard;
    spec.passDescriptors = {noticeWriter.get()};
    spec.setVariables = {std::string(kListeningNotice) + "=" + std::to_string(noticeWriter.get()) + ":" + socket};
    StartDetachedChild(spec);
    noticeWriter.Close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(startWaitMs);
    std::string refusal;
    do {
      if (notice.get() >= 0) {
        // Told (or the host has ended, or let go of the socket): connect now;
        // without a word, try once the 20 ms are over.
        pollfd wait{notice.get(), POLLIN, 0};
        if (::poll(&wait, 1, 20) > 0) {
          refusal = ReadNotice(notice.get());
          notice.Close();
        }
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      connection = ConnectLocalCall(scope, socket, onRequest, onClosed, hostLock);
      // The host said why it will not listen: no use waiting for it.
    } while (!connection && refusal.empty() && std::chrono::steady_clock::now() < deadline);
    if (!connection && !refusal.empty()) {
      error = (argv.empty() ? std::string("the host") : argv[0]) + " cannot listen: " + refusal;
      return nullptr;
    }
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
  if (!connection) error = (argv.empty() ? std::string("the host") : argv[0]) + " did not listen in time";
  return connection;
}

std::unique_ptr<LocalCallConnection> ActivateLocalServer(const std::string& name,
                                                         LocalCallConnection::RequestHandler onRequest,
                                                         LocalCallConnection::ClosedHandler onClosed,
                                                         std::string& error, int startWaitMs) {
  const auto record = FindLocalServer(name);
  if (!record) {
    error = "no local server registered for " + name;
    return nullptr;
  }
  std::vector<std::string> argv{record->program};
  argv.insert(argv.end(), record->arguments.begin(), record->arguments.end());
  return ConnectStartingHost(RuntimeScope::User, record->socket, argv, startWaitMs, std::move(onRequest),
                             std::move(onClosed), error);
}

}  // namespace Platform
