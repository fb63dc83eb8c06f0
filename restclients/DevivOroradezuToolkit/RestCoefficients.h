// The coefficient exchange: one object sends the held Coefficients' request
// blocks and is filled with the returned blocks (class type VexelonCoeffV1).
// Writing and reading are Coefficients' own formats. A response without a
// body is refused (false); a missing Coefficients object throws the shared
// pointer's usage error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/Coefficients.h"
#include "restclients/DevivOroradezuToolkit/ToolkitExport.h"
#include "transport/RestToolkit/IRestResource.h"
#include "transport/RestToolkit/ResourceMetadata.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

class DEVIV_TOOLKIT_EXPORT RestCoefficients : public Rest::Toolkit::RestResource,
                                              public Rest::Toolkit::ResourceMetadata,
                                              public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  RestCoefficients();
  // Shares the held value object; the copy is not wired to its own metadata
  // and streamer parts.
  RestCoefficients(const RestCoefficients& other);
  RestCoefficients& operator=(const RestCoefficients&) = delete;
  ~RestCoefficients() override;

  void SetCoefficients(TSharedPtr<Common::Coefficients> coefficients);
  TSharedPtr<Common::Coefficients> GetCoefficients();

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

 private:
  TSharedPtr<Common::Coefficients> coefficients_;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
