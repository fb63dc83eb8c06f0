// The file sizes of a study (class type StudyFileSizeV1; it only reads).
// Response body, 20 bytes: i64 pixel file size, i64 meta file size, i32 SOP
// instance count, strict reads (StreamReadError when the body ends inside
// one, the values before it stored). The body must be seekable. GetStreamSize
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

class DEVIV_TOOLKIT_EXPORT RestStudyFileSizeEntity : public Rest::Toolkit::RestResource,
                                                     public Rest::Toolkit::ResourceMetadata,
                                                     public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  RestStudyFileSizeEntity();
  // Copies the fields; the copy is not wired to its own metadata and
  // streamer parts.
  RestStudyFileSizeEntity(const RestStudyFileSizeEntity& other);
  RestStudyFileSizeEntity& operator=(const RestStudyFileSizeEntity&) = delete;
  ~RestStudyFileSizeEntity() override;

  int64_t GetPixelFileSize();
  int64_t GetMetaFileSize();
  int GetSopInstanceCount();

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

 private:
  int64_t pixelFileSize_ = 0;
  int64_t metaFileSize_ = 0;
  int32_t sopInstanceCount_ = 0;
  uint32_t lastBodyLength_ = 0;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
