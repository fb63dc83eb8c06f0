#include "restclients/DevivOroradezuCommon/ModalityLutInVersionInfo.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

ModalityLutInVersionInfo::ModalityLutInVersionInfo(const unsigned char* data, int32_t length) {
  SetInVersionInfo(data, length);
}

ModalityLutInVersionInfo::~ModalityLutInVersionInfo() = default;

void ModalityLutInVersionInfo::SetInVersionInfo(const unsigned char* data, int32_t length) {
  blob_.clear();
  // A negative length is no blob at all, not a huge one.
  if (data && length > 0) blob_.assign(data, data + length);
}

const unsigned char* ModalityLutInVersionInfo::GetInVersionInfo(int32_t& length) const {
  length = static_cast<int32_t>(blob_.size());
  return blob_.empty() ? nullptr : blob_.data();
}

int32_t ModalityLutInVersionInfo::GetInVersionInfoSizeInBytes() const { return static_cast<int32_t>(blob_.size()); }

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
