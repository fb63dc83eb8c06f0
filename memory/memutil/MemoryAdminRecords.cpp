// MemoryAdmin: the shared-allocation records of the table (bucket chains,
// free list, holder entries, the unlocked chain), the integrity check and
// the rebuild from records and slots. Everything here runs under the table
// lock.
#include "memory/memutil/MemoryAdmin.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/Log.h"

#include "memory/memutil/Internals/AdminWords.h"

using namespace MemoryBudget;
using namespace MemoryBudget::Internals;

// --- records, free list, holders, chain ---

SharedMMAdmin& MemoryAdmin::Stray() const {
  damaged_ = true;
  std::memset(&stray_, 0, sizeof stray_);
  stray_.earlier = stray_.later = stray_.next = stray_.prev = kNone;
  return stray_;
}

int32_t MemoryAdmin::IndexOf(const SharedMMAdmin& record) const {
  return static_cast<int32_t>(&record - table_->records);
}

bool MemoryAdmin::CheckName(const char* name, const char* who) const {
  if (name && name[0] != '\0' && strnlen(name, kNameSize) < kNameSize) return true;
  CALPENO_LOG(LM_ERROR, "MemoryAdmin::%C: a shared allocation's name must have 1 to 255 bytes\n", who);
  return false;
}

SharedMMAdmin* MemoryAdmin::GetShared(const char* name, int32_t* index) {
  return GetOrCreateShared(name, index, false);
}

SharedMMAdmin* MemoryAdmin::GetOrCreateShared(const char* name, int32_t* index, bool create) {
  // The caller's cache, when it still names this record.
  if (index && *index >= 0 && static_cast<uint32_t>(*index) < std::min(table_->highestUsed, kRecordCount)) {
    SharedMMAdmin& cached = Record(*index);
    if (cached.name[0] != '\0' && std::strncmp(cached.name, name, kNameSize) == 0) return &cached;
  }
  const uint32_t hash = NameHash(name);
  int32_t& head = table_->buckets[hash % kBucketCount];
  int32_t tail = kNone;
  for (int attempt = 0;; ++attempt) {
    tail = kNone;
    // A chain is at most every record long: one longer loops.
    uint32_t steps = 0;
    for (int32_t i = head; i != kNone && !damaged_; i = Record(i).next) {
      SharedMMAdmin& record = Record(i);
      if (++steps > kRecordCount) {
        damaged_ = true;
        break;
      }
      if (record.hash == hash && std::strncmp(record.name, name, kNameSize) == 0) {
        if (index) *index = i;
        return &record;
      }
      tail = i;
    }
    if (!damaged_) break;
    // Mended here, before anything is linked to a broken chain; then once
    // more through the rebuilt one.
    if (repairing_ || attempt > 0) return nullptr;
    RepairLocked("a bucket chain of the table leads out of its bounds or loops");
  }
  if (!create) return nullptr;
  const int32_t fresh = GetFreeSharedMMAdmin();
  if (fresh == kNone) {
    CALPENO_LOG(LM_ERROR, "MemoryAdmin: all %u shared-allocation records are in use; %C is refused\n",
                static_cast<unsigned>(kRecordCount), name);
    return nullptr;
  }
  SharedMMAdmin& record = Record(fresh);
  CopyName(record.name, name);
  record.hash = hash;
  record.earlier = record.later = record.next = kNone;
  record.prev = tail;
  if (tail == kNone)
    head = fresh;
  else
    Record(tail).next = fresh;
  if (index) *index = fresh;
  return &record;
}

int32_t MemoryAdmin::GetFreeSharedMMAdmin() {
  const int32_t index = table_->freeHead;
  if (index == kNone) {
    // The freed ones first (last freed first), then the next never used:
    // records are taken in index order until some are freed, as from a
    // free list that started with all of them in order.
    if (table_->highestUsed >= kRecordCount) return kNone;
    const int32_t fresh = static_cast<int32_t>(table_->highestUsed);
    // The mark moves first: a taker killed before it names the record
    // leaves one that is neither named nor free, which the integrity check
    // finds and the rebuild frees.
    ++table_->highestUsed;
    // Zeros in a table that was always one; whatever bytes were there when
    // it was set up afresh over others.
    SharedMMAdmin& record = Record(fresh);
    std::memset(&record, 0, sizeof record);
    record.next = record.prev = record.earlier = record.later = kNone;
    return fresh;
  }
  SharedMMAdmin& record = Record(index);
  table_->freeHead = record.next;
  if (record.next != kNone) Record(record.next).prev = kNone;
  record.next = kNone;
  return index;
}

