#include "platform/NamedEvent.h"
#include "platform/Files.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <climits>
#include <limits>
#include <stdexcept>

namespace Platform {

// The shared layout of one event (32 bytes at offset 0 of the object).
struct NamedEvent::State {
  std::atomic<uint32_t> magic;       // 0: kMagic once set up
  uint32_t manualReset;              // 4: 1 manual, 0 auto
  std::atomic<uint32_t> signalled;   // 8: 1 while signalled
  std::atomic<uint32_t> generation;  // 12: bumped on every change; the futex word
  std::atomic<uint32_t> pulses;      // 16: bumped by every pulse
  std::atomic<uint32_t> pulseToken;  // 20: 1 while an auto-reset pulse is unclaimed
  uint32_t reserved[2];              // 24
};

namespace {

const uint32_t kMagic = 0x45564E54;  // "EVNT"
const char kGlobalPrefix[] = "Global\\";
const char kLocalPrefix[] = "Local\\";

static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free,
              "shared words must be plain lock-free 32-bit words");

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

uint32_t* Word(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

// Sleeps while the word holds `expected`, at most timeoutMs (< 0: no limit).
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected, int timeoutMs) {
  struct timespec timeout;
  struct timespec* limit = nullptr;
  if (timeoutMs >= 0) {
    timeout.tv_sec = timeoutMs / 1000;
    timeout.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
    limit = &timeout;
  }
  syscall(SYS_futex, Word(word), FUTEX_WAIT, expected, limit, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, Word(word), FUTEX_WAKE, std::numeric_limits<int>::max(), nullptr, nullptr, 0);
}

std::string Failure(const std::string& what, const std::string& name, int error) {
  return "NamedEvent " + name + ": " + what + ": " + std::strerror(error);
}

}  // namespace

RuntimeScope NamedEvent::ObjectScope(const std::string& name) {
  return StartsWith(name, kGlobalPrefix) ? RuntimeScope::Machine : RuntimeScope::User;
}

std::string NamedEvent::ObjectName(const std::string& name) {
  std::string local = name;
  if (StartsWith(name, kGlobalPrefix))
    local = name.substr(std::strlen(kGlobalPrefix));
  else if (StartsWith(name, kLocalPrefix))
    local = name.substr(std::strlen(kLocalPrefix));
  return "event." + Platform::EscapeFileName(local);
}

std::string NamedEvent::ObjectPath(const std::string& name) {
  return RuntimeFolder(ObjectScope(name)) + "/" + ObjectName(name);
}

NamedEvent::NamedEvent(const std::string& name, ResetMode mode, bool initiallySignalled)
    : name_(name), scope_(ObjectScope(name)), objectName_(ObjectName(name)) {
  if (objectName_.size() > NAME_MAX) throw std::runtime_error("NamedEvent " + name + ": name too long");

  // Every holder keeps a shared flock on its descriptor; the system drops it
  // when the holder dies. An exclusive lock therefore means that nobody else
  // holds the event: the opener sets it up afresh, the closer removes it.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int fd = -1;
    try {
      fd = OpenRuntimeFile(scope_, objectName_, O_RDWR | O_CREAT);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error("NamedEvent " + name + ": " + e.what());
    }
    struct stat st {};
    bool fresh = false;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fresh = true;
    } else if (errno != EWOULDBLOCK || flock(fd, LOCK_SH) != 0) {
      const int error = errno;
      close(fd);
      throw std::runtime_error(Failure("cannot lock " + objectName_, name, error));
    }
    if (fresh && ftruncate(fd, sizeof(State)) != 0) {
      const int error = errno;
      close(fd);
      throw std::runtime_error(Failure("cannot size " + objectName_, name, error));
    }
    if (fstat(fd, &st) != 0 || st.st_nlink == 0 ||
        static_cast<size_t>(st.st_size) < sizeof(State)) {
      close(fd);  // removed by its last holder meanwhile: open anew
      continue;
    }
    void* map = mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      const int error = errno;
      close(fd);
      throw std::runtime_error(Failure("cannot map " + objectName_, name, error));
    }
    State* state = static_cast<State*>(map);
    if (fresh) {
      state->magic.store(0);
      state->manualReset = mode == ResetMode::Manual ? 1 : 0;
      state->signalled.store(initiallySignalled ? 1 : 0);
      state->generation.fetch_add(1);
      state->pulses.store(0);
      state->pulseToken.store(0);
      state->magic.store(kMagic);
      flock(fd, LOCK_SH);  // from now on an ordinary holder
    } else if (state->magic.load() != kMagic) {
      munmap(map, sizeof(State));
      close(fd);
      continue;
    }
    fd_ = fd;
    state_ = state;
    return;
  }
  throw std::runtime_error("NamedEvent " + name + ": " + objectName_ + " keeps changing");
}

