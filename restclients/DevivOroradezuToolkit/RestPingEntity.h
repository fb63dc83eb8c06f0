// The ping of the study authority (class type PingV1; it only reads).
// Response body: i32 ping value, a checked read (false when fewer than 4
// bytes arrive, the value kept); bytes after it are ignored. GetStreamSize:
// 4 for the class type or octet-stream, else -1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuToolkit/ToolkitExport.h"
#include "transport/RestToolkit/IRestResource.h"
#include "transport/RestToolkit/ResourceMetadata.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

class DEVIV_TOOLKIT_EXPORT RestPingEntity : public Rest::Toolkit::RestResource,
                                            public Rest::Toolkit::ResourceMetadata,
                                            public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  RestPingEntity();
  // Copies the fields; the copy is not wired to its own metadata and
  // streamer parts.
  RestPingEntity(const RestPingEntity& other);
  RestPingEntity& operator=(const RestPingEntity&) = delete;
  ~RestPingEntity() override;

  int GetPingValue() const;

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

 private:
  int32_t pingValue_ = 0;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
