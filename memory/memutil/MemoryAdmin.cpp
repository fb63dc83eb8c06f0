#include "memory/memutil/MemoryAdmin.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <mutex>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "platform/ProcessLiveness.h"
#include "memory/memutil/MMUtil.h"
#include "memory/memutil/ManageLUA.h"
#include "memory/memutil/SectionFile.h"
#include "platform/FileAccess.h"
#include "platform/Log.h"
#include "platform/RuntimeFolder.h"

using namespace MemoryBudget;

const char* const MemoryAdmin::kTableName = "MemoryManagementAdminTolvaneQEN-1.0";
const char* const MemoryAdmin::kSectionPrefix = "section.";

namespace {

constexpr size_t kLockPageSize = 4096;

// The lock file's shared part: the table lock.
struct LockPage {
  pthread_mutex_t mutex;
};
static_assert(sizeof(LockPage) <= kLockPageSize, "lock page");

std::atomic<bool> s_global{false};
std::mutex s_singletonLock;
MemoryAdmin* s_admin = nullptr;

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// The words of the table read or written without the table lock.
uint32_t LoadWord(const uint32_t& word) { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }
void StoreWord(uint32_t& word, uint32_t value) { __atomic_store_n(&word, value, __ATOMIC_RELEASE); }
bool ReplaceWord(uint32_t& word, uint32_t expected, uint32_t value) {
  return __atomic_compare_exchange_n(&word, &expected, value, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

[[noreturn]] void Fail(const std::string& what, int error = 0) {
  std::string text = "MemoryAdmin: " + what;
  if (error) text += std::string(": ") + std::strerror(error);
  CALPENO_LOG(LM_ERROR, "%C\n", text.c_str());
  throw std::runtime_error(text);
}

uint32_t Subtract(uint32_t from, uint32_t kb) { return from >= kb ? from - kb : 0; }

void CopyName(char* out, const char* name) {
  std::strncpy(out, name, kNameSize - 1);
  out[kNameSize - 1] = '\0';
}

}  // namespace

// --- opening and attaching ---

MemoryAdmin* MemoryAdmin::GetMemoryAdmin() {
  std::lock_guard<std::mutex> guard(s_singletonLock);
  // A forked child inherits its parent's handle, which is not its own.
  if (!s_admin || s_admin->pid_ != static_cast<uint32_t>(getpid())) {
    std::unique_ptr<MemoryAdmin> admin(new MemoryAdmin());
    admin->Open();
    admin->Attach();
    s_admin = admin.release();  // lives until the process ends
  }
  return s_admin;
}

void MemoryAdmin::SetGlobalMemMappedFile(bool global) { s_global = global; }
bool MemoryAdmin::IsGlobalMemMappedFile() { return s_global; }

MemoryAdmin::MemoryAdmin() : pid_(static_cast<uint32_t>(getpid())), startTime_(Platform::ProcessStartTime(getpid())) {}

MemoryAdmin::~MemoryAdmin() {
  if (table_) munmap(table_, sizeof(AdminTable));
  if (lockPage_) munmap(lockPage_, kLockPageSize);
  if (tableFd_ >= 0) close(tableFd_);
  if (lockFd_ >= 0) close(lockFd_);  // drops the open-file lock
}

void MemoryAdmin::Open() {
  const std::string lockName = std::string(kTableName) + ".lock";
  // Beside the sections and the machine-wide manager's socket: per user
  // when the installation is per user.
  lockFd_ = Platform::OpenRuntimeFile(SectionFile::Scope(), lockName, O_RDWR | O_CREAT);
  tableFd_ = Platform::OpenRuntimeFile(SectionFile::Scope(), kTableName, O_RDWR | O_CREAT);
  // Exclusive: nobody else is attached, so the table starts afresh.
  const bool alone = Platform::LockWholeFile(lockFd_, Platform::FileLock::Exclusive, false);
  if (alone) {
    RemoveLeftSections();
    if (ftruncate(lockFd_, 0) != 0 || ftruncate(lockFd_, kLockPageSize) != 0) Fail("cannot size the lock file", errno);
    if (ftruncate(tableFd_, 0) != 0) Fail("cannot empty the table", errno);
    WriteFreshTable(tableFd_);
  } else if (!Platform::LockWholeFile(lockFd_, Platform::FileLock::Shared, true)) {
    Fail("cannot lock the lock file", errno);
  }
  struct stat st {};
  if (fstat(lockFd_, &st) != 0 || static_cast<size_t>(st.st_size) < kLockPageSize) Fail("the lock file is short");
  if (fstat(tableFd_, &st) != 0 || static_cast<size_t>(st.st_size) != sizeof(AdminTable))
    Fail("the table file is not 62,001,656 bytes long");
  lockPage_ = mmap(nullptr, kLockPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, lockFd_, 0);
  if (lockPage_ == MAP_FAILED) {
    lockPage_ = nullptr;
    Fail("cannot map the lock file", errno);
  }
  void* table = mmap(nullptr, sizeof(AdminTable), PROT_READ | PROT_WRITE, MAP_SHARED, tableFd_, 0);
  if (table == MAP_FAILED) Fail("cannot map the table", errno);
  table_ = static_cast<AdminTable*>(table);
  if (alone) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    const int error = pthread_mutex_init(&static_cast<LockPage*>(lockPage_)->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (error != 0) Fail("cannot set up the table lock", error);
    // From now on an ordinary attached process; others may come in.
    if (!Platform::LockWholeFile(lockFd_, Platform::FileLock::Shared, false)) Fail("cannot share the lock file", errno);
  }
}

// A fresh table, initialised as InitialiseLocked leaves it, written in large
// blocks before anybody maps it: every page of the 62 MB is filled once at
// memory speed (and so reserved: a full file system fails here), rather than
// faulted in record by record through the mapping.
void MemoryAdmin::WriteFreshTable(int fd) {
  const auto write = [&](const void* bytes, size_t length, size_t at) {
    const char* from = static_cast<const char*>(bytes);
    while (length > 0) {
      const ssize_t written = pwrite(fd, from, length, static_cast<off_t>(at));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) Fail("cannot write the table's 62,001,656 bytes", written < 0 ? errno : ENOSPC);
      from += written;
      at += static_cast<size_t>(written);
      length -= static_cast<size_t>(written);
    }
  };
  // Everything before the records: budgets, no slots, no chain, empty
  // buckets, the free list starting at record 0.
  constexpr size_t kHeadSize = offsetof(AdminTable, records);
  std::vector<char> head(kHeadSize, 0);
  const auto put = [&](size_t at, auto value) { std::memcpy(head.data() + at, &value, sizeof value); };
  MMUtil::MEMINFOSTRUCT info;
  MMUtil::MemoryInfo(&info);
  // In 64 bits: the 32-bit products wrap above 47 GB of memory.
  put(offsetof(AdminTable, machineBudgetKb), static_cast<uint32_t>(static_cast<uint64_t>(info.totalPhysKb) * 80 / 100));
  put(offsetof(AdminTable, machinePhysicalBudgetKb),
      static_cast<uint32_t>(static_cast<uint64_t>(info.totalPhysKb) * 90 / 100));
  put(offsetof(AdminTable, lruIndex), kNone);
  put(offsetof(AdminTable, mruIndex), kNone);
  std::memset(head.data() + offsetof(AdminTable, buckets), 0xFF, sizeof(int32_t) * kBucketCount);  // all -1
  put(offsetof(AdminTable, freeHead), int32_t{0});
  head[offsetof(AdminTable, initialised)] = 1;
  write(head.data(), head.size(), 0);
  // The records, chained into the free list in index order, a block at a time.
  constexpr uint32_t kBlock = 2048;
  std::vector<SharedMMAdmin> block(kBlock);
  for (uint32_t first = 0; first < kRecordCount; first += kBlock) {
    const uint32_t count = std::min(kBlock, kRecordCount - first);
    std::memset(static_cast<void*>(block.data()), 0, sizeof(SharedMMAdmin) * count);
    for (uint32_t j = 0; j < count; ++j) {
      const uint32_t i = first + j;
      SharedMMAdmin& record = block[j];
      record.prev = static_cast<int32_t>(i) - 1;
      record.next = i + 1 < kRecordCount ? static_cast<int32_t>(i + 1) : kNone;
      record.earlier = record.later = kNone;
    }
    write(block.data(), sizeof(SharedMMAdmin) * count, kHeadSize + sizeof(SharedMMAdmin) * first);
  }
}

// Shared sections are files "section.*" beside the table (or, for a per-user
// installation, in the user's folder). When the table starts afresh nobody
// holds any: what is there was left by processes that ended without
// removing them, and would hold its memory for ever.
void MemoryAdmin::RemoveLeftSections() {
  std::vector<Platform::RuntimeScope> scopes = {Platform::RuntimeScope::Machine};
  if (ManageLUA::isLUARequired()) scopes.push_back(Platform::RuntimeScope::User);
  for (Platform::RuntimeScope scope : scopes) {
    std::string folder;
    try {
      folder = Platform::RuntimeFolder(scope);
    } catch (const std::exception&) {
      continue;
    }
    DIR* dir = opendir(folder.c_str());
    if (!dir) continue;
    while (dirent* entry = readdir(dir)) {
      if (std::strncmp(entry->d_name, kSectionPrefix, std::strlen(kSectionPrefix)) == 0)
        Platform::RemoveRuntimeFile(scope, entry->d_name);
    }
    closedir(dir);
  }
}

void MemoryAdmin::Attach() {
  Lock();
  if (!table_->initialised) InitialiseLocked();
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    ProcessSlot& slot = table_->slots[i];
    if (slot.pid != 0) continue;
    slot.unlockedPrivateKb = slot.lockedPrivateKb = slot.unlockedSharedKb = slot.lockedSharedKb = 0;
    slot.startTime = startTime_;
    slot.lruTime = Now();
    StoreWord(slot.pid, pid_);
    if (table_->slotCount < i + 1) table_->slotCount = static_cast<uint16_t>(i + 1);
    slot_ = &slot;
    own_ = slot;
    Unlock();
    return;
  }
  Unlock();
  Fail("all 50 process slots of the table are taken");
}