NamedEvent::~NamedEvent() {
  StopWatcher();
  if (state_) munmap(state_, sizeof(State));
  if (fd_ >= 0) {
    // The last holder removes the object; in the sticky machine folder one
    // that may not (another account made it) empties it instead, which an
    // opener waiting meanwhile takes as removed, and the next one sets up
    // afresh.
    if (flock(fd_, LOCK_EX | LOCK_NB) == 0 && !RemoveRuntimeFile(scope_, objectName_) && ftruncate(fd_, 0) != 0) {
      // the next opener that is alone sets it up afresh all the same
    }
    close(fd_);
  }
}

int NamedEvent::Signal() {
  state_->signalled.store(1);
  state_->generation.fetch_add(1);
  FutexWakeAll(state_->generation);
  return 0;
}

int NamedEvent::Reset() {
  state_->signalled.store(0);
  state_->generation.fetch_add(1);
  FutexWakeAll(state_->generation);
  return 0;
}

int NamedEvent::Pulse() {
  if (!state_->manualReset) state_->pulseToken.store(1);
  state_->signalled.store(0);
  state_->pulses.fetch_add(1);
  state_->generation.fetch_add(1);
  FutexWakeAll(state_->generation);
  return 0;
}

bool NamedEvent::IsSignalled() const { return state_->signalled.load() != 0; }

NamedEvent::ResetMode NamedEvent::Mode() const {
  return state_->manualReset ? ResetMode::Manual : ResetMode::Auto;
}

bool NamedEvent::Wait(int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const uint32_t pulsesAtStart = state_->pulses.load();
  for (;;) {
    const uint32_t generation = state_->generation.load();
    if (state_->manualReset) {
      if (state_->signalled.load()) return true;
      if (state_->pulses.load() != pulsesAtStart) return true;
    } else {
      uint32_t one = 1;
      if (state_->signalled.compare_exchange_strong(one, 0)) return true;
      one = 1;
      if (state_->pulses.load() != pulsesAtStart && state_->pulseToken.compare_exchange_strong(one, 0))
        return true;
    }
    int remaining = -1;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      remaining = static_cast<int>(left);
    }
    FutexWait(state_->generation, generation, remaining);
  }
}

int NamedEvent::NotificationDescriptor() {
  std::lock_guard<std::mutex> lock(watcherLock_);
  if (notifyFd_ >= 0) return notifyFd_;
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return -1;
  notifyFd_ = fd;
  stopWatcher_ = false;
  try {
    watcher_ = std::thread(&NamedEvent::Watch, this);
  } catch (...) {
    close(notifyFd_);
    notifyFd_ = -1;
  }
  return notifyFd_;
}

void NamedEvent::ConsumeNotification() {
  std::lock_guard<std::mutex> lock(watcherLock_);
  if (notifyFd_ < 0) return;
  uint64_t count;
  while (read(notifyFd_, &count, sizeof count) == sizeof count) {
  }
}

void NamedEvent::Watch() {
  const int kPollMs = 250;  // the stop flag is checked at least this often
  uint64_t one = 1;
  uint32_t notifiedGeneration = state_->generation.load() - 1;
  uint32_t pulsesSeen = state_->pulses.load();
  while (!stopWatcher_) {
    bool notify = false;
    if (state_->manualReset) {
      const uint32_t generation = state_->generation.load();
      if (state_->signalled.load() && generation != notifiedGeneration) {
        notifiedGeneration = generation;
        notify = true;
      } else if (state_->pulses.load() != pulsesSeen) {
        notify = true;
      }
      pulsesSeen = state_->pulses.load();
      if (!notify) FutexWait(state_->generation, generation, kPollMs);
    } else {
      notify = Wait(kPollMs);
    }
    if (notify && write(notifyFd_, &one, sizeof one) < 0 && errno != EAGAIN) {
      // Nothing to do: the reactor learns of the next signal.
    }
  }
}

void NamedEvent::StopWatcher() {
  std::thread watcher;
  {
    std::lock_guard<std::mutex> lock(watcherLock_);
    if (!watcher_.joinable()) {
      if (notifyFd_ >= 0) close(notifyFd_);
      notifyFd_ = -1;
      return;
    }
    stopWatcher_ = true;
    watcher = std::move(watcher_);
  }
  watcher.join();
  std::lock_guard<std::mutex> lock(watcherLock_);
  close(notifyFd_);
  notifyFd_ = -1;
}

}  // namespace Platform
