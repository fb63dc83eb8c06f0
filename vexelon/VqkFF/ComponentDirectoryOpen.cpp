// Opening a study file: a new file started, the header and directory
// checked, what a stopped writer or a power cut left completed or rolled
// back, and damage refused read-only or repaired read-write.
#include "vexelon/VqkFF/ComponentDirectory.h"

#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "basekit/OS/OSFile.h"
#include "platform/DurabilitySeam.h"
#include "platform/FileAccess.h"
#include "platform/Log.h"
#include "vexelon/VqkFF/Crc32.h"
#include "vexelon/VqkFF/Internals/DirectoryRules.h"
#include "vexelon/VqkFF/StudyFileErrors.h"
#include "vexelon/VqkFF/StudyUpgradeMgr.h"
#include "vexelon/VqkFF/TransactionLog.h"

using namespace StudyFileLayout;
using namespace DirectoryRules;

namespace {

// A writable open's repairs are watched for another program writing the
// file meanwhile (FileRef::BeginRepairWatch) until the open ends.
class RepairWatch {
 public:
  RepairWatch(FileRef& file, bool writable) : file_(file) {
    if (writable) file_.BeginRepairWatch();
  }
  ~RepairWatch() { file_.EndRepairWatch(); }
  RepairWatch(const RepairWatch&) = delete;
  RepairWatch& operator=(const RepairWatch&) = delete;

 private:
  FileRef& file_;
};

bool ZeroBytes(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (bytes[i]) return false;
  return true;
}

}  // namespace

// The file header as the file holds it now, read past any mapping, and the
// file's length: false when the file is too short to hold one.
bool ComponentDirectory::ReadFileHeader(SHeader& header, uint64_t& length) {
  if (!Platform::FileLength(file_->Handle(), length))
    throw OSError("FileRef::Length failed: ", Path().c_str(), __FILE__, __LINE__);
  if (length < FILE_HEADER_SIZE) return false;
  file_->Read(header.bytes, 0, static_cast<uint32_t>(FILE_HEADER_SIZE));
  return true;
}

