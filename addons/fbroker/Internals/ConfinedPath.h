// Where the broker lets a sandboxed viewer's paths reach: the viewer's own
// user-side folders ("Temp", "Local Cache", "MachinePref" and
// "My YmediaExport" in the user product folder) and what lies below them.
// A path is taken apart by its text: it must begin with the user product
// folder, and no part of it may be empty, "." or "..". It is then opened
// folder by folder from the user's data folder, refusing any link on the
// way, so that what the broker acts on is the folder it opened and not
// whatever a name points to when it acts.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "addons/fbroker/FBrokerExport.h"

namespace FileBroker {

class FBROKER_EXPORT ConfinedPath {
 public:
  ConfinedPath() = default;
  ~ConfinedPath();
  ConfinedPath(const ConfinedPath&) = delete;
  ConfinedPath& operator=(const ConfinedPath&) = delete;

  // False (with nothing opened) when the path lies elsewhere or a folder on
  // the way is a link or missing; with createFolders, missing folders below
  // the user-side folder are made with folderMode.
  bool Resolve(const std::string& path, bool createFolders = false, mode_t folderMode = 0700);

  // The opened folder that holds the last part, and that part's name.
  int Folder() const { return folder_; }
  const std::string& Name() const { return name_; }

 private:
  int folder_ = -1;
  std::string name_;
};

// The parts of a '/' path, empty ones included ("a//b" gives "a", "", "b").
std::vector<std::string> SplitPathParts(const std::string& text);

}  // namespace FileBroker
