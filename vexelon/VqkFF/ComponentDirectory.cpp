#include "vexelon/VqkFF/ComponentDirectory.h"

#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "basekit/OS/OSFile.h"
#include "platform/DurabilitySeam.h"
#include "platform/FileAccess.h"
#include "platform/Log.h"
#include "vexelon/VqkFF/StudyFileErrors.h"
#include "vexelon/VqkFF/StudyUpgradeMgr.h"
#include "vexelon/VqkFF/TransactionLog.h"

using namespace StudyFileLayout;

ComponentDirectory::ComponentDirectory() : file_(new FileRef) {}

ComponentDirectory::~ComponentDirectory() { Close(); }

void ComponentDirectory::Close() {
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
  CALPENO_DURABLE_POINT("ComponentDirectory::SyncHeader");
}

void ComponentDirectory::SetState(int32_t state) {
  Header().State(state);
  SyncHeader();
}

int ComponentDirectory::Open(const char* path, int flags, uint32_t slots, int handle) {
  const bool writable = Platform::IsReadWriteMode(flags);
  if (IsOpen()) Close();
  file_->Open(path, flags, handle);
  iFileLockScope lock(file_->FileLock());
  if (!lock.Held()) throw OSError("Could not open study:", path, __FILE__, __LINE__);

  ReplayLog(path);

  if (file_->Length() <= FILE_HEADER_SIZE) {
    if (!writable) throw FilePermissionError();
    MapHeader();
    new (&Header()) SHeader(Calpeno::getLastPathElement(path).c_str());
    Header().SetCRC();
    CreateDirectory(slots);
    return 0;
  }

  MapHeader();
  if (Header().Validate() != 0) throw BadFile("Invalid Header error", path, __FILE__, __LINE__);

  bool usable = Header().DirOffset() != 0 && Header().DirVersion() == DIRECTORY_VERSION;
  if (usable) {
    try {
      directory_ = OpenDirectory(Header().DirOffset(), static_cast<long>(Header().DirCompSize()));
      // The recorded size lies outside the header CRC: it must agree with
      // the directory's own header.
      usable = directory_->Validate() == 0 && directory_->Type() == VqkComponent::TypeDirectory &&
               directory_->AllocatedSize() == static_cast<long>(Header().DirCompSize());
    } catch (const InvalidComponent&) {
      usable = false;
    }
  }
  if (!usable) {
    if (!writable) throw FilePermissionError();
    directory_ = VqkComponentPtr();  // a damaged directory is not rebuilt in place
    RebuildDirectory(slots);
  }

  if (Header().State() != SHeader::StateNormal) {
    if (!writable) throw FilePermissionError();
    RecoverFailedOperation();
  }

  const std::string version = Header().Version();
  if (version == CURRENT_VERSION) return 0;
  if (StudyUpgradeMgr::instance()->NeedsUpgrade(path, version.c_str(), writable)) {
    if (!writable) throw FilePermissionError();
    throw VersionError();
  }
  return 0;
}

// A complete crash log beside the file is copied into it, then deleted; an
// incomplete one is deleted. A replay that fails keeps the log and raises.
void ComponentDirectory::ReplayLog(const char* path) {
  const ACE_CString logPath = ACE_CString(path) + ".txn";
  if (!Calpeno::isFile(logPath)) return;
  if (!Calpeno::isWriteable(path)) {
    CALPENO_LOG_ID(1801, LM_CRITICAL, "ComponentDirectory::Open: Could not propagate the log for file %s! OS Error: %m.\n",
                   path);
    return;
  }
  TransactionLog log(path);
  if (log.State() != 1) return;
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
      new VqkComponent(file_, "Directory", VqkComponent::TypeDirectory, static_cast<long>(n) * 20));
  directory_->inTransaction(true);
  Header().DirOffset(directory_->Id());
  Header().DirCompSize(n * 20);
  Header().DirVersion(DIRECTORY_VERSION);
  Header().SetCRC();
  SyncHeader();
}

