/*
 * Converts text between UTF-8, UTF-16 and single-byte Latin-1, with code page numbers choosing the
 * narrow side. UTF-8 and UTF-16 conversions pass through single code points: one helper decodes,
 * another appends. Malformed Unicode never stops a conversion but becomes U+FFFD, whereas an
 * unknown code page throws. Lengths count bytes or 16-bit units and zeros are ordinary characters,
 * except in Utf16Length, which stops at one.
 */
#include "platform/CodePage.h"

#include <stdexcept>

namespace Platform {
namespace {

constexpr char32_t ReplacementCharacter = 0xFFFD;

// The ANSI, OEM and thread pages all count as Latin-1 here, whatever the system's locale, so a
// byte's value is its code point.
bool IsLatin1Page(unsigned codePage) {
  return codePage == CodePageAnsi || codePage == CodePageOem || codePage == CodePageThreadAnsi ||
         codePage == CodePageLatin1;
}

void RequireKnown(unsigned codePage) {
  if (!IsKnownCodePage(codePage))
    throw std::invalid_argument("Platform::CodePage: unknown code page " + std::to_string(codePage));
}

// Reads one character from UTF-8 at text[*pos] (pos < length) and advances pos.
// Invalid input yields U+FFFD and advances by one byte.
char32_t DecodeUtf8(const unsigned char* text, std::size_t length, std::size_t* pos) {
  const unsigned char lead = text[*pos];
  if (lead < 0x80) {
    ++*pos;
    return lead;
  }
  // count is the number of bytes after the lead, minimum the smallest value that needs this
  // length. E2 82 AC: count 2, value 2, then 0x82, then 0x20AC.
  std::size_t count;
  char32_t value;
  char32_t minimum;
  // C0 and C1 are left out because they could only start overlong forms; F5 and above would pass
  // U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 1;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 2;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 3;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    ++*pos;
    return ReplacementCharacter;
  }
  // The remaining length includes the lead byte, hence <=. A text ending in E2 82 has 2 left with
  // count 2: E2 gives one U+FFFD, and 82, read next as a lead, a second.
  if (length - *pos <= count) {
    ++*pos;
    return ReplacementCharacter;
  }
  for (std::size_t i = 1; i <= count; ++i) {
    const unsigned char next = text[*pos + i];
    if ((next & 0xC0) != 0x80) {
      ++*pos;
      return ReplacementCharacter;
    }
    value = (value << 6) | (next & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 gives 0, below 0x800), values past the Unicode range (F4 90
  // 80 80 gives 0x110000) and surrogates (ED A0 80 gives 0xD800).
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++*pos;
    return ReplacementCharacter;
  }
  *pos += count + 1;
  return value;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Above U+FFFF a surrogate pair is written: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D
// give D83D and lower ten bits 0x200 give DE00.
void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

}  // namespace

bool IsKnownCodePage(unsigned codePage) {
  return IsLatin1Page(codePage) || codePage == CodePageUtf8;
}

std::size_t Utf16Length(const char16_t* text) {
  if (!text) return 0;
  std::size_t n = 0;
  while (text[n]) ++n;
  return n;
}

std::u16string NarrowToUtf16(const char* text, std::size_t length, unsigned codePage) {
  RequireKnown(codePage);
  if (codePage == CodePageUtf8) return Utf8ToUtf16(text, length);
  std::u16string out;
  out.reserve(length);
  // Without the unsigned cast, a byte such as E9 would be sign-extended to FFE9 where char is
  // signed.
  for (std::size_t i = 0; i < length; ++i)
    out += static_cast<char16_t>(static_cast<unsigned char>(text[i]));
  return out;
}

// usedDefault reports only characters Latin-1 cannot hold. For UTF-8 it stays false, even if an
// unpaired surrogate was replaced by U+FFFD.
std::string Utf16ToNarrow(const char16_t* text, std::size_t length, unsigned codePage,
                          char defaultCharacter, bool* usedDefault) {
  RequireKnown(codePage);
  if (usedDefault) *usedDefault = false;
  if (codePage == CodePageUtf8) return Utf16ToUtf8(text, length);
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    // Works on units, not characters, so a surrogate pair gives the default character twice.
    if (text[i] <= 0xFF) {
      out += static_cast<char>(text[i]);
    } else {
      out += defaultCharacter;
      if (usedDefault) *usedDefault = true;
    }
  }
  return out;
}

std::u16string Utf8ToUtf16(const char* text, std::size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::u16string out;
  // Enough for the whole result: no sequence yields more units than it has bytes, as four bytes
  // give two units and a bad byte gives one.
  out.reserve(length);
  std::size_t pos = 0;
  while (pos < length) AppendUtf16(out, DecodeUtf8(bytes, length, &pos));
  return out;
}

std::string Utf16ToUtf8(const char16_t* text, std::size_t length) {
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Joins a pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of i
      // skips the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = ReplacementCharacter;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::string AnsiToUtf8(const char* text, std::size_t length) {
  std::string out;
  out.reserve(length);
  // Bytes from 0x80 up become two, E9 turning into C3 A9, so the result may outgrow the reserved
  // length.
  for (std::size_t i = 0; i < length; ++i) AppendUtf8(out, static_cast<unsigned char>(text[i]));
  return out;
}

std::string Utf8ToAnsi(const char* text, std::size_t length, char defaultCharacter,
                       bool* usedDefault) {
  // Going through UTF-16 means U+1F600 ends as two default characters. Each malformed byte becomes
  // U+FFFD, then one default character, and sets usedDefault.
  const std::u16string wide = Utf8ToUtf16(text, length);
  return Utf16ToNarrow(wide.data(), wide.size(), CodePageAnsi, defaultCharacter, usedDefault);
}

}  // namespace Platform
