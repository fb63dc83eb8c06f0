/*
 * Reads and writes the fixed-size records of a study file (file header, component header, header
 * write record, directory entry) directly in their byte arrays, so that compiler padding has no
 * part in the format. Accessors pick fields by offset and join or split 64-bit values as 32-bit or
 * 16-bit parts. Most component header setters raise the update count, store the field and then
 * renew the header CRC, in that order; SHeader's setters other than Version leave the CRC to the
 * caller. A write record carries either the changed fields of a component header or the place of a
 * whole copy, and is checked against checksums before use.
 */
#include "vexelon/VqkFF/StudyFileFormat.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "basekit/Base/ByteReader.h"
#include "vexelon/VqkFF/Crc32.h"

using namespace StudyFileLayout;

namespace {

// Taking the array by reference lets N be deduced, so the reader gets the record's real size and a
// bare pointer does not compile.
template <size_t N>
uint32_t U32(const uint8_t (&bytes)[N], size_t offset, const char* what) {
  return Calpeno::ByteReader(bytes, N).U32At(offset, what);
}
template <size_t N>
uint16_t U16(const uint8_t (&bytes)[N], size_t offset, const char* what) {
  return Calpeno::ByteReader(bytes, N).U16At(offset, what);
}
template <size_t N>
void PutU32(uint8_t (&bytes)[N], size_t offset, uint32_t value, const char* what) {
  Calpeno::ByteWriter(bytes, N, offset).U32(value, what);
}
template <size_t N>
void PutU16(uint8_t (&bytes)[N], size_t offset, uint16_t value, const char* what) {
  Calpeno::ByteWriter(bytes, N, offset).U16(value, what);
}
// A NUL-terminated text inside a field of `width` bytes (never past it).
template <size_t N>
std::string Text(const uint8_t (&bytes)[N], size_t offset, size_t width, const char* what) {
  // A field filled to its last byte has no NUL; memchr stops at the width and the whole width
  // becomes the text.
  const uint8_t* field = Calpeno::ByteReader(bytes, N, offset).Bytes(width, what);
  const void* nul = std::memchr(field, 0, width);
  const size_t length = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - field) : width;
  return std::string(reinterpret_cast<const char*>(field), length);
}

// The version setter rule shared by both headers: false when ignored.
template <size_t N>
bool StoreVersion(uint8_t (&bytes)[N], const char* text) {
  if (!text) return false;
  const size_t length = std::strlen(text);
  // Any three characters pass, other lengths only with a '.' in second place: "1.10" is stored as
  // "1.1", while "10" is ignored.
  if (length != 3 && !(length >= 2 && text[1] == '.')) return false;
  // At most three characters are copied over these zeros, so the stored version keeps a
  // terminating NUL.
  uint8_t version[4] = {0, 0, 0, 0};
  std::memcpy(version, text, length < 3 ? length : 3);
  // Offset 4 follows the magic in both headers, which is what lets them share this function.
  Calpeno::ByteWriter(bytes, N, 4).Bytes(version, 4, "version");
  return true;
}

template <size_t N>
bool HasMagic(const uint8_t (&bytes)[N]) {
  return std::memcmp(Calpeno::ByteReader(bytes, N).Bytes(4, "magic"), MAGIC, 4) == 0;
}

}  // namespace

// 0 asks for the default; other counts are raised to the minimum where needed, with no upper limit
// or rounding.
uint32_t DirectorySlotCount(uint32_t asked) {
  if (asked == 0) return DEFAULT_DIRECTORY_SLOTS;
  return asked < MIN_DIRECTORY_SLOTS ? MIN_DIRECTORY_SLOTS : asked;
}

// The result is stored in directory entries and compared again by HeaderAgrees, so a change here
// would make existing entries disagree with their headers. A null or empty name hashes to 0; "AB"
// gives 65 * 13 = 845, then 845 * 16 + 66 * 13 = 14378.
uint32_t ComponentNameHash(const char* name) {
  uint32_t h = 0;
  for (const char* p = name; p && *p; ++p) {
    // Plain char is signed on some platforms and unsigned on others; the cast gives bytes from
    // 0x80 up the same negative value everywhere.
    const int32_t c = static_cast<signed char>(*p);
    h = (h << 4) + static_cast<uint32_t>(c) * 13u;
    // The top four bits are folded into bits 4 to 7 and then cleared, so the hash stays below 2^28
    // after each character.
    const uint32_t g = h & 0xF0000000u;
    if (g != 0) h = h ^ (g >> 24) ^ g;
  }
  return h;
}

