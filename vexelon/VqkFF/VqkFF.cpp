#include "vexelon/VqkFF/VqkFF.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "platform/FileAccess.h"
#include "platform/Log.h"
#include "vexelon/VqkFF/StudyFileErrors.h"
#include "vexelon/VqkFF/StudyUpgradeMgr.h"
#include "vexelon/VqkFF/TransactionGuard.h"

namespace {

// Holds the file's lock for a scope; `required` raises when it cannot be taken.
class FileLockScope : public iFileLockScope {
 public:
  FileLockScope(VqkFF& file, bool required) : iFileLockScope(file.GetFileLock()) {
    if (!Held() && required)
      throw OSError("Could not acquire lock:", LockRefusedOn(file.path().c_str()).c_str(), __FILE__, __LINE__);
  }
};

}  // namespace

// A plain reader (mode 0) never makes a study of a file that holds none:
// an empty file, or one whose making never finished, is what a reader
// meets while another program copies a study over the file (`cp` cuts it
// to 0 first) or has cut it, and a new study written there would be mixed
// into the copy. It answers BadFile naming the file, here and in its
// writable open after a file that needed a write, and writes nothing.
int VqkFF::Open(const char* path, int mode, uint32_t slots, int handle) {
  try {
    directory_.Open(path, mode, slots, handle);
  } catch (const FilePermissionError&) {
    // A read-only open met a file that needs a write: open it read-write.
    if (Platform::IsReadWriteMode(mode)) throw;
    OpenToRepair(path, mode, slots);
  } catch (const VersionError&) {
    StudyUpgradeMgr::instance()->Upgrade(*this);
  }
  CALPENO_LOG(LM_DEBUG, "VqkFF::Open: Opened study file in mode: %d at: %s\n", mode, path);
  return 0;
}

// What the read-only open saw must still stand when the writable one
// repairs it: a file another program is copying over is never repaired.
// Two read-only opens that met the same damage (a writer's crash) both ask
// for a writable open; the one that has the lock second finds the file
// moved by the first one's repair. That is no other program's write: it
// looks at the file again as it is now, as an open that came after the
// repair would (read-only first, writable again only if it still needs a
// write). A file that keeps moving between the looks is another program's
// doing, and the third such round answers its BadFile.
void VqkFF::OpenToRepair(const char* path, int mode, uint32_t slots) {
  constexpr int kRounds = 3;
  for (int round = 1;; ++round) {
    const Platform::FileChangeMarks seen = FileReference()->MarksAtOpen();
    directory_.Close();
    FileReference()->SeenBeforeRepair(seen);
    try {
      directory_.Open(path, Platform::OpenMode::ReadWrite, slots, -1, mode != Platform::OpenMode::ReadOnly);
      return;
    } catch (const VersionError&) {
      StudyUpgradeMgr::instance()->Upgrade(*this);
      return;
    } catch (const BadFile&) {
      if (!FileReference()->MovedBeforeRepair() || round == kRounds) throw;
    }
    CALPENO_LOG(LM_DEBUG, "VqkFF::Open: %s changed before it was repaired; looking at it again\n", path);
    try {
      directory_.Open(path, mode, slots, -1);
      return;
    } catch (const FilePermissionError&) {
      // Still needs a write: the next round repairs what this look saw.
    } catch (const VersionError&) {
      StudyUpgradeMgr::instance()->Upgrade(*this);
      return;
    }
  }
}

VqkComponentPtr VqkFF::CreateComponent(const char* name, int type, long size, bool openIfExists) {
  CALPENO_LOG(LM_DEBUG, "VqkFF::CreateComponent: Creating component uid: %s of type: %d and size: %d in file: %s\n",
              name, type, static_cast<int>(size), path().c_str());
  FileLockScope lock(*this, true);
  return directory_.Create(name, type, size, openIfExists);
}

