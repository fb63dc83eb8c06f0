// The study file as the rest of the system sees it: open a file (creating,
// repairing or upgrading it as needed), create, open, list, delete, rename,
// retype and grow components, read and set the header's states, and merge
// another file of the same study into this one.
//
// Every structural operation takes the file lock for its own duration
// (recursive within a thread, exclusive between threads and processes), so
// callers never have to; a lock that cannot be taken raises OSError "Could
// not acquire lock:". Data is read and written under a TransactionGuard.
// Open modes: 0 read-only, 2 read-write, plus 0x100 to create a missing file.
// A read-only open that meets a file needing a write (new, interrupted, old
// version) turns into a read-write one; a damaged file is refused (BadFile),
// never repaired by a read-only open.
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "vexelon/VexelonExport.h"
#include "vexelon/VqkFF/ComponentDirectory.h"

class TransactionGuard;

class VEXELON_EXPORT VqkFF {
 public:
  VqkFF() = default;
  ~VqkFF() { Close(); }
  VqkFF(const VqkFF&) = delete;
  VqkFF& operator=(const VqkFF&) = delete;

  int Open(const char* path, int mode, uint32_t slots = 0, int handle = -1);
  void Close() { directory_.Close(); }
  const ACE_CString& path() const { return directory_.Path(); }
  FileRefPtr& FileReference() { return directory_.FileReference(); }
  iFileLock& GetFileLock() { return directory_.FileLock(); }
  static int componentNameMaxLength() { return 128; }

  // --- components ---
  VqkComponentPtr CreateComponent(const char* name, int type, long size, bool openIfExists);
  VqkComponentPtr OpenComponent(const char* name, int type);
  VqkComponentPtr OpenComponent(uint64_t id);
  void OpenComponents(TransactionGuard& guard, int type = -1, int attribute = -1);
  void OpenComponentsWithExceptionHandling(TransactionGuard& guard, int type = -1, int attribute = -1);
  void DeleteComponent(const char* name, int type);
  void RenameComponent(const char* oldName, const char* newName, int type);
  void ChangeComponentType(const char* name, int type, int newType);
  void Grow(VqkComponentPtr& component, long size);
  bool HasComponent(const char* name, int type);
  size_t List(std::vector<uint64_t>& ids, int type = -1, int attribute = -1);
  size_t List(std::vector<ACE_CString>& names, int type = -1, int attribute = -1);
  size_t NbComponents(int type);

  // --- header (read without the lock when it cannot be taken) ---
  ACE_CString Version();
  ACE_CString UID();
  uint32_t Platform();
  uint64_t DirOffset();
  uint32_t DirCompSize();
  uint32_t DirVersion();
  uint64_t FileSize();
  uint64_t CompOffset();
  uint32_t GetHeaderCRC();
  int GetFileState();
  SHeader::VqkffMigrationState GetMigrated();
  SHeader::VqkffArchivedState GetArchived();
  void GetMigratedAndArchivedStates(SHeader::VqkffMigrationState& migrated, SHeader::VqkffArchivedState& archived);
  void GetValidityOfMigratedAndArchivedStates(bool& migratedValid, SHeader::VqkffMigrationState& migrated,
                                              bool& archivedValid, SHeader::VqkffArchivedState& archived);
  // Setters: FilePermissionError on a read-only file; flushed; no CRC.
  void SetMigrated(SHeader::VqkffMigrationState state);
  void SetArchived(SHeader::VqkffArchivedState state);
  void SetMigratedAndArchivedStates(SHeader::VqkffMigrationState migrated, SHeader::VqkffArchivedState archived);
  void SetFileState(int state);
  // The upgrade manager's version setter ("x.y" only); CRC renewed, not flushed.
  void Version(const char* text);

  // Adds what this file lacks from another file of the same study and
  // carries its deletions over.
  void Merge(VqkFF& other);

  friend VEXELON_EXPORT std::ostream& operator<<(std::ostream& out, VqkFF& file);

 private:
  void RequireWritable(unsigned messageNumber, const char* warning);
  // The writable open of a read-only open that met a file needing a write.
  void OpenToRepair(const char* path, int mode, uint32_t slots);

  ComponentDirectory directory_;
};
