#include "memory/memutil/MMUtil.h"

#include <algorithm>
#include <cstring>

#include "platform/MemoryFigures.h"

namespace {

constexpr uint64_t kMaxKb = 0xFFFFFFFFu;

uint32_t ClampKb(uint64_t bytes) { return static_cast<uint32_t>(std::min(bytes >> 10, kMaxKb)); }

}  // namespace

bool MMUtil::MemoryInfo(MEMINFOSTRUCT* info) {
  if (!info) return false;
  std::memset(info, 0, sizeof *info);
  Platform::MemoryFigures machine;
  if (!Platform::ReadMemoryFigures(machine)) return false;
  info->totalPhysKb = ClampKb(machine.totalPhysical);
  info->availPhysKb = ClampKb(machine.availablePhysical);
  info->memoryLoad = static_cast<uint32_t>((machine.totalPhysical - machine.availablePhysical) * 100 /
                                           machine.totalPhysical);
  info->totalPageFileKb = ClampKb(machine.totalPhysical + machine.totalSwap);
  info->availPageFileKb = ClampKb(machine.availablePhysical + machine.freeSwap);

  // Under an address-space limit the reserved address space is what runs
  // out. Without one, reservations cost nothing (a sanitizer's shadow alone
  // reserves terabytes): the process uses what it holds in memory or swap.
  const uint64_t limit = Platform::AddressSpaceLimit();
  const uint64_t totalBytes = limit != 0 ? limit : UINT64_MAX;
  Platform::ProcessMemoryFigures own;
  uint64_t usedBytes = 0;
  if (Platform::ReadProcessMemory(own)) usedBytes = limit != 0 ? own.addressSpace : own.anonymous + own.swapped;
  info->totalVirtualKb = ClampKb(totalBytes);
  info->availVirtualKb = info->totalVirtualKb - std::min<uint32_t>(ClampKb(usedBytes), info->totalVirtualKb);
  return true;
}
