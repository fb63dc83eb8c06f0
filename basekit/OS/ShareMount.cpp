// Connecting a network share: a bounded probe of the server, then the CIFS
// mount helper with the account in a credentials file that only the helper
// reads (mode 0600 in a private folder, removed and wiped afterwards).
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "basekit/OS/Internals/ShareMount.h"
#include "platform/Log.h"
#include "platform/Process.h"

namespace Calpeno {
namespace Internals {
namespace {

// Exclusive limit: names of up to 255 characters pass in MountShare.
constexpr size_t kNameLimit = 256;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Unreachable is worth another round in ProbeRemoteServer; Refused ends the rounds at once, since
// something answered for the host.
enum class ProbeResult { Online, Unreachable, Refused };

// One connection attempt to host:port within timeoutMs.
ProbeResult ProbeOnce(const std::string& host, unsigned short port, int timeoutMs, int& error) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* result = nullptr;
  const std::string service = std::to_string(port);
  const int lookup = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
  if (lookup != 0 || result == nullptr) {
    // getaddrinfo reports failures in its own code range, not as errno values, so they are mapped
    // to one that strerror can name.
    error = EHOSTUNREACH;
    return ProbeResult::Unreachable;
  }
  ProbeResult outcome = ProbeResult::Unreachable;
  // Stands when no address yields a socket, so that the caller still gets an error to report.
  error = EHOSTUNREACH;
  for (const struct addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    // A non-blocking socket lets connect return at once with EINPROGRESS, and the poll below then
    // bounds the wait. The bound holds for each address: a host with two silent addresses can take
    // twice timeoutMs.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int status = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0 ? 0 : errno;
    if (status == EINPROGRESS) {
      struct pollfd p = {fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, timeoutMs);
      if (ready <= 0) {
        status = ETIMEDOUT;
      } else {
        socklen_t length = sizeof status;
        // POLLOUT tells only that the attempt has ended; SO_ERROR tells how, with 0 for a
        // connection.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &length) != 0) status = errno;
      }
    }
    ::close(fd);
    if (status == 0) {
      outcome = ProbeResult::Online;
      break;
    }
    error = status;
    // Later addresses are still tried after a refusal, and a connection to one of them turns the
    // outcome into Online.
    if (status == ECONNREFUSED) outcome = ProbeResult::Refused;
  }
  ::freeaddrinfo(result);
  return outcome;
}

// A temporary private folder holding the credentials file; removed, and the
// text wiped, on every way out.
class CredentialsFile {
 public:
  CredentialsFile() = default;
  ~CredentialsFile() {
    // The file goes first because rmdir removes only an empty folder.
    if (!file_.empty()) ::unlink(file_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
  }
  // A copy would remove the same file and folder a second time, possibly while the helper still
  // needs them.
  CredentialsFile(const CredentialsFile&) = delete;
  CredentialsFile& operator=(const CredentialsFile&) = delete;

  // Call it once per object. After a failure at any step the destructor removes whatever was
  // created, as each path is stored only once its folder or file exists.
  bool Write(const RemoteMountInfo& info) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/calpeno-mount-XXXXXX";
    // mkdtemp replaces the X characters in place and creates the folder for this user alone.
    if (::mkdtemp(&pattern[0]) == nullptr) return false;
    folder_ = pattern;
    const std::string path = folder_ + "/credentials";
    // O_EXCL makes the call fail if the name already exists, so the password goes only into a file
    // created here.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    file_ = path;

    std::string user = info.userName.c_str();
    std::string domain;
    const size_t cut = user.find('\\');
    if (cut != std::string::npos) {
      domain = user.substr(0, cut);
      user = user.substr(cut + 1);
    }
    std::vector<char> text;
    auto append = [&text](const char* s, size_t n) { text.insert(text.end(), s, s + n); };
    append("username=", 9);
    append(user.data(), user.size());
    append("\npassword=", 10);
    append(info.password.c_str(), info.password.length());
    append("\n", 1);
    if (!domain.empty()) {
      append("domain=", 7);
      append(domain.data(), domain.size());
      append("\n", 1);
    }
    bool ok = true;
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      // An interrupted write is repeated, and a short one continues from done.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<size_t>(n);
    }
    ::explicit_bzero(text.data(), text.size());
    // close can report a write error that was delayed until then, so it counts towards the result.
    if (::close(fd) != 0) ok = false;
    return ok;
  }
  const std::string& path() const { return file_; }