void MemoryAdmin::InitialiseLocked() {
  for (uint32_t i = 0; i < kBucketCount; ++i) table_->buckets[i] = kNone;
  table_->lruIndex = table_->mruIndex = kNone;
  table_->freeHead = 0;
  for (uint32_t i = 0; i < kRecordCount; ++i) {
    SharedMMAdmin& record = table_->records[i];
    record.prev = static_cast<int32_t>(i) - 1;
    record.next = i + 1 < kRecordCount ? static_cast<int32_t>(i + 1) : kNone;
    record.earlier = record.later = kNone;
  }
  MMUtil::MEMINFOSTRUCT info;
  MMUtil::MemoryInfo(&info);
  // In 64 bits: the 32-bit products wrap above 47 GB of memory.
  table_->machineBudgetKb = static_cast<uint32_t>(static_cast<uint64_t>(info.totalPhysKb) * 80 / 100);
  table_->machinePhysicalBudgetKb = static_cast<uint32_t>(static_cast<uint64_t>(info.totalPhysKb) * 90 / 100);
  table_->initialised = 1;
}

uint32_t MemoryAdmin::GetNrProcesses() const {
  uint32_t count = 0;
  const uint32_t top = std::min<uint32_t>(table_->slotCount, kSlotCount);
  for (uint32_t i = 0; i < top; ++i)
    if (LoadWord(table_->slots[i].pid) != 0) ++count;
  return count;
}

