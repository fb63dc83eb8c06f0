// The storage volumes of the study authority (class type SBGetVolumesV1; it
// only reads). Response body: i32 count n, then n names as str with a signed
// length, strict reads (StreamReadError when the body ends inside a field).
// The list is cleared at every read; a count of 0 or below leaves it empty.
// A negative name length is false with the names before it kept. A count
// that a seekable body cannot hold is false before the list is sized; from
// any other body the list grows only as names arrive. GetStreamSize: -1.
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

class DEVIV_TOOLKIT_EXPORT RestVolumesEntity : public Rest::Toolkit::RestResource,
                                               public Rest::Toolkit::ResourceMetadata,
                                               public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  RestVolumesEntity();
  // Copies the fields; the copy is not wired to its own metadata and
  // streamer parts.
  RestVolumesEntity(const RestVolumesEntity& other);
  RestVolumesEntity& operator=(const RestVolumesEntity&) = delete;
  ~RestVolumesEntity() override;

  std::vector<std::string>& GetVolumes();

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

 private:
  std::vector<std::string> volumes_;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
