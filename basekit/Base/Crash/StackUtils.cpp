/*
 * Maps a study UID to its folder and checks, builds and creates such paths. generateStudyPath
 * validates the UID before it goes into a path, then joins the root, the hash folder and the UID.
 * The hash decides where existing studies are found, so changing it or the folder count would lose
 * them.
 */
#include "basekit/Base/Crash/StackUtils.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>

#include "basekit/OS/DirectoryTree.h"
#include "basekit/OS/OSFile.h"

namespace {
constexpr unsigned kHashFolders = 127;
constexpr size_t kMaxUidLength = 64;
}  // namespace

unsigned long StackUtils::pjwHash(const ACE_CString& text) {
  uint32_t h = 0;
  for (size_t i = text.length(); i > 0; --i) {
    // Bytes are taken from the last to the first and as signed, so those above 127 count as
    // negative on every platform.
    const int8_t c = static_cast<int8_t>(text[i - 1]);
    h = (h << 4) + static_cast<uint32_t>(13 * static_cast<int32_t>(c));
    const uint32_t g = h & 0xF0000000u;
    // Folds the top four bits into bits 4 to 7 and clears them, so the next shift loses nothing.
    if (g != 0) h = h ^ (g >> 24) ^ g;
  }
  return h;
}

ACE_CString StackUtils::suidToStackFolder(const ACE_CString& suid) {
  char text[16];
  // For "1.2" the hash is 176605, and modulo 127 that is 75: folder "0075".
  std::snprintf(text, sizeof text, "%04lu", pjwHash(suid) % kHashFolders);
  return ACE_CString(text);
}

void StackUtils::getStackHashFolders(std::vector<ACE_CString>& folders) {
  for (unsigned i = 0; i < kHashFolders; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "%04u", i);
    folders.emplace_back(text);
  }
}

bool StackUtils::isValidStudyUid(const ACE_CString& suid) {
  const size_t n = suid.length();
  if (n == 0 || n > kMaxUidLength) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = suid[i];
    if (c == '.') {
      // Refuses a dot at either end or after another dot, so ".." cannot occur.
      if (i == 0 || i + 1 == n || suid[i - 1] == '.') return false;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

ACE_CString StackUtils::generateStudyPath(const ACE_CString& root, const ACE_CString& suid) {
  if (!isValidStudyUid(suid)) {
    throw std::invalid_argument(std::string("StackUtils::generateStudyPath: invalid study UID ") + suid.c_str());
  }
  ACE_CString out = Calpeno::normalizePath(root, true);
  out += suidToStackFolder(suid);
  out += "/";
  out += suid;
  return out;
}

bool StackUtils::createStudyPathFolder(const ACE_CString& studyPath) {
  return Calpeno::CreateDirectoryRecursive(Calpeno::getAllButLastPathElement(studyPath)) == 0;
}

ACE_CString StackUtils::extractStackPath(const ACE_CString& path) {
  std::string lower(path.c_str(), path.length());
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t pos = lower.find("stack");
  if (pos == std::string::npos) return path;
  // Lowering byte by byte keeps positions, so pos fits the original path; 5 is the length of
  // "stack". "/data/MyStack01/1.2" gives "/data/MyStack".
  return path.substr(0, pos + 5);
}

ACE_CString StackUtils::getMetaFilePath(const ACE_CString& path) { return path + ".vqk"; }
