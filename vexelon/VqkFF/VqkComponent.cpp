#include "vexelon/VqkFF/VqkComponent.h"

#include <time.h>

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "platform/DurabilitySeam.h"
#include "platform/FileAccess.h"
#include "platform/Log.h"
#include "vexelon/VqkFF/Crc32.h"
#include "vexelon/VqkFF/StudyFileErrors.h"

using namespace StudyFileLayout;

namespace {

constexpr long kHeaderSize = static_cast<long>(COMPONENT_HEADER_SIZE);

uint64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// Whether [id - 284, id + size) lies inside a file of `length` bytes, after
// the file header.
bool RegionInFile(uint64_t id, long size, uint64_t length) {
  return id >= FIRST_COMPONENT_ID && size >= 0 && id <= length && static_cast<uint64_t>(size) <= length - id;
}

}  // namespace

VqkComponent::VqkComponent(const FileRefPtr& file, uint64_t id, long size, bool validate)
    : file_(file) {
  if (!file_.get() || !file_->IsOpen()) throw BadReference();
  if (validate && OpenSmallUnmapped(id, size)) return;
  const uint64_t length = file_->Length();
  if (!RegionInFile(id, 0, length)) ThrowInvalid(id);
  const uint64_t at = id - COMPONENT_HEADER_SIZE;
  if (validate && ReadsUnmapped()) {
    // The header is read, not mapped (see the note in the header file),
    // unless a mapping of the component is kept already.
    std::unique_ptr<SComponentHeader> copy(new SComponentHeader);
    const bool sized = size >= 0 && size <= 0x7FFFFFFFL - kHeaderSize;
    if (!sized || !file_->ReadKept(copy->bytes, at, static_cast<uint32_t>(COMPONENT_HEADER_SIZE), at,
                                   static_cast<uint32_t>(size + kHeaderSize)))
      file_->ReadComponentHeader(copy->bytes, at);
    if (size == -1) size = copy->AllocatedSize();
    if (!RegionInFile(id, size, length) || size > 0x7FFFFFFFL - kHeaderSize) ThrowInvalid(id);
    if (!file_->HasKept(at, static_cast<uint32_t>(size + kHeaderSize))) {
      TakeUnmappedCopy(std::move(copy), at, static_cast<uint32_t>(size + kHeaderSize), size);
      CheckOpened(id, validate);
      return;
    }
  } else if (size == -1) {
    OpenMapping(at, COMPONENT_HEADER_SIZE);
    const SComponentHeader* head = Head();
    size = head->AllocatedSize();
    const bool describesThis = head->id() == id && head->Validate() == 0 && size >= 0 &&
                               (head->IsVersion1_0() || (head->UsedSize() >= 0 && head->UsedSize() <= size));
    if (!describesThis && !validate) return;  // header-only
    ReleaseMapping();
    header_.store(nullptr, std::memory_order_release);
  }
  if (!RegionInFile(id, size, length) || size > 0x7FFFFFFFL - kHeaderSize) ThrowInvalid(id);
  OpenMapping(at, static_cast<uint32_t>(size + kHeaderSize));
  dataLength_ = size;
  CheckOpened(id, validate);
}

// A small component of known size is not mapped, even where a mapping of
// it is kept: its header and data are read with one read
// (FileRef::ReadComponentRegion), which also shows that the file holds it,
// where a kept mapping would need the file's length first (no copy is made
// from a mapping the file no longer backs). false when that road does not
// apply or the read failed; the caller then goes the general way, which
// asks the file.
bool VqkComponent::OpenSmallUnmapped(uint64_t id, long size) {
  if (id < FIRST_COMPONENT_ID || size < 0 || size > static_cast<long>(FileRef::kReadWhole) - kHeaderSize ||
      !ReadsUnmapped())
    return false;
  const uint64_t at = id - COMPONENT_HEADER_SIZE;
  const uint32_t region = static_cast<uint32_t>(size + kHeaderSize);
  std::unique_ptr<SComponentHeader> copy(new SComponentHeader);
  if (!file_->ReadComponentRegion(copy->bytes, at, region)) return false;
  TakeUnmappedCopy(std::move(copy), at, region, size);
  CheckOpened(id, true);
  return true;
}

