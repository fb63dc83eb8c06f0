// The structural changes: creations (made durable by one flush behind the
// creation mark), deletions, renames and retypes.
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
// The same holds for a copy made durable under state 2 (a growth): the
// pending fields keep the mark under that state, and only a deletion
// (state 3) uses them otherwise. `behind`: the next flush of the
// file carries the new value; false where a flush of the file header
// follows anyway (the state's, at the end of the change).
void ComponentDirectory::AdvanceCreationMark(bool behind) {
  if (!headerMap_.get() || !file_->Writable()) return;
  uint64_t mark = 0;
  int32_t pendingSize = 0;
  Header().GetComp1(mark, pendingSize);
  const uint64_t length = file_->Length();
  const int32_t state = Header().State();
  if ((state != SHeader::StateNormal && state != SHeader::StateRebuilding) || pendingSize != kCreationMark ||
      mark >= length)
    return;
  if (!StageCreationMark(length))
    CALPENO_LOG(LM_WARNING, "ComponentDirectory: the creation mark of file %s could not be handed over. OS Error %m.\n",
                Path().c_str());
  if (behind) file_->MarkBehind(true);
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
  // Header and entry change in two flushes: a crash between them leads to
  // a rebuild from the headers, which takes an entry that disagrees with
  // its header for this rename only before the creation mark (past it, for
  // a creation never flushed). Nothing is unflushed here (FlushCreations
  // ran): a mark that lags behind the end of the file (behind a copy an
  // older writer made durable without moving it) moves to the end, made
  // durable by the state's flush.
  //
  // The header first. A name written across a page of the file could be
  // cut by a kill, and one written across a sector by a power cut, and the
  // field record holds no name: such a header is announced whole, by a
  // copy past the end of the file, cut off again once the header is
  // durable (VqkComponent::ChangeHeaderThroughCopy). The component's data
  // stays where it is. A copy that a stop or a power cut leaves without its
  // record lies past the creation mark, which is set at the end of the file
  // with the state (also in a file whose pending fields hold none): the
  // next writable open, or another open's next change, cuts it there
  // (CutLeftHeaderCopy) before a rebuild places anything after it.
  const bool crosses = component->HeaderBytesCrossPage(SComponentHeader::kName, COMPONENT_HEADER_SIZE) ||
                       component->HeaderBytesCross(SComponentHeader::kName, COMPONENT_HEADER_SIZE, file_->SectorSize());
  if (crosses) {
    const uint64_t end = file_->Length();
    ChangeHeader([end](SHeader& h) {
      h.State(SHeader::StateRebuilding);
      h.SetComp1(end, kCreationMark);
      h.SetCRC();
    });
    SyncHeader();
  } else {
    AdvanceCreationMark(false);
    SetState(SHeader::StateRebuilding);
  }
  const std::string name = newName ? newName : "";
  uint64_t copyAt = 0;
  if (crosses)
    copyAt = component->ChangeHeaderThroughCopy([&name](SComponentHeader& h) { h.UID(name.c_str()); });
  else
    component->UID(newName);
  component->Sync(-1);
  if (crosses) CutHeaderCopy(copyAt);
  const uint64_t id = entry->id();
  *entry = SDirInfo(newName, type, static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32),
                    entry->AllocatedSize(), entry->Attribute());
  EntryChanged(*entry);
  // The name moved to another hash: every open's look-up index follows the
  // directory's update count (the first directory's header crosses a
  // sector between its update count and its checksum: announced).
  directory_->ChangeHeaderAcrossSectors([](SComponentHeader& h) {
    h.UpdateCount(h.UpdateCount() + 1);
    h.RenewCRC();
  });
  ForgetNameIndex();
  directory_->Sync(-1);
  SetState(SHeader::StateNormal);
  return 0;
}

// The header copy a rename wrote at `copyAt` goes once the header it
// announced is durable: the file is cut back to where it was. The next
// flush makes the cut durable; until then a stop leaves the copy, which
// its record (or, with the record gone, CutLeftHeaderCopy at the next
// writable open or change of another open) accounts for.
void ComponentDirectory::CutHeaderCopy(uint64_t copyAt) {
  uint64_t length = 0;
  if (!Platform::FileLength(file_->Handle(), length))
    throw OSError("FileRef::Length failed: ", Path().c_str(), __FILE__, __LINE__);
  FileRef::RepairWrite gate(*file_);
  if (length > copyAt && !Platform::ResizeFile(file_->Handle(), copyAt))
    throw OSError("SetEndOfFile failed", Path().c_str(), __FILE__, __LINE__);
  file_->ForgetLength();
  CALPENO_DURABLE_POINT("ComponentDirectory::CutHeaderCopy");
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
  AdvanceCreationMark(false);  // as for a rename
  SetState(SHeader::StateRebuilding);
  // The write record holds the type: a header torn between its sectors is
  // completed at the next open.
  component.ChangeHeaderAcrossSectors([newType](SComponentHeader& h) {
    h.Type(newType);
    h.RenewCRC();
  });
  entry->Type(newType);
  EntryChanged(*entry);
  directory_->Sync(-1);
  component.Sync(-1);
  SetState(SHeader::StateNormal);
  return 0;
}
