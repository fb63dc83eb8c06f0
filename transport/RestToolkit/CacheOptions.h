// Client cache directives that travel inside resource metadata. Nothing in
// the toolkit turns them into request headers.
#pragma once

#include <cstdint>

#include "transport/RestToolkit/RestExport.h"

namespace Tolvane {
namespace Qen {
namespace Rest {
namespace Toolkit {

class REST_TOOLKIT_EXPORT CacheOptions {
 public:
  void SetFetchFromCacheIfCachedDurationLessThan(uint32_t value) { fetchIfCachedLessThan_ = value; }
  uint32_t GetFetchFromCacheIfCachedDurationLessThan() const { return fetchIfCachedLessThan_; }
  void SetDoNotCache(bool value) { doNotCache_ = value; }
  bool GetDoNotCache() const { return doNotCache_; }
  void SetValidateCachedData(bool value) { validateCachedData_ = value; }
  bool GetValidateCachedData() const { return validateCachedData_; }
  void SetFetchFromCacheIfStaleDurationLessThan(uint32_t value) { fetchIfStaleLessThan_ = value; }
  uint32_t GetFetchFromCacheIfStaleDurationLessThan() const { return fetchIfStaleLessThan_; }
  void SetFetchOnlyIfCached(bool value) { fetchOnlyIfCached_ = value; }
  bool GetFetchOnlyIfCached() const { return fetchOnlyIfCached_; }

 private:
  uint32_t fetchIfCachedLessThan_ = 0;
  bool doNotCache_ = false;
  bool validateCachedData_ = true;
  uint32_t fetchIfStaleLessThan_ = 0;
  bool fetchOnlyIfCached_ = false;
};

}  // namespace Toolkit
}  // namespace Rest
}  // namespace Qen
}  // namespace Tolvane
