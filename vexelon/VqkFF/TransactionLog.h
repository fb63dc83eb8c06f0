// The crash log of a study file: a side file named like the study file with
// ".txn" appended, holding the bytes a committed transaction is about to
// write into the study file, each with its file offset. A writer fills it
// (Add), marks it complete (Commit), copies it into the study file (Replay)
// and drops it, which deletes the side file. A complete log found when the
// study file is opened writable is replayed again; an incomplete one is
// simply deleted. Used only while the study file's lock is held.
//
// Layout (all little-endian; our own small pool, written and read only by
// this class; logs of other platforms are not read):
//
//   pool header, 32 bytes at 0:
//     0  u32  pool magic 0x4C4F4F50 ("POOL")
//     4  u32  pool layout version 1
//     8  u32  offset of the bound record (the root), 0 = none
//    12  u32  end of the allocated records (the pool grows from here)
//    16  16   name the root is bound under: "__Transaction", NUL-padded
//   root record "__Transaction", 36 bytes at 32:
//     0  u32  magic 0x56333030 ("003V")
//     4  i32  state: -1 being written, 1 complete
//     8  16   sentinel block header: offset -1, length -1, next
//    24  8    tail: the last block (the sentinel while empty)
//    32  u32  Calpeno::crc32 of bytes 0-27 of the root
//   blocks, each 16 + length bytes, 8-byte aligned, in the order written:
//     0  i32  file offset in the study file
//     4  i32  length
//     8  8    next block
//    16  length bytes
//   A link ("based pointer") is 8 bytes: i32 target offset from the pool
//   start (-1 for none), then i32 the link's own offset.
//
// A log is valid when the pool header and root are where they belong, the
// root's CRC and magic hold, and the chain from the sentinel runs forward
// through blocks that lie wholly inside the pool, ends at the tail, and
// addresses only bytes inside the study file. Replay happens only for a
// valid, complete log with at least one block.
//
// Durability: Commit flushes the blocks before it writes the state and the
// CRC, so a log that reads as complete never holds bytes that were not on
// disk. A replay that fails keeps the log (the next writable open tries
// again) and raises; a complete log whose blocks do not hold is kept as
// ".txn.invalid" for diagnosis and never replayed.
#pragma once

#include <ace/SString.h>

#include <cstdint>

#include "vexelon/VexelonExport.h"
#include "vexelon/VqkFF/MemMap.h"

class VEXELON_EXPORT TransactionLog {
 public:
  static constexpr uint32_t ROOT_MAGIC = 0x56333030u;
  static constexpr uint32_t POOL_MAGIC = 0x4C4F4F50u;
  static constexpr uint32_t POOL_HEADER_SIZE = 32;
  static constexpr uint32_t ROOT_SIZE = 36;
  static constexpr uint32_t BLOCK_HEADER_SIZE = 16;
  static constexpr int32_t StateWriting = -1;
  static constexpr int32_t StateComplete = 1;

  // No file is touched.
  explicit TransactionLog(const char* studyPath);
  // Deletes the log file when this object opened or created it (keeps it
  // when a replay failed; renames an invalid complete log).
  ~TransactionLog();
  TransactionLog(const TransactionLog&) = delete;
  TransactionLog& operator=(const TransactionLog&) = delete;

  // 0 no log file; 1 a valid complete log with blocks; -1 anything else.
  int State();
  // Appends one block. The study file offset must lie below 2 GiB (the log
  // holds 32-bit offsets): otherwise TransactionError.
  void Add(const void* bytes, uint64_t fileOffset, int32_t length);
  // Marks the log complete: blocks flushed, then state and CRC, flushed.
  void Commit();
  // Copies every block into the study file when State() is 1; 0.
  int Replay();
  // The size the pool file is created with.
  void SetInitialPoolSize(uint32_t bytes, uint32_t blocks);

  const ACE_CString& LogPath() const { return logPath_; }

 private:
  bool OpenExisting();
  void Create();
  void Grow(uint64_t needed);
  uint8_t* Pool() const { return static_cast<uint8_t*>(map_.addr()); }
  size_t PoolSize() const { return map_.size(); }
  int Validate(uint64_t studyLength);

  ACE_CString studyPath_;
  ACE_CString logPath_;
  MemMap map_;
  int fd_;
  bool opened_;
  bool keep_;
  bool invalidComplete_;
  int blocks_;
  uint32_t initialPoolSize_;
};
