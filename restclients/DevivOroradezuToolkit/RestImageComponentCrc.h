// The CRC of an image component (class type ImageComponentCRCV1; it only
// reads). Response body, 5 bytes: u8 CRC-enabled flag (non-zero is true),
// u32 CRC; checked reads, a flag read before a short CRC stays set.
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

class DEVIV_TOOLKIT_EXPORT RestImageComponentCrc : public Rest::Toolkit::RestResource,
                                                   public Rest::Toolkit::ResourceMetadata,
                                                   public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  RestImageComponentCrc();
  // Shares the held value object; the copy is not wired to its own metadata
  // and streamer parts.
  RestImageComponentCrc(const RestImageComponentCrc& other);
  RestImageComponentCrc& operator=(const RestImageComponentCrc&) = delete;
  ~RestImageComponentCrc() override;

  void SetCrc(uint32_t crc);
  uint32_t GetCrc() const;
  void SetIsCrcEnabled(bool enabled);
  bool GetIsCrcEnabled() const;

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

 private:
  uint32_t crc_ = 0;
  bool crcEnabled_ = false;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
