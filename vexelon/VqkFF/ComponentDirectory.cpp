#include "vexelon/VqkFF/ComponentDirectory.h"

#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "basekit/OS/OSFile.h"
#include "platform/DurabilitySeam.h"
#include "platform/FileAccess.h"
#include "platform/Log.h"
#include "vexelon/VqkFF/Crc32.h"
#include "vexelon/VqkFF/StudyFileErrors.h"
#include "vexelon/VqkFF/StudyUpgradeMgr.h"
#include "vexelon/VqkFF/TransactionLog.h"

using namespace StudyFileLayout;

namespace {

// The pending size that makes the pending fields the creation mark (with
// state 0); a deletion stores a component's allocated size there, never -1.
constexpr int32_t kCreationMark = -1;

// The data checksum a new component carries until its creation is flushed:
// no bytes have the checksum 0, so with a used size of 0 it never matches,
// and a creation stopped before its first used size was set is told from an
// empty component that was committed.
constexpr uint32_t kUnflushedCreationCrc = 0xFFFFFFFFu;

// Whether a component header is the one a live entry describes: its own
// id, its name's hash, type and allocated size.
bool HeaderAgrees(const SComponentHeader& header, const SDirInfo& entry) {
  const int valid = header.Validate();
  return valid != -1 && valid != -2 && header.id() == entry.id() &&
         ComponentNameHash(header.UID().c_str()) == entry.Hash() && header.Type() == entry.Type() &&
         header.AllocatedSize() >= 0 && static_cast<uint32_t>(header.AllocatedSize()) == entry.AllocatedSize();
}

}  // namespace

ComponentDirectory::ComponentDirectory() : file_(new FileRef) {}

ComponentDirectory::~ComponentDirectory() { Close(); }

void ComponentDirectory::Close() {
  if (file_.get()) {
    // Zeros written ahead of the end go, and the header stops recording
    // the end, so the file at rest ends where the study does: the close
    // waits for another holder (a reader in the middle of a read) as every
    // change does. Only a lock this thread holds through another open of
    // the file (refused at once) leaves that to whoever writes next.
    if (headerMap_.get() && file_->IsOpen() && file_->Writable() && file_->FileLock().acquire() == 0) {
      if (!file_->CutZerosAhead(true))
        CALPENO_LOG(LM_WARNING, "ComponentDirectory::Close: zeros past the end of file %s stay. OS Error %m.\n",
                    Path().c_str());
      ClearCreationMark();
      file_->FileLock().release();
    }
    file_->RecordEndWith(nullptr);
    file_->ReadHeaderFrom(nullptr);
    file_->OnCreationsFlushed(nullptr, nullptr);
  }
  unflushedCreations_.clear();
  ForgetNameIndex();
  hashWarned_ = false;
  directory_ = VqkComponentPtr();
  headerMap_.reset();
  file_ = FileRefPtr(new FileRef);
}

SHeader& ComponentDirectory::Header() const {
  if (!headerMap_.get()) throw BadReference();
  return *static_cast<SHeader*>(headerMap_->addr());
}

void ComponentDirectory::MapHeader() {
  headerMap_.reset();
  headerMap_ = file_->MapRegion(0, FILE_HEADER_SIZE);
}

void ComponentDirectory::SyncHeader() {
  if (headerMap_->sync(static_cast<long>(FILE_HEADER_SIZE)) != 0) {
    CALPENO_LOG(LM_CRITICAL, "ComponentDirectory::SyncHeader: Sync failed for file: %s. OS Error %m.\n",
                Path().c_str());
    throw FileWriteError("ComponentDirectory::SyncHeader: Sync failed");
  }
  file_->MarkBehind(false);
  CALPENO_DURABLE_POINT("ComponentDirectory::SyncHeader");
}

// Structural changes write the mapped header and directory: on a file open
// read-only those mappings are read-only, so the change is refused first.
void ComponentDirectory::RequireWritable() const {
  if (!file_->Writable()) throw FilePermissionError();
}

void ComponentDirectory::SetState(int32_t state) {
  ChangeHeader([state](SHeader& h) { h.State(state); });
  SyncHeader();
}

// The file header is changed in a copy and stored whole: through a shared
// mapping with one write of its 330 bytes, which lie in the file's first
// page, so a kill leaves the old header or the new one (stores into the
// mapping field by field could stop between a field and the CRC that covers
// it). A private mapping (the power-loss test mode) is written in place.
void ComponentDirectory::ChangeHeader(const std::function<void(SHeader&)>& change) {
  SHeader updated;
  updated = Header();
  change(updated);
  if (!StoreHeader(updated)) throw OSError("Write failed", Path().c_str(), __FILE__, __LINE__);
}

bool ComponentDirectory::StoreHeader(const SHeader& updated) {
  if (!headerMap_->writable()) throw FilePermissionError();
  if (!headerMap_->shared()) {
    Header() = updated;
    return true;
  }
  return Platform::WriteAt(file_->Handle(), updated.bytes, FILE_HEADER_SIZE, 0);
}