namespace {

// Runs a look-up under the file's lock: what it read counts only while no
// other program changed the file meanwhile (FileRef::CheckUnchanged); any
// other failure it met (a name not found in entries `cp` had not written
// yet, a header read as zeros) is that change, when the file changed.
template <class Call>
auto CheckedLookUp(FileRef& file, Call call) -> decltype(call()) {
  return CheckedRead(call, [&file] { file.CheckUnchanged(); });
}

void LogRead(const VqkComponentPtr& c, const char* path, bool byName) {
  // The message's fields cost more to gather than a read by name itself.
  if (!Platform::DebugLogging()) return;
  if (byName)
    CALPENO_LOG(LM_DEBUG,
                "VqkFF::OpenComponent: Read component uid: %s at offset: %Q of allocated size: %d bytes, used size: "
                "%d bytes, type: %s, attrib: %d, update count: %d, version: %s from file: %s\n",
                c->UID().c_str(), static_cast<ACE_UINT64>(c->Id()), static_cast<int>(c->AllocatedSize()),
                static_cast<int>(c->UsedSize()), c->StringType(), c->Attribute(), c->UpdateCount(),
                c->Version().c_str(), path);
  else
    CALPENO_LOG(LM_DEBUG,
                "VqkFF::OpenComponent: Read component at offset: %Q with uid: %s of allocated size: %d bytes, used "
                "size: %d bytes, type: %s, attrib: %d, update count: %d, version: %s from file: %s\n",
                static_cast<ACE_UINT64>(c->Id()), c->UID().c_str(), static_cast<int>(c->AllocatedSize()),
                static_cast<int>(c->UsedSize()), c->StringType(), c->Attribute(), c->UpdateCount(),
                c->Version().c_str(), path);
}

}  // namespace

VqkComponentPtr VqkFF::OpenComponent(const char* name, int type) {
  CALPENO_LOG(LM_DEBUG, "VqkFF::OpenComponent: Acquiring file lock for reading directory component on: %s\n",
              path().c_str());
  FileLockScope lock(*this, true);
  CALPENO_LOG(LM_DEBUG, "VqkFF::OpenComponent: Attempting to read component uid: %s from file: %s\n", name,
              path().c_str());
  VqkComponentPtr c = CheckedLookUp(*FileReference(), [&] {
    SDirInfo entry;
    if (directory_.Find(entry, name, type, VqkComponent::AttribLive) != 0)
      throw ComponentNotFound(name, path().c_str());
    return VqkComponentPtr(
        new VqkComponent(FileReference(), entry.id(), static_cast<long>(entry.AllocatedSize()), true));
  });
  LogRead(c, path().c_str(), true);
  return c;
}

VqkComponentPtr VqkFF::OpenComponent(uint64_t id) {
  CALPENO_LOG(LM_DEBUG, "VqkFF::OpenComponent: Acquiring file lock for reading directory component on: %s\n",
              path().c_str());
  FileLockScope lock(*this, true);
  CALPENO_LOG(LM_DEBUG, "VqkFF::OpenComponent: Attempting to read component at offset: %Q from file: %s\n",
              static_cast<ACE_UINT64>(id), path().c_str());
  VqkComponentPtr c(new VqkComponent(FileReference(), id, -1, true));
  LogRead(c, path().c_str(), false);
  return c;
}

void VqkFF::OpenComponents(TransactionGuard& guard, int type, int attribute) {
  FileLockScope lock(*this, true);
  CheckedLookUp(*FileReference(), [&] {
    std::vector<uint64_t> ids;
    directory_.List(ids, type, attribute);
    for (uint64_t id : ids) guard.Add(OpenComponent(id));
    return 0;
  });
}

void VqkFF::OpenComponentsWithExceptionHandling(TransactionGuard& guard, int type, int attribute) {
  FileLockScope lock(*this, true);
  CheckedLookUp(*FileReference(), [&] {
    std::vector<uint64_t> ids;
    directory_.List(ids, type, attribute);
    for (uint64_t id : ids) {
      try {
        guard.Add(OpenComponent(id));
      } catch (const std::exception& e) {
        CALPENO_LOG(LM_ERROR, "VqkFF::OpenComponents: Caught a standard exception for ID %d Exception: %s\n",
                    static_cast<int>(id), e.what());
      }
    }
    return 0;
  });
}

void VqkFF::DeleteComponent(const char* name, int type) {
  CALPENO_LOG(LM_DEBUG, "VqkFF::DeleteComponent: Deleting component uid: %s of type: %d from file: %s\n", name, type,
              path().c_str());
  FileLockScope lock(*this, true);
  directory_.DeleteComponent(name, type);
}

void VqkFF::RenameComponent(const char* oldName, const char* newName, int type) {
  CALPENO_LOG(LM_DEBUG, "VqkFF::RenameComponent: Renaming component uid: %s of type: %d to uid: %s in file: %s\n",
              oldName, type, newName, path().c_str());
  FileLockScope lock(*this, true);
  directory_.RenameComponent(oldName, newName, type);
}

