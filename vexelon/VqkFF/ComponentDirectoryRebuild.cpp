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

#include "basekit/Base/ByteReader.h"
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

// What the directory committed, for the rebuild.
struct ComponentDirectory::CommittedEntries {
  std::unordered_map<uint64_t, int> attributeById;
  std::unordered_map<uint64_t, uint32_t> sizeById;        // the allocated size the entry gives
  std::unordered_map<uint64_t, std::string> liveNameById;  // live ones, for the log
  uint64_t directoryId = 0;
  std::unordered_map<uint64_t, int> brokenLive;  // (hash << 16 | type) -> live entries naming nothing
  // Per (hash << 16 | type): what each of those entries named, as far as
  // the bytes at its id still say (name and id), for the log.
  std::unordered_map<uint64_t, std::vector<std::string>> brokenNames;
};

uint64_t ComponentDirectory::NextHeaderFrom(uint64_t from, bool whole, uint64_t before) {
  const uint64_t length = file_->Length();
  const uint64_t limit = before ? std::min(before, length) : length;  // header starts stay below it
  const size_t chunk = 1 << 16;
  std::vector<uint8_t> buffer;
  while (from < limit && from + COMPONENT_HEADER_SIZE <= length) {
    const uint64_t want = std::min<uint64_t>(chunk + COMPONENT_HEADER_SIZE, length - from);
    buffer.resize(static_cast<size_t>(want));
    file_->Read(buffer.data(), from, static_cast<uint32_t>(want));
    for (size_t i = 0; i + COMPONENT_HEADER_SIZE <= buffer.size() && from + i < limit; ++i) {
      if (std::memcmp(&buffer[i], MAGIC, 4) != 0) continue;
      SComponentHeader header;
      std::memcpy(header.bytes, &buffer[i], COMPONENT_HEADER_SIZE);
      if (header.Platform() == PLATFORM_WORD && header.id() == from + i + COMPONENT_HEADER_SIZE &&
          (!whole || header.Validate() == 0))
        return from + i;
    }
    if (want < chunk + COMPONENT_HEADER_SIZE) break;
    from += chunk;
  }
  return 0;
}

