#include "platform/BusGuard.h"

#include <errno.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/FileAccess.h"
#include "platform/src/BusGuardParts.h"

namespace Platform {

namespace {

// The copy under way on this thread: where it jumps back to on a fault in
// [from, end); null outside a copy. Only the faulting thread reads its own.
struct GuardedCopy {
  sigjmp_buf* jump;
  uintptr_t from;
  uintptr_t end;
};
thread_local GuardedCopy* volatile t_copy = nullptr;

// The action in place before the guard, written once before the guard is.
struct sigaction s_before {};
std::once_flag s_installed;


void OnBusError(int signal, siginfo_t* info, void* context) {
  if (HandleGuardedBusFault(info)) return;
  // Not a guarded access: a handler of the program's set before acts on it.
  if (s_before.sa_flags & SA_SIGINFO) {
    if (s_before.sa_sigaction) {
      s_before.sa_sigaction(signal, info, context);
      return;
    }
  } else if (s_before.sa_handler == SIG_IGN) {
    if (info && info->si_code <= 0) return;  // a sent one was ignored before too
  } else if (s_before.sa_handler != SIG_DFL) {
    s_before.sa_handler(signal);
    return;
  }
  Platform::EndAsTheDefaultWould(signal);
}

void Install() {
  struct sigaction action {};
  action.sa_sigaction = OnBusError;
  // SA_NODEFER: a copy leaves the handler through a jump, and SIGBUS must
  // not stay blocked behind it.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &s_before);
}

// The watched mappings: chunks of places made as needed and never freed,
// so the handler walks them without a lock. A place is published by its
// base, stored last, and cleared base first.
struct Watched {
  std::atomic<uintptr_t> base{0};
  std::atomic<size_t> size{0};
  std::atomic<bool> writable{false};
  std::atomic<bool> cut{false};
};
constexpr int kChunkPlaces = 1024;
constexpr int kChunks = 256;
std::atomic<Watched*> s_chunks[kChunks];
std::atomic<int> s_chunkCount{0};
std::mutex s_watching;
std::vector<int>* s_freePlaces = nullptr;  // under s_watching

Watched* Place(int id) {
  if (id < 0 || id >= kChunks * kChunkPlaces) return nullptr;
  Watched* chunk = s_chunks[id / kChunkPlaces].load(std::memory_order_acquire);
  return chunk ? &chunk[id % kChunkPlaces] : nullptr;
}

// A fault in a watched mapping: zeros of this process's own from the
// faulting page to the mapping's end, and the mapping counts as cut.
bool ZeroWatchedMapping(uintptr_t at) {
  const int chunks = s_chunkCount.load(std::memory_order_acquire);
  for (int c = 0; c < chunks; ++c) {
    Watched* chunk = s_chunks[c].load(std::memory_order_acquire);
    for (int i = 0; chunk && i < kChunkPlaces; ++i) {
      Watched& watched = chunk[i];
      const uintptr_t base = watched.base.load(std::memory_order_acquire);
      const size_t size = watched.size.load(std::memory_order_relaxed);
      if (base == 0 || at < base || at - base >= size) continue;
      const int saved = errno;
      const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
      const uintptr_t from = at & ~(page - 1);
      const int protection = watched.writable.load() ? PROT_READ | PROT_WRITE : PROT_READ;
      watched.cut.store(true);
      const bool replaced = mmap(reinterpret_cast<void*>(from), base + size - from, protection,
                                 MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED;
      errno = saved;
      return replaced;  // the access is made again, and reads zeros
    }
  }
  return false;
}

}  // namespace

int WatchMapping(void* base, size_t size, bool writable) {
  if (!base || size == 0) return -1;
  InstallBusGuard();
  std::lock_guard<std::mutex> guard(s_watching);
  if (!s_freePlaces) s_freePlaces = new std::vector<int>;  // lives until the process ends
  if (s_freePlaces->empty()) {
    const int chunks = s_chunkCount.load(std::memory_order_relaxed);
    if (chunks == kChunks) return -1;
    s_chunks[chunks].store(new Watched[kChunkPlaces], std::memory_order_release);
    s_chunkCount.store(chunks + 1, std::memory_order_release);
    for (int i = kChunkPlaces - 1; i >= 0; --i) s_freePlaces->push_back(chunks * kChunkPlaces + i);
  }
  const int id = s_freePlaces->back();
  s_freePlaces->pop_back();
  Watched& watched = *Place(id);
  watched.size.store(size);
  watched.writable.store(writable);
  watched.cut.store(false);
  watched.base.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
  return id;
}

void ForgetWatchedMapping(int id) {
  Watched* watched = Place(id);
  if (!watched) return;
  std::lock_guard<std::mutex> guard(s_watching);
  if (watched->base.exchange(0) != 0) s_freePlaces->push_back(id);
}

bool MappingWasCut(int id) {
  const Watched* watched = Place(id);
  return watched && watched->cut.load(std::memory_order_acquire);
}

void InstallBusGuard() { std::call_once(s_installed, Install); }

bool HandleGuardedBusFault(const siginfo_t* info) {
  if (!info || info->si_code <= 0) return false;  // sent, not a fault
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  GuardedCopy* copy = t_copy;
  if (copy && at >= copy->from && at < copy->end) siglongjmp(*copy->jump, 1);
  return Internals::MendKeptMapping(at) || ZeroWatchedMapping(at);
}

bool CopyFromMapping(void* to, const void* from, size_t n) {
  if (n == 0) return true;  // nothing to copy, and no address to ask
  InstallBusGuard();
  sigjmp_buf jump;
  GuardedCopy copy{&jump, reinterpret_cast<uintptr_t>(from), reinterpret_cast<uintptr_t>(from) + n};
  if (sigsetjmp(jump, 0) != 0) {
    t_copy = nullptr;
    // Left through a jump, the handler that jumped may leave signals blocked
    // (a handler installed after the guard, or a sanitizer's in front of it,
    // blocks the fatal ones while it runs): a later fault would then end the
    // process whatever its handler.
    sigset_t fatal;
    sigemptyset(&fatal);
    for (int signal : {SIGBUS, SIGSEGV, SIGILL, SIGFPE, SIGABRT}) sigaddset(&fatal, signal);
    pthread_sigmask(SIG_UNBLOCK, &fatal, nullptr);
    return false;
  }
  t_copy = &copy;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(to, from, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_copy = nullptr;
  return true;
}

}  // namespace Platform

[[noreturn]] void Platform::EndAsTheDefaultWould(int signal) {
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  sigaction(signal, &defaultAction, nullptr);
  raise(signal);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  _exit(128 + signal);
}
