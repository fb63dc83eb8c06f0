// MemoryAdmin: the accounting of private and shared allocations in this
// process's slot and the machine's totals, and the budget figures.
#include "memory/memutil/MemoryAdmin.h"

#include <algorithm>
#include <cstring>

#include "memory/memutil/MMUtil.h"
#include "platform/Log.h"

#include "memory/memutil/Internals/AdminWords.h"

using namespace MemoryBudget;
using namespace MemoryBudget::Internals;

// --- private accounting ---

// The process's private figures are what it booked itself (own_): its slot
// shows them to the others and is written from them at every change, never
// read back, so bytes another program wrote over the slot meanwhile are not
// taken for what this process holds (the table's totals are mended by the
// next rebuild).
void MemoryAdmin::BookOwnPrivate() {
  // Runs under the caller's table lock, after own_ has been changed: a caller that changed own_
  // and left this out would show the other processes its old figures.
  slot_->unlockedPrivateKb = own_.unlockedPrivateKb;
  slot_->lockedPrivateKb = own_.lockedPrivateKb;
  slot_->lruTime = own_.lruTime;
}

// Leaves lruTime as it is, so the added KB make this process a candidate for freeing at the time
// last set, not at the time of this call.
void MemoryAdmin::AddUnlockedPrivate(uint32_t kb) {
  TableLock lock(*this);
  own_.unlockedPrivateKb += kb;
  BookOwnPrivate();
  table_->machineUnlockedPrivateKb += kb;
}

void MemoryAdmin::AddLockedPrivate(uint32_t kb) {
  TableLock lock(*this);
  own_.lockedPrivateKb += kb;
  BookOwnPrivate();
  table_->machineLockedPrivateKb += kb;
}

// Moves KB from unlocked to locked in own_ and in the machine's totals under one lock, so nobody
// who takes the lock sees them counted twice or not at all.
void MemoryAdmin::LockUnlockedPrivate(uint32_t kb) {
  TableLock lock(*this);
  own_.unlockedPrivateKb = Subtract(own_.unlockedPrivateKb, kb);
  own_.lockedPrivateKb += kb;
  BookOwnPrivate();
  table_->machineUnlockedPrivateKb = Subtract(table_->machineUnlockedPrivateKb, kb);
  table_->machineLockedPrivateKb += kb;
}

void MemoryAdmin::UnlockLockedPrivate(uint32_t kb) {
  TableLock lock(*this);
  own_.lockedPrivateKb = Subtract(own_.lockedPrivateKb, kb);
  own_.unlockedPrivateKb += kb;
  BookOwnPrivate();
  table_->machineLockedPrivateKb = Subtract(table_->machineLockedPrivateKb, kb);
  table_->machineUnlockedPrivateKb += kb;
}

void MemoryAdmin::RemoveUnlockedPrivate(uint32_t kb) {
  TableLock lock(*this);
  own_.unlockedPrivateKb = Subtract(own_.unlockedPrivateKb, kb);
  BookOwnPrivate();
  table_->machineUnlockedPrivateKb = Subtract(table_->machineUnlockedPrivateKb, kb);
}

void MemoryAdmin::RemoveLockedPrivate(uint32_t kb) {
  TableLock lock(*this);
  own_.lockedPrivateKb = Subtract(own_.lockedPrivateKb, kb);
  BookOwnPrivate();
  table_->machineLockedPrivateKb = Subtract(table_->machineLockedPrivateKb, kb);
}

// Sets the time together with the move, under one lock: OldestPrivate cannot meet the newly
// unlocked KB with the process's earlier time and choose it too soon.
void MemoryAdmin::UnlockLockedPrivate(uint32_t kb, int64_t lruTime) {
  TableLock lock(*this);
  own_.lockedPrivateKb = Subtract(own_.lockedPrivateKb, kb);
  own_.unlockedPrivateKb += kb;
  own_.lruTime = lruTime;
  BookOwnPrivate();
  table_->machineLockedPrivateKb = Subtract(table_->machineLockedPrivateKb, kb);
  table_->machineUnlockedPrivateKb += kb;
}

// Moves this process within the order of freeing. OldestPrivate takes the earliest lruTime and
// starts from the present, so a time still ahead keeps the process from being chosen until then.
void MemoryAdmin::SetLRUUnlockedProcess(int64_t time) {
  TableLock lock(*this);
  own_.lruTime = time;
  BookOwnPrivate();
}

// --- shared accounting ---

