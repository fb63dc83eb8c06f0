// The modality-LUT inversion data (class type RetrieveMLUTInversionInfoV1).
// Request body: the held object's bytes, raw. Response body: u32 length n,
// then n bytes, copied into the held object; n = 0 keeps the previous data.
// A length the body cannot hold fails the read (false) before anything is
// allocated. A response without a body, or one that cannot seek: false.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/ModalityLutInVersionInfo.h"
#include "restclients/DevivOroradezuToolkit/ToolkitExport.h"
#include "transport/RestToolkit/IRestResource.h"
#include "transport/RestToolkit/ResourceMetadata.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

class DEVIV_TOOLKIT_EXPORT RestModalityLutInVersionInfo : public Rest::Toolkit::RestResource,
                                                          public Rest::Toolkit::ResourceMetadata,
                                                          public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  RestModalityLutInVersionInfo();
  // Shares the held value object; the copy is not wired to its own metadata
  // and streamer parts.
  RestModalityLutInVersionInfo(const RestModalityLutInVersionInfo& other);
  RestModalityLutInVersionInfo& operator=(const RestModalityLutInVersionInfo&) = delete;
  ~RestModalityLutInVersionInfo() override;

  void SetModalityLutInVersionInfo(TSharedPtr<Common::ModalityLutInVersionInfo> info);
  TSharedPtr<Common::ModalityLutInVersionInfo>& GetModalityLutInVersionInfo();
  const TSharedPtr<Common::ModalityLutInVersionInfo>& GetModalityLutInVersionInfo() const;

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

 private:
  TSharedPtr<Common::ModalityLutInVersionInfo> info_;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
