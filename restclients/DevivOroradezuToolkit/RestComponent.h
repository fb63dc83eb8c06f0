// A study-file component fetched by name (class type ImageComponentV1; it
// only reads). Response body: u32 sent size, i32 component type, u32 used
// size, u32 allocated size (checked reads), then the data: every byte after
// the header. From a memory stream the component shares the response stream
// itself, positioned after the header (no copy); from any other stream it
// copies the rest. No Component held, or a response without a body: false.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/Component.h"
#include "restclients/DevivOroradezuToolkit/ToolkitExport.h"
#include "transport/RestToolkit/IRestResource.h"
#include "transport/RestToolkit/ResourceMetadata.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

class DEVIV_TOOLKIT_EXPORT RestComponent : public Rest::Toolkit::RestResource,
                                           public Rest::Toolkit::ResourceMetadata,
                                           public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  RestComponent();
  // Shares the held value object; the copy is not wired to its own metadata
  // and streamer parts.
  RestComponent(const RestComponent& other);
  RestComponent& operator=(const RestComponent&) = delete;
  ~RestComponent() override;

  void SetComponent(TSharedPtr<Common::Component> component);
  TSharedPtr<Common::Component> GetComponent();

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

 private:
  TSharedPtr<Common::Component> component_;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