void MemoryAdmin::SetFreeSharedMMAdmin(int32_t index) {
  SharedMMAdmin& record = Record(index);
  record.next = table_->freeHead;
  record.prev = kNone;
  if (table_->freeHead != kNone) Record(table_->freeHead).prev = index;
  table_->freeHead = index;
}

void MemoryAdmin::EraseShared(SharedMMAdmin& record, int32_t* index) {
  UnchainUnlockedShared(record);
  const int32_t self = IndexOf(record);
  int32_t& head = table_->buckets[record.hash % kBucketCount];
  if (head == self) {
    head = record.next;
    if (record.next != kNone) Record(record.next).prev = kNone;
  } else {
    if (record.prev != kNone) Record(record.prev).next = record.next;
    if (record.next != kNone) Record(record.next).prev = record.prev;
  }
  std::memset(record.name, 0, kNameSize);
  record.hash = record.sizeKb = 0;
  record.lockingProcesses = record.unlockedProcesses = record.entryCount = 0;
  std::memset(record.entries, 0, sizeof record.entries);
  record.earlier = record.later = kNone;
  SetFreeSharedMMAdmin(self);
  if (index) *index = kNone;
}

PidEntry* MemoryAdmin::GetPidEntry(SharedMMAdmin& record, uint32_t pid, bool create) {
  PidEntry* firstFree = nullptr;
  const uint32_t count = std::min<uint32_t>(record.entryCount, kHolderCount);
  for (uint32_t i = 0; i < count; ++i) {
    PidEntry& entry = record.entries[i];
    if (entry.pid == pid) return &entry;
    if (entry.pid == 0 && !firstFree) firstFree = &entry;
  }
  if (!create) return nullptr;
  if (!firstFree) {
    if (count >= kHolderCount) {
      CALPENO_LOG(LM_ERROR, "MemoryAdmin: %C already has %u holders; process %u is refused\n", record.name,
                  static_cast<unsigned>(kHolderCount), static_cast<unsigned>(pid));
      return nullptr;
    }
    firstFree = &record.entries[count];
    record.entryCount = static_cast<uint8_t>(count + 1);
  }
  firstFree->pid = pid;
  firstFree->locks = firstFree->unlockedHolds = 0;
  return firstFree;
}

void MemoryAdmin::ErasePidEntry(SharedMMAdmin& record, PidEntry& entry) {
  entry = PidEntry{};
  const int32_t number = static_cast<int32_t>(&entry - record.entries);
  if (number == record.entryCount - 1) {
    while (record.entryCount > 0 && record.entries[record.entryCount - 1].pid == 0) --record.entryCount;
  }
}

void MemoryAdmin::ChainUnlockedShared(SharedMMAdmin& record) {
  const int32_t self = IndexOf(record);
  record.chainTime = Now();
  record.earlier = table_->mruIndex;
  record.later = kNone;
  if (table_->mruIndex != kNone)
    Record(table_->mruIndex).later = self;
  else
    table_->lruIndex = self;
  table_->mruIndex = self;
}

void MemoryAdmin::UnchainUnlockedShared(SharedMMAdmin& record) {
  const int32_t self = IndexOf(record);
  const bool chained = record.earlier != kNone || record.later != kNone || table_->lruIndex == self;
  if (!chained) return;
  if (record.earlier != kNone)
    Record(record.earlier).later = record.later;
  else if (table_->lruIndex == self)
    table_->lruIndex = record.later;
  if (record.later != kNone)
    Record(record.later).earlier = record.earlier;
  else if (table_->mruIndex == self)
    table_->mruIndex = record.earlier;
  record.earlier = record.later = kNone;
}

// --- integrity and repair ---

bool MemoryAdmin::VerifyAdminIntegrity() {
  TableLock lock(*this);
  return VerifyAdminIntegrityLocked();
}

