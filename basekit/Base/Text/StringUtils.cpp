/*
 * Edits, splits and compares ACE_CString texts; some functions change their argument in place,
 * others return a new string. Copies are taken by pointer and length rather than up to a NUL.
 * matchesWildcard translates its pattern and hands the match to a function from a separate module,
 * which is loaded at the first call and kept for later ones.
 */
#include "basekit/Base/Text/StringUtils.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "basekit/Base/Text/Internals/WildcardRegex.h"
#include "platform/Log.h"
#include "platform/Modules.h"

namespace Calpeno {
namespace {

// The C classification functions are undefined for negative values other than EOF, and char may be
// signed, hence the cast here and in the functions below.
bool Space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

ACE_CString Sub(const ACE_CString& text, size_t from, size_t length) {
  return ACE_CString(text.c_str() + from, length);
}

}  // namespace

void ToUpperCase(ACE_CString& text) {
  for (size_t i = 0; i < text.length(); ++i)
    text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
}

void ToLowerCase(ACE_CString& text) {
  for (size_t i = 0; i < text.length(); ++i)
    text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
}

void EatWhitespaceL(ACE_CString& text) {
  size_t i = 0;
  while (i < text.length() && Space(text[i])) ++i;
  // Assigns only when something is cut, which saves a copy for text that is already trimmed.
  if (i) text = Sub(text, i, text.length() - i);
}

void EatWhitespaceR(ACE_CString& text) {
  size_t n = text.length();
  while (n > 0 && Space(text[n - 1])) --n;
  if (n != text.length()) text = Sub(text, 0, n);
}

void EatWhitespaceLR(ACE_CString& text) {
  // Trimming the right end first empties a text of blanks only, so the left trim then has nothing
  // to do.
  EatWhitespaceR(text);
  EatWhitespaceL(text);
}

int RemoveFromEnd(ACE_CString& text, const ACE_CString& suffix) {
  const size_t n = text.length(), s = suffix.length();
  // The length test must come first: with a suffix longer than the text, n - s would wrap around
  // to a huge offset.
  if (s > n || std::string(text.c_str() + n - s, s) != std::string(suffix.c_str(), s)) return -1;
  text = Sub(text, 0, n - s);
  return 0;
}

bool isNumeric(const ACE_CString& text) {
  for (size_t i = 0; i < text.length(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

ACE_CString intToString(int value) {
  // Room for the longest 32-bit value: "-2147483648" has 11 characters plus the NUL.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%d", value);
  return ACE_CString(buffer);
}

ACE_CString removeLeadingZeros(const ACE_CString& text) {
  size_t i = 0;
  while (i < text.length() && text[i] == '0') ++i;
  // A text of zeros only becomes empty: "007" gives "7", but "000" gives "".
  return Sub(text, i, text.length() - i);
}

ACE_CString trimLeft(const ACE_CString& text, const ACE_CString& set) {
  const std::string s(text.c_str(), text.length());
  const size_t first = s.find_first_not_of(std::string(set.c_str(), set.length()));
  return first == std::string::npos ? ACE_CString("") : Sub(text, first, s.size() - first);
}

ACE_CString trimRight(const ACE_CString& text, const ACE_CString& set) {
  const std::string s(text.c_str(), text.length());
  const size_t last = s.find_last_not_of(std::string(set.c_str(), set.length()));
  // last is an index, so the length is one more: "abxx" without "x" has last = 1 and keeps 2
  // characters.
  return last == std::string::npos ? ACE_CString("") : Sub(text, 0, last + 1);
}

ACE_CString removeNonAlphaNumerics(const ACE_CString& text) {
  std::string out;
  for (size_t i = 0; i < text.length(); ++i)
    if (std::isalnum(static_cast<unsigned char>(text[i]))) out += text[i];
  return ACE_CString(out.c_str(), out.size());
}

int splitString(const ACE_CString& text, const ACE_CString& separator,
                std::vector<ACE_CString>& pieces) {
  if (text.length() == 0) return 0;
  const std::string s(text.c_str(), text.length());
  const std::string sep(separator.c_str(), separator.length());
  size_t from = 0;
  for (;;) {
    // An empty separator is treated as not found, so the whole text becomes one piece.
    const size_t at = sep.empty() ? std::string::npos : s.find(sep, from);
    if (at == std::string::npos) {
      pieces.push_back(Sub(text, from, s.size() - from));
      break;
    }
    pieces.push_back(Sub(text, from, at - from));
    // Steps over the one-character separator. After "a^" from equals the size, and the next round
    // appends the empty last piece.
    from = at + 1;
  }
  return static_cast<int>(pieces.size());
}

namespace {

// Any function of this library: the regular expression module is looked
// for beside it.
void ThisLibrary() {}

// The module's match, loaded by the first caller; null (after logging why,
// once) when it cannot be had.
decltype(&BasekitRegexMatch) RegexMatch() {
  // A static local is initialised once, even with several threads calling. A null result is kept
  // as well, so a failed load is neither tried nor logged again.
  static const decltype(&BasekitRegexMatch) match = [] {
    std::string path, error;
    decltype(&BasekitRegexMatch) entry = nullptr;
    if (!Platform::LoadModuleEntries(reinterpret_cast<const void*>(&ThisLibrary), BASEKITREGEX_MODULE,
                                     {{"BasekitRegexMatch", entry}}, path, error)) {
      CALPENO_LOG(LM_ERROR, "matchesWildcard: cannot load the regular expression module %C: %C\n",
                  path.empty() ? BASEKITREGEX_MODULE : path.c_str(), error.c_str());
    }
    return entry;
  }();
  return match;
}

}  // namespace

bool matchesWildcard(ACE_CString text, ACE_CString pattern) {
  // "a*c" becomes "a.*c". No anchors are needed, because the module's function matches the whole
  // text.
  std::string expression;
  for (size_t i = 0; i < pattern.length(); ++i) {
    if (pattern[i] == '*')
      expression += ".*";
    else
      expression += pattern[i];
  }
  const auto match = RegexMatch();
  // Comparing with 1 makes the error result -1 count as no match.
  return match != nullptr && match(std::string(text.c_str(), text.length()), expression) == 1;
}

bool CompareStringNoCase::operator()(ACE_CString a, ACE_CString b) const {
  const size_t n = a.length() < b.length() ? a.length() : b.length();
  for (size_t i = 0; i < n; ++i) {
    const int ca = std::tolower(static_cast<unsigned char>(a[i]));
    const int cb = std::tolower(static_cast<unsigned char>(b[i]));
    // The first differing letter decides: "abc" sorts before "ABD" because 'c' < 'd'.
    if (ca != cb) return ca < cb;
  }
  // With equal beginnings the shorter text sorts first. Equal lengths give false in both
  // directions, so a map treats "Doe" and "DOE" as the same key.
  return a.length() < b.length();
}

}  // namespace Calpeno