void VqkFF::ChangeComponentType(const char* name, int type, int newType) {
  CALPENO_LOG(LM_DEBUG,
              "VqkFF::ChangeComponentType: Changing component uid: %s of type: %d to type: %d in file: %s\n", name,
              type, newType, path().c_str());
  FileLockScope lock(*this, true);
  directory_.ChangeComponentType(name, type, newType);
}

void VqkFF::Grow(VqkComponentPtr& component, long size) {
  FileLockScope lock(*this, true);
  directory_.Grow(component, size);
}

bool VqkFF::HasComponent(const char* name, int type) {
  FileLockScope lock(*this, true);
  return CheckedLookUp(*FileReference(), [&] {
    SDirInfo entry;
    return directory_.Find(entry, name, type, VqkComponent::AttribLive) == 0;
  });
}

size_t VqkFF::List(std::vector<uint64_t>& ids, int type, int attribute) {
  FileLockScope lock(*this, true);
  return CheckedLookUp(*FileReference(), [&] { return directory_.List(ids, type, attribute); });
}

size_t VqkFF::List(std::vector<ACE_CString>& names, int type, int attribute) {
  FileLockScope lock(*this, true);
  return CheckedLookUp(*FileReference(), [&] { return directory_.List(names, type, attribute); });
}

size_t VqkFF::NbComponents(int type) {
  std::vector<uint64_t> ids;
  return List(ids, type, VqkComponent::AttribLive);
}

// --- header ---

#define VQKFF_HEADER_READ(expression)  \
  FileLockScope lock(*this, false);    \
  return (expression)

ACE_CString VqkFF::Version() { VQKFF_HEADER_READ(ACE_CString(directory_.HeaderInFile().Version().c_str())); }
ACE_CString VqkFF::UID() { VQKFF_HEADER_READ(ACE_CString(directory_.HeaderInFile().UID().c_str())); }
uint32_t VqkFF::Platform() { VQKFF_HEADER_READ(directory_.HeaderInFile().Platform()); }
uint64_t VqkFF::DirOffset() { VQKFF_HEADER_READ(directory_.HeaderInFile().DirOffset()); }
uint32_t VqkFF::DirCompSize() { VQKFF_HEADER_READ(directory_.HeaderInFile().DirCompSize()); }
uint32_t VqkFF::DirVersion() { VQKFF_HEADER_READ(directory_.HeaderInFile().DirVersion()); }
uint64_t VqkFF::FileSize() { VQKFF_HEADER_READ(directory_.HeaderInFile().FileSize()); }
uint32_t VqkFF::GetHeaderCRC() { VQKFF_HEADER_READ(directory_.HeaderInFile().CRC()); }
int VqkFF::GetFileState() { VQKFF_HEADER_READ(directory_.HeaderInFile().State()); }
SHeader::VqkffMigrationState VqkFF::GetMigrated() { VQKFF_HEADER_READ(directory_.HeaderInFile().GetMigrated()); }
SHeader::VqkffArchivedState VqkFF::GetArchived() { VQKFF_HEADER_READ(directory_.HeaderInFile().GetArchived()); }

#undef VQKFF_HEADER_READ

uint64_t VqkFF::CompOffset() {
  FileLockScope lock(*this, false);
  uint64_t id = 0;
  int32_t size = 0;
  directory_.HeaderInFile().GetComp1(id, size);
  return id;
}

void VqkFF::GetMigratedAndArchivedStates(SHeader::VqkffMigrationState& migrated,
                                         SHeader::VqkffArchivedState& archived) {
  FileLockScope lock(*this, false);
  const SHeader header = directory_.HeaderInFile();
  migrated = header.GetMigrated();
  archived = header.GetArchived();
}

void VqkFF::GetValidityOfMigratedAndArchivedStates(bool& migratedValid, SHeader::VqkffMigrationState& migrated,
                                                   bool& archivedValid, SHeader::VqkffArchivedState& archived) {
  FileLockScope lock(*this, false);
  const SHeader header = directory_.HeaderInFile();
  migratedValid = header.IsMigratedStateValid();
  migrated = header.GetMigrated();
  archivedValid = header.IsArchivedStateValid();
  archived = header.GetArchived();
}

// The header setters' check: on a file opened read-only, the warning and
// FilePermissionError; nothing is written.
void VqkFF::RequireWritable(unsigned messageNumber, const char* warning) {
  if (FileReference()->Mode() != 0) return;
  CALPENO_LOG_ID(messageNumber, LM_WARNING, "%s", warning);
  throw FilePermissionError();
}

