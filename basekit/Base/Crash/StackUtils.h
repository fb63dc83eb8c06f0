// Study folders: studies are spread over 127 hash folders ("0000" to "0126")
// below a root, so a study lives in <root>/<hash of its UID>/<UID>.
#pragma once

#include <ace/SString.h>

#include <stdexcept>
#include <vector>

#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT StackUtils {
 public:
  // The hash behind the folder names (32-bit arithmetic).
  static unsigned long pjwHash(const ACE_CString& text);
  // Four decimal digits: the UID's hash modulo 127.
  static ACE_CString suidToStackFolder(const ACE_CString& suid);
  // Appends "0000" to "0126".
  static void getStackHashFolders(std::vector<ACE_CString>& folders);
  // root (normalised, '/' added) + hash folder + "/" + UID. Throws
  // std::invalid_argument for a UID that is not dot-separated digits of at
  // most 64 characters, since it would lead out of the root.
  static ACE_CString generateStudyPath(const ACE_CString& root, const ACE_CString& suid);
  // Creates every folder of the study path but its last element.
  static bool createStudyPathFolder(const ACE_CString& studyPath);
  // Old-style paths: the path up to and including its first "stack" (letter
  // case ignored); the whole path when there is none.
  static ACE_CString extractStackPath(const ACE_CString& path);
  static ACE_CString getMetaFilePath(const ACE_CString& path);
  // A UID as study folders accept it: digits in dot-separated components,
  // 1 to 64 characters.
  static bool isValidStudyUid(const ACE_CString& suid);
};
