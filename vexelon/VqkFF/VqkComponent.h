// One component of an open study file: its 284-byte header and its data
// area, mapped together. It answers the header's fields, offers bounded
// sequential reads and writes and the mapped data itself (for callers that
// encode or decode in place), and the flush that makes a change durable.
//
// Read and Write demand the transaction mark, which a transaction guard or
// the directory sets. Header questions need no mark. A component is not
// locked by itself: writers hold the file lock through a transaction guard.
// Components are shared (VqkComponentPtr); each holds its own file reference,
// so it stays usable after the study file was closed.
//
// Ids and sizes that come from the file (directory entries, headers) are
// checked against the file before anything is mapped: a component is never
// mapped past the end of its file and never grows the file.
//
// A component opened with validation by a thread that holds the file lock is
// mapped only when something needs the mapping (its data in place, a change,
// a flush): until then its header is a copy read from the file, and Read
// copies straight from the file, one copy as from the mapping. A fresh
// mapping costs a page fault at its first touch, several times a read of the
// same bytes. The copy stands for the header while nothing can have changed
// it: within the lock holding it was read in, with no header written through
// the file reference since; otherwise it is read again (in a later holding of
// the same thread) or the component is mapped. A small component of known
// size (at most FileRef::kReadWhole bytes with its header) is read whole with
// its header, usually by the look-up that found it, and Read copies from
// those bytes while nothing can have changed them (FileRef::ReadCurrent): a
// read by name costs the file one read besides the lock.
#pragma once

#include <ace/SString.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "basekit/Base/SmartPtr.h"
#include "vexelon/VexelonExport.h"
#include "vexelon/VqkFF/FileRef.h"
#include "vexelon/VqkFF/StudyFileFormat.h"

class VEXELON_EXPORT VqkComponent {
 public:
  enum VqkType {
    TypeInvalid = -1,
    TypeDirectory = 0,
    TypeImage = 1,
    TypeXmlStudyDoc = 2,
    TypeXmlPresentationState = 3,
    TypeXmlAncillaryData = 4,
  };
  enum VqkAttrib { AttribLive = 0, AttribDeleted = 1 };

  // Opens the component whose data starts at `id`. size -1: the size comes
  // from the header; a header that does not describe this component (id,
  // validity, size) is then kept as a header-only component when not
  // validating. With `validate`, an invalid header raises InvalidComponent
  // "VqkComponent(): " (logged as 1806). A region outside the file raises
  // InvalidComponent whether validating or not.
  VqkComponent(const FileRefPtr& file, uint64_t id, long size, bool validate);
  // Appends a new component (header flushed with its zero data). Not
  // `durable`: the new length and the header are handed to the file for its
  // next Flush, and the component counts as made since it (see Sync).
  // `dataCrc`: the data checksum the header starts with.
  VqkComponent(const FileRefPtr& file, const char* name, int type, long allocatedSize, bool durable = true,
               uint32_t dataCrc = 0);
  virtual ~VqkComponent();
  VqkComponent(const VqkComponent&) = delete;
  VqkComponent& operator=(const VqkComponent&) = delete;

