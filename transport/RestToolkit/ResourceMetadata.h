// The toolkit's resource metadata: plain values behind IResourceMetadata.
#pragma once

#include "transport/RestToolkit/IResourceMetadata.h"

namespace Tolvane {
namespace Qen {
namespace Rest {
namespace Toolkit {

// Keeps the lists, cache options, time, byte range and transaction id as its own members, with no
// pointer back to the metadata they came from. RestResource holds metadata by raw pointer, so an
// object of this class must stay alive while a resource refers to it.
class REST_TOOLKIT_EXPORT ResourceMetadata : public IResourceMetadata {
 public:
  ResourceMetadata();
  // Takes any implementation of the interface. The language does not count this as a copy
  // constructor, so one for the class itself stands beside it.
  explicit ResourceMetadata(const IResourceMetadata& other);
  ResourceMetadata(const ResourceMetadata& other);
  ResourceMetadata& operator=(const ResourceMetadata& other);
  ~ResourceMetadata() override;

  void CopyFrom(const IResourceMetadata& other) override;
  void SetAcceptedResourceRepresentations(const std::vector<std::string>& representations) override;
  void AddAcceptedResourceRepresentation(const std::string& representation) override;
  const std::vector<std::string>& GetAcceptedResourceRepresentations() const override;
  void SetSupportedVersions(const std::vector<std::string>& versions) override;
  // Order counts: adding A and then B makes a GET send "If-None-Match: A,B" and an update
  // "If-Match: A,B".
  void AddSupportedVersion(const std::string& version) override;
  const std::vector<std::string>& GetSupportedVersions() const override;
  void SetCacheOptions(const CacheOptions& options) override;
  const CacheOptions& GetCacheOptions() const override;
  void SetLastModificationInUnixTime(int64_t seconds) override;
  int64_t GetLastModificationInUnixTime() const override;
  void SetByteRange(const std::string& range) override;
  const std::string& GetByteRange() const override;
  void SetTransactionId(const std::string& id) override;
  const std::string& GetTransactionId() const override;

  // Picked over the const overload on a non-const object; the caller can edit the list through the
  // reference, without the setters.
  virtual std::vector<std::string>& GetAcceptedResourceRepresentations();
  // True when the media type equals an accepted one exactly (letter case counts).
  virtual bool IsResourceRepresentationAcceptable(const std::string& mediaType) const;
  virtual std::vector<std::string>& GetSupportedVersions();

 private:
  std::vector<std::string> acceptedRepresentations_;
  std::vector<std::string> supportedVersions_;
  CacheOptions cacheOptions_;
  // Zero until set, which reads the same as 1 January 1970.
  int64_t lastModification_ = 0;
  std::string byteRange_;
  std::string transactionId_;
};

}  // namespace Toolkit
}  // namespace Rest
}  // namespace Qen
}  // namespace Tolvane
