// What travels with a resource besides its body: the media types a caller
// accepts, the versions (entity tags) it holds, cache options, a byte range,
// the last modification (Unix time) and the transaction id of the last
// create request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transport/RestToolkit/CacheOptions.h"

namespace Tolvane {
namespace Qen {
namespace Rest {
namespace Toolkit {

class REST_TOOLKIT_EXPORT IResourceMetadata {
 public:
  virtual ~IResourceMetadata();
  virtual void CopyFrom(const IResourceMetadata& other) = 0;
  virtual void SetAcceptedResourceRepresentations(const std::vector<std::string>& representations) = 0;
  virtual void AddAcceptedResourceRepresentation(const std::string& representation) = 0;
  virtual const std::vector<std::string>& GetAcceptedResourceRepresentations() const = 0;
  virtual void SetSupportedVersions(const std::vector<std::string>& versions) = 0;
  virtual void AddSupportedVersion(const std::string& version) = 0;
  virtual const std::vector<std::string>& GetSupportedVersions() const = 0;
  virtual void SetCacheOptions(const CacheOptions& options) = 0;
  virtual const CacheOptions& GetCacheOptions() const = 0;
  virtual void SetLastModificationInUnixTime(int64_t seconds) = 0;
  virtual int64_t GetLastModificationInUnixTime() const = 0;
  virtual void SetByteRange(const std::string& range) = 0;
  virtual const std::string& GetByteRange() const = 0;
  virtual void SetTransactionId(const std::string& id) = 0;
  virtual const std::string& GetTransactionId() const = 0;
};

}  // namespace Toolkit
}  // namespace Rest
}  // namespace Qen
}  // namespace Tolvane
