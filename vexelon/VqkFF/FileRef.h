// The open study file at the lowest level: a data handle for sizes,
// appending, reads, writes and mappings, and a second handle of the same
// file that carries the file lock (iFileLock). One FileRef is shared, by
// reference count, between the directory and every component opened from it;
// the file stays open while any of them lives.
//
// Open modes are the system's numbers: 0 read-only, 2 read-write, plus 0x100
// to create a missing file (platform/FileAccess.h translates them). Every OS
// failure raises OSError with the path; growth past VQKFF_MAX_FILE_SIZE
// raises FileTooLarge before anything changes.
#pragma once

#include <ace/SString.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "basekit/Base/SmartPtr.h"
#include "vexelon/VexelonExport.h"
#include "vexelon/VqkFF/MemMap.h"
#include "vexelon/VqkFF/iFileLock.h"

class VEXELON_EXPORT FileRef {
 public:
  static constexpr uint64_t VQKFF_MAX_FILE_SIZE = 0x3C0000000ull;

  explicit FileRef(const char* path = "");
  // Closes the data handle; the lock closes its own.
  ~FileRef();
  FileRef(const FileRef&) = delete;
  FileRef& operator=(const FileRef&) = delete;

  // Stores the path, then Open(flags, handle).
  void Open(const char* path, int flags, int handle = -1);
  // Opens the path with the flags as data handle (or adopts `handle` when it
  // is not -1), then opens it a second time for the lock. OSError "Could not
  // open file:" when either fails.
  void Open(int flags, int handle = -1);

