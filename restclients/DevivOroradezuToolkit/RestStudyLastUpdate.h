// When a study was last updated (it only reads). The service answers this
// under the image-component CRC media type, which is therefore its class
// type and what it offers and reads besides octet-stream. Response body, 8
// bytes: u32 date, u32 time, checked reads (false when short, the date read
// before kept). GetStreamSize: 8 for a representation in the accepted list
// (empty unless a caller fills it), else -1.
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

class DEVIV_TOOLKIT_EXPORT RestStudyLastUpdate : public Rest::Toolkit::RestResource,
                                                 public Rest::Toolkit::ResourceMetadata,
                                                 public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  RestStudyLastUpdate();
  // Copies the fields; the copy is not wired to its own metadata and
  // streamer parts.
  RestStudyLastUpdate(const RestStudyLastUpdate& other);
  RestStudyLastUpdate& operator=(const RestStudyLastUpdate&) = delete;
  ~RestStudyLastUpdate() override;

  void SetDate(uint32_t date);
  uint32_t GetDate() const;
  void SetTime(uint32_t time);
  uint32_t GetTime() const;

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

 private:
  uint32_t date_ = 0;
  uint32_t time_ = 0;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
