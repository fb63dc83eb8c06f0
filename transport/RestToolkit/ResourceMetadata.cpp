/*
 * Holds the metadata values in memory and hands them out by reference. Both copy constructors and
 * the assignment go through CopyFrom, which reads the source through the interface's getters, so
 * any implementation can be the source. A field added to the class must be added there too, or
 * copies will silently lose it.
 */
#include "transport/RestToolkit/ResourceMetadata.h"

#include <algorithm>

namespace Tolvane {
namespace Qen {
namespace Rest {
namespace Toolkit {

IResourceMetadata::~IResourceMetadata() = default;

ResourceMetadata::ResourceMetadata() = default;
ResourceMetadata::ResourceMetadata(const IResourceMetadata& other) { CopyFrom(other); }
// The base has no data to copy, so it is default-constructed. During construction the virtual call
// resolves to this class's own CopyFrom, even when a derived object is being built.
ResourceMetadata::ResourceMetadata(const ResourceMetadata& other) : IResourceMetadata() { CopyFrom(other); }
ResourceMetadata& ResourceMetadata::operator=(const ResourceMetadata& other) {
  if (this != &other) CopyFrom(other);
  return *this;
}
ResourceMetadata::~ResourceMetadata() = default;

// Replaces every field rather than merging: lists already held here are overwritten, also by empty
// ones.
void ResourceMetadata::CopyFrom(const IResourceMetadata& other) {
  if (&other == this) return;
  acceptedRepresentations_ = other.GetAcceptedResourceRepresentations();
  supportedVersions_ = other.GetSupportedVersions();
  cacheOptions_ = other.GetCacheOptions();
  lastModification_ = other.GetLastModificationInUnixTime();
  byteRange_ = other.GetByteRange();
  transactionId_ = other.GetTransactionId();
}

void ResourceMetadata::SetAcceptedResourceRepresentations(const std::vector<std::string>& representations) {
  acceptedRepresentations_ = representations;
}
// Appends without looking for duplicates, so entries keep the order in which they were added.
void ResourceMetadata::AddAcceptedResourceRepresentation(const std::string& representation) {
  acceptedRepresentations_.push_back(representation);
}
const std::vector<std::string>& ResourceMetadata::GetAcceptedResourceRepresentations() const {
  return acceptedRepresentations_;
}
// The non-const overload lets the holder of a ResourceMetadata edit the list in place; through the
// interface only the const one can be reached.
std::vector<std::string>& ResourceMetadata::GetAcceptedResourceRepresentations() { return acceptedRepresentations_; }
void ResourceMetadata::SetSupportedVersions(const std::vector<std::string>& versions) { supportedVersions_ = versions; }
void ResourceMetadata::AddSupportedVersion(const std::string& version) { supportedVersions_.push_back(version); }
const std::vector<std::string>& ResourceMetadata::GetSupportedVersions() const { return supportedVersions_; }
std::vector<std::string>& ResourceMetadata::GetSupportedVersions() { return supportedVersions_; }
void ResourceMetadata::SetCacheOptions(const CacheOptions& options) { cacheOptions_ = options; }
const CacheOptions& ResourceMetadata::GetCacheOptions() const { return cacheOptions_; }
void ResourceMetadata::SetLastModificationInUnixTime(int64_t seconds) { lastModification_ = seconds; }
int64_t ResourceMetadata::GetLastModificationInUnixTime() const { return lastModification_; }
void ResourceMetadata::SetByteRange(const std::string& range) { byteRange_ = range; }
const std::string& ResourceMetadata::GetByteRange() const { return byteRange_; }
void ResourceMetadata::SetTransactionId(const std::string& id) { transactionId_ = id; }
const std::string& ResourceMetadata::GetTransactionId() const { return transactionId_; }

bool ResourceMetadata::IsResourceRepresentationAcceptable(const std::string& mediaType) const {
  return std::find(acceptedRepresentations_.begin(), acceptedRepresentations_.end(), mediaType) !=
         acceptedRepresentations_.end();
}

}  // namespace Toolkit
}  // namespace Rest
}  // namespace Qen
}  // namespace Tolvane
