// The file layer under the study file: opening with the system's own open-mode
// numbers, sizes, exact reads and writes at 64-bit offsets, an exclusive lock
// of byte 0 that belongs to the open file, and shared mappings of file regions.
//
// Open modes keep the numbers the system's callers use (read-only 0,
// read-write 2, the create bit 0x100) and are translated to Linux flags here,
// nowhere else. Files are opened close-on-exec with permissions 0644 (less the
// umask).
//
// The lock is an open-file-description lock (F_OFD_SETLK): it excludes every
// other open of the file, in this process or another, and closing some other
// descriptor of the same file does not drop it (a process-owned POSIX lock
// would do both wrong).
//
// A mapping never reaches past the end of a file it may not extend: Linux
// would deliver SIGBUS on the first access there. A writable mapping past the
// end extends the file first, and every size change is followed by
// fdatasync. Flushes round their start down to a page boundary, as msync
// demands.
//
// All functions may run on any thread; they keep no state except the page
// size, read once. Failures return false / -1 with errno set.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/Export.h"

namespace Platform {

// Open-mode numbers of the system's callers.
namespace OpenMode {
constexpr int ReadOnly = 0;
constexpr int ReadWrite = 2;
constexpr int Create = 0x100;
}  // namespace OpenMode

// True when the flags, without the create bit, ask for reading and writing.
PLATFORM_EXPORT bool IsReadWriteMode(int modeFlags);
// The Linux open(2) flags for a mode; -1 for a mode with unknown bits.
PLATFORM_EXPORT int NativeOpenFlags(int modeFlags);

// Opens a file with one of the modes above; the descriptor, or -1 with errno
// (EINVAL for unknown mode bits).
PLATFORM_EXPORT int OpenFile(const char* path, int modeFlags);
PLATFORM_EXPORT void CloseFile(int fd);
// Closes `fd` on a thread of its own, soon, for a caller that should not
// wait for what the last close of a file frees: an unlinked file in memory
// gives all its pages back there (some 2 ms for 8 MiB). Only for a
// descriptor that nothing reads, writes or waits on any more (a lock it
// holds lasts until then). Closed at once where that thread cannot run
// (it could not be started, too many wait, or in a forked child that was
// not executed anew).
PLATFORM_EXPORT void CloseFileLater(int fd);

PLATFORM_EXPORT bool FileLength(int fd, uint64_t& length);
// Sets the length (zero-filled when longer, sparse where the file system
// allows) and makes the new size durable.
PLATFORM_EXPORT bool SetFileLength(int fd, uint64_t length);
// Sets the length like SetFileLength but leaves it to the next SyncFileData
// to make durable: for a writer that flushes once for several changes.
PLATFORM_EXPORT bool ResizeFile(int fd, uint64_t length);
// Writes `length` zero bytes at `offset` (extending the file when they reach
// past its end), so the blocks are allocated and written: a later write there
// and its SyncFileData change no file metadata. Not durable by itself.
// false (errno) when a write failed; what was written stays.
PLATFORM_EXPORT bool WriteZeros(int fd, uint64_t offset, uint64_t length);
// Exactly `length` bytes at `offset`; a short read or write fails with EIO.
PLATFORM_EXPORT bool ReadAt(int fd, void* buffer, size_t length, uint64_t offset);
PLATFORM_EXPORT bool WriteAt(int fd, const void* buffer, size_t length, uint64_t offset);
// A new, empty file on the file system of `folder` that has no name and can
// never be given one (O_TMPFILE with O_EXCL): no path reaches it, so no
// other account and no other part of the process can open it, and it goes
// with its last descriptor, also after a crash. Read-write, close-on-exec,
// mode 0600; nothing in the folder is made, opened or followed. -1 with
// errno; EOPNOTSUPP when the folder's file system (or the kernel) cannot
// make such a file.
PLATFORM_EXPORT int CreateUnnamedFile(const char* folder);
// Bytes an unprivileged writer may still add to the file system that holds
// the file open as `fd` (what it has free past the part kept for root).
// false with errno when it cannot be read.
PLATFORM_EXPORT bool AvailableBytes(int fd, uint64_t& bytes);
// Last-write time = now.
PLATFORM_EXPORT bool TouchFile(int fd);
// Which file a descriptor names: two descriptors of one file (through any
// path or link) give the same pair. false with errno when it cannot be read.
// A fact about the file's bytes is tied to FileVersionOf below instead.
PLATFORM_EXPORT bool FileIdentity(int fd, uint64_t& device, uint64_t& inode);
// What a fact learnt about a file's bytes is tied to, so that it is not
// believed of other bytes: the file (device, inode), the mount it is reached
// through (a new mount of the device has another), the time of its last
// data change and the time of its last change of any kind (nanoseconds
// since the epoch). The second one is the inode change time, which no
// caller can set: bytes changed in place and the modification time put back
// still move it. On a file system whose times and inode numbers come from
// the medium itself (a disc's ISO 9660 or UDF, a card's FAT or exFAT, NTFS,
// a FUSE file system) another medium of the same content put in the same
// drive may give every one of these alike, and the kernel may give the new
// mount the old one's number: `fromMedium` says so, and such a fact is
// learnt again each time, unless what it is about holds the file open on a
// read-only mount (below).
//
// `readOnlyMount` says that nothing changes the file's bytes while the mount
// stands: it is mounted read-only and its file system is the kernel's own
// (a FUSE file system's program answers what it likes, read-only or not).
// Only an administrator remounting it writable, or writing under the file
// system, gets past that. A descriptor kept open holds its mount: that
// mount cannot go, and its number is not given to another, until the
// descriptor is closed; so a file on such a mount, kept open, is told from
// another medium's by the mount number alone.
struct FileVersion {
  uint64_t device = 0, inode = 0, mount = 0;
  int64_t modified = 0, changed = 0;
  bool fromMedium = false, readOnlyMount = false;
  bool operator==(const FileVersion& o) const {
    return device == o.device && inode == o.inode && mount == o.mount && modified == o.modified &&
           changed == o.changed && fromMedium == o.fromMedium && readOnlyMount == o.readOnlyMount;
  }
  bool operator!=(const FileVersion& o) const { return !(*this == o); }
};
PLATFORM_EXPORT bool FileVersionOf(int fd, FileVersion& version);
// What a reader that holds a file open compares after each read of it, in
// one look: its length, its last data change (FileVersion::modified), its
// last inode change (FileVersion::changed), which every write moves, also
// one whose modification time is set back after it, and its number of
// names. Taking a name from the file (an unlink, another file renamed over
// its name) also moves the change time, and leaves its bytes as they were:
// the names' number then moves with it.
struct FileChangeMarks {
  uint64_t length = 0;
  int64_t modified = 0;
  int64_t changed = 0;
  uint64_t links = 0;
};
PLATFORM_EXPORT bool FileLengthAndModified(int fd, FileChangeMarks& marks);
// The same for the file a path names now (links followed, as an open follows
// them): whether a file opened through the path before is still the one
// there, as it was. Opens nothing but the path itself (no read access is
// needed).
PLATFORM_EXPORT bool PathVersionOf(const char* path, FileVersion& version);
PLATFORM_EXPORT bool SyncFileData(int fd);

// The logical block size of the device that holds the open file: the
// smallest unit it writes, which a power cut never tears (a page of the
// cache may be torn between two of them). Read from the device's queue
// limits in sysfs (a partition's from its disk); 512 when unknown (no block
// device behind the file system, or no such entry).
PLATFORM_EXPORT uint32_t LogicalBlockSize(int fd);

// Page size and mapping granularity (the same on Linux), read once.
PLATFORM_EXPORT size_t PageSize();
PLATFORM_EXPORT size_t AllocationGranularity();

// The exclusive lock of byte 0 through `fd`. wait: block until it is free,
// else fail at once with EAGAIN. 0 or -1. Linux grants a write lock only
// through a descriptor open for writing: through a read-only descriptor
// (a file this account may not write) the lock is shared, which still keeps
// out every writer. Open the lock's descriptor read-write where allowed.
PLATFORM_EXPORT int LockFirstByte(int fd, bool wait);
// The same for a caller that asked OpenForWriting(fd) once already (the
// answer never changes for a descriptor): exclusive when it is.
PLATFORM_EXPORT int LockFirstByte(int fd, bool wait, bool exclusive);
// Whether `fd` was opened for writing; false with errno when it cannot be asked.
PLATFORM_EXPORT bool OpenForWriting(int fd);
PLATFORM_EXPORT int UnlockFirstByte(int fd);
// The same for the byte at `offset` (open-file locks, which belong to the
// open file): shared or exclusive, wait or fail at once with EAGAIN. 0 or -1.
PLATFORM_EXPORT int LockFileByte(int fd, uint64_t offset, bool wait, bool exclusive);
PLATFORM_EXPORT int UnlockFileByte(int fd, uint64_t offset);
// The processes whose open files hold a lock of the byte at `offset` of the
// file `fd` names (open-file locks, as the kernel lists them for each open
// file of each process), this one included; processes this account may not
// look at are not listed. Slow (every open file of every process is looked
// at): for an error's words after a wait, not for deciding anything.
PLATFORM_EXPORT std::vector<pid_t> ByteLockHolders(int fd, uint64_t offset);
// Every open-file lock of the file `fd` names, by the process whose open
// file holds it and that process's descriptor for it (one scan of /proc, as
// ByteLockHolders makes): bytes `first` to `last` (UINT64_MAX: to the end of
// any file), exclusive or shared. Slow as ByteLockHolders is: for a wait
// that has lasted a while, asked once in a while.
struct FileLockHolder {
  pid_t pid = 0;
  int fd = -1;
  uint64_t first = 0;
  uint64_t last = 0;
  bool exclusive = false;
};
PLATFORM_EXPORT std::vector<FileLockHolder> FileLockHolders(int fd);
// Takes the lock of the byte at `offset` through `fd` (shared or
// exclusive), waiting in the kernel: the waiter sleeps until a holder lets
// go and is woken at once then, with no polling between. A timer of the
// calling thread interrupts the wait after `firstLookMs` and then every
// `lookEveryMs`, and each time `goOn` is asked whether to wait on (it may
// look at anything, the holders included); false ends the wait with
// ETIMEDOUT. 0, or -1 with errno.
// The timer's signal (SIGRTMAX - 4) is handled by a handler that does
// nothing, installed at the first wait, and unblocked in the calling thread
// for the wait only; a wait it interrupts is taken up again. Any thread may
// wait; each wait has a timer of its own.
PLATFORM_EXPORT int WaitForFileByte(int fd, uint64_t offset, bool exclusive, int firstLookMs, int lookEveryMs,
                                    const std::function<bool()>& goOn);
// The sectors that the block device holding the open file (a partition's
// own figures, a loop or mapped device's) has read and written so far, from
// its statistics in sysfs: whether the disc is getting work done. False when
// the file sits on no block device with figures (a network share, a file
// system in memory).
PLATFORM_EXPORT bool DiscSectorsDone(int fd, uint64_t& sectors);
// A lock of the whole file through `fd`, held by the open file (so closing
// another descriptor of the file does not drop it): Shared beside other shared
// holders, Exclusive alone, Unlock gives it up. wait: block until it can be
// taken (interrupted waits resume), else fail at once with EAGAIN. true when
// taken, false with errno.
enum class FileLock { Shared, Exclusive, Unlock };
PLATFORM_EXPORT bool LockWholeFile(int fd, FileLock kind, bool wait);
// A lock of the `length` bytes from `start` through `fd` (length 0: to the
// end of any file), held by the open file as LockWholeFile's is, with the
// same kinds and answers. Bytes past the end of the file may be locked: a
// lock there guards no data, and no writer of the file can touch it.
PLATFORM_EXPORT bool LockFileRange(int fd, FileLock kind, uint64_t start, uint64_t length, bool wait);
// Whether another open file of the same file (in this process or another)
// holds a lock on any of its bytes; takes no lock. 1 or 0, or -1 with errno.
PLATFORM_EXPORT int LockedByAnotherOpenFile(int fd);

// Copies `n` bytes out of a file mapping; false, with `to` undefined, when
// the file no longer holds them (another program cut it: the access raised
// SIGBUS, which is caught for this copy only, through the guard of
// BusGuard.h; every other SIGBUS ends the process as before).
PLATFORM_EXPORT bool CopyFromMapping(void* to, const void* from, size_t n);

// One shared mapping of a file region.
class PLATFORM_EXPORT FileMapping {
 public:
  FileMapping() = default;
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // Maps `length` bytes at `offset`. The mapping starts at the offset rounded
  // down to the granularity; Data() is the first asked byte. A read-only
  // region past the end of the file fails with ENXIO; a writable one extends
  // the file to offset + length first. length 0 fails with EINVAL.
  // `fileLength`, when the caller knows it (its writers being excluded),
  // saves asking the file for it; kUnknownLength asks.
  static constexpr uint64_t kUnknownLength = UINT64_MAX;
  bool Map(int fd, uint64_t offset, size_t length, bool writable, uint64_t fileLength = kUnknownLength);
  void Unmap();

