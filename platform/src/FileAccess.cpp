#include "platform/FileAccess.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/BusGuard.h"
#include "platform/DurabilitySeam.h"
#include "platform/src/PowerLossModel.h"

namespace Platform {

#ifdef CALPENO_DURABILITY_SEAM
namespace {

// The power-loss model of the durability seam. A disk's cache loses what no
// flush covered, so in power-loss mode every write, length change and
// write-back of a private mapping is recorded as unflushed until a flush
// covers it: per file (device and inode), the length the file had at its
// last flush and, block by block, the bytes each touched block held then.
// SyncFileData covers the whole file, a mapping's Sync its range. When the
// seam stops the process (CutPower), the recorded blocks are put back and
// the length restored, or, with a cut seed, each block and the length keep
// their new state or lose it as the seed decides (a cut in the middle of
// a flush). The file itself always shows what the process wrote, so the
// process reads its own writes as it would without the model.
//
// Names change in folders too: a name made, or moved by a rename, is on
// disk only once its folder (both folders, for a move between two) is
// flushed. The record keeps these changes in order; a cut undoes those not
// yet flushed, last first (with a cut seed, a seeded number of the oldest
// stay, as a journal keeps a prefix), and a rename over an existing name
// brings that file back: the record keeps it under a link of its own until
// the rename is flushed.
// The unit a cut keeps or loses: a page of the cache (4 KiB) unless a test
// asks for the sectors of a disk (SetPowerCutBlockSize).
uint64_t cutBlock = 4096;

using FileKey = std::pair<uint64_t, uint64_t>;  // device, inode

struct UnflushedFile {
  int fd = -1;  // our own handle, for the cut
  uint64_t flushedLength = 0;
  std::map<uint64_t, std::vector<uint8_t>> flushedBlocks;  // block -> bytes at the last flush (to flushedLength)
  bool madeNew = false;  // made since the last flush: every byte past flushedLength is unflushed
};

struct FolderChange {
  int fromFolder = -1;  // our own handles; fromFolder -1: the name was made
  int toFolder = -1;
  std::string from, to;
  std::string kept;              // in toFolder: what `to` named before, or empty
  bool removed = false;          // `to` was removed; `kept` holds the file meanwhile
  std::set<FileKey> unflushed;  // the folders still to flush
};

struct PowerLossRecord {
  std::mutex mutex;
  std::map<FileKey, UnflushedFile> files;
  std::vector<FolderChange> folderChanges;  // oldest first
  unsigned keptCount = 0;
};

PowerLossRecord& Record() {
  static PowerLossRecord* record = new PowerLossRecord;  // never destroyed: the cut runs at exit
  return *record;
}

UnflushedFile* RecordedFile(int fd, std::pair<uint64_t, uint64_t>* key = nullptr) {
  uint64_t device = 0, inode = 0;
  if (!FileIdentity(fd, device, inode)) return nullptr;
  PowerLossRecord& r = Record();
  auto found = r.files.find(std::make_pair(device, inode));
  if (key) *key = std::make_pair(device, inode);
  if (found != r.files.end()) return &found->second;
  uint64_t length = 0;
  if (!FileLength(fd, length)) return nullptr;
  UnflushedFile& file = r.files[std::make_pair(device, inode)];
  file.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  file.flushedLength = length;
  return &file;
}

// Notes the blocks of [offset, offset + length) before they change.
void NoteUnflushed(int fd, uint64_t offset, uint64_t length) {
  if (!DurabilitySeam::PowerLossMode() || length == 0) return;
  std::lock_guard<std::mutex> lock(Record().mutex);
  UnflushedFile* file = RecordedFile(fd);
  if (!file) return;
  for (uint64_t b = offset / cutBlock; b <= (offset + length - 1) / cutBlock; ++b) {
    if (file->flushedBlocks.count(b)) continue;
    std::vector<uint8_t>& bytes = file->flushedBlocks[b];
    const uint64_t start = b * cutBlock;
    if (start >= file->flushedLength) continue;  // past the flushed end: nothing was there
    bytes.resize(static_cast<size_t>(std::min(cutBlock, file->flushedLength - start)));
    // Untouched since the last flush, so the file still holds what was flushed.
    uint64_t now = 0;
    FileLength(fd, now);
    const size_t there = start >= now ? 0 : static_cast<size_t>(std::min<uint64_t>(bytes.size(), now - start));
    if (there && ::pread(fd, bytes.data(), there, static_cast<off_t>(start)) != static_cast<ssize_t>(there))
      std::fill(bytes.begin(), bytes.end(), 0);
  }
}

void NoteLength(int fd, uint64_t length) {
  if (!DurabilitySeam::PowerLossMode()) return;
  uint64_t now = 0;
  if (!FileLength(fd, now) || length >= now) {
    std::lock_guard<std::mutex> lock(Record().mutex);
    RecordedFile(fd);
    return;
  }
  NoteUnflushed(fd, length, now - length);  // a cut keeps what lay past the new end
}

void NoteFlushed(int fd) {
  if (!DurabilitySeam::PowerLossMode()) return;
  std::lock_guard<std::mutex> lock(Record().mutex);
  uint64_t device = 0, inode = 0;
  if (!FileIdentity(fd, device, inode)) return;
  auto found = Record().files.find(std::make_pair(device, inode));
  if (found == Record().files.end()) return;
  CloseFile(found->second.fd);
  Record().files.erase(found);
}

// [offset, offset + length) of the file is on disk as it stands now.
void NoteRangeFlushed(int fd, uint64_t offset, uint64_t length) {
  if (!DurabilitySeam::PowerLossMode() || length == 0) return;
  std::lock_guard<std::mutex> lock(Record().mutex);
  uint64_t device = 0, inode = 0;
  if (!FileIdentity(fd, device, inode)) return;
  auto found = Record().files.find(std::make_pair(device, inode));
  if (found == Record().files.end()) return;
  UnflushedFile& file = found->second;
  const uint64_t end = std::min(offset + length, file.flushedLength);
  for (uint64_t at = offset; at < end;) {
    const uint64_t b = at / cutBlock;
    const uint64_t upTo = std::min(end, (b + 1) * cutBlock);
    auto block = file.flushedBlocks.find(b);
    if (block != file.flushedBlocks.end()) {
      const uint64_t from = at - b * cutBlock;
      if (::pread(fd, block->second.data() + from, upTo - at, static_cast<off_t>(at)) != static_cast<ssize_t>(upTo - at))
        return;
    }
    at = upTo;
  }
}

// The system's fsync or fdatasync (or whatever stands in for it in front of
// this library, such as a sanitizer's), past the ones below that tell the
// model: the cut itself must not note what it flushes.
int RealSync(int fd, bool dataOnly) {
  using SyncCall = int (*)(int);
  static const SyncCall fsyncCall = reinterpret_cast<SyncCall>(::dlsym(RTLD_DEFAULT, "fsync"));
  static const SyncCall fdatasyncCall = reinterpret_cast<SyncCall>(::dlsym(RTLD_DEFAULT, "fdatasync"));
  const SyncCall call = dataOnly ? fdatasyncCall : fsyncCall;
  if (call) return call(fd);
  return static_cast<int>(::syscall(dataOnly ? SYS_fdatasync : SYS_fsync, fd));
}

unsigned& CutSeed() {
  static unsigned seed = 0;
  return seed;
}

}  // namespace

namespace DurabilitySeam {

void SetPowerCutSeed(unsigned seed) { CutSeed() = seed; }

void SetPowerCutBlockSize(uint64_t size) { cutBlock = size; }

void NoteWrittenElsewhere(const char* path, uint64_t offset, const void* durable, size_t length) {
  if (!PowerLossMode() || length == 0) return;
  const int fd = ::open(path, O_RDWR | O_CLOEXEC);  // the cut writes through a copy of it
  if (fd < 0) return;
  {
    std::lock_guard<std::mutex> lock(Record().mutex);
    UnflushedFile* file = RecordedFile(fd);
    const uint8_t* bytes = static_cast<const uint8_t*>(durable);
    for (uint64_t b = offset / cutBlock; file && b * cutBlock < offset + length; ++b) {
      const uint64_t start = b * cutBlock;
      if (start < offset || start + cutBlock > offset + length || file->flushedBlocks.count(b)) continue;
      file->flushedBlocks[b].assign(bytes + (start - offset), bytes + (start - offset) + cutBlock);
    }
  }
  ::close(fd);
}

// The process stops here as power would: what no flush covered is lost
// (all of it, or a seeded choice of blocks and the length).
void CutPower() {
  PowerLossRecord& r = Record();
  if (!r.mutex.try_lock()) return;  // a writer stopped inside the record: nothing to trust
  std::mt19937 keep(CutSeed());
  for (auto& entry : r.files) {
    UnflushedFile& file = entry.second;
    if (file.fd < 0) continue;
    uint64_t now = 0;
    if (!FileLength(file.fd, now)) continue;
    const bool keepLength = CutSeed() != 0 && (keep() & 1);
    const uint64_t length = keepLength ? now : file.flushedLength;
    if (length != now && ::ftruncate(file.fd, static_cast<off_t>(length)) != 0) continue;
    for (const auto& block : file.flushedBlocks) {
      if (CutSeed() != 0 && (keep() & 1)) continue;
      const uint64_t start = block.first * cutBlock;
      if (start >= length) continue;
      std::vector<uint8_t> bytes(block.second);
      bytes.resize(static_cast<size_t>(std::min(cutBlock, length - start)), 0);
      if (::pwrite(file.fd, bytes.data(), bytes.size(), static_cast<off_t>(start)) != static_cast<ssize_t>(bytes.size()))
        continue;
    }
    // A new file's blocks were written by any means, noted or not.
    for (uint64_t b = file.flushedLength / cutBlock; file.madeNew && b * cutBlock < length; ++b) {
      if (file.flushedBlocks.count(b) || (keep() & 1)) continue;
      const uint64_t start = std::max(b * cutBlock, file.flushedLength);
      const std::vector<uint8_t> zeros(static_cast<size_t>(std::min((b + 1) * cutBlock, length) - start), 0);
      if (::pwrite(file.fd, zeros.data(), zeros.size(), static_cast<off_t>(start)) != static_cast<ssize_t>(zeros.size()))
        continue;
    }
    RealSync(file.fd, true);
  }
  std::vector<FolderChange>& changes = r.folderChanges;
  const size_t stay = CutSeed() != 0 ? keep() % (changes.size() + 1) : 0;
  for (size_t i = 0; i < stay; ++i)
    if (!changes[i].kept.empty()) ::unlinkat(changes[i].toFolder, changes[i].kept.c_str(), 0);
  for (size_t i = changes.size(); i > stay; --i) {
    const FolderChange& change = changes[i - 1];
    if (change.removed) {
      ::renameat(change.toFolder, change.kept.c_str(), change.toFolder, change.to.c_str());
      continue;
    }
    if (change.fromFolder < 0) {
      ::unlinkat(change.toFolder, change.to.c_str(), 0);
      continue;
    }
    ::renameat(change.toFolder, change.to.c_str(), change.fromFolder, change.from.c_str());
    if (!change.kept.empty()) ::renameat(change.toFolder, change.kept.c_str(), change.toFolder, change.to.c_str());
  }
  for (const FolderChange& change : changes) {
    RealSync(change.toFolder, false);
    if (change.fromFolder >= 0) RealSync(change.fromFolder, false);
  }
}

}  // namespace DurabilitySeam

namespace {

bool KeyOf(int fd, FileKey& key) { return FileIdentity(fd, key.first, key.second); }

// A handle of our own on a folder, one that can be flushed.
int OwnFolderHandle(int folder) { return ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

void Forget(const FolderChange& change) {
  CloseFile(change.toFolder);
  CloseFile(change.fromFolder);
}

}  // namespace

namespace PowerLoss {

void BeforeFlush() {
  if (DurabilitySeam::PowerLossMode()) DurabilitySeam::Reached("Platform::SyncFileData.before");
}

void NoteNewFile(int fd) {
  if (!DurabilitySeam::PowerLossMode()) return;
  std::lock_guard<std::mutex> lock(Record().mutex);
  if (UnflushedFile* file = RecordedFile(fd)) {
    file->flushedLength = 0;
    file->madeNew = true;
  }
}

void NoteEntryMade(int folder, const std::string& name) {
  if (!DurabilitySeam::PowerLossMode()) return;
  FolderChange change;
  FileKey key;
  if (!KeyOf(folder, key) || (change.toFolder = OwnFolderHandle(folder)) < 0) return;
  change.to = name;
  change.unflushed.insert(key);
  std::lock_guard<std::mutex> lock(Record().mutex);
  Record().folderChanges.push_back(std::move(change));
}

bool Rename(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
  FolderChange change;
  FileKey fromKey, toKey;
  const bool recorded = DurabilitySeam::PowerLossMode() && KeyOf(fromFolder, fromKey) && KeyOf(toFolder, toKey) &&
                        (change.fromFolder = OwnFolderHandle(fromFolder)) >= 0 &&
                        (change.toFolder = OwnFolderHandle(toFolder)) >= 0;
  std::unique_lock<std::mutex> lock(Record().mutex, std::defer_lock);
  if (recorded) {
    lock.lock();
    const std::string kept = to + ".cut-kept." + std::to_string(++Record().keptCount);
    if (::linkat(toFolder, to.c_str(), toFolder, kept.c_str(), 0) == 0) change.kept = kept;
  }
  if (::renameat(fromFolder, from.c_str(), toFolder, to.c_str()) != 0) {
    const int error = errno;
    if (!change.kept.empty()) ::unlinkat(toFolder, change.kept.c_str(), 0);
    Forget(change);
    errno = error;
    return false;
  }
  if (!recorded) {
    Forget(change);
    return true;
  }
  change.from = from;
  change.to = to;
  change.unflushed = {fromKey, toKey};
  Record().folderChanges.push_back(std::move(change));
  return true;
}

bool Remove(int folder, const std::string& name) {
  FolderChange change;
  FileKey key;
  const bool recorded =
      DurabilitySeam::PowerLossMode() && KeyOf(folder, key) && (change.toFolder = OwnFolderHandle(folder)) >= 0;
  std::unique_lock<std::mutex> lock(Record().mutex, std::defer_lock);
  if (recorded) {
    lock.lock();
    const std::string kept = name + ".cut-kept." + std::to_string(++Record().keptCount);
    if (::linkat(folder, name.c_str(), folder, kept.c_str(), 0) == 0) change.kept = kept;
  }
  if (::unlinkat(folder, name.c_str(), 0) != 0) {
    const int error = errno;
    if (!change.kept.empty()) ::unlinkat(folder, change.kept.c_str(), 0);
    Forget(change);
    errno = error;
    return false;
  }
  if (change.kept.empty()) {
    Forget(change);
    return true;
  }
  change.to = name;
  change.removed = true;
  change.unflushed = {key};
  Record().folderChanges.push_back(std::move(change));
  return true;
}

// A folder's names as they stand are on disk.
void NoteFolderFlushed(int folder) {
  FileKey key;
  if (!KeyOf(folder, key)) return;
  std::lock_guard<std::mutex> lock(Record().mutex);
  std::vector<FolderChange>& changes = Record().folderChanges;
  for (auto change = changes.begin(); change != changes.end();) {
    change->unflushed.erase(key);
    if (!change->unflushed.empty()) {
      ++change;
      continue;
    }
    if (!change->kept.empty()) ::unlinkat(change->toFolder, change->kept.c_str(), 0);
    Forget(*change);
    change = changes.erase(change);
  }
}

// What the system just flushed (fsync or fdatasync answered 0) is on disk.
void NoteSynced(int fd) {
  if (!DurabilitySeam::PowerLossMode()) return;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return;
  if (S_ISDIR(status.st_mode)) {
    NoteFolderFlushed(fd);
  } else {
    NoteFlushed(fd);
  }
}

}  // namespace PowerLoss
}  // namespace Platform

// The model learns of a flush from the flush itself, never from the code
// that asked for it: this library's calls of fsync and fdatasync come here
// (hidden definitions, in front of the system's for this library alone),
// and only what the system flushed is noted. A flush that some code only
// claims to have made loses its data in a cut, as it would on a disk.
extern "C" __attribute__((visibility("hidden"))) int fsync(int fd) {
  const int rc = Platform::RealSync(fd, false);
  if (rc == 0) Platform::PowerLoss::NoteSynced(fd);
  return rc;
}

extern "C" __attribute__((visibility("hidden"))) int fdatasync(int fd) {
  const int rc = Platform::RealSync(fd, true);
  if (rc == 0) Platform::PowerLoss::NoteSynced(fd);
  return rc;
}

namespace Platform {

#define CALPENO_NOTE_UNFLUSHED(fd, offset, length) NoteUnflushed(fd, offset, length)
#define CALPENO_NOTE_LENGTH(fd, length) NoteLength(fd, length)
#define CALPENO_NOTE_RANGE_FLUSHED(fd, offset, length) NoteRangeFlushed(fd, offset, length)
// A flush is where a power cut may catch the disk half-way.
#define CALPENO_BEFORE_FLUSH()                                                                    \
  do {                                                                                          \
    if (DurabilitySeam::PowerLossMode()) DurabilitySeam::Reached("Platform::SyncFileData.before"); \
  } while (0)
#else
namespace PowerLoss {
void BeforeFlush() {}
void NoteNewFile(int) {}
void NoteEntryMade(int, const std::string&) {}
bool Rename(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
  return ::renameat(fromFolder, from.c_str(), toFolder, to.c_str()) == 0;
}
bool Remove(int folder, const std::string& name) { return ::unlinkat(folder, name.c_str(), 0) == 0; }
}  // namespace PowerLoss

#define CALPENO_NOTE_UNFLUSHED(fd, offset, length) ((void)0)
#define CALPENO_NOTE_LENGTH(fd, length) ((void)0)
#define CALPENO_NOTE_RANGE_FLUSHED(fd, offset, length) ((void)0)
#define CALPENO_BEFORE_FLUSH() ((void)0)
#endif

bool IsReadWriteMode(int modeFlags) { return (modeFlags & ~OpenMode::Create) == OpenMode::ReadWrite; }

int NativeOpenFlags(int modeFlags) {
  int flags = O_CLOEXEC;
  switch (modeFlags & ~OpenMode::Create) {
    case OpenMode::ReadOnly:
      flags |= O_RDONLY;
      break;
    case OpenMode::ReadWrite:
      flags |= O_RDWR;
      break;
    default:
      return -1;
  }
  if (modeFlags & OpenMode::Create) flags |= O_CREAT;
  return flags;
}

int OpenFile(const char* path, int modeFlags) {
  const int flags = NativeOpenFlags(modeFlags);
  if (flags < 0 || !path) {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do {
    fd = ::open(path, flags, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void CloseFile(int fd) {
  if (fd >= 0) ::close(fd);
}

namespace {

// The descriptors waiting for CloseFileLater's thread, which runs while
// any wait and ends when none is left.
struct LaterCloses {
  static constexpr size_t kWaitingAtMost = 256;
  std::mutex lock;
  std::vector<int> waiting;
  bool running = false;
};

// The process this library was loaded in: a child forked from it (and not
// executed anew) starts no thread of its own for later closes, as one
// forked from a process with threads must not.
const pid_t kLoadedIn = ::getpid();

LaterCloses& Later() {
  static LaterCloses* later = new LaterCloses;  // used until the process ends
  return *later;
}

void CloseWaiting() {
  LaterCloses& later = Later();
  std::unique_lock<std::mutex> guard(later.lock);
  while (!later.waiting.empty()) {
    std::vector<int> now;
    now.swap(later.waiting);
    guard.unlock();
    for (int fd : now) ::close(fd);
    guard.lock();
  }
  later.running = false;
}

}  // namespace

void CloseFileLater(int fd) {
  if (fd < 0) return;
  LaterCloses& later = Later();
  {
    // A child forked while the lock was held would wait for it forever.
    std::unique_lock<std::mutex> guard(later.lock, std::try_to_lock);
    if (guard.owns_lock() && later.waiting.size() < LaterCloses::kWaitingAtMost && ::getpid() == kLoadedIn) {
      later.waiting.push_back(fd);
      if (later.running) return;
      try {
        std::thread(CloseWaiting).detach();
        later.running = true;
        return;
      } catch (const std::exception&) {
        later.waiting.pop_back();
      }
    }
  }
  ::close(fd);
}

// Asks for the size alone: a question about the file's times would make
// the kernel stamp the next write with a finer time, and that changed
// inode would be written by the next SyncFileData as well as the data.
bool FileLength(int fd, uint64_t& length) {
  struct statx st;
  if (fd < 0 || ::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE, &st) != 0) {
    if (fd < 0) errno = EBADF;
    return false;
  }
  length = static_cast<uint64_t>(st.stx_size);
  return true;
}

bool SetFileLength(int fd, uint64_t length) { return ResizeFile(fd, length) && SyncFileData(fd); }

bool ResizeFile(int fd, uint64_t length) {
  if (length > static_cast<uint64_t>(INT64_MAX)) {
    errno = EFBIG;
    return false;
  }
  CALPENO_NOTE_LENGTH(fd, length);
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool WriteZeros(int fd, uint64_t offset, uint64_t length) {
  if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX) - offset) {
    errno = EFBIG;
    return false;
  }
  static const char zeros[256 * 1024] = {};
  while (length > 0) {
    const size_t n = length < sizeof zeros ? static_cast<size_t>(length) : sizeof zeros;
    if (!WriteAt(fd, zeros, n, offset)) return false;
    offset += n;
    length -= n;
  }
  return true;
}

namespace {

// Moves all `length` bytes with pread or pwrite, going on after short
// transfers and interruptions; a transfer of nothing fails with EIO.
template <class Buffer, class Transfer>
bool TransferAll(int fd, Buffer* buffer, size_t length, uint64_t offset, Transfer transfer) {
  while (length > 0) {
    const ssize_t n = transfer(fd, buffer, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    buffer += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

bool ReadAt(int fd, void* buffer, size_t length, uint64_t offset) {
  return TransferAll(fd, static_cast<uint8_t*>(buffer), length, offset, ::pread);
}

int CreateUnnamedFile(const char* folder) {
  int fd;
  do {
    fd = ::open(folder, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  // A kernel without O_TMPFILE sees only its O_DIRECTORY bit and answers EISDIR.
  if (fd < 0 && errno == EISDIR) errno = EOPNOTSUPP;
  return fd;
}

bool AvailableBytes(int fd, uint64_t& bytes) {
  struct statvfs fs {};
  if (::fstatvfs(fd, &fs) != 0) return false;
  bytes = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
  return true;
}

bool WriteAt(int fd, const void* buffer, size_t length, uint64_t offset) {
  CALPENO_NOTE_UNFLUSHED(fd, offset, length);
  return TransferAll(fd, static_cast<const uint8_t*>(buffer), length, offset, ::pwrite);
}

bool TouchFile(int fd) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  return ::futimens(fd, times) == 0;
}

bool FileIdentity(int fd, uint64_t& device, uint64_t& inode) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  device = static_cast<uint64_t>(st.st_dev);
  inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

namespace {
constexpr uint64_t kFuseMagic = 0x65735546;
}  // namespace

bool FileVersionOf(int fd, FileVersion& version) {
  struct statx st;
  if (fd < 0 || ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &st) != 0) return false;
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  version.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  version.inode = st.stx_ino;
  // Kernels before 5.8 give no mount number: the mount then counts as
  // unknown, and the file as one whose times prove nothing.
  const bool mountKnown = (st.stx_mask & STATX_MNT_ID) != 0;
  version.mount = mountKnown ? st.stx_mnt_id : 0;
  version.modified = int64_t(st.stx_mtime.tv_sec) * 1000000000 + st.stx_mtime.tv_nsec;
  version.changed = int64_t(st.stx_ctime.tv_sec) * 1000000000 + st.stx_ctime.tv_nsec;
  switch (static_cast<uint64_t>(fs.f_type)) {
    case 0x9660:      // ISO 9660
    case 0x15013346:  // UDF
    case 0x4d44:      // FAT
    case 0x2011BAB0:  // exFAT
    case 0x5346544e:  // NTFS
    case kFuseMagic:
      version.fromMedium = true;
      break;
    default:
      version.fromMedium = !mountKnown;
  }
  version.readOnlyMount = (fs.f_flags & ST_RDONLY) != 0 && static_cast<uint64_t>(fs.f_type) != kFuseMagic;
  return true;
}

bool FileLengthAndModified(int fd, FileChangeMarks& marks) {
  struct statx st;
  if (fd < 0 || ::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_NLINK, &st) != 0) {
    if (fd < 0) errno = EBADF;
    return false;
  }
  marks.length = static_cast<uint64_t>(st.stx_size);
  marks.modified = int64_t(st.stx_mtime.tv_sec) * 1000000000 + st.stx_mtime.tv_nsec;
  marks.changed = int64_t(st.stx_ctime.tv_sec) * 1000000000 + st.stx_ctime.tv_nsec;
  marks.links = st.stx_nlink;
  return true;
}

bool PathVersionOf(const char* path, FileVersion& version) {
  // Both facts are read through one open of the path, so that they are of
  // one file even while the path is replaced.
  int fd;
  do {
    fd = ::open(path, O_PATH | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  const bool read = FileVersionOf(fd, version);
  const int error = errno;
  ::close(fd);
  errno = error;
  return read;
}

bool SyncFileData(int fd) {
  CALPENO_BEFORE_FLUSH();
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

uint32_t LogicalBlockSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return 512;
  const std::string device =
      "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  for (const char* queue : {"/queue/logical_block_size", "/../queue/logical_block_size"}) {
    const int in = ::open((device + queue).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) continue;
    char text[16] = {};
    const ssize_t n = ::read(in, text, sizeof text - 1);
    ::close(in);
    const unsigned long size = n > 0 ? std::strtoul(text, nullptr, 10) : 0;
    if (size >= 512 && size <= 65536 && (size & (size - 1)) == 0) return static_cast<uint32_t>(size);
  }
  return 512;
}

size_t PageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

size_t AllocationGranularity() { return PageSize(); }

namespace {

int ByteLock(int fd, uint64_t offset, short type, bool wait) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = 1;
  lock.l_pid = 0;  // must be 0 for open-file-description locks
  int rc;
  do {
    rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR && wait);
  return rc == 0 ? 0 : -1;
}

int FirstByteLock(int fd, short type, bool wait) { return ByteLock(fd, 0, type, wait); }

}  // namespace

int LockFileByte(int fd, uint64_t offset, bool wait, bool exclusive) {
  return ByteLock(fd, offset, exclusive ? F_WRLCK : F_RDLCK, wait);
}
int UnlockFileByte(int fd, uint64_t offset) { return ByteLock(fd, offset, F_UNLCK, false); }

int LockFirstByte(int fd, bool wait) {
  const int access = ::fcntl(fd, F_GETFL);
  if (access < 0) return -1;
  return FirstByteLock(fd, (access & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK, wait);
}
int LockFirstByte(int fd, bool wait, bool exclusive) { return FirstByteLock(fd, exclusive ? F_WRLCK : F_RDLCK, wait); }
bool OpenForWriting(int fd) {
  const int access = ::fcntl(fd, F_GETFL);
  return access >= 0 && (access & O_ACCMODE) != O_RDONLY;
}
int UnlockFirstByte(int fd) { return FirstByteLock(fd, F_UNLCK, false); }

namespace {

// The open-file lock a "lock:" line of an open file's information names,
// when it is one of `file` ("<major>:<minor>:<inode>"):
// "lock:\t1: OFDLCK ADVISORY  WRITE -1 fe:00:1234 0 EOF".
bool LockOf(const std::string& line, const std::string& file, FileLockHolder& lock) {
  std::istringstream fields(line);
  std::string tag, number, kind, advice, mode, pid, on, start, end;
  fields >> tag >> number >> kind >> advice >> mode >> pid >> on >> start >> end;
  if (tag != "lock:" || kind != "OFDLCK" || on != file) return false;
  lock.first = std::strtoull(start.c_str(), nullptr, 10);
  lock.last = end == "EOF" ? UINT64_MAX : std::strtoull(end.c_str(), nullptr, 10);
  lock.exclusive = mode == "WRITE";
  return true;
}

void AddLocksOf(const char* process, pid_t pid, const std::string& file, std::vector<FileLockHolder>& locks) {
  const std::string folder = std::string("/proc/") + process + "/fdinfo";
  DIR* fds = ::opendir(folder.c_str());
  if (!fds) return;
  while (const dirent* fd = ::readdir(fds)) {
    if (fd->d_name[0] == '.') continue;
    std::ifstream info(folder + "/" + fd->d_name);
    std::string line;
    FileLockHolder lock;
    while (std::getline(info, line))
      if (LockOf(line, file, lock)) {
        lock.pid = pid;
        lock.fd = std::atoi(fd->d_name);
        locks.push_back(lock);
      }
  }
  ::closedir(fds);
}

}  // namespace

std::vector<FileLockHolder> FileLockHolders(int fd) {
  std::vector<FileLockHolder> locks;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return locks;
  char file[64];
  std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  DIR* proc = ::opendir("/proc");
  if (!proc) return locks;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    AddLocksOf(entry->d_name, static_cast<pid_t>(pid), file, locks);
  }
  ::closedir(proc);
  return locks;
}

std::vector<pid_t> ByteLockHolders(int fd, uint64_t offset) {
  std::vector<pid_t> holders;
  for (const FileLockHolder& lock : FileLockHolders(fd))
    if (lock.first <= offset && offset <= lock.last &&
        std::find(holders.begin(), holders.end(), lock.pid) == holders.end())
      holders.push_back(lock.pid);
  return holders;
}

namespace {

// The signal of the waits' timers: delivered to the waiting thread only, it
// does nothing but end the system call it interrupts (no SA_RESTART).
int WaitTimerSignal() { return SIGRTMAX - 4; }

void OnWaitTimer(int) {}

void InstallWaitTimerHandler() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_handler = OnWaitTimer;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(WaitTimerSignal(), &action, nullptr);
  });
}

// A timer that sends the calling thread the wait signal, first after
// `firstMs` then every `everyMs`, with the signal unblocked in the thread
// meanwhile. Its end blocks the signal again, takes any instance still
// pending, deletes the timer and puts the thread's mask back.
class ThreadWaitTimer {
 public:
  ThreadWaitTimer(int firstMs, int everyMs) {
    InstallWaitTimerHandler();
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, WaitTimerSignal());
    ::pthread_sigmask(SIG_UNBLOCK, &only, &before_);
    struct sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = WaitTimerSignal();
    event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) return;
    made_ = true;
    struct itimerspec when {};
    when.it_value.tv_sec = firstMs / 1000;
    when.it_value.tv_nsec = (firstMs % 1000) * 1000000L;
    when.it_interval.tv_sec = everyMs / 1000;
    when.it_interval.tv_nsec = (everyMs % 1000) * 1000000L;
    ::timer_settime(timer_, 0, &when, nullptr);
  }
  ~ThreadWaitTimer() {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, WaitTimerSignal());
    ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
    if (made_) ::timer_delete(timer_);
    const struct timespec none {};
    while (::sigtimedwait(&only, nullptr, &none) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  ThreadWaitTimer(const ThreadWaitTimer&) = delete;
  ThreadWaitTimer& operator=(const ThreadWaitTimer&) = delete;
  bool Made() const { return made_; }

 private:
  sigset_t before_;
  timer_t timer_{};
  bool made_ = false;
};

}  // namespace

int WaitForFileByte(int fd, uint64_t offset, bool exclusive, int firstLookMs, int lookEveryMs,
                    const std::function<bool()>& goOn) {
  struct flock lock = {};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = 1;
  lock.l_pid = 0;  // must be 0 for open-file-description locks
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
  if (errno != EAGAIN && errno != EACCES && errno != EINTR) return -1;
  int failure = 0;
  {
    ThreadWaitTimer timer(std::max(firstLookMs, 1), std::max(lookEveryMs, 1));
    // No bound could be set: no wait without one.
    if (!timer.Made()) failure = errno != 0 ? errno : EAGAIN;
    // A look is due once the timer has fired since the last one; a signal
    // that came before the wait began is made up for by the next one.
    using Clock = std::chrono::steady_clock;
    auto due = Clock::now() + std::chrono::milliseconds(std::max(firstLookMs, 1));
    while (failure == 0) {
      if (::fcntl(fd, F_OFD_SETLKW, &lock) == 0) break;
      if (errno != EINTR) {
        failure = errno;
        break;
      }
      const auto now = Clock::now();
      if (now < due) continue;
      due = now + std::chrono::milliseconds(std::max(lookEveryMs, 1));
      if (!goOn()) {
        failure = ETIMEDOUT;
        break;
      }
    }
  }
  if (failure == 0) return 0;
  errno = failure;  // the timer's end may have set another
  return -1;
}

bool DiscSectorsDone(int fd, uint64_t& sectors) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || major(st.st_dev) == 0) return false;
  const std::string path =
      "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) + "/stat";
  std::ifstream in(path);
  // Reads: I/Os, merges, sectors, ticks; then the same four for writes.
  uint64_t field[7] = {};
  for (uint64_t& value : field)
    if (!(in >> value)) return false;
  sectors = field[2] + field[6];
  return true;
}

bool LockWholeFile(int fd, FileLock kind, bool wait) {
  struct flock lock = {};
  lock.l_type = kind == FileLock::Shared ? F_RDLCK : kind == FileLock::Exclusive ? F_WRLCK : F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file
  lock.l_pid = 0;  // must be 0 for open-file-description locks
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool LockFileRange(int fd, FileLock kind, uint64_t start, uint64_t length, bool wait) {
  if (start > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX) - start) {
    errno = EINVAL;
    return false;
  }
  struct flock lock = {};
  lock.l_type = kind == FileLock::Shared ? F_RDLCK : kind == FileLock::Exclusive ? F_WRLCK : F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(start);
  lock.l_len = static_cast<off_t>(length);
  lock.l_pid = 0;  // must be 0 for open-file-description locks
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

int LockedByAnotherOpenFile(int fd) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;  // conflicts with every lock another open file holds
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file
  lock.l_pid = 0;
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return -1;
  return lock.l_type == F_UNLCK ? 0 : 1;
}

namespace {

// The slow-disc test mode (DurabilitySeam::SetWriteRate): a descriptor of
// its file for each writable mapping made while the mode was on, by the
// mapping's address (which stays while it is mapped, through Remap too).
// Empty otherwise.
class SlowMappings {
 public:
  void Add(const void* base, int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    fds_[base] = fd;
    any_ = true;
  }
  void Remove(const void* base) {
    if (!any_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = fds_.find(base);
    if (it == fds_.end()) return;
    CloseFile(it->second);
    fds_.erase(it);
  }
  int Of(const void* base) {
    if (!any_) return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = fds_.find(base);
    return it == fds_.end() ? -1 : it->second;
  }

 private:
  std::mutex mutex_;
  std::map<const void*, int> fds_;
  std::atomic<bool> any_{false};
};

SlowMappings& SlowDescriptors() {
  static SlowMappings* mappings = new SlowMappings;  // mappings may outlive statics
  return *mappings;
}

}  // namespace

FileMapping::~FileMapping() { Unmap(); }

bool FileMapping::Map(int fd, uint64_t offset, size_t length, bool writable, uint64_t fileLength) {
  Unmap();
  if (length == 0 || offset > static_cast<uint64_t>(INT64_MAX) - length) {
    errno = EINVAL;
    return false;
  }
  if (fileLength == kUnknownLength && !FileLength(fd, fileLength)) return false;
  const uint64_t end = offset + length;
  if (end > fileLength) {
    if (!writable) {
      errno = ENXIO;
      return false;
    }
    if (!SetFileLength(fd, end)) return false;
  }
  const uint64_t leadIn = offset % AllocationGranularity();
  const size_t mapLength = length + static_cast<size_t>(leadIn);
  int flags = MAP_SHARED;
  int writeBackFd = -1;
#ifdef CALPENO_DURABILITY_SEAM
  if (writable && DurabilitySeam::PowerLossMode()) {
    writeBackFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (writeBackFd < 0) return false;
    flags = MAP_PRIVATE;
  }
  int slowFd = -1;
  if (writable && writeBackFd < 0 && DurabilitySeam::WriteRate() > 0) {
    slowFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (slowFd < 0) return false;
  }
#endif
  void* base = ::mmap(nullptr, mapLength, writable ? PROT_READ | PROT_WRITE : PROT_READ, flags, fd,
                      static_cast<off_t>(offset - leadIn));
  if (base == MAP_FAILED) {
    const int saved = errno;
    CloseFile(writeBackFd);
#ifdef CALPENO_DURABILITY_SEAM
    CloseFile(slowFd);
#endif
    errno = saved;
    return false;
  }
  base_ = static_cast<uint8_t*>(base);
  mappedLength_ = mapLength;
  data_ = base_ + leadIn;
  length_ = length;
  offset_ = offset;
  writable_ = writable;
  writeBackFd_ = writeBackFd;
#ifdef CALPENO_DURABILITY_SEAM
  if (slowFd >= 0) SlowDescriptors().Add(base_, slowFd);
#endif
  return true;
}

bool FileMapping::Watch() {
  if (!base_) return false;
  if (watched_ < 0) watched_ = WatchMapping(base_, mappedLength_, writable_);
  return watched_ >= 0;
}

bool FileMapping::WasCut() const { return watched_ >= 0 && MappingWasCut(watched_); }

void FileMapping::Unmap() {
  ForgetWatchedMapping(watched_);
  watched_ = -1;
  if (base_) ::munmap(base_, mappedLength_);
  CloseFile(writeBackFd_);
  if (base_) SlowDescriptors().Remove(base_);
  base_ = data_ = nullptr;
  mappedLength_ = length_ = 0;
  writeBackFd_ = -1;
  writable_ = false;
}

int FileMapping::Remap(int fd, bool copyOnWrite) {
  if (!base_ || !writable_) {
    errno = EINVAL;
    return -1;
  }
  const int flags = (copyOnWrite || writeBackFd_ >= 0 ? MAP_PRIVATE : MAP_SHARED) | MAP_FIXED;
  const uint64_t start = offset_ - static_cast<uint64_t>(data_ - base_);
  void* again = ::mmap(base_, mappedLength_, PROT_READ | PROT_WRITE, flags, fd, static_cast<off_t>(start));
  return again == MAP_FAILED ? -1 : 0;
}

namespace {

// The slow-disc test mode (DurabilitySeam::SetWriteRate): the range is
// written to the file, 64 KiB at a time at the set rate. The bytes are the
// mapping's own, so the file's content stays what it is; its modification
// time moves with each piece, as a slow disc's writer's does. Nothing to do
// without a slow descriptor.
bool WriteSlowly(int fd, const uint8_t* bytes, size_t length, uint64_t offset) {
  if (fd < 0 || length == 0) return true;
  const uint64_t rate = std::max<uint64_t>(DurabilitySeam::WriteRate(), 1);
  constexpr size_t kPiece = 64 << 10;
  std::vector<uint8_t> piece;
  for (size_t done = 0; done < length;) {
    const size_t n = std::min(kPiece, length - done);
    piece.assign(bytes + done, bytes + done + n);
    if (!WriteAt(fd, piece.data(), n, offset + done)) return false;
    done += n;
    std::this_thread::sleep_for(std::chrono::microseconds(n * 1000000 / rate));
  }
  return true;
}

}  // namespace

int FileMapping::Stage(size_t from, size_t length) {
  if (!base_) {
    errno = EINVAL;
    return -1;
  }
  if (WasCut()) {  // what was written past the cut went to zeros of our own
    errno = EIO;
    return -1;
  }
  if (from > length_) from = length_;
  if (length > length_ - from) length = length_ - from;
  if (writeBackFd_ < 0) return WriteSlowly(SlowDescriptors().Of(base_), data_ + from, length, offset_ + from) ? 0 : -1;
  // Power-loss test mode: the range reaches the file, not the disk.
  if (length == 0) return 0;
  return WriteAt(writeBackFd_, data_ + from, length, offset_ + from) ? 0 : -1;
}

int FileMapping::Sync(size_t from, size_t length) {
  if (!base_) {
    errno = EINVAL;
    return -1;
  }
  if (WasCut()) {
    errno = EIO;
    return -1;
  }
  if (!writable_) return 0;
  if (from > length_) from = length_;
  if (length > length_ - from) length = length_ - from;
  if (length == 0) return 0;
  if (writeBackFd_ >= 0) {
    // Power-loss test mode: only what is flushed reaches the disk. The range
    // reaches the file first, as a kernel may write a shared mapping's dirty
    // pages back at any time: a cut in the flush keeps a seeded choice of
    // its blocks, a tear between a page's sectors among them.
    if (!WriteAt(writeBackFd_, data_ + from, length, offset_ + from)) return -1;
    CALPENO_BEFORE_FLUSH();
    CALPENO_NOTE_RANGE_FLUSHED(writeBackFd_, offset_ + from, length);
    return 0;
  }
  if (!WriteSlowly(SlowDescriptors().Of(base_), data_ + from, length, offset_ + from)) return -1;
  uint8_t* start = data_ + from;
  const uintptr_t misalign = reinterpret_cast<uintptr_t>(start) % PageSize();
  start -= misalign;
  int rc;
  do {
    rc = ::msync(start, length + misalign, MS_SYNC);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

}  // namespace Platform
