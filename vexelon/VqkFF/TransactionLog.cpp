/*
 * Writes, validates and replays the side file that carries changes to a study file across an
 * interruption. Add creates the pool when first needed and chains blocks behind a sentinel, Commit
 * seals the chain with a state and a CRC, and Replay copies the blocks out. State opens and
 * validates an existing log, and Replay goes through it as well. These steps share one mapping,
 * which Grow replaces, so pool addresses must be fetched again after it. The destructor decides
 * the fate of the side file from flags the other methods set.
 */
#include "vexelon/VqkFF/TransactionLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "basekit/Base/ByteReader.h"
#include "platform/DurabilitySeam.h"
#include "platform/FileAccess.h"
#include "vexelon/VqkFF/Crc32.h"
#include "vexelon/VqkFF/FileRef.h"
#include "vexelon/VqkFF/StudyFileErrors.h"

namespace {

constexpr uint32_t kLayoutVersion = 1;
// These work out as 32 for the root, 40 for the sentinel, 56 for the tail link, 64 for the CRC and
// 68 for the first possible block.
constexpr uint32_t kRoot = TransactionLog::POOL_HEADER_SIZE;       // where the root is bound
constexpr uint32_t kSentinel = kRoot + 8;                          // the sentinel block header
constexpr uint32_t kTail = kRoot + 24;                             // the tail link
constexpr uint32_t kRootCrc = kRoot + 32;
constexpr uint32_t kFirstBlock = kRoot + TransactionLog::ROOT_SIZE;  // 68
// The name has 13 characters and the array fills the rest with zeros, so writing and comparing all
// 16 bytes covers the padding too.
constexpr char kRootName[16] = "__Transaction";
constexpr int32_t kNone = -1;
constexpr uint64_t kMaxLogOffset = 0x7FFFFFFFu;

// Rounds up to a multiple of 8: 68 becomes 72, and 72 stays 72. The first block therefore starts
// at 72, not at kFirstBlock.
uint32_t Align8(uint64_t n) { return static_cast<uint32_t>((n + 7) & ~uint64_t(7)); }

// Validate and Replay follow only the target; the link's own offset is written but not compared.
void PutLink(uint8_t* pool, size_t size, uint32_t at, int32_t target) {
  Calpeno::ByteWriter out(pool, size, at);
  out.I32(target, "link target");
  out.I32(static_cast<int32_t>(at), "link offset");
}

}  // namespace

TransactionLog::TransactionLog(const char* studyPath)
    : studyPath_(studyPath ? studyPath : ""),
      logPath_(studyPath_ + ".txn"),
      fd_(-1),
      opened_(false),
      keep_(false),
      invalidComplete_(false),
      blocks_(0),
      initialPoolSize_(4096) {}

// The mapping goes before its descriptor. A log this object neither opened nor created stays
// untouched, and keep_ takes precedence over both renaming and deleting.
TransactionLog::~TransactionLog() {
  map_.close();
  Platform::CloseFile(fd_);
  if (!opened_ || keep_) return;
  if (invalidComplete_)
    std::rename(logPath_.c_str(), (logPath_ + ".invalid").c_str());
  else
    ::unlink(logPath_.c_str());
}

// Allows up to 7 bytes of alignment for each block. Two blocks of 100 bytes give 68 + 2 * 23 + 200
// = 314, while they really end at 308. The value counts only if set before Create runs.
void TransactionLog::SetInitialPoolSize(uint32_t bytes, uint32_t blocks) {
  const uint64_t size = uint64_t(kFirstBlock) + uint64_t(blocks) * (BLOCK_HEADER_SIZE + 7) + bytes;
  initialPoolSize_ = size > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<uint32_t>(size);
}

