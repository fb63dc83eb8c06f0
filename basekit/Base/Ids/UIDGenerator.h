// DICOM UIDs for objects the system creates. A process sets the prefix once,
// from the organisation's root and either this machine's network adapter
// address (root.1.high.low.pid.) or two numbers of the caller's choice
// (root.2.first.second.pid.); each UID then adds the current time in seconds
// and a process-wide counter. A UID has at most 64 characters (DICOM's limit);
// a root that leaves no room is refused.
#pragma once

#include <ace/SString.h>

#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT UIDGenerator {
 public:
  // The first adapter with a non-zero 6-byte address gives high (bytes 0-2)
  // and low (bytes 3-5). Already initialised: true, the prefix stays. False
  // when no adapter qualifies or the root is too long.
  static bool InitializeMAC(const char* root);
  // Replaces any prefix. False when the root is too long.
  static bool InitializeAlternate(unsigned long first, unsigned long second, const char* root);
  static bool IsInitialized();

  // Throw std::exception when not initialised or when the UID would reach 64
  // characters ("Unable to create UID that is less than 64 characters").
  static void GenerateUID(ACE_CString& uid);
  static ACE_CString GenerateUID();
};
