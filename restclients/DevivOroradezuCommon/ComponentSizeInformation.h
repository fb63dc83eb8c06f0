// The sizes of one image's component and of its DICOM Part 10 header and
// frames, as the study authority reports them. Copies copy every member.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/CommonExport.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

class DEVIV_COMMON_EXPORT ComponentSizeInformation {
 public:
  ComponentSizeInformation() = default;
  ComponentSizeInformation(const ComponentSizeInformation&) = default;
  ComponentSizeInformation& operator=(const ComponentSizeInformation&) = default;
  virtual ~ComponentSizeInformation();

  void SetSeriesUid(const std::string& uid) { seriesUid_ = uid; }
  const std::string& GetSeriesUid() const { return seriesUid_; }
  void SetImageKey(const std::string& key) { imageKey_ = key; }
  const std::string& GetImageKey() const { return imageKey_; }
  void SetComponentSizeInBytes(uint32_t size) { componentSizeInBytes_ = size; }
  uint32_t GetComponentSizeInBytes() const { return componentSizeInBytes_; }
  void SetPart10HeaderSizeInBytes(uint32_t size) { part10HeaderSizeInBytes_ = size; }
  uint32_t GetPart10HeaderSizeInBytes() const { return part10HeaderSizeInBytes_; }
  void SetPart10EstimatedFrameSizeInBytes(uint32_t size) { part10EstimatedFrameSizeInBytes_ = size; }
  uint32_t GetPart10EstimatedFrameSizeInBytes() const { return part10EstimatedFrameSizeInBytes_; }

 private:
  std::string seriesUid_;
  std::string imageKey_;
  uint32_t componentSizeInBytes_ = 0;
  uint32_t part10HeaderSizeInBytes_ = 0;
  uint32_t part10EstimatedFrameSizeInBytes_ = 0;
};

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
