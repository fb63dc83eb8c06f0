// The bytes of a study file: the 330-byte file header, the 284-byte header
// before every component's data, the 20-byte directory entry, and the name
// hash. All integers little-endian; texts 8-bit and NUL-terminated inside
// their fields.
//
// File layout: bytes 0-329 are the file header; then components, each a
// component header directly followed by its data area (its allocated size).
// A component's id is the file offset of its data, so the first component
// (the directory of a new file) has its header at 330 and its id at 614.
// Components are only appended; growing copies, deleting marks.
//
// The structs are views over their bytes (often a mapping of the file
// itself): every field is read and written through the checked byte reader
// at the offset the layout gives. They are plain byte arrays, so they may
// sit at any address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "vexelon/VexelonExport.h"

namespace StudyFileLayout {
constexpr uint32_t PLATFORM_WORD = 0x49494949u;
constexpr char MAGIC[4] = {'Q', 'R', 'N', 'K'};
constexpr char CURRENT_VERSION[] = "1.4";
constexpr size_t FILE_HEADER_SIZE = 330;
constexpr size_t COMPONENT_HEADER_SIZE = 284;
constexpr size_t DIR_ENTRY_SIZE = 20;
constexpr uint64_t FIRST_COMPONENT_ID = FILE_HEADER_SIZE + COMPONENT_HEADER_SIZE;  // 614
constexpr size_t NAME_FIELD_SIZE = 128;
constexpr uint32_t DIRECTORY_VERSION = 2;
constexpr uint32_t DEFAULT_DIRECTORY_SLOTS = 5120;
constexpr uint32_t MIN_DIRECTORY_SLOTS = 100;
constexpr size_t HEADER_CRC_RANGE = 276;      // bytes 0-275
constexpr size_t OLD_COMPONENT_CRC_RANGE = 280;  // versions before 1.4: bytes 0-279
}  // namespace StudyFileLayout

// The slot count a directory gets when `asked` are asked for: 5120 for 0,
// 100 for 1-99, else as asked.
VEXELON_EXPORT uint32_t DirectorySlotCount(uint32_t asked);

// The hash stored in a directory entry (case-sensitive): h = (h << 4) + c*13
// per byte c taken as signed, the top nibble folded back.
VEXELON_EXPORT uint32_t ComponentNameHash(const char* name);

// Refuses a component name that does not fit its 128-byte field with
// std::runtime_error "VqkFF: component uid too long: <name>.\n".
VEXELON_EXPORT void CheckComponentNameLength(const char* name);

// The file header (330 bytes).
struct VEXELON_EXPORT SHeader {
  enum eFileState { StateNormal = 0, StateRebuilding = 2, StateDeleting = 3 };
  enum VqkffMigrationState { Migrated = 'm', NotMigrated = 'N' };
  enum VqkffArchivedState { Archived = 'm', NotArchived = 'N' };

  // Offsets of the fields.
  enum Offset : size_t {
    kMagic = 0,
    kVersion = 4,
    kUID = 8,
    kPendingIdHigh = 208,
    kFileSizeHigh = 212,
    kDirOffsetHigh = 216,
    kPendingIdLow = 252,
    kPendingSize = 256,
    kFileSizeLow = 260,
    kPlatform = 264,
    kDirOffsetLow = 268,
    kDirVersion = 272,
    kDirSize = 276,
    kCRC = 280,
    kMigrated = 284,
    kArchived = 285,
    kState = 326,
  };
  static constexpr size_t UID_FIELD_SIZE = 200;

  // All zero.
  SHeader();
  // A fresh header: zero, "QRNK1.4", the UID (at most 199 characters), the
  // platform word; CRC left 0.
  explicit SHeader(const char* uid);
  SHeader(const SHeader& other) { *this = other; }
  SHeader& operator=(const SHeader& other);

  // 0 valid, -1 bad magic, -2 bad platform word, -3 CRC present and wrong.
  int Validate() const;
  // The CRC of bytes 0-275 computed now, and storing it.
  uint32_t CRC() const;
  void SetCRC();
  uint32_t StoredCRC() const;

  std::string Version() const;
  // Ignored unless the text is 3 characters long or its second is '.';
  // else its first three characters go to bytes 4-6, NUL to 7, CRC renewed.
  void Version(const char* text);
  std::string UID() const;
  uint32_t Platform() const;

