#include "platform/Registry.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/Log.h"
#include "platform/DurableReplace.h"
#include "platform/Files.h"

namespace Platform {

RegistryValue RegistryValue::FromString(const std::string& s, RegistryType t) {
  RegistryValue v;
  v.type = t;
  v.text = s;
  return v;
}
RegistryValue RegistryValue::FromDWord(uint32_t d) {
  RegistryValue v;
  v.type = RegistryType::DWord;
  v.dword = d;
  return v;
}
RegistryValue RegistryValue::FromQWord(uint64_t q) {
  RegistryValue v;
  v.type = RegistryType::QWord;
  v.qword = q;
  return v;
}
RegistryValue RegistryValue::FromBinary(const std::vector<uint8_t>& b) {
  RegistryValue v;
  v.type = RegistryType::Binary;
  v.binary = b;
  return v;
}
RegistryValue RegistryValue::FromMultiString(const std::vector<std::string>& m) {
  RegistryValue v;
  v.type = RegistryType::MultiString;
  v.strings = m;
  return v;
}
bool RegistryValue::operator==(const RegistryValue& o) const {
  if (type != o.type) return false;
  switch (type) {
    case RegistryType::String:
    case RegistryType::ExpandString: return text == o.text;
    case RegistryType::DWord: return dword == o.dword;
    case RegistryType::QWord: return qword == o.qword;
    case RegistryType::Binary: return binary == o.binary;
    case RegistryType::MultiString: return strings == o.strings;
  }
  return false;
}

namespace Registry {
namespace {

constexpr const char* kDefaultRoot = "/var/lib/calpeno/registry";
constexpr const char* kLockFileName = ".lock";

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool SameName(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

std::vector<std::string> SplitKey(const std::string& key) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : key) {
    if (c == '\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// A key name as a directory name: lower case, escaped as one file name (no
// "/", never "." or ".."), and never the values file's name (its dots
// escaped too).
std::string EncodeSegment(const std::string& name) {
  const std::string lower = Lower(name);
  const std::string escaped = Platform::EscapeFileName(lower);
  if (lower != kValuesFileName) return escaped;
  std::string out;
  for (char c : escaped) out += c == '.' ? std::string("%2E") : std::string(1, c);
  return out;
}

// --- where the hives live and who may write them ---------------------------
//
// The machine hive (HKLM, and HKCR beside it) lies below the root and is the
// administrator's: root makes it, or, in a root that is its owner's alone (a
// per-user installation, a test's scoped root), that owner does. A user
// writing first into a shared root (root's, or 1777) never makes it. Its
// values choose programs other users run, so nobody but the administrator
// may write it: root, and the administrators' group when there is one (see
// AdministratorsGroup), never the service group, which every user of the
// machine-wide memory budget is in. It is accepted when it is a real folder
// owned by root or by the owner of such a root, that no other account may
// write, nor any group but the administrators' or root's.
//
// The user hive (HKCU) is the user's own: a 0700 folder owned by the user in
// the user's configuration folder ($XDG_CONFIG_HOME or ~/.config, then
// "calpeno/registry"), or, in a root that is the user's alone,
// "HKEY_CURRENT_USER/<uid>" below it. Another owner or a wider mode is
// refused, never repaired.
//
// Both are checked on every open, for reading as for writing; each hive
// keeps its own lock file, so no other account can hold a user's writes.

struct Hive {
  std::string dir;  // absolute
  bool user = false;
};

// Who administers the root: its owner, when nobody else may write it.
bool RootOwner(const std::string& root, uid_t& owner) {
  struct stat st {};
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 022) != 0) return false;
  owner = st.st_uid;
  return true;
}

bool RootIsOwnAlone(const std::string& root) {
  uid_t owner = 0;
  return RootOwner(root, owner) && owner == geteuid();
}

// The group that administers the machine hive beside root: the one
// $CALPENO_ADMIN_GROUP names (default "calpeno-admin"), when it exists and
// is not the service group ($CALPENO_SERVICE_GROUP, default "calpeno").
std::optional<gid_t> AdministratorsGroup() {
  const auto lookUp = [](const char* variable, const char* fallback) -> std::optional<gid_t> {
    const char* value = std::getenv(variable);
    const std::string name = value && *value ? value : fallback;
    struct group entry {};
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return found->gr_gid;
  };
  const std::optional<gid_t> administrators = lookUp("CALPENO_ADMIN_GROUP", "calpeno-admin");
  if (!administrators || administrators == lookUp("CALPENO_SERVICE_GROUP", "calpeno")) return std::nullopt;
  return administrators;
}

// The hive a key path names, and where it lives. False when the path names
// no hive (or the user has no configuration folder).
bool ResolveHive(const std::vector<std::string>& parts, Hive& hive) {
  if (parts.empty()) return false;
  const std::string name = Lower(parts[0]);
  const std::string root = Root();
  if (name == "hkey_local_machine" || name == "hklm") {
    hive.dir = root + "/HKEY_LOCAL_MACHINE";
  } else if (name == "hkey_classes_root" || name == "hkcr") {
    hive.dir = root + "/HKEY_CLASSES_ROOT";
  } else if (name == "hkey_current_user" || name == "hkcu") {
    hive.user = true;
    if (RootIsOwnAlone(root)) {
      hive.dir = root + "/HKEY_CURRENT_USER/" + std::to_string(geteuid());
    } else {
      const std::string config = Platform::UserConfigFolder();
      if (config.empty()) {
        CALPENO_LOG(LM_ERROR, "Registry: no configuration folder for the user hive (HOME is not set)\n");
        return false;
      }
      hive.dir = config + "/calpeno/registry";
    }
  } else {
    return false;
  }
  return true;
}

// What makes an entry of the machine hive (the hive folder, a key folder or
// a values file below it) one that someone other than the administrator may
// have written or may still change, or null when it is the administrator's:
// owned by root or the store's owner (or, below the hive, by an account that
// is a member of the administrators' group now, as the group database says
// at this read: one that has left the group keeps nothing it made there),
// writable by no other account and by no group but root's or the
// administrators'.
struct MachineAdministrators {
  MachineAdministrators() : administered(RootOwner(Root(), storeOwner)), group(AdministratorsGroup()) {}
  // Whether the account `uid` is in the administrators' group: its own
  // group, or one it is listed in. Answers are kept for this one look.
  bool Administrator(uid_t uid) const {
    if (!group) return false;
    const auto known = members.find(uid);
    if (known != members.end()) return known->second;
    bool member = false;
    struct passwd account {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &account, buffer.data(), buffer.size(), &found) == 0 && found) {
      member = found->pw_gid == *group;
      const std::string name = found->pw_name;
      struct group entry {};
      struct group* administrators = nullptr;
      std::vector<char> groupBuffer(65536);
      if (!member && getgrgid_r(*group, &entry, groupBuffer.data(), groupBuffer.size(), &administrators) == 0 &&
          administrators)
        for (char** listed = administrators->gr_mem; listed && *listed && !member; ++listed)
          member = name == *listed;
    }
    members.emplace(uid, member);
    return member;
  }
  uid_t storeOwner = 0;
  bool administered = false;
  std::optional<gid_t> group;
  mutable std::map<uid_t, bool> members;
};

const char* MachineEntryFault(const struct stat& st, bool belowHive, const MachineAdministrators& who) {
  const bool administered = who.administered;
  const uid_t administrator = who.storeOwner;
  const std::optional<gid_t>& administrators = who.group;
  const bool ownersOwn = st.st_uid == 0 || (administered && st.st_uid == administrator);
  if (!ownersOwn && !(belowHive && who.Administrator(st.st_uid)))
    return belowHive ? "belongs to an account other than root, the store's owner and the members of the "
                       "administrators' group"
                     : "belongs to an account other than root or the store's owner";
  if ((st.st_mode & 002) != 0) return "is writable by every account";
  if ((st.st_mode & 020) != 0 && st.st_gid != 0 && st.st_gid != administrators)
    return "is writable by a group other than the administrators' (give it, and all below it, to root or to "
           "the group $CALPENO_ADMIN_GROUP names, default \"calpeno-admin\", which is not the service group)";
  return nullptr;
}

// The hive folder as it must be before anything in it is read or written.
// False (logged) when it is wrong; false without a word when it is missing.
bool CheckHive(const Hive& hive) {
  struct stat st {};
  if (lstat(hive.dir.c_str(), &st) != 0) {
    if (errno != ENOENT)
      CALPENO_LOG(LM_ERROR, "Registry: cannot examine %C: %C\n", hive.dir.c_str(), std::strerror(errno));
    return false;
  }
  const char* fault = nullptr;
  if (!S_ISDIR(st.st_mode)) {
    fault = "is not a folder (a link or a file in its place)";
  } else if (hive.user) {
    if (st.st_uid != geteuid()) {
      fault = "belongs to another user";
    } else if ((st.st_mode & 077) != 0) {
      fault = "is open to other users (mode must be 0700)";
    }
  } else {
    fault = MachineEntryFault(st, false, MachineAdministrators());
  }
  if (!fault) return true;
  CALPENO_LOG(LM_ERROR, "Registry: the hive %C %C; refused\n", hive.dir.c_str(), fault);
  return false;
}

// In a machine hive, every key folder from the hive down to `dir` and the
// key's values file must be the administrator's too: a folder that an older
// installation left writable by the service group would otherwise let its
// members choose what the others read. False (logged) at the first that is
// not. A user hive is closed at its top, so nothing below needs a look.
bool CheckKeyPath(const Hive& hive, const std::string& dir) {
  if (hive.user) return true;
  std::vector<std::string> entries;
  for (size_t at = dir.find('/', hive.dir.size() + 1); at != std::string::npos; at = dir.find('/', at + 1))
    entries.push_back(dir.substr(0, at));
  if (dir.size() > hive.dir.size()) entries.push_back(dir);
  entries.push_back(dir + "/" + kValuesFileName);
  const MachineAdministrators who;
  for (const std::string& entry : entries) {
    struct stat st {};
    if (lstat(entry.c_str(), &st) != 0) {
      if (errno == ENOENT) return true;  // nothing below to read
      CALPENO_LOG(LM_ERROR, "Registry: cannot examine %C: %C\n", entry.c_str(), std::strerror(errno));
      return false;
    }
    const char* fault = MachineEntryFault(st, true, who);
    if (!fault) continue;
    CALPENO_LOG(LM_ERROR, "Registry: %C %C; refused\n", entry.c_str(), fault);
    return false;
  }
  return true;
}

// The mode of a key folder made inside the hive: the user's stay private;
// the machine's are writable by the hive's group when the hive is.
mode_t KeyFolderMode(const Hive& hive) {
  if (hive.user) return 0700;
  struct stat st {};
  if (lstat(hive.dir.c_str(), &st) == 0 && (st.st_mode & 020) != 0) return 02775;
  return 0755;
}

// A directory inside a hive: made when missing; a link or anything else in
// its place is refused.
bool MakeDirectory(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode & 0777) == 0) {
    // The umask may have narrowed what the group is given.
    if ((mode & 02020) != 0 && chmod(path.c_str(), mode) != 0) {
      CALPENO_LOG(LM_ERROR, "Registry: cannot set the mode of %C: %C\n", path.c_str(), std::strerror(errno));
      return false;
    }
    return true;
  }
  if (errno != EEXIST) {
    CALPENO_LOG(LM_ERROR, "Registry: cannot create %C: %C\n", path.c_str(), std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  CALPENO_LOG(LM_ERROR, "Registry: %C is not a folder (a link or a file in its place)\n", path.c_str());
  return false;
}

// Makes each missing folder of `path` with `mode`, following links on the
// way (the administrator's or the user's own choice of where things live).
bool MakeFolders(const std::string& path, mode_t mode) {
  std::string sofar;
  std::stringstream in(path);
  std::string piece;
  while (std::getline(in, piece, '/')) {
    if (piece.empty()) continue;
    sofar += "/" + piece;
    if (mkdir(sofar.c_str(), mode) == 0 || errno == EEXIST) continue;
    CALPENO_LOG(LM_ERROR, "Registry: cannot create %C: %C\n", sofar.c_str(), std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  CALPENO_LOG(LM_ERROR, "Registry: %C is not a folder\n", path.c_str());
  return false;
}

// The root and the folders above it are the administrator's choice: links
// among them are followed (/var/run is one on Debian). Only what lies below
// the root must be a real folder.
bool MakeRoot(const std::string& root) { return MakeFolders(root, 0755); }

bool MakeOneFolder(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return true;
  CALPENO_LOG(LM_ERROR, "Registry: cannot create %C: %C\n", path.c_str(), std::strerror(errno));
  return false;
}

// Makes the hive when missing (where this caller may) and checks it.
bool MakeHive(const Hive& hive) {
  struct stat st {};
  if (lstat(hive.dir.c_str(), &st) == 0 || errno != ENOENT) return CheckHive(hive);
  const std::string root = Root();
  if (hive.user) {
    const std::string parent = hive.dir.substr(0, hive.dir.rfind('/'));
    if (!MakeFolders(parent, RootIsOwnAlone(root) ? 0755 : 0700)) return false;
    return MakeOneFolder(hive.dir, 0700) && CheckHive(hive);
  }
  if (geteuid() == 0) {
    if (!MakeRoot(root)) return false;
    if (mkdir(hive.dir.c_str(), 0755) == 0) {
      // Root's, and the administrators' group's when there is one.
      const std::optional<gid_t> administrators = AdministratorsGroup();
      if (chown(hive.dir.c_str(), 0, administrators.value_or(0)) != 0 ||
          chmod(hive.dir.c_str(), administrators ? 02775 : 0755) != 0) {
        CALPENO_LOG(LM_ERROR, "Registry: cannot hand %C to the administrators: %C\n", hive.dir.c_str(),
                    std::strerror(errno));
        return false;
      }
    } else if (errno != EEXIST) {
      CALPENO_LOG(LM_ERROR, "Registry: cannot create %C: %C\n", hive.dir.c_str(), std::strerror(errno));
      return false;
    }
    return CheckHive(hive);
  }
  // A root nobody has made yet is made by whoever may: it is then theirs.
  struct stat rootStat {};
  if (stat(root.c_str(), &rootStat) != 0 && errno == ENOENT && !MakeRoot(root)) return false;
  if (!RootIsOwnAlone(root)) {
    CALPENO_LOG(LM_ERROR,
                "Registry: the machine hive %C does not exist; in a shared store only root or the installer "
                "makes it\n",
                hive.dir.c_str());
    return false;
  }
  return MakeOneFolder(hive.dir, 0755) && CheckHive(hive);
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Serialises writers across threads and processes: an flock on the hive's
// lock file, taken through a descriptor of our own (read-only is enough for
// flock, so every writer the hive admits may open it).
class WriteLock {
 public:
  explicit WriteLock(const Hive& hive) {
    const std::string path = hive.dir + "/" + kLockFileName;
    fd_ = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, hive.user ? 0600 : 0644);
    if (fd_ >= 0 && flock(fd_, LOCK_EX) != 0) {
      close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) CALPENO_LOG(LM_ERROR, "Registry: cannot lock %C: %C\n", path.c_str(), std::strerror(errno));
  }
  ~WriteLock() {
    if (fd_ >= 0) close(fd_);  // closing drops the lock
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// --- the values file -------------------------------------------------------
//
//   key<TAB><key name as created>
//   value<TAB><name><TAB><type><TAB><data>
//
// Names and texts escape backslash, tab, CR, LF and control bytes as \\, \t,
// \r, \n and \xHH. Types: sz, expand_sz, dword, qword (decimal), binary (hex),
// multi_sz (count, then each string in its own field).

std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(const std::string& s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i >= s.size()) return false;
    switch (s[i]) {
      case '\\': out += '\\'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 'x': {
        if (i + 2 >= s.size()) return false;
        const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return fields;
}

struct KeyFile {
  std::string name;
  std::vector<std::pair<std::string, RegistryValue>> values;

  RegistryValue* Find(const std::string& valueName) {
    for (auto& v : values)
      if (SameName(v.first, valueName)) return &v.second;
    return nullptr;
  }
};

const char* TypeName(RegistryType t) {
  switch (t) {
    case RegistryType::String: return "sz";
    case RegistryType::ExpandString: return "expand_sz";
    case RegistryType::Binary: return "binary";
    case RegistryType::DWord: return "dword";
    case RegistryType::MultiString: return "multi_sz";
    case RegistryType::QWord: return "qword";
  }
  return "sz";
}

std::string Serialise(const KeyFile& file) {
  std::string out = "key\t" + Escape(file.name) + "\n";
  for (const auto& [name, v] : file.values) {
    out += "value\t" + Escape(name) + "\t" + TypeName(v.type) + "\t";
    switch (v.type) {
      case RegistryType::String:
      case RegistryType::ExpandString: out += Escape(v.text); break;
      case RegistryType::DWord: out += std::to_string(v.dword); break;
      case RegistryType::QWord: out += std::to_string(v.qword); break;
      case RegistryType::Binary:
        for (uint8_t b : v.binary) {
          char buf[3];
          std::snprintf(buf, sizeof buf, "%02x", b);
          out += buf;
        }
        break;
      case RegistryType::MultiString:
        out += std::to_string(v.strings.size());
        for (const auto& s : v.strings) out += "\t" + Escape(s);
        break;
    }
    out += "\n";
  }
  return out;
}

bool ParseNumber(const std::string& text, uint64_t max, uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

bool ParseValue(const std::vector<std::string>& f, std::pair<std::string, RegistryValue>& entry) {
  if (f.size() < 4 || !Unescape(f[1], entry.first)) return false;
  RegistryValue& v = entry.second;
  const std::string& type = f[2];
  uint64_t n = 0;
  if (type == "sz" || type == "expand_sz") {
    v.type = type == "sz" ? RegistryType::String : RegistryType::ExpandString;
    return f.size() == 4 && Unescape(f[3], v.text);
  }
  if (type == "dword") {
    v.type = RegistryType::DWord;
    if (!ParseNumber(f[3], 0xFFFFFFFFu, n)) return false;
    v.dword = static_cast<uint32_t>(n);
    return f.size() == 4;
  }
  if (type == "qword") {
    v.type = RegistryType::QWord;
    if (!ParseNumber(f[3], UINT64_MAX, n)) return false;
    v.qword = n;
    return f.size() == 4;
  }
  if (type == "binary") {
    v.type = RegistryType::Binary;
    if (f.size() != 4 || f[3].size() % 2) return false;
    for (size_t i = 0; i < f[3].size(); i += 2) {
      const int hi = HexDigit(f[3][i]), lo = HexDigit(f[3][i + 1]);
      if (hi < 0 || lo < 0) return false;
      v.binary.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
  }
  if (type == "multi_sz") {
    v.type = RegistryType::MultiString;
    if (!ParseNumber(f[3], kMaxMultiStrings, n) || f.size() != 4 + n) return false;
    for (size_t i = 0; i < n; ++i) {
      std::string s;
      if (!Unescape(f[4 + i], s)) return false;
      v.strings.push_back(s);
    }
    return true;
  }
  return false;
}

// Reads a key's values file. A missing file is an empty key; a damaged line is
// logged and skipped, so one bad value never hides the others.
KeyFile ReadKeyFile(const std::string& dir) {
  KeyFile file;
  const std::string path = dir + "/" + kValuesFileName;
  std::string content;
  if (!Platform::ReadWholeFile(path, content, SIZE_MAX, false)) {
    if (errno != ENOENT)
      CALPENO_LOG(LM_ERROR, "Registry::ReadKeyFile: cannot read %C: %C\n", path.c_str(), std::strerror(errno));
    return file;
  }
  std::stringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto f = SplitTabs(line);
    if (f[0] == "key" && f.size() == 2) {
      Unescape(f[1], file.name);
      continue;
    }
    std::pair<std::string, RegistryValue> entry;
    if (f[0] == "value" && ParseValue(f, entry)) {
      if (RegistryValue* existing = file.Find(entry.first)) {
        *existing = entry.second;
      } else {
        file.values.push_back(entry);
      }
      continue;
    }
    CALPENO_LOG(LM_WARNING, "Registry::ReadKeyFile: skipping a damaged line in %C\n", path.c_str());
  }
  return file;
}

// Replaces the values file durably (platform/DurableReplace.h), after
// sweeping what writers killed in the middle left in the key's folder. Call
// with the write lock held.
bool WriteKeyFile(const std::string& dir, const KeyFile& file) {
  const std::string target = dir + "/" + kValuesFileName;
  Platform::SweepTemporaries(dir);
  if (!Platform::ReplaceFile(target, Serialise(file), 0644)) {
    CALPENO_LOG(LM_ERROR, "Registry::WriteKeyFile: cannot write %C: %C\n", target.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// The hive of `key` and the key's directory in it; false when the path
// names no hive.
bool LocateKey(const std::string& key, Hive& hive, std::string& dir) {
  const auto parts = SplitKey(key);
  if (!ResolveHive(parts, hive)) return false;
  dir = hive.dir;
  for (size_t i = 1; i < parts.size(); ++i) dir += "/" + EncodeSegment(parts[i]);
  return true;
}

// The key's directory when the key exists in a hive that passes its checks.
bool ExistingKey(const std::string& key, std::string& dir) {
  Hive hive;
  return LocateKey(key, hive, dir) && CheckHive(hive) && IsDirectory(dir) && CheckKeyPath(hive, dir);
}

// Creates the key's directories, each with a values file naming the key in
// the case it was first given. Call with the hive's write lock held.
bool CreateKeyLocked(const Hive& hive, const std::string& key) {
  const auto parts = SplitKey(key);
  const mode_t mode = KeyFolderMode(hive);
  std::string dir = hive.dir;
  for (size_t i = 1; i < parts.size(); ++i) {
    dir += "/" + EncodeSegment(parts[i]);
    if (IsDirectory(dir)) continue;
    if (!MakeDirectory(dir, mode)) return false;
    KeyFile file;
    file.name = parts[i];
    if (!WriteKeyFile(dir, file)) return false;
  }
  return true;
}

int RemoveEntry(const char* path, const struct stat*, int flag, struct FTW*) {
  return flag == FTW_DP ? rmdir(path) : unlink(path);
}

}  // namespace

std::string Root() {
  const char* root = std::getenv("CALPENO_REGISTRY_ROOT");
  std::string r = (root && *root) ? root : kDefaultRoot;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

std::string KeyDirectory(const std::string& key) {
  Hive hive;
  std::string dir;
  return LocateKey(key, hive, dir) ? dir : std::string();
}

bool KeyExists(const std::string& key) {
  std::string dir;
  return ExistingKey(key, dir);
}

bool CreateKey(const std::string& key) {
  Hive hive;
  std::string dir;
  if (!LocateKey(key, hive, dir) || !MakeHive(hive)) return false;
  WriteLock lock(hive);
  return lock.held() && CreateKeyLocked(hive, key) && CheckKeyPath(hive, dir);
}

bool DeleteKey(const std::string& key) {
  Hive hive;
  std::string dir;
  if (SplitKey(key).size() < 2 || !LocateKey(key, hive, dir) || !CheckHive(hive)) return false;  // hives stay
  WriteLock lock(hive);
  if (!lock.held() || !IsDirectory(dir)) return false;
  // FTW_PHYS: a link inside the store is removed, never followed.
  return nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

std::vector<std::string> SubKeys(const std::string& key) {
  std::vector<std::string> names;
  std::string dir;
  if (!ExistingKey(key, dir)) return names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    const std::string sub = dir + "/" + entry;
    if (!IsDirectory(sub)) continue;
    KeyFile file = ReadKeyFile(sub);
    names.push_back(file.name.empty() ? entry : file.name);
  }
  closedir(d);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return Lower(a) < Lower(b); });
  return names;
}

std::vector<std::string> ValueNames(const std::string& key) {
  std::vector<std::string> names;
  std::string dir;
  if (!ExistingKey(key, dir)) return names;
  for (const auto& v : ReadKeyFile(dir).values) names.push_back(v.first);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return Lower(a) < Lower(b); });
  return names;
}

std::optional<RegistryValue> GetValue(const std::string& key, const std::string& name) {
  std::string dir;
  if (!ExistingKey(key, dir)) return std::nullopt;
  KeyFile file = ReadKeyFile(dir);
  if (RegistryValue* v = file.Find(name)) return *v;
  return std::nullopt;
}

bool SetValue(const std::string& key, const std::string& name, const RegistryValue& value) {
  Hive hive;
  std::string dir;
  if (!LocateKey(key, hive, dir)) return false;
  if (value.type == RegistryType::MultiString && value.strings.size() > kMaxMultiStrings) {
    CALPENO_LOG(LM_ERROR, "Registry::SetValue: %C\\%C holds %u strings, more than the %u a value may hold\n",
                key.c_str(), name.c_str(), static_cast<unsigned>(value.strings.size()),
                static_cast<unsigned>(kMaxMultiStrings));
    return false;
  }
  if (!MakeHive(hive)) return false;
  WriteLock lock(hive);
  // A key whose folders no reader would take (one a former administrator
  // made, say) is refused to writers the same way, root included: a write
  // that succeeds where nobody reads it would hide the fault.
  if (!lock.held() || !CreateKeyLocked(hive, key) || !CheckKeyPath(hive, dir)) return false;
  KeyFile file = ReadKeyFile(dir);
  if (RegistryValue* existing = file.Find(name)) {
    *existing = value;
  } else {
    file.values.emplace_back(name, value);
  }
  return WriteKeyFile(dir, file);
}

bool DeleteValue(const std::string& key, const std::string& name) {
  Hive hive;
  std::string dir;
  if (!LocateKey(key, hive, dir) || !CheckHive(hive) || !IsDirectory(dir)) return false;
  WriteLock lock(hive);
  if (!lock.held() || !CheckKeyPath(hive, dir)) return false;
  KeyFile file = ReadKeyFile(dir);
  const auto before = file.values.size();
  file.values.erase(std::remove_if(file.values.begin(), file.values.end(),
                                   [&](const auto& v) { return SameName(v.first, name); }),
                    file.values.end());
  if (file.values.size() == before) return false;
  return WriteKeyFile(dir, file);
}

std::optional<std::string> GetString(const std::string& key, const std::string& name) {
  auto v = GetValue(key, name);
  if (!v || (v->type != RegistryType::String && v->type != RegistryType::ExpandString))
    return std::nullopt;
  return v->text;
}

std::optional<uint32_t> GetDWord(const std::string& key, const std::string& name) {
  auto v = GetValue(key, name);
  if (!v || v->type != RegistryType::DWord) return std::nullopt;
  return v->dword;
}

bool SetString(const std::string& key, const std::string& name, const std::string& value) {
  return SetValue(key, name, RegistryValue::FromString(value));
}

bool SetDWord(const std::string& key, const std::string& name, uint32_t value) {
  return SetValue(key, name, RegistryValue::FromDWord(value));
}

}  // namespace Registry
}  // namespace Platform