bool TransactionLog::OpenExisting() {
  // A second call does not try again; it only reports whether the first one got a mapping.
  if (opened_) return map_.addr() != nullptr;
  fd_ = Platform::OpenFile(logPath_.c_str(), Platform::OpenMode::ReadWrite);
  if (fd_ < 0) fd_ = Platform::OpenFile(logPath_.c_str(), Platform::OpenMode::ReadOnly);
  if (fd_ < 0) return false;
  // Set before the length is checked, so that the destructor also removes a log too short or too
  // long to map.
  opened_ = true;
  uint64_t length = 0;
  if (!Platform::FileLength(fd_, length) || length < kFirstBlock || length > 0x7FFFFFFFu) return false;
  // The descriptor may come from the read-only fallback above, so its real access mode decides how
  // the pool is mapped.
  const bool writable = (::fcntl(fd_, F_GETFL) & O_ACCMODE) == O_RDWR;
  return map_.map(fd_, 0, static_cast<uint32_t>(length), writable) == 0;
}

int TransactionLog::State() {
  if (::access(logPath_.c_str(), F_OK) != 0 && !opened_) return 0;
  if (!OpenExisting()) return -1;
  // If the study file cannot be examined its length counts as 0, and a block holding any bytes
  // then fails validation.
  uint64_t studyLength = 0;
  struct stat st;
  if (::stat(studyPath_.c_str(), &st) == 0) studyLength = static_cast<uint64_t>(st.st_size);
  return Validate(studyLength);
}

// The checks go from the pool header to the root to the chain, each relying on the one before. A
// read outside the pool raises ByteRangeError, which counts as an invalid log.
int TransactionLog::Validate(uint64_t studyLength) {
  try {
    const Calpeno::ByteReader in(Pool(), PoolSize());
    if (in.U32At(0, "pool magic") != POOL_MAGIC || in.U32At(4, "pool version") != kLayoutVersion ||
        in.U32At(8, "root offset") != kRoot)
      return -1;
    if (std::memcmp(Pool() + 16, kRootName, sizeof kRootName) != 0) return -1;
    const uint32_t end = in.U32At(12, "pool end");
    if (end < kFirstBlock || end > PoolSize()) return -1;
    // Add changes links under this CRC without renewing it, so a log interrupted after its first
    // block normally fails here.
    if (Calpeno::crc32(Pool() + kRoot, 28) != in.U32At(kRootCrc, "root CRC")) return -1;
    if (in.U32At(kRoot, "root magic") != ROOT_MAGIC) return -1;
    const int32_t state = static_cast<int32_t>(in.U32At(kRoot + 4, "state"));
    const int32_t tail = static_cast<int32_t>(in.U32At(kTail, "tail"));
    // The chain runs forward through whole blocks inside the pool.
    uint32_t at = kSentinel;
    int32_t next = static_cast<int32_t>(in.U32At(kSentinel + 8, "sentinel next"));
    int count = 0;
    bool sound = true;
    while (next != kNone) {
      // Each block must start beyond the one before it, so a damaged chain cannot loop forever.
      // The first test also rejects negative targets other than -1.
      if (next < static_cast<int32_t>(kFirstBlock) || static_cast<uint32_t>(next) <= at ||
          static_cast<uint64_t>(next) + BLOCK_HEADER_SIZE > end) {
        sound = false;
        break;
      }
      const uint32_t block = static_cast<uint32_t>(next);
      const int32_t offset = static_cast<int32_t>(in.U32At(block, "block offset"));
      const int32_t length = static_cast<int32_t>(in.U32At(block + 4, "block length"));
      // The sums are made in 64 bits, so large 32-bit values cannot wrap around and pass the
      // limits.
      if (offset < 0 || length < 0 || uint64_t(block) + BLOCK_HEADER_SIZE + uint64_t(length) > end ||
          uint64_t(offset) + uint64_t(length) > studyLength || uint64_t(offset) + uint64_t(length) > FileRef::VQKFF_MAX_FILE_SIZE) {
        sound = false;
        break;
      }
      at = block;
      next = static_cast<int32_t>(in.U32At(block + 8, "block next"));
      ++count;
    }
    // For an empty chain, at is still the sentinel's offset 40, which is also the tail Create
    // writes.
    if (sound && static_cast<uint32_t>(tail) != at) sound = false;
    if (!sound) {
      // The root passed its CRC, so a complete state here is believable and the damage lies in the
      // chain; the destructor then renames the log.
      invalidComplete_ = state == StateComplete;
      return -1;
    }
    return state == StateComplete && count >= 1 ? 1 : -1;
  } catch (const Calpeno::ByteRangeError&) {
    return -1;
  }
}

