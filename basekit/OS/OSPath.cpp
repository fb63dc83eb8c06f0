// Path texts: taking paths apart and putting them together. No file-system
// access except for the executable's own path.
#include <ace/Tokenizer_T.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "basekit/OS/OSFile.h"
#include "platform/Files.h"

namespace Calpeno {
namespace {

constexpr char kSeparator = '/';

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Position of the last separator of either kind, or npos.
size_t LastSeparator(const ACE_CString& text) {
  // Counts from length down to 1 and reads text[i - 1], because an unsigned index could not run
  // below 0 to end the loop.
  for (size_t i = text.length(); i > 0; --i) {
    if (IsSeparator(text[i - 1])) return i - 1;
  }
  return ACE_CString::npos;
}

size_t FirstSeparator(const ACE_CString& text) {
  for (size_t i = 0; i < text.length(); ++i) {
    if (IsSeparator(text[i])) return i;
  }
  return ACE_CString::npos;
}

// Removes a single separator, so "a/b/" gives "a/b" while "a//" still ends in one.
ACE_CString DropOneTrailingSeparator(const ACE_CString& text) {
  if (!text.empty() && IsSeparator(text[text.length() - 1])) return text.substr(0, text.length() - 1);
  return text;
}

}  // namespace

ACE_CString normalizePath(const ACE_CString& path, bool trailingSeparator) {
  // An empty path must leave here, since the last-character test below would index before its
  // start.
  if (path.empty()) return path;
  ACE_CString out(path);
  for (size_t i = 0; i < out.length(); ++i) {
    if (out[i] == '\\') out[i] = kSeparator;
  }
  if (trailingSeparator && out[out.length() - 1] != kSeparator) out += kSeparator;
  return out;
}

ACE_CString getDriveElement(const ACE_CString& path) {
  const size_t pos = FirstSeparator(path);
  return pos == ACE_CString::npos ? path : path.substr(0, pos);
}

// "C:\dir\f" gives "dir\f"; a path that begins with a separator, or holds none, comes back whole.
ACE_CString getAllButDriveElement(const ACE_CString& path) {
  const size_t pos = FirstSeparator(path);
  if (pos == ACE_CString::npos || pos == 0) return path;
  return path.substr(pos + 1);
}

// "/a/b/" gives "/a" and "/a" gives an empty text; a lone name without a separator is answered as
// it is, not as empty.
ACE_CString getAllButLastPathElement(const ACE_CString& path) {
  if (path.empty()) return path;
  const ACE_CString trimmed = DropOneTrailingSeparator(path);
  const size_t pos = LastSeparator(trimmed);
  return pos == ACE_CString::npos ? trimmed : trimmed.substr(0, pos);
}

ACE_CString getLastPathElement(const ACE_CString& path) {
  if (path.empty()) return path;
  const ACE_CString trimmed = DropOneTrailingSeparator(normalizePath(path, false));
  const size_t pos = LastSeparator(trimmed);
  return pos == ACE_CString::npos ? trimmed : trimmed.substr(pos + 1);
}

// Answers -1 with both arguments untouched when there is no separator. "dir/" succeeds with an
// empty name.
int splitPath(ACE_CString& path, ACE_CString& name) {
  const size_t pos = LastSeparator(path);
  if (pos == ACE_CString::npos) return -1;
  // The name has to be taken before path is cut, because both come from the same text.
  name = path.substr(pos + 1);
  path = path.substr(0, pos);
  return 0;
}

// Joins with one separator at the seam: "a" and "b", or "a/" and "/b", both give "a/b". An empty
// first part adds none, so a relative second part stays relative; an empty second part gives "a/".
void concatPath(ACE_CString& out, const char* first, const char* second) {
  if (first == nullptr && second == nullptr) return;
  if (first == nullptr) {
    out = second;
    return;
  }
  out = first;
  if (second == nullptr) return;
  const bool outEnds = !out.empty() && IsSeparator(out[out.length() - 1]);
  const bool secondBegins = IsSeparator(second[0]);
  if (!outEnds && !secondBegins && !out.empty()) {
    out += kSeparator;
  } else if (outEnds && secondBegins) {
    ++second;
  }
  out += second;
}

// Cuts at the last dot of the whole text, so pass a bare name: "a.tar.gz" gives "a.tar" and
// ".profile" an empty text.
ACE_CString fileNameRemoveX(const ACE_CString& name) {
  const size_t pos = name.rfind('.');
  return pos == ACE_CString::npos ? name : name.substr(0, pos);
}

ACE_CString getFileX(const ACE_CString& name) {
  const size_t pos = name.rfind('.');
  return pos == ACE_CString::npos ? ACE_CString() : name.substr(pos + 1);
}

void PathToList(const char* path, std::list<ACE_CString>& elements) {
  if (path == nullptr) return;
  // The tokenizer writes terminators into its text, so it works on a copy that includes the
  // closing NUL.
  std::vector<char> buffer(path, path + std::strlen(path) + 1);
  ACE_Tokenizer tokenizer(buffer.data());
  tokenizer.delimiter_replace('\\', 0);
  tokenizer.delimiter_replace('/', 0);
  for (char* item = tokenizer.next(); item != nullptr; item = tokenizer.next()) {
    // Empty pieces are skipped: "/usr//lib" appends "usr" and "lib" to what the list already
    // holds.
    if (*item != '\0') elements.push_back(ACE_CString(item));
  }
}

namespace {

ACE_CString ExecutableFullPath() { return ACE_CString(Platform::ExecutablePath().c_str()); }

}  // namespace

ACE_CString GetExecutablePath(bool folderOnly) {
  const ACE_CString full = ExecutableFullPath();
  if (full.empty() || !folderOnly) return full;
  return getAllButLastPathElement(full);
}

ACE_CString GetExecutableName(bool withoutExtension) {
  ACE_CString name = getLastPathElement(ExecutableFullPath());
  if (withoutExtension) name = fileNameRemoveX(name);
  return name;
}

}  // namespace Calpeno