// The longest name accepted is one byte shorter than the field, which leaves room for the NUL that
// ends it. A null name counts as empty.
void CheckComponentNameLength(const char* name) {
  const std::string text = name ? name : "";
  if (text.size() >= NAME_FIELD_SIZE)
    throw std::runtime_error("VqkFF: component uid too long: " + text + ".\n");
}

// --- SHeader ---

SHeader::SHeader() { std::memset(bytes, 0, sizeof bytes); }

// A UID too long for its field is cut, where a component name would throw. No CRC is set here: the
// stored one stays 0 until SetCRC, and Validate accepts that.
SHeader::SHeader(const char* uid) : SHeader() {
  Calpeno::ByteWriter out(bytes, sizeof bytes);
  out.Bytes(MAGIC, 4, "magic");
  out.Bytes(CURRENT_VERSION, 4, "version");
  const std::string text = uid ? uid : "";
  out.Bytes(text.data(), text.size() < UID_FIELD_SIZE ? text.size() : UID_FIELD_SIZE - 1, "UID");
  PutU32(bytes, kPlatform, PLATFORM_WORD, "platform word");
}

// memmove keeps assigning a header to itself, or to overlapping bytes, defined.
SHeader& SHeader::operator=(const SHeader& other) {
  std::memmove(bytes, other.bytes, sizeof bytes);
  return *this;
}

// The first failing test decides the answer: -1 for the magic, -2 for the platform word, -3 for
// the checksum.
int SHeader::Validate() const {
  if (!HasMagic(bytes)) return -1;
  if (Platform() != PLATFORM_WORD) return -2;
  const uint32_t stored = StoredCRC();
  // A stored 0 counts as no checksum written yet, so such a header passes on its marks alone.
  if (stored != 0 && stored != CRC()) return -3;
  return 0;
}

uint32_t SHeader::CRC() const { return Calpeno::crc32(bytes, HEADER_CRC_RANGE); }
// The CRC's own field has to lie outside the checksummed range, or storing the sum would change
// it.
void SHeader::SetCRC() { PutU32(bytes, kCRC, CRC(), "header CRC"); }
uint32_t SHeader::StoredCRC() const { return U32(bytes, kCRC, "header CRC"); }

std::string SHeader::Version() const { return Text(bytes, kVersion, 4, "version"); }
void SHeader::Version(const char* text) {
  if (StoreVersion(bytes, text)) SetCRC();
}
std::string SHeader::UID() const { return Text(bytes, kUID, UID_FIELD_SIZE, "UID"); }
uint32_t SHeader::Platform() const { return U32(bytes, kPlatform, "platform word"); }

uint64_t SHeader::DirOffset() const {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 0x200 give 0x100000200.
  return (static_cast<uint64_t>(U32(bytes, kDirOffsetHigh, "directory offset")) << 32) |
         U32(bytes, kDirOffsetLow, "directory offset");
}
// The stored CRC is left as it was, here and in the setters down to SetComp1; a caller that
// changes checksummed bytes calls SetCRC once after its last change.
void SHeader::DirOffset(uint64_t offset) {
  PutU32(bytes, kDirOffsetHigh, static_cast<uint32_t>(offset >> 32), "directory offset");
  PutU32(bytes, kDirOffsetLow, static_cast<uint32_t>(offset), "directory offset");
}
uint32_t SHeader::DirCompSize() const { return U32(bytes, kDirSize, "directory size"); }
void SHeader::DirCompSize(uint32_t size) { PutU32(bytes, kDirSize, size, "directory size"); }
uint32_t SHeader::DirVersion() const { return U32(bytes, kDirVersion, "directory version"); }
void SHeader::DirVersion(uint32_t version) { PutU32(bytes, kDirVersion, version, "directory version"); }
uint64_t SHeader::FileSize() const {
  return (static_cast<uint64_t>(U32(bytes, kFileSizeHigh, "file size")) << 32) |
         U32(bytes, kFileSizeLow, "file size");
}
void SHeader::FileSize(uint64_t size) {
  PutU32(bytes, kFileSizeHigh, static_cast<uint32_t>(size >> 32), "file size");
  PutU32(bytes, kFileSizeLow, static_cast<uint32_t>(size), "file size");
}
int32_t SHeader::State() const { return static_cast<int32_t>(U32(bytes, kState, "state")); }
void SHeader::State(int32_t state) { PutU32(bytes, kState, static_cast<uint32_t>(state), "state"); }

