// The rebuild of the directory from the component headers.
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
// What the directory committed, for the rebuild.
struct ComponentDirectory::CommittedEntries {
  std::unordered_map<uint64_t, int> attributeById;
  std::unordered_map<uint64_t, int> brokenLive;  // (hash << 16 | type) -> live entries naming nothing
};

// A component header the rebuild's walk found.
struct ComponentDirectory::FoundComponent {
  uint64_t id;
  int32_t size;
  int type;
  int attribute;  // what the rebuilt entry says
  std::string name;
  bool headerLive;
};

namespace {

uint64_t HashAndType(uint32_t hash, int type) { return (static_cast<uint64_t>(hash) << 16) | static_cast<uint16_t>(type); }

}  // namespace

void ComponentDirectory::RebuildDirectory(uint32_t slots) {
  CommittedEntries committed;
  const bool haveDirectory = directory_.get() != nullptr;
  if (haveDirectory) ReadCommittedEntries(committed);
  SetState(SHeader::StateRebuilding);
  std::vector<FoundComponent> found = FindComponents(committed, haveDirectory);
  const std::vector<SDirInfo> rebuilt = OneEntryPerName(found);
  RetireUncommitted(found);
  SwitchToRebuilt(rebuilt, slots);

  // What a live entry named that the rebuilt directory no longer holds.
  for (const auto& broken : committed.brokenLive)
    if (broken.second > 0)
      CALPENO_LOG(LM_CRITICAL,
                  "ComponentDirectory::RebuildDirectory: %d live component(s) of hash %u, type %u in file %s named "
                  "no component and were not found again: lost\n",
                  broken.second, static_cast<unsigned>(broken.first >> 16), static_cast<unsigned>(broken.first & 0xFFFF),
                  Path().c_str());
}

// The components the usable directory names, with the attribute it gives
// them, and per name hash and type the live entries that name nothing.
// A live entry whose name hash or type differs from its header is an
// interrupted rename or retype when it alone names a live component;
// beside another live entry that agrees with that header, or naming a
// retired one, it is a damaged id. Of two live entries that agree with one
// header the second is a copy.
void ComponentDirectory::ReadCommittedEntries(CommittedEntries& committed) {
  enum Naming { NamesNothing, Agrees, Disagrees, NamesRetired };
  const size_t count = EntryCount();
  const SDirInfo* entries = Entries();
  std::unordered_map<uint64_t, int> agreeing;  // id -> live entries that agree with its header
  std::vector<Naming> naming(count, NamesNothing);
  for (size_t i = 0; i < count; ++i) {
    const SDirInfo& e = entries[i];
    if (e.Type() == VqkComponent::TypeDirectory || !EntryInFile(e)) continue;
    SComponentHeader header;
    file_->Read(header.bytes, e.id() - COMPONENT_HEADER_SIZE, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
    if (header.Validate() == -1 || header.Validate() == -2 || header.id() != e.id()) continue;
    if (e.Attribute() != VqkComponent::AttribLive) {
      naming[i] = Agrees;
      continue;
    }
    const bool sameNameAndType = ComponentNameHash(header.UID().c_str()) == e.Hash() && header.Type() == e.Type();
    naming[i] = sameNameAndType ? Agrees : header.Attribute() != VqkComponent::AttribLive ? NamesRetired : Disagrees;
    if (naming[i] == Agrees) ++agreeing[e.id()];
  }
  std::unordered_set<uint64_t> liveNamed;
  for (size_t i = 0; i < count; ++i) {
    const SDirInfo& e = entries[i];
    if (e.Type() == VqkComponent::TypeDirectory) continue;
    bool names = naming[i] == Agrees || (naming[i] == Disagrees && !agreeing.count(e.id()));
    if (names && e.Attribute() == VqkComponent::AttribLive) names = liveNamed.insert(e.id()).second;
    if (names) {
      auto inserted = committed.attributeById.emplace(e.id(), e.Attribute());
      if (e.Attribute() != VqkComponent::AttribLive) inserted.first->second = e.Attribute();
    } else if (e.Attribute() == VqkComponent::AttribLive) {
      ++committed.brokenLive[HashAndType(e.Hash(), e.Type())];
    }
  }
}

// The walk over the component headers from the file header on, stepping
// over what is not a header (space an interrupted creation left zero, or
// damage) to the next real one. With a usable directory a copy it indexes
// keeps its entry's attribute, a live copy of a name and type whose entry
// named nothing takes that entry's place, and any other live copy was never
// committed.
std::vector<ComponentDirectory::FoundComponent> ComponentDirectory::FindComponents(CommittedEntries& committed,
                                                                                  bool haveDirectory) {
  uint64_t length = file_->Length();
  std::vector<FoundComponent> found;
  uint64_t at = FILE_HEADER_SIZE;  // where the next component header should be
  while (at != 0 && at + COMPONENT_HEADER_SIZE <= length) {
    SComponentHeader header;
    file_->Read(header.bytes, at, COMPONENT_HEADER_SIZE);
    const uint64_t id = at + COMPONENT_HEADER_SIZE;
    const int valid = header.Validate();
    const int32_t size = header.AllocatedSize();
    bool dataCut = false;
    if (valid == 0 && header.id() == id && size >= 0 && static_cast<uint64_t>(size) > length - id) {
      dataCut = !GiveBackSpaceOfCutHeader(header, length);
      length = file_->Length();
    }
    if (valid == -1 || valid == -2 || header.id() != id || size < 0 || static_cast<uint64_t>(size) > length - id) {
      at = NextHeaderFrom(at + 1);  // never a position already seen
      continue;
    }
    at = id + static_cast<uint64_t>(size);
    const int type = header.Type();
    if (type == VqkComponent::TypeDirectory) continue;
    FoundComponent f{id, size, type, header.Attribute(), header.UID(), header.Attribute() == VqkComponent::AttribLive};
    if (valid != 0 && f.headerLive)
      CALPENO_LOG_ID(1804, LM_CRITICAL, "ComponentDirectory::RebuildDirectory: Component %s at offset %Q is invalid!\n",
                     f.name.c_str(), static_cast<ACE_UINT64>(id));
    if (dataCut && f.headerLive) {
      // Its used bytes did not survive: retired, never live with zeros for data.
      f.attribute = VqkComponent::AttribDeleted;
      CALPENO_LOG(LM_CRITICAL,
                  "ComponentDirectory::RebuildDirectory: component %s at %Q lost its data to the end of file %s: "
                  "deleted\n",
                  f.name.c_str(), static_cast<ACE_UINT64>(id), Path().c_str());
    } else if (dataCut) {
      // A retired copy whose bytes the cut took: its checksum is renewed
      // over what it holds now.
      try {
        VqkComponent copy(file_, id, size, false);
        copy.inTransaction(true);
        copy.SetComponentCRC();
        copy.Sync(-1);
      } catch (const InvalidComponent&) {
        // Its used size does not fit: the header is left as it is.
      }
    }
    if (haveDirectory && !(dataCut && f.headerLive)) {
      auto it = committed.attributeById.find(id);
      if (it != committed.attributeById.end()) {
        if (it->second != VqkComponent::AttribLive) f.attribute = it->second;
      } else if (f.headerLive) {
        auto broken = committed.brokenLive.find(HashAndType(ComponentNameHash(f.name.c_str()), type));
        if (broken != committed.brokenLive.end() && broken->second > 0)
          --broken->second;  // takes the place of an entry that named nothing
        else
          f.attribute = VqkComponent::AttribDeleted;  // never committed
      }
    }
    found.push_back(f);
  }
  return found;
}

// A sound header whose allocation runs past the end of the file (`length`)
// was cut by it, and still claims that space: the file gets the space back
// (zeros) before the rebuilt directory or anything else is placed there, or
// a later walk would step over what was placed. Whether all its used bytes
// lie before the old end.
bool ComponentDirectory::GiveBackSpaceOfCutHeader(const SComponentHeader& header, uint64_t length) {
  const uint64_t id = header.id();
  const uint64_t end = id + static_cast<uint64_t>(header.AllocatedSize());
  if (end > FileRef::VQKFF_MAX_FILE_SIZE) return false;  // not a claim the file could hold: damage
  if (!file_->SetLength(end)) throw OSError("SetEndOfFile failed", Path().c_str(), __FILE__, __LINE__);
  CALPENO_DURABLE_POINT("ComponentDirectory::GiveBackSpaceOfCutHeader.extended");
  CALPENO_LOG(LM_WARNING,
              "ComponentDirectory::RebuildDirectory: component %s at %Q was cut by the end of file %s; its space is "
              "restored\n",
              header.UID().c_str(), static_cast<ACE_UINT64>(id), Path().c_str());
  const int64_t used = header.IsVersion1_0() ? header.AllocatedSize() : header.UsedSize();
  return used >= 0 && used <= header.AllocatedSize() && id + static_cast<uint64_t>(used) <= length;
}

// One entry per name, type and attribute; the later copy wins, and an
// earlier live copy of the same name and type is marked to be retired.
std::vector<SDirInfo> ComponentDirectory::OneEntryPerName(std::vector<FoundComponent>& found) {
  std::vector<SDirInfo> rebuilt;
  std::unordered_map<std::string, size_t> slotOf;
  for (const FoundComponent& f : found) {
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
      for (FoundComponent& earlier : found)
        if (earlier.id == rebuilt[slot->second].id()) earlier.attribute = VqkComponent::AttribDeleted;
    }
    rebuilt[slot->second] = entry;
  }
  return rebuilt;
}

