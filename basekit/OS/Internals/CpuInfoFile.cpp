/*
 * Looks up one field in a "key : value" text file, line by line, and stops at the first match.
 */
#include "basekit/OS/Internals/CpuInfoFile.h"

#include <cstring>
#include <fstream>

namespace Calpeno {
namespace Internals {

std::string CpuInfoField(const char* path, const char* key) {
  std::ifstream in(path);
  std::string line;
  const size_t keyLength = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, keyLength, key) != 0) continue;
    // For the key "model", the line "model name : X" passes the prefix test but stops at 'n'
    // instead of ':'.
    size_t at = keyLength;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at >= line.size() || line[at] != ':') continue;  // a longer key
    ++at;
    if (at < line.size() && line[at] == ' ') ++at;
    return line.substr(at);
  }
  return std::string();
}

}  // namespace Internals
}  // namespace Calpeno
