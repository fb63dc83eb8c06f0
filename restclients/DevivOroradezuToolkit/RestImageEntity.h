// A transferred image component (class type VexelonCoeffV1; it only reads).
// Response body: u32 sent size, then the component bytes. From a memory
// stream the entity copies every remaining byte straight from the stream's
// buffer and its used size becomes their number; from any other seekable
// stream exactly sent-size bytes are read, which the body must hold (else
// false), and the entity owns its copy while its used size stays as it was.
// A response without a body, or one that cannot seek, is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/ImageEntity.h"
#include "restclients/DevivOroradezuToolkit/ToolkitExport.h"
#include "transport/RestToolkit/IRestResource.h"
#include "transport/RestToolkit/ResourceMetadata.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

class DEVIV_TOOLKIT_EXPORT RestImageEntity : public Rest::Toolkit::RestResource,
                                             public Rest::Toolkit::ResourceMetadata,
                                             public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  RestImageEntity();
  // Shares the held value object; the copy is not wired to its own metadata
  // and streamer parts.
  RestImageEntity(const RestImageEntity& other);
  RestImageEntity& operator=(const RestImageEntity&) = delete;
  ~RestImageEntity() override;

  void SetImageEntity(TSharedPtr<Common::ImageEntity> entity);
  TSharedPtr<Common::ImageEntity>& GetImageEntity();
  const TSharedPtr<Common::ImageEntity>& GetImageEntity() const;

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

 private:
  TSharedPtr<Common::ImageEntity> entity_;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