// Whether a component header with its own id begins at `at`.
bool ComponentDirectory::HeaderMarksAt(uint64_t at, uint64_t length) {
  if (at + COMPONENT_HEADER_SIZE > length) return false;
  SComponentHeader header;
  file_->Read(header.bytes, at, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
  return header.ValidateMarks() == 0 && header.id() == at + COMPONENT_HEADER_SIZE;
}

// Writes a component header the repair changed. One that crosses a page is
// announced in the write record first, durable before the write (see
// VqkComponent::ChangeHeader), so a cut leaves the old header or a header
// the next open completes; the rebuild's flushes make it durable.
void ComponentDirectory::RewriteHeader(const SComponentHeader& header) {
  const uint64_t at = header.id() - COMPONENT_HEADER_SIZE;
  const uint64_t page = Platform::PageSize();
  const bool crosses = at / page != (at + COMPONENT_HEADER_SIZE - 1) / page;
  if (crosses) {
    if (file_->RecordPending() && !file_->SyncWritten()) throw FileWriteError("ComponentDirectory: Sync failed");
    const SHeaderWriteRecord record(header);
    if (!file_->StoreWriteRecord(record.bytes) || !file_->SyncWritten())
      throw FileWriteError("ComponentDirectory: Sync failed");
  }
  file_->Write(header.bytes, at, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
  if (crosses) file_->RecordPendingAt(at);
  headersRewritten_ = true;
}

// Reads up to `length` bytes at `offset`, as many as the file holds; the
// rest of the buffer is zeros. A repair reads what damage points at, and
// damage may point past the end: that must never stop it.
void ComponentDirectory::ReadInFile(void* buffer, uint64_t offset, uint32_t length) {
  const uint64_t size = file_->Length();
  const uint32_t there = offset >= size ? 0 : static_cast<uint32_t>(std::min<uint64_t>(length, size - offset));
  if (there) file_->Read(buffer, offset, there);
  std::memset(static_cast<uint8_t*>(buffer) + there, 0, length - there);
}

// The first sound header with its own id that begins inside the claim of
// the sound header at `id` (its data, up to `end`) and wins over it: any,
// unless the committed directory vouches for this claim (an entry of this
// id and this size); then only one that directory indexes (bytes in the
// data area that look like a header are data). 0 when none.
uint64_t ComponentDirectory::HeaderInsideClaim(uint64_t id, uint64_t end, int32_t size,
                                               const CommittedEntries* committed) {
  bool vouched = false;
  if (committed) {
    auto entry = committed->sizeById.find(id);
    vouched = entry != committed->sizeById.end() && entry->second == static_cast<uint32_t>(size);
  }
  for (uint64_t from = id; from < end;) {
    const uint64_t inner = NextHeaderFrom(from, true, end);
    if (!inner) return 0;
    const uint64_t innerId = inner + COMPONENT_HEADER_SIZE;
    if (!vouched || committed->attributeById.count(innerId) || innerId == committed->directoryId) return inner;
    from = inner + 1;
  }
  return 0;
}

// A sound header whose size differs from the one its committed entry gives
// (a size changed with its checksum renewed): the entry's size is put back
// when the layout agrees with it (the next header, or the end of the file,
// begins where it ends) and the used bytes fit.
bool ComponentDirectory::PutBackCommittedSize(SComponentHeader& header, uint64_t length,
                                              const CommittedEntries* committed) {
  if (!committed || header.IsVersion1_0()) return false;
  const uint64_t id = header.id();
  auto entry = committed->sizeById.find(id);
  if (entry == committed->sizeById.end() || entry->second == static_cast<uint32_t>(header.AllocatedSize()) ||
      entry->second > 0x7FFFFFFFu - COMPONENT_HEADER_SIZE)
    return false;
  const uint64_t end = id + entry->second;
  const int32_t used = header.UsedSize();
  if (used < 0 || static_cast<uint32_t>(used) > entry->second || end > length) return false;
  if (end != length && !HeaderMarksAt(end, length)) return false;
  if (HeaderInsideClaim(id, end, static_cast<int32_t>(entry->second), committed)) return false;
  SComponentHeader mended;
  mended = header;
  mended.AllocatedSize(static_cast<int32_t>(entry->second));
  CALPENO_LOG(LM_CRITICAL,
              "ComponentDirectory::RebuildDirectory: component %s at %Q claims %d bytes where its entry and the "
              "component after it say %d; that size is put back\n",
              header.UID().c_str(), static_cast<ACE_UINT64>(id), static_cast<int>(header.AllocatedSize()),
              static_cast<int>(entry->second));
  RewriteHeader(mended);
  header = mended;
  return true;
}

// A sound header's allocation must end where the next header begins (or
// where the file ends), and no sound header may begin inside it. A size
// its committed entry contradicts is put back to the entry's when the
// layout agrees. A claim over a sound header that wins over it (see
// HeaderInsideClaim) is damage: the size up to that header replaces it
// when its used bytes fit, and it is retired (and named) when they do not.
// A header whose checksum fails has a size that cannot be trusted: the size
// that makes its checksum hold again (the room up to the next sound header,
// or the stored size with one bit changed, inside the file) is put back.
// False when the header is to be passed over: its size runs over the next
// sound header or the end and nothing makes it hold, so the walk goes on by
// the marks.
bool ComponentDirectory::SettleClaim(SComponentHeader& header, uint64_t length, const CommittedEntries* committed) {
  const uint64_t id = header.id();
  const int32_t size = header.AllocatedSize();
  const bool sound = header.Validate() == 0;
  const uint64_t claimEnd = size >= 0 ? id + static_cast<uint64_t>(size) : 0;
  if (sound && size >= 0) {
    if (PutBackCommittedSize(header, length, committed)) return true;
    const uint64_t next = HeaderInsideClaim(id, std::min(claimEnd, length), size, committed);
    if (!next) return true;  // a claim cut by the end is settled by the walk; zeros after it are a creation's
    const uint64_t room = next - id;
    SComponentHeader fitted;
    fitted = header;
    const int64_t used = header.IsVersion1_0() ? header.AllocatedSize() : header.UsedSize();
    fitted.AllocatedSize(static_cast<int32_t>(room));
    if (used >= 0 && static_cast<uint64_t>(used) <= room) {
      CALPENO_LOG(LM_CRITICAL,
                  "ComponentDirectory::RebuildDirectory: component %s at %Q claims %d bytes, which run over the "
                  "component after it; its size is set to the %d bytes before that one\n",
                  header.UID().c_str(), static_cast<ACE_UINT64>(id), static_cast<int>(size), static_cast<int>(room));
    } else {
      std::vector<uint8_t> data(static_cast<size_t>(room));
      if (room) file_->Read(data.data(), id, static_cast<uint32_t>(room));
      fitted.UsedSize(static_cast<int32_t>(room));
      fitted.SetComponentCRC(room ? Calpeno::crc32(data.data(), data.size()) : 0);
      fitted.Attribute(VqkComponent::AttribDeleted);
      fitted.RenewCRC();
      CALPENO_LOG(LM_CRITICAL,
                  "ComponentDirectory::RebuildDirectory: component %s at %Q claims %d bytes, which run over the "
                  "component after it, and uses more than the %d before that one: lost, deleted\n",
                  header.UID().c_str(), static_cast<ACE_UINT64>(id), static_cast<int>(size), static_cast<int>(room));
    }
    RewriteHeader(fitted);
    header = fitted;
    return true;
  }
  // The next sound header from the data on.
  const uint64_t next = NextHeaderFrom(id, true, 0);
  const uint64_t room = (next ? next : length) - id;
  // The stored size with one bit changed first: its checksum alone vouches
  // for it, even where bytes inside it look like a header (an unused data
  // area may hold one); then the room up to the next sound header.
  std::vector<int64_t> candidates;
  for (int bit = 0; bit < 32; ++bit)
    candidates.push_back(static_cast<int64_t>(static_cast<uint32_t>(size) ^ (1u << bit)));
  if (room <= 0x7FFFFFFFu - COMPONENT_HEADER_SIZE) candidates.push_back(static_cast<int64_t>(room));
  for (const int64_t candidate : candidates) {
    if (candidate < 0 || candidate > 0x7FFFFFFF - static_cast<int64_t>(COMPONENT_HEADER_SIZE) ||
        id + static_cast<uint64_t>(candidate) > length || candidate == size)
      continue;
    SComponentHeader mended;
    mended = header;
    Calpeno::ByteWriter(mended.bytes, sizeof mended.bytes, SComponentHeader::kAllocatedSize)
        .U32(static_cast<uint32_t>(candidate), "allocated size");
    if (mended.Validate() != 0) continue;
    CALPENO_LOG(LM_CRITICAL,
                "ComponentDirectory::RebuildDirectory: component %s at %Q had a damaged size (%d); the size its "
                "checksum holds for, %d, is put back\n",
                mended.UID().c_str(), static_cast<ACE_UINT64>(id), static_cast<int>(size),
                static_cast<int>(candidate));
    RewriteHeader(mended);
    header = mended;
    return true;
  }
  return !(size < 0 || claimEnd > length || (next && claimEnd > next));
}

// The walk's next header after a place that holds none (`at`), found by its
// marks; 0 when none follows. Zeros up to the end of the file (what a
// writer left ahead, or a creation that never arrived) are cut, so what
// the rebuild places next follows the last component.
uint64_t ComponentDirectory::WalkOnFrom(uint64_t at, uint64_t& length) {
  const uint64_t next = NextHeaderFrom(at + 1);
  if (next == 0 && file_->ZerosFrom(at, length)) {
    if (!file_->SetLength(at)) throw OSError("SetEndOfFile failed", Path().c_str(), __FILE__, __LINE__);
    CALPENO_DURABLE_POINT("ComponentDirectory::WalkOnFrom.cut");
    length = file_->Length();
  }
  return next;
}

// A component header cut by the end of the file (`at` is where it begins):
// one whose first 20 bytes say what it was (its marks, its id, its size)
// and whose size an entry of the directory confirms (`knownSize`, -1 when
// none names it) is made whole as a deleted component with nothing used and that
// allocation, given back (zeros), so nothing is placed inside what it
// claims and a walk over the headers passes it. A size nothing confirms is
// not believed (a damaged one would grow the file by gigabytes), and fewer
// bytes say nothing: they are cut. The header is written before the file
// grows: a stop between the two leaves a whole header cut by the end, which
// an open gives its space back.
bool ComponentDirectory::RetirePartialHeader(uint64_t at, int64_t knownSize) {
  const uint64_t length = file_->Length();
  if (at >= length || at + COMPONENT_HEADER_SIZE <= length) return false;
  SComponentHeader header;
  ReadInFile(header.bytes, at, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
  const uint64_t id = at + COMPONENT_HEADER_SIZE;
  const bool readable = length - at >= SComponentHeader::kType && header.ValidateMarks() == 0 &&
                        static_cast<uint32_t>(header.id()) == static_cast<uint32_t>(id) && knownSize >= 0 &&
                        header.AllocatedSize() == knownSize &&
                        knownSize <= 0x7FFFFFFF - static_cast<int64_t>(COMPONENT_HEADER_SIZE) &&
                        id + static_cast<uint64_t>(knownSize) <= FileRef::VQKFF_MAX_FILE_SIZE;
  if (!readable) {
    if (!file_->SetLength(at)) throw OSError("SetEndOfFile failed", Path().c_str(), __FILE__, __LINE__);
    CALPENO_LOG(LM_WARNING, "ComponentDirectory: %d bytes of a header cut by the end of file %s are cut\n",
                static_cast<int>(length - at), Path().c_str());
    return true;
  }
  const int32_t size = static_cast<int32_t>(knownSize);
  Calpeno::ByteWriter(header.bytes, sizeof header.bytes, SComponentHeader::kIdHigh)
      .U32(static_cast<uint32_t>(id >> 32), "id");
  header.bytes[SComponentHeader::kName + NAME_FIELD_SIZE - 1] = 0;
  header.UsedSize(0);
  header.SetComponentCRC(0);
  header.Attribute(VqkComponent::AttribDeleted);
  header.RenewCRC();
  file_->Write(header.bytes, at, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
  if (!file_->SyncWritten()) throw FileWriteError("ComponentDirectory: Sync failed");
  CALPENO_DURABLE_POINT("ComponentDirectory::RetirePartialHeader.written");
  if (!file_->SetLength(id + static_cast<uint64_t>(size)))
    throw OSError("SetEndOfFile failed", Path().c_str(), __FILE__, __LINE__);
  CALPENO_LOG(LM_CRITICAL,
              "ComponentDirectory: component %s at %Q was cut inside its header by the end of file %s: lost; its "
              "header is made whole as deleted and its space restored\n",
              header.UID().c_str(), static_cast<ACE_UINT64>(id), Path().c_str());
  return true;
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
  std::vector<uint64_t> directories;
  std::vector<FoundComponent> found = FindComponents(committed, haveDirectory, directories);
  const std::vector<SDirInfo> rebuilt = OneEntryPerName(found);
  RetireUncommitted(found);
  SwitchToRebuilt(rebuilt, slots, directories);

  // What the rebuilt directory keeps live is logged, and every live
  // component the directory committed that it does not hold live is named.
  std::unordered_set<uint64_t> keptLive;
  for (const SDirInfo& e : rebuilt)
    if (e.Attribute() == VqkComponent::AttribLive) keptLive.insert(e.id());
  for (const FoundComponent& f : found)
    if (f.attribute == VqkComponent::AttribLive && keptLive.count(f.id))
      CALPENO_LOG(LM_WARNING, "ComponentDirectory::RebuildDirectory: component %s (type %d) at %Q in file %s kept live\n",
                  f.name.c_str(), f.type, static_cast<ACE_UINT64>(f.id), Path().c_str());
  for (const auto& live : committed.liveNameById)
    if (!keptLive.count(live.first))
      CALPENO_LOG(LM_CRITICAL,
                  "ComponentDirectory::RebuildDirectory: live component \"%s\" at %Q in file %s could not be kept: "
                  "lost\n",
                  live.second.c_str(), static_cast<ACE_UINT64>(live.first), Path().c_str());

  // What a live entry named that the rebuilt directory no longer holds,
  // each by what its bytes still say.
  for (const auto& broken : committed.brokenLive) {
    if (broken.second <= 0) continue;
    const std::vector<std::string>& names = committed.brokenNames[broken.first];
    for (size_t i = 0; i < names.size() && i < static_cast<size_t>(broken.second); ++i)
      CALPENO_LOG(LM_CRITICAL,
                  "ComponentDirectory::RebuildDirectory: live component %s (hash %u, type %u) in file %s was not "
                  "found again: lost\n",
                  names[names.size() - 1 - i].c_str(), static_cast<unsigned>(broken.first >> 16),
                  static_cast<unsigned>(broken.first & 0xFFFF), Path().c_str());
  }
}

// What a live entry that names nothing named, for the log: the name in the
// bytes at its id where they still hold one, and the id.
std::string ComponentDirectory::NameOfBrokenEntry(const SDirInfo& entry) {
  std::string name = "(name unreadable)";
  const uint64_t id = entry.id();
  const uint64_t length = file_->Length();
  if (id >= FIRST_COMPONENT_ID && id - COMPONENT_HEADER_SIZE < length) {
    SComponentHeader header;
    ReadInFile(header.bytes, id - COMPONENT_HEADER_SIZE, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
    if (ComponentNameHash(header.UID().c_str()) == entry.Hash()) name = "\"" + header.UID() + "\"";
  }
  char where[64];
  std::snprintf(where, sizeof where, " at %" PRIu64, id);
  return name + where;
}

// The components the usable directory names, with the attribute and size
// it gives them, and per name hash and type the live entries that name
// nothing. A live entry whose name hash or type differs from its header is
// an interrupted rename or retype when it alone names a live component
// that was committed; beside another live entry that agrees with that
// header, naming a retired one, or naming a creation past the creation
// mark (never committed, so never renamed), it is a damaged id. Of two live
// entries that agree with one header the second is a copy.
void ComponentDirectory::ReadCommittedEntries(CommittedEntries& committed) {
  enum Naming { NamesNothing, Agrees, Disagrees, NamesRetired };
  const size_t count = EntryCount();
  const SDirInfo* entries = Entries();
  uint64_t mark = 0;
  int32_t pendingSize = 0;
  Header().GetComp1(mark, pendingSize);
  const uint64_t uncommittedFrom =
      pendingSize == kCreationMark && mark >= FILE_HEADER_SIZE ? mark + COMPONENT_HEADER_SIZE : UINT64_MAX;
  committed.directoryId = Header().DirOffset();
  std::unordered_map<uint64_t, int> agreeing;  // id -> live entries that agree with its header
  std::vector<Naming> naming(count, NamesNothing);
  std::vector<std::string> names(count);
  for (size_t i = 0; i < count; ++i) {
    const SDirInfo& e = entries[i];
    if (e.Type() == VqkComponent::TypeDirectory || !EntryInFile(e)) continue;
    SComponentHeader header;
    file_->Read(header.bytes, e.id() - COMPONENT_HEADER_SIZE, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
    if (header.Validate() == -1 || header.Validate() == -2 || header.id() != e.id()) continue;
    names[i] = header.UID();
    if (e.Attribute() != VqkComponent::AttribLive) {
      naming[i] = Agrees;
      continue;
    }
    const bool sameNameAndType = ComponentNameHash(header.UID().c_str()) == e.Hash() && header.Type() == e.Type();
    naming[i] = sameNameAndType                                    ? Agrees
                : header.Attribute() != VqkComponent::AttribLive ? NamesRetired
                : e.id() >= uncommittedFrom                      ? NamesNothing
                                                                 : Disagrees;
    if (naming[i] == Agrees) ++agreeing[e.id()];
  }
  std::unordered_set<uint64_t> liveNamed;
  for (size_t i = 0; i < count; ++i) {
    const SDirInfo& e = entries[i];
    if (e.Type() == VqkComponent::TypeDirectory) continue;
    bool named = naming[i] == Agrees || (naming[i] == Disagrees && !agreeing.count(e.id()));
    if (named && e.Attribute() == VqkComponent::AttribLive) named = liveNamed.insert(e.id()).second;
    if (named) {
      auto inserted = committed.attributeById.emplace(e.id(), e.Attribute());
      if (e.Attribute() != VqkComponent::AttribLive) inserted.first->second = e.Attribute();
      committed.sizeById.emplace(e.id(), e.AllocatedSize());
      if (e.Attribute() == VqkComponent::AttribLive) committed.liveNameById.emplace(e.id(), names[i]);
    } else if (e.Attribute() == VqkComponent::AttribLive) {
      ++committed.brokenLive[HashAndType(e.Hash(), e.Type())];
      committed.brokenNames[HashAndType(e.Hash(), e.Type())].push_back(NameOfBrokenEntry(e));
    }
  }
}

// A live header whose used size its data area cannot hold is never read
// (every open refuses it): retired, and named.
void ComponentDirectory::RetireOverfullHeader(SComponentHeader& header, uint64_t id) {
  if (header.Validate() == 0 && header.id() == id && header.AllocatedSize() >= 0 && !header.IsVersion1_0() &&
      header.Attribute() == VqkComponent::AttribLive &&
      (header.UsedSize() < 0 || header.UsedSize() > header.AllocatedSize())) {
    CALPENO_LOG(LM_CRITICAL,
                "ComponentDirectory::RebuildDirectory: component %s at %Q declares %d used bytes in its %d: lost, "
                "deleted\n",
                header.UID().c_str(), static_cast<ACE_UINT64>(id), static_cast<int>(header.UsedSize()),
                static_cast<int>(header.AllocatedSize()));
    header.UsedSize(0);
    header.SetComponentCRC(0);
    header.Attribute(VqkComponent::AttribDeleted);
    header.RenewCRC();
    RewriteHeader(header);
  }
}

// A component whose data the end of the file cut: a live one is retired
// (never live with zeros for data); a retired one keeps its bytes.
void ComponentDirectory::SettleCutData(FoundComponent& f) {
  const uint64_t id = f.id;
  const int32_t size = f.size;
  if (f.headerLive) {
    // Its used bytes did not survive: retired, never live with zeros for data.
    f.attribute = VqkComponent::AttribDeleted;
    CALPENO_LOG(LM_CRITICAL,
                "ComponentDirectory::RebuildDirectory: component %s at %Q lost its data to the end of file %s: "
                "deleted\n",
                f.name.c_str(), static_cast<ACE_UINT64>(id), Path().c_str());
  } else {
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
}

// With a usable directory: a copy it indexes keeps its entry's attribute,
// a live copy of a name and type whose entry named nothing takes that
// entry's place, and any other live copy was never committed.
void ComponentDirectory::TakeCommittedAttribute(CommittedEntries& committed, FoundComponent& f) {
  const uint64_t id = f.id;
  const int type = f.type;
  auto it = committed.attributeById.find(id);
  if (it != committed.attributeById.end()) {
    if (it->second != VqkComponent::AttribLive) f.attribute = it->second;
  } else if (f.headerLive) {
    auto broken = committed.brokenLive.find(HashAndType(ComponentNameHash(f.name.c_str()), type));
    if (broken != committed.brokenLive.end() && broken->second > 0) {
      --broken->second;  // takes the place of an entry that named nothing
      std::vector<std::string>& names = committed.brokenNames[broken->first];
      const std::string quoted = "\"" + f.name + "\"";
      auto same = std::find_if(names.begin(), names.end(),
                               [&](const std::string& n) { return n.compare(0, quoted.size(), quoted) == 0; });
      if (same == names.end() && !names.empty()) same = names.begin();
      if (same != names.end()) names.erase(same);
    }
    else
      f.attribute = VqkComponent::AttribDeleted;  // never committed
  }
}

// The walk over the component headers from the file header on, stepping
// over what is not a header (space an interrupted creation left zero, or
// damage) to the next real one; with a usable directory each copy found
// takes its committed attribute. The ids of the sound directories passed
// go to `directories`.
std::vector<ComponentDirectory::FoundComponent> ComponentDirectory::FindComponents(CommittedEntries& committed,
                                                                                  bool haveDirectory,
                                                                                  std::vector<uint64_t>& directories) {
  uint64_t length = file_->Length();
  std::vector<FoundComponent> found;
  uint64_t at = FILE_HEADER_SIZE;  // where the next component header should be
  headersRewritten_ = false;
  while (at != 0 && at < length) {
    if (at + COMPONENT_HEADER_SIZE > length) {
      // A header cut by the end of the file: made whole (deleted) with its
      // space, or cut, before anything is placed there.
      // The size an entry gives it, if one names it.
      int64_t knownSize = -1;
      for (size_t i = 0; haveDirectory && i < EntryCount(); ++i)
        if (Entries()[i].id() == at + COMPONENT_HEADER_SIZE) knownSize = Entries()[i].AllocatedSize();
      if (!RetirePartialHeader(at, knownSize)) break;
      length = file_->Length();
      continue;
    }
    SComponentHeader header;
    file_->Read(header.bytes, at, COMPONENT_HEADER_SIZE);
    const uint64_t id = at + COMPONENT_HEADER_SIZE;
    // The walk trusts a size only where the layout agrees with it (see
    // SettleClaim); otherwise the next header is found by its marks.
    if (header.ValidateMarks() == 0 && header.id() == id && !SettleClaim(header, length, haveDirectory ? &committed : nullptr)) {
      at = WalkOnFrom(at, length);
      continue;
    }
    RetireOverfullHeader(header, id);
    const int valid = header.Validate();
    int32_t size = header.AllocatedSize();
    bool dataCut = false;
    if (valid == 0 && header.id() == id && size >= 0 && static_cast<uint64_t>(size) > length - id) {
      dataCut = !GiveBackSpaceOfCutHeader(header, length);
      size = header.AllocatedSize();
      length = file_->Length();
    }
    if (valid == -1 || valid == -2 || header.id() != id || size < 0 || static_cast<uint64_t>(size) > length - id) {
      at = WalkOnFrom(at, length);  // never a position already seen
      continue;
    }
    at = id + static_cast<uint64_t>(size);
    const int type = header.Type();
    if (type == VqkComponent::TypeDirectory) {
      if (valid == 0) directories.push_back(id);
      continue;
    }
    FoundComponent f{id, size, type, header.Attribute(), header.UID(), header.Attribute() == VqkComponent::AttribLive};
    if (valid != 0 && f.headerLive)
      CALPENO_LOG_ID(1804, LM_CRITICAL, "ComponentDirectory::RebuildDirectory: Component %s at offset %Q is invalid!\n",
                     f.name.c_str(), static_cast<ACE_UINT64>(id));
    if (dataCut) SettleCutData(f);
    if (haveDirectory && !(dataCut && f.headerLive)) TakeCommittedAttribute(committed, f);
    found.push_back(f);
  }
  // Sizes put back are durable before a directory names them.
  if (headersRewritten_ && !file_->SyncWritten()) throw FileWriteError("ComponentDirectory: Sync failed");
  return found;
}

// A sound header whose allocation runs past the end of the file (`length`)
// was cut by it, and still claims that space: the file gets the space back
// (zeros) before the rebuilt directory or anything else is placed there, or
// a later walk would step over what was placed. Whether all its used bytes
// lie before the old end.
// What is given back is bounded by the bytes the file holds: a claim past
// the end longer than the whole file (a header and an entry forged alike,
// 2 GB) is not space a writer left, and would grow the file by gigabytes.
// Its allocation is then cut back to its used bytes, which lie whole in the
// file, when only zeros follow them (a writer's zeros ahead go with the rest
// of the walk), else to the end of the file; the header is rewritten.
bool ComponentDirectory::GiveBackSpaceOfCutHeader(SComponentHeader& header, uint64_t length) {
  const uint64_t id = header.id();
  const uint64_t end = id + static_cast<uint64_t>(header.AllocatedSize());
  if (end > FileRef::VQKFF_MAX_FILE_SIZE) return false;  // not a claim the file could hold: damage
  if (id <= length && end - length > length) {
    const int64_t used = header.IsVersion1_0() ? -1 : header.UsedSize();
    if (used < 0 || id + static_cast<uint64_t>(used) > length) return false;
    CALPENO_LOG(LM_CRITICAL,
                "ComponentDirectory::RebuildDirectory: component %s at %Q claims %d bytes past the end of file %s, "
                "more than the file holds; its allocation is cut back to the end\n",
                header.UID().c_str(), static_cast<ACE_UINT64>(id), static_cast<int>(end - length), Path().c_str());
    const uint64_t usedEnd = id + static_cast<uint64_t>(used);
    header.AllocatedSize(static_cast<int32_t>((file_->ZerosFrom(usedEnd, length) ? usedEnd : length) - id));
    header.RenewCRC();
    RewriteHeader(header);
    return true;
  }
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
// doubled until the entries fit, is made durable, in the space of a
// directory the header no longer names where one fits (see
// ReuseRetiredDirectory), else at the end of the file; then the file
// header names it, its size and version with state 0 in one flush, and
// the old one is retired. A writer stopped in a rename or a retype again
// and again (each stop a rebuild at the next writable open) so grows the
// file by one directory at most, not by one a stop.
void ComponentDirectory::SwitchToRebuilt(const std::vector<SDirInfo>& rebuilt, uint32_t slots,
                                         const std::vector<uint64_t>& directories) {
  uint64_t slotCount = DirectorySlotCount(slots);
  if (directory_.get())
    slotCount = std::max<uint64_t>(slotCount, static_cast<uint64_t>(directory_->AllocatedSize()) / DIR_ENTRY_SIZE);
  while (slotCount < rebuilt.size() + 1) slotCount *= 2;
  VqkComponentPtr directory = ReuseRetiredDirectory(directories, slotCount);
  if (!directory.get()) {
    directory = VqkComponentPtr(new VqkComponent(file_, "Directory", VqkComponent::TypeDirectory,
                                                 static_cast<long>(slotCount * DIR_ENTRY_SIZE)));
    directory->inTransaction(true);
  }
  for (size_t i = 0; i < rebuilt.size(); ++i)
    std::memcpy(directory->MappedRegion() + i * DIR_ENTRY_SIZE, rebuilt[i].bytes, DIR_ENTRY_SIZE);
  directory->Sync(static_cast<long>(rebuilt.size() * DIR_ENTRY_SIZE));

  VqkComponentPtr old = directory_;
  // The directory may take space given back at the end that begins before
  // a creation mark (one a rename set at the end): the mark then lies inside
  // the durable directory, where the roll-back of unflushed creations would
  // take its bytes for a torn creation and cut them. Nothing but the
  // directory follows its header, so the mark moves past it.
  const uint64_t directoryStart = directory->Id() - COMPONENT_HEADER_SIZE;
  const uint64_t end = directory->Id() + slotCount * DIR_ENTRY_SIZE;
  ChangeHeader([&directory, slotCount, directoryStart, end](SHeader& h) {
    h.DirOffset(directory->Id());
    h.DirCompSize(static_cast<uint32_t>(slotCount * DIR_ENTRY_SIZE));
    h.DirVersion(DIRECTORY_VERSION);
    h.State(SHeader::StateNormal);
    uint64_t mark = 0;
    int32_t pendingSize = 0;
    h.GetComp1(mark, pendingSize);
    if (pendingSize == kCreationMark && mark > directoryStart && mark < end) h.SetComp1(end, kCreationMark);
    h.SetCRC();
  });
  SyncHeader();
  directory_ = directory;
  if (old.get()) {
    old->Attribute(VqkComponent::AttribDeleted);
    old->Sync(-1);
  }
}

// A sound directory of `directories` that the file header does not name
// (one a rebuild or a growth retired, or one a stopped rebuild left) holds
// nothing any open reads: made live again, emptied, with at least
// `slotCount` slots (then its own count), for the rebuild to fill; empty
// when none fits. Only one that ends before the creation mark: what lies
// past it are creations the roll-back judges. Until the header names it, a
// stop leaves the directory the header names as it was. Another open may
// still hold it from when the header named it, with an index of its names
// built at some update count (RefreshNameIndex): its count moves on by more
// than its slots, so that no such index passes for current.
VqkComponentPtr ComponentDirectory::ReuseRetiredDirectory(const std::vector<uint64_t>& directories,
                                                          uint64_t& slotCount) {
  uint64_t mark = 0;
  int32_t pendingSize = 0;
  Header().GetComp1(mark, pendingSize);
  const uint64_t limit = pendingSize == kCreationMark && mark >= FILE_HEADER_SIZE ? mark : file_->Length();
  for (const uint64_t id : directories) {
    if (id == Header().DirOffset() || (directory_.get() && id == directory_->Id())) continue;
    SComponentHeader header;
    file_->Read(header.bytes, id - COMPONENT_HEADER_SIZE, static_cast<uint32_t>(COMPONENT_HEADER_SIZE));
    const int32_t size = header.AllocatedSize();
    if (header.Validate() != 0 || header.id() != id || header.Type() != VqkComponent::TypeDirectory || size <= 0 ||
        size % DIR_ENTRY_SIZE != 0 || static_cast<uint64_t>(size) < slotCount * DIR_ENTRY_SIZE ||
        id + static_cast<uint64_t>(size) > limit)
      continue;
    VqkComponentPtr directory;
    try {
      directory = VqkComponentPtr(new VqkComponent(file_, id, size, true));
    } catch (const InvalidComponent&) {
      continue;  // its used size does not fit: not taken
    }
    directory->inTransaction(true);
    const uint32_t slotsThere = static_cast<uint32_t>(size) / DIR_ENTRY_SIZE;
    directory->ChangeHeader([slotsThere](SComponentHeader& h) {
      h.UpdateCount(static_cast<int32_t>(static_cast<uint32_t>(h.UpdateCount()) + slotsThere + 1));
      h.Attribute(VqkComponent::AttribLive);
    });
    std::memset(directory->MappedRegion(), 0, static_cast<size_t>(size));
    slotCount = slotsThere;
    return directory;
  }
  return VqkComponentPtr();
}
