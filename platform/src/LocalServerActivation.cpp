#include "platform/LocalServerActivation.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <mutex>
#include <system_error>
#include <utility>
#include <thread>

#include "platform/DurableReplace.h"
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

// The descriptors this process asks about lock files through (see
// HostLockHolder): one per path, for the file now at the path. A file put
// in place of another at the name gets a descriptor of its own, and the one
// of the file before is closed, unless this process took a host lock on
// that file (TakeHostLock): closing any descriptor of a file lets go of the
// process's locks there, so a descriptor of such a file is kept for the
// process's life. Renames over a name, however many, leave one descriptor.
struct LockQueries {
  std::mutex lock;
  std::map<std::string, int> byPath;
  std::set<std::pair<dev_t, ino_t>> hostLocked;  // the files this process took a host lock on
};

LockQueries& Queries() {
  static LockQueries* const queries = new LockQueries();  // never destroyed: asked from any thread until exit
  return *queries;
}

// The descriptor this process asks about the lock file at `path` through;
// -1 when it cannot be opened, with `missing` when no regular file is there.
int LockQueryDescriptor(const std::string& path, bool& missing) {
  LockQueries& queries = Queries();
  struct stat there {};
  if (::lstat(path.c_str(), &there) != 0 || !S_ISREG(there.st_mode)) {
    missing = true;
    return -1;
  }
  std::lock_guard<std::mutex> guard(queries.lock);
  auto it = queries.byPath.find(path);
  struct stat st {};
  if (it != queries.byPath.end()) {
    if (::fstat(it->second, &st) == 0 && st.st_dev == there.st_dev && st.st_ino == there.st_ino) return it->second;
    // The file at the name was replaced: the descriptor of the one before
    // goes, unless this process holds a host lock there.
    const bool keep = ::fstat(it->second, &st) == 0 && queries.hostLocked.count({st.st_dev, st.st_ino}) != 0;
    if (!keep) ::close(it->second);
    queries.byPath.erase(it);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Not a lock file (a file that another process put there meanwhile):
    // it was opened without a lock of this process on it, so it may close.
    ::close(fd);
    missing = true;
    return -1;
  }
  queries.byPath[path] = fd;
  return fd;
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

namespace {

// The machine-wide runtime folder; false when there is none.
bool MachineFolder(std::string& folder) {
  try {
    folder = RuntimeFolder(RuntimeScope::Machine);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// The machine's host runs as root, no other account (the machine folder
// itself is root's: RuntimeFolder.h).
void RefuseAnotherAccount(const std::string& name) {
  if (::geteuid() != 0)
    throw std::runtime_error("the machine's host of " + name + " runs as root, not as user " +
                             std::to_string(::geteuid()));
}

}  // namespace

std::optional<uid_t> MachineHostAccount(const std::string& name) {
  std::string folder;
  if (!PlainName(name) || !MachineFolder(folder)) return std::nullopt;
  const FileDescriptor file(
      ::open((folder + "/" + name + ".machine").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 022) != 0 || st.st_uid != 0)
    return std::nullopt;
  char text[24] = {};
  const ssize_t got = ::pread(file.get(), text, sizeof text - 1, 0);
  char* end = nullptr;
  const unsigned long value = got > 1 ? std::strtoul(text, &end, 10) : 0;
  if (got <= 1 || end == text || *end != '\n' || end + 1 != text + got || value != st.st_uid) return std::nullopt;
  return static_cast<uid_t>(value);
}

void RecordMachineHost(const std::string& name) {
  std::string folder;
  if (!PlainName(name) || !MachineFolder(folder))
    throw std::runtime_error("the machine's host of " + name + " has no machine-wide runtime folder");
  RefuseAnotherAccount(name);
  if (!ReplaceFile(folder + "/" + name + ".machine", std::to_string(::geteuid()) + "\n", 0644))
    throw std::runtime_error("cannot record the machine's host in " + folder + "/" + name +
                             ".machine: " + std::strerror(errno));
}

int TakeMachineHostLock(const std::string& name) {
  std::string folder;
  if (!PlainName(name) || !MachineFolder(folder))
    throw std::runtime_error("the machine's host of " + name + " has no machine-wide runtime folder");
  RefuseAnotherAccount(name);
  const std::string path = folder + "/" + name + ".machine.lock";
  for (int attempt = 0; attempt < 2; ++attempt) {
    FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    struct stat st {};
    if (file.get() >= 0 && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) == 0) {
      if (!LockWholeFile(file.get(), FileLock::Exclusive, false)) {
        if (errno == EAGAIN || errno == EACCES) return -1;
        throw std::runtime_error("cannot lock " + path + ": " + std::strerror(errno));
      }
      return file.release();
    }
    // Not a file of root's alone (another account made the name first, or
    // a link is there): root removes it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) break;
  }
  throw std::runtime_error("cannot make " + path + " a lock file of root's own");
}

bool HostLockHeld(RuntimeScope scope, const std::string& name) { return HostLockHolder(scope, name) != 0; }

bool TakeHostLock(int fd) {
  // Recorded before the lock is taken: from then on no descriptor of this
  // file that HostLockHolder keeps is closed (which would let go of it).
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  {
    LockQueries& queries = Queries();
    std::lock_guard<std::mutex> guard(queries.lock);
    queries.hostLocked.insert({st.st_dev, st.st_ino});
  }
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

// The kernel is asked through a descriptor of the lock file (an open-file
// query, which a lock of this very process answers too, with its id). A
// process's close of any descriptor of a file lets go of the record locks it
// holds there, so a descriptor of a file this process took a host lock on
// is never closed: the host itself may ask, and a thread may take the lock
// while another asks. One descriptor is kept per name, for the file now at
// it (LockQueryDescriptor).
pid_t HostLockHolder(RuntimeScope scope, const std::string& name) {
  std::string path;
  try {
    path = RuntimeFolder(scope) + "/" + name;
  } catch (const std::exception&) {
    return 0;  // no folder: no host has ever run here
  }
  bool missing = false;
  const int fd = LockQueryDescriptor(path, missing);
  if (missing) return 0;
  if (fd < 0) return -1;
  struct flock lock = {};
  lock.l_type = F_WRLCK;  // in conflict with any lock held on the file
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  lock.l_pid = 0;  // must be 0 for an open-file query
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return -1;
  if (lock.l_type == F_UNLCK) return 0;
  // An open-file lock names no process (-1); a holder in a process space
  // this one does not see is named 0.
  return lock.l_pid > 0 ? lock.l_pid : -1;
}

std::unique_ptr<LocalCallConnection> ConnectStartingHost(RuntimeScope scope, const std::string& socket,
                                                         const std::vector<std::string>& argv, int startWaitMs,
                                                         LocalCallConnection::RequestHandler onRequest,
                                                         LocalCallConnection::ClosedHandler onClosed,
                                                         std::string& error, const std::string& hostLock) {
  auto connection = ConnectLocalCall(scope, socket, onRequest, onClosed, hostLock);
  if (connection) return connection;
  if (scope == RuntimeScope::Machine) {
    if (const auto machine = MachineHostAccount(socket)) {
      // The machine keeps a host: it comes back by itself (its service
      // starts it again), and no host of this account takes its place.
      error = "the machine's host of " + socket + " (user " + std::to_string(*machine) +
              ") does not listen; no host of this account is started in its place";
      return nullptr;
    }
  }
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
        if (scope == RuntimeScope::Machine) error += " as root's or this account's server (no other is taken for it)";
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
