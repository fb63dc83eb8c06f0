/*
 * Pins down the conversions between single-byte code pages, UTF-8 and UTF-16, including the result
 * for input that has no translation. For the ANSI, OEM, thread and Latin-1 pages the tests expect
 * one mapping, byte b to code unit b. Units that do not fit become the default character,
 * malformed UTF-8 becomes U+FFFD, and an unknown page number throws.
 */
#include "platform/CodePage.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace Platform;

namespace {

// Byte b sits at index b, which the tests use to compute offsets. The first byte is zero, so
// callers must pass the size along. The counter is an int because an 8-bit one would wrap before
// it reached 256.
std::string AllBytes() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

}  // namespace

TEST(CodePage, EveryByteRoundTripsThroughUtf16AndUtf8InEachNarrowPage) {
  const std::string bytes = AllBytes();
  for (unsigned page : {unsigned(CodePageAnsi), unsigned(CodePageOem), unsigned(CodePageThreadAnsi),
                        unsigned(CodePageLatin1)}) {
    const std::u16string wide = NarrowToUtf16(bytes.data(), bytes.size(), page);
    ASSERT_EQ(wide.size(), 256u);
    for (int b = 0; b < 256; ++b) EXPECT_EQ(wide[b], char16_t(b)) << "page " << page;
    // Starts as true, so the check below shows that the conversion itself cleared the flag.
    bool usedDefault = true;
    EXPECT_EQ(Utf16ToNarrow(wide.data(), wide.size(), page, '?', &usedDefault), bytes);
    EXPECT_FALSE(usedDefault);
  }
  const std::string utf8 = AnsiToUtf8(bytes.data(), bytes.size());
  // The 128 ASCII bytes stay single and the upper 128 take two bytes each, 384 in all.
  EXPECT_EQ(utf8.size(), 128u + 2 * 128u);
  // Byte 0xE9 is the 105th after 0x80, so its pair starts at 128 + 2 * 105 = 338.
  EXPECT_EQ(utf8.substr(128 + 2 * (0xE9 - 0x80), 2), "\xC3\xA9");
  EXPECT_EQ(Utf8ToAnsi(utf8.data(), utf8.size()), bytes);
}

TEST(CodePage, CharactersOutsideLatin1BecomeTheDefaultCharacterOnePerUnit) {
  const std::u16string wide = u"a\u20AC\U0001F600b";  // euro sign, then a surrogate pair
  bool usedDefault = false;
  // The input is five units: a, the euro sign, two surrogates and b. The pair is not joined first,
  // so it costs two question marks and the euro one.
  EXPECT_EQ(Utf16ToNarrow(wide.data(), wide.size(), CodePageAnsi, '?', &usedDefault), "a???b");
  EXPECT_TRUE(usedDefault);
  EXPECT_EQ(Utf16ToNarrow(wide.data(), wide.size(), CodePageOem, '#'), "a###b");
}

TEST(CodePage, Utf8AndUtf16ConvertBothWays) {
  // One character of each UTF-8 length from one to four bytes. The ten bytes become five units,
  // since the last character needs a surrogate pair.
  const std::string utf8 = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  const std::u16string wide = Utf8ToUtf16(utf8.data(), utf8.size());
  EXPECT_EQ(wide, u"A\u00E9\u20AC\U0001F600");
  EXPECT_EQ(Utf16ToUtf8(wide.data(), wide.size()), utf8);
  EXPECT_EQ(NarrowToUtf16(utf8.data(), utf8.size(), CodePageUtf8), wide);
  EXPECT_EQ(Utf16ToNarrow(wide.data(), wide.size(), CodePageUtf8), utf8);
}

TEST(CodePage, InvalidUtf8GivesOneReplacementCharacterPerBadByte) {
  struct Case {
    std::string input;
    std::u16string expected;
  };
  // After a bad byte, decoding resumes at the very next one. In the third row C3 is replaced and
  // the bracket after it survives; in the fifth, E0, 80 and AF are each judged bad in turn, which
  // gives three replacements.
  const Case cases[] = {
      {"\x80", u"\uFFFD"},                        // stray continuation byte
      {"a\xC3", u"a\uFFFD"},                      // truncated at the end
      {"\xC3(", u"\uFFFD("},                      // lead byte without continuation
      {"\xC0\xAF", u"\uFFFD\uFFFD"},              // overlong '/'
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},    // overlong three-byte form
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},    // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xFF\xFEz", u"\uFFFD\uFFFDz"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Utf8ToUtf16(c.input.data(), c.input.size()), c.expected) << c.input;
  // Valid UTF-8 outside Latin-1 counts per character here: three bytes give one question mark.
  EXPECT_EQ(Utf8ToAnsi("\xE2\x82\xAC", 3), "?");
}

TEST(CodePage, UnpairedSurrogatesBecomeReplacementCharacterInUtf8) {
  const std::u16string wide = {u'a', char16_t(0xD800), u'b', char16_t(0xDC00)};
  // The literal is split because the letter b would otherwise be read as another digit of the hex
  // escape.
  EXPECT_EQ(Utf16ToUtf8(wide.data(), wide.size()), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(CodePage, UnknownCodePageIsRefused) {
  EXPECT_FALSE(IsKnownCodePage(1252));
  EXPECT_THROW(NarrowToUtf16("a", 1, 1252), std::invalid_argument);
  EXPECT_THROW(Utf16ToNarrow(u"a", 1, 437), std::invalid_argument);
  // A null pointer counts as an empty string.
  EXPECT_EQ(Utf16Length(nullptr), 0u);
  EXPECT_EQ(Utf16Length(u"abc"), 3u);
}
