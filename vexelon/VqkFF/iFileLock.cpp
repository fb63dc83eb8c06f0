#include "vexelon/VqkFF/iFileLock.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/FileAccess.h"
#include "platform/ProcessLiveness.h"

namespace {

// Which threads of this process hold the byte lock of which file, through
// whichever open. Only this thread's own entries matter to it; entries a
// forked child inherits name its parent's process and never match there.
class LockHolders {
 public:
  typedef std::pair<uint64_t, uint64_t> FileKey;
  bool HeldByThisThread(const FileKey& file) {
    const Holder me = Me();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : holders_)
      if (e.first == file && e.second == me) return true;
    return false;
  }
  void Add(const FileKey& file) {
    const Holder me = Me();
    std::lock_guard<std::mutex> lock(mutex_);
    holders_.emplace_back(file, me);
  }
  void Remove(const FileKey& file) {
    const Holder me = Me();
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = holders_.begin(); it != holders_.end(); ++it)
      if (it->first == file && it->second == me) {
        *it = holders_.back();
        holders_.pop_back();
        return;
      }
  }

 private:
  typedef std::pair<pid_t, std::thread::id> Holder;
  typedef std::pair<FileKey, Holder> Entry;
  static Holder Me() { return Holder(ThisProcess(), std::this_thread::get_id()); }
  // The process id, asked once per process (a forked child asks again).
  static pid_t ThisProcess() {
    static std::atomic<pid_t> pid{0};
    static std::once_flag watchForks;
    std::call_once(watchForks, [] { pthread_atfork(nullptr, nullptr, [] { pid.store(0); }); });
    pid_t known = pid.load();
    if (known == 0) {
      known = getpid();
      pid.store(known);
    }
    return known;
  }
  std::mutex mutex_;
  // One entry per byte lock held (a few at a time): a list that keeps its
  // room, so taking and giving back a lock allocates nothing.
  std::vector<Entry> holders_;
};

LockHolders& Holders() {
  static LockHolders* holders = new LockHolders;  // outlives every static lock
  return *holders;
}

constexpr uint32_t kDefaultWaitSeconds = 30;
std::atomic<uint32_t> s_waitSeconds{0};
thread_local std::string t_refusal;

// The byte a writer that has to wait holds exclusive while it waits, and
// every reader passes shared on its way to byte 0: readers that come after
// a waiting writer queue behind it, so a stream of readers whose shared
// holds overlap never keeps a writer out for good.
constexpr uint64_t kTurnstile = 1;

using Clock = std::chrono::steady_clock;

// Who holds the lock of byte `at` of the file `handle` names, in words.
std::string HoldersOf(int handle, uint64_t at) {
  std::string text;
  for (pid_t pid : Platform::ByteLockHolders(handle, at)) {
    text += text.empty() ? "held by process " : ", process ";
    text += std::to_string(pid) + " (" + Platform::ProcessStateText(pid) + ")";
    if (pid == getpid()) text += " (this one, through another open)";
  }
  return text.empty() ? "held by a process this account cannot see" : text;
}

// Takes the lock of byte `at`, trying again after pauses that grow to 2 ms
// until `deadline`. 0, or the errno (ETIMEDOUT past the deadline, with the
// holders in the thread's refusal).
int TakeByte(int handle, uint64_t at, bool exclusive, Clock::time_point deadline) {
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (Platform::LockFileByte(handle, at, false, exclusive) == 0) return 0;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return errno;
    const auto now = Clock::now();
    if (now >= deadline) {
      t_refusal = "waited " + std::to_string(iFileLock::WaitSeconds()) + " s for its lock, " + HoldersOf(handle, at);
      if (at == kTurnstile) t_refusal += ", a writer waiting for it";
      return ETIMEDOUT;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(2));
  }
}

// Takes byte 0, waiting at most WaitSeconds for other opens' holds to end.
// A reader passes the turnstile first; a writer that cannot have the byte
// at once holds the turnstile while it waits. 0, or the errno.
int WaitForFirstByte(int handle, bool exclusive) {
  const auto deadline = Clock::now() + std::chrono::seconds(iFileLock::WaitSeconds());
  if (exclusive) {
    if (Platform::LockFirstByte(handle, false, true) == 0) return 0;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return errno;
    int rc = TakeByte(handle, kTurnstile, true, deadline);
    if (rc == 0) {
      rc = TakeByte(handle, 0, true, deadline);
      Platform::UnlockFileByte(handle, kTurnstile);
    }
    return rc;
  }
  int rc = TakeByte(handle, kTurnstile, false, deadline);
  if (rc != 0) return rc;
  rc = TakeByte(handle, 0, false, deadline);
  Platform::UnlockFileByte(handle, kTurnstile);
  return rc;
}

}  // namespace

void iFileLock::SetWaitSeconds(uint32_t seconds) { s_waitSeconds = seconds; }

uint32_t iFileLock::WaitSeconds() {
  uint32_t seconds = s_waitSeconds.load();
  if (seconds != 0) return seconds;
  seconds = kDefaultWaitSeconds;
  if (const char* text = std::getenv("CALPENO_STUDY_FILE_LOCK_WAIT")) {
    const long asked = std::strtol(text, nullptr, 10);
    if (asked > 0 && asked < 86400) seconds = static_cast<uint32_t>(asked);
  }
  s_waitSeconds = seconds;
  return seconds;
}

std::string iFileLock::LastRefusal() { return t_refusal; }

iFileLock::iFileLock() : handle_(-1), count_(0) {}

iFileLock::~iFileLock() { Platform::CloseFile(handle_); }

void iFileLock::set_handle(int handle) {
  if (handle_ != handle) Platform::CloseFile(handle_);
  handle_ = handle;
  identified_ = handle_ >= 0 && Platform::FileIdentity(handle_, device_, inode_);
  exclusive_ = handle_ >= 0 && Platform::OpenForWriting(handle_);
}

int iFileLock::Acquire(bool wait) {
  if ((wait ? mutex_.acquire() : mutex_.tryacquire()) != 0) return -1;
  if (count_ == 0) {
    const LockHolders::FileKey file(device_, inode_);
    int saved = 0;
    t_refusal.clear();
    if (identified_ && Holders().HeldByThisThread(file)) {
      saved = EDEADLK;  // held through another open: waiting would never end
      t_refusal = "this thread holds its lock through another open";
    } else if (wait) {
      saved = WaitForFirstByte(handle_, exclusive_);
    } else if (Platform::LockFirstByte(handle_, false, exclusive_) != 0) {
      saved = errno;
    }
    if (saved != 0) {
      mutex_.release();
      errno = saved;
      return -1;
    }
    if (identified_) Holders().Add(file);
    ++holding_;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  ++count_;
  return 0;
}

int iFileLock::acquire() { return Acquire(true); }
int iFileLock::tryacquire() { return Acquire(false); }

int iFileLock::release() {
  int rc = 0;
  if (count_ > 0 && --count_ == 0) {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    if (identified_) Holders().Remove(LockHolders::FileKey(device_, inode_));
    rc = Platform::UnlockFirstByte(handle_);
  }
  if (mutex_.release() != 0) return -1;
  return rc;
}
