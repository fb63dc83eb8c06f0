/*
 * Keeps a document's bytes in a vector of its own, next to the CRC, compression flag, allocated
 * size and texts that describe them. These values are stored as given: setting data recomputes
 * neither the CRC nor the allocated size. The flag hasData_ tells "no data" from data of length 0;
 * SetData and CopyFrom turn it on and nothing turns it off, so an entity that once had data goes
 * on having some.
 */
#include "restclients/DevivOroradezuCommon/XmlEntity.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

IXmlEntity::~IXmlEntity() = default;

XmlEntity::XmlEntity(uint32_t crc, uint8_t isCompressed, int32_t allocatedSize, const std::string& vqkffVersion,
                     const std::string& uri, const unsigned char* data, uint32_t length)
    : crc_(crc),
      isCompressed_(isCompressed),
      allocatedSize_(static_cast<uint32_t>(allocatedSize)),
      vqkffVersion_(vqkffVersion),
      uri_(uri) {
  SetData(data, length);
}

XmlEntity::XmlEntity(const XmlEntity& other) : IXmlEntity(other) { CopyFrom(other); }

XmlEntity& XmlEntity::operator=(const XmlEntity& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}

XmlEntity::~XmlEntity() = default;

void XmlEntity::CopyFrom(const XmlEntity& other) {
  crc_ = other.crc_;
  isCompressed_ = other.isCompressed_;
  allocatedSize_ = other.allocatedSize_;
  vqkffVersion_ = other.vqkffVersion_;
  uri_ = other.uri_;
  if (other.hasData_) {
    data_ = other.data_;
    hasData_ = true;
  }
}

void XmlEntity::SetCrc(uint32_t crc) { crc_ = crc; }
uint32_t XmlEntity::GetCrc() const { return crc_; }
void XmlEntity::SetIsCompressed(uint8_t isCompressed) { isCompressed_ = isCompressed; }
uint8_t XmlEntity::GetIsCompressed() const { return isCompressed_; }
void XmlEntity::SetAllocatedSize(uint32_t size) { allocatedSize_ = size; }
uint32_t XmlEntity::GetAllocatedSize() const { return allocatedSize_; }
void XmlEntity::SetVqkffVersion(const std::string& version) { vqkffVersion_ = version; }
const std::string& XmlEntity::GetVqkffVersion() const { return vqkffVersion_; }
void XmlEntity::SetUri(const std::string& uri) { uri_ = uri; }
const std::string& XmlEntity::GetUri() const { return uri_; }

// The bytes are copied, so the caller may free its buffer afterwards. The pointer must not lead
// into this entity's own vector, which assign overwrites, and pointers from an earlier GetData are
// no longer valid.
void XmlEntity::SetData(const unsigned char* data, uint32_t length) {
  if (!data) return;
  data_.assign(data, data + length);
  hasData_ = true;
}

// After a set with length 0 the flag is on, yet data() of an empty vector may still be null, so
// callers go by the length.
const unsigned char* XmlEntity::GetData() const { return hasData_ ? data_.data() : nullptr; }
uint32_t XmlEntity::GetDataLength() const { return static_cast<uint32_t>(data_.size()); }

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
