// The directory's file header, its entries and the look-ups by name, the
// walk over the file and the text dump. Opening and recovery, the rebuild,
// the structural changes and growth each have a file of their own
// (ComponentDirectoryOpen.cpp, ...Rebuild.cpp, ...Changes.cpp, ...Growth.cpp).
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
      if (HeaderStillInFile()) {
        // A header announced for a power cut and not flushed yet is made
        // durable, so its write record can go.
        if (file_->RecordPending() && !file_->Flush())
          CALPENO_LOG(LM_WARNING, "ComponentDirectory::Close: flush of file %s failed. OS Error %m.\n",
                      Path().c_str());
        if (!file_->CutZerosAhead(true))
          CALPENO_LOG(LM_WARNING, "ComponentDirectory::Close: zeros past the end of file %s stay. OS Error %m.\n",
                      Path().c_str());
        ClearCreationMark();
      }
      file_->FileLock().release();
    }
    file_->RecordEndWith(nullptr);
    file_->WriteRecordWith(nullptr);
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

// Whether the file still holds its header: another program may have cut the
// file meanwhile (nothing stops it). Then the mapped header has no bytes
// behind it (reading it would raise SIGBUS) and a write would put a header
// back into what was cut: the close writes nothing and says why.
bool ComponentDirectory::HeaderStillInFile() {
  uint64_t length = 0;
  if (Platform::FileLength(file_->Handle(), length) && length >= FILE_HEADER_SIZE) return true;
  CALPENO_LOG(LM_ERROR,
              "ComponentDirectory::Close: file %s was cut to %Q bytes by another program while open; nothing is "
              "written to it\n",
              Path().c_str(), static_cast<ACE_UINT64>(length));
  return false;
}

