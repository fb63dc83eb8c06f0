#include "vexelon/VqkFF/FileRef.h"

#include <ace/Guard_T.h>

#include <algorithm>
#include <cstring>

#include "platform/DurabilitySeam.h"
#include "platform/FileAccess.h"
#include "vexelon/VqkFF/StudyFileErrors.h"

FileRef::FileRef(const char* path) : handle_(-1), mode_(0), path_(path ? path : "") {}

FileRef::~FileRef() {
  DropKept();
  GiveBackReserved();
  Platform::CloseFile(handle_);
}

// Space reserved past the end of the file goes back with a change of the
// length to itself, under the lock (so no writer moves the end meanwhile);
// when the lock is busy the space stays reserved for whoever writes next.
void FileRef::GiveBackReserved() {
  if (reservedTo_ == 0 || handle_ < 0) return;
  reservedTo_ = 0;
  if (lock_.tryacquire() != 0) return;
  uint64_t length = 0;
  if (Platform::FileLength(handle_, length)) Platform::ResizeFile(handle_, length);
  lock_.release();
}

void FileRef::DropKept() {
  ACE_Guard<ACE_Thread_Mutex> guard(keptLock_);
  for (Kept& k : kept_) delete k.map;
  kept_.clear();
  keptByRegion_.clear();
  keptBytes_ = 0;
}

void FileRef::Open(const char* path, int flags, int handle) {
  path_ = path ? path : "";
  Open(flags, handle);
}

void FileRef::Open(int flags, int handle) {
  DropKept();
  GiveBackReserved();
  Platform::CloseFile(handle_);
  handle_ = -1;
  mode_ = flags;
  lengthHolding_ = 0;
  reserving_ = true;
  unflushed_ = false;
  creationsFrom_ = 0;
  markBehind_ = false;
  if (handle == -1) {
    handle_ = Platform::OpenFile(path_.c_str(), flags);
    if (handle_ < 0) throw OSError("Could not open file:", path_.c_str(), __FILE__, __LINE__);
  } else {
    handle_ = handle;
  }
  // The lock needs a handle open for writing to be exclusive, whatever the
  // mode of the data handle; a file this account cannot write falls back to
  // the data handle's mode.
  int lockHandle = Platform::OpenFile(path_.c_str(), Platform::OpenMode::ReadWrite);
  if (lockHandle < 0) lockHandle = Platform::OpenFile(path_.c_str(), flags & ~Platform::OpenMode::Create);
  if (lockHandle < 0) throw OSError("Could not open file:", path_.c_str(), __FILE__, __LINE__);
  lock_.set_handle(lockHandle);
}

bool FileRef::Writable() const { return Platform::IsReadWriteMode(mode_); }

uint64_t FileRef::Length() {
  if (LengthKnown()) return length_;
  uint64_t length = 0;
  if (!Platform::FileLength(handle_, length))
    throw OSError("FileRef::Length failed: ", path_.c_str(), __FILE__, __LINE__);
  KnownLength(length);
  return length;
}

// Notes the length for the rest of the calling thread's holding of the lock.
void FileRef::KnownLength(uint64_t length) {
  if (!lock_.HeldByThisThread()) return;  // the next holding asks the file
  length_ = length;
  lengthHolding_ = lock_.Holding();
}

void FileRef::ReserveAhead(uint64_t length, uint32_t n) {
  const uint64_t ahead = std::min(std::max(kReserveAhead, length / 8), kReserveAheadAtMost);
  // A large component keeps its unused space sparse, as the length change
  // alone leaves it.
  if (!reserving_ || n >= ahead) return;
  const uint64_t end = std::min<uint64_t>(length + ahead, VQKFF_MAX_FILE_SIZE);
  // Only an optimisation: a file system that cannot reserve is extended
  // as before.
  if (Platform::ReserveFileSpace(handle_, length, end - length))
    reservedTo_ = end;
  else
    reserving_ = false;
}

bool FileRef::SetLength(uint64_t length) {
  ForgetLength();  // whatever happens, ask again
  if (!Platform::SetFileLength(handle_, length)) return false;
  KnownLength(length);
  return true;
}

uint64_t FileRef::AllocSpace(uint32_t n, bool durable) {
  uint64_t length = 0;
  try {
    length = Length();
  } catch (const OSError&) {
    throw OSError("invalid file size", path_.c_str(), __FILE__, __LINE__);
  }
  if (length + n > VQKFF_MAX_FILE_SIZE) throw FileTooLarge("File has reached the maximum size.");
  if (length + n > reservedTo_) ReserveAhead(length, n);
  ForgetLength();
  if (!(durable ? Platform::SetFileLength(handle_, length + n) : Platform::ResizeFile(handle_, length + n)))
    throw OSError("SetEndOfFile failed", path_.c_str(), __FILE__, __LINE__);
  KnownLength(length + n);
  return length;
}