// The machine's shared totals move only here in an ordinary operation, and
// this process keeps its own count of them from the lock on, so that bytes
// written over them meanwhile are put right before the lock goes.
void MemoryAdmin::SharedTotal(bool locked, int64_t kb) {
  uint32_t& total = locked ? table_->machineLockedSharedKb : table_->machineUnlockedSharedKb;
  uint32_t& kept = sharedKept_[locked ? 1 : 0];
  // The amount is signed and 64 bits wide so that one call can add or take off a whole uint32_t
  // size. Callers widen the size before negating it, as negating it unsigned would wrap.
  total = kb >= 0 ? total + static_cast<uint32_t>(kb) : Subtract(total, static_cast<uint32_t>(-kb));
  kept = kb >= 0 ? kept + static_cast<uint32_t>(kb) : Subtract(kept, static_cast<uint32_t>(-kb));
}

// A section has its first holder's size: a later holder that names another
// is counted at the section's own (the section it maps is that size).
void MemoryAdmin::SizeNewShared(SharedMMAdmin& record, uint32_t kb) {
  // Both counts at zero mean a record just created, since a record is erased with its last holder.
  // This has to run before the caller raises either count, or the new size would never be stored.
  if (record.lockingProcesses == 0 && record.unlockedProcesses == 0) {
    record.sizeKb = kb;
  } else if (record.sizeKb != kb) {
    CALPENO_LOG(LM_WARNING, "MemoryAdmin: %C is held at %u KB; a holder naming %u KB is counted at %u KB\n",
                record.name, static_cast<unsigned>(record.sizeKb), static_cast<unsigned>(kb),
                static_cast<unsigned>(record.sizeKb));
  }
}

// Counts at three levels: the entry counts this process's holds, the record counts processes, and
// the machine's total counts each section once. Two processes holding a 100 KB section unlocked
// show 100 KB in each slot, and 100 KB in the total.
bool MemoryAdmin::AddUnlockedShared(uint32_t kb, const char* name, int32_t& index) {
  if (!CheckName(name, "AddUnlockedShared")) return false;
  TableLock lock(*this);
  // Comes before the record is looked up: if the record differs from what this process booked, the
  // table is repaired and index is reset, and a record pointer taken earlier might no longer be
  // the right one.
  CheckHoldingLocked(name, index);
  SharedMMAdmin* record = GetOrCreateShared(name, &index, true);
  if (!record) return false;
  SizeNewShared(*record, kb);
  kb = record->sizeKb;
  PidEntry* entry = GetPidEntry(*record, pid_, true);
  if (!entry) {
    // A named record that nobody holds fails the integrity check, so it is freed again. One whose
    // entries are all taken by other holders stays as it is.
    if (record->lockingProcesses == 0 && record->unlockedProcesses == 0) EraseShared(*record, &index);
    return false;
  }
  const bool wasHolder = entry->unlockedHolds > 0;
  ++entry->unlockedHolds;
  // The same change is passed on as was made to the entry, locks first and unlocked holds second.
  // CheckHoldingLocked compares the two sides, and a difference sets off a repair.
  Hold(name, kb, 0, 1);
  // A process with a lock counts as a locker only, and one without counts once however many holds
  // it has. A further hold, or one taken while locked, therefore changes only the entry.
  if (!wasHolder && entry->locks == 0) {
    ++record->unlockedProcesses;
    slot_->unlockedSharedKb += kb;
    // Only the first holder of a section without lockers adds it to the total and the chain; a
    // later process joining does not renew its chain time.
    if (record->lockingProcesses == 0 && record->unlockedProcesses == 1) {
      SharedTotal(false, kb);
      ChainUnlockedShared(*record);
    }
  }
  return true;
}

bool MemoryAdmin::AddLockedShared(uint32_t kb, const char* name, int32_t& index) {
  if (!CheckName(name, "AddLockedShared")) return false;
  TableLock lock(*this);
  CheckHoldingLocked(name, index);
  SharedMMAdmin* record = GetOrCreateShared(name, &index, true);
  if (!record) return false;
  SizeNewShared(*record, kb);
  kb = record->sizeKb;
  PidEntry* entry = GetPidEntry(*record, pid_, true);
  if (!entry) {
    if (record->lockingProcesses == 0 && record->unlockedProcesses == 0) EraseShared(*record, &index);
    return false;
  }
  Hold(name, kb, 1, 0);
  // Only the step from no lock to one changes the record, the slot and the totals; further locks
  // by this process only raise the entry's count.
  if (entry->locks++ == 0) {
    ++record->lockingProcesses;
    slot_->lockedSharedKb += kb;
    if (record->lockingProcesses == 1) {
      SharedTotal(true, kb);
      // The count still includes this process if it held the section unlocked, as it is lowered
      // only further down. For a sole holder of 100 KB it is 1 here, so the unlocked total loses
      // 100 KB and the record leaves the chain. Lowered first, it would be 0 and both would be
      // left wrong.
      if (record->unlockedProcesses > 0) {
        SharedTotal(false, -static_cast<int64_t>(kb));
        UnchainUnlockedShared(*record);
      }
    }
    // The entry keeps its unlocked holds, but the process now counts as a locker. The holds count
    // again once its last lock goes.
    if (entry->unlockedHolds > 0) {
      slot_->unlockedSharedKb = Subtract(slot_->unlockedSharedKb, kb);
      --record->unlockedProcesses;
    }
  }
  return true;
}

