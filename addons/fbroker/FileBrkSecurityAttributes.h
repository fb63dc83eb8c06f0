// What every brokered object of the file broker carries: the caller tag that
// names this library on the broker's calls, and the permission modes given
// to what the library creates.
//
// The broker trusts the operating system, not the tag: it serves callers of
// its own user only (their credentials come from the socket), and the tag
// only tells the broker's log which library called. Where the library
// creates folders and files it gives them modes that close them to other
// accounts: user folders 0700 and files 0600; machine folders are shared
// with the service group only (2770) and never open to every account.
// One instance, owned by the IOManager; the services borrow it.
#pragma once

#include <sys/types.h>

#include <string>

#include "addons/fbroker/FBrokerExport.h"

class FBROKER_EXPORT FileBrkSecurityAttributes {
 public:
  FileBrkSecurityAttributes() = default;
  virtual ~FileBrkSecurityAttributes() = default;
  FileBrkSecurityAttributes(const FileBrkSecurityAttributes&) = delete;
  FileBrkSecurityAttributes& operator=(const FileBrkSecurityAttributes&) = delete;

  // Fills the tag and the modes and marks them ready.
  void Make();
  // Empties the tag, clears the modes and the ready flag.
  void Clear();

  // The caller tag in the registry form of a GUID: 38 characters, braces,
  // groups of 8, 4, 4, 4 and 12 hexadecimal digits, the first three
  // lower-case, the last two upper-case.
  std::string callerId;
  // Mode of the user's own folders (0 = leave the mode as created).
  mode_t userFolderMode = 0;
  // Mode of files the library creates or re-creates for the user.
  mode_t userFileMode = 0;
  // Mode of the machine-side folders (logs, machine preferences, dumps).
  mode_t machineFolderMode = 0;
  bool ready = false;
};
