// The open study file below the facade: the file reference, a mapping of the
// 330-byte file header and the open directory component. It carries out
// every structural change of the file (create, delete, rename, retype and
// grow components, grow the directory, rebuild it from the component
// headers) so that a crash at any point leaves a file the next writable open
// repairs: deletions run under state 3; growth, rebuilds and the name and
// type changes under state 2, and every step is flushed before the next. A
// copy becomes live only once complete and indexed: a stop under state 2
// leads to a rebuild that keeps what the directory committed and retires the
// copies it never indexed (see RebuildDirectory). A creation is written
// whole and made durable by one flush (at once, or at the commit of a
// transaction guard that defers the file's flushes) behind the creation mark
// in the file header's pending fields; an open rolls back what such a flush
// did not complete (see RollBackUnflushedCreations).
//
// Callers (VqkFF) hold the file lock around each call. Invariants: at most
// one live entry per name and type; an entry's id, size, type and attribute
// equal those of the header it points to; the file header names the current
// directory, older copies carry attribute 1.
//
// Ids and sizes read from the file are bounded by the file before anything
// is mapped. Damage is refused by a read-only open (BadFile) and repaired by
// a writable one: a directory whose header fails or whose recorded size
// disagrees with it is rebuilt elsewhere and retired; live entries past the
// end of the file get their space back or are found again by a rebuild.
// A file cut inside its header or first directory is refused in both modes.
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "vexelon/VexelonExport.h"
#include "vexelon/VqkFF/FileRef.h"
#include "vexelon/VqkFF/StudyFileErrors.h"
#include "vexelon/VqkFF/StudyFileFormat.h"
#include "vexelon/VqkFF/VqkComponent.h"

class VEXELON_EXPORT ComponentDirectory {
 public:
  ComponentDirectory();
  ~ComponentDirectory();
  ComponentDirectory(const ComponentDirectory&) = delete;
  ComponentDirectory& operator=(const ComponentDirectory&) = delete;

  // Opens (creating, repairing) the file; 0, or raises (OSError,
  // FilePermissionError when a read-only open meets an interrupted
  // operation or an old directory format, or a new file with the create
  // bit, BadFile for damage, VersionError when a writable open needs an
  // upgrade). A file that holds no study (empty, or its making never
  // finished) is started anew only by an open that may start one: never by
  // a plain read-only open (flags 0), nor where `mayStartNew` is false (the
  // writable open such a reader turns into); those raise BadFile naming
  // the file and write nothing.
  int Open(const char* path, int flags, uint32_t slots = 0, int handle = -1, bool mayStartNew = true);
  void Close();

  int Find_i(SDirInfo*& entry, const char* name, int type, int attribute);
  int Find(SDirInfo& entry, const char* name, int type, int attribute);
  size_t List(std::vector<uint64_t>& ids, int type, int attribute);
  size_t List(std::vector<ACE_CString>& names, int type, int attribute);

  VqkComponentPtr Create(const char* name, int type, long size, bool openIfExists);
  int DeleteComponent(const char* name, int type);
  // Refuses (ComponentAlreadyExists) a new name or type under which a live
  // component already exists.
  int RenameComponent(const char* oldName, const char* newName, int type);
  int ChangeComponentType(const char* name, int type, int newType);
  void Grow(VqkComponentPtr& component, long size);

  const ACE_CString& Path() const { return file_->Path(); }
  iFileLock& FileLock() { return file_->FileLock(); }
  FileRefPtr& FileReference() { return file_; }
  SHeader& Header() const;
  // A copy of the header, once the file is known to hold it (asked of the
  // file unless the calling thread learnt the length in its holding of the
  // lock); a file cut by another program while open raises BadFile naming it.
  SHeader HeaderInFile();
  bool IsOpen() const { return headerMap_.get() != nullptr; }
  bool Writable() const { return file_->Writable(); }
  void SyncHeader();
  void OpenHeaderMap() {}
  void CloseHeaderMap() {}

  // The text dump of the entries and the live components.
  void Dump(std::ostream& out);

  // The walk over the file: the component whose header is at 330, and the
  // one after a component (empty when its header would not lie inside the
  // file).
  VqkComponentPtr FirstComponent();
  VqkComponentPtr NextComponent(const VqkComponentPtr& component);


