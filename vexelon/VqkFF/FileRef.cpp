#include "vexelon/VqkFF/FileRef.h"

#include <ace/Guard_T.h>

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/DurabilitySeam.h"
#include "platform/FileAccess.h"
#include "vexelon/VqkFF/StudyFileErrors.h"
#include "vexelon/VqkFF/StudyFileFormat.h"

FileRef::FileRef(const char* path) : handle_(-1), mode_(0), path_(path ? path : "") {}

FileRef::~FileRef() {
  // A header announced and never flushed: made durable, so its record goes.
  if (recordPending_ && handle_ >= 0) SyncWritten();
  DropKept();
  Platform::CloseFile(handle_);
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
  HeaderWritten();
  Platform::CloseFile(handle_);
  handle_ = -1;
  mode_ = flags;
  lengthHolding_ = 0;
  marksHolding_ = 0;
  physical_ = 0;
  sectorSize_ = 0;
  recorded_ = false;
  aheadRefused_ = false;
  distrusted_ = false;
  endRecordedHere_ = false;
  unflushed_ = false;
  creationsFrom_ = 0;
  markBehind_ = false;
  recordPending_ = false;
  if (handle == -1) {
    handle_ = Platform::OpenFile(path_.c_str(), flags);
    if (handle_ < 0) throw OSError("Could not open file:", path_.c_str(), __FILE__, __LINE__);
  } else {
    handle_ = handle;
  }
  // The lock is exclusive through a handle open for writing: a writable
  // open's. A read-only open reads only, and its lock is shared, so readers
  // (viewers, in this process or others) never wait for one another.
  const int lockHandle = Platform::OpenFile(
      path_.c_str(), Writable() ? Platform::OpenMode::ReadWrite : Platform::OpenMode::ReadOnly);
  if (lockHandle < 0) throw OSError("Could not open file:", path_.c_str(), __FILE__, __LINE__);
  lock_.set_handle(lockHandle);
}

bool FileRef::Writable() const { return Platform::IsReadWriteMode(mode_); }

void FileRef::NoteChangeMarks() {
  if (Writable() || !lock_.HeldByThisThread() || marksHolding_ == lock_.Holding()) return;
  Platform::FileChangeMarks marks;
  if (!Platform::FileLengthAndModified(handle_, marks))
    throw OSError("FileRef::Length failed: ", path_.c_str(), __FILE__, __LINE__);
  NoteChangeMarks(marks);
}

void FileRef::NoteChangeMarks(const Platform::FileChangeMarks& marks) {
  if (Writable() || !lock_.HeldByThisThread() || marksHolding_ == lock_.Holding()) return;
  marks_ = marks;
  marksHolding_ = lock_.Holding();
}

bool FileRef::HoldingMarks(Platform::FileChangeMarks& marks) const {
  if (Writable() || !lock_.HeldByThisThread() || marksHolding_ != lock_.Holding()) return false;
  marks = marks_;
  return true;
}

void FileRef::CheckUnchanged(uint64_t end) {
  if (Writable() || !lock_.HeldByThisThread() || marksHolding_ != lock_.Holding()) return;
  Platform::FileChangeMarks now;
  if (!Platform::FileLengthAndModified(handle_, now))
    throw OSError("FileRef::Length failed: ", path_.c_str(), __FILE__, __LINE__);
  if (now.length == marks_.length && now.modified == marks_.modified && end <= marks_.length) return;
  const std::string detail = std::string(path_.c_str()) + " (" + std::to_string(marks_.length) + " bytes, now " +
                             std::to_string(now.length) + ")";
  throw BadFile("Study file changed by another program while read: ", detail.c_str(), __FILE__, __LINE__);
}

Platform::FileChangeMarks FileRef::MarksNow() {
  Platform::FileChangeMarks marks;
  if (!Platform::FileLengthAndModified(handle_, marks))
    throw OSError("FileRef::Length failed: ", path_.c_str(), __FILE__, __LINE__);
  return marks;
}

void FileRef::NoteMarksAtOpen() { marksAtOpen_ = MarksNow(); }

void FileRef::ChangedWhileRepaired(const Platform::FileChangeMarks& before, const Platform::FileChangeMarks& now) {
  watching_ = false;
  const std::string detail = std::string(path_.c_str()) + " (" + std::to_string(before.length) + " bytes, now " +
                             std::to_string(now.length) + ")";
  throw BadFile("Study file changed by another program while repaired: ", detail.c_str(), __FILE__, __LINE__);
}

