// The one lock of an open study file: serialises every structural change
// and every transaction between the threads of a process (a recursive
// mutex) and between holders of other opens of the file, in this process or
// another (a lock of byte 0 through the file's lock handle, which belongs to
// that open file). The byte lock is exclusive through a handle open for
// writing (a writable open: a writer) and shared through a read-only one (a
// read-only open: a reader), so readers never keep each other out and a
// writer keeps out everyone.
// An acquisition (not a try) passes byte 1 on its way to byte 0 (a
// writer exclusive, a reader shared) and holds it until it has byte 0, so
// readers that come after a waiting writer queue behind it, and a writer
// back for its next commit queues behind the readers that waited for its
// last. Both waits block in the kernel, which wakes a waiter as soon as the
// holders let go. A wait lasts while the holders get on: the file moves, a
// holder waits on the disc that holds the file while that disc gets work
// done, or the lock passes to others. It fails (ETIMEDOUT) once a holder it
// waits for is stopped (a debugger, Ctrl-Z), or once nothing moved for
// WaitSeconds; LastRefusal then names the holders and what they are doing.
// Only the outermost acquisition of the owning
// thread takes the byte lock; nested ones just count. The interface is the
// one ACE_Guard expects: acquire, tryacquire, release return 0 or -1.
// The lock is advisory: it keeps out other holders, not plain readers.
// A thread that holds the byte lock of a file through one open and asks for
// it through another open of the same file would wait for itself for ever:
// that request fails at once (EDEADLK) instead.
#pragma once

#include <ace/Recursive_Thread_Mutex.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "vexelon/VexelonExport.h"

class VEXELON_EXPORT iFileLock {
 public:
  iFileLock();
  // Closes the lock handle.
  ~iFileLock();
  iFileLock(const iFileLock&) = delete;
  iFileLock& operator=(const iFileLock&) = delete;

  int acquire();
  int tryacquire();
  int release();
  // ACE_Guard::remove: the same as release.
  int remove() { return release(); }

  // How long an acquisition waits for the byte lock while its holders make
  // no progress: the environment's CALPENO_STUDY_FILE_LOCK_WAIT (seconds),
  // else 30 s, unless set here.
  static void SetWaitSeconds(uint32_t seconds);
  static uint32_t WaitSeconds();
  // Why the calling thread's last acquisition failed, in words for an error
  // ("" when none did): after a wait past its bound, the holders.
  static std::string LastRefusal();

  int get_handle() const { return handle_; }
  // Takes over a handle (closing the one held before).
  void set_handle(int handle);

  // Nested acquisitions of the owning thread (0 when free); for tests.
  int NestingCount() const { return count_; }
  // Whether the calling thread holds the lock, and which holding it is
  // (raised at every outermost acquisition): what a holder learnt of the
  // file stays true while the same holding lasts.
  bool HeldByThisThread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  uint64_t Holding() const { return holding_; }

 private:
  int Acquire(bool wait);

  ACE_Recursive_Thread_Mutex mutex_;
  int handle_;
  int count_;
  bool exclusive_ = false;  // the handle is open for writing
  std::atomic<std::thread::id> owner_{};
  uint64_t holding_ = 0;
  // The file the handle names (device, inode), for the self-wait check.
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  bool identified_ = false;
};

// `path` with why the calling thread's last acquisition failed, for an
// error that names the file.
inline std::string LockRefusedOn(const char* path) {
  const std::string why = iFileLock::LastRefusal();
  return std::string(path ? path : "") + (why.empty() ? "" : " (" + why + ")");
}

// Holds an iFileLock for the rest of a scope, if it can be taken.
class iFileLockScope {
 public:
  explicit iFileLockScope(iFileLock& lock) : lock_(lock), held_(lock.acquire() == 0) {}
  ~iFileLockScope() {
    if (held_) lock_.release();
  }
  iFileLockScope(const iFileLockScope&) = delete;
  iFileLockScope& operator=(const iFileLockScope&) = delete;
  bool Held() const { return held_; }

 private:
  iFileLock& lock_;
  bool held_;
};