  // --- header ---
  ACE_CString UID() const;
  void UID(const char* name);
  uint64_t Id() const;
  // The allocated size this object can reach. A component that ended the
  // file may have grown in place through another object since: this one
  // then keeps its smaller mapping, reports that size and counts as
  // superseded (Attribute 1, as an old copy of a grown component does);
  // open the component again for the new size.
  long AllocatedSize() const;
  bool Outgrown() const { return !HeaderOnly() && Head()->AllocatedSize() > dataLength_; }
  // The bytes of data this object maps (or would map).
  long MappedLength() const { return dataLength_; }
  // The used size; a version "1.0" component reports its allocated size.
  // A stored size outside the data area raises InvalidComponent (the
  // constructor refuses such a header already); 0 for a header-only one.
  long UsedSize() const;
  // Sets the used size (update count + 1, header CRC renewed) and the data
  // CRC of the first n bytes, computed before any field is stored. n
  // outside 0 .. allocated size raises std::out_of_range. The checksum runs
  // on from the one this object stored last when nothing below its length
  // can have changed since (data written only through Write at or past it,
  // MappedRegion never handed out, the header's used size, checksum and
  // update count still the ones stored here): an append costs its own bytes.
  // Otherwise, and at the first call after opening, every byte is read.
  // Bytes written below n since the last flush are flushed before the header
  // changes (a header must not reach the disk before the bytes it declares),
  // except in a component made since the file's last flush, which its one
  // flush makes durable whole.
  void UsedSize(long n);
  // The same for an owner that made the bytes below n durable itself, or
  // whose new bytes a roll-back covers (the directory's entries of
  // creations): nothing is flushed.
  void UsedSizeAfterFlushedData(long n);
  int Attribute() const;
  void Attribute(int attribute);
  int Type() const;
  void Type(int type);
  ACE_CString Version() const;
  void Version(const char* text);
  uint32_t Platform() const;
  long UncompressedSize() const;
  const char* StringType() const;
  static const char* StringType(int type);
  int UpdateCount() const;
  void UpdateCount(int count);
  int Validate() const;
  uint32_t CRC() const;
  uint32_t GetComponentCRC() const;
  uint32_t CalculateComponentCRC(long n) const;
  // Whether the used bytes still match the stored data checksum (false:
  // they changed after it was stored, damage that a reader of them must
  // refuse); `stored` and `computed` receive both checksums. The bytes are
  // read once per process for the component as it stands: the answer is
  // kept for its file (device, inode, mount, last data change and inode
  // change time), id, update count, used size and stored checksum, so the
  // component opened again, through this study file object or another, is
  // not read again (a file changed within the last two seconds, or on a
  // medium whose times prove nothing such as a disc, is read each time). A version
  // "1.0" component keeps no checksum of its used bytes: true, both
  // checksums its stored one. The caller holds the file lock (a transaction
  // guard) when another writer may change the component meanwhile.
  bool DataChecksumHolds(uint32_t& stored, uint32_t& computed) const;
  // Forgets every answer DataChecksumHolds kept (for measurements and
  // tests), so that the next one reads the bytes again.
  static void ForgetDataChecksums();
  // Whether the running checksum (see UsedSize(n)) still holds, and the
  // same for `view`, another object of this component made since (a growth
  // in place): it runs on from this object's.
  bool RunningChecksumHolds() const;
  void AdoptRunningChecksum(const VqkComponent& view);
  void SetComponentCRC();
  // Whether only the header is mapped (a header that did not describe a
  // component, opened without validation).
  bool HeaderOnly() const { return dataLength_ < 0; }

  // --- data ---
  // The mapped data. The caller may write anywhere through it, so the next
  // checksum of this object reads every used byte.
  uint8_t* MappedRegion() const;
  // The mapped data for an owner that keeps this object's running checksum
  // right itself: it reports every write below the used size with
  // DataChanged (writes at or past it need no report, as with Write).
  uint8_t* UnmarkedRegion() const;
  void DataChanged(long offset) {
    if (offset < lowestWrite_) lowestWrite_ = offset;
  }
  void SeekAbsolute(long position);
  void Seek(long distance);
  void Read(void* buffer, long length);
  void Write(const void* buffer, long length, bool flag = false);
  long CurrentOffset() const { return position_; }
  long GetCurrentOffset() const { return position_; }
  void CurrentOffset(long position) { position_ = position; }
  uint64_t LastOffset() const { return regionOffset_; }
  void LastOffset(uint64_t offset) { regionOffset_ = offset; }

  // --- durability ---
  // n -1: flushes the header and the used bytes. Otherwise flushes the whole
  // mapping, then sets the used size to n and flushes the header, so the
  // data reaches the file before the header that declares it. Failures raise
  // FileWriteError "VqkComponent::Sync: Sync failed".
  //
  // While the file defers flushes (FileRef::DeferFlushes), Sync(n) still
  // flushes the data first but only hands the header to the file: the
  // commit's one flush carries it. A component made since the file's last
  // flush (MadeSinceFlush) is new as a whole: nothing flushed names it yet,
  // so Sync(n) hands data and header over together for that flush, and
  // Sync(-1) makes it the flush.
  int Sync(long n = -1);
  // Hands the header and the used bytes to the file for its next flush.
  void Stage();
  bool MadeSinceFlush() const {
    return file_->CreationsFrom() != 0 && regionOffset_ >= file_->CreationsFrom();
  }
  bool TouchFile();