// Called by a writable open with the lock held, before it reads what it may
// repair. The marks a read-only open saw are used once.
void FileRef::BeginRepairWatch() {
  Platform::FileChangeMarks now = MarksNow();
  if (seenKnown_) {
    seenKnown_ = false;
    const Platform::FileChangeMarks seen = seenBeforeRepair_;
    auto same = [](const Platform::FileChangeMarks& a, const Platform::FileChangeMarks& b) {
      return a.length == b.length && a.modified == b.modified && a.changed == b.changed;
    };
    if (!same(seen, now)) {
      movedBeforeRepair_ = true;
      ChangedWhileRepaired(seen, now);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kStandStillMs));
    const Platform::FileChangeMarks settled = MarksNow();
    if (!same(now, settled)) ChangedWhileRepaired(now, settled);
  }
  watchedLength_ = now.length;
  watching_ = true;
}

FileRef::RepairWrite::RepairWrite(FileRef& file) : file_(file), outer_(file.watching_ && file.repairWrites_ == 0) {
  if (!outer_) {
    if (file_.watching_) ++file_.repairWrites_;
    return;
  }
  const Platform::FileChangeMarks now = file_.MarksNow();
  if (now.length != file_.watchedLength_) {
    Platform::FileChangeMarks before = now;
    before.length = file_.watchedLength_;
    file_.ChangedWhileRepaired(before, now);
  }
  ++file_.repairWrites_;
}

FileRef::RepairWrite::~RepairWrite() {
  if (file_.repairWrites_ == 0) return;
  if (--file_.repairWrites_ != 0 || !outer_) return;
  Platform::FileChangeMarks now;
  if (Platform::FileLengthAndModified(file_.handle_, now)) file_.watchedLength_ = now.length;
}

uint64_t FileRef::Length() {
  uint64_t physical = 0;
  bool recorded = false;
  return Probe(physical, recorded);
}

// The end of the study, the file's length and whether the header records
// the end: kept for this holding of the lock, else asked of the file. An end
// is taken from a header that validates only, and never past the file.
uint64_t FileRef::Probe(uint64_t& physical, bool& recorded) {
  if (LengthKnown()) {
    physical = physical_;
    recorded = recorded_;
    return length_;
  }
  if (!Platform::FileLength(handle_, physical))
    throw OSError("FileRef::Length failed: ", path_.c_str(), __FILE__, __LINE__);
  uint64_t end = physical;
  recorded = false;
  if (physical >= StudyFileLayout::FILE_HEADER_SIZE) {
    SHeader header;
    const uint8_t* mapped = header_ ? header_() : nullptr;
    // Copied out of the mapping so that a cut since the length was asked
    // answers an error (the read from the file), not SIGBUS.
    if ((!mapped || !Platform::CopyFromMapping(header.bytes, mapped, StudyFileLayout::FILE_HEADER_SIZE)) &&
        !Platform::ReadAt(handle_, header.bytes, StudyFileLayout::FILE_HEADER_SIZE, 0))
      throw OSError("FileRef::Length failed: ", path_.c_str(), __FILE__, __LINE__);
    if (!distrusted_ && header.Validate() == 0 && header.FileSize() != 0) {
      recorded = true;
      end = std::min(header.FileSize(), physical);
    }
  }
  KnownLength(end, physical, recorded);
  return end;
}

// Notes the end for the rest of the calling thread's holding of the lock.
void FileRef::KnownLength(uint64_t length, uint64_t physical, bool recorded) {
  if (!lock_.HeldByThisThread()) return;  // the next holding asks the file
  length_ = length;
  physical_ = physical;
  recorded_ = recorded;
  lengthHolding_ = lock_.Holding();
}

bool FileRef::SetLength(uint64_t length) {
  RepairWrite gate(*this);
  ForgetLength();  // whatever happens, ask again
  uint64_t physical = 0;
  bool recorded = false;
  const uint64_t end = Probe(physical, recorded);
  ForgetLength();
  if (!recorded || length == 0) {
    if (!Platform::SetFileLength(handle_, length)) return false;
    KnownLength(length, length, false);
    return true;
  }
  if (!recordEnd_) {
    errno = EROFS;
    return false;
  }
  // Past the end lie zeros only: a shorter study leaves the file there.
  if (length > physical || length < end) {
    if (!Platform::ResizeFile(handle_, length)) return false;
    physical = length;
  }
  if (!recordEnd_(length) || !Platform::SyncFileData(handle_)) return false;
  endRecordedHere_ = true;
  KnownLength(length, physical, true);
  return true;
}