// Any byte but 'm' reads as not migrated, including the 0 of a new header; IsMigratedStateValid
// tells such an unset byte from a written 'N'. The archived flag works alike.
SHeader::VqkffMigrationState SHeader::GetMigrated() const {
  return bytes[kMigrated] == 'm' ? Migrated : NotMigrated;
}
void SHeader::SetMigrated(VqkffMigrationState state) { bytes[kMigrated] = static_cast<uint8_t>(state); }
SHeader::VqkffArchivedState SHeader::GetArchived() const {
  return bytes[kArchived] == 'm' ? Archived : NotArchived;
}
void SHeader::SetArchived(VqkffArchivedState state) { bytes[kArchived] = static_cast<uint8_t>(state); }
bool SHeader::IsMigratedStateValid() const { return bytes[kMigrated] == 'm' || bytes[kMigrated] == 'N'; }
bool SHeader::IsArchivedStateValid() const { return bytes[kArchived] == 'm' || bytes[kArchived] == 'N'; }

// The size keeps its sign through the unsigned store: kCreationMark (-1) is written as 0xFFFFFFFF
// and GetComp1 returns it as -1.
void SHeader::SetComp1(uint64_t id, int32_t size) {
  PutU32(bytes, kPendingIdHigh, static_cast<uint32_t>(id >> 32), "pending id");
  PutU32(bytes, kPendingIdLow, static_cast<uint32_t>(id), "pending id");
  PutU32(bytes, kPendingSize, static_cast<uint32_t>(size), "pending size");
}
void SHeader::GetComp1(uint64_t& id, int32_t& size) const {
  id = (static_cast<uint64_t>(U32(bytes, kPendingIdHigh, "pending id")) << 32) |
       U32(bytes, kPendingIdLow, "pending id");
  size = static_cast<int32_t>(U32(bytes, kPendingSize, "pending size"));
}

// --- SComponentHeader ---

SComponentHeader::SComponentHeader() { std::memset(bytes, 0, sizeof bytes); }

// The low half of the id is written in sequence, the high half separately at kIdHigh. An overlong
// name throws before anything is written.
SComponentHeader::SComponentHeader(uint64_t id, uint32_t allocatedSize, int type, const char* name) {
  CheckComponentNameLength(name);
  std::memset(bytes, 0, sizeof bytes);
  Calpeno::ByteWriter out(bytes, sizeof bytes);
  out.Bytes(MAGIC, 4, "magic");
  out.Bytes(CURRENT_VERSION, 4, "version");
  out.U32(PLATFORM_WORD, "platform word");
  out.U32(static_cast<uint32_t>(id), "id");
  out.U32(allocatedSize, "allocated size");
  out.I32(type, "type");
  out.Bytes(name ? name : "", name ? std::strlen(name) : 0, "name");
  PutU32(bytes, kIdHigh, static_cast<uint32_t>(id >> 32), "id");
  // Comes last because the sum has to cover the fields above. It takes the full range, which
  // validation expects only where isComponentCRCEnabled holds, so CURRENT_VERSION has to be such a
  // version.
  SetCRC();
}

SComponentHeader& SComponentHeader::operator=(const SComponentHeader& other) {
  std::memmove(bytes, other.bytes, sizeof bytes);
  return *this;
}

// The version text read as a decimal number ("1.4", "1.10" = 1.1), in the
// format's own notation whatever the process's locale: optional blanks and
// '+', digits, optionally '.' and more digits; anything else ends the number.
bool SComponentHeader::isComponentCRCEnabled(const char* version) {
  if (!version) return false;
  const char* p = version;
  // At most four characters are looked at, so a version field without a NUL is not overrun and the
  // number below cannot overflow.
  const char* const end = version + strnlen(version, 4);
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  if (p < end && *p == '+') ++p;
  unsigned whole = 0;
  bool digits = false;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    whole = whole * 10 + static_cast<unsigned>(*p - '0');
    digits = true;
  }
  // "2.0" is enabled here, while "0.9" and a text without digits are not. "1.3" and "1.10" go on
  // to the next test and fail on their first fraction digit.
  if (whole != 1) return digits && whole > 1;
  // 1.x: at least 1.4 when the first fraction digit is 4 or more.
  return p + 1 < end && *p == '.' && p[1] >= '4' && p[1] <= '9';
}