// Copies that lost or were never committed are retired in their headers,
// with the checksum of what they hold (an unfinished copy's stored one may
// not be its bytes).
void ComponentDirectory::RetireUncommitted(const std::vector<FoundComponent>& found) {
  for (const FoundComponent& f : found) {
    if (!f.headerLive || f.attribute == VqkComponent::AttribLive) continue;
    VqkComponent copy(file_, f.id, f.size, false);
    copy.inTransaction(true);
    copy.SetComponentCRC();
    copy.Attribute(VqkComponent::AttribDeleted);
    copy.Sync(-1);
  }
}

// The new directory, as many slots as asked (or the old directory had)
// doubled until the entries fit, is made durable; then the file header
// names it, its size and version with state 0 in one flush, and the old
// one is retired.
void ComponentDirectory::SwitchToRebuilt(const std::vector<SDirInfo>& rebuilt, uint32_t slots) {
  uint64_t slotCount = DirectorySlotCount(slots);
  if (directory_.get())
    slotCount = std::max<uint64_t>(slotCount, static_cast<uint64_t>(directory_->AllocatedSize()) / DIR_ENTRY_SIZE);
  while (slotCount < rebuilt.size() + 1) slotCount *= 2;
  VqkComponentPtr directory(new VqkComponent(file_, "Directory", VqkComponent::TypeDirectory,
                                             static_cast<long>(slotCount * DIR_ENTRY_SIZE)));
  directory->inTransaction(true);
  for (size_t i = 0; i < rebuilt.size(); ++i)
    std::memcpy(directory->MappedRegion() + i * DIR_ENTRY_SIZE, rebuilt[i].bytes, DIR_ENTRY_SIZE);
  directory->Sync(static_cast<long>(rebuilt.size() * DIR_ENTRY_SIZE));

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
}
