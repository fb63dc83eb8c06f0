/*
 * Stands in where a streamer is required but there is no data to carry. It has no representations
 * of its own: it adds none to the supported lists and accepts the caller's first candidate, or
 * gives an empty string when there are none.
 */
#include "transport/RestToolkit/IResourceStreamer.h"

namespace Tolvane {
namespace Qen {
namespace Rest {
namespace Toolkit {

IResourceStreamer::~IResourceStreamer() = default;

int64_t NoOpResourceStreamer::GetStreamSize(const std::string&) const { return 0; }

std::string NoOpResourceStreamer::GetPreferredToStreamRepresentation(const std::vector<std::string>& candidates) const {
  return candidates.empty() ? std::string() : candidates.front();
}

std::string NoOpResourceStreamer::GetPreferredFromStreamRepresentation(
    const std::vector<std::string>& candidates) const {
  return candidates.empty() ? std::string() : candidates.front();
}

void NoOpResourceStreamer::GetSupportedToStreamRepresentations(std::vector<std::string>&) const {}
void NoOpResourceStreamer::GetSupportedFromStreamRepresentations(std::vector<std::string>&) const {}

bool NoOpResourceStreamer::WriteDataToStream(TSharedPtr<IStream> stream, const std::string&) {
  const unsigned char zero[4] = {0, 0, 0, 0};
  // The stream is used without a null test, so the caller must pass a real one; reading ignores
  // its stream.
  stream->Write(zero, 4, 0, 4);
  return true;
}

bool NoOpResourceStreamer::ReadDataFromStream(TSharedPtr<IStream>, const std::string&) { return true; }

}  // namespace Toolkit
}  // namespace Rest
}  // namespace Qen
}  // namespace Tolvane
