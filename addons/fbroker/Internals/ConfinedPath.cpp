/*
 * Turns a path's text into an open folder and a last name. The text is checked in full first, then
 * each folder is opened relative to the one before it. The last part is not opened here: it may be
 * missing or a link, and the caller reaches it through the opened folder.
 */
#include "addons/fbroker/Internals/ConfinedPath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "addons/fbroker/SFileIO.h"

namespace FileBroker {

namespace {

const char* const kUserFolders[] = {"Temp", "Local Cache", "MachinePref", "My YmediaExport"};

bool IsPlainName(const std::string& part) { return !part.empty() && part != "." && part != ".."; }

int OpenFolder(int at, const std::string& name) {
  return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

ConfinedPath::~ConfinedPath() {
  if (folder_ >= 0) ::close(folder_);
}

bool ConfinedPath::Resolve(const std::string& path, bool createFolders, mode_t folderMode) {
  const std::string base = SFileIO::UserBase();
  // A NUL would end the name at c_str(), so the name opened would not be the name checked.
  if (base.empty() || base[0] != '/' || path.find('\0') != std::string::npos) return false;
  const std::string product = SFileIO().userProductFolder;  // "/Tavio/4.4"
  // The closing slash keeps "/Tavio/4.40/Temp" from matching "/Tavio/4.4".
  const std::string prefix = base + product + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  const std::vector<std::string> below = SplitPathParts(path.substr(prefix.size()));
  for (const std::string& part : below)
    if (!IsPlainName(part)) return false;
  bool known = false;
  for (const char* folder : kUserFolders) known = known || below.front() == folder;
  if (!known) return false;

  // The user's data folder is the user's own choice and may be reached
  // through links; from there on nothing is.
  std::vector<std::string> walk = SplitPathParts(product.substr(1));
  // For "Temp/job/a.dcm" below the product folder, walk becomes Tavio, 4.4, Temp, job and a.dcm is
  // left for name_. Entries 0 and 1 are never created.
  walk.insert(walk.end(), below.begin(), below.end() - 1);
  int folder = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; folder >= 0 && i < walk.size(); ++i) {
    int next = OpenFolder(folder, walk[i]);
    // Only below the user-side folder: the product folders are the layout's.
    if (next < 0 && errno == ENOENT && createFolders && i >= 2 &&
        ::mkdirat(folder, walk[i].c_str(), folderMode) == 0)
      next = OpenFolder(folder, walk[i]);
    ::close(folder);
    folder = next;
  }
  if (folder < 0) return false;
  // Reached only on success: a failed call keeps the folder and name of an earlier one.
  if (folder_ >= 0) ::close(folder_);
  folder_ = folder;
  name_ = below.back();
  return true;
}

std::vector<std::string> SplitPathParts(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

}  // namespace FileBroker