void TransactionLog::Create() {
  ::unlink(logPath_.c_str());
  fd_ = Platform::OpenFile(logPath_.c_str(), Platform::OpenMode::ReadWrite | Platform::OpenMode::Create);
  if (fd_ < 0) throw TransactionError("CreateLog error:", logPath_.c_str(), __FILE__, __LINE__);
  opened_ = true;
  const uint32_t size = initialPoolSize_ < kFirstBlock ? kFirstBlock : initialPoolSize_;
  if (map_.map(fd_, 0, size, true) != 0) throw TransactionError("CreateLog error:", logPath_.c_str(), __FILE__, __LINE__);
  Calpeno::ByteWriter out(Pool(), PoolSize());
  out.U32(POOL_MAGIC, "pool magic");
  out.U32(kLayoutVersion, "pool version");
  out.U32(kRoot, "root offset");
  out.U32(kFirstBlock, "pool end");
  out.Bytes(kRootName, sizeof kRootName, "root name");
  out.U32(ROOT_MAGIC, "root magic");
  out.I32(StateWriting, "state");
  out.I32(kNone, "sentinel offset");
  out.I32(kNone, "sentinel length");
  PutLink(Pool(), PoolSize(), kSentinel + 8, kNone);
  PutLink(Pool(), PoolSize(), kTail, static_cast<int32_t>(kSentinel));
  // Computed last, since it covers the state, the sentinel and the tail target written above.
  Calpeno::ByteWriter(Pool(), PoolSize(), kRootCrc).U32(Calpeno::crc32(Pool() + kRoot, 28), "root CRC");
}

void TransactionLog::Grow(uint64_t needed) {
  uint64_t size = PoolSize() * 2;
  if (size < needed) size = needed;
  if (size > 0x7FFFFFFFu) throw TransactionError("CreateLog error:", logPath_.c_str(), __FILE__, __LINE__);
  // What was written must survive the new mapping.
  if (map_.sync() != 0 || map_.map(fd_, 0, static_cast<uint32_t>(size), true) != 0)
    throw TransactionError("CreateLog error:", logPath_.c_str(), __FILE__, __LINE__);
}

void TransactionLog::Add(const void* bytes, uint64_t fileOffset, int32_t length) {
  // Subtracting from the limit avoids an overflow in the sum. At offset 0x7FFFFFF0 a length of 15
  // is accepted and 16 is refused.
  if (length < 0 || fileOffset > kMaxLogOffset || kMaxLogOffset - fileOffset < static_cast<uint64_t>(length))
    throw TransactionError("CreateLog error: region beyond the log's 2 GiB reach in ", studyPath_.c_str(), __FILE__,
                           __LINE__);
  if (blocks_ == 0 && !map_.addr()) Create();
  if (!map_.addr() || Calpeno::ByteReader(Pool(), PoolSize()).U32At(8, "root offset") != kRoot)
    throw TransactionError("Missing txn header", logPath_.c_str(), __FILE__, __LINE__);
  const uint32_t end = Calpeno::ByteReader(Pool(), PoolSize()).U32At(12, "pool end");
  // With the pool end at 68 and a length of 100, the block starts at 72 and the new end is 188;
  // the next block then starts at 192.
  const uint32_t block = Align8(end);
  const uint64_t needed = uint64_t(block) + BLOCK_HEADER_SIZE + static_cast<uint64_t>(length);
  if (needed > PoolSize()) Grow(needed);
  // The writer is made only after a possible Grow, which may move the pool to another address.
  Calpeno::ByteWriter out(Pool(), PoolSize(), block);
  out.I32(static_cast<int32_t>(fileOffset), "block offset");
  out.I32(length, "block length");
  PutLink(Pool(), PoolSize(), block + 8, kNone);
  Calpeno::ByteWriter(Pool(), PoolSize(), block + BLOCK_HEADER_SIZE).Bytes(bytes, static_cast<size_t>(length), "block bytes");
  const uint32_t tail = Calpeno::ByteReader(Pool(), PoolSize()).U32At(kTail, "tail");
  // The sentinel is laid out like a block header, so the first block is linked the same way as
  // later ones: tail 40 gives the link at 48. The block's bytes are already in place when it joins
  // the chain.
  PutLink(Pool(), PoolSize(), tail + 8, static_cast<int32_t>(block));
  PutLink(Pool(), PoolSize(), kTail, static_cast<int32_t>(block));
  Calpeno::ByteWriter(Pool(), PoolSize(), 12).U32(static_cast<uint32_t>(needed), "pool end");
  ++blocks_;
}

