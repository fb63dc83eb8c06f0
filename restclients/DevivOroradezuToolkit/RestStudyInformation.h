// The meta file size of a study (class type StudyInformationV1; it only
// reads). Response body, 4 bytes: i32 meta file size, a strict read
// (StreamReadError when short). The body must be seekable. GetStreamSize
// answers the length of the last body read, -1 before.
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

class DEVIV_TOOLKIT_EXPORT RestStudyInformation : public Rest::Toolkit::RestResource,
                                                  public Rest::Toolkit::ResourceMetadata,
                                                  public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  RestStudyInformation();
  // Copies the fields; the copy is not wired to its own metadata and
  // streamer parts.
  RestStudyInformation(const RestStudyInformation& other);
  RestStudyInformation& operator=(const RestStudyInformation&) = delete;
  ~RestStudyInformation() override;

  int GetMetaFileSize();

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

 private:
  int32_t metaFileSize_ = 0;
  uint32_t lastBodyLength_ = 0;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