void VqkFF::SetMigrated(SHeader::VqkffMigrationState state) {
  RequireWritable(2818, "VqkFF::SetMigrated: File must be opened with write permissions to use this function\n");
  FileLockScope lock(*this, true);
  directory_.HeaderInFile();  // written through its mapping
  directory_.Header().SetMigrated(state);
  directory_.SyncHeader();
}

void VqkFF::SetArchived(SHeader::VqkffArchivedState state) {
  RequireWritable(2819, "VqkFF::SetArchived: File must be opened with write permissions to use this function\n");
  FileLockScope lock(*this, true);
  directory_.HeaderInFile();  // written through its mapping
  directory_.Header().SetArchived(state);
  directory_.SyncHeader();
}

void VqkFF::SetMigratedAndArchivedStates(SHeader::VqkffMigrationState migrated, SHeader::VqkffArchivedState archived) {
  RequireWritable(2820,
                  "VqkFF::SetMigratedAndArchivedStates: File must be opened with write permissions to use this "
                  "function\n");
  FileLockScope lock(*this, true);
  directory_.HeaderInFile();  // written through its mapping
  directory_.Header().SetMigrated(migrated);
  directory_.Header().SetArchived(archived);
  directory_.SyncHeader();
}

void VqkFF::SetFileState(int state) {
  RequireWritable(2819, "VqkFF::SetFileState: File must be opened with write permissions to use this function\n");
  FileLockScope lock(*this, true);
  directory_.HeaderInFile();  // written through its mapping
  directory_.Header().State(state);
  directory_.SyncHeader();
}

void VqkFF::Version(const char* text) {
  if (!text || std::strlen(text) != 3 || text[1] != '.') return;
  FileLockScope lock(*this, true);
  directory_.HeaderInFile();  // written through its mapping
  directory_.Header().Version(text);
}

// --- merge ---

void VqkFF::Merge(VqkFF& other) {
  if (strcasecmp(UID().c_str(), other.UID().c_str()) != 0)
    throw StudyFileException("Cannot merge studies with different UIDs!");
  FileLockScope mine(*this, true);
  FileLockScope theirs(other, true);
  std::vector<uint64_t> ids;
  other.directory_.List(ids, -1, -1);
  // Per name and type: the other file's live copy, or that it has only
  // deleted ones (older copies left by growth are never brought back).
  struct Copies {
    uint64_t live = 0;
    size_t order = 0;
  };
  std::map<std::pair<std::string, int>, Copies> byName;
  for (uint64_t id : ids) {
    try {
      VqkComponentPtr c = other.OpenComponent(id);
      auto key = std::make_pair(std::string(c->UID().c_str()), c->Type());
      auto inserted = byName.insert(std::make_pair(key, Copies()));
      if (inserted.second) inserted.first->second.order = byName.size();
      if (c->Attribute() == VqkComponent::AttribLive) inserted.first->second.live = id;
    } catch (...) {
      CALPENO_LOG(LM_DEBUG, "VqkFF::Merge: Unhandled Exception\n");
    }
  }
  std::vector<std::pair<size_t, std::pair<std::pair<std::string, int>, Copies>>> ordered;
  for (const auto& entry : byName) ordered.push_back(std::make_pair(entry.second.order, entry));
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& item : ordered) {
    const std::string& name = item.second.first.first;
    const int type = item.second.first.second;
    const uint64_t live = item.second.second.live;
    try {
      if (live == 0) {
        // Deleted there: delete here too.
        DeleteComponent(name.c_str(), type);
        continue;
      }
      VqkComponentPtr source = other.OpenComponent(live);
      VqkComponentPtr target = CreateComponent(name.c_str(), type, source->AllocatedSize(), false);
      if (target->UsedSize() == 0) {
        const long used = source->UsedSize();
        if (used > 0) std::memcpy(target->MappedRegion(), source->MappedRegion(), static_cast<size_t>(used));
        target->Sync(used);
      }
    } catch (...) {
      CALPENO_LOG(LM_DEBUG, "VqkFF::Merge: Unhandled Exception\n");
    }
  }
}

std::ostream& operator<<(std::ostream& out, VqkFF& file) {
  FileLockScope lock(file, false);
  file.directory_.Dump(out);
  return out << std::endl;
}