namespace {

// The unlocked chain: named records without lockers, linked both ways in
// chain-time order, none from the future. `chained` counts them.
bool ChainSound(const AdminTable& t, int64_t now, uint32_t& chained) {
  chained = 0;
  int32_t last = kNone;
  const int32_t used = static_cast<int32_t>(std::min(t.highestUsed, kRecordCount));
  int32_t i = t.lruIndex;
  while (i != kNone) {
    if (i < 0 || i >= used || ++chained > kRecordCount) return false;
    const SharedMMAdmin& r = t.records[i];
    if (r.name[0] == '\0' || r.lockingProcesses != 0 || r.unlockedProcesses == 0) return false;
    if (r.earlier != last || r.chainTime > now) return false;
    const int32_t later = r.later;
    if (later != kNone && (later < 0 || later >= used || t.records[later].chainTime < r.chainTime)) return false;
    last = i;
    i = later;
  }
  return last == t.mruIndex;
}

// The free list: free records below the "highest used" mark only, linked
// both ways; the records from the mark on are free too. `free` counts them.
bool FreeListSound(const AdminTable& t, uint32_t& free) {
  const int32_t used = static_cast<int32_t>(std::min(t.highestUsed, kRecordCount));
  free = kRecordCount - t.highestUsed;
  int32_t last = kNone;
  for (int32_t i = t.freeHead; i != kNone; i = t.records[i].next) {
    if (i < 0 || i >= used || ++free > kRecordCount) return false;
    const SharedMMAdmin& r = t.records[i];
    if (r.name[0] != '\0' || r.prev != last) return false;
    last = i;
  }
  return true;
}

// The buckets: each named record once, in the bucket of its hash. `hashed`
// counts them.
bool BucketsSound(const AdminTable& t, uint32_t& hashed) {
  const int32_t used = static_cast<int32_t>(std::min(t.highestUsed, kRecordCount));
  hashed = 0;
  for (uint32_t b = 0; b < kBucketCount; ++b) {
    int32_t last = kNone;
    for (int32_t i = t.buckets[b]; i != kNone; i = t.records[i].next) {
      if (i < 0 || i >= used || ++hashed > kRecordCount) return false;
      const SharedMMAdmin& r = t.records[i];
      if (r.name[0] == '\0' || r.hash % kBucketCount != b || r.prev != last) return false;
      last = i;
    }
  }
  return true;
}

// A named record's holder entries agree with its counts of lockers and of
// unlocked holders; none past its entry count.
bool HoldersSound(const SharedMMAdmin& r) {
  if (r.entryCount > kHolderCount) return false;
  if (r.lockingProcesses == 0 && r.unlockedProcesses == 0) return false;
  uint32_t lockers = 0, unlocked = 0;
  for (uint32_t e = 0; e < kHolderCount; ++e) {
    const PidEntry& entry = r.entries[e];
    if (e >= r.entryCount) {
      if (entry.pid != 0) return false;
      continue;
    }
    if (entry.pid == 0) continue;
    if (entry.locks == 0 && entry.unlockedHolds == 0) return false;
    if (entry.locks > 0)
      ++lockers;
    else
      ++unlocked;
  }
  return lockers == r.lockingProcesses && unlocked == r.unlockedProcesses;
}

}  // namespace

bool MemoryAdmin::VerifyAdminIntegrityLocked() const {
  const AdminTable& t = *table_;
  if (t.highestUsed > kRecordCount) return false;
  if ((t.lruIndex == kNone) != (t.mruIndex == kNone)) return false;
  const int64_t now = Now();
  uint32_t chained = 0, free = 0, hashed = 0;
  if (!ChainSound(t, now, chained) || !FreeListSound(t, free) || !BucketsSound(t, hashed)) return false;
  // The records (those from the mark on were never used).
  uint64_t lockedKb = 0, unlockedKb = 0;
  uint32_t withoutLockers = 0, inUse = 0;
  for (uint32_t i = 0; i < t.highestUsed; ++i) {
    const SharedMMAdmin& r = t.records[i];
    if (r.name[0] == '\0') continue;
    ++inUse;
    if (!HoldersSound(r)) return false;
    if (r.lockingProcesses > 0) {
      lockedKb += r.sizeKb;
    } else {
      unlockedKb += r.sizeKb;
      ++withoutLockers;
    }
  }
  if (lockedKb != t.machineLockedSharedKb || unlockedKb != t.machineUnlockedSharedKb) return false;
  if (withoutLockers != chained) return false;
  // Every record is either named or free: one taken off the free list and
  // not named yet, or unnamed and not freed yet (its taker died between the
  // two), is neither.
  if (inUse + free != kRecordCount || hashed != inUse) return false;
  for (uint32_t i = std::min<uint32_t>(t.slotCount, kSlotCount); i < kSlotCount; ++i)
    if (t.slots[i].pid != 0) return false;
  return t.slotCount <= kSlotCount;
}

