// The machine-wide allocation table, byte for byte as every process that maps
// it must see it: the budgets and machine totals, 50 process slots, the
// unlocked chain's ends, 100,000 hash buckets, the free list's head and
// 100,000 shared-allocation records of 40 holder entries each. Links are
// record indices (-1: none), never addresses, since each process maps the
// table at its own address. Little-endian, as the platform is.
//
// Only MemoryAdmin touches the table, under the table lock; the words read
// without the lock (lockOwnerPid, slot pids, machineDeallocations) are read
// and written atomically.
#pragma once

#include <cstddef>
#include <cstdint>

namespace MemoryBudget {

// The machine-wide form's version: the table's layout, its lock and the
// machine-wide manager's calls. The names of everything processes share
// through the runtime folder carry it (the table and its lock file, the
// section files, the manager's socket and lock files: "...-v2"), so that two
// forms never meet: the processes of each form share a budget among
// themselves, and neither waits on the other's locks. Raised, with every
// one of those names, whenever any of the three changes.
constexpr uint32_t kMachineFormVersion = 2;

constexpr uint32_t kSlotCount = 50;
// The most slots the processes of one account may hold at once, so that one
// account's processes never leave another none.
constexpr uint32_t kSlotsPerAccount = 40;
// The free slots an account that holds some already leaves for root and for
// accounts that hold none yet (the last free slot is root's alone).
constexpr uint32_t kSlotsKeptBack = 5;
constexpr uint32_t kRecordCount = 100000;
constexpr uint32_t kBucketCount = 100000;
constexpr uint32_t kHolderCount = 40;
constexpr uint32_t kNameSize = 256;  // names of at most 255 bytes, zero-terminated
constexpr int32_t kNone = -1;
// What the head's reserved bytes after `initialised` hold in a table.
constexpr char kHeadMark[3] = {'M', 'B', 'T'};

// One attached process (free when pid is 0).
struct ProcessSlot {
  uint32_t pid;                // 0
  uint32_t unlockedPrivateKb;  // 4
  uint32_t lockedPrivateKb;    // 8
  uint32_t startTime;          // 12: reserved in the layout; here the low 32 bits of the
                               //     process's start time, so a reused pid is not taken for it
  int64_t lruTime;             // 16: seconds since 1970 (UTC)
  uint32_t unlockedSharedKb;   // 24
  uint32_t lockedSharedKb;     // 28
};
static_assert(sizeof(ProcessSlot) == 32, "process slot");
static_assert(offsetof(ProcessSlot, startTime) == 12 && offsetof(ProcessSlot, lruTime) == 16 &&
                  offsetof(ProcessSlot, unlockedSharedKb) == 24 && offsetof(ProcessSlot, lockedSharedKb) == 28,
              "process slot offsets");

// One process holding a shared allocation (free when pid is 0).
struct PidEntry {
  uint32_t pid;          // 0
  uint8_t locks;         // 4
  uint8_t unlockedHolds; // 5
  uint8_t reserved[2];   // 6
};
static_assert(sizeof(PidEntry) == 8, "holder entry");

// One named shared allocation (in use when name[0] is not 0).
struct SharedMMAdmin {
  char name[kNameSize];          // 0
  uint32_t hash;                 // 256
  uint32_t sizeKb;               // 260
  uint8_t entryCount;            // 264
  uint8_t reserved1[3];          // 265
  PidEntry entries[kHolderCount];  // 268
  uint8_t lockingProcesses;      // 588
  uint8_t unlockedProcesses;     // 589
  uint8_t reserved2[2];          // 590
  int64_t chainTime;             // 592
  int32_t earlier;               // 600
  int32_t later;                 // 604
  int32_t next;                  // 608
  int32_t prev;                  // 612
};
static_assert(sizeof(SharedMMAdmin) == 616, "shared-allocation record");
static_assert(offsetof(SharedMMAdmin, hash) == 256 && offsetof(SharedMMAdmin, sizeKb) == 260 &&
                  offsetof(SharedMMAdmin, entryCount) == 264 && offsetof(SharedMMAdmin, entries) == 268 &&
                  offsetof(SharedMMAdmin, lockingProcesses) == 588 &&
                  offsetof(SharedMMAdmin, unlockedProcesses) == 589 && offsetof(SharedMMAdmin, chainTime) == 592 &&
                  offsetof(SharedMMAdmin, earlier) == 600 && offsetof(SharedMMAdmin, later) == 604 &&
                  offsetof(SharedMMAdmin, next) == 608 && offsetof(SharedMMAdmin, prev) == 612,
              "shared-allocation record offsets");

struct AdminTable {
  uint32_t lockOwnerPid;              // 0
  uint8_t initialised;                // 4
  uint8_t mark[3];                    // 5: reserved in the layout; here kHeadMark, so that
                                      //     bytes that are not the table's (a file copied over
                                      //     it) are not taken for its head
  uint32_t machineBudgetKb;           // 8
  uint32_t machinePhysicalBudgetKb;   // 12
  uint32_t machineUnlockedPrivateKb;  // 16
  uint32_t machineLockedPrivateKb;    // 20
  uint32_t machineUnlockedSharedKb;   // 24
  uint32_t machineLockedSharedKb;     // 28
  uint32_t machineDeallocations;      // 32
  uint16_t slotCount;                 // 36
  uint8_t reserved2[2];               // 38
  ProcessSlot slots[kSlotCount];      // 40
  int32_t lruIndex;                   // 1640
  int32_t mruIndex;                   // 1644
  int32_t buckets[kBucketCount];      // 1648
  int32_t freeHead;                   // 401648
  uint32_t highestUsed;               // 401652: reserved in the layout; here the "highest used"
                                      //     mark: records from this index on were never used, are
                                      //     all zero and count as free (the free list holds the
                                      //     freed ones below it), so a fresh table needs no record
                                      //     written
  SharedMMAdmin records[kRecordCount];  // 401656
};
static_assert(offsetof(AdminTable, initialised) == 4 && offsetof(AdminTable, machineBudgetKb) == 8 &&
                  offsetof(AdminTable, machinePhysicalBudgetKb) == 12 &&
                  offsetof(AdminTable, machineUnlockedPrivateKb) == 16 &&
                  offsetof(AdminTable, machineLockedPrivateKb) == 20 &&
                  offsetof(AdminTable, machineUnlockedSharedKb) == 24 &&
                  offsetof(AdminTable, machineLockedSharedKb) == 28 &&
                  offsetof(AdminTable, machineDeallocations) == 32 && offsetof(AdminTable, slotCount) == 36 &&
                  offsetof(AdminTable, slots) == 40 && offsetof(AdminTable, lruIndex) == 1640 &&
                  offsetof(AdminTable, mruIndex) == 1644 && offsetof(AdminTable, buckets) == 1648 &&
                  offsetof(AdminTable, freeHead) == 401648 && offsetof(AdminTable, highestUsed) == 401652 &&
                  offsetof(AdminTable, records) == 401656,
              "table offsets");
static_assert(sizeof(AdminTable) == 62001656, "the table is 62,001,656 bytes");

// The name's hash: each byte as a signed 8-bit value, hash = hash * 31 + byte
// in 32-bit unsigned arithmetic.
inline uint32_t NameHash(const char* name) {
  uint32_t hash = 0;
  for (const char* c = name; *c; ++c) hash = hash * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*c)));
  return hash;
}

}  // namespace MemoryBudget
