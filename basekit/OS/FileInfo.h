// One entry of a file listing: the path (full or bare name, as the listing
// chose), the low 32 bits of the size and the creation and last-write times as
// file times (100-nanosecond ticks since 1 January 1601, UTC).
#pragma once

#include <ace/SString.h>

#include <cstdint>

#include "basekit/BasekitExport.h"

#include "basekit/Base/Times/BDateTime.h"

namespace Calpeno {

class BASEKIT_EXPORT FileInfo {
 public:
  FileInfo(const ACE_CString& path = ACE_CString(), int32_t size = 0, uint64_t creationTime = 0,
           uint64_t modifiedTime = 0);

  const ACE_CString& path() const { return path_; }
  void path(const ACE_CString& path) { path_ = path; }

  int32_t size() const { return size_; }

  uint64_t creationTime() const { return creationTime_; }
  void creationTime(uint64_t time) { creationTime_ = time; }

  uint64_t modifiedTime() const { return modifiedTime_; }
  void modifiedTime(uint64_t time) { modifiedTime_ = time; }

  // The times in local time; the default value (logged) when they have no
  // local calendar form.
  BDateTime creationLocalTime() const;
  BDateTime modifiedLocalTime() const;

 private:
  ACE_CString path_;
  int32_t size_;
  uint64_t creationTime_;
  uint64_t modifiedTime_;
};

}  // namespace Calpeno