void MemoryAdmin::LockedUnlockedShared(const char* name, int32_t& index) {
  if (!CheckName(name, "LockedUnlockedShared")) return;
  TableLock lock(*this);
  CheckHoldingLocked(name, index);
  SharedMMAdmin* record = GetShared(name, &index);
  if (!record) return;
  PidEntry* entry = GetPidEntry(*record, pid_, true);
  if (!entry) return;
  const uint32_t kb = record->sizeKb;
  const bool wasLocker = entry->locks > 0;
  // Called before the entry changes, because the second amount depends on whether there is still
  // an unlocked hold to turn into the lock.
  Hold(name, kb, 1, entry->unlockedHolds > 0 ? -1 : 0);
  ++entry->locks;
  if (entry->unlockedHolds > 0) --entry->unlockedHolds;
  if (!wasLocker) {
    ++record->lockingProcesses;
    if (record->unlockedProcesses > 0) --record->unlockedProcesses;
    slot_->unlockedSharedKb = Subtract(slot_->unlockedSharedKb, kb);
    slot_->lockedSharedKb += kb;
    // The first locker moves the section between the totals. No test for unlocked holders is
    // needed, unlike in AddLockedShared, where the record may be new: one found here without
    // lockers was already in the unlocked total.
    if (record->lockingProcesses == 1) {
      SharedTotal(false, -static_cast<int64_t>(kb));
      SharedTotal(true, kb);
      UnchainUnlockedShared(*record);
    }
  }
}

void MemoryAdmin::UnlockedLockedShared(const char* name, int32_t& index) {
  if (!CheckName(name, "UnlockedLockedShared")) return;
  TableLock lock(*this);
  CheckHoldingLocked(name, index);
  SharedMMAdmin* record = GetShared(name, &index);
  if (!record) return;
  PidEntry* entry = GetPidEntry(*record, pid_, true);
  if (!entry || entry->locks == 0) return;
  const uint32_t kb = record->sizeKb;
  --entry->locks;
  ++entry->unlockedHolds;
  Hold(name, kb, -1, 1);
  // With two locks, the first call leaves one lock and one unlocked hold and the process stays a
  // locker. The second leaves no lock and two holds, and only then do the counts and KB move.
  if (entry->locks == 0) {
    --record->lockingProcesses;
    ++record->unlockedProcesses;
    slot_->lockedSharedKb = Subtract(slot_->lockedSharedKb, kb);
    slot_->unlockedSharedKb += kb;
    // While another process has a lock, the section stays in the locked total and off the chain.
    // When the last locker goes it joins the chain's newest end, stamped with the present time.
    if (record->lockingProcesses == 0) {
      SharedTotal(true, -static_cast<int64_t>(kb));
      SharedTotal(false, kb);
      ChainUnlockedShared(*record);
    }
  }
}

void MemoryAdmin::RemoveLockedShared(const char* name, int32_t& index) {
  if (!CheckName(name, "RemoveLockedShared")) return;
  TableLock lock(*this);
  CheckHoldingLocked(name, index);
  SharedMMAdmin* record = GetShared(name, &index);
  if (!record) return;
  PidEntry* entry = GetPidEntry(*record, pid_, true);
  if (entry && entry->locks > 0) {
    const uint32_t kb = record->sizeKb;
    Hold(name, kb, -1, 0);
    if (--entry->locks == 0) {
      --record->lockingProcesses;
      slot_->lockedSharedKb = Subtract(slot_->lockedSharedKb, kb);
      // Unlocked holds that outlast the last lock make the process an unlocked holder again. This
      // is counted before the test of unlockedProcesses below, which would otherwise erase a
      // record still in use.
      if (entry->unlockedHolds > 0) {
        ++record->unlockedProcesses;
        slot_->unlockedSharedKb += kb;
      } else {
        ErasePidEntry(*record, *entry);
      }
      // The last locker has gone: the section leaves the locked total, then either passes to the
      // unlocked total and the chain for the holders left, or is erased with its record.
      if (record->lockingProcesses == 0) {
        SharedTotal(true, -static_cast<int64_t>(kb));
        if (record->unlockedProcesses > 0) {
          SharedTotal(false, kb);
          ChainUnlockedShared(*record);
        } else {
          EraseShared(*record, nullptr);
        }
      }
    }
  } else if (entry && entry->unlockedHolds == 0) {
    ErasePidEntry(*record, *entry);  // made by the lookup above: nothing to remove
  }
  // The cached index is dropped even if this process has holds left; the next call finds the
  // record by name.
  index = kNone;
}