  // The end of the study: where the next component goes. While a writer
  // has the file open the file may run on past it in zeros written ahead
  // (see AllocSpace), and the study file header's file size field (written
  // through the end recorder) says where the study ends; with that field 0,
  // as in every file at rest, the study ends with the file.
  // While the calling thread holds the file lock, no other writer can change
  // it: it is asked of the file once per holding, then kept up to date by the
  // changes made through this object (AllocSpace, SetLength, a mapping that
  // extends the file).
  uint64_t Length();
  // Sets the end (the file's length, or within zeros written ahead the
  // recorded end) and makes it durable; false (errno) when it failed.
  bool SetLength(uint64_t length);
  // Asks the file again at the next Length (after a write by other means,
  // which may have changed component headers too: see HeaderWritten).
  void ForgetLength() {
    HeaderWritten();
    if (lock_.HeldByThisThread()) lengthHolding_ = 0;
  }
  // Counts writes that may change a component header through this object
  // (or beside it, see ForgetLength): a copy of a header read before the
  // count moved may be out of date (VqkComponent).
  void HeaderWritten() { headerWrites_.fetch_add(1, std::memory_order_acq_rel); }
  uint64_t HeaderWrites() const { return headerWrites_.load(std::memory_order_acquire); }
  // Appends n zero bytes at the end and returns where they start (the old
  // end). Not `durable`: the new end becomes durable with the next Flush.
  // With an end recorder set, appends smaller than an eighth of the file
  // (kAhead to kAheadAtMost) are made in zeros written ahead of the end, a
  // run at a time, so that the flush of a commit changes no file metadata:
  // only the recorded end moves, in the study file header.
  uint64_t AllocSpace(uint32_t n, bool durable = true);
  static constexpr uint64_t kAhead = 16ull << 10;
  static constexpr uint64_t kAheadAtMost = 16ull << 20;
  // Who writes the end into the study file header (0: none recorded, the
  // file ends the study); false when it could not. Without one the file
  // always ends the study.
  void RecordEndWith(std::function<bool(uint64_t)> record) { recordEnd_ = std::move(record); }
  // Where the study file header can be read without a system call (a
  // mapping of it), or null: the end and the first byte are read there.
  void ReadHeaderFrom(std::function<const uint8_t*()> header) { header_ = std::move(header); }
  // Zeros past the end go: at a writable open and at close, where the
  // recorded end is cleared as well, so a file at rest ends where its study
  // does. Nothing but zeros is ever cut: past an end this open did not
  // record, anything else (pieces of creations a stop left, or what a lying
  // end should have covered) makes the file's length end the study instead.
  // Called with the file lock held; false (errno) when the file could not
  // be cut.
  bool CutZerosAhead(bool clearRecordedEnd);
  // For the rest of this open the file's length ends the study, whatever
  // the header records (a recorded end that something committed lies past
  // is damaged); the next end recorded is believed again.
  void DistrustRecordedEnd() {
    distrusted_ = true;
    ForgetLength();
  }
  // Whether bytes [from, to) of the file are all zeros.
  bool ZerosFrom(uint64_t from, uint64_t to);
  void Read(void* buffer, uint64_t offset, uint32_t length);
  void Write(const void* buffer, uint64_t offset, uint32_t length);
  // Last-write time = now.
  bool Touch();
  // Maps `length` bytes at `offset`, read-write when the mode allows it.
  // OSError "FileRef::MapRegion failed:" when the region cannot be mapped
  // (a read-only region past the end of the file included).
  // A mapping kept back for the region (see KeepMapping) is handed out
  // again instead of a new one.
  Calpeno::auto_ptr<MemMap> MapRegion(uint64_t offset, uint32_t length);
  // Takes a mapping of `length` bytes at `offset` its holder no longer needs
  // and keeps it for the next MapRegion of the same region, so reading a
  // component again costs no map and unmap. Shared mappings show the file as
  // it is whoever wrote it; a private one (the durability seam's power-loss
  // mode) would not, and is unmapped, as is one that met a cut of the file
  // (it reads zeros of its own, see MemMap). At most kKeptMappings mappings and
  // kKeptBytes bytes are kept, the oldest given up first; reopening the file
  // drops them all, and so does a mapping the system refuses (the process's
  // mapping count is shared with every other open file), before it is tried
  // once more. Kept mappings are found by region, not by a scan.
  void KeepMapping(Calpeno::auto_ptr<MemMap>& map, uint64_t offset, uint32_t length);
  // Copies `n` bytes at file offset `offset` out of a kept mapping of the
  // region (regionOffset, regionLength) when there is one, leaving it kept;
  // false otherwise, and when the file no longer backs what was copied. The caller knows the region lies
  // inside the file.
  bool ReadKept(void* buffer, uint64_t offset, uint32_t n, uint64_t regionOffset, uint32_t regionLength);
  // Reads the 284-byte component header at `offset`: once per holding of
  // the lock while no header is written (see HeaderWritten), so a look-up
  // by name and the open of what it found read it once. Without the lock
  // held by the calling thread, always from the file.
  void ReadComponentHeader(uint8_t* buffer, uint64_t offset);
  // The same for a component whose header and data area take `region`
  // bytes from `offset`, read whole with one read when it is small (at most
  // kReadWhole bytes): a look-up by name, the open of what it found and the
  // read of its data then cost the file one read together. The region must
  // lie inside the study as Length() gives it; that is checked without
  // asking the file its length (the read itself tells that the file holds
  // the region, EndBound the rest). false, with nothing read, for a larger
  // region, one past EndBound or a read that fails (the file ends before
  // the region's end, or an error): the caller then goes the way of a
  // header alone, which asks the file and raises what it finds.
  bool ReadComponentRegion(uint8_t* header, uint64_t offset, uint32_t region);
  static constexpr uint32_t kReadWhole = 16u << 10;
  // Copies `n` bytes at file offset `offset` from the region
  // ReadComponentRegion read, when the calling thread holds the lock in the
  // same holding and nothing can have changed those bytes since: no header
  // or data written through this object (HeaderWritten, DataWritten, which
  // also count every length change and write by other means) and no
  // mapping of bytes in the region handed out for writing in place
  // (DataHandedOut). No other open, in this process or another, writes
  // while the holding lasts. false, with nothing copied, otherwise.
  bool ReadCurrent(void* buffer, uint64_t offset, uint32_t n);
  // Counts a write of component data through this object.
  void DataWritten() { dataWrites_.fetch_add(1, std::memory_order_acq_rel); }
  // A component hands out its mapping of [offset, offset + length) for
  // writing in place (and takes it back when it goes): until then what
  // ReadCurrent holds of those bytes may be out of date at any moment, and
  // what it held when the mapping came back is (the return counts as a
  // data write).
  void DataHandedOut(uint64_t offset, uint32_t length);
  void DataTakenBack(uint64_t offset, uint32_t length);
  // An end of the study no nearer than Length() would give, known without
  // asking the file: the one learnt this holding, else the end the study
  // file header records (read through its mapping), else none (the largest
  // value). Only for the lock's holder.
  uint64_t EndBound();
  // Another program may write the file without taking its lock (`cp` over
  // it truncates it and writes it again from the start): a read-only open
  // cannot keep it out, only see it. The file's length and modification
  // time are noted at the first of these calls in a holding of the lock
  // (a look-up reading the directory, a transaction guard), and what was
  // read in that holding counts only while both are still the ones noted
  // (CheckUnchanged), and while what was read lay inside the length noted
  // (`end`, 0: not asked). A change raises BadFile "Study file changed by
  // another program while read" naming the file. Only for a read-only open
  // and the lock's holder: a writable open changes the file itself under
  // its lock. The time moves with the kernel's clock tick; where the kernel
  // gives a file whose time was just read a fine-grained time at its next
  // change (multigrain timestamps, newer kernels than Debian 12's), a copy
  // within one tick is seen too; elsewhere one that keeps the length is not.
  void NoteChangeMarks();
  void NoteChangeMarks(const Platform::FileChangeMarks& marks);
  void CheckUnchanged(uint64_t end = 0);
  // All the marks noted in the calling thread's present holding of the lock
  // (Platform::FileChangeMarks): false when none were (a writable open, or
  // no read in this holding noted them yet).
  bool HoldingMarks(Platform::FileChangeMarks& marks) const;
  // An open's repair writes only into a file that no other program is
  // writing. `cp` over a study truncates it and writes it again from the
  // start without the lock, and a file met part-way through such a copy
  // looks like one a stopped writer damaged (entries past its end, a header
  // of zeros); a repair written there would be mixed into the copy. So:
  // - a read-only open notes the file's marks when it takes the lock
  //   (NoteMarksAtOpen); when it asks for a writable open, the writable one
  //   is handed those marks (SeenBeforeRepair) and, under its lock, repairs
  //   only a file whose marks are still the same and stay so over a settle
  //   of kStandStill (a stopped writer's damage stands still, a copy grows);
  // - while an open recovers what it found (BeginRepairWatch to
  //   EndRepairWatch), every write first asks the file whether its length
  //   is still the one this open last left it at (RepairWrite).
  // Either change raises BadFile "Study file changed by another program
  // while repaired" naming the file; nothing more is written, and the next
  // open tries again.
  void NoteMarksAtOpen();
  const Platform::FileChangeMarks& MarksAtOpen() const { return marksAtOpen_; }
  void SeenBeforeRepair(const Platform::FileChangeMarks& marks) {
    seenBeforeRepair_ = marks;
    seenKnown_ = true;
    movedBeforeRepair_ = false;
  }
  // Whether the last writable open was refused because the file had moved
  // since the read-only open looked, before anything was repaired (the
  // file may have been repaired meanwhile by another open that met the same
  // damage).
  bool MovedBeforeRepair() const { return movedBeforeRepair_; }
  void BeginRepairWatch();
  void EndRepairWatch() { watching_ = false; }
  static constexpr int kStandStillMs = 40;
  // Guards one write of this object's holder (nested ones count as one):
  // checks the length before, learns the length the write left after.
  class RepairWrite {
   public:
    explicit RepairWrite(FileRef& file);
    ~RepairWrite();
    RepairWrite(const RepairWrite&) = delete;
    RepairWrite& operator=(const RepairWrite&) = delete;