SDirInfo* ComponentDirectory::Entries() const { return reinterpret_cast<SDirInfo*>(directory_->MappedRegion()); }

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
  if (directory_->Attribute() == VqkComponent::AttribDeleted) {
    CALPENO_LOG_ID(1808, LM_WARNING, "ComponentDirectory::Find_i: Directory marked as deleted!\n");
    UpdateDirectory();
  }
  int matches = 0;
  const size_t count = EntryCount();
  SDirInfo* entries = Entries();
  for (size_t i = 0; i < count; ++i) {
    SDirInfo& e = entries[i];
    if (attribute != -1 && e.Attribute() != attribute) continue;
    if (e.Hash() != hash) continue;
    if (type != -1 && e.Type() != type) continue;
    if (++matches % 3 == 0)
      CALPENO_LOG_ID(1800, LM_WARNING,
                     "ComponentDirectory::Find_i: Performance Warning: There were %d hash matches in file %s!\n",
                     matches, Path().c_str());
    if (!EntryInFile(e)) continue;  // an entry that points outside the file names nothing
    Calpeno::auto_ptr<MemMap> head = file_->MapRegion(e.id() - COMPONENT_HEADER_SIZE, COMPONENT_HEADER_SIZE);
    const std::string stored = static_cast<const SComponentHeader*>(head->addr())->UID();
    if (strcasecmp(stored.c_str(), name ? name : "") == 0) {
      entry = &e;
      return 0;
    }
  }
  return -1;
}

int ComponentDirectory::Find(SDirInfo& entry, const char* name, int type, int attribute) {
  SDirInfo* found = nullptr;
  if (Find_i(found, name, type, attribute) != 0) return -1;
  entry = *found;
  return 0;
}

size_t ComponentDirectory::List(std::vector<uint64_t>& ids, int type, int attribute) {
  ids.clear();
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

void ComponentDirectory::Add(const SDirInfo& entry) { *AllocateSlot() = entry; }

SDirInfo* ComponentDirectory::AllocateSlot() {
  for (;;) {
    const long used = directory_->UsedSize();
    const long allocated = directory_->AllocatedSize();
    if (used + static_cast<long>(DIR_ENTRY_SIZE) <= allocated) {
      directory_->UsedSize(used + static_cast<long>(DIR_ENTRY_SIZE));
      return Entries() + used / static_cast<long>(DIR_ENTRY_SIZE);
    }
    VqkComponentPtr grown = Grow_i(directory_, allocated * 2);
    Header().DirOffset(grown->Id());
    Header().DirCompSize(static_cast<uint32_t>(grown->AllocatedSize()));
    Header().SetCRC();
    SyncHeader();
    directory_->Attribute(VqkComponent::AttribDeleted);
    directory_->Sync(-1);
    directory_ = grown;
    directory_->inTransaction(true);
    directory_->Sync(-1);
  }
}

VqkComponentPtr ComponentDirectory::Grow_i(const VqkComponentPtr& component, long size) {
  const long used = component->UsedSize();
  if (used > size) throw std::out_of_range("Write request not within components boundary");
  VqkComponentPtr grown(new VqkComponent(file_, component->UID().c_str(), component->Type(), size));
  grown->inTransaction(true);
  if (used > 0) std::memcpy(grown->MappedRegion(), component->MappedRegion(), static_cast<size_t>(used));
  grown->UsedSize(used);
  grown->Sync(-1);
  return grown;
}

VqkComponentPtr ComponentDirectory::Create(const char* name, int type, long size, bool openIfExists) {
  SDirInfo* entry = nullptr;
  if (Find_i(entry, name, type, VqkComponent::AttribLive) == 0) {
    if (!openIfExists)
      throw ComponentAlreadyExists(name, Path().c_str(), static_cast<uint32_t>(entry->id()),
                                   static_cast<uint32_t>(entry->id() >> 32));
    return VqkComponentPtr(new VqkComponent(file_, entry->id(), static_cast<long>(entry->AllocatedSize()), true));
  }
  VqkComponentPtr component(new VqkComponent(file_, name, type, size));
  const uint64_t id = component->Id();
  Add(SDirInfo(name, type, static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32), static_cast<uint32_t>(size),
               VqkComponent::AttribLive));
  directory_->Sync(-1);
  return component;
}

void ComponentDirectory::Grow(VqkComponentPtr& component, long size) {
  component->inTransaction(true);
  SDirInfo* entry = nullptr;
  if (Find_i(entry, component->UID().c_str(), component->Type(), component->Attribute()) != 0) {
    CALPENO_LOG_ID(1802, LM_ERROR, "ComponentDirectory::Grow: Could not grow component in file %s.\n",
                   Path().c_str());
    throw InvalidComponent("Grow: ", Path().c_str(), 0);
  }
  VqkComponentPtr grown = Grow_i(component, size);  // leaves the directory where it is
  entry->id(grown->Id());
  entry->AllocatedSize(static_cast<uint32_t>(size));
  directory_->Sync(-1);
  component->Attribute(VqkComponent::AttribDeleted);
  component->Sync(-1);
  component = grown;
  component->inTransaction(true);
}

