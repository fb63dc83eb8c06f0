// Growth: of the directory when it is full, and of components, by a copy
// or in place at the end of the file.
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

VqkComponentPtr ComponentDirectory::Grow_i(const VqkComponentPtr& component, long size) {
  const long used = component->UsedSize();
  if (used > size) throw std::out_of_range("Write request not within components boundary");
  VqkComponentPtr grown(
      new VqkComponent(file_, component->UID().c_str(), component->Type(), size));
  grown->inTransaction(true);
  if (used > 0) std::memcpy(grown->MappedRegion(), component->MappedRegion(), static_cast<size_t>(used));
  // Header and data flushed together: no entry names the copy before both
  // are durable, and until then a rebuild retires it.
  grown->UsedSizeAfterFlushedData(used);
  grown->Sync(-1);
  // Durable now: the creation mark moves past the copy, as past flushed
  // creations. Left behind it, the mark would make a rebuild after a later
  // rename or retype of the copy, stopped halfway, take the copy's entry
  // for a creation never flushed, and the component would be lost. Every
  // caller flushes the file header next, the mark with it.
  AdvanceCreationMark(false);
  return grown;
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