void MemoryAdmin::RemoveUnlockedShared(const char* name, int32_t& index) {
  if (!CheckName(name, "RemoveUnlockedShared")) return;
  TableLock lock(*this);
  CheckHoldingLocked(name, index);
  SharedMMAdmin* record = GetShared(name, &index);
  if (!record) return;
  PidEntry* entry = GetPidEntry(*record, pid_, true);
  if (entry && entry->unlockedHolds > 0) {
    const uint32_t kb = record->sizeKb;
    --entry->unlockedHolds;
    Hold(name, kb, 0, -1);
    // While the process has a lock it is not among unlockedProcesses, so giving up a hold then
    // changes only the entry.
    if (entry->locks == 0 && entry->unlockedHolds == 0) {
      --record->unlockedProcesses;
      slot_->unlockedSharedKb = Subtract(slot_->unlockedSharedKb, kb);
      ErasePidEntry(*record, *entry);
      // EraseShared also takes the record off the chain. If another process still has a lock, the
      // section is in the locked total and nothing more changes here.
      if (record->lockingProcesses == 0 && record->unlockedProcesses == 0) {
        SharedTotal(false, -static_cast<int64_t>(kb));
        EraseShared(*record, nullptr);
      }
    }
  } else if (entry && entry->locks == 0) {
    ErasePidEntry(*record, *entry);  // made by the lookup above: nothing to remove
  }
  index = kNone;
}

bool MemoryAdmin::HasShared(const char* name) {
  if (!CheckName(name, "HasShared")) return false;
  TableLock lock(*this);
  return GetShared(name, nullptr) != nullptr;
}

bool MemoryAdmin::IsLockedShared(const char* name) {
  if (!CheckName(name, "IsLockedShared")) return false;
  TableLock lock(*this);
  const SharedMMAdmin* record = GetShared(name, nullptr);
  return record && record->lockingProcesses > 0;
}

// Not the opposite of IsLockedShared: for a name without a record both return false.
bool MemoryAdmin::IsUnlockedShared(const char* name) {
  if (!CheckName(name, "IsUnlockedShared")) return false;
  TableLock lock(*this);
  const SharedMMAdmin* record = GetShared(name, nullptr);
  return record && record->lockingProcesses == 0 && record->unlockedProcesses > 0;
}

bool MemoryAdmin::IsExclusivelyUsedShared(const char* name, int32_t& index) {
  if (!CheckName(name, "IsExclusivelyUsedShared")) return false;
  TableLock lock(*this);
  const SharedMMAdmin* record = GetShared(name, &index);
  if (!record) return false;
  bool any = false;
  // The second bound keeps the walk inside the array should entryCount have been written over.
  for (uint32_t e = 0; e < record->entryCount && e < kHolderCount; ++e) {
    const uint32_t pid = record->entries[e].pid;
    // ErasePidEntry shortens the list only at its end, so an entry erased in the middle leaves a
    // gap to step over.
    if (pid == 0) continue;
    if (pid != pid_) return false;
    any = true;
  }
  return any;
}

// --- figures ---