// The new end `end` (the old one `length`, the file's own length
// `physical`): a small append goes into zeros written ahead, a run of an
// eighth of the file at a time, and the header records the end while the
// file runs on past it; a large one extends the file to the end itself
// (sparse, as a length change leaves it). The end is recorded before the
// file grows, so a stop in between leaves the file ending the study or
// zeros the study does not reach.
bool FileRef::WriteAhead(uint64_t length, uint64_t end, uint32_t n, uint64_t physical, bool recorded) {
  const uint64_t ahead = std::min(std::max(kAhead, length / 8), kAheadAtMost);
  const bool writeAhead = end > physical && !aheadRefused_ && n < ahead;
  if (recorded || writeAhead) {
    if (!recordEnd_(end)) return false;
    endRecordedHere_ = true;
    recorded = true;
    distrusted_ = false;
  }
  uint64_t reached = physical;
  if (writeAhead) {
    const uint64_t to = std::min<uint64_t>(length + ahead, VQKFF_MAX_FILE_SIZE);
    if (Platform::WriteZeros(handle_, physical, to - physical))
      reached = to;
    else
      aheadRefused_ = true;  // a full disk or a file system that refuses: extended as asked
  }
  if (reached < end) {
    if (!Platform::ResizeFile(handle_, end)) return false;
    reached = end;
  }
  KnownLength(end, reached, recorded);
  return true;
}

uint64_t FileRef::AllocSpace(uint32_t n, bool durable) {
  RepairWrite gate(*this);
  uint64_t length = 0, physical = 0;
  bool recorded = false;
  try {
    length = Probe(physical, recorded);
  } catch (const OSError&) {
    throw OSError("invalid file size", path_.c_str(), __FILE__, __LINE__);
  }
  if (length + n > VQKFF_MAX_FILE_SIZE) throw FileTooLarge("File has reached the maximum size.");
  const uint64_t end = length + n;
  ForgetLength();
  if (recordEnd_) {
    if (!WriteAhead(length, end, n, physical, recorded) || (durable && !Platform::SyncFileData(handle_)))
      throw OSError("SetEndOfFile failed", path_.c_str(), __FILE__, __LINE__);
    return length;
  }
  // No one to record the end: the file must end the study.
  if (recorded) {
    errno = EROFS;
    throw OSError("SetEndOfFile failed", path_.c_str(), __FILE__, __LINE__);
  }
  if (!(durable ? Platform::SetFileLength(handle_, end) : Platform::ResizeFile(handle_, end)))
    throw OSError("SetEndOfFile failed", path_.c_str(), __FILE__, __LINE__);
  KnownLength(end, end, false);
  return length;
}

bool FileRef::CutZerosAhead(bool clearRecordedEnd) {
  if (handle_ < 0 || !Writable()) return true;
  RepairWrite gate(*this);
  ForgetLength();
  uint64_t physical = 0;
  bool recorded = false;
  const uint64_t end = Probe(physical, recorded);
  ForgetLength();
  if (!recorded) {
    // A recorded end that was not believed goes at close.
    if (distrusted_ && clearRecordedEnd && recordEnd_ && !recordEnd_(0)) return false;
    return true;
  }
  if (physical > end) {
    // Only zeros are cut: bytes past a recorded end that this open did not
    // write itself may be what the end should have covered (a damaged or
    // lying header), and then the file's length ends the study.
    if (!endRecordedHere_ && !ZerosFrom(end, physical)) {
      distrusted_ = true;
      if (clearRecordedEnd && (!recordEnd_ || !recordEnd_(0))) return false;
      ForgetLength();
      return true;
    }
    if (!Platform::ResizeFile(handle_, end)) return false;
    // The length reaches the disk before the recorded end is cleared.
    if (clearRecordedEnd && !Platform::SyncFileData(handle_)) return false;
  }
  if (clearRecordedEnd) {
    if (!recordEnd_ || !recordEnd_(0)) return false;
    recorded = false;
  }
  KnownLength(end, end, recorded);
  return true;
}

bool FileRef::ZerosFrom(uint64_t from, uint64_t to) {
  static const uint8_t zeros[64 * 1024] = {};
  uint8_t buffer[sizeof zeros];
  while (from < to) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(sizeof buffer, to - from));
    if (!Platform::ReadAt(handle_, buffer, n, from) || std::memcmp(buffer, zeros, n) != 0) return false;
    from += n;
  }
  return true;
}

void FileRef::Read(void* buffer, uint64_t offset, uint32_t length) {
  if (!Platform::ReadAt(handle_, buffer, length, offset))
    throw OSError("Read failed", path_.c_str(), __FILE__, __LINE__);
}