  const ACE_CString& FilePath() const { return file_->Path(); }
  iFileLock& FileLock() { return file_->FileLock(); }
  bool inTransaction(bool mark) { return inTransaction_ = mark; }
  bool inTransaction() const { return inTransaction_; }
  void ValidateInTransaction() const {}
  // Page protection of the whole mapping (MemMap::Protection), for the
  // write-copy strategy. 0 or -1.
  int protect(int protection) {
    MapNow();
    runningLength_ = -1;
    remapped_ = true;
    return map_->Protect(protection, file_->Handle());
  }
  // Another program may cut the study file short, or copy over it, while
  // the component is mapped: a touch past the new end then reads zeros
  // (MemMap). Every header answer and Read ask after reading whether that
  // happened; whoever reads the mapped data itself (MappedRegion and the
  // rest) calls this after its last read of them. Raises BadFile naming the
  // file when the mapping met such a cut; the component stays unusable, and
  // the file opened again is read anew.
  void CheckBacked() const;
  // The same, and for a read-only open whose lock the calling thread holds
  // (a transaction guard), that no other program wrote the file since the
  // holding began and that the file then held all of this component
  // (FileRef::CheckUnchanged): bytes of a page another program was writing
  // read as zeros past its end with no fault. Whoever read data through the
  // mapping or the file calls it after the last read, before using them.
  void CheckRead() const;
  // Whether the mapping met such a cut (no error raised).
  bool MappingCut() const;
  // Diagnostic: whether the header or the component after it shows damage.
  bool isCorrupt();
  // Close-after-use mode exists only where mappings are scarce: no-ops.
  void ReopenMapping() {}
  void CloseMapping() {}

  FileRefPtr& FileReference() { return file_; }
  // The mapped header, for reading. Changes go through ChangeHeader.
  SComponentHeader& Header() const {
    MapNow();
    return *header_.load(std::memory_order_acquire);
  }
  // Whether the component is mapped yet (see the note at the top).
  bool Mapped() const { return !unmapped_.load(std::memory_order_acquire); }
  // Applies `change` to a copy of the header and stores the copy whole: the
  // bytes that differ go in with one write through the file, so a kill
  // leaves the old header or the new one. A write that crosses a page of the
  // file (which the kernel copies, and a disk may keep, page by page) is
  // announced first in the file header's write record (SHeaderWriteRecord),
  // from which the next open completes it; the name is the one field the
  // record cannot complete (a rename goes through ChangeHeaderThroughCopy).
  // The record is durable before the header's first byte changes and
  // stays until the header is durable (FileRef), so a power cut that keeps
  // one page of the header and not the other leaves a header the record
  // completes: one flush more, unless it travels with
  // the flush of the data the header declares (UsedSize(n), Sync(n)). A
  // component made since the file's last flush needs no such record: its
  // creation is rolled back unless its flush completed. On a private
  // mapping (copy on write, the power-loss test mode) the copy is stored in
  // place, after the same announcement. A read-only component raises
  // FilePermissionError.
  void ChangeHeader(const std::function<void(SComponentHeader&)>& change);
  // The same for a change no data flush carries (a retype, a directory's
  // update count at a rename): announced, at the cost of one flush, also
  // when its bytes cross only a sector of the file.
  void ChangeHeaderAcrossSectors(const std::function<void(SComponentHeader&)>& change);
  // The same for a change the field record cannot complete (a new name):
  // the whole new header is first written as a copy past the end of the
  // file and announced by a header copy record (SHeaderWriteRecord), both
  // made durable by one flush, then written in place. The record goes with
  // the next flush after the header (Sync), as the field record does; the
  // copy stays until the caller cuts the file back to where it lies (the
  // offset returned), once the header is durable. The file lock is held
  // throughout.
  uint64_t ChangeHeaderThroughCopy(const std::function<void(SComponentHeader&)>& change);
  // Whether rewriting header bytes [from, to) crosses a page of the file.
  bool HeaderBytesCrossPage(size_t from, size_t to) const;
  bool HeaderBytesCross(size_t from, size_t to, uint64_t unit) const;