// Leaves the checksum out; HeaderAgrees uses it this way and compares the fields themselves
// instead.
int SComponentHeader::ValidateMarks() const {
  if (!HasMagic(bytes)) return -1;
  if (Platform() != PLATFORM_WORD) return -2;
  return 0;
}

namespace {

// Headers validated lately, each with its answer, in a slot chosen by its
// stored checksum: a header read again unchanged (a component looked up
// and read again) is compared with the one remembered instead of being
// checksummed. The answer depends on the 284 bytes alone, and a slot
// answers only for the very bytes it holds.
class ValidatedHeaders {
 public:
  // Headers whose checksums are equal modulo 1024, such as 5 and 1029, share a slot and displace
  // each other; that costs a new checksum, not a wrong answer.
  static constexpr size_t kSlots = 1024;
  // On a miss `answer` is left untouched. The lock covers the comparison too, so Keep cannot
  // replace the slot halfway through it.
  bool Find(const SComponentHeader& header, uint32_t stored, int& answer) {
    std::lock_guard<std::mutex> guard(lock_);
    const Slot& slot = slots_[stored % kSlots];
    if (!slot.used || std::memcmp(slot.header.bytes, header.bytes, COMPONENT_HEADER_SIZE) != 0) return false;
    answer = slot.answer;
    return true;
  }
  // Failures are remembered as well as successes, and whatever header held the slot before is
  // overwritten.
  void Keep(const SComponentHeader& header, uint32_t stored, int answer) {
    std::lock_guard<std::mutex> guard(lock_);
    Slot& slot = slots_[stored % kSlots];
    slot.header = header;
    slot.answer = answer;
    slot.used = true;
  }

 private:
  struct Slot {
    SComponentHeader header;
    int answer = 0;
    // A fresh slot holds a zeroed header with answer 0; without this flag a header of nothing but
    // zeros would match it and pass as valid.
    bool used = false;
  };
  std::mutex lock_;
  std::unique_ptr<Slot[]> slots_{new Slot[kSlots]};
};

// Initialization of the static is thread-safe by the language, and as the object is not destroyed,
// validation still works in destructors that run at exit.
ValidatedHeaders& Validated() {
  static ValidatedHeaders* validated = new ValidatedHeaders;  // used until the process ends
  return *validated;
}

}  // namespace

// Worked out on a copy, so that the answer belongs to the bytes remembered
// even where another writer changes a mapped header meanwhile.
int SComponentHeader::Validate() const {
  SComponentHeader copy;
  copy = *this;
  const uint32_t stored = copy.StoredCRC();
  int answer = 0;
  // The lock is not held between Find and Keep, so two threads may both checksum the same header;
  // they reach the same answer and either may be kept.
  if (Validated().Find(copy, stored, answer)) return answer;
  answer = copy.ValidateUnremembered();
  Validated().Keep(copy, stored, answer);
  return answer;
}

// The header's own version chooses how many bytes are summed. Unlike in SHeader, a stored CRC of 0
// is compared like any other value.
int SComponentHeader::ValidateUnremembered() const {
  if (const int marks = ValidateMarks()) return marks;
  const size_t range = isComponentCRCEnabled(Version().c_str()) ? HEADER_CRC_RANGE : OLD_COMPONENT_CRC_RANGE;
  if (StoredCRC() != Calpeno::crc32(bytes, range)) return -3;
  return 0;
}

uint32_t SComponentHeader::CRC() const { return Calpeno::crc32(bytes, HEADER_CRC_RANGE); }
void SComponentHeader::SetCRC() { PutU32(bytes, kCRC, CRC(), "header CRC"); }
uint32_t SComponentHeader::StoredCRC() const { return U32(bytes, kCRC, "header CRC"); }
// Follows the version as validation does, where SetCRC sums the full range whatever the version;
// setters on headers read from older files therefore depend on this one.
void SComponentHeader::RenewCRC() {
  const size_t range = isComponentCRCEnabled(Version().c_str()) ? HEADER_CRC_RANGE : OLD_COMPONENT_CRC_RANGE;
  PutU32(bytes, kCRC, Calpeno::crc32(bytes, range), "header CRC");
}