void FileRef::Read(void* buffer, uint64_t offset, uint32_t length) {
  if (!Platform::ReadAt(handle_, buffer, length, offset))
    throw OSError("Read failed", path_.c_str(), __FILE__, __LINE__);
}

void FileRef::Write(const void* buffer, uint64_t offset, uint32_t length) {
  if (offset >= VQKFF_MAX_FILE_SIZE || VQKFF_MAX_FILE_SIZE - offset <= length) throw FileTooLarge();
  if (LengthKnown() && offset + length > length_) ForgetLength();  // may extend the file
  if (!Platform::WriteAt(handle_, buffer, length, offset))
    throw OSError("Write failed", path_.c_str(), __FILE__, __LINE__);
}

bool FileRef::Flush() {
  const bool creations = creationsFrom_ != 0;
  if (creations && creationsFlushing_) creationsFlushing_();
  if (!Platform::SyncFileData(handle_)) return false;
  unflushed_ = false;
  creationsFrom_ = 0;
  markBehind_ = false;
  CALPENO_DURABLE_POINT("FileRef::Flush");
  if (creations && creationsFlushed_) creationsFlushed_();
  return true;
}

bool FileRef::Touch() { return handle_ >= 0 && Platform::TouchFile(handle_); }

Calpeno::auto_ptr<MemMap> FileRef::MapRegion(uint64_t offset, uint32_t length) {
  {
    ACE_Guard<ACE_Thread_Mutex> guard(keptLock_);
    auto found = keptByRegion_.find(std::make_pair(offset, length));
    if (found != keptByRegion_.end()) {
      const auto it = found->second;
      keptByRegion_.erase(found);
      Calpeno::auto_ptr<MemMap> again(it->map);
      keptBytes_ -= it->length;
      kept_.erase(it);
      return again;
    }
  }
  // A writable region past the end extends the file: the length is asked
  // again afterwards.
  const bool known = LengthKnown();
  const uint64_t fileLength = known ? length_ : Platform::FileMapping::kUnknownLength;
  if (known && offset + length > length_) ForgetLength();
  Calpeno::auto_ptr<MemMap> map(new MemMap);
  if (map->map(handle_, offset, length, (mode_ & 0xFFFF) != 0, fileLength) != 0) {
    // The kept mappings count against the process's limit on mappings: give
    // them up and try once more before failing.
    DropKept();
    map.reset(new MemMap);
    if (map->map(handle_, offset, length, (mode_ & 0xFFFF) != 0, fileLength) != 0)
      throw OSError("FileRef::MapRegion failed: ", path_.c_str(), __FILE__, __LINE__);
  }
  return map;
}

bool FileRef::ReadKept(void* buffer, uint64_t offset, uint32_t n, uint64_t regionOffset, uint32_t regionLength) {
  if (offset < regionOffset || n > regionLength || offset - regionOffset > regionLength - n) return false;
  ACE_Guard<ACE_Thread_Mutex> guard(keptLock_);
  const auto found = keptByRegion_.find(std::make_pair(regionOffset, regionLength));
  if (found == keptByRegion_.end()) return false;
  std::memcpy(buffer, static_cast<const uint8_t*>(found->second->map->addr()) + (offset - regionOffset), n);
  return true;
}

void FileRef::KeepMapping(Calpeno::auto_ptr<MemMap>& map, uint64_t offset, uint32_t length) {
  if (!map.get()) return;
  if (length > kKeptBytes || (Writable() && Platform::DurabilitySeam::PowerLossMode())) {
    map.reset();
    return;
  }
  std::list<Kept> dropped;
  {
    ACE_Guard<ACE_Thread_Mutex> guard(keptLock_);
    kept_.push_front(Kept{offset, length, map.release()});
    keptByRegion_.emplace(std::make_pair(offset, length), kept_.begin());
    keptBytes_ += length;
    while (kept_.size() > kKeptMappings || keptBytes_ > kKeptBytes) {
      const auto oldest = std::prev(kept_.end());
      auto range = keptByRegion_.equal_range(std::make_pair(oldest->offset, oldest->length));
      for (auto it = range.first; it != range.second; ++it)
        if (it->second == oldest) {
          keptByRegion_.erase(it);
          break;
        }
      keptBytes_ -= oldest->length;
      dropped.splice(dropped.end(), kept_, oldest);
    }
  }
  for (Kept& k : dropped) delete k.map;  // unmapped outside the lock
}