void TransactionLog::Commit() {
  if (!map_.addr() || Calpeno::ByteReader(Pool(), PoolSize()).U32At(8, "root offset") != kRoot)
    throw TransactionError("No TXN header", logPath_.c_str(), __FILE__, __LINE__);
  // The blocks first: a log that reads as complete holds only flushed bytes.
  if (map_.sync() != 0) throw TransactionError("Transaction Log Commit error:", logPath_.c_str(), __FILE__, __LINE__);
  CALPENO_DURABLE_POINT("TransactionLog::Commit.blocks");
  Calpeno::ByteWriter(Pool(), PoolSize(), kRoot + 4).I32(StateComplete, "state");
  // If only one of the state and the CRC reaches the disk, the two disagree and the log does not
  // read as complete.
  Calpeno::ByteWriter(Pool(), PoolSize(), kRootCrc).U32(Calpeno::crc32(Pool() + kRoot, 28), "root CRC");
  if (map_.sync(static_cast<long>(kFirstBlock)) != 0)
    throw TransactionError("Transaction Log Commit error:", logPath_.c_str(), __FILE__, __LINE__);
  CALPENO_DURABLE_POINT("TransactionLog::Commit.root");
}

int TransactionLog::Replay() {
  // Validation runs again on each call, against the study file's present length. Returning 0 does
  // not tell the caller whether anything was copied. Blocks hold final bytes for fixed offsets, so
  // repeating a replay gives the same result.
  if (State() != 1) return 0;
  const Calpeno::ByteReader in(Pool(), PoolSize());
  int32_t next = static_cast<int32_t>(in.U32At(kSentinel + 8, "sentinel next"));
  while (next != kNone) {
    const uint32_t block = static_cast<uint32_t>(next);
    const int32_t offset = static_cast<int32_t>(in.U32At(block, "block offset"));
    const int32_t length = static_cast<int32_t>(in.U32At(block + 4, "block length"));
    // Read before the empty-block test; otherwise the continue would visit the same block without
    // end.
    next = static_cast<int32_t>(in.U32At(block + 8, "block next"));
    if (length == 0) continue;
    MemMap region;
    if (region.map(studyPath_.c_str(), Platform::OpenMode::ReadWrite, static_cast<uint64_t>(offset),
                   static_cast<uint32_t>(length)) != 0) {
      // Blocks already copied stay in the study file, so the log must outlive this object for a
      // later replay to finish the rest.
      keep_ = true;
      throw TransactionError("Transaction Log Propagation error:", studyPath_.c_str(), __FILE__, __LINE__);
    }
    std::memcpy(region.addr(), Pool() + block + BLOCK_HEADER_SIZE, static_cast<size_t>(length));
    if (region.sync() != 0) {
      keep_ = true;
      throw TransactionError("Transaction Log Propagation error:", studyPath_.c_str(), __FILE__, __LINE__);
    }
    CALPENO_DURABLE_POINT("TransactionLog::Replay");
  }
  return 0;
}
