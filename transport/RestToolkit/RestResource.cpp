/*
 * Holds what describes one resource: its address, representation, version, metadata and streamer.
 * Address, representation and version are kept by value, and they are all that copying carries
 * over. Metadata and streamer are raw pointers that are stored and handed back but not deleted
 * here, so their owners must keep them alive while the resource is in use.
 */
#include "transport/RestToolkit/IRestResource.h"

namespace Tolvane {
namespace Qen {
namespace Rest {
namespace Toolkit {

IRestResource::~IRestResource() = default;
IAuthenticationProvider::~IAuthenticationProvider() = default;

RestResource::RestResource() = default;

// The metadata and streamer pointers are left out, so a copy does not refer to the source's
// helpers.
RestResource::RestResource(const RestResource& other)
    : IRestResource(),
      version_(other.version_),
      representation_(other.representation_),
      parsedUri_(other.parsedUri_) {}

// Reads through the interface's getters, so any implementation can be the source; it takes the
// same three values as the copy constructor.
RestResource::RestResource(const IRestResource& other)
    : version_(other.GetResourceVersion()),
      representation_(other.GetResourceRepresentation()),
      parsedUri_(other.GetParsedUri()) {}

// The target keeps the metadata and streamer it already had.
RestResource& RestResource::operator=(const RestResource& other) {
  if (this != &other) {
    version_ = other.version_;
    representation_ = other.representation_;
    parsedUri_ = other.parsedUri_;
  }
  return *this;
}

RestResource::~RestResource() = default;

void RestResource::SetParsedUri(const UriParser& uri) { parsedUri_ = uri; }
const UriParser& RestResource::GetParsedUri() const { return parsedUri_; }
void RestResource::SetResourceMetadata(IResourceMetadata* metadata) { metadata_ = metadata; }
const IResourceMetadata* RestResource::GetResourceMetadata() const { return metadata_; }
IResourceMetadata* RestResource::GetResourceMetadata() { return metadata_; }
void RestResource::SetResourceRepresentation(const std::string& representation) { representation_ = representation; }
std::string RestResource::GetResourceRepresentation() const { return representation_; }
void RestResource::SetResourceVersion(const std::string& version) { version_ = version; }
std::string RestResource::GetResourceVersion() const { return version_; }
void RestResource::SetResourceStreamer(IResourceStreamer* streamer) { streamer_ = streamer; }
IResourceStreamer* RestResource::GetResourceStreamer() const { return streamer_; }

}  // namespace Toolkit
}  // namespace Rest
}  // namespace Qen
}  // namespace Tolvane
