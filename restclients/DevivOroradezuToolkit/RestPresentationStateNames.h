// The names of a study's presentation states (class type
// PresentationStateNamesV1; its writer writes nothing and succeeds).
// Response body: i32 count n, then n names as str; a name of length 0 is
// skipped. Every field is a checked read: a short body, or a missing value
// object, is false (never an exception), and the names appended before stay.
// Names are appended to those the held object already has.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/PresentationStateNames.h"
#include "restclients/DevivOroradezuToolkit/ToolkitExport.h"
#include "transport/RestToolkit/IRestResource.h"
#include "transport/RestToolkit/ResourceMetadata.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

class DEVIV_TOOLKIT_EXPORT RestPresentationStateNames : public Rest::Toolkit::RestResource,
                                                        public Rest::Toolkit::ResourceMetadata,
                                                        public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  RestPresentationStateNames();
  // Shares the held value object; the copy is not wired to its own metadata
  // and streamer parts.
  RestPresentationStateNames(const RestPresentationStateNames& other);
  RestPresentationStateNames& operator=(const RestPresentationStateNames&) = delete;
  ~RestPresentationStateNames() override;

  void SetPresentationStateNames(TSharedPtr<Common::PresentationStateNames> names);
  TSharedPtr<Common::PresentationStateNames> GetPresentationStateNames();

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

 private:
  TSharedPtr<Common::PresentationStateNames> names_;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