   private:
    FileRef& file_;
    bool outer_;
  };
  // Whether a mapping of the region is kept.
  bool HasKept(uint64_t regionOffset, uint32_t regionLength);
  static constexpr size_t kKeptMappings = 4096;
  static constexpr uint64_t kKeptBytes = 64ull << 20;

  // One flush per commit. While a writer that commits its changes together
  // holds the file (a transaction guard with sync on: DeferFlushes(true) and
  // (false), which nest), a change that would flush on its own is instead
  // handed to the file (MemMap::stage) and noted (NoteUnflushed); Flush then
  // makes everything written to the file durable with one fdatasync. New
  // components made since the last Flush begin at CreationsFrom() (0: none);
  // the study file header marks where they begin before the first of them is
  // made (ComponentDirectory), so that an open after a stop can tell them from
  // what was flushed. Called with the file lock held.
  void DeferFlushes(bool on) { deferring_ += on ? 1 : -1; }
  bool DeferringFlushes() const { return deferring_ > 0; }
  void NoteUnflushed() { unflushed_ = true; }
  bool Unflushed() const { return unflushed_; }
  uint64_t CreationsFrom() const { return creationsFrom_; }
  void BeginCreations(uint64_t from) {
    if (!creationsFrom_) creationsFrom_ = from;
    unflushed_ = true;
  }
  // fdatasync of the file; false (errno) when it failed, and the notes stay.
  // Around one that makes creations durable, the directory's hooks run:
  // `before` settles what the creations still lack, `after` moves the
  // creation mark up, which is then only handed to the file (MarkBehind)
  // until the next Flush or header flush.
  bool Flush();
  void OnCreationsFlushed(std::function<void()> after, std::function<void()> before) {
    creationsFlushed_ = std::move(after);
    creationsFlushing_ = std::move(before);
  }
  bool MarkBehind() const { return markBehind_; }
  void MarkBehind(bool behind) { markBehind_ = behind; }