 private:
  // Open, step by step (ComponentDirectoryOpen.cpp).
  void OpenFile(const char* path, int flags, int handle);
  void StartNewFile(const char* path, uint32_t slots, bool writable);
  void OpenNamedDirectory(uint32_t slots, bool writable);
  void MendTornDirectoryHeader(uint64_t dirOffset, bool writable);
  void RecoverAtOpen(bool writable);
  int CheckVersion(const char* path, bool writable);
  void CreateDirectory(uint32_t slots);
  // The rebuild, step by step (ComponentDirectoryRebuild.cpp).
  void RebuildDirectory(uint32_t slots);
  struct CommittedEntries;
  struct FoundComponent;
  void ReadCommittedEntries(CommittedEntries& committed);
  std::vector<FoundComponent> FindComponents(CommittedEntries& committed, bool haveDirectory,
                                             std::vector<uint64_t>& directories);
  void RetireOverfullHeader(SComponentHeader& header, uint64_t id);
  void SettleCutData(FoundComponent& f);
  static void TakeCommittedAttribute(CommittedEntries& committed, FoundComponent& f);
  std::vector<SDirInfo> OneEntryPerName(std::vector<FoundComponent>& found);
  void RetireUncommitted(const std::vector<FoundComponent>& found);
  void SwitchToRebuilt(const std::vector<SDirInfo>& rebuilt, uint32_t slots, const std::vector<uint64_t>& directories);
  VqkComponentPtr ReuseRetiredDirectory(const std::vector<uint64_t>& directories, uint64_t& slotCount);
  void RecoverFailedOperation();
  void RecoverStoppedHolder();
  void RecoverFailedDelete();
  void UpdateDirectory();
  SDirInfo* AllocateSlot();
  void Add(const SDirInfo& entry);
  // A copy of `component` with `size` bytes.
  VqkComponentPtr Grow_i(const VqkComponentPtr& component, long size);
  bool GrowInPlace(VqkComponentPtr& component, SDirInfo& entry, long size);
  VqkComponentPtr OpenDirectory(uint64_t id, long size);
  void MapHeader();
  void ReplayLog(const char* path, bool writable);
  static bool KnownState(int32_t state);
  void SetState(int32_t state);
  void ChangeHeader(const std::function<void(SHeader&)>& change);
  bool StoreHeader(const SHeader& updated);
  bool StoreWriteRecord(const uint8_t* record);
  bool HeaderStillInFile();
  bool RecordEnd(uint64_t end);
  bool StageHeader(const std::function<void(SHeader&)>& change);
  bool ReadFileHeader(SHeader& header, uint64_t& length);
  void CheckRecordedEnd();
  void CompleteCutHeaderWrite(bool writable);
  void CompleteHeaderFromCopy(bool writable);
  void CutLeftHeaderCopy(const SHeader& header, uint64_t length);
  bool RenamesHeaderInPlace(const SComponentHeader& copy);
  void CutHeaderCopy(uint64_t copyAt);
  SDirInfo* Entries() const;
  void EntryChanged(const SDirInfo& entry);
  void FlushCreations();
  void MarkCreations();
  void AdvanceCreationMark(bool behind = true);
  bool StageCreationMark(uint64_t at);
  void ClearCreationMark();
  void SettleCreations();
  std::vector<VqkComponentPtr> unflushedCreations_;
  bool CreationWhole(const SDirInfo& entry);
  void RollBackUnflushedCreations(bool writable);
  struct CreationsAfterMark;
  CreationsAfterMark WalkCreationsAfterMark(uint64_t mark, uint64_t length,
                                            const std::unordered_map<uint64_t, bool>& indexed);
  void DropTornEntries(size_t first, size_t count, const std::vector<bool>& whole);
  void RetireCutOrphan(uint64_t id);
  bool UnwrittenSlot(size_t i) const;
  size_t FirstCreationEntry(uint64_t from);
  size_t EntryCount() const;
  bool EntryInFile(const SDirInfo& entry);
  bool HeaderOfEntry(const SDirInfo& entry, SComponentHeader& head);
  bool IsUnfinishedNewFile();
  void RetireDamagedDirectory(uint64_t id);
  bool FirstDirectoryCut();
  void RestoreCutDirectory(uint64_t id);
  VqkComponentPtr SoundDirectoryAt(uint64_t id);
  void CheckEntriesInFile(bool writable);
  std::vector<bool> LiveEntriesAgree();
  uint64_t ClaimPastNextHeader();
  bool RestoreCutComponent(SDirInfo& entry);
  void GiveBackCutSpace(const SDirInfo& entry);
  bool GiveBackSpaceOfCutHeader(SComponentHeader& header, uint64_t length);
  size_t FollowMovedDirectory();
  BadFile CutWhileOpen(uint64_t length) const;
  void CopyMapped(void* to, const void* from, size_t n);
  SDirInfo EntryCopy(size_t i);
  SComponentHeader lookUpDirectory_;
  void RequireWritable() const;
  // The next real component header at or after `from` (scanning past space
  // an interrupted creation left zero); 0 when there is none.
  // `whole`: only a header that validates whole; `before`: one that
  // begins before it (0: anywhere in the file).
  uint64_t NextHeaderFrom(uint64_t from, bool whole = false, uint64_t before = 0);
  bool HeaderMarksAt(uint64_t at, uint64_t length);
  bool SettleClaim(SComponentHeader& header, uint64_t length, const CommittedEntries* committed);
  uint64_t HeaderInsideClaim(uint64_t id, uint64_t end, int32_t size, const CommittedEntries* committed);
  bool PutBackCommittedSize(SComponentHeader& header, uint64_t length, const CommittedEntries* committed);
  void ReadInFile(void* buffer, uint64_t offset, uint32_t length);
  void RewriteHeader(const SComponentHeader& header);
  bool RetirePartialHeader(uint64_t at, int64_t knownSize);
  uint64_t WalkOnFrom(uint64_t at, uint64_t& length);
  std::string NameOfBrokenEntry(const SDirInfo& entry);
  bool headersRewritten_ = false;

  // The slots of the directory by name hash, so a look-up reads only the
  // entries of its hash. It follows the directory as long as the directory
  // stays where it is, its update count (raised by every change that moves a
  // name to another slot or hash) is the one seen and entries were only
  // added; anything else builds it again from the entries. A read-only
  // open's look-up that finds nothing in a kept index looks again in one
  // built anew: another program's copy of another study over the file can
  // leave all three as they were.
  void RefreshNameIndex(size_t count);
  // The look-up of Find_i in the index as it stands.
  int FindIndexed(SDirInfo*& entry, const char* name, uint32_t hash, int type, int attribute);
  void ForgetNameIndex() { indexedDirectory_ = 0; }
  std::unordered_multimap<uint32_t, size_t> nameIndex_;
  uint64_t indexedDirectory_ = 0;
  int32_t indexedUpdateCount_ = 0;
  size_t indexedEntries_ = 0;
  bool hashWarned_ = false;  // the look-up's warning of many names of one hash, once per open

  FileRefPtr file_;
  Calpeno::auto_ptr<MemMap> headerMap_;
  VqkComponentPtr directory_;
};
