/*
 * Holds a study file's lock for one scope, gathers the components that scope works on, and passes
 * their changes to a strategy and then to file flushes. Construction takes the lock, notes the
 * file's change marks, installs the strategy and then defers flushes; destruction ends the
 * deferral first and releases the lock last. Commit checks what was read before it runs the
 * strategy and, with sync on, flushes. The write-copy strategy works on the same component list
 * but sends changed pages through a TransactionLog.
 */
#include "vexelon/VqkFF/TransactionGuard.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/Log.h"
#include "platform/FileAccess.h"
#include "vexelon/VqkFF/StudyFileErrors.h"
#include "vexelon/VqkFF/TransactionLog.h"
#include "vexelon/VqkFF/VqkFF.h"

TransactionGuard::TransactionGuard(VqkFF& file, int sync) : lock_(nullptr), committed_(false), sync_(sync != 0) {
  iFileLock& lock = file.GetFileLock();
  if (lock.acquire() != 0) {
    CALPENO_LOG_ID(1814, LM_ERROR,
                   "TransactionGuard::TransactionGuard: Could not acquire the lock on file %s. OS Error: %m.\n",
                   file.path().c_str());
    throw OSError("Could not acquire lock:", LockRefusedOn(file.path().c_str()).c_str(), __FILE__, __LINE__);
  }
  lock_ = &lock;
  try {
    file.FileReference()->NoteChangeMarks();
  } catch (...) {
    // The destructor does not run when a constructor throws, so the lock has to be given back
    // here.
    lock_->release();
    throw;
  }
  Init(0);
  DeferFlushes(file.FileReference());
}

TransactionGuard::TransactionGuard(const VqkComponentPtr& component, int sync)
    : lock_(nullptr), committed_(false), sync_(sync != 0) {
  if (!component.get()) throw TransactionError("Null component", nullptr, __FILE__, __LINE__);
  VqkComponentPtr held = component;
  iFileLock& lock = held->FileLock();
  if (lock.acquire() != 0) {
    CALPENO_LOG_ID(1812, LM_ERROR,
                   "TransactionGuard::TransactionGuard: Could not acquire the lock on component in file %s. OS "
                   "Error: %m.\n",
                   held->FilePath().c_str());
    throw OSError("Could not acquire lock:", LockRefusedOn(held->FilePath().c_str()).c_str(), __FILE__, __LINE__);
  }
  lock_ = &lock;
  try {
    held->FileReference()->NoteChangeMarks();
    Init(0);
    DeferFlushes(held->FileReference());
    Add(component);
  } catch (...) {
    // Add can fail after the deferral has begun, and no destructor will end it, so it is ended
    // here while the lock is still held.
    if (deferred_.get()) deferred_->DeferFlushes(false);
    lock_->release();
    throw;
  }
}

TransactionGuard::~TransactionGuard() {
  if (!committed_ && !components_.empty())
    CALPENO_LOG_ID(1816, LM_WARNING,
                   "TransactionGuard::~TransactionGuard: A %s transaction on file %s was not commited.\n",
                   strategy_->Name(), components_.front().second->FilePath().c_str());
  // The file may still report deferred flushes after this guard's own request ends; the flush is
  // then left for later. A failed flush is only logged, because an exception leaving a destructor
  // would end the program.
  if (deferred_.get()) {
    deferred_->DeferFlushes(false);
    // Changes the scope made and no Commit flushed still become durable.
    if (!deferred_->DeferringFlushes() && deferred_->Unflushed() && !deferred_->Flush())
      CALPENO_LOG(LM_CRITICAL, "TransactionGuard::~TransactionGuard: flush of file %s failed. OS Error: %m.\n",
                  deferred_->Path().c_str());
  }
  if (sync_ && !components_.empty()) components_.front().second->TouchFile();
  for (auto& held : components_) {
    strategy_->ExitTxn(held.second);
    held.second->inTransaction(held.first);
  }
  components_.clear();  // components go while the lock is still held
  strategy_.reset();
  if (lock_) lock_->release();
}

// With sync off, or without an open file, deferred_ stays empty, and Commit and the destructor
// skip their work on it.
void TransactionGuard::DeferFlushes(const FileRefPtr& file) {
  if (!sync_ || !file.get() || !file->IsOpen()) return;
  deferred_ = file;
  deferred_->DeferFlushes(true);
}

void TransactionGuard::Init(int) {
  strategy_.reset(new DirectAccess);
  committed_ = true;
}

void TransactionGuard::Add(const VqkComponentPtr& component) {
  if (!component.get()) throw TransactionError("Null component", nullptr, __FILE__, __LINE__);
  // Held already: the same object (its mapping is its own). Compared
  // without touching the mapping, which a component read but not mapped
  // does not have yet, and which MappedRegion would take for a write.
  for (const auto& held : components_)
    if (held.second.get() == component.get()) return;
  VqkComponentPtr joined = component;
  joined->inTransaction(true);
  components_.push_back(std::make_pair(true, joined));
  strategy_->EnterTxn(components_.back().second);
}