 private:
  // `flushFirst`: bytes from the header's start (-1: the whole mapping)
  // flushed before the header changes; 0: none.
  // `everySector`: a change that crosses a sector is announced even when
  // no data flush carries its record.
  void ChangeHeader(const std::function<void(SComponentHeader&)>& change, long flushFirst,
                    bool everySector = false);
  // `announced`: the record of `updated` is durable already.
  void StoreHeader(const SComponentHeader& updated, bool announced);
  void ChangedHeader(const std::function<void(SComponentHeader&)>& change, SComponentHeader& updated);
  void AnnounceHeader(const SComponentHeader& updated, long flushFirst);
  void SetUsedSize(long n, long flushFirst);
  void WriteRecord(const SHeaderWriteRecord* record);
  void OpenMapping(uint64_t offset, uint32_t length);
  // Gives the mapping back to the file reference for the next component of
  // the same region (one whose protection changed is unmapped).
  void ReleaseMapping();
  void FlushRange(long length, int messageNumber);
  void StageRange(long length);
  [[noreturn]] void FlushFailed(int messageNumber) const;
  long HeaderAndUsedBytes() const;
  long DataLimit() const;
  uint8_t* Data() const;
  // The shared file reference from const members (reading the header may
  // read the file or map it).
  FileRef* Ref() const { return const_cast<FileRef*>(&*file_); }
  // `value`, read from the mapping, once CheckBacked holds after the read.
  template <class T>
  T Backed(T value) const {
    CheckBacked();
    return value;
  }
  // The header this object reads: the mapped one or a current copy.
  SComponentHeader* Head() const;
  bool CopyCurrent() const;
  void RenewCopy() const;
  // Maps the component if it is not mapped yet.
  void MapNow() const;
  void MapLocked() const;
  bool ReadsUnmapped() const;
  void CheckOpened(uint64_t id, bool validate) const;
  bool OpenSmallUnmapped(uint64_t id, long size);
  void TakeUnmappedCopy(std::unique_ptr<SComponentHeader> copy, uint64_t at, uint32_t length, long size);
  // Tells the file reference, once, that this component's mapping was
  // handed out for writing in place (FileRef::DataHandedOut).
  void HandOut() const;
  mutable std::atomic<bool> handedOut_{false};
  [[noreturn]] void ThrowInvalid(uint64_t id) const;

  // The running data checksum: the CRC of the first runningLength_ bytes (-1:
  // none), valid while the header still shows what was stored with it and no
  // write reached below runningLength_ (lowestWrite_).
  bool remapped_ = false;
  mutable bool dataHandedOut_ = false;
  long runningLength_ = -1;
  uint32_t runningCrc_ = 0;
  int32_t runningUpdates_ = 0;
  long lowestWrite_ = 0;

  bool inTransaction_ = false;
  FileRefPtr file_;
  mutable Calpeno::auto_ptr<MemMap> map_;
  mutable std::atomic<SComponentHeader*> header_{nullptr};
  // Not mapped yet: the header copies read so far (the newest in use; older
  // ones stay until the object goes, another thread may still read one), the
  // lock holding and header writes of the file reference when it was read.
  mutable std::atomic<bool> unmapped_{false};
  mutable std::mutex mapping_;
  mutable std::vector<std::unique_ptr<SComponentHeader>> copies_;
  mutable uint64_t copyHolding_ = 0;
  mutable uint64_t copyWrites_ = 0;
  static constexpr size_t kCopies = 8;
  long dataLength_ = -1;  // bytes of data mapped; -1 for a header-only component
  long position_ = 0;
  uint64_t regionOffset_ = 0;
  uint32_t regionLength_ = 0;
};

typedef Calpeno::SmartPtr<VqkComponent, Calpeno::BasicDelete<VqkComponent>, ACE_Thread_Mutex> VqkComponentPtr;
