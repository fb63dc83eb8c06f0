/*
 * Checks the conversions between narrow text, XML-escaped text, UTF-8 and wide strings. Small
 * wrappers turn the output-buffer interfaces into functions that return std::string, and tables of
 * input and expected output run through them. Narrow bytes are treated as Latin-1, so a byte and
 * its character have the same number. Round trips over the byte values 1 to 255 tie the separate
 * conversions together.
 */
#include <gtest/gtest.h>

#include <string>

#include "xml/Base/XmlStringConversion.h"

namespace {

// The result may point into the local buffer, so it is copied into the returned string before the
// buffer is destroyed.
std::string Escape(const std::string& text) {
  ACE_CString buffer;
  return ConvertStringToXmlString(text.c_str(), buffer);
}

// The output starts with old text on purpose: this conversion replaces what is there, and for
// empty input it must leave an empty string.
std::string Unescape(const std::string& text) {
  ACE_CString out("left over");
  ConvertXmlStringToString(text.c_str(), out);
  return std::string(out.c_str(), out.length());
}

std::string Utf8ToAnsi(const std::string& text) {
  ACE_CString out;
  ConvertUTF8StringToAnsi(text.c_str(), out);
  return std::string(out.c_str(), out.length());
}

}  // namespace

TEST(XmlStringConversion, PlainTextIsReturnedItselfAndTheBufferIsUntouched) {
  const char* text = "plain text 123\twith tab";
  ACE_CString buffer("keep");
  // Compares pointers, not contents: with nothing to escape, the caller gets its own text back.
  EXPECT_EQ(ConvertStringToXmlString(text, buffer), text);
  EXPECT_STREQ(buffer.c_str(), "keep");
}

TEST(XmlStringConversion, EscapeTable) {
  // Bytes from 0x80 up come out as two UTF-8 bytes, for example E9 as C3 A9. The control-character
  // literal is split because a hex escape would otherwise take the following "b" as another digit.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<b & \"c\"", "a&lt;b &amp; &quot;c&quot;"},
      {"it's >", "it&apos;s &gt;"},
      {"\r\n", "&#xD;&#xA;"},
      {"a\x01" "b\x1F" "c\x0B", "a b c "},
      {"\t", "\t"},
      {"\xE9", "\xC3\xA9"},
      {"\x80", "\xC2\x80"},
      {"\xFF<", "\xC3\xBF&lt;"},
  };
  for (const Case& c : cases) EXPECT_EQ(Escape(c.in), c.out) << c.in;
}

TEST(XmlStringConversion, UnescapeOneLevelOnly) {
  // Replaced text is not scanned again, so "&amp;amp;" becomes "&amp;" and not "&". References
  // that are not recognised, such as "&#65;", stay as written.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"x &amp;amp; y", "x &amp; y"},
      {"&lt;&gt;&quot;&apos;&#xA;&#xD;", "<>\"'\n\r"},
      {"&#65;", "&#65;"},
      {"tail &", "tail &"},
      {"&unknown; &lt", "&unknown; &lt"},
      {"&&amp;", "&&amp;"},  // an unmatched span swallows up to the next ';'
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Unescape(c.in), c.out) << c.in;
}

TEST(XmlStringConversion, EveryNarrowByteRoundTripsThroughEscaping) {
  // Starts at 1 because a zero byte would end the C string. The letters on either side show that
  // neighbouring characters are left alone.
  for (int b = 1; b < 256; ++b) {
    const std::string text = std::string("a") + char(b) + "z";
    const std::string escaped = Escape(text);
    // Bytes 0x01-0x1F other than tab, LF and CR are written as a space.
    const bool lossy = b < 0x20 && b != '\t' && b != '\n' && b != '\r';
    // Escaping turned high bytes into UTF-8 and unescaping leaves them so, hence the second step:
    // E9 becomes C3 A9 and then E9 again.
    const std::string back = Utf8ToAnsi(Unescape(escaped));
    EXPECT_EQ(back, lossy ? std::string("a z") : text) << b;
  }
}

TEST(XmlStringConversion, Utf8ToAnsiTable) {
  // A sequence with no Latin-1 result gives one BF byte however long it is: E2 82 AC shrinks from
  // three bytes to one.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xC3\xA9", "\xE9"},
      {"\xC2\x80", "\x80"},
      {"\xE2\x82\xAC", "\xBF"},       // three-byte character
      {"x\xC3", "x\xBF"},             // lone lead byte at the end
      {"\xD0\x96", "\xBF"},           // a character outside Latin-1
      {"\x80\x80", "\xBF"},           // stray continuation bytes: one sequence
      {"\xC3\xA9\xA9", "\xBF"},       // too many continuation bytes
      {"abc", "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToAnsi(c.in), c.out) << c.in;
  // Unlike unescaping, this conversion appends to its output, so callers that want only the new
  // text must pass an empty string.
  ACE_CString out("kept");
  ConvertUTF8StringToAnsi("", out);
  EXPECT_STREQ(out.c_str(), "kept");
  ConvertUTF8StringToAnsi("+", out);
  EXPECT_STREQ(out.c_str(), "kept+");
}

TEST(XmlStringConversion, WideConversionsRoundTripAllBytes) {
  std::u16string wide;
  std::string bytes;
  for (int b = 1; b < 256; ++b) {
    wide += char16_t(b);
    bytes += char(b);
  }
  XmlCharBuffer ansi;
  ConvertWideCharToAnsi(wide.c_str(), ansi);
  EXPECT_EQ(std::string(ansi.get()), bytes);
  XmlCharBuffer anci;
  ConvertWideCharToAnci(wide.c_str(), anci);
  EXPECT_EQ(std::string(anci.get()), bytes);  // 0x80-0x9F come back, not '?'

  XmlCharBuffer utf8;
  ConvertWideCharToUTF8(wide.c_str(), utf8);
  XmlWideBuffer back;
  ConvertUTF8ToWideChar(ACE_CString(utf8.get()), back);
  EXPECT_EQ(std::u16string(back.get()), wide);
}

TEST(XmlStringConversion, WideEdgeCases) {
  XmlCharBuffer ansi;
  ConvertWideCharToAnsi(u"", ansi);
  EXPECT_STREQ(ansi.get(), "");
  // The buffer is used a second time, and the new result takes the place of the old one.
  ConvertWideCharToAnsi(u"why? \u20ac\u00e9", ansi);
  EXPECT_STREQ(ansi.get(), "why? ?\xE9");  // a real '?' stays, the euro sign has no byte
  XmlWideBuffer wide;
  ConvertUTF8ToWideChar(ACE_CString(""), wide);
  // Empty input still yields a buffer holding just the terminator, so the result can be read as a
  // string.
  ASSERT_NE(wide.get(), nullptr);
  EXPECT_EQ(wide.get()[0], 0);
  XmlCharBuffer utf8;
  ConvertWideCharToUTF8(u"\u20ac", utf8);
  EXPECT_STREQ(utf8.get(), "\xE2\x82\xAC");
}