// The end the header records is believed while nothing the directory names
// lies past it and no component begins there: a writer records the end
// before anything is placed before it. Otherwise the header is damaged or
// was not written here, and the file's length ends the study for this open
// (nothing is cut or placed inside what lies past the recorded end).
void ComponentDirectory::CheckRecordedEnd() {
  uint64_t length = 0;
  if (!Platform::FileLength(file_->Handle(), length))
    throw OSError("FileRef::Length failed: ", Path().c_str(), __FILE__, __LINE__);
  if (length < FILE_HEADER_SIZE) return;
  SHeader header;
  file_->Read(header.bytes, 0, static_cast<uint32_t>(FILE_HEADER_SIZE));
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

// The end of the study in the header's file size field (0: the file ends
// it), handed to the file like the creation mark: the flush that makes what
// lies before the end durable makes it durable too.
bool ComponentDirectory::RecordEnd(uint64_t end) {
  if (!headerMap_.get() || !headerMap_->writable()) return false;
  return StageHeader([end](SHeader& h) { h.FileSize(end); });
}

// Hands the file header with `change` made (and its CRC renewed) to the
// file for the next flush: stored whole, see ChangeHeader; a private
// mapping is staged.
bool ComponentDirectory::StageHeader(const std::function<void(SHeader&)>& change) {
  SHeader updated;
  updated = Header();
  change(updated);
  updated.SetCRC();
  return StoreHeader(updated) && headerMap_->stage(static_cast<long>(FILE_HEADER_SIZE)) == 0;
}

// A component header whose write crossed a page and was cut by a kill (the
// write record names it, see SHeaderWriteRecord) is completed from the
// record before anything reads it; a read-only open that finds one asks for
// a writable open. The record is cleared once nothing is left to complete.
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
  if (complete) {
    file_->Write(found.bytes, id - COMPONENT_HEADER_SIZE, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
    if (!Platform::SyncFileData(file_->Handle()))
      throw FileWriteError("ComponentDirectory::Open: Sync failed");
    CALPENO_DURABLE_POINT("ComponentDirectory::CompleteCutHeaderWrite");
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

int ComponentDirectory::Open(const char* path, int flags, uint32_t slots, int handle) {
  const bool writable = Platform::IsReadWriteMode(flags);
  if (IsOpen()) Close();
  file_->Open(path, flags, handle);
  file_->OnCreationsFlushed([this] { AdvanceCreationMark(); }, [this] { SettleCreations(); });
  file_->RecordEndWith([this](uint64_t end) { return RecordEnd(end); });
  file_->ReadHeaderFrom([this]() -> const uint8_t* { return headerMap_.get() ? Header().bytes : nullptr; });
  iFileLockScope lock(file_->FileLock());
  if (!lock.Held()) throw OSError("Could not open study:", path, __FILE__, __LINE__);

  ReplayLog(path, writable);
  CheckRecordedEnd();
  // Zeros a writer left past the end after a stop may hold pieces of
  // creations that never reached the recorded end: nothing is placed over
  // them.
  if (writable && !file_->CutZerosAhead(false)) throw OSError("SetEndOfFile failed", path, __FILE__, __LINE__);

  if (IsUnfinishedNewFile()) {
    if (!writable) throw FilePermissionError();
    // Nothing was ever committed here: start again from an empty file.
    if (file_->Length() != 0 && !file_->SetLength(0))
      throw OSError("SetEndOfFile failed", path, __FILE__, __LINE__);
    MapHeader();
    SHeader fresh(Calpeno::getLastPathElement(path).c_str());
    fresh.SetCRC();
    ChangeHeader([&fresh](SHeader& h) { h = fresh; });
    CreateDirectory(slots);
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

  // No directory yet or an older directory format: a write is needed.
  bool usable = Header().DirOffset() != 0 && Header().DirVersion() == DIRECTORY_VERSION;
  bool damaged = false;
  if (usable) {
    const uint64_t dirOffset = Header().DirOffset();
    // The first directory cut by the end of the file: whatever followed it is
    // gone, and a rebuild would only make an empty study of it.
    if (dirOffset == FIRST_COMPONENT_ID && FirstDirectoryCut())
      throw BadFile("Invalid directory: file cut inside its directory", path, __FILE__, __LINE__);
    if (writable) RestoreCutDirectory(dirOffset);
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
  if (!usable) {
    // A damaged directory is not rebuilt in place. When only the recorded
    // size disagrees, its entries still say what was committed.
    directory_ = damaged ? SoundDirectoryAt(Header().DirOffset()) : VqkComponentPtr();
    if (!writable) {
      if (damaged) throw BadFile("Invalid directory: open the file for writing to rebuild it", path, __FILE__, __LINE__);
      throw FilePermissionError();
    }
    if (damaged && !directory_.get()) RetireDamagedDirectory(Header().DirOffset());
    RebuildDirectory(slots);
  }

  if (Header().State() != SHeader::StateNormal) {
    if (!writable) throw FilePermissionError();
    RecoverFailedOperation();
  }

  RollBackUnflushedCreations(writable);
  CheckEntriesInFile(writable);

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
    if (e.Attribute() != VqkComponent::AttribLive || e.Type() == VqkComponent::TypeDirectory || EntryInFile(e))
      continue;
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
  // names, whose header has the entry's name hash, type and size. Any other
  // is damage that would hide a committed component (its look-ups miss,
  // and the next rebuild would retire it).
  std::unordered_map<uint64_t, size_t> liveIds;
  for (size_t i = 0; i < EntryCount(); ++i) {
    const SDirInfo& e = Entries()[i];
    if (e.Attribute() != VqkComponent::AttribLive || e.Type() == VqkComponent::TypeDirectory) continue;
    if (liveIds.emplace(e.id(), i).second && EntryNamesItsComponent(e)) continue;
    if (!writable)
      throw BadFile("Invalid directory: an entry names no component of its own", Path().c_str(), __FILE__, __LINE__);
    CALPENO_LOG(LM_CRITICAL,
                "ComponentDirectory::Open: entry %d of file %s names no component of its own; rebuilding its "
                "directory\n",
                static_cast<int>(i), Path().c_str());
    RebuildDirectory(0);
    return;
  }
}

// Whether the header at the entry's id is the component the entry names
// (inside the file, which the caller checked).
bool ComponentDirectory::EntryNamesItsComponent(const SDirInfo& entry) {
  SComponentHeader header;
  const uint64_t at = entry.id() - COMPONENT_HEADER_SIZE;
  const uint64_t region = static_cast<uint64_t>(entry.AllocatedSize()) + COMPONENT_HEADER_SIZE;
  if (region > 0x7FFFFFFFu ||
      !file_->ReadKept(header.bytes, at, static_cast<uint32_t>(COMPONENT_HEADER_SIZE), at, static_cast<uint32_t>(region)))
    file_->Read(header.bytes, at, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
  return HeaderAgrees(header, entry);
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

// The entries in place. Adding writes past the used ones, which the
// directory's running checksum allows for; a change to a used entry goes
// through EntryChanged, so the next checksum reads the entries again.
SDirInfo* ComponentDirectory::Entries() const { return reinterpret_cast<SDirInfo*>(directory_->UnmarkedRegion()); }

void ComponentDirectory::EntryChanged(const SDirInfo& entry) {
  directory_->DataChanged(static_cast<long>(reinterpret_cast<const uint8_t*>(&entry) - directory_->UnmarkedRegion()));
}

size_t ComponentDirectory::EntryCount() const {
  long used = directory_->UsedSize();
  const long allocated = directory_->AllocatedSize();
  if (used > allocated) used = allocated;
  return used > 0 ? static_cast<size_t>(used) / DIR_ENTRY_SIZE : 0;
}

bool ComponentDirectory::EntryInFile(const SDirInfo& entry) {
  const uint64_t id = entry.id();
  const uint64_t length = file_->Length();
  return id >= FIRST_COMPONENT_ID && id <= length && entry.AllocatedSize() <= length - id;
}

int ComponentDirectory::Find_i(SDirInfo*& entry, const char* name, int type, int attribute) {
  entry = nullptr;
  const uint32_t hash = ComponentNameHash(name);
  FollowMovedDirectory();
  RefreshNameIndex();
  int matches = 0;
  SDirInfo* entries = Entries();
  // The slots of one hash, in directory order (the first match wins, as a
  // scan from the start would find it).
  std::vector<size_t> slots;
  const auto range = nameIndex_.equal_range(hash);
  for (auto it = range.first; it != range.second; ++it) slots.push_back(it->second);
  std::sort(slots.begin(), slots.end());
  for (size_t i : slots) {
    SDirInfo& e = entries[i];
    if (attribute != -1 && e.Attribute() != attribute) continue;
    if (e.Hash() != hash) continue;
    if (type != -1 && e.Type() != type) continue;
    // Said once per open: a study whose names share hashes would otherwise
    // write a line for every look-up.
    if (++matches % 3 == 0 && !hashWarned_) {
      hashWarned_ = true;
      CALPENO_LOG_ID(1800, LM_WARNING,
                     "ComponentDirectory::Find_i: Performance Warning: There were %d hash matches in file %s!\n",
                     matches, Path().c_str());
    }
    if (!EntryInFile(e)) continue;  // an entry that points outside the file names nothing
    // A component read before is usually still mapped (FileRef::KeepMapping):
    // its header is then copied from there.
    SComponentHeader head;
    const uint64_t at = e.id() - COMPONENT_HEADER_SIZE;
    const uint64_t region = static_cast<uint64_t>(e.AllocatedSize()) + COMPONENT_HEADER_SIZE;
    if (region > 0x7FFFFFFFu ||
        !file_->ReadKept(head.bytes, at, static_cast<uint32_t>(COMPONENT_HEADER_SIZE), at, static_cast<uint32_t>(region)))
      file_->Read(head.bytes, at, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
    if (strcasecmp(head.UID().c_str(), name ? name : "") == 0) {
      entry = &e;
      return 0;
    }
  }
  return -1;
}

void ComponentDirectory::RefreshNameIndex() {
  const size_t count = EntryCount();
  const uint64_t id = directory_->Id();
  const int32_t updates = directory_->UpdateCount();
  // Each added entry raises the update count by one: when the two grew
  // alike, only the new slots need indexing.
  const bool onlyAdded = indexedDirectory_ == id && count >= indexedEntries_ &&
                         static_cast<uint32_t>(updates) - static_cast<uint32_t>(indexedUpdateCount_) ==
                             count - indexedEntries_;
  if (!onlyAdded) {
    nameIndex_.clear();
    indexedEntries_ = 0;
  }
  const SDirInfo* entries = Entries();
  for (size_t i = indexedEntries_; i < count; ++i) nameIndex_.emplace(entries[i].Hash(), i);
  indexedDirectory_ = id;
  indexedUpdateCount_ = updates;
  indexedEntries_ = count;
}

int ComponentDirectory::Find(SDirInfo& entry, const char* name, int type, int attribute) {
  SDirInfo* found = nullptr;
  if (Find_i(found, name, type, attribute) != 0) return -1;
  entry = *found;
  return 0;
}

// Another open of the file may have moved the directory (grown or rebuilt
// it): the copy held here then carries attribute 1 or is no longer the one
// the shared header names.
void ComponentDirectory::FollowMovedDirectory() {
  if (directory_->Attribute() == VqkComponent::AttribDeleted || Header().DirOffset() != directory_->Id()) {
    CALPENO_LOG_ID(1808, LM_WARNING, "ComponentDirectory::Find_i: Directory marked as deleted!\n");
    UpdateDirectory();
  }
}

size_t ComponentDirectory::List(std::vector<uint64_t>& ids, int type, int attribute) {
  ids.clear();
  FollowMovedDirectory();
  const size_t count = EntryCount();
  const SDirInfo* entries = Entries();
  for (size_t i = 0; i < count; ++i) {
    const SDirInfo& e = entries[i];
    if (e.Type() == VqkComponent::TypeDirectory) continue;
    if (type != -1 && e.Type() != type) continue;
    if (attribute != -1 && e.Attribute() != attribute) continue;
    if (!EntryInFile(e)) continue;
    ids.push_back(e.id());
  }
  std::sort(ids.begin(), ids.end());
  return ids.size();
}

size_t ComponentDirectory::List(std::vector<ACE_CString>& names, int type, int attribute) {
  std::vector<uint64_t> ids;
  List(ids, type, attribute);
  names.clear();
  for (uint64_t id : ids) names.push_back(VqkComponent(file_, id, -1, true).UID());
  return names.size();
}

// The entry is in its slot before the used size counts it: a stop between
// the two leaves the directory as it was, never an all-zero entry.
void ComponentDirectory::Add(const SDirInfo& entry) {
  SDirInfo* slot = AllocateSlot();
  // Through the file (VqkComponent::Write): a page written through the
  // mapping is made writable in its page table, and cleaning it at the
  // commit's flush costs a TLB flush on every CPU.
  directory_->SeekAbsolute(static_cast<long>(reinterpret_cast<uint8_t*>(slot) - directory_->UnmarkedRegion()));
  directory_->Write(entry.bytes, static_cast<long>(DIR_ENTRY_SIZE));
  CALPENO_DURABLE_POINT("ComponentDirectory::Add.entryCopied");
  // The entry of a creation: the creation mark covers it until it is flushed.
  directory_->UsedSizeAfterFlushedData(directory_->UsedSize() + static_cast<long>(DIR_ENTRY_SIZE));
}

// The free slot after the used entries, growing the directory when it is
// full; the caller fills it, then raises the used size.
SDirInfo* ComponentDirectory::AllocateSlot() {
  for (;;) {
    const long used = directory_->UsedSize();
    const long allocated = directory_->AllocatedSize();
    if (used + static_cast<long>(DIR_ENTRY_SIZE) <= allocated) return Entries() + used / static_cast<long>(DIR_ENTRY_SIZE);
    FlushCreations();
    VqkComponentPtr grown = Grow_i(directory_, allocated * 2);
    ChangeHeader([&grown](SHeader& h) {
      h.DirOffset(grown->Id());
      h.DirCompSize(static_cast<uint32_t>(grown->AllocatedSize()));
      h.SetCRC();
    });
    SyncHeader();
    directory_->Attribute(VqkComponent::AttribDeleted);
    directory_->Sync(-1);
    directory_ = grown;
    directory_->inTransaction(true);
    directory_->Sync(-1);
  }
}

VqkComponentPtr ComponentDirectory::Grow_i(const VqkComponentPtr& component, long size, const char* name) {
  const long used = component->UsedSize();
  if (used > size) throw std::out_of_range("Write request not within components boundary");
  VqkComponentPtr grown(
      new VqkComponent(file_, name ? name : component->UID().c_str(), component->Type(), size));
  grown->inTransaction(true);
  if (used > 0) std::memcpy(grown->MappedRegion(), component->MappedRegion(), static_cast<size_t>(used));
  // Header and data flushed together: no entry names the copy before both
  // are durable, and until then a rebuild retires it.
  grown->UsedSizeAfterFlushedData(used);
  grown->Sync(-1);
  return grown;
}

VqkComponentPtr ComponentDirectory::Create(const char* name, int type, long size, bool openIfExists) {
  RecoverStoppedHolder();
  SDirInfo* entry = nullptr;
  if (Find_i(entry, name, type, VqkComponent::AttribLive) == 0) {
    if (!openIfExists)
      throw ComponentAlreadyExists(name, Path().c_str(), static_cast<uint32_t>(entry->id()),
                                   static_cast<uint32_t>(entry->id() >> 32));
    return VqkComponentPtr(new VqkComponent(file_, entry->id(), static_cast<long>(entry->AllocatedSize()), true));
  }
  RequireWritable();
  // One flush makes a creation durable: the new component (its header over
  // the file's zeros), its entry and the directory's used size are handed to
  // the file in any order and flushed together, here or, while a transaction
  // guard defers the file's flushes, at its commit. The creation mark in the
  // file header lies before the component from before any of it is written,
  // so a stop before the flush leaves pieces the next open rolls back.
  AllocateSlot();  // a directory that must grow does so first
  if (!file_->CreationsFrom()) MarkCreations();
  VqkComponentPtr component(new VqkComponent(file_, name, type, size, false, kUnflushedCreationCrc));
  unflushedCreations_.push_back(component);
  const uint64_t id = component->Id();
  Add(SDirInfo(name, type, static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32), static_cast<uint32_t>(size),
               VqkComponent::AttribLive));
  directory_->Stage();
  CALPENO_DURABLE_POINT("ComponentDirectory::Create.staged");
  if (!file_->DeferringFlushes()) FlushCreations();
  return component;
}

// Makes the creations since the last flush durable: every structural change
// other than a creation starts here, so its own steps never carry a creation
// half-way to the disk.
void ComponentDirectory::FlushCreations() {
  if (!file_->CreationsFrom()) return;
  if (!file_->Flush()) {
    CALPENO_LOG(LM_CRITICAL, "ComponentDirectory: flush of file %s failed. OS Error %m.\n", Path().c_str());
    throw FileWriteError("ComponentDirectory: Sync failed");
  }
}

// The creation mark: the pending fields of the file header (which a
// deletion uses under state 3) hold, with state 0 and a pending size of -1,
// the file length where the creations since the last flush began. A mark
// already durable (every mark this object stored was flushed before or with
// the creations that followed it) lies at or before any new creation, so it
// is moved up without a flush of its own: whichever of the two values a
// stop leaves on disk, everything before it was flushed. Otherwise (a new
// or older file, or a deletion used the fields since) the mark is flushed
// before the first creation.
void ComponentDirectory::MarkCreations() {
  const uint64_t length = file_->Length();
  uint64_t mark = 0;
  int32_t pendingSize = 0;
  Header().GetComp1(mark, pendingSize);
  const bool durable = Header().State() == SHeader::StateNormal && pendingSize == kCreationMark &&
                       mark >= FILE_HEADER_SIZE && mark <= length;
  if (durable && mark == length) return;
  if (!durable) {
    ChangeHeader([length](SHeader& h) {
      h.SetComp1(length, kCreationMark);
      h.SetCRC();
    });
    SyncHeader();
    return;
  }
  if (!StageCreationMark(length)) {
    CALPENO_LOG(LM_CRITICAL, "ComponentDirectory: flush of file %s failed. OS Error %m.\n", Path().c_str());
    throw FileWriteError("ComponentDirectory::SyncHeader: Sync failed");
  }
}

// At rest no creation is pending: a mark whose creations were all flushed
// leaves the pending fields, which then read 0 as in a file never written
// to. Handed to the file like the mark itself: a stop before it reaches the
// disk leaves a mark that precedes nothing unflushed.
void ComponentDirectory::ClearCreationMark() {
  if (file_->CreationsFrom() || !headerMap_->writable()) return;
  uint64_t mark = 0;
  int32_t pendingSize = 0;
  Header().GetComp1(mark, pendingSize);
  if (Header().State() != SHeader::StateNormal || pendingSize != kCreationMark) return;
  if (!StageHeader([](SHeader& h) { h.SetComp1(0, 0); }) ||
      (!headerMap_->shared() && headerMap_->sync(static_cast<long>(FILE_HEADER_SIZE)) != 0))
    CALPENO_LOG(LM_WARNING, "ComponentDirectory::Close: the creation mark of file %s stays. OS Error %m.\n",
                Path().c_str());
}

bool ComponentDirectory::StageCreationMark(uint64_t at) {
  return StageHeader([at](SHeader& h) { h.SetComp1(at, kCreationMark); });
}

// Before the flush that makes them durable, creations whose used size was
// never set get the checksum of no bytes: they are committed empty.
void ComponentDirectory::SettleCreations() {
  for (VqkComponentPtr& c : unflushedCreations_) {
    if (c->Header().GetComponentCRC() != kUnflushedCreationCrc || c->Header().UsedSize() != 0) continue;
    c->ChangeHeader([](SComponentHeader& h) {
      h.SetComponentCRC(0);
      h.RenewCRC();
    });
    c->Stage();
  }
  unflushedCreations_.clear();
}

// Once the creations are flushed, the mark moves to the end of the file, so
// the next open checks nothing they made. The new value is only handed to the
// file: until it reaches the disk the old one still precedes nothing unflushed.
void ComponentDirectory::AdvanceCreationMark() {
  if (!headerMap_.get() || !file_->Writable()) return;
  uint64_t mark = 0;
  int32_t pendingSize = 0;
  Header().GetComp1(mark, pendingSize);
  const uint64_t length = file_->Length();
  if (Header().State() != SHeader::StateNormal || pendingSize != kCreationMark || mark >= length) return;
  if (!StageCreationMark(length))
    CALPENO_LOG(LM_WARNING, "ComponentDirectory: the creation mark of file %s could not be handed over. OS Error %m.\n",
                Path().c_str());
  file_->MarkBehind(true);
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

namespace {

bool ZeroBytes(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (bytes[i]) return false;
  return true;
}

}  // namespace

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
  std::vector<uint64_t> unindexed, pastEnd;
  uint64_t at = mark;
  while (at != 0 && at + COMPONENT_HEADER_SIZE <= length) {
    SComponentHeader header;
    file_->Read(header.bytes, at, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
    const uint64_t id = at + COMPONENT_HEADER_SIZE;
    const int32_t size = header.AllocatedSize();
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
  if (torn == 0 && unindexed.empty() && pastEnd.empty()) return;
  if (!writable) throw FilePermissionError();
  CALPENO_LOG(LM_WARNING,
              "ComponentDirectory::Open: file %s holds %d entries and %d components of creations that were not "
              "flushed whole before their writer stopped: rolled back\n",
              Path().c_str(), static_cast<int>(torn), static_cast<int>(unindexed.size() + pastEnd.size()));
  for (uint64_t id : pastEnd) RetireCutOrphan(id);
  // The entries go first, their slots zeroed before the used size drops (so
  // bytes of a rolled-back entry never come back under a later creation's
  // used size); a stop in between leaves slots of zeros or components no
  // entry names, which the next open rolls back again.
  if (torn) {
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

void ComponentDirectory::Grow(VqkComponentPtr& component, long size) {
  RecoverStoppedHolder();
  component->inTransaction(true);
  SDirInfo* entry = nullptr;
  if (Find_i(entry, component->UID().c_str(), component->Type(), component->Attribute()) != 0) {
    CALPENO_LOG_ID(1802, LM_ERROR, "ComponentDirectory::Grow: Could not grow component in file %s.\n",
                   Path().c_str());
    throw InvalidComponent("Grow: ", Path().c_str(), 0);
  }
  RequireWritable();
  FlushCreations();
  if (GrowInPlace(component, *entry, size)) return;
  // Under state 2 until the old copy is retired: before the entry moves the
  // rebuild at the next open retires the new copy, after it the old one.
  SetState(SHeader::StateRebuilding);
  VqkComponentPtr grown = Grow_i(component, size);  // leaves the directory where it is
  entry->id(grown->Id());
  entry->AllocatedSize(static_cast<uint32_t>(size));
  EntryChanged(*entry);
  directory_->Sync(-1);
  component->Attribute(VqkComponent::AttribDeleted);
  component->Sync(-1);
  SetState(SHeader::StateNormal);
  component = grown;
  component->inTransaction(true);
}

// A component that ends the file grows where it is: the file is extended,
// then the header and then the entry take the new size, under state 2 so
// that a stop between them ends in a rebuild, which takes the header's size
// (a stop before the header leaves zeros after the component, which the
// rebuild's walk passes over). Nothing is copied and no old copy is left.
bool ComponentDirectory::GrowInPlace(VqkComponentPtr& component, SDirInfo& entry, long size) {
  const uint64_t id = component->Id();
  const long allocated = component->Header().AllocatedSize();
  if (component->HeaderOnly() || component->Outgrown() || component->Type() == VqkComponent::TypeDirectory ||
      size <= allocated || size > 0x7FFFFFFFL - static_cast<long>(COMPONENT_HEADER_SIZE) ||
      entry.id() != id || entry.AllocatedSize() != static_cast<uint32_t>(allocated))
    return false;
  const uint64_t end = id + static_cast<uint64_t>(size);
  if (id + static_cast<uint64_t>(allocated) != file_->Length() ||
      end > FileRef::VQKFF_MAX_FILE_SIZE)
    return false;
  const bool checksumHolds = component->RunningChecksumHolds();
  SetState(SHeader::StateRebuilding);
  if (!file_->SetLength(end))
    throw OSError("SetEndOfFile failed", Path().c_str(), __FILE__, __LINE__);
  CALPENO_DURABLE_POINT("ComponentDirectory::GrowInPlace.extended");
  VqkComponentPtr grown(new VqkComponent(file_, id, size, false));
  grown->inTransaction(true);
  // A private mapping (the durability seam's power-loss mode) holds bytes not
  // yet flushed that only the old view shows; shared ones are the same pages.
  if (Platform::DurabilitySeam::PowerLossMode() && allocated > 0)
    std::memcpy(grown->Header().bytes + COMPONENT_HEADER_SIZE, component->Header().bytes + COMPONENT_HEADER_SIZE,
                static_cast<size_t>(allocated));
  grown->ChangeHeader([size](SComponentHeader& h) { h.AllocatedSize(static_cast<int32_t>(size)); });
  if (checksumHolds) grown->AdoptRunningChecksum(*component);  // the same bytes: appends run on
  grown->Sync(-1);
  entry.AllocatedSize(static_cast<uint32_t>(size));
  EntryChanged(entry);
  directory_->Sync(-1);
  SetState(SHeader::StateNormal);
  // Everything up to the new end is durable: the creation mark follows, so
  // it never lies inside the grown component (where the check of what lies
  // after it would read the component's bytes as headers).
  AdvanceCreationMark();
  component = grown;
  return true;
}

int ComponentDirectory::DeleteComponent(const char* name, int type) {
  RecoverStoppedHolder();
  SDirInfo* entry = nullptr;
  if (Find_i(entry, name, type, VqkComponent::AttribLive) != 0) return -1;
  RequireWritable();
  FlushCreations();
  const uint64_t id = entry->id();
  const int32_t size = static_cast<int32_t>(entry->AllocatedSize());
  ChangeHeader([id, size](SHeader& h) {
    h.State(SHeader::StateDeleting);
    h.SetComp1(id, size);
    h.SetCRC();
  });
  SyncHeader();
  entry->Attribute(VqkComponent::AttribDeleted);
  EntryChanged(*entry);
  directory_->Sync(-1);
  VqkComponent component(file_, id, size, true);
  component.inTransaction(true);
  component.Attribute(VqkComponent::AttribDeleted);
  component.Sync(-1);
  ChangeHeader([id, size](SHeader& h) {
    h.State(SHeader::StateNormal);
    h.SetComp1(id, size);
    h.SetCRC();
  });
  SyncHeader();
  return 0;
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
// good (an entry deleted with its component still live, a rename's old copy
// live without an entry, a creation with no checksum of its bytes). A
// change of this open always ends within one holding of the lock, so what
// is found here was left by a holder that stopped; creations of this open
// not yet flushed are its own and stay.
void ComponentDirectory::RecoverStoppedHolder() {
  if (!headerMap_.get() || !directory_.get() || !file_->Writable()) return;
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

int ComponentDirectory::RenameComponent(const char* oldName, const char* newName, int type) {
  CheckComponentNameLength(newName);
  RecoverStoppedHolder();
  SDirInfo* entry = nullptr;
  if (Find_i(entry, oldName, type, VqkComponent::AttribLive) != 0) return -1;
  RequireWritable();
  FlushCreations();
  SDirInfo* taken = nullptr;
  if (strcasecmp(oldName ? oldName : "", newName ? newName : "") != 0 &&
      Find_i(taken, newName, type, VqkComponent::AttribLive) == 0)
    throw ComponentAlreadyExists(newName, Path().c_str(), static_cast<uint32_t>(taken->id()),
                                 static_cast<uint32_t>(taken->id() >> 32));
  Find_i(entry, oldName, type, VqkComponent::AttribLive);
  const long size = static_cast<long>(entry->AllocatedSize());
  VqkComponentPtr component(new VqkComponent(file_, entry->id(), size, false));
  component->inTransaction(true);
  // Entry and header change in two flushes: a crash between them leads to a
  // rebuild from the headers.
  SetState(SHeader::StateRebuilding);
  // A name written across a page of the file could be cut by a kill with
  // nothing to complete it from (see VqkComponent::ChangeHeader): such a
  // component moves to a copy under the new name instead, made and indexed
  // as a growth is, and the old copy is retired.
  VqkComponentPtr moved;
  if (component->HeaderBytesCrossPage(SComponentHeader::kName, COMPONENT_HEADER_SIZE))
    moved = Grow_i(component, size, newName);
  const uint64_t id = moved.get() ? moved->Id() : entry->id();
  *entry = SDirInfo(newName, type, static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32),
                    entry->AllocatedSize(), entry->Attribute());
  EntryChanged(*entry);
  // The name moved to another hash: every open's look-up index follows the
  // directory's update count.
  directory_->ChangeHeader([](SComponentHeader& h) {
    h.UpdateCount(h.UpdateCount() + 1);
    h.RenewCRC();
  });
  ForgetNameIndex();
  if (moved.get()) {
    directory_->Sync(-1);
    component->Attribute(VqkComponent::AttribDeleted);
  } else {
    component->UID(newName);
    directory_->Sync(-1);
  }
  component->Sync(-1);
  SetState(SHeader::StateNormal);
  return 0;
}

int ComponentDirectory::ChangeComponentType(const char* name, int type, int newType) {
  RecoverStoppedHolder();
  SDirInfo* entry = nullptr;
  if (Find_i(entry, name, type, VqkComponent::AttribLive) != 0) return -1;
  RequireWritable();
  FlushCreations();
  SDirInfo* taken = nullptr;
  if (newType != type && Find_i(taken, name, newType, VqkComponent::AttribLive) == 0)
    throw ComponentAlreadyExists(name, Path().c_str(), static_cast<uint32_t>(taken->id()),
                                 static_cast<uint32_t>(taken->id() >> 32));
  Find_i(entry, name, type, VqkComponent::AttribLive);
  VqkComponent component(file_, entry->id(), static_cast<long>(entry->AllocatedSize()), false);
  component.inTransaction(true);
  SetState(SHeader::StateRebuilding);
  component.Type(newType);
  entry->Type(newType);
  EntryChanged(*entry);
  directory_->Sync(-1);
  component.Sync(-1);
  SetState(SHeader::StateNormal);
  return 0;
}

uint64_t ComponentDirectory::NextHeaderFrom(uint64_t from) {
  const uint64_t length = file_->Length();
  const size_t chunk = 1 << 16;
  std::vector<uint8_t> buffer;
  while (from + COMPONENT_HEADER_SIZE <= length) {
    const uint64_t want = std::min<uint64_t>(chunk + COMPONENT_HEADER_SIZE, length - from);
    buffer.resize(static_cast<size_t>(want));
    file_->Read(buffer.data(), from, static_cast<uint32_t>(want));
    for (size_t i = 0; i + COMPONENT_HEADER_SIZE <= buffer.size(); ++i) {
      if (std::memcmp(&buffer[i], MAGIC, 4) != 0) continue;
      SComponentHeader header;
      std::memcpy(header.bytes, &buffer[i], COMPONENT_HEADER_SIZE);
      if (header.Platform() == PLATFORM_WORD && header.id() == from + i + COMPONENT_HEADER_SIZE) return from + i;
    }
    if (want < chunk + COMPONENT_HEADER_SIZE) break;
    from += chunk;
  }
  return 0;
}

// Rebuilds the directory from the component headers into a new directory
// component, under state 2; the switch to it is one flush of the file
// header, so a stop at any step leaves the directory the header names whole,
// and the next open starts again.
//
// When the directory the header names is usable, what it committed decides:
// a copy it indexes keeps its entry's attribute (under the header's name and
// type: an interrupted rename or retype), a live copy it does not index (an
// interrupted creation or growth) is retired. The one exception is an entry
// that names no component in the file (a damaged id): a live copy of its
// hash and type that nothing indexes takes its place. Without a usable
// directory the headers alone decide, and of live copies of one name and
// type the later one in the file wins; the others are retired.
void ComponentDirectory::RebuildDirectory(uint32_t slots) {
  struct Committed {
    std::unordered_map<uint64_t, int> attributeById;
    std::unordered_map<uint64_t, int> brokenLive;  // (hash << 16 | type) -> entries naming nothing
  } committed;
  const bool haveDirectory = directory_.get() != nullptr;
  const uint64_t length = file_->Length();
  std::unordered_set<uint64_t> liveNamed;
  if (haveDirectory) {
    const size_t count = EntryCount();
    const SDirInfo* entries = Entries();
    // A live entry whose name hash or type differs from its header is an
    // interrupted rename or retype when it alone names a live component;
    // beside another live entry that agrees with that header, or naming a
    // retired one, it is a damaged id.
    std::unordered_map<uint64_t, int> agreeing;  // id -> live entries that agree with its header
    std::vector<int> headerState(count, 0);       // 0: names nothing, 1: agrees, 2: disagrees, 3: names a retired one
    for (size_t i = 0; i < count; ++i) {
      const SDirInfo& e = entries[i];
      if (e.Type() == VqkComponent::TypeDirectory || !EntryInFile(e)) continue;
      SComponentHeader header;
      file_->Read(header.bytes, e.id() - COMPONENT_HEADER_SIZE, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
      if (header.Validate() == -1 || header.Validate() == -2 || header.id() != e.id()) continue;
      if (e.Attribute() != VqkComponent::AttribLive) {
        headerState[i] = 1;
        continue;
      }
      const bool sameNameAndType =
          ComponentNameHash(header.UID().c_str()) == e.Hash() && header.Type() == e.Type();
      headerState[i] = header.Attribute() != VqkComponent::AttribLive && !sameNameAndType ? 3 : sameNameAndType ? 1 : 2;
      if (headerState[i] == 1) ++agreeing[e.id()];
    }
    for (size_t i = 0; i < count; ++i) {
      const SDirInfo& e = entries[i];
      if (e.Type() == VqkComponent::TypeDirectory) continue;
      bool names = headerState[i] == 1 || (headerState[i] == 2 && !agreeing.count(e.id()));
      // Two live entries that agree with one header: the second is a copy.
      if (names && e.Attribute() == VqkComponent::AttribLive) names = liveNamed.insert(e.id()).second;
      if (names) {
        auto inserted = committed.attributeById.emplace(e.id(), e.Attribute());
        if (e.Attribute() != VqkComponent::AttribLive) inserted.first->second = e.Attribute();
      } else if (e.Attribute() == VqkComponent::AttribLive) {
        ++committed.brokenLive[(static_cast<uint64_t>(e.Hash()) << 16) | static_cast<uint16_t>(e.Type())];
      }
    }
  }
  SetState(SHeader::StateRebuilding);

  struct Found {
    uint64_t id;
    int32_t size;
    int type;
    int attribute;  // what the rebuilt entry says
    std::string name;
    bool headerLive;
  };
  std::vector<Found> found;
  uint64_t at = FILE_HEADER_SIZE;  // where the next component header should be
  while (at != 0 && at + COMPONENT_HEADER_SIZE <= length) {
    SComponentHeader header;
    file_->Read(header.bytes, at, COMPONENT_HEADER_SIZE);
    const uint64_t id = at + COMPONENT_HEADER_SIZE;
    const int valid = header.Validate();
    const int32_t size = header.AllocatedSize();
    if (valid == -1 || valid == -2 || header.id() != id || size < 0 ||
        static_cast<uint64_t>(size) > length - id) {
      // Not a header (space an interrupted creation left zero, or damage):
      // go on at the next real one, never at a position already seen.
      at = NextHeaderFrom(at + 1);
      continue;
    }
    const int type = header.Type();
    if (type != VqkComponent::TypeDirectory) {
      Found f{id, size, type, header.Attribute(), header.UID(), header.Attribute() == VqkComponent::AttribLive};
      if (valid != 0 && f.headerLive)
        CALPENO_LOG_ID(1804, LM_CRITICAL,
                       "ComponentDirectory::RebuildDirectory: Component %s at offset %Q is invalid!\n",
                       f.name.c_str(), static_cast<ACE_UINT64>(id));
      if (haveDirectory) {
        auto it = committed.attributeById.find(id);
        if (it != committed.attributeById.end()) {
          if (it->second != VqkComponent::AttribLive) f.attribute = it->second;
        } else if (f.headerLive) {
          auto broken =
              committed.brokenLive.find((static_cast<uint64_t>(ComponentNameHash(f.name.c_str())) << 16) |
                                        static_cast<uint16_t>(type));
          if (broken != committed.brokenLive.end() && broken->second > 0) {
            --broken->second;  // takes the place of an entry that named nothing
          } else {
            f.attribute = VqkComponent::AttribDeleted;  // never committed
          }
        }
      }
      found.push_back(f);
    }
    at = id + static_cast<uint64_t>(size);
  }

  // One entry per name, type and attribute; the later copy wins.
  std::vector<SDirInfo> rebuilt;
  std::unordered_map<std::string, size_t> slotOf;
  for (size_t i = 0; i < found.size(); ++i) {
    Found& f = found[i];
    const std::string key = f.name + '\0' + std::to_string(f.type) + '\0' + std::to_string(f.attribute);
    const SDirInfo entry(f.name.c_str(), f.type, static_cast<uint32_t>(f.id), static_cast<uint32_t>(f.id >> 32),
                         static_cast<uint32_t>(f.size), f.attribute);
    auto slot = slotOf.find(key);
    if (slot == slotOf.end()) {
      slotOf.emplace(key, rebuilt.size());
      rebuilt.push_back(entry);
      continue;
    }
    if (f.attribute == VqkComponent::AttribLive) {
      // An earlier live copy of the same name and type loses.
      for (Found& earlier : found)
        if (earlier.id == rebuilt[slot->second].id()) earlier.attribute = VqkComponent::AttribDeleted;
    }
    rebuilt[slot->second] = entry;
  }
  // Copies that lost or were never committed are retired in their headers.
  for (const Found& f : found) {
    if (!f.headerLive || f.attribute == VqkComponent::AttribLive) continue;
    VqkComponent copy(file_, f.id, f.size, false);
    copy.inTransaction(true);
    copy.SetComponentCRC();  // an unfinished copy's stored checksum may not be its bytes
    copy.Attribute(VqkComponent::AttribDeleted);
    copy.Sync(-1);
  }
  const std::vector<SDirInfo>& finalEntries = rebuilt;
  (void)finalEntries;

  // The new directory: as many slots as asked (or the old directory had),
  // doubled until the entries fit.
  uint64_t slotCount = DirectorySlotCount(slots);
  if (haveDirectory) slotCount = std::max<uint64_t>(slotCount, static_cast<uint64_t>(directory_->AllocatedSize()) / DIR_ENTRY_SIZE);
  while (slotCount < rebuilt.size() + 1) slotCount *= 2;
  VqkComponentPtr directory(new VqkComponent(file_, "Directory", VqkComponent::TypeDirectory,
                                             static_cast<long>(slotCount * DIR_ENTRY_SIZE)));
  directory->inTransaction(true);
  for (size_t i = 0; i < rebuilt.size(); ++i)
    std::memcpy(directory->MappedRegion() + i * DIR_ENTRY_SIZE, rebuilt[i].bytes, DIR_ENTRY_SIZE);
  directory->Sync(static_cast<long>(rebuilt.size() * DIR_ENTRY_SIZE));

  // The switch: directory, its size and version, and state 0 in one flush.
  VqkComponentPtr old = directory_;
  ChangeHeader([&directory, slotCount](SHeader& h) {
    h.DirOffset(directory->Id());
    h.DirCompSize(static_cast<uint32_t>(slotCount * DIR_ENTRY_SIZE));
    h.DirVersion(DIRECTORY_VERSION);
    h.State(SHeader::StateNormal);
    h.SetCRC();
  });
  SyncHeader();
  directory_ = directory;
  if (old.get()) {
    old->Attribute(VqkComponent::AttribDeleted);
    old->Sync(-1);
  }

  // What a live entry named that the rebuilt directory no longer holds.
  for (const auto& broken : committed.brokenLive)
    if (broken.second > 0)
      CALPENO_LOG(LM_CRITICAL,
                  "ComponentDirectory::RebuildDirectory: %d live component(s) of hash %u, type %u in file %s named "
                  "no component and were not found again: lost\n",
                  broken.second, static_cast<unsigned>(broken.first >> 16), static_cast<unsigned>(broken.first & 0xFFFF),
                  Path().c_str());
}

void ComponentDirectory::UpdateDirectory() {
  MapHeader();
  if (Header().Validate() != 0) {
    CALPENO_LOG_ID(1805, LM_ERROR, "ComponentDirectory::UpdateDirectory: Invalid Header error!\n");
    throw BadFile("Invalid Header error", Path().c_str(), __FILE__, __LINE__);
  }
  if (Header().DirOffset() == 0 || Header().DirVersion() != DIRECTORY_VERSION)
    CALPENO_LOG_ID(1806, LM_ERROR, "ComponentDirectory::UpdateDirectory: Invalid diectory error!\n");
  try {
    directory_ = OpenDirectory(Header().DirOffset(), static_cast<long>(Header().DirCompSize()));
  } catch (const InvalidComponent&) {
    directory_ = VqkComponentPtr();
  }
  if (!directory_.get() || directory_->Validate() != 0) {
    CALPENO_LOG_ID(1807, LM_ERROR, "ComponentDirectory::UpdateDirectory: Invalid diectory !\n");
    throw FilePermissionError();
  }
}

VqkComponentPtr ComponentDirectory::FirstComponent() {
  if (!file_->IsOpen()) throw BadReference();
  if (file_->Length() < FIRST_COMPONENT_ID) return VqkComponentPtr();
  return VqkComponentPtr(new VqkComponent(file_, FIRST_COMPONENT_ID, -1, false));
}

VqkComponentPtr ComponentDirectory::NextComponent(const VqkComponentPtr& component) {
  const long size = component->AllocatedSize();
  if (size < 0) return VqkComponentPtr();
  const uint64_t next = component->Id() + static_cast<uint64_t>(size) + COMPONENT_HEADER_SIZE;
  if (next < component->Id() || next > file_->Length()) return VqkComponentPtr();
  return VqkComponentPtr(new VqkComponent(file_, next, -1, false));
}

void ComponentDirectory::Dump(std::ostream& out) {
  const size_t count = EntryCount();
  const SDirInfo* entries = Entries();
  char offset[128];
  for (size_t i = 0; i < count; ++i) {
    const SDirInfo& e = entries[i];
    const uint64_t id = e.id();
    std::snprintf(offset, sizeof offset, "%" PRIu64 " (0x%" PRIX64 ") SComponentHeader = 0x%" PRIX64, id, id,
                  id - COMPONENT_HEADER_SIZE);
    out << "entry [" << i << "] hash = " << e.Hash() << " type = " << e.Type() << " offset = " << offset
        << " size = " << e.AllocatedSize() << " attribute = " << e.Attribute() << "\n";
  }
  out << "\n\nRaw component list in file:\n";
  FileRefPtr reader(new FileRef(Path().c_str()));
  reader->Open(0);
  for (size_t i = 0; i < count; ++i) {
    const SDirInfo& e = entries[i];
    if (e.Attribute() != VqkComponent::AttribLive) continue;
    try {
      VqkComponent component(reader, e.id(), static_cast<long>(e.AllocatedSize()), true);
      if (component.Type() == VqkComponent::TypeDirectory) continue;
      out << "UID: " << component.UID().c_str() << " Type: " << component.Type()
          << " Allocated: " << component.AllocatedSize() << " Attrib: " << component.Attribute() << "\n";
    } catch (const std::exception& ex) {
      out << " Caught a standard exception for ID " << e.id() << " Exception: " << ex.what() << ".\n";
    }
  }
}
