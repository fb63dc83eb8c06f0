// A log message for the study authority (class type LogMessageV1; one
// object sends it and is filled with the result). Request body: i32 first
// value, u32 second value, str first text, str second text. Response body:
// i32 log result, a strict read (StreamReadError when short) from a seekable
// body. A missing target throws the shared pointer's usage error; one that
// cannot be written is false. GetStreamSize: -1.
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

class DEVIV_TOOLKIT_EXPORT RestLogMessage : public Rest::Toolkit::RestResource,
                                            public Rest::Toolkit::ResourceMetadata,
                                            public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  RestLogMessage();
  RestLogMessage(int32_t firstValue, uint32_t secondValue, const std::string& firstText, const std::string& secondText);
  // Copies the fields; the copy is not wired to its own metadata and
  // streamer parts.
  RestLogMessage(const RestLogMessage& other);
  RestLogMessage& operator=(const RestLogMessage&) = delete;
  ~RestLogMessage() override;

  int GetLogResult() const;

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

 private:
  int32_t firstValue_ = 0;
  uint32_t secondValue_ = 0;
  std::string firstText_;
  std::string secondText_;
  int32_t logResult_ = 0;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
