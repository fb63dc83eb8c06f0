// The per-process handle on the machine-wide allocation table (AdminTable.h):
// it maps the table, attaches this process to a process slot, and offers the
// accounting of private and shared allocations, the budget figures, the
// choice of the least recently unlocked allocation of the machine and the
// cleaning after a process that has gone. The per-process and machine-wide
// memory managers are its only users.
//
// The table lives in the machine-wide runtime folder (platform/RuntimeFolder.h)
// as the file "MemoryManagementAdminTolvaneQEN-1.0-v2", beside its lock file
// ("...-v2.lock"), never under a predictable name in a folder every account
// may write. The names carry the form's version (kMachineFormVersion): a
// process of another form (an older version still running) uses files of
// its own, and its locks never meet these. Every attached process holds a shared open-file lock on the lock
// file for its life; a process that finds nobody else attached (the exclusive
// lock is free) starts a fresh table, as the section of the original platform
// was zero-filled once its last user had gone. The table lock is a record
// lock the kernel keeps on the lock file (a byte past its end, held by the
// open file): nothing of it is in a page another account may write, and a
// process killed while holding it never blocks the machine. Its holder sets
// a mark in the lock page for the whole of its hold; the next taker that
// finds it set repairs what the last one may have left half done
// (RebuildLocked). A process stopped while it holds it (a debugger,
// Ctrl-Z) blocks nobody for good either: a wait for the lock is bounded
// (SetLockWaitSeconds), past it the operation throws std::runtime_error
// naming the holder (as the lock page names it: only a name for the
// message) and its state, and all goes on once it runs again. The same
// bound holds for attaching past a process that holds the lock file's
// first page alone (GetMemoryAdmin then throws naming it). The
// lock is per process: a process-local mutex in front of it keeps two
// threads of one process from meeting on it, and no operation takes it
// twice.
//
// The table's bytes may be written over by any member of the service group
// (a file copied over it, say): every index, count and size read from it is
// checked before it is followed (Record), a head that is not the table's
// sets it up afresh, a chain that leaves its bounds or loops has the table
// rebuilt before the lock goes, each with a line in the log, and no process
// ends for it. What is read from the table is held to what can be true: the
// budgets to their setting (kept in the lock file, at most the machine's
// memory); the totals and slots to what the last holder of the lock left
// (kept in the lock file too, put back at the next lock, and worked out by
// each holder from what it booked itself before it lets go); a shared
// allocation's record to what its holders booked (each checks its own
// before it changes a holding, and once a second); a holder to a process
// that holds a slot. The table is rebuilt, and every process books again
// what it holds, where they are not.
//
// The table's limits (50 processes, of which one account's hold at most 40
// in the machine-wide table, and an account that holds some leaves the last
// 5 free slots to root and to accounts that hold none,
// 100,000 shared allocations, 40 holders of one allocation, names of at most
// 255 bytes) give an orderly refusal: GetMemoryAdmin throws
// std::runtime_error saying why (and which accounts hold how many slots)
// when no slot is free or the account holds its share already, and the two
// Add operations of shared allocations return false (and log) when a name is
// too long, no record is free or a 41st process would hold one.
//
// A process whose slot was cleaned while it lived (a cleaner that took it
// for gone, or the detaching of a process that goes on using the budget),
// and every process after the table was rebuilt (the lock file counts the
// rebuilds), finds out the next time it takes the table lock: it attaches
// again where its slot went and books once more what it holds (its private KB, and its holder entries,
// from its own copy of what it booked), so its allocations never sit in a
// slot another process has taken. A cleaner, in turn, waits for a process
// to be gone for certain (ConfirmGone) before it cleans it.
//
// Its work is kept in one file per job: MemoryAdmin.cpp (mapping, attaching,
// the table lock), MemoryAdminRecords.cpp (records, chains, integrity and
// rebuild), MemoryAdminAccounting.cpp (private and shared KB, budget
// figures), MemoryAdminEviction.cpp (what to free next) and
// MemoryAdminCleaning.cpp (after processes that have gone).
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "memory/memutil/AdminTable.h"
#include "memory/memutil/MemoryExport.h"

