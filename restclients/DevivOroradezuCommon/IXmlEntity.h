// One XML document of a study as the study authority keeps it: its CRC,
// whether it is compressed, its allocated size, the study-file format
// version, its URI and its bytes.
#pragma once

#include <cstdint>
#include <string>

#include "restclients/DevivOroradezuCommon/CommonExport.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

class DEVIV_COMMON_EXPORT IXmlEntity {
 public:
  virtual ~IXmlEntity();

  virtual void SetCrc(uint32_t crc) = 0;
  virtual uint32_t GetCrc() const = 0;
  virtual void SetIsCompressed(uint8_t isCompressed) = 0;
  virtual uint8_t GetIsCompressed() const = 0;
  virtual void SetAllocatedSize(uint32_t size) = 0;
  virtual uint32_t GetAllocatedSize() const = 0;
  virtual void SetVqkffVersion(const std::string& version) = 0;
  virtual const std::string& GetVqkffVersion() const = 0;
  virtual void SetUri(const std::string& uri) = 0;
  virtual const std::string& GetUri() const = 0;
  virtual void SetData(const unsigned char* data, uint32_t length) = 0;
  virtual const unsigned char* GetData() const = 0;
  virtual uint32_t GetDataLength() const = 0;
};

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
