// A REST resource: its parsed URI, representation (the media type of its
// body), version (entity tag), and the metadata and streamer it points to
// without owning them.
#pragma once

#include <string>

#include "transport/Common/UriParser.h"
#include "transport/RestToolkit/IResourceMetadata.h"
#include "transport/RestToolkit/IResourceStreamer.h"

namespace Tolvane {
namespace Qen {
namespace Rest {
namespace Toolkit {

using Transport::Common::UriParser;

class REST_TOOLKIT_EXPORT IRestResource {
 public:
  virtual ~IRestResource();
  virtual void SetParsedUri(const UriParser& uri) = 0;
  virtual const UriParser& GetParsedUri() const = 0;
  virtual void SetResourceMetadata(IResourceMetadata* metadata) = 0;
  virtual const IResourceMetadata* GetResourceMetadata() const = 0;
  virtual IResourceMetadata* GetResourceMetadata() = 0;
  virtual void SetResourceRepresentation(const std::string& representation) = 0;
  virtual std::string GetResourceRepresentation() const = 0;
  virtual void SetResourceVersion(const std::string& version) = 0;
  virtual std::string GetResourceVersion() const = 0;
  virtual void SetResourceStreamer(IResourceStreamer* streamer) = 0;
  virtual IResourceStreamer* GetResourceStreamer() const = 0;
};

// Copies (and resources built from another one) take URI, representation
// and version only: their metadata and streamer are none.
class REST_TOOLKIT_EXPORT RestResource : public IRestResource {
 public:
  RestResource();
  RestResource(const RestResource& other);
  explicit RestResource(const IRestResource& other);
  RestResource& operator=(const RestResource& other);
  ~RestResource() override;

  void SetParsedUri(const UriParser& uri) override;
  const UriParser& GetParsedUri() const override;
  void SetResourceMetadata(IResourceMetadata* metadata) override;
  const IResourceMetadata* GetResourceMetadata() const override;
  IResourceMetadata* GetResourceMetadata() override;
  void SetResourceRepresentation(const std::string& representation) override;
  std::string GetResourceRepresentation() const override;
  void SetResourceVersion(const std::string& version) override;
  std::string GetResourceVersion() const override;
  void SetResourceStreamer(IResourceStreamer* streamer) override;
  IResourceStreamer* GetResourceStreamer() const override;

 private:
  IResourceStreamer* streamer_ = nullptr;
  std::string version_;
  std::string representation_;
  IResourceMetadata* metadata_ = nullptr;
  UriParser parsedUri_;
};

// Gives the Authorization header's value for a request to a location.
class REST_TOOLKIT_EXPORT IAuthenticationProvider {
 public:
  virtual ~IAuthenticationProvider();
  virtual std::string GetAuthorizationValue(const UriParser& location) = 0;
};

}  // namespace Toolkit
}  // namespace Rest
}  // namespace Qen
}  // namespace Tolvane