class MEMUTIL_EXPORT MemoryAdmin {
 public:
  // The table's name (the same for the "Global\" flag: on this platform the
  // machine has one table of each form).
  static const char* const kTableName;
  // How the files of shared sections begin (their names escaped after it).
  static const char* const kSectionPrefix;

  // This process's handle, created on first use (in a forked child: anew).
  // Throws std::runtime_error naming the reason when the table cannot be
  // opened, mapped or attached to.
  static MemoryAdmin* GetMemoryAdmin();
  static void SetGlobalMemMappedFile(bool global);
  // How long an operation waits for the table lock before it fails with
  // std::runtime_error naming the process that holds it and its state
  // (default: the environment's CALPENO_MEMORY_TABLE_LOCK_WAIT, in seconds,
  // else 10 s).
  static void SetLockWaitSeconds(uint32_t seconds);
  // For tests of what a refused operation leaves: the `nth` take of the
  // table lock from now (1: the next) by the calling thread is refused as a
  // wait past its bound is, without waiting (0: none). A process started
  // with CALPENO_MEMORY_TABLE_LOCK_REFUSE=N in its environment refuses its
  // Nth take (of any thread) from its start. TableTakes: the takes this
  // process has tried.
  static void RefuseTableTake(uint64_t nth);
  static uint64_t TableTakes();
  // This process is the machine-wide manager's host: its slot is not
  // counted against its account's share (whoever started it, the machine's
  // processes need it). Called before the first GetMemoryAdmin.
  static void AttachAsHost();
  static bool IsGlobalMemMappedFile();

  ~MemoryAdmin();
  MemoryAdmin(const MemoryAdmin&) = delete;
  MemoryAdmin& operator=(const MemoryAdmin&) = delete;

  uint32_t Pid() const { return pid_; }
  // Gives this process's slot back for good (a machine-wide manager's host
  // that ends): it is not attached again, and no accounting of this
  // process's own allocations may follow.
  void Leave();
  // Attached again when this process's slot was cleaned meanwhile (any
  // operation does the same), and what it holds booked again when the
  // table does not show it (as any operation does once a second).
  void EnsureAttached();
  // How many times this process has attached again so.
  uint32_t Reattachments() const { return reattachments_; }
  bool VerifyAdminIntegrity();
  uint32_t GetNrProcesses() const;
  // Whether the process `pid` (the one that holds that id now) holds a slot.
  bool HoldsSlot(uint32_t pid);

  // --- private allocations of this process (KB) ---
  void AddUnlockedPrivate(uint32_t kb);
  void AddLockedPrivate(uint32_t kb);
  void LockUnlockedPrivate(uint32_t kb);
  void UnlockLockedPrivate(uint32_t kb);
  // The same, with this process's least recently unlocked time set in the
  // same hold (SetLRUUnlockedProcess).
  void UnlockLockedPrivate(uint32_t kb, int64_t lruTime);
  void RemoveUnlockedPrivate(uint32_t kb);
  void RemoveLockedPrivate(uint32_t kb);
  void SetLRUUnlockedProcess(int64_t time);

  // --- shared allocations: name and the caller's index cache (-1: not yet
  // looked up) ---
  bool AddUnlockedShared(uint32_t kb, const char* name, int32_t& index);
  bool AddLockedShared(uint32_t kb, const char* name, int32_t& index);
  void LockedUnlockedShared(const char* name, int32_t& index);
  void UnlockedLockedShared(const char* name, int32_t& index);
  void RemoveLockedShared(const char* name, int32_t& index);
  void RemoveUnlockedShared(const char* name, int32_t& index);
  bool HasShared(const char* name);
  bool IsLockedShared(const char* name);
  bool IsUnlockedShared(const char* name);
  bool IsExclusivelyUsedShared(const char* name, int32_t& index);