  uint64_t DirOffset() const;
  void DirOffset(uint64_t offset);
  uint32_t DirCompSize() const;
  void DirCompSize(uint32_t size);
  uint32_t DirVersion() const;
  void DirVersion(uint32_t version);
  uint64_t FileSize() const;
  void FileSize(uint64_t size);
  // The state word as stored (0, 2, 3; anything else is an unknown state).
  int32_t State() const;
  void State(int32_t state);

  // 'm' or 'N' (any other byte reads as 'N').
  VqkffMigrationState GetMigrated() const;
  void SetMigrated(VqkffMigrationState state);
  VqkffArchivedState GetArchived() const;
  void SetArchived(VqkffArchivedState state);
  bool IsMigratedStateValid() const;
  bool IsArchivedStateValid() const;

  // The component whose deletion is under way: id and allocated size.
  void SetComp1(uint64_t id, int32_t size);
  void GetComp1(uint64_t& id, int32_t& size) const;

  uint8_t bytes[StudyFileLayout::FILE_HEADER_SIZE];
};
static_assert(sizeof(SHeader) == 330, "file header is 330 bytes");

// The component header (284 bytes, directly before the data).
struct VEXELON_EXPORT SComponentHeader {
  enum Offset : size_t {
    kMagic = 0,
    kVersion = 4,
    kPlatform = 8,
    kIdLow = 12,
    kAllocatedSize = 16,
    kType = 20,
    kName = 24,
    kUsedSize = 152,
    kUncompressedSize = 156,
    kUpdateCount = 160,
    kAttribute = 164,
    kIdHigh = 168,
    kDataCRC = 276,
    kCRC = 280,
  };

  SComponentHeader();
  // Checks the name length, then builds a fresh header: zero, "QRNK1.4", the
  // platform word, id, allocated size, type, name; header CRC computed, data
  // CRC 0.
  SComponentHeader(uint64_t id, uint32_t allocatedSize, int type, const char* name);
  SComponentHeader& operator=(const SComponentHeader& other);

  // Whether a version text reads as 1.4 or later (the 276-byte CRC range).
  static bool isComponentCRCEnabled(const char* version);
  // 0, -1 (magic), -2 (platform word), -3 (CRC over the range of the
  // header's own version; a stored 0 is compared like any other value).
  // Headers validated lately are remembered whole with their answers, so
  // the same bytes again cost a comparison, not the checksum.
  int Validate() const;
  // The same, worked out from the bytes every time.
  int ValidateUnremembered() const;
  // The same without the CRC: 0, -1 or -2.
  int ValidateMarks() const;
  // The CRC of bytes 0-275 computed now, and storing it (whatever the version).
  uint32_t CRC() const;
  void SetCRC();
  uint32_t StoredCRC() const;
  // Renews the CRC over the range of the header's own version, as the
  // setters below do (an older header keeps validating after a change).
  void RenewCRC();

  std::string Version() const;
  void Version(const char* text);  // as SHeader::Version
  bool IsVersion1_0() const;       // "1.0": no separate used size
  uint32_t Platform() const;
  uint64_t id() const;
  int32_t AllocatedSize() const;
  // A component that ends the file grows in place (update count + 1, header
  // CRC renewed).
  void AllocatedSize(int32_t size);
  int32_t Type() const;
  void Type(int32_t type);  // stored without a new CRC
  std::string UID() const;
  void UID(const char* name);  // length checked, CRC renewed
  int32_t UsedSize() const;    // the stored field
  void UsedSize(int32_t size);  // update count + 1, CRC renewed
  int32_t UncompressedSize() const;
  void UnCompressedSize(int32_t size);  // update count + 1, CRC renewed
  int32_t UpdateCount() const;
  void UpdateCount(int32_t count);  // stored without a new CRC
  int32_t Attribute() const;
  void Attribute(int32_t attribute);  // update count + 1, CRC renewed
  uint32_t GetComponentCRC() const;
  // Stores the data CRC (renewing the header CRC of an older header, whose
  // range covers it).
  void SetComponentCRC(uint32_t crc);

  uint8_t bytes[StudyFileLayout::COMPONENT_HEADER_SIZE];
};
static_assert(sizeof(SComponentHeader) == 284, "component header is 284 bytes");

