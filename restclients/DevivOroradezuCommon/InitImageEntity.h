// The initialisation parameters of one image in the wavelet format: version
// and format, geometry, quantisation and transform levels, the per-level
// checksums (at most 255) and the initialisation data. Checksums and data are
// the entity's own copies. Copies copy every member. Not thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "restclients/DevivOroradezuCommon/CommonExport.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

class DEVIV_COMMON_EXPORT InitImageEntity {
 public:
  InitImageEntity() = default;
  // The seven 16-bit values are kept as unsigned; checksums and data are
  // copied when their pointers are not null.
  InitImageEntity(uint32_t version, uint32_t format, int16_t rows, int16_t cols, int16_t quantLevel,
                  int16_t quantValue, int16_t xFormLevels, int16_t partitionSize, int16_t coeffBitDepth,
                  const uint32_t* levelChecksums, uint8_t checksumCount, const unsigned char* data,
                  uint32_t dataLength);
  InitImageEntity(const InitImageEntity& other);
  InitImageEntity& operator=(const InitImageEntity& other);
  virtual ~InitImageEntity();

  virtual void SetVersion(uint32_t value);
  virtual uint32_t GetVersion() const;
  virtual void SetFormat(uint32_t value);
  virtual uint32_t GetFormat() const;
  virtual void SetRows(uint16_t value);
  virtual uint16_t GetRows() const;
  virtual void SetCols(uint16_t value);
  virtual uint16_t GetCols() const;
  virtual void SetQuantLevel(uint16_t value);
  virtual uint16_t GetQuantLevel() const;
  virtual void SetQuantValue(uint16_t value);
  virtual uint16_t GetQuantValue() const;
  virtual void SetXFormLevels(uint16_t value);
  virtual uint16_t GetXFormLevels() const;
  virtual void SetPartitionSize(uint16_t value);
  virtual uint16_t GetPartitionSize() const;
  virtual void SetCoeffBitDepth(uint16_t value);
  virtual uint16_t GetCoeffBitDepth() const;
  // A null pointer changes nothing; otherwise `count` values replace the
  // checksums.
  virtual void SetLevelChecksums(const uint32_t* checksums, uint8_t count);
  // The checksums as bytes (count x 4, host order); null when there are none.
  virtual const unsigned char* GetLevelChecksums() const;
  virtual uint8_t GetLevelChecksumSize() const;
  // A null pointer changes nothing; otherwise `length` bytes replace the data.
  virtual void SetData(const unsigned char* data, uint32_t length);
  // Null when there is no data.
  virtual const unsigned char* GetData() const;
  virtual uint32_t GetDataLength() const;

 private:
  void CopyFrom(const InitImageEntity& other);

  uint32_t version_ = 0;
  uint32_t format_ = 0;
  uint16_t rows_ = 0;
  uint16_t cols_ = 0;
  uint16_t quantLevel_ = 0;
  uint16_t quantValue_ = 0;
  uint16_t xFormLevels_ = 0;
  uint16_t partitionSize_ = 0;
  uint16_t coeffBitDepth_ = 0;
  std::vector<uint32_t> levelChecksums_;
  std::vector<unsigned char> data_;
};

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
