/*
 * Cuts configuration text into lines and tokens and trims the pieces with the Calpeno functions
 * from StringUtils. Both tokenizers share Cut and differ in what they leave behind when the
 * separator does not occur. TrimTokens builds on DeTokenizeEx, so a text without a separator still
 * reaches it as one token. Output vectors are cleared first, so nothing of an earlier call mixes
 * in.
 */
#include "basekit/Base/Text/BParser.h"

#include <cstring>
#include <string>

#include "basekit/Base/Text/StringUtils.h"

void BParser::EatWhitespaceL(ACE_CString& text) { Calpeno::EatWhitespaceL(text); }
void BParser::EatWhitespaceR(ACE_CString& text) { Calpeno::EatWhitespaceR(text); }
void BParser::EatWhitespaceLR(ACE_CString& text) { Calpeno::EatWhitespaceLR(text); }

int BParser::StripOpaqueComments(const ACE_CString& text, std::vector<ACE_CString>& lines) {
  lines.clear();
  const std::string copy(text.c_str(), text.length());
  size_t from = 0;
  while (from <= copy.size()) {
    size_t end = copy.find('\n', from);
    if (end == std::string::npos) end = copy.size();
    // Tested before trimming: only a "#" in the very first column marks a comment.
    if (end > from && copy[from] != '#') {
      ACE_CString line(copy.c_str() + from, end - from);
      Calpeno::EatWhitespaceLR(line);
      lines.push_back(line);
    }
    from = end + 1;
  }
  return 1;
}

namespace {

void Cut(std::vector<ACE_CString>& tokens, const char* text, char separator) {
  const char* start = text;
  for (const char* p = text;; ++p) {
    if (*p == separator || *p == '\0') {
      // The piece is stored before the NUL test, so the last one is kept even when empty: "a,"
      // gives "a" and "".
      tokens.push_back(ACE_CString(start, static_cast<size_t>(p - start)));
      if (*p == '\0') break;
      start = p + 1;
    }
  }
}

}  // namespace

int BParser::DeTokenize(std::vector<ACE_CString>& tokens, const char* text, char separator) {
  tokens.clear();
  tokens.reserve(200);
  // strchr would find the terminating NUL, so a NUL separator has to be refused separately.
  if (!text || separator == '\0' || !std::strchr(text, separator)) return 0;
  Cut(tokens, text, separator);
  return 1;
}

int BParser::DeTokenizeEx(std::vector<ACE_CString>& tokens, const char* text, char separator) {
  tokens.clear();
  tokens.reserve(200);
  if (!text) return 0;
  if (separator == '\0' || !std::strchr(text, separator)) {
    tokens.push_back(ACE_CString(text));
    return 0;
  }
  Cut(tokens, text, separator);
  return 1;
}

int BParser::TrimTokens(ACE_CString& out, const char* text, char separator) {
  std::vector<ACE_CString> tokens;
  DeTokenizeEx(tokens, text, separator);
  std::string joined;
  for (ACE_CString token : tokens) {
    Calpeno::EatWhitespaceLR(token);
    if (token.length() == 0) continue;
    // joined is still empty before the first kept token, so no separator leads the result: " a ,,
    // b" becomes "a,b".
    if (!joined.empty()) joined += separator;
    joined.append(token.c_str(), token.length());
  }
  out = ACE_CString(joined.c_str(), joined.size());
  return 1;
}
