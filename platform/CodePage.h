// Narrow text code pages and Unicode conversions.
//
// The system's narrow text is bytes in the machine's "ANSI" code page, and a
// few places use the "OEM" code page. On this platform both are ISO-8859-1
// (Latin-1): byte b is the character U+00b and back, so every narrow text
// survives a trip through UTF-16 or UTF-8 unchanged.
//
// Defined behaviour for text that does not fit:
//  - UTF-16 to a Latin-1 page: every 16-bit unit above U+00FF (including each
//    half of a surrogate pair) becomes the default character, one byte per
//    unit, so the narrow result always has exactly as many bytes as the input
//    has units. The caller may ask whether the default character was used.
//  - UTF-8 input that is not valid UTF-8 (a stray continuation byte, a lead
//    byte without enough continuation bytes, an overlong form, an encoded
//    surrogate, a value above U+10FFFF): each byte that cannot start a valid
//    sequence is read as U+FFFD, then reading resumes at the next byte.
//  - UTF-16 with an unpaired surrogate, written as UTF-8: the surrogate becomes
//    U+FFFD (EF BF BD).
// None of the conversions fails on its content; only an unknown code page
// number is refused, with std::invalid_argument.
#pragma once

#include <cstddef>
#include <string>

#include "platform/Export.h"

namespace Platform {

// Code page numbers as the callers pass them.
enum : unsigned {
  CodePageAnsi = 0,        // the machine's ANSI code page (Latin-1 here)
  CodePageOem = 1,         // the machine's OEM code page (Latin-1 here)
  CodePageThreadAnsi = 3,  // the calling thread's ANSI code page (Latin-1 here)
  CodePageLatin1 = 28591,
  CodePageUtf8 = 65001,
};

// The character written for text a narrow code page cannot hold.
constexpr char DefaultCharacter = '?';

// True for the code page numbers above.
PLATFORM_EXPORT bool IsKnownCodePage(unsigned codePage);

// Number of 16-bit units before the terminating 0; 0 for a null pointer.
PLATFORM_EXPORT std::size_t Utf16Length(const char16_t* text);

// Narrow text in the given code page to UTF-16.
PLATFORM_EXPORT std::u16string NarrowToUtf16(const char* text, std::size_t length,
                                             unsigned codePage);

// UTF-16 to narrow text in the given code page. usedDefault, when given, is
// set to whether any unit had to be replaced by defaultCharacter.
PLATFORM_EXPORT std::string Utf16ToNarrow(const char16_t* text, std::size_t length,
                                          unsigned codePage,
                                          char defaultCharacter = DefaultCharacter,
                                          bool* usedDefault = nullptr);

// UTF-8 to UTF-16 and back.
PLATFORM_EXPORT std::u16string Utf8ToUtf16(const char* text, std::size_t length);
PLATFORM_EXPORT std::string Utf16ToUtf8(const char16_t* text, std::size_t length);

// Narrow text in the ANSI code page to UTF-8 and back.
PLATFORM_EXPORT std::string AnsiToUtf8(const char* text, std::size_t length);
PLATFORM_EXPORT std::string Utf8ToAnsi(const char* text, std::size_t length,
                                       char defaultCharacter = DefaultCharacter,
                                       bool* usedDefault = nullptr);

}  // namespace Platform