uint32_t MemoryAdmin::GetMachineBudgetKb() {
  TableLock lock(*this);
  return table_->machineBudgetKb;
}
void MemoryAdmin::SetMachineBudgetKb(uint32_t kb) {
  TableLock lock(*this);
  // The flag chooses the budget: false for this one, true for the physical one.
  SetBudgetLocked(kb, false);
}
uint32_t MemoryAdmin::GetMachinePhysicalBudgetKb() {
  TableLock lock(*this);
  return table_->machinePhysicalBudgetKb;
}
void MemoryAdmin::SetMachinePhysicalBudgetKb(uint32_t kb) {
  TableLock lock(*this);
  SetBudgetLocked(kb, true);
}
uint32_t MemoryAdmin::GetMachineNrLockedPrivateKBytes() {
  TableLock lock(*this);
  return table_->machineLockedPrivateKb;
}
uint32_t MemoryAdmin::GetMachineNrUnlockedPrivateKBytes() {
  TableLock lock(*this);
  return table_->machineUnlockedPrivateKb;
}
uint32_t MemoryAdmin::GetMachineNrLockedSharedKBytes() {
  TableLock lock(*this);
  return table_->machineLockedSharedKb;
}
uint32_t MemoryAdmin::GetMachineNrUnlockedSharedKBytes() {
  TableLock lock(*this);
  return table_->machineUnlockedSharedKb;
}
uint32_t MemoryAdmin::GetProcessNrLockedPrivateKBytes() {
  TableLock lock(*this);
  return own_.lockedPrivateKb;
}
uint32_t MemoryAdmin::GetProcessNrUnlockedPrivateKBytes() {
  TableLock lock(*this);
  return own_.unlockedPrivateKb;
}
uint32_t MemoryAdmin::GetProcessNrLockedSharedKBytes() {
  TableLock lock(*this);
  // Read from the slot, unlike the private figures: a rebuild works the shared ones out again from
  // the holder entries.
  return slot_->lockedSharedKb;
}
uint32_t MemoryAdmin::GetProcessNrUnlockedSharedKBytes() {
  TableLock lock(*this);
  return slot_->unlockedSharedKb;
}
uint32_t MemoryAdmin::GetProcessKBytes() {
  TableLock lock(*this);
  // Added in 64 bits and capped, as four 32-bit figures can overflow. A shared section counts in
  // full for each holder, so the sum over processes can exceed the machine's totals.
  const uint64_t sum = static_cast<uint64_t>(own_.unlockedPrivateKb) + own_.lockedPrivateKb +
                       slot_->unlockedSharedKb + slot_->lockedSharedKb;
  return static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
}

uint32_t MemoryAdmin::GetFreeBudgetKb() {
  TableLock lock(*this);
  const uint64_t used = static_cast<uint64_t>(table_->machineUnlockedPrivateKb) + table_->machineLockedPrivateKb +
                        table_->machineUnlockedSharedKb + table_->machineLockedSharedKb;
  // Compared before subtracting, since use can exceed the budget and the unsigned difference would
  // wrap.
  return used >= table_->machineBudgetKb ? 0 : static_cast<uint32_t>(table_->machineBudgetKb - used);
}

// Counts unlocked memory as available, because it can be freed. With a budget of 1000 KB, 500
// locked and 300 unlocked, this gives 500 where GetFreeBudgetKb gives 200.
uint32_t MemoryAdmin::GetAvailableBudgetKb() {
  TableLock lock(*this);
  const uint64_t locked = static_cast<uint64_t>(table_->machineLockedPrivateKb) + table_->machineLockedSharedKb;
  return locked >= table_->machineBudgetKb ? 0 : static_cast<uint32_t>(table_->machineBudgetKb - locked);
}

uint32_t MemoryAdmin::GetFreePhysicalBudgetKb() {
  MMUtil::MEMINFOSTRUCT info;
  MMUtil::MemoryInfo(&info);
  // The two getters each take and release the table lock, so the figures may come from slightly
  // different moments.
  const uint32_t free = GetFreeBudgetKb();
  const uint32_t inUse = info.totalPhysKb - info.availPhysKb;
  const uint32_t physical = GetMachinePhysicalBudgetKb();
  // The smaller of two limits: what the bookings leave of the budget, and what the whole machine's
  // use leaves of the physical one. With 10000 KB in all, 3000 available and a physical budget of
  // 8000, 7000 are in use and the second limit is 1000.
  return std::min(free, physical > inUse ? physical - inUse : 0u);
}

int64_t MemoryAdmin::GetFreePhysicalKb() {
  MMUtil::MEMINFOSTRUCT info;
  MMUtil::MemoryInfo(&info);
  // Signed, so that use beyond the physical budget shows as a negative figure instead of 0: with a
  // budget of 8000 KB, 10000 in all and 1000 available, it is -1000.
  return static_cast<int64_t>(GetMachinePhysicalBudgetKb()) + info.availPhysKb - info.totalPhysKb;
}

uint32_t MemoryAdmin::GetNrMachineDeallocates() { return LoadWord(table_->machineDeallocations); }
void MemoryAdmin::IncrementMachineDeallocates() {
  // Atomic because the table lock is not taken here: with a plain increment, two processes
  // counting at once could lose one.
  __atomic_fetch_add(&table_->machineDeallocations, 1u, __ATOMIC_ACQ_REL);
}
