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

// The byte every acquisition that may wait passes first: a writer holds
// it exclusive until it has byte 0, a reader shared until it has byte 0.
// Readers that come after a waiting writer queue behind it, so a stream of
// readers whose shared holds overlap never keeps a writer out for good, and
// a writer that comes back for its next commit queues behind the readers
// that waited for its last one.
constexpr uint64_t kTurnstile = 1;

// A waiter looks at the holders 200 ms into its wait and every second from
// then on: a commit that ends sooner costs no look at all.
constexpr int kFirstLookMs = 200;
constexpr int kLookEveryMs = 1000;

using Clock = std::chrono::steady_clock;

// Judges, at each look of a wait, whether the holders of the lock are
// getting on. They are while the study file moves (its length, modification
// or change time: a writer storing), while one of them waits on the disc
// that holds the file and that disc gets work done (a flush of a slow disc),
// or when the holders change (the lock went on to others). A wait goes on
// while they are, and ends (ETIMEDOUT, the holders and their state in the
// thread's refusal) once a holder it waits for is stopped, or once nothing
// moved for WaitSeconds.
class HolderWatch {
 public:
  HolderWatch(int handle, bool exclusive) : handle_(handle), exclusive_(exclusive), start_(Clock::now()) {}

  bool GoOn(uint64_t at) {
    const auto now = Clock::now();
    bool progress = false;
    Platform::FileChangeMarks marks;
    if (Platform::FileLengthAndModified(handle_, marks)) {
      progress = marksKnown_ && (marks.length != marks_.length || marks.modified != marks_.modified ||
                                 marks.changed != marks_.changed);
      marks_ = marks;
      marksKnown_ = true;
    }
    // The other opens' locks of the two bytes; this open's own hold of the
    // turnstile is no one's to wait for.
    const pid_t self = getpid();
    std::vector<Platform::FileLockHolder> locks;
    for (const Platform::FileLockHolder& lock : Platform::FileLockHolders(handle_))
      if (lock.first <= kTurnstile && !(lock.pid == self && lock.fd == handle_)) locks.push_back(lock);
    std::vector<pid_t> holders;
    std::vector<pid_t> blockers;  // hold byte `at` in a way that keeps this wait out
    for (const Platform::FileLockHolder& lock : locks) {
      holders.push_back(lock.pid);
      if (lock.first <= at && at <= lock.last && (exclusive_ || lock.exclusive)) blockers.push_back(lock.pid);
    }
    for (std::vector<pid_t>* list : {&holders, &blockers}) {
      std::sort(list->begin(), list->end());
      list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    if (holdersKnown_ && holders != holders_) progress = true;
    holders_ = holders;
    holdersKnown_ = true;
    bool onDisc = false;
    for (pid_t pid : holders) {
      const Platform::ProcessActivity activity = Platform::ProcessActivityOf(pid);
      if (activity.stopped && std::binary_search(blockers.begin(), blockers.end(), pid)) {
        Refuse(now, at, blockers, "");
        return false;
      }
      onDisc = onDisc || activity.onDisc;
    }
    uint64_t sectors = 0;
    if (Platform::DiscSectorsDone(handle_, sectors)) {
      progress = progress || (onDisc && discKnown_ && sectors != sectors_);
      sectors_ = sectors;
      discKnown_ = true;
    }
    if (progress) lastProgress_ = now;
    const auto since = lastProgress_ == Clock::time_point() ? start_ : lastProgress_;
    // A reader queued behind a waiting writer gives that writer's own wait,
    // which began earlier, the time to end first.
    const auto bound = std::chrono::seconds(iFileLock::WaitSeconds()) +
                       (at == kTurnstile ? std::chrono::milliseconds(kFirstLookMs + 2 * kLookEveryMs)
                                         : std::chrono::milliseconds(0));
    if (now - since < bound) return true;
    Refuse(now, at, blockers,
           ", " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - since).count()) +
               " s of them without progress");
    return false;
  }

 private:
  void Refuse(Clock::time_point now, uint64_t at, const std::vector<pid_t>& blockers, const std::string& how) {
    std::string text;
    for (pid_t pid : blockers) {
      text += text.empty() ? "held by process " : ", process ";
      text += std::to_string(pid) + " (" + Platform::ProcessStateText(pid) + ")";
      if (pid == getpid()) text += " (this one, through another open)";
    }
    if (text.empty()) text = "held by a process this account cannot see";
    t_refusal = "waited " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - start_).count()) +
                " s for its lock" + how + ", " + text;
    if (at == kTurnstile) t_refusal += " (each waiting for the lock itself)";
  }

  const int handle_;
  const bool exclusive_;
  const Clock::time_point start_;
  Clock::time_point lastProgress_{};
  Platform::FileChangeMarks marks_;
  bool marksKnown_ = false;
  std::vector<pid_t> holders_;
  bool holdersKnown_ = false;
  uint64_t sectors_ = 0;
  bool discKnown_ = false;
};

// Takes the lock of byte `at`, waiting in the kernel while `watch` says the
// holders get on. 0, or the errno (ETIMEDOUT when the watch gave up).
int TakeByte(int handle, uint64_t at, bool exclusive, HolderWatch& watch) {
  if (Platform::WaitForFileByte(handle, at, exclusive, kFirstLookMs, kLookEveryMs,
                                [&watch, at] { return watch.GoOn(at); }) == 0)
    return 0;
  return errno;
}

// Takes byte 0 through the turnstile, waiting as HolderWatch says. 0, or
// the errno.
int WaitForFirstByte(int handle, bool exclusive) {
  HolderWatch watch(handle, exclusive);
  int rc = TakeByte(handle, kTurnstile, exclusive, watch);
  if (rc != 0) return rc;
  rc = TakeByte(handle, 0, exclusive, watch);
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