  // --- budget figures (KB) ---
  uint32_t GetMachineBudgetKb();
  void SetMachineBudgetKb(uint32_t kb);
  uint32_t GetMachinePhysicalBudgetKb();
  void SetMachinePhysicalBudgetKb(uint32_t kb);
  uint32_t GetMachineNrLockedPrivateKBytes();
  uint32_t GetMachineNrUnlockedPrivateKBytes();
  uint32_t GetMachineNrLockedSharedKBytes();
  uint32_t GetMachineNrUnlockedSharedKBytes();
  uint32_t GetProcessNrLockedPrivateKBytes();
  uint32_t GetProcessNrUnlockedPrivateKBytes();
  uint32_t GetProcessNrLockedSharedKBytes();
  uint32_t GetProcessNrUnlockedSharedKBytes();
  uint32_t GetProcessKBytes();
  uint32_t GetFreeBudgetKb();
  // The free budget as this process's last hold of the table lock left it,
  // without taking the lock (0 before its first): whether room may need
  // making after a change it has just made, which GetFreeBudgetKb then says.
  uint32_t GetFreeBudgetKbAsLeft() const;
  uint32_t GetAvailableBudgetKb();
  uint32_t GetFreePhysicalBudgetKb();
  int64_t GetFreePhysicalKb();
  uint32_t GetNrMachineDeallocates();
  void IncrementMachineDeallocates();

  // --- eviction choice ---
  // Up to 40 process ids holding the machine's least recently unlocked
  // allocation, and, for a shared one, its name (a buffer of kNameSize bytes,
  // empty on entry). False when there is no candidate. The allocations of
  // the processes in `passedOver` (private, or shared with any of them) are
  // left out.
  bool GetLRUUnlockedProcess(uint32_t* pids, uint32_t& count, char* name,
                             const std::set<uint32_t>* passedOver = nullptr);
  // Whether that allocation belongs to this process alone; `name` (kNameSize
  // bytes) gets the shared name or "", `any` whether there is a candidate.
  bool IsLRUUnlockedProcess(char* name, bool& any);
  // The oldest unlocked shared allocation's chain time (at most now); its name
  // is copied into `name` (kNameSize bytes) under the lock, "" when the chain
  // is empty; `holders` gets its unlocked holders.
  int64_t GetLRUUnlockedShared(char* name, uint32_t& holders);

  // --- cleaning after a process that has ended or left ---
  // Cleans the process's slot and holder entries, with the holder entries
  // of processes that have no slot any more; removes the section files
  // whose last holder it took away. A file that some open file outside the
  // table still holds (a holder that has not booked it yet, or a descriptor
  // a child of a holder inherited for a moment) stays, and is tried again.
  void CleanAdminForProcess(uint32_t pid);
  // Cleans every process of the table that has ended (cheap when none has),
  // and tries again to remove the files the cleaning left: each goes once
  // nobody holds it, unless its name has holders in the table again (theirs
  // to remove then). Then RemoveUnnamedSections.
  void CleanGoneProcesses();
  // Removes the section files that no record names and nobody holds: what a
  // writer killed between making its section and booking it in the table
  // left (its lock went with it), which no record leads the cleaning to. A
  // file goes at the second call that finds it unnamed (a writer passes
  // through that state for a moment in every creation).
  void RemoveUnnamedSections();
  // Whether files the cleaning left are still to be removed.
  bool HasUnremovedSections();
  // Whether the process `pid` has ended (its recorded start time guarding
  // against a reused id), waiting for that at most waitMs.
  bool ConfirmGone(uint32_t pid, int waitMs);
  // The processes attached in the table that have ended (their id gone, or
  // taken by a process of another start time).
  std::vector<uint32_t> GoneProcesses();