  // The write record (SHeaderWriteRecord: 40 bytes of the study file
  // header) that announces a component header write a stop could tear.
  // `write` stores it (null: cleared) through the study file header's
  // mapping; without one it is written to the file directly. A header
  // announced for a power cut (RecordPending) keeps its record until a
  // flush made the header durable: every flush of the file, and a flush of
  // the header's own range (HeaderDurable), then clears it, handing the
  // cleared record to the file without a flush of its own.
  void WriteRecordWith(std::function<bool(const uint8_t*)> write) { writeRecord_ = std::move(write); }
  // Stores the record (null: zeros); false (errno) when it failed.
  bool StoreWriteRecord(const uint8_t* record);
  bool RecordPending() const { return recordPending_; }
  void RecordPendingAt(uint64_t headerOffset) {
    recordPending_ = true;
    recordAt_ = headerOffset;
  }
  // The component header at `headerOffset` is on disk as it stands.
  void HeaderDurable(uint64_t headerOffset) {
    if (recordPending_ && recordAt_ == headerOffset) ClearWriteRecord();
  }
  // fdatasync of everything written so far, without the creation hooks of
  // Flush (creations stay unflushed for the commit that owns them); false
  // (errno) when it failed.
  bool SyncWritten();

  iFileLock& FileLock() { return lock_; }
  int Mode() const { return mode_; }
  bool Writable() const;
  const ACE_CString& Path() const { return path_; }
  int Handle() const { return handle_; }
  // The device's logical block size (the unit a power cut never tears),
  // asked once per open.
  uint32_t SectorSize();
  bool IsOpen() const { return handle_ >= 0; }

 private:
  struct Kept {
    uint64_t offset;
    uint32_t length;
    MemMap* map;
  };
  void DropKept();
  void ClearWriteRecord();
  void KnownLength(uint64_t length, uint64_t physical, bool recorded);
  uint64_t Probe(uint64_t& physical, bool& recorded);
  bool WriteAhead(uint64_t length, uint64_t end, uint32_t n, uint64_t physical, bool recorded);
  // The length, when the calling thread holds the lock, known this holding.
  // (Only the holder reads or writes the kept length.)
  bool LengthKnown() const { return lock_.HeldByThisThread() && lengthHolding_ != 0 && lengthHolding_ == lock_.Holding(); }