 private:
  std::string folder_;
  std::string file_;
};

// A helper named in the settings is taken as given; otherwise the first executable candidate wins.
// An empty text means there is none.
std::string FindHelper(const MountSettings& settings) {
  if (!settings.helper.empty()) return settings.helper;
  for (const char* candidate : {"/sbin/mount.cifs", "/usr/sbin/mount.cifs"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return std::string();
}

// Runs the helper and waits for it at most timeoutMs, without the variables
// through which it would take an account or a password from elsewhere. Its
// exit code, or -1 (errno set).
int RunHelper(const std::vector<std::string>& args, int timeoutMs) {
  Platform::ProcessSpec spec;
  spec.argv = args;
  spec.removeVariables = {"PASSWD*", "USER"};
  spec.output = Platform::ProcessSpec::Output::Inherit;
  spec.timeoutMs = timeoutMs;
  const Platform::ProcessResult result = Platform::RunProgram(spec);
  if (!result.started) {
    errno = result.error;
    return -1;
  }
  if (result.timedOut) {
    errno = ETIMEDOUT;
    return -1;
  }
  return result.exited ? result.exitCode : -1;
}

// A folder that is the root of a mounted file system.
bool IsMountPoint(const std::string& folder) {
  struct stat self, parent;
  if (::stat(folder.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  if (::stat((folder + "/..").c_str(), &parent) != 0) return false;
  // A mounted root lies on another device than its parent folder. The root folder "/" is its own
  // parent, so there the equal inode decides.
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

// Wants two separators, a server, a separator and a share. For "\\srv\data" the cut is at 5 of 10
// characters; cut > 2 rejects an empty server and cut + 1 < size an empty share. The shortest
// valid name, "\\a\b", has 5 characters.
bool ValidShareName(const std::string& remote) {
  if (remote.size() < 5 || !IsSeparator(remote[0]) || !IsSeparator(remote[1])) return false;
  const size_t cut = remote.find_first_of("\\/", 2);
  return cut != std::string::npos && cut > 2 && cut + 1 < remote.size();
}

}  // namespace

// Keeps the leading separators: "\\srv\data" gives "\\srv". The search starts at index 2 to step
// over them, and a name without a further separator comes back whole.
std::string ServerOfShare(const std::string& remoteName) {
  if (remoteName.size() > 2) {
    const size_t cut = remoteName.find_first_of("\\/", 2);
    if (cut != std::string::npos) return remoteName.substr(0, cut);
  }
  return remoteName;
}

int ProbeRemoteServer(const std::string& remoteName, const MountSettings& settings) {
  // The lookup needs the bare host name, so the leading separators that ServerOfShare keeps are
  // stripped next.
  std::string host = ServerOfShare(remoteName);
  while (!host.empty() && IsSeparator(host[0])) host.erase(0, 1);
  // Zero or negative settings still give one round.
  const int rounds = settings.probeRounds > 0 ? settings.probeRounds : 1;
  int error = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto started = std::chrono::steady_clock::now();
    const ProbeResult result = ProbeOnce(host, settings.probePort, settings.roundWaitMs, error);
    if (result == ProbeResult::Online) {
      CALPENO_LOG(LM_DEBUG, "OSNetwork::IsRemoteResourceActive: Remote Resource online!\n");
      return 0;
    }
    if (result == ProbeResult::Refused) break;
    const std::string reason = ::strerror(error);
    // Only the first failed round is logged as an error; the repeats go to the debug log.
    if (round == 0) {
      CALPENO_LOG_ID(2490, LM_ERROR, "OSNetwork::IsRemoteResourceActive: Error: %C; remote host isn't available\n",
                     reason.c_str());
    } else {
      CALPENO_LOG(LM_DEBUG, "OSNetwork::IsRemoteResourceActive: Error: %C; remote host isn't available\n",
                  reason.c_str());
    }
    // Stretches a failed round to roundWaitMs: with 1000 ms set and a failure after 200 ms it
    // sleeps about 800 ms. A round that used up its time adds no pause, nor does the last one.
    if (round + 1 < rounds) {
      const auto spent = std::chrono::steady_clock::now() - started;
      const auto pause = std::chrono::milliseconds(settings.roundWaitMs) - spent;
      if (pause > std::chrono::milliseconds(0)) std::this_thread::sleep_for(pause);
    }
  }
  const std::string reason = ::strerror(error);
  CALPENO_LOG_ID(2492, LM_ERROR, "OSNetwork::IsRemoteResourceActive: Error: %C\n", reason.c_str());
  errno = error == ECONNREFUSED ? ECONNREFUSED : EHOSTUNREACH;
  return -1;
}

// Works from cheap checks to costly steps: arguments, server probe, mount point, helper,
// credentials, and only then the mount itself. Each failure logs and answers -1.
int MountShare(const RemoteMountInfo& info, const MountSettings& settings) {
  const std::string local = info.localName.c_str();
  const std::string remote = info.remoteName.c_str();
  // The credentials file holds one entry per line, so a line break in the account or password
  // would start another entry. The length comparison catches a NUL inside the password, where C
  // text functions would stop.
  const bool lineBreak = std::strchr(info.userName.c_str(), '\n') != nullptr ||
                         std::memchr(info.password.c_str(), '\n', info.password.length()) != nullptr ||
                         info.password.length() != std::strlen(info.password.c_str());
  if (local.empty() || local.size() >= kNameLimit || remote.size() >= kNameLimit || !ValidShareName(remote) ||
      lineBreak) {
    // Set before logging, because %m prints the text of the current errno.
    errno = EINVAL;
    CALPENO_LOG_ID(2488, LM_ERROR, "OSNetwork::Mount error: %m\n");
    return -1;
  }
  if (ProbeRemoteServer(remote, settings) != 0) {
    CALPENO_LOG_ID(2480, LM_ERROR, "OSNetwork::Mount: Unable to access remote resource.\n");
    return -1;
  }
  // Comes after the probe, so a folder that is already mounted still gives -1 when its server does
  // not answer.
  if (IsMountPoint(local)) {
    CALPENO_LOG_ID(2484, LM_WARNING, "OSNetwork::Mount: Local drive letter already assigned, using the same; %C\n",
                   local.c_str());
    return 0;
  }
  const std::string helper = FindHelper(settings);
  if (helper.empty()) {
    errno = ENOENT;
    CALPENO_LOG(LM_DEBUG, "OSNetwork::Mount: mount.cifs is not installed\n");
    CALPENO_LOG_ID(2488, LM_ERROR, "OSNetwork::Mount error: %m\n");
    return -1;
  }
  // Must live until RunHelper has returned, since the helper reads the file by its path; the
  // destructor then removes it on every return below.
  CredentialsFile credentials;
  if (!credentials.Write(info)) {
    CALPENO_LOG_ID(2488, LM_ERROR, "OSNetwork::Mount error: %m\n");
    return -1;
  }
  // The helper gets the share with forward slashes, "//srv/data"; remote keeps the caller's
  // spelling for the log.
  std::string share = remote;
  for (char& c : share) {
    if (c == '\\') c = '/';
  }
  const int code = RunHelper({helper, share, local, "-o", "credentials=" + credentials.path()},
                             settings.helperTimeoutMs);
  if (code != 0) {
    // A positive code is the helper's own exit code, which is no errno value, so it is logged and
    // reported as EIO.
    if (code > 0) {
      CALPENO_LOG(LM_DEBUG, "OSNetwork::Mount: the mount helper ended with code %d\n", code);
      errno = EIO;
    }
    CALPENO_LOG_ID(2488, LM_ERROR, "OSNetwork::Mount error: %m\n");
    return -1;
  }
  CALPENO_LOG_ID(2482, LM_NOTICE, "OSNetwork::Mount: Connection added; %C\n", remote.c_str());
  return 0;
}

}  // namespace Internals

int Mount(const RemoteMountInfo& info) { return Internals::MountShare(info, Internals::MountSettings()); }

}  // namespace Calpeno
