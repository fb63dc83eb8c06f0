// Component size information (class type ComponentSizeInformationV1; it
// only reads). Response body, 12 bytes: u32 component size, u32 Part 10
// header size, u32 estimated Part 10 frame size, each a checked read (false
// when short, the sizes read before stay set). No object held: false.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/ComponentSizeInformation.h"
#include "restclients/DevivOroradezuToolkit/ToolkitExport.h"
#include "transport/RestToolkit/IRestResource.h"
#include "transport/RestToolkit/ResourceMetadata.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

class DEVIV_TOOLKIT_EXPORT RestComponentSizeInformation : public Rest::Toolkit::RestResource,
                                                          public Rest::Toolkit::ResourceMetadata,
                                                          public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  RestComponentSizeInformation();
  // Shares the held value object; the copy is not wired to its own metadata
  // and streamer parts.
  RestComponentSizeInformation(const RestComponentSizeInformation& other);
  RestComponentSizeInformation& operator=(const RestComponentSizeInformation&) = delete;
  ~RestComponentSizeInformation() override;

  void SetComponentSizeInformation(TSharedPtr<Common::ComponentSizeInformation> information);
  TSharedPtr<Common::ComponentSizeInformation> GetComponentSizeInformation();

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

 private:
  TSharedPtr<Common::ComponentSizeInformation> information_;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
