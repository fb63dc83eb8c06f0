/*
 * Compares version texts word by word as numbers, and looks for a manifest id's version among
 * listed ones. Both functions cut their text with Words, which yields no empty word.
 */
#include "installer/TolvaneProductManager/VersionNumbers.h"

#include <cctype>
#include <cstdint>
#include <vector>

#include "installer/TolvaneProductManager/SignedManifest.h"

namespace {

// The non-empty words of the text between separators.
std::vector<std::string> Words(const std::string& text, const char* separators) {
  std::vector<std::string> words;
  size_t at = text.find_first_not_of(separators);
  while (at != std::string::npos) {
    const size_t end = text.find_first_of(separators, at);
    words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? end : text.find_first_not_of(separators, end);
  }
  return words;
}

// The word as a 32-bit atol reads it, as an unsigned 32-bit number.
uint32_t WordValue(const std::string& word) {
  size_t at = 0;
  while (at < word.size() && std::isspace(static_cast<unsigned char>(word[at]))) ++at;
  bool negative = false;
  if (at < word.size() && (word[at] == '+' || word[at] == '-')) negative = word[at++] == '-';
  int64_t value = 0;
  for (; at < word.size() && word[at] >= '0' && word[at] <= '9'; ++at) {
    value = value * 10 + (word[at] - '0');
    // Capping after each digit keeps the next multiplication far inside 64 bits. The cap,
    // 2147483648, is one past INT32_MAX, so the range checks below still end at both limits:
    // "99999999999" gives 2147483647, and with a minus sign -2147483648.
    if (value > int64_t{INT32_MAX} + 1) value = int64_t{INT32_MAX} + 1;  // stays past either end
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  // A negative value wraps: -1 becomes 4294967295.
  return static_cast<uint32_t>(static_cast<int32_t>(value));
}

}  // namespace

int CompareVersionNumberStrings(const std::string& a, const std::string& b) {
  const std::vector<std::string> wordsOfA = Words(a, ".,");
  const std::vector<std::string> wordsOfB = Words(b, ".,");
  const size_t count = wordsOfA.size() > wordsOfB.size() ? wordsOfA.size() : wordsOfB.size();
  for (size_t i = 0; i < count; ++i) {
    const uint32_t valueOfA = i < wordsOfA.size() ? WordValue(wordsOfA[i]) : 0;
    const uint32_t valueOfB = i < wordsOfB.size() ? WordValue(wordsOfB[i]) : 0;
    if (valueOfA != valueOfB) return valueOfA > valueOfB ? 1 : -1;
  }
  return 0;
}

bool IsVersionInList(const std::string& manifestId, const std::string& text) {
  std::string vendor, product, version;
  SplitVersionKey(manifestId, vendor, product, version);
  // An id without a version leaves it "", which equals no word, so the answer is false.
  for (const std::string& word : Words(text, " "))
    if (word == version) return true;
  return false;
}
