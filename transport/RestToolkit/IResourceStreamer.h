// A resource's body serialiser: "to stream" writes the resource into a
// request body, "from stream" reads it from a response body, each in one of
// the representations (media types) the streamer supports. The stream given
// to ReadDataFromStream is empty when the response carried no body.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transport/RestToolkit/RestExport.h"
#include "transport/RozadUvazirAderuvedu/Streaming/IStream.h"
#include "transport/RozadUvazirAderuvedu/TSharedPtr.h"

namespace Tolvane {
namespace Qen {
namespace Rest {
namespace Toolkit {

using RozadUvazirAderuvedu::TSharedPtr;
using RozadUvazirAderuvedu::Streaming::IStream;

class REST_TOOLKIT_EXPORT IResourceStreamer {
 public:
  IResourceStreamer() = default;
  IResourceStreamer(const IResourceStreamer&) = default;
  IResourceStreamer& operator=(const IResourceStreamer&) = default;
  virtual ~IResourceStreamer();
  virtual int64_t GetStreamSize(const std::string& representation) const = 0;
  virtual std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const = 0;
  virtual std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const = 0;
  virtual void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const = 0;
  virtual void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const = 0;
  virtual bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) = 0;
  virtual bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) = 0;
};

// The body streamer of requests whose body carries nothing: it writes a
// 32-bit zero and reads nothing.
class REST_TOOLKIT_EXPORT NoOpResourceStreamer : public IResourceStreamer {
 public:
  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;
};

}  // namespace Toolkit
}  // namespace Rest
}  // namespace Qen
}  // namespace Tolvane
