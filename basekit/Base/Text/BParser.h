// Cutting configuration texts into lines and tokens.
#pragma once

#include <ace/SString.h>

#include <vector>

#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT BParser {
 public:
  BParser& operator=(const BParser&) { return *this; }

  static void EatWhitespaceL(ACE_CString& text);
  static void EatWhitespaceR(ACE_CString& text);
  static void EatWhitespaceLR(ACE_CString& text);

  // Replaces lines with the meaningful lines of text: empty lines and lines
  // starting with "#" are dropped, the others trimmed at both ends. Returns 1.
  static int StripOpaqueComments(const ACE_CString& text, std::vector<ACE_CString>& lines);
  // Cuts text at every separator, keeping empty pieces: 1. When the
  // separator does not occur, leaves tokens empty: 0.
  static int DeTokenize(std::vector<ACE_CString>& tokens, const char* text, char separator);
  // As DeTokenize, but a text without the separator becomes one token (0).
  static int DeTokenizeEx(std::vector<ACE_CString>& tokens, const char* text, char separator);
  // The trimmed, non-empty tokens joined with the separator. Returns 1.
  static int TrimTokens(ACE_CString& out, const char* text, char separator);
};
