// The study-document entity kept in memory: IXmlEntity over its own copy of
// the bytes. Copies take CRC, flag, allocated size, format version and URI,
// and the data only when the source has data (otherwise the target keeps its
// own). Not thread-safe.
#pragma once

#include <vector>

#include "restclients/DevivOroradezuCommon/IXmlEntity.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

class DEVIV_COMMON_EXPORT XmlEntity : public IXmlEntity {
 public:
  XmlEntity() = default;
  // The data is copied when the pointer is not null.
  XmlEntity(uint32_t crc, uint8_t isCompressed, int32_t allocatedSize, const std::string& vqkffVersion,
            const std::string& uri, const unsigned char* data, uint32_t length);
  XmlEntity(const XmlEntity& other);
  XmlEntity& operator=(const XmlEntity& other);
  ~XmlEntity() override;

  void SetCrc(uint32_t crc) override;
  uint32_t GetCrc() const override;
  void SetIsCompressed(uint8_t isCompressed) override;
  uint8_t GetIsCompressed() const override;
  void SetAllocatedSize(uint32_t size) override;
  uint32_t GetAllocatedSize() const override;
  void SetVqkffVersion(const std::string& version) override;
  const std::string& GetVqkffVersion() const override;
  void SetUri(const std::string& uri) override;
  const std::string& GetUri() const override;
  // A null pointer changes nothing.
  void SetData(const unsigned char* data, uint32_t length) override;
  // Null when there is no data.
  const unsigned char* GetData() const override;
  uint32_t GetDataLength() const override;

 private:
  void CopyFrom(const XmlEntity& other);

  uint32_t crc_ = 0;
  uint8_t isCompressed_ = 0;
  uint32_t allocatedSize_ = 0;
  std::string vqkffVersion_;
  std::string uri_;
  std::vector<unsigned char> data_;
  bool hasData_ = false;
};

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