  // --- the table lock and the building blocks of the operations above ---
  void Lock();
  void Unlock();
  bool VerifyAdminIntegrityLocked() const;
  // Rebuilds buckets, free list, holder counts, the unlocked chain and every
  // total from the records and slots (after a holder of the lock died).
  void RebuildLocked();

 private:
  MemoryAdmin();
  void Open();
  // Takes the lock every attached process holds, within the lock wait.
  void AttachShared();
  void WriteFreshTable(int fd);
  void RemoveLeftSections();
  void Attach();
  void InitialiseLocked();
  // Puts the table's budget words back to the setting when they are not
  // (saying so when `say`).
  void HoldBudgetsLocked(bool say);
  // The machine (or physical) budget as set, or its default share.
  uint32_t HeldBudget(bool physical) const;
  // Sets the machine (or physical) budget, at most the machine's memory.
  void SetBudgetLocked(uint32_t kb, bool physical);

  // The record at `index`, when the index leads to a record in use or once
  // used; else (a link the table's bytes do not bear out) a stray record of
  // this process's own, empty and linked nowhere, and the table is marked
  // damaged, to be rebuilt before the lock goes. So no walk leaves the table
  // or runs on for ever, whatever bytes it finds.
  MemoryBudget::SharedMMAdmin& Record(int32_t index) const {
    const uint32_t used = table_->highestUsed;
    if (index >= 0 && static_cast<uint32_t>(index) < used && used <= MemoryBudget::kRecordCount)
      return table_->records[index];
    return Stray();
  }
  MemoryBudget::SharedMMAdmin& Stray() const;
  // Whether the table's head is the table's and its words lead nowhere out
  // of bounds (a cheap check, at every taking of the lock).
  bool HeadSoundLocked() const;
  // Sets the table up afresh: no slot, no record; every process books again
  // what it holds when it next takes the lock.
  void StartAfreshLocked();
  // Rebuilds the table from its records after `why` was found, and has every
  // process book again what it holds.
  void RepairLocked(const char* why);
  // Tells every process, through the lock file, that the table was rebuilt.
  void AnnounceRebuildLocked();
  int32_t IndexOf(const MemoryBudget::SharedMMAdmin& record) const;
  MemoryBudget::SharedMMAdmin* GetShared(const char* name, int32_t* index);
  MemoryBudget::SharedMMAdmin* GetOrCreateShared(const char* name, int32_t* index, bool create);
  int32_t GetFreeSharedMMAdmin();
  void SetFreeSharedMMAdmin(int32_t index);
  void EraseShared(MemoryBudget::SharedMMAdmin& record, int32_t* index);
  MemoryBudget::PidEntry* GetPidEntry(MemoryBudget::SharedMMAdmin& record, uint32_t pid, bool create);
  void ErasePidEntry(MemoryBudget::SharedMMAdmin& record, MemoryBudget::PidEntry& entry);
  void ChainUnlockedShared(MemoryBudget::SharedMMAdmin& record);
  void UnchainUnlockedShared(MemoryBudget::SharedMMAdmin& record);
  bool CheckName(const char* name, const char* who) const;
  // Whether `pid` holds a slot (under the lock).
  bool HoldsSlotLocked(uint32_t pid) const;
  // Before this process changes its holding of `name`: the table shows what
  // it booked (its holder entry, the section's size, the section's counts),
  // else the table is rebuilt and every process books again what it holds
  // (false then).
  bool CheckHoldingLocked(const char* name, int32_t& index);
  // The same for everything this process holds.
  void CheckHoldingsLocked();
  // The same in rounds: at most kHoldingsPerTake holdings a take, a round
  // starting a second after the last one ended.
  void CheckSomeHoldingsLocked();
  static constexpr uint32_t kHoldingsPerTake = 32;
  void SizeNewShared(MemoryBudget::SharedMMAdmin& record, uint32_t kb);
  void CleanAdminPrivate(uint32_t pid);
  // The names of the records it erased.
  std::vector<std::string> CleanAdminShared(uint32_t pid);
  // The indices of the records in use, found through the bucket chains (a
  // few hundred KB) rather than by reading all 62 MB of records; through the
  // records themselves when a chain is not whole (`whole` false then).
  // Under the table lock.
  std::vector<int32_t> RecordsInUseLocked(bool& whole) const;
  bool OwnSlot() const;
  // Takes a slot again when this process's slot was cleaned, and books again
  // what it holds (also after a rebuild that left its slot in place).
  void ReattachLocked();
  // Changes this process's own copy of its holder entry of `name` (under
  // the lock) by what it has just booked: counted from its own bookings, not
  // read back from the table, which others may write over meanwhile.
  void Hold(const char* name, uint32_t sizeKb, int locks, int unlockedHolds);