// --- the table lock ---

void MemoryAdmin::Lock() {
  processLock_.lock();
  pthread_mutex_t* mutex = &static_cast<LockPage*>(lockPage_)->mutex;
  const int result = pthread_mutex_lock(mutex);
  if (result == EOWNERDEAD) {
    pthread_mutex_consistent(mutex);
    const uint32_t dead = LoadWord(table_->lockOwnerPid);
    StoreWord(table_->lockOwnerPid, pid_);
    CALPENO_LOG(LM_WARNING, "MemoryAdmin::Lock: process %u died holding the table lock; checking the table\n",
                static_cast<unsigned>(dead));
    if (!VerifyAdminIntegrityLocked()) {
      CALPENO_LOG(LM_WARNING, "MemoryAdmin::Lock: the table was left inconsistent; rebuilding it\n");
      RebuildLocked();
    }
  } else if (result != 0) {
    processLock_.unlock();
    Fail("cannot take the table lock", result);
  } else {
    StoreWord(table_->lockOwnerPid, pid_);
  }
  if (slot_ && !OwnSlot()) ReattachLocked();
}

void MemoryAdmin::Unlock() {
  if (slot_) own_ = *slot_;
  ReplaceWord(table_->lockOwnerPid, pid_, 0);
  pthread_mutex_unlock(&static_cast<LockPage*>(lockPage_)->mutex);
  processLock_.unlock();
}