  bool IsMapped() const { return base_ != nullptr; }
  uint8_t* Data() const { return data_; }
  size_t Length() const { return length_; }
  bool Writable() const { return writable_; }
  // Whether the pages are this process's own (the power-loss test mode)
  // rather than the file's.
  bool Private() const { return writeBackFd_ >= 0; }

  // Makes `length` bytes from Data() + from durable (length SIZE_MAX: to the
  // end of the mapping). 0, or -1 with errno. Ranges are cut to the mapping.
  int Sync(size_t from, size_t length);
  // Hands `length` bytes from Data() + from to the file without waiting for
  // the disk: SyncFileData of the file then makes them durable, together with
  // everything else staged or written to it. A shared mapping's pages already
  // belong to the file, so this does nothing; in the power-loss test mode it
  // writes the range back, as Sync does there. 0, or -1 with errno.
  int Stage(size_t from, size_t length);

  // Watches the mapping against a cut of its file by another program
  // (BusGuard.h): a touch past the file's end then reads zeros of this
  // process's own instead of ending it, and WasCut says so from then on;
  // Sync and Stage of a cut mapping fail (EIO). false when it cannot be
  // watched.
  bool Watch();
  bool WasCut() const;

  // Maps the same region again at the same address through `fd`: copy on
  // write (changes stay in this process, the file is untouched) or shared
  // again (changes not written to the file by other means are dropped).
  // Addresses handed out stay valid. 0, or -1 with errno.
  int Remap(int fd, bool copyOnWrite);

 private:
  uint8_t* base_ = nullptr;
  size_t mappedLength_ = 0;
  uint8_t* data_ = nullptr;
  size_t length_ = 0;
  uint64_t offset_ = 0;
  bool writable_ = false;
  int writeBackFd_ = -1;  // power-loss test mode only: where Sync writes back
  int watched_ = -1;      // its place among the watched mappings (BusGuard.h)
};

}  // namespace Platform