int TransactionGuard::Commit() {
  // What the scope read through a component's mapping counts only while
  // its file still backs it and no other program wrote the file meanwhile
  // (`cp` over it): either raises BadFile.
  for (auto& held : components_) held.second->CheckRead();
  const int rc = strategy_->CommitTxn(components_);
  // The file can hold unflushed changes even when no component joined the guard, so an empty list
  // alone does not rule out a flush.
  if (sync_ && rc == 0 && (!components_.empty() || (deferred_.get() && deferred_->Unflushed()))) {
    std::vector<FileRef*> files;
    if (deferred_.get()) files.push_back(deferred_.get());
    for (auto& held : components_) {
      // Every component is staged before the first flush, and each file is listed once: three
      // components in one file give three Stage calls and one Flush.
      held.second->Stage();
      FileRef* file = held.second->FileReference().get();
      if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
    }
    for (FileRef* file : files) {
      if (file->Flush()) continue;
      CALPENO_LOG_ID(1810, LM_CRITICAL, "VqkComponent::Sync: Sync failed for file: %s component %s. OS Error %m.\n",
                     file->Path().c_str(), "");
      throw FileWriteError("VqkComponent::Sync: Sync failed");
    }
  }
  committed_ = true;
  return rc;
}

void TransactionGuard::Components(std::vector<VqkComponentPtr>& out) const {
  for (const auto& held : components_) out.push_back(held.second);
}

// --- write-copy strategy ---

void WriteCopyTransaction::EnterTxn(VqkComponentPtr& component) {
  if (component->protect(MemMap::PAGE_WRITECOPY) != 0)
    throw TransactionError("Could not protect component in ", component->FilePath().c_str(), __FILE__, __LINE__);
}

void WriteCopyTransaction::ExitTxn(VqkComponentPtr& component) { component->protect(MemMap::PAGE_READWRITE); }

// Works in two passes: it first compares mapped memory with the file to find what changed, then
// writes only those runs through the log. A read failure in the first pass therefore leaves this
// transaction's changes out of the file.
int WriteCopyTransaction::CommitTxn(TransactionComponents& components) {
  if (components.empty()) return -1;
  const ACE_CString path = components.front().second->FilePath();
  struct Run {
    uint64_t fileOffset;
    const uint8_t* bytes;
    uint32_t length;
  };
  struct Region {
    const uint8_t* memory;
    uint64_t fileOffset;
    uint32_t length;
  };
  std::vector<Region> regions;
  for (const auto& held : components) {
    const VqkComponentPtr& c = held.second;
    // The used size is held between 0 and the allocated size. The region starts at the header, 284
    // bytes before the data, so an Id() of 1000 with 100 used bytes gives file offset 716 and
    // length 384.
    const long used = c->UsedSize() < 0 ? 0 : std::min(c->UsedSize(), c->AllocatedSize());
    const uint64_t offset = c->Id() - 284;
    const uint64_t length = static_cast<uint64_t>(used) + 284;
    // Checking the end of the region, not just its start, also keeps the cast of the length to 32
    // bits lossless.
    if (offset + length > 0x7FFFFFFFull)
      throw TransactionError("Write copy region beyond 2 GiB in ", path.c_str(), __FILE__, __LINE__);
    regions.push_back({reinterpret_cast<const uint8_t*>(&c->Header()), offset, static_cast<uint32_t>(length)});
  }
  {
    // A complete log left by an earlier run goes into the file first.
    TransactionLog earlier(path.c_str());
    // This must precede the dry run, which would otherwise compare against bytes the old log is
    // about to replace. The enclosing block ends the object, and its hold on the side file, before
    // the new log uses the same path.
    if (earlier.State() == 1) {
      earlier.Replay();
      for (auto& held : components) held.second->FileReference()->ForgetLength();
    }
  }
  // Dry run: the pages of each region that differ from the file.
  const int fd = Platform::OpenFile(path.c_str(), Platform::OpenMode::ReadOnly);
  if (fd < 0) throw TransactionError("Could not read ", path.c_str(), __FILE__, __LINE__);
  std::vector<Run> runs;
  uint64_t total = 0;
  std::vector<uint8_t> onDisk;
  const size_t page = Platform::PageSize();
  for (const Region& r : regions) {
    onDisk.resize(r.length);
    if (!Platform::ReadAt(fd, onDisk.data(), r.length, r.fileOffset)) {
      Platform::CloseFile(fd);
      throw TransactionError("Could not read ", path.c_str(), __FILE__, __LINE__);
    }
    size_t at = 0;
    while (at < r.length) {
      // Chunks follow page boundaries in memory, not in the file. With 4096-byte pages, a region
      // of 5000 bytes starting 716 bytes into a page is compared as 3380 and then 1620 bytes. An
      // address on a boundary yields a whole page, never 0, so the loop always advances.
      const size_t toPage = page - (reinterpret_cast<uintptr_t>(r.memory + at) % page);
      const size_t n = std::min<size_t>(toPage, r.length - at);
      if (std::memcmp(r.memory + at, onDisk.data() + at, n) != 0) {
        // A changed chunk that begins where the last run ends in memory extends that run, so
        // neighbouring changed pages share one log block.
        if (!runs.empty() && runs.back().bytes + runs.back().length == r.memory + at)
          runs.back().length += static_cast<uint32_t>(n);
        else
          runs.push_back({r.fileOffset + at, r.memory + at, static_cast<uint32_t>(n)});
        total += n;
      }
      at += n;
    }
  }
  Platform::CloseFile(fd);
  TransactionLog log(path.c_str());
  // The byte count has 1024 to spare and the block headers are added by the callee, so Add
  // normally has no need to grow the pool.
  log.SetInitialPoolSize(static_cast<uint32_t>(total + 1024), static_cast<uint32_t>(runs.size()));
  for (const Run& run : runs) log.Add(run.bytes, run.fileOffset, static_cast<int32_t>(run.length));
  // Without changes no side file is created, since only Add creates it. The log must be complete
  // before the replay touches the study file, so that an interrupted replay can be repeated from
  // it.
  if (!runs.empty()) {
    log.Commit();
    log.Replay();
    for (auto& held : components) held.second->FileReference()->ForgetLength();
  }
  return 0;
}
