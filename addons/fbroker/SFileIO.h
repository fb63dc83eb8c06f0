// The folder layout of one file service: where the viewer keeps temporary
// files, its local cache, logs, preferences, exports, error dumps and crash
// archives, worked out and created when the file service is initialised
// (FileIOService::Init), plus the folder last used for saving.
//
// User-side folders lie under the user's data folder ($XDG_DATA_HOME, else
// ~/.local/share) in "Tavio/4.4"; machine-side folders under the machine
// base in "Tolvane/4.4". The machine base is the string "MachineFolder"
// under HKLM\SOFTWARE\Calpeno\FileBroker, else /var/lib/calpeno; when that
// folder does not exist the machine-side folders stay empty (they are never
// rooted anywhere else). Paths have no trailing separator. Not thread-safe:
// the owning file service is set up before other threads use it.
#pragma once

#include <sys/types.h>

#include <string>

#include "addons/fbroker/FBrokerExport.h"

class FileBrkSecurityAttributes;

class FBROKER_EXPORT SFileIO {
 public:
  SFileIO();
  virtual ~SFileIO() = default;
  SFileIO(const SFileIO&) = delete;
  SFileIO& operator=(const SFileIO&) = delete;

  // Works out every folder and creates them. False (and a cleared layout)
  // when a user-side folder cannot be worked out.
  bool Init(FileBrkSecurityAttributes* attributes);
  // Empties every folder path and the cached machine folder, clears ready
  // and forgets the attributes; the product folders and the last saved
  // folder stay. (The help viewer is the process's: FileOperations.h.)
  void Clear();

  // The machine folder (machine base + machine product folder), worked out
  // on first need; "" when the machine base cannot be found.
  const std::string& MachineFolder();

  // The user's data folder (without a trailing separator), "" when it
  // cannot be told; the user-side folders lie in it under userProductFolder.
  static std::string UserBase();

  std::string machineProductFolder;
  std::string userProductFolder;
  std::string writableFolder;
  std::string localCacheFolder;
  std::string logFolder;
  std::string machinePrefFolder;
  std::string userMachinePrefFolder;
  std::string exportFolder;
  std::string documentsFolder;
  std::string dumpFolder;
  std::string crashArchiveFolder;
  std::string machineFolder;
  bool ready = false;
  FileBrkSecurityAttributes* attributes = nullptr;
  std::string lastSavedFolder;
};
