// MemoryAdmin: opening and mapping the table, attaching this process to a
// slot, the table lock (with the repair after a holder that ended inside it),
// and the attaching again of a process whose slot was cleaned while it
// lived. The records, the accounting, the eviction choice and the cleaning
// are in the MemoryAdmin*.cpp files beside this one.
#include "memory/memutil/MemoryAdmin.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <atomic>
#include <mutex>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>
#include <vector>

#include <ace/Basic_Types.h>

#include "platform/ProcessLiveness.h"
#include "memory/memutil/MMUtil.h"
#include "memory/memutil/ManageLUA.h"
#include "memory/memutil/Internals/AdminWords.h"
#include "memory/memutil/SectionFile.h"
#include "platform/FileAccess.h"
#include "platform/KeptLength.h"
#include "platform/Log.h"
#include "platform/RuntimeFolder.h"

using namespace MemoryBudget;
using namespace MemoryBudget::Internals;

// Of the machine-wide form kMachineFormVersion (AdminTable.h).
const char* const MemoryAdmin::kTableName = "MemoryManagementAdminTolvaneQEN-1.0-v2";
const char* const MemoryAdmin::kSectionPrefix = "section-v2.";

namespace {

constexpr size_t kLockPageSize = 4096;

// The lock file's locks, both open-file record locks the kernel keeps: every
// attached process holds its first kLockPageSize bytes shared for its life,
// and the table lock is the one byte past them, taken exclusive. It lies
// past the end of the file, where no write of the file's bytes reaches, and
// it goes with the last descriptor of its open file, so a holder that ends
// inside it never blocks the machine.
constexpr uint64_t kTableLockByte = kLockPageSize;

// The lock file's shared part: the mark of a change under way, and how many
// times the table was rebuilt from what is left of it (each process books
// again what it holds when it finds the count changed). Any member of the
// service group may write these words: none is followed as an address or
// taken for a lock, and what wrong words cost is a rebuild or a wrong name
// in an error message.
struct LockPage {
  // Set by the holder of the table lock from its taking to its letting go:
  // the next holder that finds it set knows the last one ended inside, and
  // checks the table (RebuildLocked).
  uint32_t changing;
  uint32_t rebuilds;
  uint32_t holder;  // the holder of the table lock as it said, only to name it in the others' errors
  // The budgets as last set (SetMachineBudgetKb, SetMachinePhysicalBudgetKb;
  // without a setting, the default share of the machine's memory), which
  // the table's words are held to.
  uint32_t budgetSet;
  uint32_t budgetKb;
  uint32_t physicalBudgetSet;
  uint32_t physicalBudgetKb;
  // The table's figures as the last holder of the lock left them (see
  // kFigures), which nobody else writes: figures found otherwise were
  // written over without the lock.
  uint32_t figuresKept;
  char figures[1634];
};
static_assert(sizeof(LockPage) <= kLockPageSize, "lock page");

// How long a wait for the table lock may take before the operation fails:
// the environment's CALPENO_MEMORY_TABLE_LOCK_WAIT (seconds) or 10 s, unless
// SetLockWaitSeconds said otherwise.
constexpr uint32_t kDefaultLockWaitSeconds = 10;
std::atomic<uint32_t> s_lockWaitSeconds{0};

uint32_t LockWaitSeconds() {
  uint32_t seconds = s_lockWaitSeconds.load();
  if (seconds != 0) return seconds;
  seconds = kDefaultLockWaitSeconds;
  if (const char* text = std::getenv("CALPENO_MEMORY_TABLE_LOCK_WAIT")) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end != text && *end == '\0' && value > 0 && value <= 3600) seconds = static_cast<uint32_t>(value);
  }
  s_lockWaitSeconds = seconds;
  return seconds;
}

// The takes of the table lock this process has tried, and the one to refuse
// (0: none): see RefuseTableTake.
std::atomic<uint64_t> s_takes{0};
std::atomic<uint64_t> s_refusedTake{0};
std::once_flag s_refusedTakeRead;
thread_local uint64_t t_takes = 0;
thread_local uint64_t t_refusedTake = 0;

uint64_t RefusedTake() {
  std::call_once(s_refusedTakeRead, [] {
    if (const char* text = std::getenv("CALPENO_MEMORY_TABLE_LOCK_REFUSE")) {
      char* end = nullptr;
      const unsigned long long value = std::strtoull(text, &end, 10);
      if (end != text && *end == '\0') s_refusedTake = static_cast<uint64_t>(value);
    }
  });
  return s_refusedTake.load();
}

// One try at the table lock through the lock file's descriptor: 0 (taken),
// EBUSY (another open file holds it) or another error.
int TryTableLock(int fd) {
  if (Platform::LockFileRange(fd, Platform::FileLock::Exclusive, kTableLockByte, 1, false)) return 0;
  return errno == EAGAIN || errno == EACCES ? EBUSY : errno;
}