namespace {

// Holds the table lock for a scope.
class TableLock {
 public:
  explicit TableLock(MemoryAdmin& admin) : admin_(admin) { admin_.Lock(); }
  ~TableLock() { admin_.Unlock(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  MemoryAdmin& admin_;
};

// Runs an action when the scope ends (declared after the TableLock: before
// the lock is let go).
template <typename Action>
class AtScopeEnd {
 public:
  explicit AtScopeEnd(Action action) : action_(std::move(action)) {}
  ~AtScopeEnd() { action_(); }
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;

 private:
  Action action_;
};

}  // namespace

// --- a slot cleaned while this process lived ---

bool MemoryAdmin::OwnSlot() const {
  return slot_ != &detached_ && LoadWord(slot_->pid) == pid_ && slot_->startTime == startTime_;
}

void MemoryAdmin::ReattachLocked() {
  if (slot_ != &detached_) {
    CALPENO_LOG(LM_WARNING, "MemoryAdmin: the slot of process %u was cleaned while it lived; attaching again\n",
                static_cast<unsigned>(pid_));
    ++reattachments_;
  }
  slot_ = &detached_;
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    ProcessSlot& slot = table_->slots[i];
    if (slot.pid != 0) continue;
    slot = own_;
    slot.startTime = startTime_;
    StoreWord(slot.pid, pid_);
    if (table_->slotCount < i + 1) table_->slotCount = static_cast<uint16_t>(i + 1);
    slot_ = &slot;
    break;
  }
  if (slot_ == &detached_) {
    CALPENO_LOG(LM_ERROR, "MemoryAdmin: all 50 process slots are taken; process %u stays unattached for now\n",
                static_cast<unsigned>(pid_));
    return;
  }
  // The holder entries as this process booked them; the counts, the chain
  // and every total then follow from the records and slots.
  for (const auto& held : holdings_) {
    SharedMMAdmin* record = GetOrCreateShared(held.first.c_str(), nullptr, true);
    if (!record) continue;
    const bool fresh = record->lockingProcesses == 0 && record->unlockedProcesses == 0 && record->entryCount == 0;
    PidEntry* entry = GetPidEntry(*record, pid_, true);
    if (!entry) {
      if (fresh) EraseShared(*record, nullptr);
      continue;
    }
    if (fresh) {
      record->sizeKb = held.second.sizeKb;
      record->chainTime = Now();
    }
    entry->locks = held.second.locks;
    entry->unlockedHolds = held.second.unlockedHolds;
  }
  RebuildLocked();
}

void MemoryAdmin::Remember(const char* name) {
  const SharedMMAdmin* record = GetShared(name, nullptr);
  PidEntry* entry = record ? GetPidEntry(*const_cast<SharedMMAdmin*>(record), pid_, false) : nullptr;
  if (!entry || (entry->locks == 0 && entry->unlockedHolds == 0)) {
    holdings_.erase(name);
    return;
  }
  holdings_[name] = Holding{record->sizeKb, entry->locks, entry->unlockedHolds};
}

void MemoryAdmin::EnsureAttached() { TableLock lock(*this); }

// --- records, free list, holders, chain ---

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
  if (index && *index >= 0 && *index < static_cast<int32_t>(kRecordCount)) {
    SharedMMAdmin& cached = Record(*index);
    if (cached.name[0] != '\0' && std::strncmp(cached.name, name, kNameSize) == 0) return &cached;
  }
  const uint32_t hash = NameHash(name);
  int32_t& head = table_->buckets[hash % kBucketCount];
  int32_t tail = kNone;
  for (int32_t i = head; i != kNone; i = Record(i).next) {
    SharedMMAdmin& record = Record(i);
    if (record.hash == hash && std::strncmp(record.name, name, kNameSize) == 0) {
      if (index) *index = i;
      return &record;
    }
    tail = i;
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
  if (index == kNone) return kNone;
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

bool MemoryAdmin::VerifyAdminIntegrityLocked() const {
  const AdminTable& t = *table_;
  if ((t.lruIndex == kNone) != (t.mruIndex == kNone)) return false;
  const int64_t now = Now();
  // The chain.
  uint32_t chained = 0;
  int32_t last = kNone;
  for (int32_t i = t.lruIndex; i != kNone; i = t.records[i].later) {
    if (i < 0 || i >= static_cast<int32_t>(kRecordCount) || ++chained > kRecordCount) return false;
    const SharedMMAdmin& r = t.records[i];
    if (r.name[0] == '\0' || r.lockingProcesses != 0 || r.unlockedProcesses == 0) return false;
    if (r.earlier != last || r.chainTime > now) return false;
    if (r.later != kNone && (r.later < 0 || r.later >= static_cast<int32_t>(kRecordCount) ||
                             t.records[r.later].chainTime < r.chainTime))
      return false;
    last = i;
  }
  if (last != t.mruIndex) return false;
  // The free list: free records only, linked both ways.
  uint32_t free = 0;
  last = kNone;
  for (int32_t i = t.freeHead; i != kNone; i = t.records[i].next) {
    if (i < 0 || i >= static_cast<int32_t>(kRecordCount) || ++free > kRecordCount) return false;
    const SharedMMAdmin& r = t.records[i];
    if (r.name[0] != '\0' || r.prev != last) return false;
    last = i;
  }
  // The buckets: each named record once, in the bucket of its hash.
  uint32_t hashed = 0;
  for (uint32_t b = 0; b < kBucketCount; ++b) {
    last = kNone;
    for (int32_t i = t.buckets[b]; i != kNone; i = t.records[i].next) {
      if (i < 0 || i >= static_cast<int32_t>(kRecordCount) || ++hashed > kRecordCount) return false;
      const SharedMMAdmin& r = t.records[i];
      if (r.name[0] == '\0' || r.hash % kBucketCount != b || r.prev != last) return false;
      last = i;
    }
  }
  // The records.
  uint64_t lockedKb = 0, unlockedKb = 0;
  uint32_t withoutLockers = 0, inUse = 0;
  for (uint32_t i = 0; i < kRecordCount; ++i) {
    const SharedMMAdmin& r = t.records[i];
    if (r.name[0] == '\0') continue;
    ++inUse;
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
    if (lockers != r.lockingProcesses || unlocked != r.unlockedProcesses) return false;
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

void MemoryAdmin::RebuildLocked() {
  AdminTable& t = *table_;
  if (t.slotCount > kSlotCount) t.slotCount = kSlotCount;
  for (uint32_t i = 0; i < kSlotCount; ++i) t.slots[i].unlockedSharedKb = t.slots[i].lockedSharedKb = 0;
  for (uint32_t i = 0; i < kBucketCount; ++i) t.buckets[i] = kNone;
  t.freeHead = t.lruIndex = t.mruIndex = kNone;
  t.machineLockedSharedKb = t.machineUnlockedSharedKb = 0;
  std::vector<int32_t> unlocked;
  for (int32_t i = static_cast<int32_t>(kRecordCount) - 1; i >= 0; --i) {
    SharedMMAdmin& r = Record(i);
    r.earlier = r.later = r.next = r.prev = kNone;
    r.name[kNameSize - 1] = '\0';
    uint32_t lockers = 0, holders = 0, top = 0;
    for (uint32_t e = 0; e < kHolderCount; ++e) {
      PidEntry& entry = r.entries[e];
      if (r.name[0] == '\0' || (entry.locks == 0 && entry.unlockedHolds == 0)) entry = PidEntry{};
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
    r.lockingProcesses = static_cast<uint8_t>(lockers);
    r.unlockedProcesses = static_cast<uint8_t>(holders);
    r.hash = NameHash(r.name);
    for (uint32_t e = 0; e < top; ++e) {
      const PidEntry& entry = r.entries[e];
      for (uint32_t s = 0; s < t.slotCount && entry.pid != 0; ++s) {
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
  // Bucket chains in index order.
  for (uint32_t i = 0; i < kRecordCount; ++i) {
    SharedMMAdmin& r = Record(static_cast<int32_t>(i));
    if (r.name[0] == '\0') continue;
    int32_t& head = t.buckets[r.hash % kBucketCount];
    if (head == kNone) {
      head = static_cast<int32_t>(i);
      continue;
    }
    int32_t tail = head;
    while (Record(tail).next != kNone) tail = Record(tail).next;
    Record(tail).next = static_cast<int32_t>(i);
    r.prev = tail;
  }
  const int64_t now = Now();
  std::stable_sort(unlocked.begin(), unlocked.end(),
                   [&](int32_t a, int32_t b) { return Record(a).chainTime < Record(b).chainTime; });
  for (int32_t i : unlocked) {
    const int64_t when = std::min(Record(i).chainTime, now);
    ChainUnlockedShared(Record(i));
    Record(i).chainTime = when;
  }
  uint64_t unlockedPrivate = 0, lockedPrivate = 0;
  for (uint32_t s = 0; s < t.slotCount; ++s) {
    if (t.slots[s].pid == 0) continue;
    unlockedPrivate += t.slots[s].unlockedPrivateKb;
    lockedPrivate += t.slots[s].lockedPrivateKb;
  }
  t.machineUnlockedPrivateKb = static_cast<uint32_t>(std::min<uint64_t>(unlockedPrivate, UINT32_MAX));
  t.machineLockedPrivateKb = static_cast<uint32_t>(std::min<uint64_t>(lockedPrivate, UINT32_MAX));
}

// --- private accounting ---

void MemoryAdmin::AddUnlockedPrivate(uint32_t kb) {
  TableLock lock(*this);
  slot_->unlockedPrivateKb += kb;
  table_->machineUnlockedPrivateKb += kb;
}

void MemoryAdmin::AddLockedPrivate(uint32_t kb) {
  TableLock lock(*this);
  slot_->lockedPrivateKb += kb;
  table_->machineLockedPrivateKb += kb;
}

void MemoryAdmin::LockUnlockedPrivate(uint32_t kb) {
  TableLock lock(*this);
  slot_->unlockedPrivateKb = Subtract(slot_->unlockedPrivateKb, kb);
  slot_->lockedPrivateKb += kb;
  table_->machineUnlockedPrivateKb = Subtract(table_->machineUnlockedPrivateKb, kb);
  table_->machineLockedPrivateKb += kb;
}

void MemoryAdmin::UnlockLockedPrivate(uint32_t kb) {
  TableLock lock(*this);
  slot_->lockedPrivateKb = Subtract(slot_->lockedPrivateKb, kb);
  slot_->unlockedPrivateKb += kb;
  table_->machineLockedPrivateKb = Subtract(table_->machineLockedPrivateKb, kb);
  table_->machineUnlockedPrivateKb += kb;
}

void MemoryAdmin::RemoveUnlockedPrivate(uint32_t kb) {
  TableLock lock(*this);
  slot_->unlockedPrivateKb = Subtract(slot_->unlockedPrivateKb, kb);
  table_->machineUnlockedPrivateKb = Subtract(table_->machineUnlockedPrivateKb, kb);
}

void MemoryAdmin::RemoveLockedPrivate(uint32_t kb) {
  TableLock lock(*this);
  slot_->lockedPrivateKb = Subtract(slot_->lockedPrivateKb, kb);
  table_->machineLockedPrivateKb = Subtract(table_->machineLockedPrivateKb, kb);
}

void MemoryAdmin::SetLRUUnlockedProcess(int64_t time) {
  TableLock lock(*this);
  slot_->lruTime = time;
}

// --- shared accounting ---

// A section has its first holder's size: a later holder that names another
// is counted at the section's own (the section it maps is that size).
void MemoryAdmin::SizeNewShared(SharedMMAdmin& record, uint32_t kb) {
  if (record.lockingProcesses == 0 && record.unlockedProcesses == 0) {
    record.sizeKb = kb;
  } else if (record.sizeKb != kb) {
    CALPENO_LOG(LM_WARNING, "MemoryAdmin: %C is held at %u KB; a holder naming %u KB is counted at %u KB\n",
                record.name, static_cast<unsigned>(record.sizeKb), static_cast<unsigned>(kb),
                static_cast<unsigned>(record.sizeKb));
  }
}

bool MemoryAdmin::AddUnlockedShared(uint32_t kb, const char* name, int32_t& index) {
  if (!CheckName(name, "AddUnlockedShared")) return false;
  TableLock lock(*this);
  AtScopeEnd remember([&] { Remember(name); });
  SharedMMAdmin* record = GetOrCreateShared(name, &index, true);
  if (!record) return false;
  SizeNewShared(*record, kb);
  kb = record->sizeKb;
  PidEntry* entry = GetPidEntry(*record, pid_, true);
  if (!entry) {
    if (record->lockingProcesses == 0 && record->unlockedProcesses == 0) EraseShared(*record, &index);
    return false;
  }
  const bool wasHolder = entry->unlockedHolds > 0;
  ++entry->unlockedHolds;
  if (!wasHolder && entry->locks == 0) {
    ++record->unlockedProcesses;
    slot_->unlockedSharedKb += kb;
    if (record->lockingProcesses == 0 && record->unlockedProcesses == 1) {
      table_->machineUnlockedSharedKb += kb;
      ChainUnlockedShared(*record);
    }
  }
  return true;
}

bool MemoryAdmin::AddLockedShared(uint32_t kb, const char* name, int32_t& index) {
  if (!CheckName(name, "AddLockedShared")) return false;
  TableLock lock(*this);
  AtScopeEnd remember([&] { Remember(name); });
  SharedMMAdmin* record = GetOrCreateShared(name, &index, true);
  if (!record) return false;
  SizeNewShared(*record, kb);
  kb = record->sizeKb;
  PidEntry* entry = GetPidEntry(*record, pid_, true);
  if (!entry) {
    if (record->lockingProcesses == 0 && record->unlockedProcesses == 0) EraseShared(*record, &index);
    return false;
  }
  if (entry->locks++ == 0) {
    ++record->lockingProcesses;
    slot_->lockedSharedKb += kb;
    if (record->lockingProcesses == 1) {
      table_->machineLockedSharedKb += kb;
      if (record->unlockedProcesses > 0) {
        table_->machineUnlockedSharedKb = Subtract(table_->machineUnlockedSharedKb, kb);
        UnchainUnlockedShared(*record);
      }
    }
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
  AtScopeEnd remember([&] { Remember(name); });
  SharedMMAdmin* record = GetShared(name, &index);
  if (!record) return;
  PidEntry* entry = GetPidEntry(*record, pid_, true);
  if (!entry) return;
  const uint32_t kb = record->sizeKb;
  const bool wasLocker = entry->locks > 0;
  ++entry->locks;
  if (entry->unlockedHolds > 0) --entry->unlockedHolds;
  if (!wasLocker) {
    ++record->lockingProcesses;
    if (record->unlockedProcesses > 0) --record->unlockedProcesses;
    slot_->unlockedSharedKb = Subtract(slot_->unlockedSharedKb, kb);
    slot_->lockedSharedKb += kb;
    if (record->lockingProcesses == 1) {
      table_->machineUnlockedSharedKb = Subtract(table_->machineUnlockedSharedKb, kb);
      table_->machineLockedSharedKb += kb;
      UnchainUnlockedShared(*record);
    }
  }
}

void MemoryAdmin::UnlockedLockedShared(const char* name, int32_t& index) {
  if (!CheckName(name, "UnlockedLockedShared")) return;
  TableLock lock(*this);
  AtScopeEnd remember([&] { Remember(name); });
  SharedMMAdmin* record = GetShared(name, &index);
  if (!record) return;
  PidEntry* entry = GetPidEntry(*record, pid_, true);
  if (!entry || entry->locks == 0) return;
  const uint32_t kb = record->sizeKb;
  --entry->locks;
  ++entry->unlockedHolds;
  if (entry->locks == 0) {
    --record->lockingProcesses;
    ++record->unlockedProcesses;
    slot_->lockedSharedKb = Subtract(slot_->lockedSharedKb, kb);
    slot_->unlockedSharedKb += kb;
    if (record->lockingProcesses == 0) {
      table_->machineLockedSharedKb = Subtract(table_->machineLockedSharedKb, kb);
      table_->machineUnlockedSharedKb += kb;
      ChainUnlockedShared(*record);
    }
  }
}

void MemoryAdmin::RemoveLockedShared(const char* name, int32_t& index) {
  if (!CheckName(name, "RemoveLockedShared")) return;
  TableLock lock(*this);
  AtScopeEnd remember([&] { Remember(name); });
  SharedMMAdmin* record = GetShared(name, &index);
  if (!record) return;
  PidEntry* entry = GetPidEntry(*record, pid_, true);
  if (entry && entry->locks > 0) {
    const uint32_t kb = record->sizeKb;
    if (--entry->locks == 0) {
      --record->lockingProcesses;
      slot_->lockedSharedKb = Subtract(slot_->lockedSharedKb, kb);
      if (entry->unlockedHolds > 0) {
        ++record->unlockedProcesses;
        slot_->unlockedSharedKb += kb;
      } else {
        ErasePidEntry(*record, *entry);
      }
      if (record->lockingProcesses == 0) {
        table_->machineLockedSharedKb = Subtract(table_->machineLockedSharedKb, kb);
        if (record->unlockedProcesses > 0) {
          table_->machineUnlockedSharedKb += kb;
          ChainUnlockedShared(*record);
        } else {
          EraseShared(*record, nullptr);
        }
      }
    }
  } else if (entry && entry->unlockedHolds == 0) {
    ErasePidEntry(*record, *entry);  // made by the lookup above: nothing to remove
  }
  index = kNone;
}

void MemoryAdmin::RemoveUnlockedShared(const char* name, int32_t& index) {
  if (!CheckName(name, "RemoveUnlockedShared")) return;
  TableLock lock(*this);
  AtScopeEnd remember([&] { Remember(name); });
  SharedMMAdmin* record = GetShared(name, &index);
  if (!record) return;
  PidEntry* entry = GetPidEntry(*record, pid_, true);
  if (entry && entry->unlockedHolds > 0) {
    const uint32_t kb = record->sizeKb;
    --entry->unlockedHolds;
    if (entry->locks == 0 && entry->unlockedHolds == 0) {
      --record->unlockedProcesses;
      slot_->unlockedSharedKb = Subtract(slot_->unlockedSharedKb, kb);
      ErasePidEntry(*record, *entry);
      if (record->lockingProcesses == 0 && record->unlockedProcesses == 0) {
        table_->machineUnlockedSharedKb = Subtract(table_->machineUnlockedSharedKb, kb);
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
  for (uint32_t e = 0; e < record->entryCount && e < kHolderCount; ++e) {
    const uint32_t pid = record->entries[e].pid;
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
  table_->machineBudgetKb = kb;
}
uint32_t MemoryAdmin::GetMachinePhysicalBudgetKb() {
  TableLock lock(*this);
  return table_->machinePhysicalBudgetKb;
}
void MemoryAdmin::SetMachinePhysicalBudgetKb(uint32_t kb) {
  TableLock lock(*this);
  table_->machinePhysicalBudgetKb = kb;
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
  return slot_->lockedPrivateKb;
}
uint32_t MemoryAdmin::GetProcessNrUnlockedPrivateKBytes() {
  TableLock lock(*this);
  return slot_->unlockedPrivateKb;
}
uint32_t MemoryAdmin::GetProcessNrLockedSharedKBytes() {
  TableLock lock(*this);
  return slot_->lockedSharedKb;
}
uint32_t MemoryAdmin::GetProcessNrUnlockedSharedKBytes() {
  TableLock lock(*this);
  return slot_->unlockedSharedKb;
}
uint32_t MemoryAdmin::GetProcessKBytes() {
  TableLock lock(*this);
  const uint64_t sum = static_cast<uint64_t>(slot_->unlockedPrivateKb) + slot_->lockedPrivateKb +
                       slot_->unlockedSharedKb + slot_->lockedSharedKb;
  return static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
}

uint32_t MemoryAdmin::GetFreeBudgetKb() {
  TableLock lock(*this);
  const uint64_t used = static_cast<uint64_t>(table_->machineUnlockedPrivateKb) + table_->machineLockedPrivateKb +
                        table_->machineUnlockedSharedKb + table_->machineLockedSharedKb;
  return used >= table_->machineBudgetKb ? 0 : static_cast<uint32_t>(table_->machineBudgetKb - used);
}

uint32_t MemoryAdmin::GetAvailableBudgetKb() {
  TableLock lock(*this);
  const uint64_t locked = static_cast<uint64_t>(table_->machineLockedPrivateKb) + table_->machineLockedSharedKb;
  return locked >= table_->machineBudgetKb ? 0 : static_cast<uint32_t>(table_->machineBudgetKb - locked);
}

uint32_t MemoryAdmin::GetFreePhysicalBudgetKb() {
  MMUtil::MEMINFOSTRUCT info;
  MMUtil::MemoryInfo(&info);
  const uint32_t free = GetFreeBudgetKb();
  const uint32_t inUse = info.totalPhysKb - info.availPhysKb;
  const uint32_t physical = GetMachinePhysicalBudgetKb();
  return std::min(free, physical > inUse ? physical - inUse : 0u);
}

int64_t MemoryAdmin::GetFreePhysicalKb() {
  MMUtil::MEMINFOSTRUCT info;
  MMUtil::MemoryInfo(&info);
  return static_cast<int64_t>(GetMachinePhysicalBudgetKb()) + info.availPhysKb - info.totalPhysKb;
}

uint32_t MemoryAdmin::GetNrMachineDeallocates() { return LoadWord(table_->machineDeallocations); }
void MemoryAdmin::IncrementMachineDeallocates() {
  __atomic_fetch_add(&table_->machineDeallocations, 1u, __ATOMIC_ACQ_REL);
}

// --- eviction choice ---

namespace {

// The least recently unlocked private candidate: the slot with unlocked
// private KB whose lruTime is earliest (ties: the later slot).
const ProcessSlot* OldestPrivate(const AdminTable& t, int64_t& best) {
  const ProcessSlot* chosen = nullptr;
  for (uint32_t s = 0; s < t.slotCount && s < kSlotCount; ++s) {
    const ProcessSlot& slot = t.slots[s];
    if (slot.pid == 0 || slot.unlockedPrivateKb == 0 || slot.lruTime > best) continue;
    best = slot.lruTime;
    chosen = &slot;
  }
  return chosen;
}

}  // namespace

bool MemoryAdmin::GetLRUUnlockedProcess(uint32_t* pids, uint32_t& count, char* name) {
  TableLock lock(*this);
  count = 0;
  int64_t best = Now();
  const ProcessSlot* oldest = OldestPrivate(*table_, best);
  if (table_->lruIndex != kNone && Record(table_->lruIndex).chainTime <= best) {
    const SharedMMAdmin& record = Record(table_->lruIndex);
    for (uint32_t e = 0; e < record.entryCount && e < kHolderCount; ++e)
      if (record.entries[e].pid != 0) pids[count++] = record.entries[e].pid;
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
      if (pid == 0) continue;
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

// --- cleaning ---

void MemoryAdmin::CleanAdminForProcess(uint32_t pid) {
  // Only this word: the robust table lock itself frees what a dead owner held.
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
  std::vector<int32_t> found;
  whole = true;
  for (uint32_t b = 0; b < kBucketCount && whole; ++b) {
    for (int32_t i = t.buckets[b]; i != kNone; i = t.records[i].next) {
      // An index out of range, a free record or more records than there are
      // in one chain: not a chain to trust.
      if (i < 0 || i >= static_cast<int32_t>(kRecordCount) || t.records[i].name[0] == '\0' ||
          found.size() >= kRecordCount) {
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
  for (uint32_t i = 0; i < kRecordCount; ++i)
    if (t.records[i].name[0] != '\0') found.push_back(static_cast<int32_t>(i));
  return found;
}

std::vector<std::string> MemoryAdmin::CleanAdminShared(uint32_t pid) {
  TableLock lock(*this);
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
