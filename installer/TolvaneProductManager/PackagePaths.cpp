#include "installer/TolvaneProductManager/PackagePaths.h"

#include <strings.h>

#include <cstdlib>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/Files.h"
#include "platform/Process.h"

namespace {

bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// One plain path part: not empty, not "." or "..", no separator, no
// control character.
bool IsSafePathPart(const std::string& part) {
  return !part.empty() && part != "." && part != ".." && part.find_first_of("/\\") == std::string::npos &&
         !HasControlCharacter(part);
}

// The relative path's parts with "." and empty parts dropped and ".."
// taking back the part before it; false when a ".." would climb above the
// start.
bool NormaliseRelative(const std::string& relative, std::string& out) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(relative);
  while (std::getline(in, part, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  out.clear();
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  if (!relative.empty() && relative.back() == '/' && !out.empty()) out += '/';
  return true;
}

std::string Natives(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

template <class Entry>
const Entry* ChooseByPlatform(const std::vector<Entry>& entries) {
  const std::string word = GetPlatformWord();
  for (const Entry& entry : entries) {
    if (::strcasecmp(entry.platform.c_str(), word.c_str()) == 0) return &entry;
  }
  for (const Entry& entry : entries) {
    if (::strcasecmp(entry.platform.c_str(), "Any") == 0) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string GetPlatformWord() { return sizeof(void*) == 8 ? "64-bitOS" : "32-bitOS"; }

const ManifestSource* FindSourceForPlatform(const CPMSignedManifest& manifest) {
  return ChooseByPlatform(manifest.sources);
}

const PluginUrlPath* FindUrlPathForPlatform(const CPMPlugin& manifest) { return ChooseByPlatform(manifest.urlPaths); }

std::string GetEnvironmentValue(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos) return std::string();
  const char* value = std::getenv(name.c_str());
  return value ? value : std::string();
}

std::string GetLocalAppDataFolder() { return Platform::UserDataFolder(); }

std::string GetWorkFolder() {
  std::string base = GetLocalAppDataFolder();
  if (base.empty()) base = GetEnvironmentValue("TMPDIR");
  // Without either there is no work folder: "/KVX/" at the root is none.
  if (base.empty()) return std::string();
  return AppendBackslash(base) + "KVX/";
}

std::string AppendBackslash(const std::string& path) {
  return !path.empty() && path.back() == '/' ? path : path + "/";
}

std::string JoinWorkPath(const std::string& base, const std::string& relative) {
  const size_t start = relative.find_first_not_of("/\\");
  return AppendBackslash(base) + Natives(start == std::string::npos ? std::string() : relative.substr(start));
}

std::string ExpandEnvironmentReferences(const std::string& text) {
  std::string out;
  size_t pos = 0;
  // Each reference runs from a "%" to the next "/" (or the end); its name is
  // the reference without its "%". A reference is expanded only while the
  // text not yet read holds two "%", and the value put in is not read again.
  while (true) {
    const size_t first = text.find('%', pos);
    if (first == std::string::npos || text.find('%', first + 1) == std::string::npos) break;
    const size_t end = std::min(text.find('/', first), text.size());
    std::string name;
    for (size_t i = first; i < end; ++i) {
      if (text[i] != '%') name += text[i];
    }
    out.append(text, pos, first - pos);
    out += GetEnvironmentValue(name);
    pos = end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::string GetPluginLaunchPath(const CPMPlugin& manifest) {
  const PluginUrlPath* url = FindUrlPathForPlatform(manifest);
  if (!url) return std::string();
  const std::string expanded = Natives(ExpandEnvironmentReferences(url->value));
  const ManifestSource* source = FindSourceForPlatform(manifest);
  if (!source) return std::string();
  if (HasControlCharacter(expanded)) return std::string();
  if (source->executionlevel != "LUA") return expanded;

  // Per user: under the version's folder of the work folder, and nowhere
  // else.
  if (!IsSafePathPart(manifest.vendor) || !IsSafePathPart(manifest.product) ||
      (!manifest.version.empty() && !IsSafePathPart(manifest.version)))
    return std::string();
  const std::string workFolder = GetWorkFolder();
  if (workFolder.empty()) return std::string();
  std::string relative;
  if (!NormaliseRelative(expanded, relative)) return std::string();
  return AppendBackslash(JoinWorkPath(workFolder, MakeVersionKey(manifest.vendor, manifest.product, manifest.version))) +
         relative;
}

bool StartPackageManagerProgram(const std::string& folder, const std::string& parameters, int timeoutMs) {
  if (folder.empty() || folder[0] != '/' || HasControlCharacter(folder)) return false;
  Platform::ProcessSpec spec;
  spec.argv.push_back(AppendBackslash(folder) + kPackageManagerProgram);
  std::istringstream words(parameters);
  for (std::string word; words >> word;) spec.argv.push_back(word);
  spec.workingDirectory = folder;
  spec.output = Platform::ProcessSpec::Output::Discard;
  spec.timeoutMs = timeoutMs < 0 ? kPackageManagerWaitMs : timeoutMs;
  const Platform::ProcessResult result = Platform::RunProgram(spec);
  return result.started && !result.timedOut && (result.exited || result.signal != 0);
}