// What a component header being rewritten is to become, kept in the file
// header's reserved bytes 286-325 (outside its CRC, in the file's first
// page) while the write is under way. A header is written whole with one
// write through the file, which reaches the page cache, and a disk, page by
// page (a disk even sector by sector): a kill, or a power cut, between two
// pages or sectors of a header that crosses one leaves it part old and part
// new. For a header that names committed bytes the record is durable before
// the write and stays until the header is durable (VqkComponent::ChangeHeader);
// the next open completes the header from it. Zero when no such write is
// under way, so the bytes stay as the format has them.
//
// Two kinds:
// - the field record holds every field a change of this library touches
//   except the name (bytes 0-7 the id, 8-11 the version, then allocated
//   size, type, used size, update count, attribute, data CRC and the new
//   header's CRC); the header's fixed fields and name come from the header
//   itself;
// - the header copy record announces a whole copy of the new header (the
//   name included) written past the end of the file: bytes 0-7 the id,
//   8-11 the tag "HCPY", 12-19 the file offset of the copy, 20-23 the
//   copy's header CRC, 24-35 zero, 36-39 the CRC of bytes 0-35. A rename
//   writes the copy and its record with one flush, then the header in
//   place; once that is durable the copy is cut off the file. The copy
//   record is told apart by its tag, its zeros and its own CRC: a field
//   record carries a header's version where the tag goes and that header's
//   CRC where the record's own goes, so it reads as a copy record only if a
//   header's version were "HCPY" and its CRC happened to equal that of the
//   record's first 36 bytes. A copy record completes only the header it
//   names, from a copy that is whole (its own CRC the recorded one, its id
//   the record's).
struct VEXELON_EXPORT SHeaderWriteRecord {
  enum Offset : size_t {
    kIdLow = 0,
    kIdHigh = 4,
    kVersion = 8,
    kAllocatedSize = 12,
    kType = 16,
    kUsedSize = 20,
    kUpdateCount = 24,
    kAttribute = 28,
    kDataCRC = 32,
    kCRC = 36,
    // The header copy record.
    kTag = 8,
    kCopyOffsetLow = 12,
    kCopyOffsetHigh = 16,
    kCopyCRC = 20,
    kRecordCRC = 36,
  };
  static constexpr size_t FILE_OFFSET = 286;
  static constexpr size_t SIZE = 40;
  static constexpr char COPY_TAG[4] = {'H', 'C', 'P', 'Y'};

  SHeaderWriteRecord();  // zero: no write under way
  explicit SHeaderWriteRecord(const SComponentHeader& updated);
  // The record of a copy of `updated` written at file offset `copyAt`.
  static SHeaderWriteRecord HeaderCopy(const SComponentHeader& updated, uint64_t copyAt);

  uint64_t id() const;  // 0: none
  // The header `found` (read where the record's id says) with the
  // record's fields: true, and `found` replaced, when that header is valid.
  // Always false for a header copy record.
  bool Complete(SComponentHeader& found) const;

  // Whether this is a header copy record (tag, zeros and CRC hold).
  bool IsHeaderCopy() const;
  uint64_t CopyOffset() const;
  // Whether `copy` (read at CopyOffset) is the whole copy this record
  // announced: valid, of the record's id, with the recorded CRC.
  bool Owns(const SComponentHeader& copy) const;

  uint8_t bytes[SIZE];
};
static_assert(SHeaderWriteRecord::FILE_OFFSET + SHeaderWriteRecord::SIZE == SHeader::kState,
              "the record fills the reserved bytes before the state word");

// One directory entry (20 bytes).
struct VEXELON_EXPORT SDirInfo {
  enum Offset : size_t {
    kHash = 0,
    kType = 4,
    kIdBits48 = 6,
    kIdLow = 8,
    kAllocatedSize = 12,
    kAttribute = 16,
    kIdBits32 = 18,
  };

  SDirInfo();
  SDirInfo(const char* name, int type, uint32_t idLow, uint32_t idHigh, uint32_t allocatedSize,
           int attribute);

  uint32_t Hash() const;
  int Type() const;  // u16 as stored
  void Type(int type);
  uint64_t id() const;
  void id(uint64_t id);
  uint32_t AllocatedSize() const;
  void AllocatedSize(uint32_t size);
  int Attribute() const;  // u16 as stored
  void Attribute(int attribute);
  void Hash(uint32_t hash);

  uint8_t bytes[StudyFileLayout::DIR_ENTRY_SIZE];
};
static_assert(sizeof(SDirInfo) == 20, "directory entry is 20 bytes");
