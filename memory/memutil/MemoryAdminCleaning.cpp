// MemoryAdmin: the cleaning after processes that have ended or left, and
// the removal of the section files their cleaning freed.
#include "memory/memutil/MemoryAdmin.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "memory/memutil/SectionFile.h"
#include "platform/Log.h"
#include "platform/ProcessLiveness.h"

#include "memory/memutil/Internals/AdminWords.h"

using namespace MemoryBudget;
using namespace MemoryBudget::Internals;

// --- cleaning ---

void MemoryAdmin::CleanAdminForProcess(uint32_t pid) {
  // Only this word: the kernel lets the table lock of a process that ended go,
  // and the next holder finds its change mark (see Lock).
  ReplaceWord(table_->lockOwnerPid, pid, 0);
  CleanAdminPrivate(pid);
  // The files outside the lock: a file still held by somebody stays, to be
  // tried again.
  for (const std::string& name : CleanAdminShared(pid)) {
    if (SectionFile::RemoveIfUnheld(name)) continue;
    std::lock_guard<std::mutex> guard(unremovedLock_);
    unremoved_.insert(name);
  }
}

void MemoryAdmin::CleanGoneProcesses() {
  for (uint32_t pid : GoneProcesses()) {
    CALPENO_LOG(LM_INFO, "MemoryAdmin: cleaning process %u, which has ended\n", static_cast<unsigned>(pid));
    CleanAdminForProcess(pid);
  }
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> guard(unremovedLock_);
    names.assign(unremoved_.begin(), unremoved_.end());
  }
  for (const std::string& name : names) {
    // Booked again meanwhile: the file is its holders' now. Either way the
    // file, if left, goes only when nobody holds it.
    if (!HasShared(name.c_str()) && !SectionFile::RemoveIfUnheld(name)) continue;
    std::lock_guard<std::mutex> guard(unremovedLock_);
    unremoved_.erase(name);
  }
  RemoveUnnamedSections();
}

void MemoryAdmin::RemoveUnnamedSections() {
  const std::vector<std::string> files = SectionFile::Files(SectionFile::Scope());
  std::set<std::string> unnamed;
  if (!files.empty()) {
    // The names in use, copied under the lock; their files are their
    // holders' business (and the cleaning's, once the holders have gone).
    std::vector<std::string> names;
    {
      TableLock lock(*this);
      bool whole = true;
      for (int32_t i : RecordsInUseLocked(whole)) {
        const char* name = Record(i).name;
        names.emplace_back(name, strnlen(name, kNameSize));
      }
    }
    std::set<std::string> named;
    for (const std::string& name : names) named.insert(SectionFile::FileName(name));
    for (const std::string& file : files)
      if (!named.count(file)) unnamed.insert(file);
  }
  // A writer is between its open and its booking for a moment only: a file
  // is tried once a pass has already found it unnamed, so a pass seldom
  // meets a writer there (it would only make it open again). A file nobody
  // holds has no live memory in it (its next opener would empty it):
  // whichever way it came to be left, it goes; one still held stays.
  std::set<std::string> left;
  std::lock_guard<std::mutex> guard(unremovedLock_);
  for (const std::string& file : unnamed)
    if (!unnamedBefore_.count(file) || !SectionFile::RemoveFileIfUnheld(file)) left.insert(file);
  unnamedBefore_ = std::move(left);
}

bool MemoryAdmin::HasUnremovedSections() {
  std::lock_guard<std::mutex> guard(unremovedLock_);
  return !unremoved_.empty();
}

bool MemoryAdmin::ConfirmGone(uint32_t pid, int waitMs) {
  if (pid == 0 || pid == pid_) return false;
  uint32_t startTime = 0;
  {
    TableLock lock(*this);
    for (uint32_t s = 0; s < table_->slotCount && s < kSlotCount; ++s)
      if (table_->slots[s].pid == pid) startTime = table_->slots[s].startTime;
  }
  return Platform::WaitProcessGone(static_cast<pid_t>(pid), startTime, waitMs);
}

std::vector<uint32_t> MemoryAdmin::GoneProcesses() {
  TableLock lock(*this);
  std::vector<uint32_t> gone;
  for (uint32_t s = 0; s < table_->slotCount && s < kSlotCount; ++s) {
    const ProcessSlot& slot = table_->slots[s];
    if (slot.pid != 0 && slot.pid != pid_ && Platform::ProcessGone(static_cast<pid_t>(slot.pid), slot.startTime))
      gone.push_back(slot.pid);
  }
  return gone;
}

