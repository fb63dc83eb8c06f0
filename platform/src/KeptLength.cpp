#include "platform/KeptLength.h"

#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/BusGuard.h"
#include "platform/src/BusGuardParts.h"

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
std::mutex s_registering;

}  // namespace

int KeepMappedLength(void* base, size_t size, int fd) {
  std::lock_guard<std::mutex> guard(s_registering);
  InstallBusGuard();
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

namespace Internals {

bool MendKeptMapping(uintptr_t at) {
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
    return true;  // the access is made again, and now succeeds
  }
  return false;
}

}  // namespace Internals

bool LengthWasCut(int id) { return id >= 0 && id < kPlaces && s_kept[id].cut.exchange(false); }

}  // namespace Platform