// The end the header records is believed while nothing the directory names
// lies past it and no component begins there: a writer records the end
// before anything is placed before it. Otherwise the header is damaged or
// was not written here, and the file's length ends the study for this open
// (nothing is cut or placed inside what lies past the recorded end).
void ComponentDirectory::CheckRecordedEnd() {
  uint64_t length = 0;
  SHeader header;
  if (!ReadFileHeader(header, length)) return;
  const uint64_t end = header.FileSize();
  if (header.Validate() != 0 || end == 0 || end > length) return;
  // Past the end, or not checked: a directory whose header fails cannot say
  // what lies where, so the end it should vouch for is not believed.
  bool past = false;
  const uint64_t dirId = header.DirOffset();
  const uint64_t dirSize = header.DirCompSize();
  if (dirId != 0) past = dirId < FIRST_COMPONENT_ID || dirId + dirSize > end;
  if (!past && dirId != 0) {
    SComponentHeader dir;
    file_->Read(dir.bytes, dirId - COMPONENT_HEADER_SIZE, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
    const int32_t used = dir.UsedSize();
    if (dir.Validate() == 0 && dir.id() == dirId && used >= 0 && static_cast<uint64_t>(used) <= dirSize) {
      std::vector<SDirInfo> entries(static_cast<size_t>(used) / DIR_ENTRY_SIZE);
      if (!entries.empty())
        file_->Read(entries.data(), dirId, static_cast<uint32_t>(entries.size() * DIR_ENTRY_SIZE));
      for (const SDirInfo& e : entries)
        if (e.id() > end || e.AllocatedSize() > end - e.id()) past = true;
    } else {
      past = true;
    }
  }
  if (!past && end + COMPONENT_HEADER_SIZE <= length) {
    SComponentHeader next;
    file_->Read(next.bytes, end, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
    past = next.Validate() == 0 && next.id() == end + COMPONENT_HEADER_SIZE;
  }
  if (!past) return;
  CALPENO_LOG(LM_WARNING,
              "ComponentDirectory::Open: the end recorded in the header of file %s lies before what it holds or "
              "cannot be checked; the file's length ends it\n",
              Path().c_str());
  file_->DistrustRecordedEnd();
}

// A component header whose write crossed a page and was cut by a kill (the
// write record names it, see SHeaderWriteRecord) is completed from the
// record before anything reads it; a read-only open that finds one asks for
// a writable open. The record is cleared once nothing is left to complete
// and the header it names is durable: a header found whole may be one that
// another open of the file wrote and has not flushed yet (a change without
// sync), which a power cut could still tear.
void ComponentDirectory::CompleteCutHeaderWrite(bool writable) {
  SHeaderWriteRecord record;
  std::memcpy(record.bytes, Header().bytes + SHeaderWriteRecord::FILE_OFFSET, SHeaderWriteRecord::SIZE);
  static const SHeaderWriteRecord none;
  if (std::memcmp(record.bytes, none.bytes, SHeaderWriteRecord::SIZE) == 0) return;
  const uint64_t id = record.id();
  SComponentHeader found;
  bool complete = false;
  if (id >= FIRST_COMPONENT_ID && id <= file_->Length()) {
    file_->Read(found.bytes, id - COMPONENT_HEADER_SIZE, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
    complete = found.Validate() != 0 && record.Complete(found);
  }
  if (!writable) {
    if (complete) throw FilePermissionError();
    return;
  }
  if (complete)
    file_->Write(found.bytes, id - COMPONENT_HEADER_SIZE, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
  if (!Platform::SyncFileData(file_->Handle())) throw FileWriteError("ComponentDirectory::Open: Sync failed");
  CALPENO_DURABLE_POINT("ComponentDirectory::CompleteCutHeaderWrite");
  if (complete) {
    CALPENO_LOG(LM_WARNING,
                "ComponentDirectory::Open: the header of component %s at %Q in file %s was cut while it was "
                "written; completed\n",
                found.UID().c_str(), static_cast<ACE_UINT64>(id), Path().c_str());
  }
  ChangeHeader([](SHeader& h) {
    std::memset(h.bytes + SHeaderWriteRecord::FILE_OFFSET, 0, SHeaderWriteRecord::SIZE);
  });
  SyncHeader();
}

// A header a rename announced by a whole copy past the end of the file (a
// header copy record, see SHeaderWriteRecord) is written in place from the
// copy, and the copy cut off, before anything reads the header or judges
// the end of the file: as the rename would have gone on. The record owns
// only the copy it announced: whole (valid, of the record's id, with the
// recorded CRC) and ending the file. Anything else completes nothing and
// the record is cleared: the header in place is never written before its
// copy is durable. Of that, only a piece that ends the file past the
// creation mark the rename set, and is no header with its own id (a copy
// a power cut tore), is cut, as the roll-back of unflushed creations would
// cut it, before a rebuild places anything after it; what the record names
// elsewhere (a copy already cut off, bytes of the study) stays as it is. A
// rename changes only the name: a whole copy that is no rename of the
// header in place (see RenamesHeaderInPlace) is refused, and the file
// opened as if there were no record (a writable open clears it). A
// read-only open that finds a copy to apply or cut asks for a writable
// one. Reads and writes go to the file itself (the header may not be
// mapped yet), with the lock held.
void ComponentDirectory::CompleteHeaderFromCopy(bool writable) {
  uint64_t length = 0;
  SHeader header;
  if (!ReadFileHeader(header, length)) return;
  if (header.Validate() != 0) return;
  SHeaderWriteRecord record;
  std::memcpy(record.bytes, header.bytes + SHeaderWriteRecord::FILE_OFFSET, SHeaderWriteRecord::SIZE);
  if (!record.IsHeaderCopy()) {
    if (writable) CutLeftHeaderCopy(header, length);
    return;
  }
  const uint64_t id = record.id();
  const uint64_t copyAt = record.CopyOffset();
  SComponentHeader copy;
  bool whole = id >= FIRST_COMPONENT_ID && id <= copyAt && copyAt <= length &&
               length - copyAt == COMPONENT_HEADER_SIZE;
  if (whole) {
    file_->Read(copy.bytes, copyAt, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
    whole = record.Owns(copy);
  }
  const bool refused = whole && !RenamesHeaderInPlace(copy);
  if (refused) {
    CALPENO_LOG(LM_WARNING,
                "ComponentDirectory::Open: the header copy at %Q of file %s is no rename of the header at %Q: "
                "refused\n",
                static_cast<ACE_UINT64>(copyAt), Path().c_str(), static_cast<ACE_UINT64>(id));
    whole = false;
  }
  uint64_t mark = 0;
  int32_t pendingSize = 0;
  header.GetComp1(mark, pendingSize);
  bool tornCopy = false;
  if (!whole && !refused && pendingSize == kCreationMark && mark >= FILE_HEADER_SIZE && mark <= copyAt &&
      copyAt < length && length - copyAt <= COMPONENT_HEADER_SIZE) {
    SComponentHeader piece;  // zeros past what the file holds
    file_->Read(piece.bytes, copyAt, static_cast<uint32_t>(length - copyAt));
    tornCopy = !(piece.ValidateUnremembered() == 0 && piece.id() == copyAt + COMPONENT_HEADER_SIZE);
  }
  if (!writable) {
    if (whole || tornCopy) throw FilePermissionError();
    return;
  }
  if (refused) CutLeftHeaderCopy(header, length);
  if (tornCopy) {
    CALPENO_LOG(LM_WARNING, "ComponentDirectory::Open: a torn header copy at %Q ends file %s: cut\n",
                static_cast<ACE_UINT64>(copyAt), Path().c_str());
    {
      FileRef::RepairWrite gate(*file_);
      if (!Platform::ResizeFile(file_->Handle(), copyAt) || !Platform::SyncFileData(file_->Handle()))
        throw OSError("SetEndOfFile failed", Path().c_str(), __FILE__, __LINE__);
    }
    CALPENO_DURABLE_POINT("ComponentDirectory::CompleteHeaderFromCopy.tornCut");
  }
  if (whole) {
    SComponentHeader inPlace;
    file_->Read(inPlace.bytes, id - COMPONENT_HEADER_SIZE, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
    if (std::memcmp(inPlace.bytes, copy.bytes, COMPONENT_HEADER_SIZE) != 0) {
      CALPENO_LOG(LM_WARNING,
                  "ComponentDirectory::Open: the header of component %s at %Q in file %s was being rewritten from "
                  "its copy when its writer stopped; completed\n",
                  copy.UID().c_str(), static_cast<ACE_UINT64>(id), Path().c_str());
      file_->Write(copy.bytes, id - COMPONENT_HEADER_SIZE, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
    }
    // The header is durable before its copy goes, the cut before the record.
    if (!Platform::SyncFileData(file_->Handle())) throw FileWriteError("ComponentDirectory::Open: Sync failed");
    CALPENO_DURABLE_POINT("ComponentDirectory::CompleteHeaderFromCopy.written");
    {
      FileRef::RepairWrite gate(*file_);
      if (!Platform::ResizeFile(file_->Handle(), copyAt) || !Platform::SyncFileData(file_->Handle()))
        throw OSError("SetEndOfFile failed", Path().c_str(), __FILE__, __LINE__);
    }
    CALPENO_DURABLE_POINT("ComponentDirectory::CompleteHeaderFromCopy.cut");
  }
  file_->ForgetLength();
  if (!file_->StoreWriteRecord(nullptr) || !Platform::SyncFileData(file_->Handle()))
    throw FileWriteError("ComponentDirectory::Open: Sync failed");
  CALPENO_DURABLE_POINT("ComponentDirectory::CompleteHeaderFromCopy.cleared");
}

// Whether the header in place at the id of `copy` (a whole copy a record
// announced) is the one a rename of it makes `copy`: the same bytes outside
// the name and the header checksum, the only bytes a rename writes (so a
// header a stop tore between them differs nowhere else either). That also
// asks that a header of this id stands in its own place (the marks and id
// of a sound header), not bytes of a component's data or of the directory.
bool ComponentDirectory::RenamesHeaderInPlace(const SComponentHeader& copy) {
  SComponentHeader inPlace;
  file_->Read(inPlace.bytes, copy.id() - COMPONENT_HEADER_SIZE, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
  const size_t nameEnd = SComponentHeader::kName + NAME_FIELD_SIZE;
  return std::memcmp(inPlace.bytes, copy.bytes, SComponentHeader::kName) == 0 &&
         std::memcmp(inPlace.bytes + nameEnd, copy.bytes + nameEnd, SComponentHeader::kCRC - nameEnd) == 0;
}

// A header copy whose record went before the copy was cut off (a stop
// between the two, or a power cut that kept the record's clearing and not
// the cut, or kept the copy and not its record) lies past the creation
// mark the rename set, at the end of the file, where nothing can name it.
// It is cut before anything (a rebuild's new directory) is placed after
// it: the last 284 bytes when they are the very bytes of the header at
// the id they carry, or whatever follows the mark when that is less than
// a header's length and no header of its own place (as the roll-back of
// unflushed creations would cut it). Anything else stays.
void ComponentDirectory::CutLeftHeaderCopy(const SHeader& header, uint64_t length) {
  uint64_t mark = 0;
  int32_t pendingSize = 0;
  header.GetComp1(mark, pendingSize);
  if (pendingSize != kCreationMark || mark < FILE_HEADER_SIZE || mark >= length) return;
  uint64_t cutAt = 0;
  if (length - mark <= COMPONENT_HEADER_SIZE) {
    SComponentHeader piece;  // zeros past what the file holds
    file_->Read(piece.bytes, mark, static_cast<uint32_t>(length - mark));
    const bool ownHeader = piece.ValidateUnremembered() == 0 && piece.id() == mark + COMPONENT_HEADER_SIZE;
    if (!ownHeader && !file_->ZerosFrom(mark, length)) cutAt = mark;
  } else {
    const uint64_t at = length - COMPONENT_HEADER_SIZE;
    SComponentHeader copy;
    file_->Read(copy.bytes, at, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
    const uint64_t id = copy.id();
    if (copy.ValidateMarks() == 0 && id != length && id >= FIRST_COMPONENT_ID && id <= at) {
      SComponentHeader inPlace;
      file_->Read(inPlace.bytes, id - COMPONENT_HEADER_SIZE, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
      if (std::memcmp(inPlace.bytes, copy.bytes, COMPONENT_HEADER_SIZE) == 0 && copy.ValidateUnremembered() == 0)
        cutAt = at;
    }
  }
  if (!cutAt) return;
  CALPENO_LOG(LM_WARNING, "ComponentDirectory::Open: a header copy left at %Q ends file %s: cut\n",
              static_cast<ACE_UINT64>(cutAt), Path().c_str());
  {
    FileRef::RepairWrite gate(*file_);
    if (!Platform::ResizeFile(file_->Handle(), cutAt) || !Platform::SyncFileData(file_->Handle()))
      throw OSError("SetEndOfFile failed", Path().c_str(), __FILE__, __LINE__);
  }
  file_->ForgetLength();
  CALPENO_DURABLE_POINT("ComponentDirectory::CutLeftHeaderCopy");
}

int ComponentDirectory::Open(const char* path, int flags, uint32_t slots, int handle, bool mayStartNew) {
  const bool writable = Platform::IsReadWriteMode(flags);
  if (IsOpen()) Close();
  OpenFile(path, flags, handle);
  iFileLockScope lock(file_->FileLock());
  if (!lock.Held()) throw OSError("Could not open study:", LockRefusedOn(path).c_str(), __FILE__, __LINE__);
  file_->NoteMarksAtOpen();
  RepairWatch watch(*file_, writable);

  ReplayLog(path, writable);
  CompleteHeaderFromCopy(writable);
  CheckRecordedEnd();
  if ((flags == Platform::OpenMode::ReadOnly || !mayStartNew) && IsUnfinishedNewFile())
    throw BadFile("Invalid Header error: the file holds no study (empty or cut): ", path, __FILE__, __LINE__);
  // Zeros a writer left past the end after a stop may hold pieces of
  // creations that never reached the recorded end: nothing is placed over
  // them.
  if (writable && !file_->CutZerosAhead(false)) throw OSError("SetEndOfFile failed", path, __FILE__, __LINE__);

  if (IsUnfinishedNewFile()) {
    StartNewFile(path, slots, writable);
    return 0;
  }
  // A file that holds data but is cut inside its header is damaged, never new.
  if (file_->Length() <= FILE_HEADER_SIZE)
    throw BadFile("Invalid Header error: file cut inside its header", path, __FILE__, __LINE__);

  MapHeader();
  if (Header().Validate() != 0) throw BadFile("Invalid Header error", path, __FILE__, __LINE__);
  // A state word no operation writes is damage: refused before anything
  // is read or changed on its account.
  if (!writable && !KnownState(Header().State()))
    throw BadFile("Invalid Header error: unknown state", path, __FILE__, __LINE__);
  CompleteCutHeaderWrite(writable);
  OpenNamedDirectory(slots, writable);
  RecoverAtOpen(writable);
  return CheckVersion(path, writable);
}

// The file with the directory's hooks: it flushes creations, records the
// end and reads the header through this object.
void ComponentDirectory::OpenFile(const char* path, int flags, int handle) {
  file_->Open(path, flags, handle);
  file_->OnCreationsFlushed([this] { AdvanceCreationMark(); }, [this] { SettleCreations(); });
  file_->RecordEndWith([this](uint64_t end) { return RecordEnd(end); });
  file_->ReadHeaderFrom([this]() -> const uint8_t* { return headerMap_.get() ? Header().bytes : nullptr; });
  file_->WriteRecordWith([this](const uint8_t* record) { return StoreWriteRecord(record); });
}

// Nothing was ever committed here: start again from an empty file.
void ComponentDirectory::StartNewFile(const char* path, uint32_t slots, bool writable) {
  if (!writable) throw FilePermissionError();
  if (file_->Length() != 0 && !file_->SetLength(0)) throw OSError("SetEndOfFile failed", path, __FILE__, __LINE__);
  MapHeader();
  SHeader fresh(Calpeno::getLastPathElement(path).c_str());
  fresh.SetCRC();
  ChangeHeader([&fresh](SHeader& h) { h = fresh; });
  CreateDirectory(slots);
}

// Creations change the directory's header (its used size and checksums)
// with no flush of their own: the commit's one flush makes them durable
// with everything else. Where the header crosses a logical block (the first
// directory's, bytes 330-613, crosses the 512-byte sector of most disks), a
// power cut before that flush can keep one block of it and not the other.
// While the creation mark says creations were in flight, such a header is
// made whole again from what it covers before anything else is read: the
// entries up to the last one written, their checksum, the header's checksum
// (the rest of its fields kept; they must then describe this directory). The
// roll-back of unflushed creations (RecoverAtOpen) then judges each entry
// past the mark, as with any stop before a commit's flush, instead of a
// rebuild from the headers keeping creations never acknowledged. A
// read-only open asks for a writable one (FilePermissionError) for it.
void ComponentDirectory::MendTornDirectoryHeader(uint64_t dirOffset, bool writable) {
  uint64_t mark = 0;
  int32_t pendingSize = 0;
  Header().GetComp1(mark, pendingSize);
  if (Header().State() != SHeader::StateNormal || pendingSize != kCreationMark || mark < FILE_HEADER_SIZE) return;
  const uint64_t length = file_->Length();
  const uint64_t size = Header().DirCompSize();
  if (dirOffset < FIRST_COMPONENT_ID || dirOffset > length || size > length - dirOffset || size > 0x7FFFFFFFu) return;
  SComponentHeader head;
  file_->Read(head.bytes, dirOffset - COMPONENT_HEADER_SIZE, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
  if (head.Validate() == 0) return;
  const uint64_t unit = file_->SectorSize();
  const uint64_t at = dirOffset - COMPONENT_HEADER_SIZE;
  if (at / unit == (dirOffset - 1) / unit) return;  // within one block: not torn by a cut, damaged
  std::vector<uint8_t> entries(static_cast<size_t>(size));
  if (size) file_->Read(entries.data(), dirOffset, static_cast<uint32_t>(size));
  size_t used = 0;  // up to the last entry written
  static const uint8_t zero[DIR_ENTRY_SIZE] = {};
  for (size_t i = 0; i + DIR_ENTRY_SIZE <= entries.size(); i += DIR_ENTRY_SIZE)
    if (std::memcmp(entries.data() + i, zero, DIR_ENTRY_SIZE) != 0) used = i + DIR_ENTRY_SIZE;
  // Only the fields a creation changes may differ from a directory's fresh
  // header (its used size and update count, in the first block; its data
  // checksum and checksum, in the second): anything else is damage, which
  // no mend may believe.
  const SComponentHeader fresh(dirOffset, static_cast<uint32_t>(size), VqkComponent::TypeDirectory, "Directory");
  for (size_t i = 0; i < COMPONENT_HEADER_SIZE; ++i) {
    const bool changes = (i >= SComponentHeader::kUsedSize && i < SComponentHeader::kUsedSize + 4) ||
                         (i >= SComponentHeader::kUpdateCount && i < SComponentHeader::kUpdateCount + 4) ||
                         i >= SComponentHeader::kDataCRC;
    if (!changes && head.bytes[i] != fresh.bytes[i]) return;
  }
  SComponentHeader mended;
  mended = head;
  mended.UsedSize(static_cast<int32_t>(used));
  mended.SetComponentCRC(used ? Calpeno::crc32(entries.data(), used) : 0);
  mended.RenewCRC();
  if (mended.Validate() != 0 || mended.id() != dirOffset || mended.Type() != VqkComponent::TypeDirectory ||
      mended.AllocatedSize() != static_cast<int32_t>(size) || mended.IsVersion1_0())
    return;  // not this directory's header: damage, for the rebuild
  if (!writable) throw FilePermissionError();
  CALPENO_LOG(LM_WARNING,
              "ComponentDirectory::Open: the directory header of file %s was torn by a stop before its creations "
              "were flushed; made whole over its %d entries\n",
              Path().c_str(), static_cast<int>(used / DIR_ENTRY_SIZE));
  file_->Write(mended.bytes, at, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
  if (!file_->SyncWritten()) throw FileWriteError("ComponentDirectory: Sync failed");
  CALPENO_DURABLE_POINT("ComponentDirectory::MendTornDirectoryHeader");
}

// Opens the directory the file header names. A damaged one is not rebuilt
// in place (when only the recorded size disagrees, its entries still say
// what was committed); none yet, or an older format, needs a write.
void ComponentDirectory::OpenNamedDirectory(uint32_t slots, bool writable) {
  const char* path = Path().c_str();
  bool usable = Header().DirOffset() != 0 && Header().DirVersion() == DIRECTORY_VERSION;
  bool damaged = false;
  if (usable) {
    const uint64_t dirOffset = Header().DirOffset();
    // The first directory cut by the end of the file: whatever followed it is
    // gone, and a rebuild would only make an empty study of it.
    if (dirOffset == FIRST_COMPONENT_ID && FirstDirectoryCut())
      throw BadFile("Invalid directory: file cut inside its directory", path, __FILE__, __LINE__);
    if (writable) RestoreCutDirectory(dirOffset);
    MendTornDirectoryHeader(dirOffset, writable);
    try {
      directory_ = OpenDirectory(dirOffset, static_cast<long>(Header().DirCompSize()));
      // The recorded size lies outside the header CRC: it must agree with
      // the directory's own header.
      usable = directory_->Validate() == 0 && directory_->Type() == VqkComponent::TypeDirectory &&
               directory_->Header().AllocatedSize() == static_cast<long>(Header().DirCompSize());
    } catch (const InvalidComponent&) {
      usable = false;
    }
    damaged = !usable;
  }
  if (usable) return;
  directory_ = damaged ? SoundDirectoryAt(Header().DirOffset()) : VqkComponentPtr();
  if (!writable) {
    if (damaged) throw BadFile("Invalid directory: open the file for writing to rebuild it", path, __FILE__, __LINE__);
    throw FilePermissionError();
  }
  if (damaged && !directory_.get()) RetireDamagedDirectory(Header().DirOffset());
  RebuildDirectory(slots);
}

// What a stopped operation, a stopped writer's creations or damage to the
// entries left: completed or rolled back (a read-only open asks for a
// writable one, or refuses damage).
void ComponentDirectory::RecoverAtOpen(bool writable) {
  if (Header().State() != SHeader::StateNormal) {
    if (!writable) throw FilePermissionError();
    RecoverFailedOperation();
  }
  RollBackUnflushedCreations(writable);
  CheckEntriesInFile(writable);
}

// 0, or the upgrade a file of an older version needs (VersionError, or
// FilePermissionError for a read-only open).
int ComponentDirectory::CheckVersion(const char* path, bool writable) {
  const std::string version = Header().Version();
  if (version == CURRENT_VERSION) return 0;
  if (StudyUpgradeMgr::instance()->NeedsUpgrade(path, version.c_str(), writable)) {
    if (!writable) throw FilePermissionError();
    throw VersionError();
  }
  return 0;
}

bool ComponentDirectory::KnownState(int32_t state) {
  return state == SHeader::StateNormal || state == SHeader::StateRebuilding || state == SHeader::StateDeleting;
}

// A file counts as new while nothing was ever committed to it: empty, or
// stopped while it was being created (a header not yet written or naming no
// directory, followed by nothing or by the empty first directory alone).
bool ComponentDirectory::IsUnfinishedNewFile() {
  const uint64_t length = file_->Length();
  if (length == 0) return true;
  if (length < FILE_HEADER_SIZE) return false;
  SHeader header;
  file_->Read(header.bytes, 0, static_cast<uint32_t>(FILE_HEADER_SIZE));
  static const SHeader zero;
  const bool unwritten = std::memcmp(header.bytes, zero.bytes, FILE_HEADER_SIZE) == 0;
  if (!unwritten && !(header.Validate() == 0 && header.DirOffset() == 0)) return false;
  if (length == FILE_HEADER_SIZE) return true;
  if (length < FIRST_COMPONENT_ID) return false;
  SComponentHeader first;
  file_->Read(first.bytes, FILE_HEADER_SIZE, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
  return first.Validate() == 0 && first.Type() == VqkComponent::TypeDirectory && first.UsedSize() == 0 &&
         first.id() == FIRST_COMPONENT_ID && first.AllocatedSize() >= 0 &&
         FIRST_COMPONENT_ID + static_cast<uint64_t>(first.AllocatedSize()) == length;
}

bool ComponentDirectory::FirstDirectoryCut() {
  const uint64_t length = file_->Length();
  if (length < FIRST_COMPONENT_ID) return true;
  SComponentHeader first;
  file_->Read(first.bytes, FILE_HEADER_SIZE, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
  const int valid = first.Validate();
  return valid != -1 && valid != -2 && first.AllocatedSize() >= 0 &&
         FIRST_COMPONENT_ID + static_cast<uint64_t>(first.AllocatedSize()) > length;
}

// The directory is often the last component (after a growth or a
// rebuild): cut by the end of the file with its header and used entries
// whole, it gets its space back, so nothing new is placed inside it.
void ComponentDirectory::RestoreCutDirectory(uint64_t id) {
  const uint64_t length = file_->Length();
  if (id < FIRST_COMPONENT_ID || id > length || id + Header().DirCompSize() <= length) return;
  SComponentHeader header;
  file_->Read(header.bytes, id - COMPONENT_HEADER_SIZE, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
  if (header.Validate() != 0 || header.id() != id || header.Type() != VqkComponent::TypeDirectory ||
      static_cast<uint32_t>(header.AllocatedSize()) != Header().DirCompSize() || header.UsedSize() < 0 ||
      id + static_cast<uint64_t>(header.UsedSize()) > length)
    return;
  if (!file_->SetLength(id + Header().DirCompSize()))
    throw OSError("SetEndOfFile failed", Path().c_str(), __FILE__, __LINE__);
  CALPENO_DURABLE_POINT("ComponentDirectory::RestoreCutDirectory.extended");
  CALPENO_LOG(LM_WARNING,
              "ComponentDirectory::Open: the directory of file %s was cut by the end of the file; its entries are "
              "whole, its free space is restored\n",
              Path().c_str());
}

// The directory at `id` when its own header is sound (only the size the
// file header records for it disagreed); empty otherwise.
VqkComponentPtr ComponentDirectory::SoundDirectoryAt(uint64_t id) {
  try {
    VqkComponentPtr directory(new VqkComponent(file_, id, -1, true));
    if (directory->Type() != VqkComponent::TypeDirectory) return VqkComponentPtr();
    directory->inTransaction(true);
    return directory;
  } catch (const InvalidComponent&) {
    return VqkComponentPtr();
  }
}

// A directory whose header fails validation is retired once its header is
// recognisably the one the file header names, so nothing takes it for live.
void ComponentDirectory::RetireDamagedDirectory(uint64_t id) {
  try {
    VqkComponent old(file_, id, -1, false);
    if (old.Header().id() != id || old.Header().Platform() != PLATFORM_WORD) return;
    if (old.Header().Type() != VqkComponent::TypeDirectory) return;
    old.inTransaction(true);
    old.Attribute(VqkComponent::AttribDeleted);
    old.Sync(-1);
  } catch (const InvalidComponent&) {
    // Outside the file: nothing there to retire.
  }
}

// Live entries must name space inside the file. A file cut short is refused
// read-only. A writable open gives a component cut by the end of the file
// its space back (zeros) so that space is never handed out again, and
// keeps it when its used bytes all survived, else retires it and logs the
// loss; an entry naming no component (a damaged id) leads to a rebuild,
// which logs what it cannot find again.
void ComponentDirectory::CheckEntriesInFile(bool writable) {
  const size_t count = EntryCount();
  SDirInfo* entries = Entries();
  bool rebuild = false;
  for (size_t i = 0; i < count; ++i) {
    SDirInfo& e = entries[i];
    if (e.Type() == VqkComponent::TypeDirectory || EntryInFile(e)) continue;
    if (e.Attribute() != VqkComponent::AttribLive) {
      if (writable) GiveBackCutSpace(e);
      continue;
    }
    if (!writable)
      throw BadFile("Invalid directory: an entry reaches past the end of the file", Path().c_str(), __FILE__,
                    __LINE__);
    if (!RestoreCutComponent(e)) rebuild = true;
  }
  if (rebuild) {
    CALPENO_LOG(LM_CRITICAL, "ComponentDirectory::Open: entries past the end of file %s; rebuilding its directory\n",
                Path().c_str());
    RebuildDirectory(0);
    return;
  }
  // A live entry must name its own component: one no other live entry
  // names, whose header has the entry's name hash, type, size and
  // attribute, and a used size inside its data area. Any other is damage
  // that would hide a committed component (its look-ups miss, and the next
  // rebuild would retire it) or hand out one no read accepts.
  const std::vector<bool> agrees = LiveEntriesAgree();
  std::unordered_map<uint64_t, size_t> liveIds;
  for (size_t i = 0; i < EntryCount(); ++i) {
    const SDirInfo& e = Entries()[i];
    if (e.Attribute() != VqkComponent::AttribLive || e.Type() == VqkComponent::TypeDirectory) continue;
    if (liveIds.emplace(e.id(), i).second && agrees[i]) continue;
    if (!writable)
      throw BadFile("Invalid directory: an entry names no component of its own", Path().c_str(), __FILE__, __LINE__);
    SComponentHeader named;
    file_->Read(named.bytes, e.id() - COMPONENT_HEADER_SIZE, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
    CALPENO_LOG(LM_CRITICAL,
                "ComponentDirectory::Open: entry %d of file %s names no component of its own (its header at %Q: "
                "name %s, type %d, size %d, used %d, attribute %d); rebuilding its directory\n",
                static_cast<int>(i), Path().c_str(), static_cast<ACE_UINT64>(e.id()), named.UID().c_str(),
                static_cast<int>(named.Type()), static_cast<int>(named.AllocatedSize()),
                static_cast<int>(named.UsedSize()), static_cast<int>(named.Attribute()));
    RebuildDirectory(0);
    return;
  }
  // A live component's claim must end before the next header begins: a
  // size forged in both its header and its entry would otherwise run over
  // its neighbour, and the next write of that size destroy it.
  const uint64_t overlapping = ClaimPastNextHeader();
  if (!overlapping) return;
  if (!writable)
    throw BadFile("Invalid directory: a component's space runs over the component after it", Path().c_str(),
                  __FILE__, __LINE__);
  CALPENO_LOG(LM_CRITICAL,
              "ComponentDirectory::Open: the component at %Q of file %s claims space past the header after it; "
              "rebuilding its directory\n",
              static_cast<ACE_UINT64>(overlapping), Path().c_str());
  RebuildDirectory(0);
}

// The id of a live component whose claim (id + allocated size) runs over
// the next header an entry or the file header names; 0 when none does. The
// entries alone say it: nothing is read.
uint64_t ComponentDirectory::ClaimPastNextHeader() {
  const size_t count = EntryCount();
  const SDirInfo* entries = Entries();
  std::vector<uint64_t> starts;  // header starts the directory names
  starts.reserve(count + 1);
  for (size_t i = 0; i < count; ++i)
    if (EntryInFile(entries[i])) starts.push_back(entries[i].id() - COMPONENT_HEADER_SIZE);
  if (Header().DirOffset() >= FIRST_COMPONENT_ID) starts.push_back(Header().DirOffset() - COMPONENT_HEADER_SIZE);
  std::sort(starts.begin(), starts.end());
  for (size_t i = 0; i < count; ++i) {
    const SDirInfo& e = entries[i];
    if (e.Attribute() != VqkComponent::AttribLive || e.Type() == VqkComponent::TypeDirectory || !EntryInFile(e))
      continue;
    auto next = std::upper_bound(starts.begin(), starts.end(), e.id() - COMPONENT_HEADER_SIZE);
    if (next != starts.end() && *next < e.id() + e.AllocatedSize()) return e.id();
  }
  return 0;
}

// Per entry, for the live ones: whether the header at its id is the
// component it names (inside the file, which the caller checked). The
// headers are read in file order, neighbours a short gap apart with one read
// (small components lie a few kilobytes apart: one read of the span costs
// less than a read per header).
std::vector<bool> ComponentDirectory::LiveEntriesAgree() {
  constexpr uint64_t kSpan = 64 << 10;  // bytes one read covers at most
  constexpr uint64_t kGap = 16 << 10;   // bytes between two headers read with one read at most
  const size_t count = EntryCount();
  const SDirInfo* entries = Entries();
  std::vector<bool> agrees(count, false);
  std::vector<std::pair<uint64_t, size_t>> wanted;  // header offset, entry
  for (size_t i = 0; i < count; ++i) {
    const SDirInfo& e = entries[i];
    if (e.Attribute() == VqkComponent::AttribLive && e.Type() != VqkComponent::TypeDirectory)
      wanted.emplace_back(e.id() - COMPONENT_HEADER_SIZE, i);
  }
  std::sort(wanted.begin(), wanted.end());
  std::vector<uint8_t> span;
  SComponentHeader header;
  for (size_t k = 0; k < wanted.size();) {
    const uint64_t start = wanted[k].first;
    uint64_t end = start + COMPONENT_HEADER_SIZE;
    size_t next = k + 1;
    while (next < wanted.size() && wanted[next].first <= end + kGap &&
           wanted[next].first + COMPONENT_HEADER_SIZE - start <= kSpan) {
      end = std::max<uint64_t>(end, wanted[next].first + COMPONENT_HEADER_SIZE);
      ++next;
    }
    if (next - k == 1) {
      file_->Read(header.bytes, start, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
      agrees[wanted[k].second] = HeaderAgrees(header, entries[wanted[k].second]);
    } else {
      span.resize(static_cast<size_t>(end - start));
      file_->Read(span.data(), start, static_cast<uint32_t>(span.size()));
      for (size_t m = k; m < next; ++m) {
        std::memcpy(header.bytes, span.data() + (wanted[m].first - start), COMPONENT_HEADER_SIZE);
        agrees[wanted[m].second] = HeaderAgrees(header, entries[wanted[m].second]);
      }
    }
    k = next;
  }
  return agrees;
}

// A deleted component cut by the end of the file still claims its space in
// its header: the file gets that space back (zeros) before anything new is
// placed there, or a walk over the headers would step over what follows.
void ComponentDirectory::GiveBackCutSpace(const SDirInfo& entry) {
  const uint64_t id = entry.id();
  const uint64_t length = file_->Length();
  if (id < FIRST_COMPONENT_ID) return;
  // Cut inside its header: made whole with its space, like a whole one.
  if (id > length) {
    if (id - COMPONENT_HEADER_SIZE < length) RetirePartialHeader(id - COMPONENT_HEADER_SIZE, entry.AllocatedSize());
    return;
  }
  SComponentHeader header;
  file_->Read(header.bytes, id - COMPONENT_HEADER_SIZE, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
  if (header.Validate() != 0 || header.id() != id || header.AllocatedSize() < 0 ||
      static_cast<uint32_t>(header.AllocatedSize()) != entry.AllocatedSize())
    return;
  const uint64_t end = id + static_cast<uint64_t>(header.AllocatedSize());
  if (end > FileRef::VQKFF_MAX_FILE_SIZE || !file_->SetLength(end))
    throw OSError("SetEndOfFile failed", Path().c_str(), __FILE__, __LINE__);
  CALPENO_DURABLE_POINT("ComponentDirectory::GiveBackCutSpace.extended");
  CALPENO_LOG(LM_WARNING,
              "ComponentDirectory::Open: deleted component %s at %Q was cut by the end of file %s; its space is "
              "restored\n",
              header.UID().c_str(), static_cast<ACE_UINT64>(id), Path().c_str());
}

bool ComponentDirectory::RestoreCutComponent(SDirInfo& entry) {
  const uint64_t id = entry.id();
  const uint64_t length = file_->Length();
  if (id < FIRST_COMPONENT_ID || id > length) return false;
  SComponentHeader header;
  file_->Read(header.bytes, id - COMPONENT_HEADER_SIZE, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
  if (header.Validate() != 0 || header.id() != id || header.AllocatedSize() < 0 ||
      static_cast<uint32_t>(header.AllocatedSize()) != entry.AllocatedSize())
    return false;
  const uint64_t end = id + static_cast<uint64_t>(header.AllocatedSize());
  // What is restored is bounded by the bytes the file holds: a header and
  // an entry forged alike (a claim of 2 GB) must not grow the file by more
  // than it holds; such a claim goes to the rebuild, which bounds it by the
  // headers that follow and the file's end.
  if (end - length > length) return false;
  if (end > FileRef::VQKFF_MAX_FILE_SIZE || !file_->SetLength(end))
    throw OSError("SetEndOfFile failed", Path().c_str(), __FILE__, __LINE__);
  CALPENO_DURABLE_POINT("ComponentDirectory::RestoreCutComponent.extended");
  const int64_t used = header.IsVersion1_0() ? header.AllocatedSize() : header.UsedSize();
  if (used >= 0 && used <= header.AllocatedSize() && id + static_cast<uint64_t>(used) <= length) {
    CALPENO_LOG(LM_WARNING,
                "ComponentDirectory::Open: component %s at %Q was cut by the end of file %s; its used bytes are "
                "whole, its free space is restored\n",
                header.UID().c_str(), static_cast<ACE_UINT64>(id), Path().c_str());
    return true;
  }
  CALPENO_LOG(LM_CRITICAL,
              "ComponentDirectory::Open: component %s at %Q lost its data to the end of file %s: deleted\n",
              header.UID().c_str(), static_cast<ACE_UINT64>(id), Path().c_str());
  SetState(SHeader::StateRebuilding);
  entry.Attribute(VqkComponent::AttribDeleted);
  EntryChanged(entry);
  directory_->Sync(-1);
  try {
    VqkComponent cut(file_, id, header.AllocatedSize(), false);
    cut.inTransaction(true);
    cut.Attribute(VqkComponent::AttribDeleted);
    cut.Sync(-1);
  } catch (const InvalidComponent&) {
    // Its used size does not fit: the header is left as it is, no entry names it.
  }
  SetState(SHeader::StateNormal);
  return true;
}

// A complete crash log beside the file is copied into it, then deleted; an
// incomplete one is deleted. A replay that fails keeps the log and raises.
void ComponentDirectory::ReplayLog(const char* path, bool writable) {
  const ACE_CString logPath = ACE_CString(path) + ".txn";
  if (!Calpeno::isFile(logPath)) return;
  if (!Calpeno::isWriteable(path)) {
    CALPENO_LOG_ID(1801, LM_CRITICAL, "ComponentDirectory::Open: Could not propagate the log for file %s! OS Error: %m.\n",
                   path);
    return;
  }
  // A read-only open never writes: the log waits for a writable one.
  if (!writable) throw FilePermissionError();
  TransactionLog log(path);
  if (log.State() != 1) return;
  file_->ForgetLength();  // the log writes through a handle of its own
  try {
    FileRef::RepairWrite gate(*file_);
    log.Replay();
  } catch (const TransactionError&) {
    CALPENO_LOG_ID(1801, LM_CRITICAL, "ComponentDirectory::Open: Could not propagate the log for file %s! OS Error: %m.\n",
                   path);
    throw;
  }
}

VqkComponentPtr ComponentDirectory::OpenDirectory(uint64_t id, long size) {
  VqkComponentPtr directory(new VqkComponent(file_, id, size, false));
  directory->inTransaction(true);
  return directory;
}

void ComponentDirectory::CreateDirectory(uint32_t slots) {
  if (file_->Mode() == 0) throw FilePermissionError();
  const uint32_t n = DirectorySlotCount(slots);
  directory_ = VqkComponentPtr(
      new VqkComponent(file_, "Directory", VqkComponent::TypeDirectory, static_cast<long>(n * DIR_ENTRY_SIZE)));
  directory_->inTransaction(true);
  const uint64_t id = directory_->Id();
  ChangeHeader([id, n](SHeader& h) {
    h.DirOffset(id);
    h.DirCompSize(static_cast<uint32_t>(n * DIR_ENTRY_SIZE));
    h.DirVersion(DIRECTORY_VERSION);
    h.SetCRC();
  });
  SyncHeader();
}

void ComponentDirectory::RecoverFailedOperation() {
  switch (Header().State()) {
    case SHeader::StateRebuilding:
      RebuildDirectory(0);
      break;
    case SHeader::StateDeleting:
      RecoverFailedDelete();
      break;
    default:
      // No operation writes such a state: the header is damaged. The
      // directory still says what was committed; a rebuild keeps it and
      // leaves the state normal.
      CALPENO_LOG(LM_CRITICAL, "ComponentDirectory::Open: unknown state %d in file %s; rebuilding its directory\n",
                  static_cast<int>(Header().State()), Path().c_str());
      RebuildDirectory(0);
      break;
  }
}

// Another writer of the file stopped (killed) in the middle of a structural
// change or before flushing its creations, while this open stayed: the lock
// it held came free with its death, and what it left half-done is in the
// header's state and pending fields. Every structural change completes or
// rolls that back first, as the next open would; writing its own state and
// pending fields over them would leave the stopped change half-done for
// good (an entry deleted with its component still live, a grown
// component's old copy live without an entry, a rename's header copy left
// past the study, a creation with no checksum of its bytes). A
// change of this open always ends within one holding of the lock, so what
// is found here was left by a holder that stopped; creations of this open
// not yet flushed are its own and stay.
void ComponentDirectory::RecoverStoppedHolder() {
  if (!headerMap_.get() || !directory_.get() || !file_->Writable()) return;
  // A header a stopped rename announced by its copy comes first, and the
  // copy goes: the rebuild that follows reads the header and places its
  // directory at the end.
  if (!file_->RecordPending()) {
    SHeaderWriteRecord record;
    CopyMapped(record.bytes, Header().bytes + SHeaderWriteRecord::FILE_OFFSET, SHeaderWriteRecord::SIZE);
    if (record.IsHeaderCopy())
      CALPENO_LOG(LM_WARNING, "ComponentDirectory: a writer of file %s stopped in the middle of a header write\n",
                  Path().c_str());
    if (record.IsHeaderCopy() || Header().State() != SHeader::StateNormal) CompleteHeaderFromCopy(true);
  }
  if (Header().State() != SHeader::StateNormal) {
    CALPENO_LOG(LM_WARNING,
                "ComponentDirectory: a writer of file %s stopped in the middle of a change (state %d): completed "
                "before the next one\n",
                Path().c_str(), static_cast<int>(Header().State()));
    RecoverFailedOperation();
    ForgetNameIndex();
  }
  if (!file_->CreationsFrom()) RollBackUnflushedCreations(true);
}

void ComponentDirectory::RecoverFailedDelete() {
  uint64_t id = 0;
  int32_t size = 0;
  Header().GetComp1(id, size);
  try {
    VqkComponent component(file_, id, size, true);
    component.inTransaction(true);
    if (component.Attribute() != VqkComponent::AttribDeleted) {
      component.Attribute(VqkComponent::AttribDeleted);
      component.Sync(-1);
    }
  } catch (const InvalidComponent&) {
    // A header torn by the interruption: the entry still goes.
    CALPENO_LOG(LM_CRITICAL,
                "ComponentDirectory::RecoverFailedDelete: pending component at %Q in file %s is invalid; its "
                "entry is marked deleted\n",
                static_cast<ACE_UINT64>(id), Path().c_str());
  }
  bool changed = false;
  const size_t count = EntryCount();
  SDirInfo* entries = Entries();
  for (size_t i = 0; i < count; ++i) {
    if (entries[i].id() == id && entries[i].Attribute() == VqkComponent::AttribLive) {
      entries[i].Attribute(VqkComponent::AttribDeleted);
      EntryChanged(entries[i]);
      changed = true;
    }
  }
  if (changed) directory_->Sync(-1);
  ChangeHeader([](SHeader& h) {
    h.SetComp1(0, 0);
    h.State(SHeader::StateNormal);
    h.SetCRC();
  });
  SyncHeader();
}

// Retires the orphan header at `id` whose allocation runs past the end of
// the file: cut to the file, marked deleted, with the checksum of what it
// holds, and flushed before anything is placed after it.
void ComponentDirectory::RetireCutOrphan(uint64_t id) {
  const uint64_t length = file_->Length();
  SComponentHeader header;
  file_->Read(header.bytes, id - COMPONENT_HEADER_SIZE, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
  const int32_t fits = static_cast<int32_t>(std::min<uint64_t>(length - id, 0x7FFFFFFF - COMPONENT_HEADER_SIZE));
  int32_t used = header.UsedSize();
  if (used < 0 || used > fits) used = fits;
  std::vector<uint8_t> data(static_cast<size_t>(used));
  if (used > 0) file_->Read(data.data(), id, static_cast<uint32_t>(used));
  header.AllocatedSize(fits);
  header.UsedSize(used);
  header.SetComponentCRC(used > 0 ? Calpeno::crc32(data.data(), data.size()) : 0);
  header.Attribute(VqkComponent::AttribDeleted);
  header.RenewCRC();
  file_->Write(header.bytes, id - COMPONENT_HEADER_SIZE, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
  if (!Platform::SyncFileData(file_->Handle())) throw FileWriteError("ComponentDirectory::Open: Sync failed");
  CALPENO_DURABLE_POINT("ComponentDirectory::RetireCutOrphan");
}

// Whether an entry of a creation names its component whole: a header of
// that id, name, type, size and attribute, and used bytes that match its
// data checksum.
bool ComponentDirectory::CreationWhole(const SDirInfo& entry) {
  if (entry.id() < FIRST_COMPONENT_ID || !EntryInFile(entry)) return false;
  try {
    VqkComponent c(file_, entry.id(), static_cast<long>(entry.AllocatedSize()), true);
    if (c.Type() != entry.Type() || c.Attribute() != entry.Attribute() ||
        ComponentNameHash(c.UID().c_str()) != entry.Hash())
      return false;
    return c.Header().IsVersion1_0() || c.CalculateComponentCRC(c.UsedSize()) == c.GetComponentCRC();
  } catch (const InvalidComponent&) {
    return false;
  }
}

// Whether the entry in slot i is a slot whose bytes a stop left unwritten:
// all zeros, or zeros on one side of a disk sector boundary that crosses
// it (a write that reached the disk in part).
bool ComponentDirectory::UnwrittenSlot(size_t i) const {
  const SDirInfo& e = Entries()[i];
  if (ZeroBytes(e.bytes, DIR_ENTRY_SIZE)) return true;
  constexpr uint64_t kSector = 512;
  const uint64_t at = directory_->Id() + i * DIR_ENTRY_SIZE;
  const uint64_t boundary = (at / kSector + 1) * kSector;
  if (boundary >= at + DIR_ENTRY_SIZE) return false;
  const size_t split = static_cast<size_t>(boundary - at);
  return ZeroBytes(e.bytes, split) || ZeroBytes(e.bytes + split, DIR_ENTRY_SIZE - split);
}

// The entries of creations end the directory in the order the creations
// were made: the first names the component at the creation mark (id
// `from`), each next one the component after the one before; a slot whose
// bytes never arrived stands for one (the header in the file then says
// where the next begins). The first slot of that run, or the count when no
// entry is a creation. An entry that fits no such run is no creation,
// whatever its id: a damaged entry, which the open's entry check finds.
size_t ComponentDirectory::FirstCreationEntry(uint64_t from) {
  const size_t count = EntryCount();
  const SDirInfo* entries = Entries();
  size_t unwritten = count;
  while (unwritten > 0 && UnwrittenSlot(unwritten - 1)) --unwritten;
  auto runFrom = [&](size_t start) {
    uint64_t expected = from;  // 0: not known after a slot that never arrived
    for (size_t i = start; i < count; ++i) {
      const SDirInfo& e = entries[i];
      if (UnwrittenSlot(i)) {
        uint64_t next = 0;
        if (expected >= FIRST_COMPONENT_ID && expected <= file_->Length()) {
          SComponentHeader header;
          file_->Read(header.bytes, expected - COMPONENT_HEADER_SIZE, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
          if (header.Validate() == 0 && header.id() == expected && header.AllocatedSize() >= 0)
            next = expected + static_cast<uint64_t>(header.AllocatedSize()) + COMPONENT_HEADER_SIZE;
        }
        expected = next;
        continue;
      }
      if (expected ? e.id() != expected : e.id() < from) return false;
      expected = e.id() + e.AllocatedSize() + COMPONENT_HEADER_SIZE;
    }
    return true;
  };
  // The run begins at the earliest slot it can, after the last flushed entry.
  size_t first = unwritten;
  for (size_t start = unwritten; start-- > 0;) {
    const bool slot = UnwrittenSlot(start);
    if (!slot && entries[start].id() < from) break;  // flushed: creations lie after it
    if ((slot || entries[start].id() == from) && runFrom(start)) first = start;
  }
  return first;
}

// The components from the creation mark on that no kept entry (`indexed`)
// names: live ones whole in the file, one whose header claims space past
// the file's end, and a torn header that ends the file.
struct ComponentDirectory::CreationsAfterMark {
  std::vector<uint64_t> unindexed, pastEnd;
  uint64_t tornTail = 0;  // where a torn creation header that nothing follows begins
};

ComponentDirectory::CreationsAfterMark ComponentDirectory::WalkCreationsAfterMark(
    uint64_t mark, uint64_t length, const std::unordered_map<uint64_t, bool>& indexed) {
  CreationsAfterMark found;
  std::vector<uint64_t>& unindexed = found.unindexed;
  std::vector<uint64_t>& pastEnd = found.pastEnd;
  uint64_t& tornTail = found.tornTail;
  uint64_t at = mark;
  while (at != 0 && at < length) {
    SComponentHeader header;
    const bool inFile = at + COMPONENT_HEADER_SIZE <= length;
    if (inFile) file_->Read(header.bytes, at, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
    const uint64_t id = at + COMPONENT_HEADER_SIZE;
    const int32_t size = header.AllocatedSize();
    if (!inFile || header.Validate() != 0 || header.id() != id) {
      // Not a whole header where one should begin: a creation torn by a
      // stop. With no header after it, it ends the file and is cut, so a
      // walk over the headers ends where the last whole component does.
      const uint64_t next = inFile ? NextHeaderFrom(at + 1) : 0;
      if (next == 0 && !file_->ZerosFrom(at, length)) tornTail = at;
      at = next;
      continue;
    }
    if (header.Validate() == 0 && header.id() == id && size >= 0 && static_cast<uint64_t>(size) > length - id &&
        header.Type() != VqkComponent::TypeDirectory && header.Attribute() == VqkComponent::AttribLive &&
        !indexed.count(id)) {
      // A creation whose new length was lost: its header claims space the
      // file no longer has, where the next component would be placed.
      pastEnd.push_back(id);
      break;
    }
    if (header.Validate() != 0 || header.id() != id || size < 0 || static_cast<uint64_t>(size) > length - id) {
      at = NextHeaderFrom(at + 1);
      continue;
    }
    if (header.Type() != VqkComponent::TypeDirectory && header.Attribute() == VqkComponent::AttribLive &&
        !indexed.count(id))
      unindexed.push_back(id);
    at = id + static_cast<uint64_t>(size);
  }
  return found;
}

// The entries go first, their slots zeroed before the used size drops (so
// bytes of a rolled-back entry never come back under a later creation's
// used size); a stop in between leaves slots of zeros or components no
// entry names, which the next open rolls back again.
void ComponentDirectory::DropTornEntries(size_t first, size_t count, const std::vector<bool>& whole) {
  SDirInfo* slots = reinterpret_cast<SDirInfo*>(directory_->MappedRegion());
  size_t kept = first;
  for (size_t i = first; i < count; ++i)
    if (whole[i]) slots[kept++] = slots[i];
  for (size_t i = kept; i < count; ++i) std::memset(slots[i].bytes, 0, DIR_ENTRY_SIZE);
  directory_->Sync(-1);
  directory_->UsedSizeAfterFlushedData(static_cast<long>(kept * DIR_ENTRY_SIZE));
  directory_->Sync(-1);
  ForgetNameIndex();
}

// A stop before the flush of a creation can leave any part of it on disk:
// the component's header without its entry or data, the entry without the
// component, the directory's used size without the entry's bytes (a slot of
// zeros). Everything the creation mark precedes is checked: the entries of
// creations (the end of the directory, back to the first entry before the
// mark) are kept only when whole, and a live component after the mark that
// no kept entry names is retired. Nothing before the mark is touched: it was
// flushed. A read-only open that finds something to roll back asks for a
// writable one (FilePermissionError).
void ComponentDirectory::RollBackUnflushedCreations(bool writable) {
  uint64_t mark = 0;
  int32_t pendingSize = 0;
  Header().GetComp1(mark, pendingSize);
  const uint64_t length = file_->Length();
  if (Header().State() != SHeader::StateNormal || pendingSize != kCreationMark || mark < FILE_HEADER_SIZE) return;
  const uint64_t from = mark + COMPONENT_HEADER_SIZE;  // the first id a creation after the mark has
  const size_t count = EntryCount();
  const SDirInfo* entries = Entries();
  const size_t first = FirstCreationEntry(from);
  std::vector<bool> whole(count, true);
  size_t torn = 0;
  for (size_t i = first; i < count; ++i)
    if (!CreationWhole(entries[i])) {
      whole[i] = false;
      ++torn;
    }
  std::unordered_map<uint64_t, bool> indexed;
  for (size_t i = 0; i < count; ++i)
    if (whole[i] && entries[i].id() >= from) indexed[entries[i].id()] = true;
  const CreationsAfterMark found = WalkCreationsAfterMark(mark, length, indexed);
  const std::vector<uint64_t>& unindexed = found.unindexed;
  const std::vector<uint64_t>& pastEnd = found.pastEnd;
  const uint64_t tornTail = found.tornTail;
  if (torn == 0 && unindexed.empty() && pastEnd.empty() && !tornTail) return;
  if (!writable) throw FilePermissionError();
  CALPENO_LOG(LM_WARNING,
              "ComponentDirectory::Open: file %s holds %d entries and %d components of creations that were not "
              "flushed whole before their writer stopped: rolled back\n",
              Path().c_str(), static_cast<int>(torn), static_cast<int>(unindexed.size() + pastEnd.size() + (tornTail ? 1 : 0)));
  for (uint64_t id : pastEnd) RetireCutOrphan(id);
  if (tornTail) {
    CALPENO_LOG(LM_WARNING, "ComponentDirectory::Open: a torn creation header at %Q ends file %s: cut\n",
                static_cast<ACE_UINT64>(tornTail + COMPONENT_HEADER_SIZE), Path().c_str());
    if (!file_->SetLength(tornTail)) throw OSError("SetEndOfFile failed", Path().c_str(), __FILE__, __LINE__);
    CALPENO_DURABLE_POINT("ComponentDirectory::RollBackUnflushedCreations.cut");
  }
  // The entries go first (see DropTornEntries).
  if (torn) DropTornEntries(first, count, whole);
  // Retired with the checksum of what they hold, as every component keeps
  // it (a rebuild may index them again as deleted).
  for (uint64_t id : unindexed) {
    VqkComponent copy(file_, id, -1, false);
    copy.inTransaction(true);
    copy.SetComponentCRC();
    copy.Attribute(VqkComponent::AttribDeleted);
    copy.Sync(-1);
  }
}
