#include "addons/fbroker/Internals/BrokerFileOperations.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "addons/fbroker/FileBrkSecurityAttributes.h"
#include "addons/fbroker/FileBrokerErrors.h"
#include "addons/fbroker/FileOperations.h"
#include "addons/fbroker/Internals/BrokerProtocol.h"
#include "addons/fbroker/Internals/ConfinedPath.h"
#include "addons/fbroker/SFileIO.h"
#include "basekit/Base/PayloadCodec.h"
#include "basekit/OS/SystemInfo.h"
#include "platform/Com.h"
#include "platform/FileDescriptor.h"
#include "platform/Registry.h"

namespace FileBroker {

using namespace Protocol;

namespace {

constexpr const char* kSettingsKey = "HKLM\\SOFTWARE\\Calpeno\\FileBroker";
constexpr const char* kAllowedKeysValue = "AllowedSettingKeys";
constexpr const char* kDefaultAllowedKey = "Software\\Calpeno";
constexpr const char* kHelpFoldersValue = "HelpFolders";

const int32_t kRefused = kErrorAccessDenied;

const FileBrkSecurityAttributes& Modes() {
  static const FileBrkSecurityAttributes* modes = [] {
    auto* made = new FileBrkSecurityAttributes();
    made->Make();
    return made;
  }();
  return *modes;
}

std::vector<char> Answer(uint32_t result) { return Calpeno::Payload::EncodePayload(int32_t{Platform::S_OK}, result); }

bool HasPlainParts(const std::string& key) {
  size_t start = 0;
  for (;;) {
    const size_t slash = key.find('\\', start);
    const std::string part = key.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

uint32_t CreateDirConfined(const std::string& path) {
  ConfinedPath target;
  if (!target.Resolve(path, true, Modes().userFolderMode)) return AsCode(kRefused);
  if (::mkdirat(target.Folder(), target.Name().c_str(), Modes().userFolderMode) == 0 || errno == EEXIST) return 0;
  return LastErrorCode();
}

uint32_t MoveConfined(const std::string& source, const std::string& destination) {
  ConfinedPath from, to;
  if (!from.Resolve(source) || !to.Resolve(destination)) return AsCode(kRefused);
  // Only files move: a link or a folder of the sandbox's making stays put.
  struct stat status {};
  if (::fstatat(from.Folder(), from.Name().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return LastErrorCode();
  if (!S_ISREG(status.st_mode)) return AsCode(kRefused);
  return MoveFileAt(from.Folder(), from.Name(), to.Folder(), to.Name());
}


// Whether `path` names a regular file inside the help folder `folder`:
// every part below it a plain name, no link followed on the way or at the
// end, nothing opened that could block (a pipe put there).
bool InsideHelpFolder(const std::string& folder, const std::string& path) {
  const std::string prefix = folder + "/";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  const std::vector<std::string> parts = SplitPathParts(path.substr(prefix.size()));
  for (const std::string& part : parts)
    if (part.empty() || part == "." || part == "..") return false;
  // The help folder itself is the administrator's choice and may be reached
  // through links; from there on nothing is.
  Platform::FileDescriptor at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (size_t i = 0; at.get() >= 0 && i + 1 < parts.size(); ++i)
    at = Platform::FileDescriptor(
        ::openat(at.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (at.get() < 0) return false;
  Platform::FileDescriptor file(
      ::openat(at.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  return file.get() >= 0 && ::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode);
}

// The help file a sandboxed viewer asks for, when it lies in one of the
// product's help folders; else refused. The viewer is handed the checked
// absolute path, never one read against the broker's own working folder.
uint32_t ShowHelpFileConfined(const std::string& path) {
  if (path.empty()) return 0;
  if (path[0] != '/' || path.find('\0') != std::string::npos) return AsCode(kRefused);
  for (std::string folder : HelpFolders()) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.size() > 1 && folder[0] == '/' && InsideHelpFolder(folder, path)) return ShowHelpFile(path);
  }
  return AsCode(kRefused);
}

uint32_t SetValueChecked(uint32_t root, const std::string& key, const std::string& name, uint32_t type,
                         uint32_t size, const std::string& data) {
  if (root != kCurrentUserHive || type != kDWordType || size != 4 || data.size() != 4 || !IsAllowedSettingKey(key))
    return AsCode(kRefused);
  uint32_t value = 0;
  std::memcpy(&value, data.data(), sizeof value);
  return Platform::Registry::SetDWord("HKEY_CURRENT_USER\\" + key, name, value) ? 0 : AsCode(kErrorFailure);
}

}  // namespace

std::vector<std::string> HelpFolders() {
  if (const auto configured = Platform::Registry::GetValue(kSettingsKey, kHelpFoldersValue);
      configured && configured->type == Platform::RegistryType::MultiString)
    return configured->strings;
  const std::string machine = SFileIO().MachineFolder();
  if (machine.empty()) return {};
  return {machine + "/Help"};
}

bool IsAllowedSettingKey(const std::string& key) {
  if (!HasPlainParts(key)) return false;
  std::vector<std::string> allowed = {kDefaultAllowedKey};
  if (const auto configured = Platform::Registry::GetValue(kSettingsKey, kAllowedKeysValue);
      configured && configured->type == Platform::RegistryType::MultiString)
    allowed = configured->strings;
  for (const std::string& entry : allowed) {
    if (entry.empty() || !HasPlainParts(entry) || key.size() < entry.size()) continue;
    if (::strncasecmp(key.c_str(), entry.c_str(), entry.size()) == 0 &&
        (key.size() == entry.size() || key[entry.size()] == '\\'))
      return true;
  }
  return false;
}

std::vector<char> PerformFileRequest(const FileRequest& request) {
  ConfinedPath target;
  switch (request.method) {
    case kCreateDir:
      return Answer(CreateDirConfined(request.path));
    case kMoveFile:
      return Answer(MoveConfined(request.path, request.other));
    case kReCreateFile:
      return Answer(target.Resolve(request.path)
                        ? RecreateFileAt(target.Folder(), target.Name(), Modes().userFileMode)
                        : AsCode(kRefused));
    case kDeleteDirRecursively:
      return Answer(target.Resolve(request.path) ? DeleteFolderTreeAt(target.Folder(), target.Name())
                                                 : AsCode(kRefused));
    case kIsDestinationWritable:
      return Answer(target.Resolve(request.path) && IsWritableAt(target.Folder(), target.Name())
                        ? 0
                        : AsCode(kRefused));
    case kRegistrySetValue:
      return Answer(
          SetValueChecked(request.root, request.path, request.other, request.type, request.size, request.data));
    case kGetIEVersion: {
      unsigned major = 0, minor = 0, build = 0;
      const bool known = SystemInfo().IEVersion(major, minor, build);
      return Calpeno::Payload::EncodePayload(int32_t{Platform::S_OK}, uint32_t{major}, uint32_t{minor},
                                             uint32_t{build}, known);
    }
    case kDisplayHelpFile:
      return Answer(ShowHelpFileConfined(request.path));
    default:
      return Calpeno::Payload::EncodePayload(int32_t{Platform::E_FAIL});
  }
}

}  // namespace FileBroker