void MemoryAdmin::CleanAdminPrivate(uint32_t pid) {
  TableLock lock(*this);
  wholeTable_ = true;
  AdminTable& t = *table_;
  uint64_t unlocked = 0, locked = 0;
  for (uint32_t s = 0; s < t.slotCount && s < kSlotCount; ++s) {
    ProcessSlot& slot = t.slots[s];
    if (slot.pid == 0) continue;
    if (slot.pid == pid || (slot.pid != pid_ && Platform::ProcessGone(static_cast<pid_t>(slot.pid), slot.startTime))) {
      slot.unlockedPrivateKb = slot.lockedPrivateKb = slot.unlockedSharedKb = slot.lockedSharedKb = 0;
      slot.startTime = 0;
      StoreWord(slot.pid, 0);
      continue;
    }
    unlocked += slot.unlockedPrivateKb;
    locked += slot.lockedPrivateKb;
  }
  while (t.slotCount > 0 && t.slots[t.slotCount - 1].pid == 0) --t.slotCount;
  t.machineUnlockedPrivateKb = static_cast<uint32_t>(std::min<uint64_t>(unlocked, UINT32_MAX));
  t.machineLockedPrivateKb = static_cast<uint32_t>(std::min<uint64_t>(locked, UINT32_MAX));
}

std::vector<int32_t> MemoryAdmin::RecordsInUseLocked(bool& whole) const {
  const AdminTable& t = *table_;
  const int32_t used = static_cast<int32_t>(std::min(t.highestUsed, kRecordCount));
  std::vector<int32_t> found;
  whole = true;
  for (uint32_t b = 0; b < kBucketCount && whole; ++b) {
    for (int32_t i = t.buckets[b]; i != kNone; i = t.records[i].next) {
      // An index out of range, a free record or more records than there are
      // in one chain: not a chain to trust.
      if (i < 0 || i >= used || t.records[i].name[0] == '\0' || found.size() >= kRecordCount) {
        whole = false;
        break;
      }
      found.push_back(i);
    }
  }
  if (whole) {
    // In index order, each once (a chain that loops into another repeats).
    std::sort(found.begin(), found.end());
    whole = std::adjacent_find(found.begin(), found.end()) == found.end();
  }
  if (whole) return found;
  found.clear();
  for (int32_t i = 0; i < used; ++i)
    if (t.records[i].name[0] != '\0') found.push_back(i);
  return found;
}

std::vector<std::string> MemoryAdmin::CleanAdminShared(uint32_t pid) {
  TableLock lock(*this);
  wholeTable_ = true;
  AdminTable& t = *table_;
  // Every holder attaches before it holds anything: an entry whose process
  // has no slot (cleaned by an earlier private pass, or never found by a
  // sweep because it died before it registered) is left by a process that
  // has gone.
  std::vector<uint32_t> attached;
  for (uint32_t s = 0; s < t.slotCount && s < kSlotCount; ++s)
    if (t.slots[s].pid != 0 && t.slots[s].pid != pid) attached.push_back(t.slots[s].pid);
  const auto gone = [&](uint32_t holder) {
    return holder == pid || std::find(attached.begin(), attached.end(), holder) == attached.end();
  };
  std::vector<std::string> erased;
  t.machineLockedSharedKb = t.machineUnlockedSharedKb = 0;
  bool chainsWhole = true;
  for (int32_t i : RecordsInUseLocked(chainsWhole)) {
    SharedMMAdmin& record = Record(i);
    if (record.name[0] == '\0') continue;
    bool goneLocked = false;
    uint32_t lockers = 0, holders = 0, top = 0;
    for (uint32_t e = 0; e < kHolderCount; ++e) {
      PidEntry& entry = record.entries[e];
      if (entry.pid == 0) continue;
      if (gone(entry.pid)) {
        goneLocked = goneLocked || entry.locks > 0;
        entry = PidEntry{};
      } else if (entry.locks > 0) {
        ++lockers;
        top = e + 1;
      } else if (entry.unlockedHolds > 0) {
        ++holders;
        top = e + 1;
      } else {
        entry = PidEntry{};  // holds nothing: not a holder
      }
    }
    record.lockingProcesses = static_cast<uint8_t>(lockers);
    record.unlockedProcesses = static_cast<uint8_t>(holders);
    record.entryCount = static_cast<uint8_t>(top);
    if (lockers == 0) {
      if (holders == 0) {
        erased.emplace_back(record.name);
        EraseShared(record, nullptr);
        continue;
      }
      if (goneLocked) {
        UnchainUnlockedShared(record);
        ChainUnlockedShared(record);
      }
    }
    if (lockers > 0)
      t.machineLockedSharedKb += record.sizeKb;
    else
      t.machineUnlockedSharedKb += record.sizeKb;
  }
  // A broken chain is mended from the records, now that the dead's are gone.
  if (!chainsWhole) RebuildLocked();
  return erased;
}
