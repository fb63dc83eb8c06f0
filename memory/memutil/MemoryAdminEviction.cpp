// MemoryAdmin: the choice of what to free next, the machine's least
// recently unlocked allocation (a process's private memory or a shared one).
#include "memory/memutil/MemoryAdmin.h"

#include <algorithm>
#include <set>

#include "memory/memutil/Internals/AdminWords.h"

using namespace MemoryBudget;
using namespace MemoryBudget::Internals;

// --- eviction choice ---

namespace {

bool PassedOver(const std::set<uint32_t>* passedOver, uint32_t pid) {
  return passedOver && passedOver->count(pid) != 0;
}

// The least recently unlocked private candidate: the slot with unlocked
// private KB whose lruTime is earliest (ties: the later slot), leaving out
// the processes passed over.
const ProcessSlot* OldestPrivate(const AdminTable& t, int64_t& best, const std::set<uint32_t>* passedOver = nullptr) {
  const ProcessSlot* chosen = nullptr;
  for (uint32_t s = 0; s < t.slotCount && s < kSlotCount; ++s) {
    const ProcessSlot& slot = t.slots[s];
    if (slot.pid == 0 || slot.unlockedPrivateKb == 0 || slot.lruTime > best || PassedOver(passedOver, slot.pid))
      continue;
    best = slot.lruTime;
    chosen = &slot;
  }
  return chosen;
}

bool HeldByAny(const SharedMMAdmin& record, const std::set<uint32_t>* passedOver) {
  if (!passedOver || passedOver->empty()) return false;
  for (uint32_t e = 0; e < record.entryCount && e < kHolderCount; ++e)
    if (record.entries[e].pid != 0 && passedOver->count(record.entries[e].pid)) return true;
  return false;
}

}  // namespace

bool MemoryAdmin::GetLRUUnlockedProcess(uint32_t* pids, uint32_t& count, char* name,
                                        const std::set<uint32_t>* passedOver) {
  TableLock lock(*this);
  count = 0;
  int64_t best = Now();
  const ProcessSlot* oldest = OldestPrivate(*table_, best, passedOver);
  // The oldest shared allocation none of whose holders is passed over (the
  // chain's length bounds the walk, should a broken link loop it).
  int32_t shared = table_->lruIndex;
  uint32_t steps = 0;
  for (; shared != kNone && steps < kRecordCount && HeldByAny(Record(shared), passedOver); ++steps)
    shared = Record(shared).later;
  if (steps >= kRecordCount) damaged_ = true;  // a loop: rebuilt before the lock goes
  if (shared != kNone && HeldByAny(Record(shared), passedOver)) shared = kNone;
  if (shared != kNone && Record(shared).chainTime <= best) {
    const SharedMMAdmin& record = Record(shared);
    // Only processes that hold a slot are holders: another id there was
    // written over, and is not asked to free anything.
    for (uint32_t e = 0; e < record.entryCount && e < kHolderCount; ++e)
      if (HoldsSlotLocked(record.entries[e].pid)) pids[count++] = record.entries[e].pid;
    if (name) CopyName(name, record.name);
    return count > 0;
  }
  if (!oldest) return false;
  pids[0] = oldest->pid;
  count = 1;
  return true;
}

bool MemoryAdmin::IsLRUUnlockedProcess(char* name, bool& any) {
  TableLock lock(*this);
  if (name) name[0] = '\0';
  int64_t best = Now();
  const ProcessSlot* oldest = OldestPrivate(*table_, best);
  any = oldest != nullptr;
  uint32_t owner = oldest ? oldest->pid : 0;
  if (table_->lruIndex != kNone && Record(table_->lruIndex).chainTime <= best) {
    any = true;
    const SharedMMAdmin& record = Record(table_->lruIndex);
    owner = 0;
    for (uint32_t e = 0; e < record.entryCount && e < kHolderCount; ++e) {
      const uint32_t pid = record.entries[e].pid;
      if (!HoldsSlotLocked(pid)) continue;
      if (pid != pid_) {
        owner = 0;
        break;
      }
      owner = pid;
    }
    if (name) CopyName(name, record.name);
  }
  return any && owner == pid_;
}

int64_t MemoryAdmin::GetLRUUnlockedShared(char* name, uint32_t& holders) {
  TableLock lock(*this);
  const int64_t now = Now();
  if (table_->lruIndex == kNone) {
    if (name) name[0] = '\0';
    holders = 0;
    return now;
  }
  const SharedMMAdmin& record = Record(table_->lruIndex);
  if (name) CopyName(name, record.name);  // a copy: the record may change once the lock is gone
  holders = record.unlockedProcesses;
  return std::min(now, record.chainTime);
}
