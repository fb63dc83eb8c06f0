/*
 * Keeps the parameters, level checksums and data of one image as a self-contained value. Scalars
 * pass through plain setters and getters, while the two arrays live in vectors that are filled
 * from pointer and count and handed back as raw pointers. The array setters ignore a null pointer
 * and the array getters return null when empty, and copying has to work around that pair of rules.
 */
#include "restclients/DevivOroradezuCommon/InitImageEntity.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

InitImageEntity::InitImageEntity(uint32_t version, uint32_t format, int16_t rows, int16_t cols, int16_t quantLevel,
                                 int16_t quantValue, int16_t xFormLevels, int16_t partitionSize,
                                 int16_t coeffBitDepth, const uint32_t* levelChecksums, uint8_t checksumCount,
                                 const unsigned char* data, uint32_t dataLength)
    : version_(version),
      format_(format),
      rows_(static_cast<uint16_t>(rows)),
      cols_(static_cast<uint16_t>(cols)),
      quantLevel_(static_cast<uint16_t>(quantLevel)),
      quantValue_(static_cast<uint16_t>(quantValue)),
      xFormLevels_(static_cast<uint16_t>(xFormLevels)),
      partitionSize_(static_cast<uint16_t>(partitionSize)),
      coeffBitDepth_(static_cast<uint16_t>(coeffBitDepth)) {
  // A null pointer here leaves the vector empty, whatever the count says.
  SetLevelChecksums(levelChecksums, checksumCount);
  SetData(data, dataLength);
}

InitImageEntity::InitImageEntity(const InitImageEntity& other) { CopyFrom(other); }

InitImageEntity& InitImageEntity::operator=(const InitImageEntity& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

InitImageEntity::~InitImageEntity() = default;

void InitImageEntity::CopyFrom(const InitImageEntity& other) {
  SetVersion(other.GetVersion());
  SetFormat(other.GetFormat());
  SetRows(other.GetRows());
  SetCols(other.GetCols());
  SetQuantLevel(other.GetQuantLevel());
  SetQuantValue(other.GetQuantValue());
  SetXFormLevels(other.GetXFormLevels());
  SetPartitionSize(other.GetPartitionSize());
  SetCoeffBitDepth(other.GetCoeffBitDepth());
  // The vectors are assigned directly: an empty source returns null from its getters, and the
  // setters would ignore that null and keep the old contents of this object.
  levelChecksums_ = other.levelChecksums_;
  data_ = other.data_;
}

void InitImageEntity::SetVersion(uint32_t value) { version_ = value; }
uint32_t InitImageEntity::GetVersion() const { return version_; }
void InitImageEntity::SetFormat(uint32_t value) { format_ = value; }
uint32_t InitImageEntity::GetFormat() const { return format_; }
void InitImageEntity::SetRows(uint16_t value) { rows_ = value; }
uint16_t InitImageEntity::GetRows() const { return rows_; }
void InitImageEntity::SetCols(uint16_t value) { cols_ = value; }
uint16_t InitImageEntity::GetCols() const { return cols_; }
void InitImageEntity::SetQuantLevel(uint16_t value) { quantLevel_ = value; }
uint16_t InitImageEntity::GetQuantLevel() const { return quantLevel_; }
void InitImageEntity::SetQuantValue(uint16_t value) { quantValue_ = value; }
uint16_t InitImageEntity::GetQuantValue() const { return quantValue_; }
void InitImageEntity::SetXFormLevels(uint16_t value) { xFormLevels_ = value; }
uint16_t InitImageEntity::GetXFormLevels() const { return xFormLevels_; }
void InitImageEntity::SetPartitionSize(uint16_t value) { partitionSize_ = value; }
uint16_t InitImageEntity::GetPartitionSize() const { return partitionSize_; }
void InitImageEntity::SetCoeffBitDepth(uint16_t value) { coeffBitDepth_ = value; }
uint16_t InitImageEntity::GetCoeffBitDepth() const { return coeffBitDepth_; }

void InitImageEntity::SetLevelChecksums(const uint32_t* checksums, uint8_t count) {
  if (!checksums) return;
  // A count of 0 with a non-null pointer clears the checksums, which a null pointer does not do.
  levelChecksums_.assign(checksums, checksums + count);
}

const unsigned char* InitImageEntity::GetLevelChecksums() const {
  // The pointer refers to the vector's own storage, so it must not be used after the checksums are
  // replaced or the entity is destroyed.
  return levelChecksums_.empty() ? nullptr : reinterpret_cast<const unsigned char*>(levelChecksums_.data());
}

// Counts checksums, not bytes: for 3 checksums this returns 3 while GetLevelChecksums points at 12
// bytes. The cast loses nothing, since the setter takes at most 255.
uint8_t InitImageEntity::GetLevelChecksumSize() const { return static_cast<uint8_t>(levelChecksums_.size()); }

void InitImageEntity::SetData(const unsigned char* data, uint32_t length) {
  if (!data) return;
  // As with the checksums, length 0 with a non-null pointer empties the data, and pointers from an
  // earlier GetData become invalid.
  data_.assign(data, data + length);
}

const unsigned char* InitImageEntity::GetData() const { return data_.empty() ? nullptr : data_.data(); }
uint32_t InitImageEntity::GetDataLength() const { return static_cast<uint32_t>(data_.size()); }

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
