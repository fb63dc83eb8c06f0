// The body streamer of every job-service call: it holds one text, writes it
// as the request body and reads a response body back into it. The job
// service's bodies are UTF-8 XML and the text's bytes cross unchanged both
// ways; a received body ends at its first zero byte. A response without a
// body reads as the empty text; one over 64 MiB is refused (false, text
// empty). The streamer also
// knows the seventeen media types of the job service and prefers the first
// offered one among them.
//
// A streamer belongs to one call. The media-type table is built once,
// thread-safely, on first use, so streamers on several threads may ask for
// it at once.
#pragma once

#include <string>
#include <vector>

#include "restclients/JobServiceToolkit/JobRecords.h"
#include "transport/RestToolkit/IResourceStreamer.h"

namespace Tolvane {
namespace Qen {
namespace JobService {
namespace Toolkit {

class JOBSERVICE_TOOLKIT_EXPORT JobServiceStreamer : public Rest::Toolkit::IResourceStreamer {
 public:
  using IStream = RozadUvazirAderuvedu::Streaming::IStream;
  template <class T>
  using TSharedPtr = RozadUvazirAderuvedu::TSharedPtr<T>;

  using String = ACE_String_Base<char>;

  explicit JobServiceStreamer(const String& text = String(), const String& mediaType = String());
  // A copy takes the text, not the media type.
  JobServiceStreamer(const JobServiceStreamer& other);
  // Changes nothing in the target.
  JobServiceStreamer& operator=(const JobServiceStreamer& other);
  ~JobServiceStreamer() override;

  int64_t GetStreamSize(const std::string& representation) const override;
  std::string GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const override;
  std::string GetPreferredFromStreamRepresentation(const std::vector<std::string>& candidates) const override;
  void GetSupportedToStreamRepresentations(std::vector<std::string>& out) const override;
  void GetSupportedFromStreamRepresentations(std::vector<std::string>& out) const override;
  bool WriteDataToStream(TSharedPtr<IStream> stream, const std::string& representation) override;
  bool ReadDataFromStream(TSharedPtr<IStream> stream, const std::string& representation) override;

  // The seventeen media types, "application/vnd.tolvane.qen.<name>+xml".
  static const std::vector<std::string>& MediaTypes();

  String Text;
  String MediaType;
};

}  // namespace Toolkit
}  // namespace JobService
}  // namespace Qen
}  // namespace Tolvane