// The component is read, not mapped: `copy` holds its header as read in
// the lock's present holding, and its region is `length` bytes at `at`.
void VqkComponent::TakeUnmappedCopy(std::unique_ptr<SComponentHeader> copy, uint64_t at, uint32_t length, long size) {
  regionOffset_ = at;
  regionLength_ = length;
  dataLength_ = size;
  copyHolding_ = file_->FileLock().Holding();
  copyWrites_ = file_->HeaderWrites();
  header_.store(copy.get(), std::memory_order_release);
  copies_.push_back(std::move(copy));
  unmapped_.store(true, std::memory_order_release);
}

bool VqkComponent::MappingCut() const {
  return !unmapped_.load(std::memory_order_acquire) && map_.get() && map_->Cut();
}

void VqkComponent::CheckBacked() const {
  if (!MappingCut()) return;
  CALPENO_LOG_ID(1806, LM_CRITICAL, "VqkComponent::CheckBacked: file %s was cut short under component %d\n",
                 file_->Path().c_str(), static_cast<int>(static_cast<uint32_t>(Id())));
  throw BadFile("Study file cut short while it was read: ", file_->Path().c_str(), __FILE__, __LINE__);
}

void VqkComponent::CheckRead() const {
  CheckBacked();
  Ref()->CheckUnchanged(Id() + static_cast<uint64_t>(std::max<long>(dataLength_, 0)));
}

void VqkComponent::ThrowInvalid(uint64_t id) const {
  CALPENO_LOG_ID(1806, LM_CRITICAL, "VqkComponent::VqkComponent: Component Invalid in file %s at id = %d\n",
                 file_->Path().c_str(), static_cast<int>(static_cast<uint32_t>(id)));
  throw InvalidComponent("VqkComponent(): ", file_->Path().c_str(), 0);
}

void VqkComponent::CheckOpened(uint64_t id, bool validate) const {
  const SComponentHeader* head = Head();
  if (validate && (head->id() != id || head->Validate() != 0 || head->AllocatedSize() < 0)) ThrowInvalid(id);
  // Whether validating or not, the used size must fit the data area: callers
  // copy that many bytes out of the mapping.
  if (!head->IsVersion1_0() && (head->UsedSize() < 0 || head->UsedSize() > DataLimit())) ThrowInvalid(id);
}

// Reading instead of mapping needs the lock (the header copy stands only
// within its holding) and pages that are the file's (the power-loss test
// mode maps writable files privately: what they hold is not in the file).
bool VqkComponent::ReadsUnmapped() const {
  return Ref()->FileLock().HeldByThisThread() && !(Ref()->Writable() && Platform::DurabilitySeam::PowerLossMode());
}

bool VqkComponent::CopyCurrent() const {
  const iFileLock& lock = Ref()->FileLock();
  return lock.HeldByThisThread() && lock.Holding() == copyHolding_ && Ref()->HeaderWrites() == copyWrites_;
}

SComponentHeader* VqkComponent::Head() const {
  if (unmapped_.load(std::memory_order_acquire) && !CopyCurrent()) RenewCopy();
  return header_.load(std::memory_order_acquire);
}

// A copy that may be out of date: read again while this thread holds the
// lock (a few times; the older copies stay while the object lives), else
// the component is mapped.
void VqkComponent::RenewCopy() const {
  std::lock_guard<std::mutex> guard(mapping_);
  if (!unmapped_.load(std::memory_order_acquire) || CopyCurrent()) return;
  if (Ref()->FileLock().HeldByThisThread() && copies_.size() < kCopies) {
    std::unique_ptr<SComponentHeader> copy(new SComponentHeader);
    Ref()->ReadComponentHeader(copy->bytes, regionOffset_);
    copyHolding_ = Ref()->FileLock().Holding();
    copyWrites_ = Ref()->HeaderWrites();
    header_.store(copy.get(), std::memory_order_release);
    copies_.push_back(std::move(copy));
    return;
  }
  MapLocked();
}

