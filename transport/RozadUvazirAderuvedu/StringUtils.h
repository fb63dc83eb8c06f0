// Static text helpers of the transport family: comparison, conversion between
// the ANSI code page (Latin-1 on this platform) and wide text, case changes,
// trimming and tokenising in place.
//
// The std::wstring and std::string results of the conversions count one
// trailing null character, as the family's callers expect.
#pragma once

#include <string>
#include <vector>

#include "transport/RozadUvazirAderuvedu/RozadExport.h"

namespace Tolvane {
namespace Qen {
namespace RozadUvazirAderuvedu {

class ROZAD_EXPORT StringUtils {
 public:
  // exact false: ignoring case; exact true: bytes as unsigned values, giving
  // -1, 0 or 1.
  static int Compare(const std::string& a, const std::string& b, bool exact);

  static wchar_t* ConvertToWide(const char* text, wchar_t* out, int outChars);
  static std::wstring& ConvertToWide(const char* text, std::wstring& out);
  static std::wstring& ConvertToWide(const char* text, unsigned int length, std::wstring& out);
  static std::wstring ConvertToWide(const std::string& text);
  static std::wstring ConvertToWide(const char* text);

  // Null when outSize is smaller than the wide text's length plus one.
  static char* ConvertWide(const wchar_t* text, char* out, unsigned int outSize);
  static std::string& ConvertWide(const wchar_t* text, std::string& out);
  static std::string ConvertWide(const wchar_t* text);

  static std::string& StringLower(std::string& text);
  static std::string& StringUpper(std::string& text);
  static std::string& TrimLeft(std::string& text);
  static std::string& TrimRight(std::string& text);
  static std::string& TrimAll(std::string& text);

  // Finds the first of `delimiters` at or after `cursor`. When found: stores
  // it in `found`, overwrites it with a terminator, moves `cursor` past it and
  // returns the token start. Otherwise `found` = 0, `cursor` stays, null.
  static char* NextToken(char*& cursor, const char* delimiters, char& found);

  static bool IsStringInVector(const std::string& text, const std::vector<std::string>& list);
};

}  // namespace RozadUvazirAderuvedu
}  // namespace Qen
}  // namespace Tolvane
