/*
 * Turns a mount table in the mountinfo layout into entries, one line at a time. Each line is split
 * at white space first and its fields are unescaped afterwards, so an escaped space in a path
 * cannot break a field in two. Lines that do not parse are skipped, and new entries are appended
 * to what the caller's vector already holds.
 */
#include "platform/MountTable.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace Platform {

std::string UnescapeMountField(const std::string& field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      // Three octal digits make one byte: "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. A first
      // digit of at most 3 keeps the value within 255.
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

bool ParseMountLine(const std::string& line, MountEntry& entry) {
  // id parent major:minor root mount-point options [optional fields...] - type source super-options
  std::istringstream fields(line);
  std::string device, root, mountPoint, word;
  MountEntry e;
  if (!(fields >> e.id >> e.parentId >> device >> root >> mountPoint >> e.options)) return false;
  bool separator = false;
  while (fields >> word) {
    if (word == "-") {
      separator = true;
      break;
    }
  }
  if (!separator || !(fields >> e.fsType >> e.source)) return false;
  fields >> e.superOptions;
  unsigned major = 0, minor = 0;
  char end = 0;
  // The trailing %c catches leftovers: "8:1" converts two values, "8:1x" three and is refused.
  if (std::sscanf(device.c_str(), "%u:%u%c", &major, &minor, &end) != 2) return false;
  e.major = major;
  e.minor = minor;
  e.root = UnescapeMountField(root);
  e.mountPoint = UnescapeMountField(mountPoint);
  e.source = UnescapeMountField(e.source);
  e.fsType = UnescapeMountField(e.fsType);
  entry = std::move(e);
  return true;
}

bool ReadMountTable(std::vector<MountEntry>& entries, const std::string& path) {
  errno = 0;
  std::ifstream in(path);
  if (!in) {
    if (errno == 0) errno = ENOENT;
    return false;
  }
  std::string line;
  MountEntry entry;
  while (std::getline(in, line)) {
    if (ParseMountLine(line, entry)) entries.push_back(entry);
  }
  return true;
}

}  // namespace Platform
