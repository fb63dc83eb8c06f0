// A study-authority resource whose payload is an opaque byte stream (a DICOM
// Part 10 header, an ancillary component, a presentation state, ...). It is
// REST resource, metadata and body streamer at once, wired to itself.
//
// Body, both directions: u32 length n (little-endian), then n payload bytes.
// The representations it takes are the metadata's accepted list, matched
// exactly; the Accept header is that list, duplicates included.
//
// Writing sends the held stream's bytes from its start (so a repeated send
// sends them again) and fails when fewer arrive than the length field says.
// Reading appends the body's payload
// to the held stream (an empty memory stream is made when none is held), so
// an object that is sent and then filled holds the request payload followed
// by the reply's. A length field larger than the bytes the body still holds,
// or a payload that does not arrive whole, fails the read; the bytes that did
// arrive stay appended. A response without a body is refused (false).
//
// Not copyable; one thread at a time.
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

using Rest::Toolkit::IResourceStreamer;
using Rest::Toolkit::ResourceMetadata;
using Rest::Toolkit::RestResource;
using RozadUvazirAderuvedu::TSharedPtr;
using RozadUvazirAderuvedu::Streaming::IStream;

class DEVIV_TOOLKIT_EXPORT StreamBasedResource : public RestResource,
                                                 public ResourceMetadata,
                                                 public IResourceStreamer {
 public:
  StreamBasedResource();
  StreamBasedResource(const StreamBasedResource&) = delete;
  StreamBasedResource& operator=(const StreamBasedResource&) = delete;
  ~StreamBasedResource() override;

  // Keeps the stream and takes the representation when it is accepted;
  // otherwise false, and the previous stream and representation stay.
  virtual bool SetStream(TSharedPtr<IStream> stream, const std::string& representation);
  virtual TSharedPtr<IStream> GetStream();

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

 protected:
  // For the subclasses' constructors: the class type becomes the
  // representation, and `accepted` is appended to the accepted list.
  void Configure(const std::string& classType, const std::vector<std::string>& accepted);

 private:
  TSharedPtr<IStream> stream_;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