// Takes the table lock within `waitSeconds`: 0, ETIMEDOUT, or another
// error. The kernel's wait for a record lock has no bound, so it tries, and
// tries again after short pauses until a deadline on the monotonic clock.
int TakeTableLock(int fd, uint32_t waitSeconds) {
  int result = TryTableLock(fd);
  if (result != EBUSY) return result;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(waitSeconds);
  // A holder keeps the lock for microseconds: a few yields find most free;
  // then pauses from 20 us doubling to 1 ms, so that a long hold (a
  // rebuild, a stopped holder) costs the waiters little.
  std::chrono::microseconds pause(20);
  for (int attempt = 0;; ++attempt) {
    if (attempt < 8) {
      sched_yield();
    } else {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      std::this_thread::sleep_for(std::max(std::chrono::microseconds(1), std::min(pause, left)));
      pause = std::min(pause * 2, std::chrono::microseconds(1000));
    }
    result = TryTableLock(fd);
    if (result != EBUSY) return result;
    if (Clock::now() >= deadline) return ETIMEDOUT;
  }
}

// Whether a line for `cause` is to be logged now: once a minute for each
// cause, as a cause that bytes another process writes can bring about (a
// mark left set) may come back at every take of the lock.
bool SayNow(const char* cause) {
  static std::mutex lock;
  static std::map<const char*, std::chrono::steady_clock::time_point> said;
  std::lock_guard<std::mutex> guard(lock);
  const auto now = std::chrono::steady_clock::now();
  auto it = said.find(cause);
  if (it != said.end() && now - it->second < std::chrono::minutes(1)) return false;
  said[cause] = now;
  return true;
}

// The free budget as the last hold of the table lock in this process left
// it (GetFreeBudgetKbAsLeft): a machine-wide figure, so one for the process.
std::atomic<uint32_t> s_freeAsLeft{0};

std::atomic<bool> s_global{false};
std::atomic<bool> s_host{false};
std::mutex s_singletonLock;
MemoryAdmin* s_admin = nullptr;

[[noreturn]] void Fail(const std::string& what, int error = 0) {
  std::string text = "MemoryAdmin: " + what;
  if (error) text += std::string(": ") + std::strerror(error);
  CALPENO_LOG(LM_ERROR, "%C\n", text.c_str());
  throw std::runtime_error(text);
}

// The table's figures that only the holder of the lock writes: the
// budgets and the machine's totals, the slots (their process ids too) and
// their count, the unlocked chain's ends. Not the lock owner's id or the
// count of deallocations, which are written without the lock.
struct FiguresPart {
  size_t offset, size;
};
constexpr FiguresPart kFigures[] = {
    {offsetof(AdminTable, machineBudgetKb),
     offsetof(AdminTable, machineDeallocations) - offsetof(AdminTable, machineBudgetKb)},  // 24 bytes
    {offsetof(AdminTable, slotCount), sizeof(uint16_t)},
    {offsetof(AdminTable, slots), sizeof(ProcessSlot) * kSlotCount + 2 * sizeof(int32_t)},  // and lruIndex, mruIndex
};
static_assert(offsetof(AdminTable, lruIndex) == offsetof(AdminTable, slots) + sizeof(ProcessSlot) * kSlotCount &&
                  offsetof(AdminTable, mruIndex) == offsetof(AdminTable, lruIndex) + sizeof(int32_t),
              "the chain's ends follow the slots");
static_assert(offsetof(AdminTable, machineDeallocations) - offsetof(AdminTable, machineBudgetKb) == 24 &&
                  24 + 2 + 1608 == sizeof(LockPage::figures),
              "the lock page keeps every figure, in the order FigureView unpacks them");

// Copies the figures between the table and a keeping of them (`toTable`:
// back into the table, writing only what differs), or compares them
// (`compare`: true when alike).
bool Figures(AdminTable& table, char* kept, bool toTable, bool compare = false) {
  char* table_bytes = reinterpret_cast<char*>(&table);
  for (const FiguresPart& part : kFigures) {
    if (compare) {
      if (std::memcmp(table_bytes + part.offset, kept, part.size) != 0) return false;
    } else if (toTable) {
      // Only the bytes that differ: the figures are read without the lock
      // (the count of slots, a slot's process id), and putting back the
      // same bytes would be a write under every such read.
      char* to = table_bytes + part.offset;
      for (size_t chunk = 0; chunk < part.size; chunk += 64) {
        const size_t end = std::min(part.size, chunk + 64);
        if (std::memcmp(to + chunk, kept + chunk, end - chunk) == 0) continue;
        for (size_t i = chunk; i < end; ++i)
          if (to[i] != kept[i]) to[i] = kept[i];
      }
    } else {
      std::memcpy(kept, table_bytes + part.offset, part.size);
    }
    kept += part.size;
  }
  return true;
}