void FileRef::Write(const void* buffer, uint64_t offset, uint32_t length) {
  RepairWrite gate(*this);
  if (offset >= VQKFF_MAX_FILE_SIZE || VQKFF_MAX_FILE_SIZE - offset <= length) throw FileTooLarge();
  if (LengthKnown() && offset + length > physical_) ForgetLength();  // may extend the file
  HeaderWritten();
  if (!Platform::WriteAt(handle_, buffer, length, offset))
    throw OSError("Write failed", path_.c_str(), __FILE__, __LINE__);
}

bool FileRef::StoreWriteRecord(const uint8_t* record) {
  RepairWrite gate(*this);
  static const uint8_t none[SHeaderWriteRecord::SIZE] = {};
  if (writeRecord_) return writeRecord_(record);
  return Platform::WriteAt(handle_, record ? record : none, SHeaderWriteRecord::SIZE, SHeaderWriteRecord::FILE_OFFSET);
}

void FileRef::ClearWriteRecord() {
  if (StoreWriteRecord(nullptr)) recordPending_ = false;
}

uint32_t FileRef::SectorSize() {
  if (!sectorSize_ && handle_ >= 0) sectorSize_ = Platform::LogicalBlockSize(handle_);
  return sectorSize_ ? sectorSize_ : 512;
}

bool FileRef::SyncWritten() {
  if (!Platform::SyncFileData(handle_)) return false;
  if (recordPending_) ClearWriteRecord();
  return true;
}

bool FileRef::Flush() {
  const bool creations = creationsFrom_ != 0;
  if (creations && creationsFlushing_) creationsFlushing_();
  if (!Platform::SyncFileData(handle_)) return false;
  if (recordPending_) ClearWriteRecord();
  unflushed_ = false;
  creationsFrom_ = 0;
  markBehind_ = false;
  CALPENO_DURABLE_POINT("FileRef::Flush");
  if (creations && creationsFlushed_) creationsFlushed_();
  return true;
}

// A write of the file's first byte as it stands (the magic, never changed
// after creation) stamps the file the way the kernel stamps every write:
// the time moves to now, and the inode changes only when it moved, at most
// once a clock tick. Setting the time outright would change the inode at
// every commit, and each commit's flush would then write it beside the data.
bool FileRef::Touch() {
  if (handle_ < 0) return false;
  const uint8_t* mapped = header_ ? header_() : nullptr;
  uint8_t first = mapped ? mapped[0] : 0;
  if (Writable() && (mapped || Platform::ReadAt(handle_, &first, 1, 0)) && Platform::WriteAt(handle_, &first, 1, 0))
    return true;
  return Platform::TouchFile(handle_);
}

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
      // One that met a cut of the file reads zeros of its own: mapped anew.
      if (!again->Cut()) return again;
    }
  }
  // A writable region past the end extends the file: the length is asked
  // again afterwards.
  const bool known = LengthKnown();
  const uint64_t fileLength = known ? physical_ : Platform::FileMapping::kUnknownLength;
  if (known && offset + length > physical_) ForgetLength();
  // A writable mapping may extend the file.
  RepairWrite gate(*this);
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
  // The file may have been cut since the region was known to lie in it
  // (the copy faults), or before, under another reader of the mapping.
  const MemMap& map = *found->second->map;
  return Platform::CopyFromMapping(buffer, static_cast<const uint8_t*>(map.addr()) + (offset - regionOffset), n) &&
         !map.Cut();
}

bool FileRef::LastRegionCurrent(uint64_t offset) const {
  return lastHeaderHolding_ == lock_.Holding() && lastHeaderOffset_ == offset && lastHeaderWrites_ == HeaderWrites();
}

void FileRef::ReadComponentHeader(uint8_t* buffer, uint64_t offset) {
  constexpr uint32_t n = static_cast<uint32_t>(StudyFileLayout::COMPONENT_HEADER_SIZE);
  if (!lock_.HeldByThisThread()) {
    Read(buffer, offset, n);
    return;
  }
  if (!LastRegionCurrent(offset)) {
    lastHeaderHolding_ = 0;
    lastRegion_.resize(n);
    Read(lastRegion_.data(), offset, n);
    NoteLastRegionRead(offset, n);
  }
  std::memcpy(buffer, lastRegion_.data(), n);
}

