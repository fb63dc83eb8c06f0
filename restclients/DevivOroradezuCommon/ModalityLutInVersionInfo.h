// The modality LUT version blob of an image, as the study authority returns
// it: bytes with a signed 32-bit length, the object's own copy. A null
// pointer or a length of 0 or below leaves the blob empty.
#pragma once

#include <cstdint>
#include <vector>

#include "restclients/DevivOroradezuCommon/CommonExport.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

class DEVIV_COMMON_EXPORT ModalityLutInVersionInfo {
 public:
  ModalityLutInVersionInfo() = default;
  ModalityLutInVersionInfo(const unsigned char* data, int32_t length);
  ModalityLutInVersionInfo(const ModalityLutInVersionInfo&) = default;
  ModalityLutInVersionInfo& operator=(const ModalityLutInVersionInfo&) = default;
  virtual ~ModalityLutInVersionInfo();

  void SetInVersionInfo(const unsigned char* data, int32_t length);
  // The bytes (null when empty) and their length in `length`.
  const unsigned char* GetInVersionInfo(int32_t& length) const;
  int32_t GetInVersionInfoSizeInBytes() const;

 private:
  std::vector<unsigned char> blob_;
};

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