  // This process's own copy of what it booked, to book again after its slot
  // was cleaned.
  struct Holding {
    uint32_t sizeKb;
    uint8_t locks;
    uint8_t unlockedHolds;
  };

  uint32_t pid_ = 0;
  uint32_t startTime_ = 0;
  int lockFd_ = -1;
  int tableFd_ = -1;
  int tableKept_ = -1;  // the table's mapping, whose file's length is kept (platform/KeptLength.h)
  int lockKept_ = -1;   // the lock page's, likewise
  bool tableCutAtOpen_ = false;
  void* lockPage_ = nullptr;
  MemoryBudget::AdminTable* table_ = nullptr;
  MemoryBudget::ProcessSlot* slot_ = nullptr;
  MemoryBudget::ProcessSlot own_{};
  void BookOwnPrivate();
  MemoryBudget::ProcessSlot detached_{};  // written while no slot can be had
  std::map<std::string, Holding> holdings_;
  // What holdings_ books, kept up to date by Hold (the unlock's figures
  // without a walk of every holding): KB of sections locked, and of those
  // only held unlocked.
  uint64_t heldLockedKb_ = 0, heldUnlockedKb_ = 0;
  std::mutex unremovedLock_;
  std::set<std::string> unremoved_;  // names whose file the cleaning could not remove yet
  std::set<std::string> unnamedBefore_;  // section files the last sweep found unnamed (under unremovedLock_)
  std::atomic<uint32_t> reattachments_{0};
  // The slots as this process found them when it took the lock, and whether
  // it has changed others' slots since (a rebuild, a cleaning, an attaching):
  // in an ordinary operation only its own slot changes.
  MemoryBudget::ProcessSlot slotsAtLock_[MemoryBudget::kSlotCount] = {};
  bool wholeTable_ = false;
  // The machine's unlocked and locked shared totals as this hold has them
  // (SharedTotal).
  uint32_t sharedKept_[2] = {};
  void SharedTotal(bool locked, int64_t kb);
  bool afresh_ = false;  // set up afresh meanwhile: no slot is as it was
  // Whether the table was cut short since this process last looked (its
  // length back then).
  bool TableCutLocked();
  // Before the lock goes: what bytes written over the figures during this
  // hold would leave is put right (see Unlock).
  void KeepFiguresLocked();
  // When this process last finished checking the table for what it holds
  // (under the lock).
  std::chrono::steady_clock::time_point holdingsChecked_{};
  // The rebuilds of the table this process has booked again after (the
  // lock file's count, see AnnounceRebuildLocked).
  uint32_t seenRebuilds_ = 0;
  mutable bool damaged_ = false;    // a walk found a link out of bounds (under the lock)
  bool repairing_ = false;          // within RepairLocked or StartAfreshLocked
  mutable MemoryBudget::SharedMMAdmin stray_{};
  // This process's turn at the table lock (one thread at a time), waited
  // for on the monotonic clock: see Lock.
  bool TakeTurn(uint32_t waitSeconds);
  void GiveTurn();
  std::mutex turnLock_;
  std::condition_variable turnFree_;
  bool turnTaken_ = false;
};