SHeader ComponentDirectory::HeaderInFile() {
  if (!headerMap_.get()) throw BadReference();
  const uint64_t length = file_->Length();
  if (length < FILE_HEADER_SIZE) throw CutWhileOpen(length);
  SHeader header;
  CopyMapped(header.bytes, headerMap_->addr(), FILE_HEADER_SIZE);
  return header;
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

// The write record of a component header (FileRef::StoreWriteRecord), in
// the file header's reserved bytes: stored whole as every header change is,
// and staged on a private mapping.
bool ComponentDirectory::StoreWriteRecord(const uint8_t* record) {
  if (!headerMap_.get()) {
    static const uint8_t none[SHeaderWriteRecord::SIZE] = {};
    FileRef::RepairWrite gate(*file_);
    return Platform::WriteAt(file_->Handle(), record ? record : none, SHeaderWriteRecord::SIZE,
                             SHeaderWriteRecord::FILE_OFFSET);
  }
  if (!headerMap_->writable()) return false;
  SHeader updated;
  updated = Header();
  if (record)
    std::memcpy(updated.bytes + SHeaderWriteRecord::FILE_OFFSET, record, SHeaderWriteRecord::SIZE);
  else
    std::memset(updated.bytes + SHeaderWriteRecord::FILE_OFFSET, 0, SHeaderWriteRecord::SIZE);
  return StoreHeader(updated) && headerMap_->stage(static_cast<long>(FILE_HEADER_SIZE)) == 0;
}

bool ComponentDirectory::StoreHeader(const SHeader& updated) {
  if (!headerMap_->writable()) throw FilePermissionError();
  FileRef::RepairWrite gate(*file_);
  if (!headerMap_->shared()) {
    Header() = updated;
    return true;
  }
  return Platform::WriteAt(file_->Handle(), updated.bytes, FILE_HEADER_SIZE, 0);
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

// The entries as a look-up reads them: copied out of the mapping (see
// CopyMapped), so a cut of the file answers an error rather than SIGBUS.
static_assert(sizeof(SDirInfo) == DIR_ENTRY_SIZE, "entries are copied out of the directory as an array");

SDirInfo ComponentDirectory::EntryCopy(size_t i) {
  SDirInfo copy;
  CopyMapped(copy.bytes, Entries() + i, DIR_ENTRY_SIZE);
  return copy;
}

int ComponentDirectory::Find_i(SDirInfo*& entry, const char* name, int type, int attribute) {
  entry = nullptr;
  const uint32_t hash = ComponentNameHash(name);
  const size_t count = FollowMovedDirectory();
  const bool kept = indexedDirectory_ == directory_->Id() && indexedEntries_ > 0;
  RefreshNameIndex(count);
  if (FindIndexed(entry, name, hash, type, attribute) == 0) return 0;
  // Another program may have copied another study over a read-only open's
  // file, its directory in the same place with the same update count and
  // number of entries, and other names in its slots: the index kept then
  // no longer tells where a name is. A name it does not find is looked for
  // again in an index built anew (a writable open changes the file only
  // through this library, which the update count follows).
  if (!kept || file_->Writable()) return -1;
  ForgetNameIndex();
  RefreshNameIndex(count);
  return FindIndexed(entry, name, hash, type, attribute);
}

int ComponentDirectory::FindIndexed(SDirInfo*& entry, const char* name, uint32_t hash, int type, int attribute) {
  int matches = 0;
  SDirInfo* entries = Entries();
  // The slots of one hash, in directory order (the first match wins, as a
  // scan from the start would find it).
  std::vector<size_t> slots;
  const auto range = nameIndex_.equal_range(hash);
  for (auto it = range.first; it != range.second; ++it) slots.push_back(it->second);
  std::sort(slots.begin(), slots.end());
  SComponentHeader head;
  for (size_t i : slots) {
    const SDirInfo e = EntryCopy(i);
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
    if (!HeaderOfEntry(e, head)) {
      // A live entry past the end: the file was cut while open (an open
      // repairs or refuses what a stop left), and the study it names is
      // not there to answer for.
      if (e.Attribute() == VqkComponent::AttribLive && e.id() >= FIRST_COMPONENT_ID)
        throw CutWhileOpen(file_->Length());
      continue;  // an entry that points outside the file names nothing
    }
    if (strcasecmp(head.UID().c_str(), name ? name : "") == 0) {
      entry = &entries[i];
      return 0;
    }
  }
  return -1;
}

// The header an entry points at; false when the entry points outside the
// study. A small component is read whole with its header (its open and read
// then ask the file nothing more, FileRef::ReadComponentRegion), and that
// read also tells whether the file holds it: one read costs less than
// asking the file its length to copy from a mapping kept of it. Otherwise
// the file is asked its length first, and a component read before is
// usually still mapped (FileRef::KeepMapping): its header is then copied
// from there.
bool ComponentDirectory::HeaderOfEntry(const SDirInfo& e, SComponentHeader& head) {
  const uint64_t id = e.id();
  const uint64_t region = static_cast<uint64_t>(e.AllocatedSize()) + COMPONENT_HEADER_SIZE;
  if (id < FIRST_COMPONENT_ID) return false;
  const uint64_t at = id - COMPONENT_HEADER_SIZE;
  if (region <= FileRef::kReadWhole && file_->ReadComponentRegion(head.bytes, at, static_cast<uint32_t>(region)))
    return true;
  if (!EntryInFile(e)) return false;
  // (ReadKept copies out of the mapping as CopyMapped does: a cut since
  // makes it answer false, and the read from the file raises.)
  if (region > 0x7FFFFFFFu ||
      !file_->ReadKept(head.bytes, at, static_cast<uint32_t>(COMPONENT_HEADER_SIZE), at, static_cast<uint32_t>(region)))
    file_->ReadComponentHeader(head.bytes, at);
  return true;
}

void ComponentDirectory::RefreshNameIndex(size_t count) {
  const uint64_t id = directory_->Id();
  const int32_t updates = lookUpDirectory_.UpdateCount();
  // Each added entry raises the update count by one: when the two grew
  // alike, only the new slots need indexing.
  const bool onlyAdded = indexedDirectory_ == id && count >= indexedEntries_ &&
                         static_cast<uint32_t>(updates) - static_cast<uint32_t>(indexedUpdateCount_) ==
                             count - indexedEntries_;
  if (!onlyAdded) {
    nameIndex_.clear();
    indexedEntries_ = 0;
  }
  if (count > indexedEntries_) {
    std::vector<SDirInfo> added(count - indexedEntries_);
    CopyMapped(added.data(), Entries() + indexedEntries_, added.size() * DIR_ENTRY_SIZE);
    for (size_t i = indexedEntries_; i < count; ++i) nameIndex_.emplace(added[i - indexedEntries_].Hash(), i);
  }
  indexedDirectory_ = id;
  indexedUpdateCount_ = updates;
  indexedEntries_ = count;
}

int ComponentDirectory::Find(SDirInfo& entry, const char* name, int type, int attribute) {
  SDirInfo* found = nullptr;
  if (Find_i(found, name, type, attribute) != 0) return -1;
  CopyMapped(entry.bytes, found, DIR_ENTRY_SIZE);
  return 0;
}

// Another open of the file may have moved the directory (grown or rebuilt
// it): the copy held here then carries attribute 1 or is no longer the one
// the shared header names.
// Another program may also have cut the file (nothing stops it: `cp` over
// an open study opens it with O_TRUNC), and a mapping has no bytes behind it
// past the file's end: a read there raises SIGBUS. So at each look-up the
// file is asked its length before anything mapped is read, and a file that
// no longer holds its header or its directory answers an error that names
// it. Nothing stops a cut between that question and the reads either: what
// a look-up reads of the mappings is copied out through CopyMapped. The
// directory's header as read here (lookUpDirectory_) and the number of its
// entries serve the look-up. What a look-up reads of the mappings within
// the file's length may still be bytes `cp` is writing anew at that moment
// (a page it has written in part reads zeros past its end, with no fault):
// the look-up ends by asking whether the file changed since it was marked
// here (VqkFF, FileRef::CheckUnchanged).
size_t ComponentDirectory::FollowMovedDirectory() {
  // The file's own length (one statx): where the study ends matters less
  // here than what the file still holds. With its modification time it
  // marks the file as this look-up reads it (FileRef::NoteChangeMarks).
  Platform::FileChangeMarks marks;
  if (!Platform::FileLengthAndModified(file_->Handle(), marks))
    throw OSError("FileRef::Length failed: ", Path().c_str(), __FILE__, __LINE__);
  const uint64_t length = marks.length;
  file_->NoteChangeMarks(marks);
  if (length < FILE_HEADER_SIZE) throw CutWhileOpen(length);
  // An open that failed after the file was opened (cut or copied over under
  // it) read no directory: nothing is looked up until it is opened again.
  if (!headerMap_.get() || !directory_.get())
    throw BadFile("Study file's directory not read, its open failed: ", Path().c_str(), __FILE__, __LINE__);
  // A mapping touched past a cut reads zeros of its own from then on
  // (MemMap): once the file holds the bytes again they are mapped anew.
  if (headerMap_->Cut()) MapHeader();
  SHeader header;
  CopyMapped(header.bytes, headerMap_->addr(), FILE_HEADER_SIZE);
  const uint64_t dirOffset = header.DirOffset();
  const uint64_t dirSize = header.DirCompSize();
  if (dirOffset < FIRST_COMPONENT_ID || dirOffset > length || dirSize > length - dirOffset)
    throw CutWhileOpen(length);
  if (directory_->MappingCut()) UpdateDirectory();
  CopyMapped(lookUpDirectory_.bytes, &directory_->Header(), COMPONENT_HEADER_SIZE);
  if (dirOffset != directory_->Id() || lookUpDirectory_.Attribute() == VqkComponent::AttribDeleted) {
    CALPENO_LOG_ID(1808, LM_WARNING, "ComponentDirectory::Find_i: Directory marked as deleted!\n");
    UpdateDirectory();
    CopyMapped(lookUpDirectory_.bytes, &directory_->Header(), COMPONENT_HEADER_SIZE);
  }
  long used = lookUpDirectory_.IsVersion1_0() ? lookUpDirectory_.AllocatedSize() : lookUpDirectory_.UsedSize();
  const long allocated = std::min<long>(lookUpDirectory_.AllocatedSize(), directory_->MappedLength());
  if (used > allocated) used = allocated;
  return used > 0 ? static_cast<size_t>(used) / DIR_ENTRY_SIZE : 0;
}

void ComponentDirectory::CopyMapped(void* to, const void* from, size_t n) {
  if (Platform::CopyFromMapping(to, from, n)) return;
  uint64_t length = 0;
  Platform::FileLength(file_->Handle(), length);
  throw CutWhileOpen(length);
}

// The error of a file cut by another program while open, with the file's
// name and length (the process goes on; the study can be opened again once
// the file holds it).
BadFile ComponentDirectory::CutWhileOpen(uint64_t length) const {
  const std::string detail = std::string(Path().c_str()) + " (" + std::to_string(length) + " bytes)";
  CALPENO_LOG(LM_ERROR, "ComponentDirectory: file %s was cut by another program while open\n", detail.c_str());
  return BadFile("Study file cut by another program while open: ", detail.c_str(), __FILE__, __LINE__);
}

void ComponentDirectory::UpdateDirectory() {
  MapHeader();
  SHeader header;
  CopyMapped(header.bytes, headerMap_->addr(), FILE_HEADER_SIZE);
  if (header.Validate() != 0) {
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

size_t ComponentDirectory::List(std::vector<uint64_t>& ids, int type, int attribute) {
  ids.clear();
  const size_t count = FollowMovedDirectory();
  std::vector<SDirInfo> entries(count);
  CopyMapped(entries.data(), Entries(), count * DIR_ENTRY_SIZE);
  for (size_t i = 0; i < count; ++i) {
    const SDirInfo& e = entries[i];
    if (e.Type() == VqkComponent::TypeDirectory) continue;
    if (type != -1 && e.Type() != type) continue;
    if (attribute != -1 && e.Attribute() != attribute) continue;
    if (!EntryInFile(e)) {
      if (e.Attribute() == VqkComponent::AttribLive) throw CutWhileOpen(file_->Length());  // see Find_i
      continue;
    }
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