// A keeping of the figures, unpacked to be worked on.
struct FigureView {
  uint32_t words[6];  // the budgets, then the private and the shared totals (unlocked, locked)
  uint16_t slotCount;
  ProcessSlot slots[kSlotCount];
  int32_t ends[2];
};
void Unpack(const char* kept, FigureView& view) {
  std::memcpy(view.words, kept, sizeof view.words);
  std::memcpy(&view.slotCount, kept + 24, sizeof view.slotCount);
  std::memcpy(view.slots, kept + 26, sizeof view.slots);
  std::memcpy(view.ends, kept + 26 + sizeof view.slots, sizeof view.ends);
}
void Pack(const FigureView& view, char* kept) {
  std::memcpy(kept, view.words, sizeof view.words);
  std::memcpy(kept + 24, &view.slotCount, sizeof view.slotCount);
  std::memcpy(kept + 26, view.slots, sizeof view.slots);
  std::memcpy(kept + 26 + sizeof view.slots, view.ends, sizeof view.ends);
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
void MemoryAdmin::SetLockWaitSeconds(uint32_t seconds) { s_lockWaitSeconds = seconds; }
void MemoryAdmin::AttachAsHost() { s_host = true; }
void MemoryAdmin::RefuseTableTake(uint64_t nth) { t_refusedTake = nth == 0 ? 0 : t_takes + nth; }
uint64_t MemoryAdmin::TableTakes() { return s_takes.load(); }
uint32_t MemoryAdmin::GetFreeBudgetKbAsLeft() const { return s_freeAsLeft.load(std::memory_order_relaxed); }
bool MemoryAdmin::IsGlobalMemMappedFile() { return s_global; }

MemoryAdmin::MemoryAdmin() : pid_(static_cast<uint32_t>(getpid())), startTime_(Platform::ProcessStartTime(getpid())) {}

MemoryAdmin::~MemoryAdmin() {
  Platform::ForgetMappedLength(tableKept_);
  Platform::ForgetMappedLength(lockKept_);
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
  const bool alone = Platform::LockFileRange(lockFd_, Platform::FileLock::Exclusive, 0, kLockPageSize, false);
  if (alone) {
    RemoveLeftSections();
    if (ftruncate(lockFd_, 0) != 0 || ftruncate(lockFd_, kLockPageSize) != 0) Fail("cannot size the lock file", errno);
    if (ftruncate(tableFd_, 0) != 0) Fail("cannot empty the table", errno);
    // Zeros, with every block reserved (a full file system fails here, not
    // with a fault in the mapping later), but none written from here: the
    // records beyond the "highest used" mark need no writing.
    const int error = posix_fallocate(tableFd_, 0, static_cast<off_t>(sizeof(AdminTable)));
    if (error != 0) Fail("cannot make the table's 62,001,656 bytes", error);
    WriteFreshTable(tableFd_);
  } else {
    AttachShared();
  }
  struct stat st {};
  if (fstat(lockFd_, &st) != 0) Fail("cannot examine the lock file", errno);
  const bool lockCut = static_cast<size_t>(st.st_size) < kLockPageSize;
  if (lockCut) {
    // Cut short by somebody while others use it: made whole again (what
    // the cut took reads as zeros: no change under way, no rebuild, no
    // budget set).
    CALPENO_LOG(LM_ERROR, "MemoryAdmin: the lock file was cut short to %q bytes; its length is restored\n",
                static_cast<ACE_INT64>(st.st_size));
    if (ftruncate(lockFd_, static_cast<off_t>(kLockPageSize)) != 0) Fail("cannot restore the lock file's length", errno);
  }
  if (fstat(tableFd_, &st) != 0) Fail("cannot examine the table", errno);
  if (!alone && static_cast<size_t>(st.st_size) < sizeof(AdminTable)) {
    // Cut short by somebody while others use it: its length back, and the
    // table checked once this process holds its lock.
    CALPENO_LOG(LM_ERROR, "MemoryAdmin: the table was cut short to %q bytes; its length is restored\n",
                static_cast<ACE_INT64>(st.st_size));
    if (ftruncate(tableFd_, static_cast<off_t>(sizeof(AdminTable))) != 0) Fail("cannot restore the table's length", errno);
    tableCutAtOpen_ = true;
  } else if (static_cast<size_t>(st.st_size) != sizeof(AdminTable)) {
    Fail("the table file is not 62,001,656 bytes long");
  }
  lockPage_ = mmap(nullptr, kLockPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, lockFd_, 0);
  if (lockPage_ == MAP_FAILED) {
    lockPage_ = nullptr;
    Fail("cannot map the lock file", errno);
  }
  // The lock page too may be cut short by any process of the folder's group
  // (platform/KeptLength.h, as the table below).
  lockKept_ = Platform::KeepMappedLength(lockPage_, kLockPageSize, lockFd_);
  void* table = mmap(nullptr, sizeof(AdminTable), PROT_READ | PROT_WRITE, MAP_SHARED, tableFd_, 0);
  if (table == MAP_FAILED) Fail("cannot map the table", errno);
  table_ = static_cast<AdminTable*>(table);
  // The table may be cut short by any process of the folder's group: a
  // touch past the cut restores its length rather than end this process
  // (and the table is made whole at the next lock).
  tableKept_ = Platform::KeepMappedLength(table_, sizeof(AdminTable), tableFd_);
  if (alone) {
    // From now on an ordinary attached process; others may come in.
    if (!Platform::LockFileRange(lockFd_, Platform::FileLock::Shared, 0, kLockPageSize, false))
      Fail("cannot share the lock file", errno);
  }
}

// The lock every attached process holds (the lock file's first page,
// shared). Held exclusive only by a process that is setting up a fresh
// table, for a moment; any member of the service group may hold it as long
// as it likes, so the wait is bounded as the table lock's is, and past it
// the attaching fails naming the holders.
void MemoryAdmin::AttachShared() {
  const uint32_t waitSeconds = LockWaitSeconds();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
  std::chrono::microseconds pause(50);
  while (!Platform::LockFileRange(lockFd_, Platform::FileLock::Shared, 0, kLockPageSize, false)) {
    if (errno != EAGAIN && errno != EACCES) Fail("cannot lock the lock file", errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string holders;
      for (pid_t holder : Platform::ByteLockHolders(lockFd_, 0)) {
        if (holder == getpid()) continue;
        holders += (holders.empty() ? "process " : ", process ") + std::to_string(holder) + " (" +
                   Platform::ProcessStateText(holder) + ")";
      }
      if (holders.empty()) holders = "a process this one cannot see";
      Fail("the table's lock file was held alone past " + std::to_string(waitSeconds) + " s by " + holders +
           "; nobody can attach while it holds it");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
}

// A fresh table's head (budgets, no slots, no chain, every bucket empty, no
// record used yet), initialised as InitialiseLocked leaves it, written
// before anybody maps it: 400 KB, the rest of the 62 MB stays zeros.
void MemoryAdmin::WriteFreshTable(int fd) {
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
  put(offsetof(AdminTable, freeHead), kNone);
  put(offsetof(AdminTable, highestUsed), uint32_t{0});
  head[offsetof(AdminTable, initialised)] = 1;
  std::memcpy(head.data() + offsetof(AdminTable, mark), kHeadMark, sizeof kHeadMark);
  if (!Platform::WriteAt(fd, head.data(), head.size(), 0))
    Fail("cannot write the table's head", errno ? errno : ENOSPC);
}

// Shared sections are files "section.*" beside the table (or, for a per-user
// installation, in the user's folder). When the table starts afresh no
// attached process holds any: what is there was left by processes that
// ended without removing them, and would hold its memory for ever. A file
// some open file still holds stays: a process outside the table has it (a
// child that inherited a holder's descriptor, say), and the memory is
// alive; the running host's sweep removes it once nobody holds it.
void MemoryAdmin::RemoveLeftSections() {
  SectionFile::RemoveAllUnheld(Platform::RuntimeScope::Machine);
  if (ManageLUA::isLUARequired()) SectionFile::RemoveAllUnheld(Platform::RuntimeScope::User);
}

void MemoryAdmin::Attach() {
  Lock();
  if (!table_->initialised) InitialiseLocked();
  // A free slot, within this account's share of a table that several
  // accounts use (a per-user table is the user's, the host's slot is the
  // machine's): at most kSlotsPerAccount, and the last kSlotsKeptBack free
  // slots only for root and for an account that holds none yet, so that two
  // accounts never leave the others none.
  const uid_t account = geteuid();
  const bool shared = !s_host && SectionFile::Scope() == Platform::RuntimeScope::Machine;
  ProcessSlot* free = nullptr;
  uint32_t freeCount = 0, ended = 0;
  std::map<uid_t, uint32_t> holders;
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    ProcessSlot& slot = table_->slots[i];
    const uint32_t pid = LoadWord(slot.pid);
    uid_t owner = 0;
    if (pid == 0) {
      ++freeCount;
      if (!free) free = &slot;
    } else if (!Platform::ProcessGone(static_cast<pid_t>(pid), slot.startTime) &&
               Platform::ProcessAccount(static_cast<pid_t>(pid), owner)) {
      ++holders[owner];
    } else {
      ++ended;
    }
  }
  const auto who = [&] {
    std::string text;
    for (const auto& entry : holders)
      text += (text.empty() ? "" : ", ") + std::string("user ") + std::to_string(entry.first) + " holds " +
              std::to_string(entry.second);
    if (ended) text += (text.empty() ? "" : ", ") + std::to_string(ended) + " are of processes that ended";
    return text.empty() ? std::string("none held") : text;
  };
  const uint32_t held = holders.count(account) ? holders[account] : 0;
  if (shared && held >= kSlotsPerAccount) {
    Unlock();
    Fail("user " + std::to_string(account) + " holds " + std::to_string(held) + " of the " +
         std::to_string(kSlotCount) + " process slots, the most one user may hold; process " + std::to_string(pid_) +
         " is refused (" + who() + ")");
  }
  if (!free) {
    Unlock();
    Fail("all " + std::to_string(kSlotCount) + " process slots of the table are taken (" + who() + ")");
  }
  // Root takes any free slot; an account that holds none any but the last
  // (root's); one that holds some leaves kSlotsKeptBack free.
  const uint32_t keep = !shared || account == 0 ? 0 : held == 0 ? 1 : kSlotsKeptBack;
  if (freeCount <= keep) {
    Unlock();
    Fail("user " + std::to_string(account) + " holds " + std::to_string(held) + " of the " +
         std::to_string(kSlotCount) + " process slots and the " + std::to_string(freeCount) +
         " free ones are kept for root and for users that hold none; process " + std::to_string(pid_) +
         " is refused (" + who() + ")");
  }
  ProcessSlot& slot = *free;
  wholeTable_ = true;
  slot.unlockedPrivateKb = slot.lockedPrivateKb = slot.unlockedSharedKb = slot.lockedSharedKb = 0;
  slot.startTime = startTime_;
  slot.lruTime = Now();
  StoreWord(slot.pid, pid_);
  const uint32_t i = static_cast<uint32_t>(&slot - table_->slots);
  if (table_->slotCount < i + 1) table_->slotCount = static_cast<uint16_t>(i + 1);
  slot_ = &slot;
  own_ = slot;
  seenRebuilds_ = LoadWord(static_cast<LockPage*>(lockPage_)->rebuilds);
  Unlock();
}

bool MemoryAdmin::HoldsSlot(uint32_t pid) {
  if (pid == 0) return false;
  TableLock lock(*this);
  for (uint32_t i = 0; i < kSlotCount; ++i) {
    const ProcessSlot& slot = table_->slots[i];
    if (LoadWord(slot.pid) == pid) return !Platform::ProcessGone(static_cast<pid_t>(pid), slot.startTime);
  }
  return false;
}

void MemoryAdmin::InitialiseLocked() {
  for (uint32_t i = 0; i < kBucketCount; ++i) table_->buckets[i] = kNone;
  table_->lruIndex = table_->mruIndex = kNone;
  // Every record free: none used yet (see AdminTable::highestUsed), so
  // none needs its links written.
  table_->freeHead = kNone;
  table_->highestUsed = 0;
  // The budgets as set (kept over a table set up afresh), else their
  // default share of the machine's memory.
  HoldBudgetsLocked(false);
  std::memcpy(table_->mark, kHeadMark, sizeof kHeadMark);
  table_->initialised = 1;
}

bool MemoryAdmin::HeadSoundLocked() const {
  const AdminTable& t = *table_;
  if (t.initialised != 1 || std::memcmp(t.mark, kHeadMark, sizeof kHeadMark) != 0) return false;
  const uint32_t used = t.highestUsed;
  if (t.slotCount > kSlotCount || used > kRecordCount) return false;
  const auto link = [used](int32_t i) { return i == kNone || (i >= 0 && static_cast<uint32_t>(i) < used); };
  if (!link(t.lruIndex) || !link(t.mruIndex) || !link(t.freeHead)) return false;
  if ((t.lruIndex == kNone) != (t.mruIndex == kNone)) return false;
  for (uint32_t s = t.slotCount; s < kSlotCount; ++s)
    if (t.slots[s].pid != 0) return false;
  return true;
}

void MemoryAdmin::StartAfreshLocked() {
  repairing_ = true;
  wholeTable_ = afresh_ = true;
  InitialiseLocked();
  std::memset(table_->slots, 0, sizeof table_->slots);
  table_->slotCount = 0;
  table_->machineUnlockedPrivateKb = table_->machineLockedPrivateKb = 0;
  table_->machineUnlockedSharedKb = table_->machineLockedSharedKb = 0;
  damaged_ = false;
  AnnounceRebuildLocked();
  if (slot_) ReattachLocked();
  repairing_ = false;
}

void MemoryAdmin::RepairLocked(const char* why) {
  repairing_ = true;
  damaged_ = false;
  if (why)
    CALPENO_LOG(LM_ERROR, "MemoryAdmin: %C; the table is rebuilt and every process books again what it holds\n", why);
  AnnounceRebuildLocked();
  RebuildLocked();
  if (slot_) ReattachLocked();
  repairing_ = false;
}

void MemoryAdmin::AnnounceRebuildLocked() {
  __atomic_add_fetch(&static_cast<LockPage*>(lockPage_)->rebuilds, 1u, __ATOMIC_ACQ_REL);
}

uint32_t MemoryAdmin::GetNrProcesses() const {
  uint32_t count = 0;
  const uint32_t top = std::min<uint32_t>(table_->slotCount, kSlotCount);
  for (uint32_t i = 0; i < top; ++i)
    if (LoadWord(table_->slots[i].pid) != 0) ++count;
  return count;
}

// --- the budgets ---

// The table's budget words are what was set (at most the machine's memory),
// or without a setting their default share of it: a word found otherwise
// was written over, and is put back.
uint32_t MemoryAdmin::HeldBudget(bool physical) const {
  const LockPage& page = *static_cast<const LockPage*>(lockPage_);
  const uint32_t memory = MachineMemoryKb();
  const uint32_t set = physical ? page.physicalBudgetSet : page.budgetSet;
  const uint32_t setting = physical ? page.physicalBudgetKb : page.budgetKb;
  // In 64 bits: the 32-bit products wrap above 47 GB of memory.
  const uint32_t share = static_cast<uint32_t>(static_cast<uint64_t>(memory) * (physical ? 90 : 80) / 100);
  return set == 1 && setting <= memory ? setting : share;
}

void MemoryAdmin::HoldBudgetsLocked(bool say) {
  const auto hold = [say](uint32_t& word, uint32_t held, const char* what) {
    if (word == held) return;
    if (say)
      CALPENO_LOG(LM_ERROR,
                  "MemoryAdmin: the table holds %u KB as the %C budget, not the %u KB it is; put back\n",
                  static_cast<unsigned>(word), what, static_cast<unsigned>(held));
    word = held;
  };
  hold(table_->machineBudgetKb, HeldBudget(false), "machine");
  hold(table_->machinePhysicalBudgetKb, HeldBudget(true), "physical");
}

void MemoryAdmin::SetBudgetLocked(uint32_t kb, bool physical) {
  LockPage& page = *static_cast<LockPage*>(lockPage_);
  kb = std::min(kb, MachineMemoryKb());
  (physical ? page.physicalBudgetKb : page.budgetKb) = kb;
  (physical ? page.physicalBudgetSet : page.budgetSet) = 1;
  (physical ? table_->machinePhysicalBudgetKb : table_->machineBudgetKb) = kb;
}

// --- the table lock ---

void MemoryAdmin::Lock() {
  // Bounded: a holder that is stopped (a debugger, Ctrl-Z) fails the
  // operations of the others, saying who holds the lock, rather than hang
  // every process of the machine; all goes on once it runs again.
  const uint32_t waitSeconds = LockWaitSeconds();
  const auto holderText = [this] {
    const uint32_t holder = LoadWord(static_cast<LockPage*>(lockPage_)->holder);
    if (holder == 0) return std::string("another thread of this process or a process that has not said its id");
    return "process " + std::to_string(holder) + " (" + Platform::ProcessStateText(static_cast<pid_t>(holder)) +
           ")";
  };
  if (!TakeTurn(waitSeconds))
    Fail("the table lock was not had within " + std::to_string(waitSeconds) +
         " s: another thread of this process holds it");
  const uint64_t take = s_takes.fetch_add(1) + 1;
  const bool refusedToThread = ++t_takes == t_refusedTake;
  const bool refused = take == RefusedTake() || refusedToThread;
  const int result = refused ? ETIMEDOUT : TakeTableLock(lockFd_, waitSeconds);
  if (result == ETIMEDOUT) {
    GiveTurn();
    Fail("the table lock was not had within " + std::to_string(waitSeconds) + " s: " + holderText() +
         " holds it; the operation fails and may be tried again once it runs");
  }
  if (result != 0) {
    GiveTurn();
    Fail("cannot take the table lock", result);
  }
  // A change under way that nobody finished: its holder ended inside (or
  // somebody wrote the mark; the check costs a walk of the table then).
  LockPage* const lockPage = static_cast<LockPage*>(lockPage_);
  const bool ownerDied = LoadWord(lockPage->changing) != 0;
  StoreWord(lockPage->changing, 1);
  // Said once a minute: a mark somebody writes at every take would
  // otherwise write a line each time.
  if (ownerDied && SayNow("owner died"))
    CALPENO_LOG(LM_WARNING,
                "MemoryAdmin::Lock: process %u died holding the table lock; checking the table (said once a "
                "minute)\n",
                static_cast<unsigned>(LoadWord(table_->lockOwnerPid)));
  StoreWord(table_->lockOwnerPid, pid_);
  StoreWord(lockPage->holder, pid_);
  damaged_ = false;
  bool cut = TableCutLocked() || tableCutAtOpen_;
  tableCutAtOpen_ = false;
  // Totals, budgets or slots written without the lock: put back as the
  // last holder left them (one that died with the lock may have changed
  // them halfway: checked below instead).
  if (LockPage* page = static_cast<LockPage*>(lockPage_);
      !ownerDied && page->figuresKept == 1 && !Figures(*table_, page->figures, false, true)) {
    CALPENO_LOG(LM_ERROR, "MemoryAdmin::Lock: the table's totals, budgets or slots were written over by another "
                          "process; put back as the last holder of the lock left them\n");
    Figures(*table_, page->figures, true);
  }
  // From here what this hold changes is its own doing (see KeepFiguresLocked).
  std::memcpy(slotsAtLock_, table_->slots, sizeof slotsAtLock_);
  sharedKept_[0] = table_->machineUnlockedSharedKb;
  sharedKept_[1] = table_->machineLockedSharedKb;
  wholeTable_ = afresh_ = false;
  if (!HeadSoundLocked()) {
    // Bytes that are not the table's head (a file copied over it, or its
    // head cut off): nothing in it can be followed. Set up afresh; the
    // processes book again what they hold.
    CALPENO_LOG(LM_ERROR, "MemoryAdmin::Lock: the table's head is not the table's (written over or cut off by "
                          "another process); the table is set up afresh and every process books again what it "
                          "holds\n");
    StartAfreshLocked();
  } else if (cut) {
    // What was cut off came back as zeros: the table is made whole from
    // what is left.
    RepairLocked("the table was cut short by another process; its length is restored");
  } else if (ownerDied && !VerifyAdminIntegrityLocked()) {
    CALPENO_LOG(LM_WARNING, "MemoryAdmin::Lock: the table was left inconsistent; rebuilding it\n");
    RebuildLocked();
  }
  HoldBudgetsLocked(true);
  if (slot_ && (!OwnSlot() || LoadWord(static_cast<LockPage*>(lockPage_)->rebuilds) != seenRebuilds_))
    ReattachLocked();
  // What this process holds, as the table shows it, in rounds a second
  // apart: a record written over that it has not used since is booked again
  // all the same. A round goes a few holdings a take, so that a take costs
  // the same however many this process holds.
  if (slot_ && !holdings_.empty()) CheckSomeHoldingsLocked();
}

// Whether the table was cut short since this process last looked, its
// length back then, without a system call in most takes of the lock: any
// cut takes the table's last byte, whose touch past the end of the file
// grows the table back (platform/KeptLength.h). Only a cut within the last
// page leaves that byte readable (as zero, with no fault), and so the file's
// length is asked only while records of that page may be in use.
bool MemoryAdmin::TableCutLocked() {
  (void)*reinterpret_cast<volatile const char*>(reinterpret_cast<const char*>(table_) + sizeof(AdminTable) - 1);
  if (Platform::LengthWasCut(tableKept_)) return true;
  const size_t lastPage = (sizeof(AdminTable) - 1) & ~(Platform::PageSize() - 1);
  const uint64_t usedEnd =
      offsetof(AdminTable, records) + static_cast<uint64_t>(table_->highestUsed) * sizeof(SharedMMAdmin);
  if (usedEnd <= lastPage) return false;
  struct stat st {};
  if (fstat(tableFd_, &st) != 0 || static_cast<size_t>(st.st_size) >= sizeof(AdminTable)) return false;
  if (ftruncate(tableFd_, static_cast<off_t>(sizeof(AdminTable))) != 0)
    CALPENO_LOG(LM_ERROR, "MemoryAdmin::Lock: cannot restore the table's length: %C\n", std::strerror(errno));
  return true;
}

// Bytes written over the figures while this process holds the lock would
// be kept as its own: so before the lock goes the figures are worked out on
// a private copy, which both the table and the lock page's keeping then
// get (bytes written meanwhile reach the table only, and the next holder
// puts them back). Others' slots are as this process found them (but for
// one it cleaned, and their shared KB after a rebuild), its own shows what
// it booked, a slot naming no possible process is free, the private totals
// are the slots' sum, the shared totals what this hold made of them (a
// rebuild's or a cleaning's sum from the records), the budgets their
// setting. Shared totals no machine can hold have the table rebuilt first.
void MemoryAdmin::KeepFiguresLocked() {
  const uint32_t memory = MachineMemoryKb();
  if (table_->machineUnlockedSharedKb > memory || table_->machineLockedSharedKb > memory)
    RepairLocked("the table's shared totals are more than the machine's memory");
  char kept[sizeof LockPage::figures];
  Figures(*table_, kept, false);
  FigureView view;
  Unpack(kept, view);
  FigureView was = view;
  const ProcessSlot* own = slot_ && slot_ != &detached_ ? slot_ : nullptr;
  for (uint32_t s = 0; s < kSlotCount && !afresh_; ++s) {
    ProcessSlot& slot = view.slots[s];
    const ProcessSlot& found = slotsAtLock_[s];
    if (&table_->slots[s] == own || std::memcmp(&slot, &found, sizeof slot) == 0) continue;
    if (found.pid != 0 && slot.pid == 0) continue;  // cleaned (a live process whose slot goes attaches again)
    ProcessSlot keep = found;
    if (wholeTable_) {
      keep.unlockedSharedKb = slot.unlockedSharedKb;
      keep.lockedSharedKb = slot.lockedSharedKb;
    }
    slot = keep;
  }
  if (own) {  // its own, all of it
    ProcessSlot& slot = view.slots[own - table_->slots];
    slot.pid = pid_;
    slot.startTime = startTime_;
    slot.unlockedPrivateKb = own_.unlockedPrivateKb;
    slot.lockedPrivateKb = own_.lockedPrivateKb;
    slot.lruTime = own_.lruTime;
    const uint64_t unlockedShared = heldUnlockedKb_, lockedShared = heldLockedKb_;
    slot.unlockedSharedKb = static_cast<uint32_t>(std::min<uint64_t>(unlockedShared, UINT32_MAX));
    slot.lockedSharedKb = static_cast<uint32_t>(std::min<uint64_t>(lockedShared, UINT32_MAX));
  }
  uint64_t unlocked = 0, locked = 0;
  for (ProcessSlot& slot : view.slots) {
    if (slot.pid == 0) continue;
    if (slot.pid > Platform::HighestProcessId()) {  // no process: bytes written over a free slot
      slot = ProcessSlot{};
      continue;
    }
    unlocked += slot.unlockedPrivateKb;
    locked += slot.lockedPrivateKb;
  }
  if (slot_ != &detached_) {  // a process without a slot books its KB in the totals only
    view.words[2] = static_cast<uint32_t>(std::min<uint64_t>(unlocked, UINT32_MAX));
    view.words[3] = static_cast<uint32_t>(std::min<uint64_t>(locked, UINT32_MAX));
  }
  if (!wholeTable_) {  // a rebuild or a cleaning sums them from the records
    view.words[4] = sharedKept_[0];
    view.words[5] = sharedKept_[1];
  }
  view.words[0] = HeldBudget(false);
  view.words[1] = HeldBudget(true);
  Pack(view, kept);
  Figures(*table_, kept, true);
  LockPage* page = static_cast<LockPage*>(lockPage_);
  std::memcpy(page->figures, kept, sizeof kept);
  page->figuresKept = 1;
  Pack(was, kept);
  if (std::memcmp(kept, page->figures, sizeof kept) != 0)
    CALPENO_LOG(LM_ERROR, "MemoryAdmin: slots or totals of the table were written over by another process while "
                          "process %u held the lock; put back\n",
                static_cast<unsigned>(pid_));
}

void MemoryAdmin::Leave() {
  TableLock lock(*this);
  if (!slot_) return;
  wholeTable_ = true;
  if (OwnSlot()) {
    table_->machineUnlockedPrivateKb = Subtract(table_->machineUnlockedPrivateKb, own_.unlockedPrivateKb);
    table_->machineLockedPrivateKb = Subtract(table_->machineLockedPrivateKb, own_.lockedPrivateKb);
    slot_->unlockedPrivateKb = slot_->lockedPrivateKb = slot_->unlockedSharedKb = slot_->lockedSharedKb = 0;
    slot_->startTime = 0;
    StoreWord(slot_->pid, 0);
    while (table_->slotCount > 0 && LoadWord(table_->slots[table_->slotCount - 1].pid) == 0) --table_->slotCount;
  }
  slot_ = nullptr;
}

void MemoryAdmin::Unlock() {
  // A link that led out of bounds on the way: mended before others see it.
  if (damaged_ && !repairing_) RepairLocked("a link of the table leads out of its bounds or loops");
  if (!repairing_) {
    // Cut short during this hold (a touch past the cut grew it back): made
    // whole before others see it.
    if (TableCutLocked())
      RepairLocked("the table was cut short by another process; its length is restored");
    KeepFiguresLocked();
  }
  const uint64_t used = static_cast<uint64_t>(table_->machineUnlockedPrivateKb) + table_->machineLockedPrivateKb +
                        table_->machineUnlockedSharedKb + table_->machineLockedSharedKb;
  s_freeAsLeft.store(used >= table_->machineBudgetKb ? 0 : static_cast<uint32_t>(table_->machineBudgetKb - used),
                     std::memory_order_relaxed);
  ReplaceWord(table_->lockOwnerPid, pid_, 0);
  LockPage* const lockPage = static_cast<LockPage*>(lockPage_);
  ReplaceWord(lockPage->holder, pid_, 0);
  // Every change is made: the mark goes before the lock does.
  StoreWord(lockPage->changing, 0);
  if (!Platform::LockFileRange(lockFd_, Platform::FileLock::Unlock, kTableLockByte, 1, false))
    CALPENO_LOG(LM_ERROR, "MemoryAdmin::Unlock: cannot let the table lock go: %C\n", std::strerror(errno));
  GiveTurn();
}

bool MemoryAdmin::TakeTurn(uint32_t waitSeconds) {
  std::unique_lock<std::mutex> guard(turnLock_);
  if (!turnFree_.wait_until(guard, std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds),
                            [this] { return !turnTaken_; }))
    return false;
  turnTaken_ = true;
  return true;
}

void MemoryAdmin::GiveTurn() {
  {
    std::lock_guard<std::mutex> guard(turnLock_);
    turnTaken_ = false;
  }
  turnFree_.notify_one();
}

// --- a slot cleaned while this process lived ---

bool MemoryAdmin::OwnSlot() const {
  return slot_ != &detached_ && LoadWord(slot_->pid) == pid_ && slot_->startTime == startTime_;
}

void MemoryAdmin::ReattachLocked() {
  wholeTable_ = true;
  const uint32_t rebuilds = LoadWord(static_cast<LockPage*>(lockPage_)->rebuilds);
  const bool rebuilt = rebuilds != seenRebuilds_;
  seenRebuilds_ = rebuilds;
  // A slot that bears this process's id but not its start time was written
  // over: no other live process has that id, so it is nobody's and goes.
  if (slot_ && slot_ != &detached_ && !OwnSlot() && LoadWord(slot_->pid) == pid_) {
    slot_->unlockedPrivateKb = slot_->lockedPrivateKb = slot_->unlockedSharedKb = slot_->lockedSharedKb = 0;
    slot_->startTime = 0;
    StoreWord(slot_->pid, 0);
  }
  if (rebuilt && !OwnSlot() && slot_ != &detached_) {
    CALPENO_LOG(LM_WARNING, "MemoryAdmin: the table was rebuilt without the slot of process %u; it books again "
                            "what it holds\n",
                static_cast<unsigned>(pid_));
    slot_ = &detached_;
  }
  if (OwnSlot()) {
    // The table was rebuilt around this process's slot: its private KB as
    // it booked them, its holder entries below.
    CALPENO_LOG(LM_WARNING, "MemoryAdmin: process %u books again what it holds in the rebuilt table\n",
                static_cast<unsigned>(pid_));
    slot_->unlockedPrivateKb = own_.unlockedPrivateKb;
    slot_->lockedPrivateKb = own_.lockedPrivateKb;
    slot_->lruTime = own_.lruTime;
  } else {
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
    // The size its holders booked, whatever the record said.
    record->sizeKb = held.second.sizeKb;
    if (fresh) record->chainTime = Now();
    entry->locks = held.second.locks;
    entry->unlockedHolds = held.second.unlockedHolds;
  }
  // Nor is it booked as a holder of what it does not hold.
  for (uint32_t i = 0; i < std::min(table_->highestUsed, kRecordCount); ++i) {
    SharedMMAdmin& record = table_->records[i];
    if (record.name[0] == '\0') continue;
    for (PidEntry& entry : record.entries)
      if (entry.pid == pid_ && !holdings_.count(std::string(record.name, strnlen(record.name, kNameSize))))
        entry = PidEntry{};
  }
  RebuildLocked();
}

void MemoryAdmin::Hold(const char* name, uint32_t sizeKb, int locks, int unlockedHolds) {
  Holding& held = holdings_[name];
  // A section counts locked while this process locks it, else unlocked while it holds it.
  const auto book = [this](const Holding& holding, int sign) {
    if (holding.locks == 0 && holding.unlockedHolds == 0) return;
    uint64_t& total = holding.locks > 0 ? heldLockedKb_ : heldUnlockedKb_;
    total = sign > 0 ? total + holding.sizeKb : total - holding.sizeKb;
  };
  book(held, -1);
  held.sizeKb = sizeKb;
  held.locks = static_cast<uint8_t>(held.locks + locks);
  held.unlockedHolds = static_cast<uint8_t>(held.unlockedHolds + unlockedHolds);
  book(held, +1);
  if (held.locks == 0 && held.unlockedHolds == 0) holdings_.erase(name);
}

void MemoryAdmin::EnsureAttached() {
  TableLock lock(*this);
  CheckHoldingsLocked();
}