void VqkComponent::MapNow() const {
  if (!unmapped_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> guard(mapping_);
  if (unmapped_.load(std::memory_order_acquire)) MapLocked();
}

// The region was inside the file when the component was opened; it is
// checked again before it is mapped (a writable mapping past the end would
// extend the file).
void VqkComponent::MapLocked() const {
  if (!RegionInFile(Id(), dataLength_, Ref()->Length())) ThrowInvalid(Id());
  map_ = Ref()->MapRegion(regionOffset_, regionLength_);
  header_.store(static_cast<SComponentHeader*>(map_->addr()), std::memory_order_release);
  unmapped_.store(false, std::memory_order_release);
}

VqkComponent::VqkComponent(const FileRefPtr& file, const char* name, int type, long allocatedSize, bool durable,
                           uint32_t dataCrc)
    : file_(file) {
  if (!file_.get() || !file_->IsOpen()) throw BadReference();
  CheckComponentNameLength(name);
  if (allocatedSize < 0 || allocatedSize > 0x7FFFFFFFL - kHeaderSize)
    throw std::out_of_range("Write request not within components boundary");
  const uint64_t offset = file_->AllocSpace(static_cast<uint32_t>(allocatedSize + kHeaderSize), durable);
  if (!durable) file_->BeginCreations(offset);
  OpenMapping(offset, static_cast<uint32_t>(allocatedSize + kHeaderSize));
  dataLength_ = allocatedSize;
  SComponentHeader fresh(offset + COMPONENT_HEADER_SIZE, static_cast<uint32_t>(allocatedSize), type, name);
  fresh.SetComponentCRC(dataCrc);
  StoreHeader(fresh, false);
  // New data is all zeros and nothing is used: the running checksum starts here.
  runningLength_ = 0;
  runningCrc_ = 0;  // the checksum of no bytes
  runningUpdates_ = Head()->UpdateCount();
  lowestWrite_ = allocatedSize;
  if (!durable) {
    // The data is the file's zeros already.
    StageRange(kHeaderSize);
    CALPENO_DURABLE_POINT("VqkComponent::Create.staged");
    return;
  }
  FlushRange(-1, 1808);
  CALPENO_DURABLE_POINT("VqkComponent::Create");
}

VqkComponent::~VqkComponent() {
  if (handedOut_.load(std::memory_order_acquire)) file_->DataTakenBack(regionOffset_, regionLength_);
  ReleaseMapping();  // the mapping goes before the file reference
}

void VqkComponent::HandOut() const {
  if (HeaderOnly() || handedOut_.exchange(true, std::memory_order_acq_rel)) return;
  Ref()->DataHandedOut(regionOffset_, regionLength_);
}

void VqkComponent::ReleaseMapping() {
  if (map_.get() && !remapped_ && file_.get())
    file_->KeepMapping(map_, regionOffset_, regionLength_);
  map_.reset();
}

void VqkComponent::OpenMapping(uint64_t offset, uint32_t length) {
  map_ = file_->MapRegion(offset, length);
  header_.store(static_cast<SComponentHeader*>(map_->addr()), std::memory_order_release);
  regionOffset_ = offset;
  regionLength_ = length;
}

ACE_CString VqkComponent::UID() const { return Backed(ACE_CString(Head()->UID().c_str())); }
void VqkComponent::UID(const char* name) {
  ChangeHeader([name](SComponentHeader& h) { h.UID(name); });
}
uint64_t VqkComponent::Id() const { return regionOffset_ + COMPONENT_HEADER_SIZE; }
long VqkComponent::AllocatedSize() const { return Backed(Outgrown() ? dataLength_ : Head()->AllocatedSize()); }
long VqkComponent::UsedSize() const {
  if (HeaderOnly()) return 0;
  const long used = Backed(Head()->IsVersion1_0() ? Head()->AllocatedSize() : Head()->UsedSize());
  // The field comes from the file (and may change under a shared mapping):
  // a used size the data area cannot hold is a damaged component, never a
  // length a caller copies.
  if (used < 0 || used > DataLimit()) {
    CALPENO_LOG_ID(1806, LM_CRITICAL, "VqkComponent::UsedSize: used size %d outside the %d bytes of %s in file %s\n",
                   static_cast<int>(used), static_cast<int>(DataLimit()), Head()->UID().c_str(),
                   file_->Path().c_str());
    throw InvalidComponent("VqkComponent(): ", file_->Path().c_str(), 0);
  }
  return used;
}
void VqkComponent::UsedSize(long n) {
  if (n < 0 || n > DataLimit()) throw std::out_of_range("Write request not within components boundary");
  // The header that declares bytes must never reach the disk before them:
  // bytes written below the new size since they were last flushed go first.
  // A component made since the file's last flush needs no such flush: the
  // creation is rolled back whole unless its one flush completed.
  const bool flushData = !MadeSinceFlush() && (dataHandedOut_ || remapped_ || lowestWrite_ < n);
  SetUsedSize(n, flushData ? kHeaderSize + n : 0);
}

void VqkComponent::UsedSizeAfterFlushedData(long n) {
  if (n < 0 || n > DataLimit()) throw std::out_of_range("Write request not within components boundary");
  SetUsedSize(n, 0);
}

void VqkComponent::SetUsedSize(long n, long flushFirst) {
  // The checksum first: a stop during the pass leaves the header as it was,
  // then the three fields are stored back to back.
  const bool runsOn = n >= runningLength_ && RunningChecksumHolds();
  const uint32_t crc = runsOn ? Calpeno::crc32(Data() + runningLength_, static_cast<size_t>(n - runningLength_),
                                               runningCrc_)
                              : CalculateComponentCRC(n);
  CALPENO_DURABLE_POINT("VqkComponent::UsedSize.checksummed");
  ChangeHeader(
      [n, crc](SComponentHeader& h) {
        h.UsedSize(static_cast<int32_t>(n));
        h.SetComponentCRC(crc);
      },
      flushFirst);
  runningLength_ = n;
  runningCrc_ = crc;
  runningUpdates_ = Head()->UpdateCount();
  lowestWrite_ = DataLimit();
}
int VqkComponent::Attribute() const { return Backed(Outgrown() ? AttribDeleted : Head()->Attribute()); }
void VqkComponent::Attribute(int attribute) {
  ChangeHeader([attribute](SComponentHeader& h) { h.Attribute(attribute); });
}
int VqkComponent::Type() const { return Backed(Head()->Type()); }
void VqkComponent::Type(int type) {
  ChangeHeader([type](SComponentHeader& h) {
    h.Type(type);
    h.RenewCRC();
  });
}
ACE_CString VqkComponent::Version() const { return Backed(ACE_CString(Head()->Version().c_str())); }
void VqkComponent::Version(const char* text) {
  ChangeHeader([text](SComponentHeader& h) { h.Version(text); });
}
uint32_t VqkComponent::Platform() const { return Backed(Head()->Platform()); }
long VqkComponent::UncompressedSize() const { return Backed(Head()->UncompressedSize()); }
int VqkComponent::UpdateCount() const { return Backed(Head()->UpdateCount()); }
void VqkComponent::UpdateCount(int count) {
  ChangeHeader([count](SComponentHeader& h) { h.UpdateCount(count); });
}
int VqkComponent::Validate() const { return Backed(Head()->Validate()); }
uint32_t VqkComponent::CRC() const { return Backed(Head()->CRC()); }
uint32_t VqkComponent::GetComponentCRC() const { return Backed(Head()->GetComponentCRC()); }

const char* VqkComponent::StringType(int type) {
  switch (type) {
    case TypeInvalid:
      return "invalid type";
    case TypeDirectory:
      return "directory";
    case TypeImage:
      return "image";
    case TypeXmlStudyDoc:
      return "XML StudyDoc";
    case TypeXmlPresentationState:
      return "XML Presentation State";
    case TypeXmlAncillaryData:
      return "XML Ancillary Data";
    default:
      return "Unknown type";
  }
}
const char* VqkComponent::StringType() const { return StringType(Type()); }

long VqkComponent::DataLimit() const {
  if (HeaderOnly()) return 0;
  const long allocated = Backed(static_cast<long>(Head()->AllocatedSize()));
  return allocated < dataLength_ ? (allocated < 0 ? 0 : allocated) : dataLength_;
}

uint32_t VqkComponent::CalculateComponentCRC(long n) const {
  const uint64_t start = NowMs();
  if (n > DataLimit()) n = DataLimit();
  const uint32_t crc = Backed(n > 0 ? Calpeno::crc32(Data(), static_cast<size_t>(n)) : 0);
  const uint64_t elapsed = NowMs() - start;
  CALPENO_LOG(LM_DEBUG, "VqkComponent::CalculateComponentCRC: %s - End (%d.%03d)\n", file_->Path().c_str(),
              static_cast<int>(elapsed / 1000), static_cast<int>(elapsed % 1000));
  return crc;
}

namespace {

// The components whose used bytes DataChecksumHolds has read, as they stood,
// with the checksum computed. The file is named by what a change of its
// bytes cannot leave as it was: its inode change time (bytes changed in
// place with the modification time put back move it) and its mount (see
// Platform::FileVersionOf); a file on a medium whose times prove nothing
// is read each time. Bounded: past kKept answers all are dropped (each is
// worth one pass over a component's bytes).
struct CheckedData {
  Platform::FileVersion file;
  uint64_t id = 0;
  int32_t updates = 0;
  long used = 0;
  uint32_t stored = 0;
  auto Key() const {
    return std::tie(file.device, file.inode, file.mount, file.modified, file.changed, id, updates, used, stored);
  }
  bool operator<(const CheckedData& other) const { return Key() < other.Key(); }
};

struct CheckedDataAnswers {
  static constexpr size_t kKept = 1 << 16;
  // A file changed this recently is read again each time: its change time
  // moves in ticks of the system's coarse clock, so another change within
  // the same tick would go unseen.
  static constexpr int64_t kSettledNs = 2000000000;
  std::mutex lock;
  std::map<CheckedData, uint32_t> computed;
};

CheckedDataAnswers& CheckedAnswers() {
  static CheckedDataAnswers* answers = new CheckedDataAnswers;  // used until the process ends
  return *answers;
}

}  // namespace

bool VqkComponent::DataChecksumHolds(uint32_t& stored, uint32_t& computed) const {
  stored = GetComponentCRC();
  if (Head()->IsVersion1_0()) {
    computed = stored;
    return true;
  }
  CheckedData key;
  key.id = Id();
  key.updates = UpdateCount();
  key.used = UsedSize();
  key.stored = stored;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const bool known = Platform::FileVersionOf(file_->Handle(), key.file) && !key.file.fromMedium &&
                     int64_t(now.tv_sec) * 1000000000 + now.tv_nsec - key.file.changed >= CheckedDataAnswers::kSettledNs;
  CheckedDataAnswers& answers = CheckedAnswers();
  if (known) {
    std::lock_guard<std::mutex> lock(answers.lock);
    auto found = answers.computed.find(key);
    if (found != answers.computed.end()) {
      computed = found->second;
      return computed == stored;
    }
  }
  computed = CalculateComponentCRC(key.used);
  // Kept only for the bytes as they stood throughout the pass.
  CheckedData after = key;
  if (known && Platform::FileVersionOf(file_->Handle(), after.file) && after.Key() == key.Key()) {
    std::lock_guard<std::mutex> lock(answers.lock);
    if (answers.computed.size() >= CheckedDataAnswers::kKept) answers.computed.clear();
    answers.computed[key] = computed;
  }
  return computed == stored;
}

void VqkComponent::ForgetDataChecksums() {
  CheckedDataAnswers& answers = CheckedAnswers();
  std::lock_guard<std::mutex> lock(answers.lock);
  answers.computed.clear();
}

bool VqkComponent::RunningChecksumHolds() const {
  return runningLength_ >= 0 && !dataHandedOut_ && lowestWrite_ >= runningLength_ &&
         Head()->UsedSize() == runningLength_ && Head()->GetComponentCRC() == runningCrc_ &&
         Head()->UpdateCount() == runningUpdates_;
}

void VqkComponent::AdoptRunningChecksum(const VqkComponent& view) {
  runningLength_ = view.runningLength_;
  runningCrc_ = view.runningCrc_;
  runningUpdates_ = Head()->UpdateCount();
  lowestWrite_ = DataLimit();
}

void VqkComponent::SetComponentCRC() {
  const long used = UsedSize();
  if (used < 0) return;
  const uint32_t crc = CalculateComponentCRC(used);
  ChangeHeader([crc](SComponentHeader& h) { h.SetComponentCRC(crc); });
}

void VqkComponent::ChangeHeader(const std::function<void(SComponentHeader&)>& change) { ChangeHeader(change, 0); }
void VqkComponent::ChangeHeaderAcrossSectors(const std::function<void(SComponentHeader&)>& change) {
  ChangeHeader(change, 0, true);
}

namespace {

// The header bytes [from, to) that differ between two headers.
void DifferingBytes(const SComponentHeader& now, const SComponentHeader& updated, size_t& from, size_t& to) {
  from = 0;
  to = COMPONENT_HEADER_SIZE;
  while (from < to && updated.bytes[from] == now.bytes[from]) ++from;
  while (to > from && updated.bytes[to - 1] == now.bytes[to - 1]) --to;
}

}  // namespace

// `updated`: the mapped header with `change` made to it, for a writer to
// store.
void VqkComponent::ChangedHeader(const std::function<void(SComponentHeader&)>& change, SComponentHeader& updated) {
  MapNow();
  if (!map_->writable()) throw FilePermissionError();
  updated = *Head();
  CheckBacked();  // never a header of zeros written back over the file
  change(updated);
}

void VqkComponent::ChangeHeader(const std::function<void(SComponentHeader&)>& change, long flushFirst,
                                bool everySector) {
  SComponentHeader updated;
  ChangedHeader(change, updated);
  size_t from = 0, to = 0;
  DifferingBytes(*Head(), updated, from, to);
  // A header that names committed bytes and crosses a page where it changes
  // could be torn by a power cut: its record is made durable first. A disk
  // may also tear a page between its sectors: a change that declares data
  // (flushed first anyway) and finds no other record pending is announced
  // when it crosses a sector, since its record then rides on that flush; any
  // other change that crosses only a sector is not, as it would cost a flush,
  // unless the caller asks for it (a rename or retype, rare enough to pay).
  const bool crossesSector = (everySector || (flushFirst != 0 && !file_->RecordPending())) &&
                             HeaderBytesCross(from, to, file_->SectorSize());
  const bool announce = (HeaderBytesCrossPage(from, to) || crossesSector) && !MadeSinceFlush();
  if (announce) {
    AnnounceHeader(updated, flushFirst);
  } else if (flushFirst != 0) {
    FlushRange(flushFirst, 1808);
    CALPENO_DURABLE_POINT("VqkComponent::UsedSize.dataFlushed");
  }
  StoreHeader(updated, announce);
}

// The write record of `updated` becomes durable before the header changes,
// together with the `flushFirst` bytes (the data the header is to declare),
// in one flush of the file. The record holds one header: one announced
// before and not yet flushed is made durable first.
void VqkComponent::AnnounceHeader(const SComponentHeader& updated, long flushFirst) {
  if (file_->RecordPending() && !file_->SyncWritten()) FlushFailed(1808);
  const SHeaderWriteRecord record(updated);
  WriteRecord(&record);
  if (flushFirst != 0 && map_->stage(flushFirst) != 0) FlushFailed(1808);
  if (!file_->SyncWritten()) FlushFailed(1808);
  file_->MarkBehind(false);
  file_->RecordPendingAt(regionOffset_);
  CALPENO_DURABLE_POINT("VqkComponent::ChangeHeader.announced");
}

uint64_t VqkComponent::ChangeHeaderThroughCopy(const std::function<void(SComponentHeader&)>& change) {
  SComponentHeader updated;
  ChangedHeader(change, updated);
  // The record holds one header: one announced before and not yet flushed
  // is made durable first.
  if (file_->RecordPending() && !file_->SyncWritten()) FlushFailed(1808);
  // The record first: a kill between the two writes leaves a record whose
  // copy is not there (which completes nothing), not a copy that no record
  // names.
  uint64_t copyAt = 0;
  if (!Platform::FileLength(file_->Handle(), copyAt))
    throw OSError("FileRef::Length failed: ", FilePath().c_str(), __FILE__, __LINE__);
  const SHeaderWriteRecord record = SHeaderWriteRecord::HeaderCopy(updated, copyAt);
  WriteRecord(&record);
  CALPENO_DURABLE_POINT("VqkComponent::ChangeHeaderThroughCopy.recorded");
  FileRef::RepairWrite gate(*file_);
  if (!Platform::WriteAt(file_->Handle(), updated.bytes, COMPONENT_HEADER_SIZE, copyAt))
    throw OSError("Write failed", FilePath().c_str(), __FILE__, __LINE__);
  if (!file_->SyncWritten()) FlushFailed(1808);
  file_->MarkBehind(false);
  file_->RecordPendingAt(regionOffset_);
  CALPENO_DURABLE_POINT("VqkComponent::ChangeHeaderThroughCopy.announced");
  StoreHeader(updated, true);
  CALPENO_DURABLE_POINT("VqkComponent::ChangeHeaderThroughCopy.written");
  return copyAt;
}

bool VqkComponent::HeaderBytesCrossPage(size_t from, size_t to) const {
  return HeaderBytesCross(from, to, Platform::PageSize());
}

bool VqkComponent::HeaderBytesCross(size_t from, size_t to, uint64_t unit) const {
  if (to <= from || unit == 0) return false;
  return (regionOffset_ + from) / unit != (regionOffset_ + to - 1) / unit;
}

void VqkComponent::StoreHeader(const SComponentHeader& updated, bool announced) {
  if (!map_->writable()) throw FilePermissionError();
  file_->HeaderWritten();
  if (remapped_ || !map_->shared()) {
    *Head() = updated;
    return;
  }
  // Only the bytes that differ are written: the fewer bytes, the fewer
  // writes that cross a page and need the record.
  size_t from = 0, to = 0;
  DifferingBytes(*Head(), updated, from, to);
  if (from == to) return;
  // Not announced (a header no flush has named yet): the record still lets
  // the next open complete a write a kill cut between its pages, and goes
  // once the write is in. A record announced for another header stays.
  const bool forKill = !announced && !file_->RecordPending() && HeaderBytesCrossPage(from, to);
  if (forKill) {
    const SHeaderWriteRecord record(updated);
    WriteRecord(&record);
  }
  FileRef::RepairWrite gate(*file_);
  if (!Platform::WriteAt(file_->Handle(), updated.bytes + from, to - from, regionOffset_ + from))
    throw OSError("Write failed", FilePath().c_str(), __FILE__, __LINE__);
  if (forKill) WriteRecord(nullptr);
}

void VqkComponent::WriteRecord(const SHeaderWriteRecord* record) {
  if (!file_->StoreWriteRecord(record ? record->bytes : nullptr))
    throw OSError("Write failed", FilePath().c_str(), __FILE__, __LINE__);
}

uint8_t* VqkComponent::Data() const {
  if (HeaderOnly()) return nullptr;
  MapNow();
  return reinterpret_cast<uint8_t*>(header_.load(std::memory_order_acquire)) + COMPONENT_HEADER_SIZE;
}

uint8_t* VqkComponent::MappedRegion() const {
  dataHandedOut_ = true;
  HandOut();
  return Data();
}

uint8_t* VqkComponent::UnmarkedRegion() const {
  HandOut();
  return Data();
}

void VqkComponent::SeekAbsolute(long position) {
  if (position < 0 || position > DataLimit())
    throw std::out_of_range("Seek request not within components boundary");
  position_ = position;
}

void VqkComponent::Seek(long distance) {
  const long limit = DataLimit();
  if ((distance < 0 && -distance > position_) || (distance > 0 && distance > limit - position_))
    throw std::out_of_range("Seek request not within components boundary");
  position_ += distance;
}

void VqkComponent::Read(void* buffer, long length) {
  if (!inTransaction_)
    throw TransactionError("Attempt to Read a component outside of a transaction", FilePath().c_str(), __FILE__,
                           __LINE__);
  if (length < 0 || position_ < 0 || position_ > DataLimit() || length > DataLimit() - position_)
    throw std::out_of_range("Read request not within components boundary");
  if (length && !Mapped()) {
    // Bytes read with the header in this holding serve when nothing can
    // have changed them since (FileRef::ReadCurrent); otherwise the file.
    const uint64_t at = regionOffset_ + COMPONENT_HEADER_SIZE + static_cast<uint64_t>(position_);
    if (!file_->ReadCurrent(buffer, at, static_cast<uint32_t>(length)))
      file_->Read(buffer, at, static_cast<uint32_t>(length));
  } else if (length) {
    std::memcpy(buffer, Data() + position_, static_cast<size_t>(length));
    CheckBacked();
  }
  position_ += length;
}

void VqkComponent::Write(const void* buffer, long length, bool) {
  if (!inTransaction_)
    throw TransactionError("Attempt to Write a component outside of a transaction", FilePath().c_str(), __FILE__,
                           __LINE__);
  if (length < 0 || position_ < 0 || position_ > DataLimit() || length > DataLimit() - position_)
    throw std::out_of_range("Write request not within components boundary");
  MapNow();
  if (length && position_ < lowestWrite_) lowestWrite_ = position_;
  // A shared mapping shows the file's pages, so the bytes go in through the
  // file: one copy either way, but written through the mapping each page
  // becomes writable in its page table, and writing it back then costs a TLB
  // flush on every CPU. A private mapping (copy on write, the power-loss test
  // mode) keeps its own pages and is written in place.
  const bool shared = !remapped_ && map_->shared();
  if (length && shared) {
    file_->DataWritten();
    FileRef::RepairWrite gate(*file_);
    if (!Platform::WriteAt(file_->Handle(), buffer, static_cast<size_t>(length),
                           regionOffset_ + COMPONENT_HEADER_SIZE + static_cast<uint64_t>(position_)))
      throw OSError("Write failed", FilePath().c_str(), __FILE__, __LINE__);
  } else if (length) {
    std::memcpy(Data() + position_, buffer, static_cast<size_t>(length));
  }
  position_ += length;
}

// Flushes `length` bytes from the header's start (-1: the whole mapping).
// A creation mark moved up since the last flush of the file goes with the
// first flush after it (see FileRef::MarkBehind).
void VqkComponent::FlushRange(long length, int messageNumber) {
  MapNow();
  if (map_->sync(length) != 0) FlushFailed(messageNumber);
  file_->HeaderDurable(regionOffset_);
  if (file_->MarkBehind() && !file_->Flush()) FlushFailed(messageNumber);
}

void VqkComponent::FlushFailed(int messageNumber) const {
  CALPENO_LOG_ID(static_cast<unsigned>(messageNumber), messageNumber == 1808 ? LM_WARNING : LM_CRITICAL,
                 "VqkComponent::Sync: Sync failed for file: %s component %s. OS Error %m.\n", FilePath().c_str(),
                 Head()->UID().c_str());
  throw FileWriteError("VqkComponent::Sync: Sync failed");
}

// Stages `length` bytes from the header's start (-1: the whole mapping).
void VqkComponent::StageRange(long length) {
  MapNow();
  if (map_->stage(length) != 0) FlushFailed(1810);
}

// The header and the used bytes; all of a view the component outgrew (its
// used size may lie past it).
long VqkComponent::HeaderAndUsedBytes() const {
  if (Outgrown()) return -1;
  const long used = UsedSize();
  return kHeaderSize + (used < 0 ? 0 : (used > DataLimit() ? DataLimit() : used));
}

void VqkComponent::Stage() { StageRange(HeaderAndUsedBytes()); }

int VqkComponent::Sync(long n) {
  if (MadeSinceFlush()) {
    // Data and header are new together: one flush for the whole creation.
    if (n != -1) UsedSize(n);
    Stage();
    CALPENO_DURABLE_POINT("VqkComponent::Sync.staged");
    if (n == -1 || !file_->DeferringFlushes()) {
      if (!file_->Flush()) FlushFailed(1810);
    }
    return 0;
  }
  if (n == -1) {
    FlushRange(HeaderAndUsedBytes(), 1810);
  } else {
    if (n < 0 || n > DataLimit()) throw std::out_of_range("Write request not within components boundary");
    // The whole mapping is flushed before the header changes (with the
    // header's write record when it needs one).
    SetUsedSize(n, -1);
    if (file_->DeferringFlushes()) {
      // The data is on disk: the header that declares it goes with the commit.
      StageRange(kHeaderSize);
      file_->NoteUnflushed();
      CALPENO_DURABLE_POINT("VqkComponent::Sync.staged");
      return 0;
    }
    FlushRange(kHeaderSize, 1810);
  }
  CALPENO_DURABLE_POINT("VqkComponent::Sync");
  return 0;
}

bool VqkComponent::TouchFile() { return file_->Touch(); }

bool VqkComponent::isCorrupt() {
  const int valid = Head()->Validate();
  // A header that validates is not corrupt (the rule as first written said
  // true here, which would flag every sound component).
  if (valid == 0) return false;
  if (valid == -1 || valid == -2) return true;
  // Only the header CRC is wrong.
  const uint64_t length = file_->Length();
  const uint64_t id = Id();
  const long allocated = Head()->AllocatedSize();
  if (allocated < 0 || id + static_cast<uint64_t>(allocated) > length) return true;
  if (Head()->UsedSize() > allocated) return true;
  if (id + static_cast<uint64_t>(allocated) == length) return false;
  const uint64_t nextId = id + static_cast<uint64_t>(allocated) + COMPONENT_HEADER_SIZE;
  if (nextId > length) return true;
  VqkComponent next(file_, nextId, -1, false);
  const int nextValid = next.Validate();
  return nextValid == 0 || nextValid == -1;
}
