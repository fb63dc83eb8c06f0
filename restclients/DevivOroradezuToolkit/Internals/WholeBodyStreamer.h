// A body streamer in front of a resource's own, for resources that read
// their answer only from a seekable stream (the image entity of the component
// transfers). The REST accessor hands a GET answer over as it arrives, as a
// stream that cannot seek; this streamer first takes such a body whole into
// one memory stream of its exact size (taken in 1 MiB blocks, then copied
// once) and gives that to the resource, which then reads it straight from the
// buffer. A seekable body passes through untouched. A body longer than
// 4 GiB (no image component is) or one cut short fails the read.
#pragma once

#include <string>
#include <vector>

#include "transport/RestToolkit/IResourceStreamer.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {
namespace Internals {

class WholeBodyStreamer : public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  explicit WholeBodyStreamer(Rest::Toolkit::IResourceStreamer& inner) : inner_(inner) {}

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

  // The body of `stream` from its position to its end as one memory
  // stream; null when it does not arrive or is longer than 4 GiB.
  static TSharedPtr<IStream> Whole(IStream& stream);

 private:
  Rest::Toolkit::IResourceStreamer& inner_;
};

}  // namespace Internals
}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
