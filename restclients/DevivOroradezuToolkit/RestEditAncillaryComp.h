// An edit of the ancillary component (class type AncillaryComponentV1):
// sends one XML entity, reads nothing. Request body: u32 CRC, u8 compressed
// flag, u32 allocated size, str format version, str URI, u32 data length m
// and m data bytes, from the held XmlEntity (none held: the shared pointer's
// usage error). The XML version is the caller's and not part of the body.
// A target that cannot be written, or a text too long for its count field:
// false.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/XmlEntity.h"
#include "restclients/DevivOroradezuToolkit/ToolkitExport.h"
#include "transport/RestToolkit/IRestResource.h"
#include "transport/RestToolkit/ResourceMetadata.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

class DEVIV_TOOLKIT_EXPORT RestEditAncillaryComp : public Rest::Toolkit::RestResource,
                                                   public Rest::Toolkit::ResourceMetadata,
                                                   public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  RestEditAncillaryComp();
  // Shares the held value object; the copy is not wired to its own metadata
  // and streamer parts.
  RestEditAncillaryComp(const RestEditAncillaryComp& other);
  RestEditAncillaryComp& operator=(const RestEditAncillaryComp&) = delete;
  ~RestEditAncillaryComp() override;

  void SetXmlEntity(TSharedPtr<Common::XmlEntity> entity);
  TSharedPtr<Common::XmlEntity> GetXmlEntity();
  void SetXmlVersion(const std::string& version);
  std::string GetXmlVersion();

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

 private:
  TSharedPtr<Common::XmlEntity> entity_;
  std::string xmlVersion_;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