  ACE_Thread_Mutex keptLock_;
  std::list<Kept> kept_;  // most recently kept first
  std::multimap<std::pair<uint64_t, uint32_t>, std::list<Kept>::iterator> keptByRegion_;
  uint64_t keptBytes_ = 0;
  iFileLock lock_;
  uint64_t length_ = 0;
  uint64_t lengthHolding_ = 0;  // the lock's holding in which length_ was learnt; 0: none
  uint32_t sectorSize_ = 0;      // 0: not asked yet
  uint64_t physical_ = 0;        // the file's own length, this holding
  bool recorded_ = false;        // the header records the end, this holding
  bool aheadRefused_ = false;    // zeros could not be written ahead: not tried again
  bool endRecordedHere_ = false; // this open recorded the end (what lies past it are its zeros)
  std::atomic<bool> distrusted_{false};
  std::atomic<uint64_t> headerWrites_{0};
  // The last component header read (ReadComponentHeader), with its data
  // when the region was read whole (ReadComponentRegion): where, how many
  // bytes, in which holding, after how many header and data writes. Only
  // the lock's holder uses it.
  std::vector<uint8_t> lastRegion_ = std::vector<uint8_t>(284);
  uint64_t lastHeaderOffset_ = 0;
  uint32_t lastRegionLength_ = 0;  // 284: the header alone
  uint64_t lastHeaderHolding_ = 0;
  uint64_t lastHeaderWrites_ = 0;  // the recorded end is ignored (read without the lock too)
  uint64_t lastDataWrites_ = 0;
  bool LastRegionCurrent(uint64_t offset) const;
  void NoteLastRegionRead(uint64_t offset, uint32_t length);
  std::atomic<uint64_t> dataWrites_{0};
  // The marks NoteChangeMarks took, and in which holding (0: none).
  Platform::FileChangeMarks marks_;
  uint64_t marksHolding_ = 0;
  // Regions whose mappings are handed out for writing in place, one entry
  // per component that did (under keptLock_).
  std::multiset<std::pair<uint64_t, uint32_t>> handedOut_;
  std::atomic<size_t> handedOutCount_{0};
  // EndBound's answer from the header, and the header bytes it came from
  // (0 to 283: those its checksum covers, and the checksum).
  static constexpr size_t kBoundBytes = 284;
  uint64_t bound_ = 0;
  std::vector<uint8_t> boundFrom_;
  std::function<bool(uint64_t)> recordEnd_;
  std::function<const uint8_t*()> header_;
  int deferring_ = 0;
  bool unflushed_ = false;
  uint64_t creationsFrom_ = 0;
  bool markBehind_ = false;
  std::function<void()> creationsFlushed_, creationsFlushing_;
  std::function<bool(const uint8_t*)> writeRecord_;
  bool recordPending_ = false;
  uint64_t recordAt_ = 0;
  int handle_;
  int mode_;
  ACE_CString path_;
  // The repair watch (see BeginRepairWatch).
  [[noreturn]] void ChangedWhileRepaired(const Platform::FileChangeMarks& before, const Platform::FileChangeMarks& now);
  Platform::FileChangeMarks MarksNow();
  Platform::FileChangeMarks marksAtOpen_;
  Platform::FileChangeMarks seenBeforeRepair_;
  bool seenKnown_ = false;
  bool movedBeforeRepair_ = false;
  bool watching_ = false;
  uint64_t watchedLength_ = 0;
  int repairWrites_ = 0;  // nesting of RepairWrite
};

typedef Calpeno::SmartPtr<FileRef, Calpeno::BasicDelete<FileRef>, ACE_Thread_Mutex> FileRefPtr;
