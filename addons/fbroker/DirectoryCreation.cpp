#include "addons/fbroker/DirectoryCreation.h"

#include <sys/stat.h>

#include <cerrno>

#include "addons/fbroker/FileBrokerErrors.h"

namespace FileBroker {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Creates one folder and gives the mode to the folder it made (a folder
// found already there keeps its own: it may be the user's data folder or a
// system folder); the folder's own error code (183 unchanged).
int32_t CreateOne(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode ? (mode & 0777) : 0777) != 0) return ErrorFromErrno(errno);
  // The umask narrowed the mode, and mkdir does not take set-group-id.
  if (mode) ::chmod(path.c_str(), mode);
  return kErrorSuccess;
}

}  // namespace

int32_t CreateMissingAncestors(const std::string& path, mode_t mode) {
  if (path.empty()) return kErrorPathNotFound;
  size_t last = std::string::npos;
  for (size_t i = path.size(); i-- > 1;) {
    if (IsSeparator(path[i])) {
      last = i;
      break;
    }
  }
  if (last == std::string::npos) return kErrorPathNotFound;
  const std::string parent = path.substr(0, last);
  int32_t error = CreateOne(parent, mode);
  if (error == kErrorPathNotFound && CreateMissingAncestors(parent, mode) == kErrorSuccess)
    error = CreateOne(parent, mode);
  return error;
}

int32_t CreateLabelledDirectory(const std::string& path, mode_t mode) {
  if (path.empty()) return kErrorPathNotFound;
  std::string folder = path;
  if (folder.size() > 1 && IsSeparator(folder.back())) folder.pop_back();
  int32_t error = CreateOne(folder, mode);
  if (error == kErrorPathNotFound) {
    if (CreateMissingAncestors(folder, mode) == kErrorSuccess) error = CreateOne(folder, mode);
  }
  return error == kErrorAlreadyExists ? kErrorSuccess : error;
}

}  // namespace FileBroker