std::string SComponentHeader::Version() const { return Text(bytes, kVersion, 4, "version"); }
void SComponentHeader::Version(const char* text) {
  // The version is stored before the CRC is renewed, so going from "1.3" to "1.4" also switches
  // the checksummed range.
  if (StoreVersion(bytes, text)) RenewCRC();
}
bool SComponentHeader::IsVersion1_0() const { return bytes[kVersion] == '1' && bytes[kVersion + 2] == '0'; }
uint32_t SComponentHeader::Platform() const { return U32(bytes, kPlatform, "platform word"); }
uint64_t SComponentHeader::id() const {
  return (static_cast<uint64_t>(U32(bytes, kIdHigh, "id")) << 32) | U32(bytes, kIdLow, "id");
}
int32_t SComponentHeader::AllocatedSize() const {
  return static_cast<int32_t>(U32(bytes, kAllocatedSize, "allocated size"));
}
void SComponentHeader::AllocatedSize(int32_t size) {
  // UpdateCount(int32_t) does not renew the CRC itself, so the count has to be raised before
  // RenewCRC; the other counting setters keep the same order.
  UpdateCount(UpdateCount() + 1);
  PutU32(bytes, kAllocatedSize, static_cast<uint32_t>(size), "allocated size");
  RenewCRC();
}
int32_t SComponentHeader::Type() const { return static_cast<int32_t>(U32(bytes, kType, "type")); }
// Neither counts as an update nor renews the CRC; the stored CRC stays the old one until a later
// setter renews it.
void SComponentHeader::Type(int32_t type) { PutU32(bytes, kType, static_cast<uint32_t>(type), "type"); }
std::string SComponentHeader::UID() const { return Text(bytes, kName, NAME_FIELD_SIZE, "name"); }
void SComponentHeader::UID(const char* name) {
  CheckComponentNameLength(name);
  Calpeno::ByteWriter out(bytes, sizeof bytes, kName);
  // The name is written without a NUL, so the field is cleared first: "ab" over "study" would
  // otherwise read back as "abudy".
  out.Zeros(NAME_FIELD_SIZE, "name");
  Calpeno::ByteWriter(bytes, sizeof bytes, kName).Bytes(name ? name : "", name ? std::strlen(name) : 0, "name");
  RenewCRC();
}
int32_t SComponentHeader::UsedSize() const { return static_cast<int32_t>(U32(bytes, kUsedSize, "used size")); }
// The size is not compared with the allocated size here; HeaderAgrees refuses a used size beyond
// it.
void SComponentHeader::UsedSize(int32_t size) {
  UpdateCount(UpdateCount() + 1);
  PutU32(bytes, kUsedSize, static_cast<uint32_t>(size), "used size");
  RenewCRC();
}
int32_t SComponentHeader::UncompressedSize() const {
  return static_cast<int32_t>(U32(bytes, kUncompressedSize, "uncompressed size"));
}
void SComponentHeader::UnCompressedSize(int32_t size) {
  UpdateCount(UpdateCount() + 1);
  PutU32(bytes, kUncompressedSize, static_cast<uint32_t>(size), "uncompressed size");
  RenewCRC();
}
int32_t SComponentHeader::UpdateCount() const {
  return static_cast<int32_t>(U32(bytes, kUpdateCount, "update count"));
}
void SComponentHeader::UpdateCount(int32_t count) {
  PutU32(bytes, kUpdateCount, static_cast<uint32_t>(count), "update count");
}
int32_t SComponentHeader::Attribute() const { return static_cast<int32_t>(U32(bytes, kAttribute, "attribute")); }
void SComponentHeader::Attribute(int32_t attribute) {
  UpdateCount(UpdateCount() + 1);
  PutU32(bytes, kAttribute, static_cast<uint32_t>(attribute), "attribute");
  RenewCRC();
}
uint32_t SComponentHeader::GetComponentCRC() const { return U32(bytes, kDataCRC, "data CRC"); }
void SComponentHeader::SetComponentCRC(uint32_t crc) {
  PutU32(bytes, kDataCRC, crc, "data CRC");
  // Before 1.4 the header CRC covers the data CRC's field too.
  if (!isComponentCRCEnabled(Version().c_str())) RenewCRC();
}