uint64_t FileRef::EndBound() {
  if (LengthKnown()) return length_;
  // The header is mapped only once the file holds it; a directory look-up
  // has read the mapped directory before it asks.
  const uint8_t* mapped = header_ ? header_() : nullptr;
  if (!mapped || distrusted_) return UINT64_MAX;
  // The answer stands while the header's checked bytes are the ones it was
  // read from (comparing them costs less than the checksum).
  // Copied out of the mapping first: the file may have been cut since.
  SHeader header;
  if (!Platform::CopyFromMapping(header.bytes, mapped, StudyFileLayout::FILE_HEADER_SIZE)) return UINT64_MAX;
  if (boundFrom_.size() == kBoundBytes && std::memcmp(boundFrom_.data(), header.bytes, kBoundBytes) == 0) return bound_;
  bound_ = header.Validate() == 0 && header.FileSize() != 0 ? header.FileSize() : UINT64_MAX;
  boundFrom_.assign(header.bytes, header.bytes + kBoundBytes);
  return bound_;
}

bool FileRef::ReadComponentRegion(uint8_t* header, uint64_t offset, uint32_t region) {
  constexpr uint32_t n = static_cast<uint32_t>(StudyFileLayout::COMPONENT_HEADER_SIZE);
  if (!lock_.HeldByThisThread() || region < n || region > kReadWhole) return false;
  if (LastRegionCurrent(offset) && lastRegionLength_ >= region) {
    std::memcpy(header, lastRegion_.data(), n);
    return true;
  }
  const uint64_t end = EndBound();
  if (offset > end || region > end - offset) return false;
  lastHeaderHolding_ = 0;
  lastRegion_.resize(region);
  if (!Platform::ReadAt(handle_, lastRegion_.data(), region, offset)) return false;
  NoteLastRegionRead(offset, region);
  std::memcpy(header, lastRegion_.data(), n);
  return true;
}

// lastRegion_ now holds `length` bytes read at `offset` in the lock's present
// holding, as they stand after the writes counted so far.
void FileRef::NoteLastRegionRead(uint64_t offset, uint32_t length) {
  lastHeaderOffset_ = offset;
  lastRegionLength_ = length;
  lastHeaderWrites_ = HeaderWrites();
  lastDataWrites_ = dataWrites_.load(std::memory_order_acquire);
  lastHeaderHolding_ = lock_.Holding();
}

bool FileRef::ReadCurrent(void* buffer, uint64_t offset, uint32_t n) {
  if (!lock_.HeldByThisThread() || !LastRegionCurrent(lastHeaderOffset_) || lastHeaderHolding_ == 0 ||
      lastDataWrites_ != dataWrites_.load(std::memory_order_acquire))
    return false;
  const uint64_t from = lastHeaderOffset_;
  if (offset < from || n > lastRegionLength_ || offset - from > lastRegionLength_ - n) return false;
  if (handedOutCount_.load(std::memory_order_acquire) != 0) {
    ACE_Guard<ACE_Thread_Mutex> guard(keptLock_);
    for (const auto& out : handedOut_)
      if (out.first < from + lastRegionLength_ && from < out.first + out.second) return false;
  }
  std::memcpy(buffer, lastRegion_.data() + (offset - from), n);
  return true;
}

void FileRef::DataHandedOut(uint64_t offset, uint32_t length) {
  ACE_Guard<ACE_Thread_Mutex> guard(keptLock_);
  handedOut_.emplace(offset, length);
  handedOutCount_.store(handedOut_.size(), std::memory_order_release);
}

// Bytes written through the mapping while it was out are not counted by
// anything: whatever became of the object that held it (committed, dropped,
// never added to a guard), what a read kept of the region before it came
// back may be out of date, so its return counts as a write.
void FileRef::DataTakenBack(uint64_t offset, uint32_t length) {
  DataWritten();
  ACE_Guard<ACE_Thread_Mutex> guard(keptLock_);
  const auto found = handedOut_.find(std::make_pair(offset, length));
  if (found != handedOut_.end()) handedOut_.erase(found);
  handedOutCount_.store(handedOut_.size(), std::memory_order_release);
}

bool FileRef::HasKept(uint64_t regionOffset, uint32_t regionLength) {
  ACE_Guard<ACE_Thread_Mutex> guard(keptLock_);
  const auto found = keptByRegion_.find(std::make_pair(regionOffset, regionLength));
  return found != keptByRegion_.end() && !found->second->map->Cut();
}

void FileRef::KeepMapping(Calpeno::auto_ptr<MemMap>& map, uint64_t offset, uint32_t length) {
  if (!map.get()) return;
  if (length > kKeptBytes || map->Cut() || (Writable() && Platform::DurabilitySeam::PowerLossMode())) {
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
