// The name of a zoom-level view's shared-memory section (and of a JPEG
// image's section), built from the study UID, the image key and the level.
// Every process builds the same name from the same three values, and two
// different triples never give the same name, so one name always means one
// image's memory.
//
// The study UID and the image key come from servers and study folders, so
// the name never carries them as they are: it is a safe file name in the
// runtime folders (platform/RuntimeFolder.h), never a path.
//   "zlv_<study UID>_<image key>_<level>"  when the UID and key hold only
//       [A-Za-z0-9.-] and the name stays within 128 bytes (readable in the
//       folder listing; '_' occurs in neither part, so the split is unique);
//   "zlvh_<64 hex digits>"  otherwise: the SHA-256 of the three values, each
//       length-prefixed, so no choice of UID or key reaches another's name.
// Either way the name holds only [A-Za-z0-9._-].
#pragma once

#include <ace/SString.h>

#include <string>

#include "soloframe/Framework/FrameworkExport.h"

class FRAMEWORK_EXPORT ZLViewName {
 public:
  static constexpr size_t kMaxReadableLength = 128;

  ZLViewName(const ACE_CString& studyUID, const ACE_CString& imageKey, int16_t level);
  const std::string& Name() const { return name_; }
  const char* c_str() const { return name_.c_str(); }

  static std::string Generate(const ACE_CString& studyUID, const ACE_CString& imageKey, int16_t level);

 private:
  std::string name_;
};