// --- SHeaderWriteRecord ---

SHeaderWriteRecord::SHeaderWriteRecord() { std::memset(bytes, 0, sizeof bytes); }

// The header's stored CRC is copied, not worked out, so `updated` must have had its CRC renewed.
// The name is left out; Complete takes it from the header it finds.
SHeaderWriteRecord::SHeaderWriteRecord(const SComponentHeader& updated) : SHeaderWriteRecord() {
  const uint64_t id = updated.id();
  PutU32(bytes, kIdLow, static_cast<uint32_t>(id), "record id");
  PutU32(bytes, kIdHigh, static_cast<uint32_t>(id >> 32), "record id");
  std::memcpy(bytes + kVersion, updated.bytes + SComponentHeader::kVersion, 4);
  PutU32(bytes, kAllocatedSize, static_cast<uint32_t>(updated.AllocatedSize()), "record size");
  PutU32(bytes, kType, static_cast<uint32_t>(updated.Type()), "record type");
  PutU32(bytes, kUsedSize, static_cast<uint32_t>(updated.UsedSize()), "record used size");
  PutU32(bytes, kUpdateCount, static_cast<uint32_t>(updated.UpdateCount()), "record update count");
  PutU32(bytes, kAttribute, static_cast<uint32_t>(updated.Attribute()), "record attribute");
  PutU32(bytes, kDataCRC, updated.GetComponentCRC(), "record data CRC");
  PutU32(bytes, kCRC, updated.StoredCRC(), "record header CRC");
}

uint64_t SHeaderWriteRecord::id() const {
  return (static_cast<uint64_t>(U32(bytes, kIdHigh, "record id")) << 32) | U32(bytes, kIdLow, "record id");
}

bool SHeaderWriteRecord::Complete(SComponentHeader& found) const {
  // A record of the other kind, an id too low for a component and a header of another component
  // are refused before any field is used.
  if (IsHeaderCopy() || id() < FIRST_COMPONENT_ID || found.id() != id()) return false;
  // The fields are laid over a copy, so `found` keeps its bytes when the result is refused.
  SComponentHeader completed;
  completed = found;
  std::memcpy(completed.bytes + SComponentHeader::kVersion, bytes + kVersion, 4);
  PutU32(completed.bytes, SComponentHeader::kAllocatedSize, U32(bytes, kAllocatedSize, "record size"), "size");
  PutU32(completed.bytes, SComponentHeader::kType, U32(bytes, kType, "record type"), "type");
  PutU32(completed.bytes, SComponentHeader::kUsedSize, U32(bytes, kUsedSize, "record used size"), "used size");
  PutU32(completed.bytes, SComponentHeader::kUpdateCount, U32(bytes, kUpdateCount, "record update count"),
         "update count");
  PutU32(completed.bytes, SComponentHeader::kAttribute, U32(bytes, kAttribute, "record attribute"), "attribute");
  PutU32(completed.bytes, SComponentHeader::kDataCRC, U32(bytes, kDataCRC, "record data CRC"), "data CRC");
  PutU32(completed.bytes, SComponentHeader::kCRC, U32(bytes, kCRC, "record header CRC"), "header CRC");
  // The CRC from the record was taken over the whole updated header, so a damaged record, or a
  // name that differs from the one summed then, fails here.
  if (completed.Validate() != 0 || completed.id() != id()) return false;
  found = completed;
  return true;
}

// Records only where the whole header is kept; writing the copy at `copyAt` is left to the caller.
SHeaderWriteRecord SHeaderWriteRecord::HeaderCopy(const SComponentHeader& updated, uint64_t copyAt) {
  SHeaderWriteRecord record;
  const uint64_t id = updated.id();
  PutU32(record.bytes, kIdLow, static_cast<uint32_t>(id), "record id");
  PutU32(record.bytes, kIdHigh, static_cast<uint32_t>(id >> 32), "record id");
  std::memcpy(record.bytes + kTag, COPY_TAG, 4);
  PutU32(record.bytes, kCopyOffsetLow, static_cast<uint32_t>(copyAt), "copy offset");
  PutU32(record.bytes, kCopyOffsetHigh, static_cast<uint32_t>(copyAt >> 32), "copy offset");
  PutU32(record.bytes, kCopyCRC, updated.StoredCRC(), "copy CRC");
  // Sums every byte before its own field, so it has to be stored last.
  PutU32(record.bytes, kRecordCRC, Calpeno::crc32(record.bytes, kRecordCRC), "record CRC");
  return record;
}