bool MemoryAdmin::HoldsSlotLocked(uint32_t pid) const {
  if (pid == 0) return false;
  for (uint32_t s = 0; s < kSlotCount; ++s)
    if (table_->slots[s].pid == pid) return true;
  return false;
}

bool MemoryAdmin::CheckHoldingLocked(const char* name, int32_t& index) {
  if (repairing_) return true;
  const auto held = holdings_.find(name);
  SharedMMAdmin* record = GetShared(name, &index);
  const PidEntry* entry = record ? GetPidEntry(*record, pid_, false) : nullptr;
  const bool booked = entry && (entry->locks != 0 || entry->unlockedHolds != 0);
  bool sound = held == holdings_.end()
                   ? !booked
                   : booked && record->sizeKb == held->second.sizeKb && entry->locks == held->second.locks &&
                         entry->unlockedHolds == held->second.unlockedHolds;
  if (sound && record) sound = HoldersSound(*record);
  if (sound) return true;
  index = kNone;
  RepairLocked("a shared allocation's record is not what its holder booked (written over by another process)");
  return false;
}

namespace {

// Whether a round of the check of this process's holdings is under way, and
// the holding it goes on from (under the table lock). Kept here rather than
// in MemoryAdmin, whose layout its installed header fixes for the major
// version; one process has one MemoryAdmin (a forked child's new one starts
// a round afresh, see CheckSomeHoldingsLocked).
struct HoldingsRound {
  uint32_t pid = 0;  // the process whose round it is
  bool underWay = false;
  std::string next;
};
HoldingsRound s_round;

}  // namespace

void MemoryAdmin::CheckHoldingsLocked() {
  holdingsChecked_ = std::chrono::steady_clock::now();
  s_round.underWay = false;
  for (const auto& held : holdings_) {
    int32_t index = kNone;
    if (!CheckHoldingLocked(held.first.c_str(), index)) return;  // all booked again
  }
}

void MemoryAdmin::CheckSomeHoldingsLocked() {
  const auto now = std::chrono::steady_clock::now();
  if (s_round.pid != pid_) s_round = HoldingsRound{pid_, false, std::string()};
  if (!s_round.underWay) {
    if (now - holdingsChecked_ < std::chrono::seconds(1)) return;
    s_round.underWay = true;
    s_round.next.clear();
  }
  auto it = holdings_.lower_bound(s_round.next);
  for (uint32_t checked = 0; it != holdings_.end() && checked < kHoldingsPerTake; ++it, ++checked) {
    int32_t index = kNone;
    if (!CheckHoldingLocked(it->first.c_str(), index)) {  // all booked again: the round is over
      s_round.underWay = false;
      holdingsChecked_ = std::chrono::steady_clock::now();
      return;
    }
  }
  if (it == holdings_.end()) {
    // The next round a second after this one's end, however long it took.
    s_round.underWay = false;
    holdingsChecked_ = std::chrono::steady_clock::now();
  } else {
    s_round.next = it->first;
  }
}

namespace {

// Bucket chains in index order, of the named records below `used`. Each
// chain's tail is kept here, not found through the table's links (which
// another process's stray write may change meanwhile).
void RelinkBuckets(AdminTable& t, uint32_t used) {
  std::vector<int32_t> tails(kBucketCount, kNone);
  for (uint32_t i = 0; i < used; ++i) {
    SharedMMAdmin& r = t.records[i];
    if (r.name[0] == '\0') continue;
    const uint32_t b = r.hash % kBucketCount;
    const int32_t tail = tails[b];
    if (tail == kNone)
      t.buckets[b] = static_cast<int32_t>(i);
    else
      t.records[tail].next = static_cast<int32_t>(i);
    r.prev = tail;
    r.next = kNone;
    tails[b] = static_cast<int32_t>(i);
  }
}

// The machine's private totals, from the slots of live processes.
void SumPrivateKb(AdminTable& t) {
  uint64_t unlockedPrivate = 0, lockedPrivate = 0;
  for (uint32_t s = 0; s < t.slotCount && s < kSlotCount; ++s) {
    if (t.slots[s].pid == 0) continue;
    unlockedPrivate += t.slots[s].unlockedPrivateKb;
    lockedPrivate += t.slots[s].lockedPrivateKb;
  }
  t.machineUnlockedPrivateKb = static_cast<uint32_t>(std::min<uint64_t>(unlockedPrivate, UINT32_MAX));
  t.machineLockedPrivateKb = static_cast<uint32_t>(std::min<uint64_t>(lockedPrivate, UINT32_MAX));
}

}  // namespace

