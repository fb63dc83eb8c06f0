#include "platform/KeptLength.h"

#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Platform {

namespace {

// Read by the signal handler: plain atomics, set before a mapping is
// published (its base last) and cleared base first.
struct Kept {
  std::atomic<uintptr_t> base{0};
  std::atomic<size_t> size{0};
  std::atomic<int> fd{-1};
  std::atomic<bool> cut{false};
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "read in a signal handler");

constexpr int kPlaces = 8;
Kept s_kept[kPlaces];
struct sigaction s_previous {};
std::mutex s_registering;
bool s_installed = false;

void OnBusError(int signal, siginfo_t* info, void* context) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr);
  for (Kept& kept : s_kept) {
    const uintptr_t base = kept.base.load();
    const size_t size = kept.size.load();
    if (base == 0 || at < base || at - base >= size) continue;
    const int saved = errno;
    if (ftruncate(kept.fd.load(), static_cast<off_t>(size)) != 0) {
      // Cannot grow it back: this process goes on with zeros of its own.
      const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
      const uintptr_t from = at & ~(page - 1);
      mmap(reinterpret_cast<void*>(from), base + size - from, PROT_READ | PROT_WRITE,
           MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    kept.cut = true;
    errno = saved;
    return;  // the access is made again, and now succeeds
  }
  // Not ours: what was there before handles it.
  if (s_previous.sa_flags & SA_SIGINFO) {
    if (s_previous.sa_sigaction) {
      s_previous.sa_sigaction(signal, info, context);
      return;
    }
  } else if (s_previous.sa_handler != SIG_DFL && s_previous.sa_handler != SIG_IGN) {
    s_previous.sa_handler(signal);
    return;
  }
  // The default action, once the access faults again on return.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
}

}  // namespace

int KeepMappedLength(void* base, size_t size, int fd) {
  std::lock_guard<std::mutex> guard(s_registering);
  if (!s_installed) {
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, &s_previous) != 0) return -1;
    s_installed = true;
  }
  for (int id = 0; id < kPlaces; ++id) {
    Kept& kept = s_kept[id];
    if (kept.base.load() != 0) continue;
    kept.size = size;
    kept.fd = fd;
    kept.cut = false;
    kept.base = reinterpret_cast<uintptr_t>(base);
    return id;
  }
  return -1;
}

void ForgetMappedLength(int id) {
  if (id < 0 || id >= kPlaces) return;
  std::lock_guard<std::mutex> guard(s_registering);
  s_kept[id].base = 0;
}

bool LengthWasCut(int id) { return id >= 0 && id < kPlaces && s_kept[id].cut.exchange(false); }

}  // namespace Platform