int ComponentDirectory::DeleteComponent(const char* name, int type) {
  SDirInfo* entry = nullptr;
  if (Find_i(entry, name, type, VqkComponent::AttribLive) != 0) return -1;
  const uint64_t id = entry->id();
  const int32_t size = static_cast<int32_t>(entry->AllocatedSize());
  Header().State(SHeader::StateDeleting);
  Header().SetComp1(id, size);
  Header().SetCRC();
  SyncHeader();
  entry->Attribute(VqkComponent::AttribDeleted);
  directory_->Sync(-1);
  VqkComponent component(file_, id, size, true);
  component.inTransaction(true);
  component.Attribute(VqkComponent::AttribDeleted);
  component.Sync(-1);
  Header().State(SHeader::StateNormal);
  Header().SetComp1(id, size);
  Header().SetCRC();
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
      throw BadFile("Invalid Header error", Path().c_str(), __FILE__, __LINE__);
  }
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
      changed = true;
    }
  }
  if (changed) directory_->Sync(-1);
  Header().SetComp1(0, 0);
  Header().State(SHeader::StateNormal);
  Header().SetCRC();
  SyncHeader();
}

int ComponentDirectory::RenameComponent(const char* oldName, const char* newName, int type) {
  CheckComponentNameLength(newName);
  SDirInfo* entry = nullptr;
  if (Find_i(entry, oldName, type, VqkComponent::AttribLive) != 0) return -1;
  SDirInfo* taken = nullptr;
  if (strcasecmp(oldName ? oldName : "", newName ? newName : "") != 0 &&
      Find_i(taken, newName, type, VqkComponent::AttribLive) == 0)
    throw ComponentAlreadyExists(newName, Path().c_str(), static_cast<uint32_t>(taken->id()),
                                 static_cast<uint32_t>(taken->id() >> 32));
  Find_i(entry, oldName, type, VqkComponent::AttribLive);
  VqkComponent component(file_, entry->id(), static_cast<long>(entry->AllocatedSize()), false);
  component.inTransaction(true);
  // Entry and header change in two flushes: a crash between them leads to a
  // rebuild from the headers.
  SetState(SHeader::StateRebuilding);
  const uint64_t id = entry->id();
  *entry = SDirInfo(newName, type, static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32),
                    entry->AllocatedSize(), entry->Attribute());
  component.UID(newName);
  directory_->Sync(-1);
  component.Sync(-1);
  SetState(SHeader::StateNormal);
  return 0;
}

int ComponentDirectory::ChangeComponentType(const char* name, int type, int newType) {
  SDirInfo* entry = nullptr;
  if (Find_i(entry, name, type, VqkComponent::AttribLive) != 0) return -1;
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

void ComponentDirectory::RebuildDirectory(uint32_t slots) {
  if (!directory_.get()) CreateDirectory(slots);
  SetState(SHeader::StateRebuilding);
  directory_->UsedSize(0);
  Header().DirVersion(DIRECTORY_VERSION);
  Header().SetCRC();

  const uint64_t length = file_->Length();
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
      const std::string name = header.UID();
      const int attribute = header.Attribute();
      if (valid != 0 && attribute == VqkComponent::AttribLive)
        CALPENO_LOG_ID(1804, LM_CRITICAL,
                       "ComponentDirectory::RebuildDirectory: Component %s at offset %Q is invalid!\n", name.c_str(),
                       static_cast<ACE_UINT64>(id));
      SDirInfo* entry = nullptr;
      if (Find_i(entry, name.c_str(), type, attribute) != 0) {
        Add(SDirInfo(name.c_str(), type, static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32),
                     static_cast<uint32_t>(size), attribute));
      } else {
        entry->id(id);
        entry->AllocatedSize(static_cast<uint32_t>(size));
      }
    }
    at = id + static_cast<uint64_t>(size);
  }
  directory_->Sync(-1);
  SetState(SHeader::StateNormal);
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