bool SHeaderWriteRecord::IsHeaderCopy() const {
  if (std::memcmp(bytes + kTag, COPY_TAG, 4) != 0) return false;
  // HeaderCopy leaves the bytes between the copy's CRC and the record's CRC zero; a record of
  // changed fields that happens to hold the tag is unlikely to pass this and the checksum too.
  for (size_t i = kCopyCRC + 4; i < kRecordCRC; ++i)
    if (bytes[i] != 0) return false;
  return U32(bytes, kRecordCRC, "record CRC") == Calpeno::crc32(bytes, kRecordCRC);
}

uint64_t SHeaderWriteRecord::CopyOffset() const {
  return (static_cast<uint64_t>(U32(bytes, kCopyOffsetHigh, "copy offset")) << 32) |
         U32(bytes, kCopyOffsetLow, "copy offset");
}

// Id and stored CRC tie the copy to this record, and the checksum shows that its bytes are whole:
// a copy overwritten in part could still carry the expected CRC field.
bool SHeaderWriteRecord::Owns(const SComponentHeader& copy) const {
  return IsHeaderCopy() && id() >= FIRST_COMPONENT_ID && copy.id() == id() &&
         copy.StoredCRC() == U32(bytes, kCopyCRC, "copy CRC") && copy.ValidateUnremembered() == 0;
}

// --- SDirInfo ---

SDirInfo::SDirInfo() { std::memset(bytes, 0, sizeof bytes); }

// The entry keeps the name's hash only, so names with equal hashes look alike here and the
// component header has to tell them apart.
SDirInfo::SDirInfo(const char* name, int type, uint32_t idLow, uint32_t idHigh, uint32_t allocatedSize,
                   int attribute)
    : SDirInfo() {
  Hash(ComponentNameHash(name));
  Type(type);
  id((static_cast<uint64_t>(idHigh) << 32) | idLow);
  AllocatedSize(allocatedSize);
  Attribute(attribute);
}

uint32_t SDirInfo::Hash() const { return U32(bytes, kHash, "entry hash"); }
void SDirInfo::Hash(uint32_t hash) { PutU32(bytes, kHash, hash, "entry hash"); }
int SDirInfo::Type() const { return U16(bytes, kType, "entry type"); }
// Only the low 16 bits are kept: 70000 is stored as 4464. HeaderAgrees compares with the header's
// 32-bit type, so a type outside 0 to 65535 would not agree. The attribute is narrowed the same
// way.
void SDirInfo::Type(int type) { PutU16(bytes, kType, static_cast<uint16_t>(type), "entry type"); }
uint64_t SDirInfo::id() const {
  return (static_cast<uint64_t>(U16(bytes, kIdBits48, "entry id")) << 48) |
         (static_cast<uint64_t>(U16(bytes, kIdBits32, "entry id")) << 32) | U32(bytes, kIdLow, "entry id");
}
// The upper half is split into two 16-bit fields: 0x0001000200000003 is stored as 1, 2 and 3.
void SDirInfo::id(uint64_t id) {
  PutU16(bytes, kIdBits48, static_cast<uint16_t>(id >> 48), "entry id");
  PutU16(bytes, kIdBits32, static_cast<uint16_t>(id >> 32), "entry id");
  PutU32(bytes, kIdLow, static_cast<uint32_t>(id), "entry id");
}
uint32_t SDirInfo::AllocatedSize() const { return U32(bytes, kAllocatedSize, "entry size"); }
void SDirInfo::AllocatedSize(uint32_t size) { PutU32(bytes, kAllocatedSize, size, "entry size"); }
int SDirInfo::Attribute() const { return U16(bytes, kAttribute, "entry attribute"); }
void SDirInfo::Attribute(int attribute) {
  PutU16(bytes, kAttribute, static_cast<uint16_t>(attribute), "entry attribute");
}