void MemoryAdmin::RebuildLocked() {
  wholeTable_ = true;
  AdminTable& t = *table_;
  if (t.slotCount > kSlotCount) t.slotCount = kSlotCount;
  // Records from the mark on were never used: they stay as they are, free.
  if (t.highestUsed > kRecordCount) t.highestUsed = kRecordCount;
  const uint32_t used = t.highestUsed;
  const uint32_t slots = t.slotCount;
  // A holder is a process that holds a slot, and no section is larger than
  // the machine's memory: an entry or a size written over otherwise is
  // dropped (its holder books it again).
  const uint32_t memory = MachineMemoryKb();
  for (uint32_t i = 0; i < kSlotCount; ++i) t.slots[i].unlockedSharedKb = t.slots[i].lockedSharedKb = 0;
  for (uint32_t i = 0; i < kBucketCount; ++i) t.buckets[i] = kNone;
  t.freeHead = t.lruIndex = t.mruIndex = kNone;
  t.machineLockedSharedKb = t.machineUnlockedSharedKb = 0;
  std::vector<int32_t> unlocked;
  for (int32_t i = static_cast<int32_t>(used) - 1; i >= 0; --i) {
    SharedMMAdmin& r = t.records[i];
    r.earlier = r.later = r.next = r.prev = kNone;
    r.name[kNameSize - 1] = '\0';
    uint32_t lockers = 0, holders = 0, top = 0;
    for (uint32_t e = 0; e < kHolderCount; ++e) {
      PidEntry& entry = r.entries[e];
      if (r.name[0] == '\0' || (entry.locks == 0 && entry.unlockedHolds == 0) ||
          (entry.pid != pid_ && !HoldsSlotLocked(entry.pid)))
        entry = PidEntry{};
      if (entry.pid == 0) continue;
      top = e + 1;
      if (entry.locks > 0)
        ++lockers;
      else
        ++holders;
    }
    if (r.name[0] == '\0' || top == 0) {
      std::memset(&r, 0, sizeof r);
      r.earlier = r.later = r.next = r.prev = kNone;
      SetFreeSharedMMAdmin(i);
      continue;
    }
    r.entryCount = static_cast<uint8_t>(top);
    if (r.sizeKb > memory) r.sizeKb = 0;
    r.lockingProcesses = static_cast<uint8_t>(lockers);
    r.unlockedProcesses = static_cast<uint8_t>(holders);
    r.hash = NameHash(r.name);
    for (uint32_t e = 0; e < top; ++e) {
      const PidEntry& entry = r.entries[e];
      for (uint32_t s = 0; s < slots && entry.pid != 0; ++s) {
        if (t.slots[s].pid != entry.pid) continue;
        if (entry.locks > 0)
          t.slots[s].lockedSharedKb += r.sizeKb;
        else
          t.slots[s].unlockedSharedKb += r.sizeKb;
      }
    }
    if (lockers > 0) {
      t.machineLockedSharedKb += r.sizeKb;
    } else {
      t.machineUnlockedSharedKb += r.sizeKb;
      unlocked.push_back(i);
    }
  }
  RelinkBuckets(t, used);
  const int64_t now = Now();
  std::vector<std::pair<int64_t, int32_t>> byTime;
  byTime.reserve(unlocked.size());
  for (int32_t i : unlocked) byTime.emplace_back(std::min(t.records[i].chainTime, now), i);
  std::stable_sort(byTime.begin(), byTime.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Chained here, from the times read once (the links written are this
  // rebuild's own).
  int32_t last = kNone;
  for (const auto& entry : byTime) {
    SharedMMAdmin& r = t.records[entry.second];
    r.chainTime = entry.first;
    r.earlier = last;
    r.later = kNone;
    if (last == kNone)
      t.lruIndex = entry.second;
    else
      t.records[last].later = entry.second;
    last = entry.second;
  }
  t.mruIndex = last;
  SumPrivateKb(t);
}
