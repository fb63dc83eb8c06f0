/*
 * Converts, compares and edits text for the transport code. The public conversions funnel through
 * AnsiToWide and WideToAnsi, which alone call the platform's code page layer, and the overloads
 * differ in where the result goes and how a poor fit is reported. The case and trim helpers change
 * the caller's string and return it, so calls can be chained.
 */
#include "transport/RozadUvazirAderuvedu/StringUtils.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cwchar>

#include "platform/CodePage.h"

namespace Tolvane {
namespace Qen {
namespace RozadUvazirAderuvedu {

namespace {

// ANSI text to wide characters through the platform's code page layer.
std::wstring AnsiToWide(const char* text) {
  std::wstring wide;
  if (!text) return wide;
  const std::u16string units = Platform::NarrowToUtf16(text, std::strlen(text), Platform::CodePageAnsi);
  wide.assign(units.begin(), units.end());  // Latin-1: one unit per byte, all below U+0100
  return wide;
}

// Wide text to the ANSI code page: one byte per wide character, characters
// the page cannot hold becoming the default character.
std::string WideToAnsi(const wchar_t* text) {
  if (!text) return std::string();
  std::u16string units;
  // The unsigned cast also catches negative values where wchar_t is signed. Each character yields
  // exactly one unit, which keeps the output at one byte per character.
  for (const wchar_t* p = text; *p; ++p)
    units.push_back(static_cast<uint32_t>(*p) > 0xFFFF ? u'\xFFFD' : static_cast<char16_t>(*p));
  return Platform::Utf16ToNarrow(units.data(), units.size(), Platform::CodePageAnsi);
}

// std::isspace is undefined for negative values, which a plain char above 0x7F can have.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

int StringUtils::Compare(const std::string& a, const std::string& b, bool exact) {
  // Stops at the first null character and promises only the sign of the result, whereas the exact
  // branch compares whole strings, embedded nulls included.
  if (!exact) return strcasecmp(a.c_str(), b.c_str());
  const int r = a.compare(b);  // char_traits<char> compares as unsigned char
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

wchar_t* StringUtils::ConvertToWide(const char* text, wchar_t* out, int outChars) {
  if (!out || outChars <= 0) return out;
  const std::wstring wide = AnsiToWide(text);
  // Text that does not fit is dropped, not cut: "abc" needs outChars of 4, and with 3 the result
  // is an empty string.
  if (wide.size() + 1 > static_cast<size_t>(outChars)) {
    out[0] = L'\0';
    return out;
  }
  std::wmemcpy(out, wide.c_str(), wide.size() + 1);
  return out;
}

std::wstring& StringUtils::ConvertToWide(const char* text, std::wstring& out) {
  out = AnsiToWide(text);
  // "abc" gives a size of 4, while null text gives a size of 0, so the two can be told apart from
  // empty text, whose size is 1.
  if (text) out.push_back(L'\0');
  return out;
}

std::wstring& StringUtils::ConvertToWide(const char* text, unsigned int, std::wstring& out) {
  return ConvertToWide(text, out);
}

std::wstring StringUtils::ConvertToWide(const std::string& text) {
  std::wstring out;
  // Passing c_str() ends the conversion at the first embedded null.
  return ConvertToWide(text.c_str(), out);
}

std::wstring StringUtils::ConvertToWide(const char* text) {
  std::wstring out;
  return ConvertToWide(text, out);
}

char* StringUtils::ConvertWide(const wchar_t* text, char* out, unsigned int outSize) {
  if (!text || !out) return nullptr;
  const std::string narrow = WideToAnsi(text);
  // Checked before copying, so out is untouched when null is returned.
  if (outSize < narrow.size() + 1) return nullptr;
  std::memcpy(out, narrow.c_str(), narrow.size() + 1);
  return out;
}

std::string& StringUtils::ConvertWide(const wchar_t* text, std::string& out) {
  out = WideToAnsi(text);
  if (text) out.push_back('\0');
  return out;
}

std::string StringUtils::ConvertWide(const wchar_t* text) {
  std::string out;
  return ConvertWide(text, out);
}

std::string& StringUtils::StringLower(std::string& text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string& StringUtils::StringUpper(std::string& text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string& StringUtils::TrimLeft(std::string& text) {
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), [](char c) { return !IsSpace(c); }));
  return text;
}

std::string& StringUtils::TrimRight(std::string& text) {
  // base() turns the reverse iterator into the position just after the last non-space: " ab  " is
  // erased from index 3, and an all-space string from index 0.
  text.erase(std::find_if(text.rbegin(), text.rend(), [](char c) { return !IsSpace(c); }).base(), text.end());
  return text;
}

std::string& StringUtils::TrimAll(std::string& text) { return TrimLeft(TrimRight(text)); }

// Adjacent delimiters yield empty tokens. Text after the last delimiter is not returned: "a,b"
// gives "a", then null with cursor still at "b", which the caller takes from there. The buffer
// must be writable.
char* StringUtils::NextToken(char*& cursor, const char* delimiters, char& found) {
  found = 0;
  if (!cursor || !delimiters) return nullptr;
  char* at = std::strpbrk(cursor, delimiters);
  if (!at) return nullptr;
  char* token = cursor;
  found = *at;
  *at = '\0';
  cursor = at + 1;
  return token;
}

bool StringUtils::IsStringInVector(const std::string& text, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace RozadUvazirAderuvedu
}  // namespace Qen
}  // namespace Tolvane
