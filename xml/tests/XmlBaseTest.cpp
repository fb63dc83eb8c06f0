/*
 * Pins down the exact message texts of the XML exceptions and the results of the conversions from
 * 16-bit text to 8-bit text, integers and floats. The number conversions report no error: text
 * they do not accept, a null pointer and a value out of range all give 0, so a caller cannot tell
 * these from a real zero.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "xml/Base/XmlConversion.h"
#include "xml/Base/XmlException.h"

namespace {

// Widens char by char without decoding, so it is right for ASCII input only.
std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace

TEST(XmlException, SystemErrorNamesWhatOperationAndErrnoText) {
  // The message takes its reason from errno, so errno is set just before the constructor runs.
  errno = 2;
  const XmlException::SystemError error(ACE_CString("file"), ACE_CString("open"));
  EXPECT_EQ(std::string(error.what()), std::string("file: open failed: ") + std::strerror(2) + ".\n");
}

TEST(XmlException, ParserErrorHasTheExactLayout) {
  const XmlException::ParserError error(u"a.xml", 3, 7, u"m");
  EXPECT_STREQ(error.what(), "\nError at file a.xml, line 3, char 7\n  Message: m\n");
}

TEST(XmlException, FamilyIsCaughtThroughItsBasesAndCopies) {
  try {
    throw XmlException::ValidatorMissingException(u"no validator \u00e9");
  } catch (const XmlException::XmlExceptionBase& e) {
    // The 16-bit U+00E9 arrives in what() as the single byte E9, not as two bytes of UTF-8.
    EXPECT_STREQ(e.what(), "no validator \xE9");
  }
  try {
    throw XmlException::ParserError(ACE_CString("bad"));
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "bad");
  }
  XmlException::SystemError a(ACE_CString("one"));
  XmlException::SystemError b(ACE_CString("two"));
  b = a;
  EXPECT_STREQ(b.what(), "one");
  XmlException::SystemError c(a);
  EXPECT_STREQ(c.what(), "one");
}

TEST(XmlConversion, WideToOem) {
  // Null stays null, while empty text gives an allocated empty string. The caller owns the array
  // and frees it with delete[], hence the unique_ptr<char[]>.
  EXPECT_EQ(ConvertWideCharToOem(nullptr), nullptr);
  std::unique_ptr<char[]> empty(ConvertWideCharToOem(u""));
  EXPECT_STREQ(empty.get(), "");
  std::unique_ptr<char[]> text(ConvertWideCharToOem(u"caf\u00e9 \u20ac"));
  EXPECT_STREQ(text.get(), "caf\xE9 ?");
}

// Fractions round to the nearest integer and ties go to the even one: 2.5 gives 2, 3.5 gives 4,
// 2.6 gives 3. One past the maximum, 2147483648, gives 0 and is not clamped.
TEST(XmlConversion, SignedIntegers) {
  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"0", 0},           {"42", 42},      {" -17 ", -17},     {"+8", 8},
      {"2147483647", 2147483647},          {"-2147483648", INT32_MIN},
      {"2147483648", 0},  {"1e3", 1000},   {"2.5", 2},         {"3.5", 4},
      {"-2.5", -2},       {"2.6", 3},      {"", 0},            {"   ", 0},
      {"abc", 0},         {"12abc", 0},    {"0x10", 0},        {"inf", 0},
      {"nan", 0},         {"-", 0},        {"1e400", 0},       {".5", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(XmlConversion::xmlChToLong(Wide(c.text).c_str()), c.expected) << c.text;
  EXPECT_EQ(XmlConversion::xmlChToLong(nullptr), 0);
  EXPECT_EQ(XmlConversion::xmlChToLong(u"\u0661"), 0);  // a non-ASCII digit
}

// A negative number wraps modulo 2^32, so -1 gives 4294967295, but only down to -2147483648; one
// below that gives 0.
TEST(XmlConversion, UnsignedIntegersAcceptTheLegacyNegativeForm) {
  struct Case {
    const char* text;
    uint32_t expected;
  } cases[] = {
      {"4294967295", 4294967295u}, {"-1", 4294967295u}, {"-2147483648", 2147483648u},
      {"2147483648", 2147483648u}, {"4294967296", 0},   {"-2147483649", 0},
      {"7", 7},                    {"x", 0},            {"", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(XmlConversion::xmlChToULong(Wide(c.text).c_str()), c.expected) << c.text;
}

TEST(XmlConversion, Floats) {
  EXPECT_FLOAT_EQ(XmlConversion::xmlChToFloat(u"1.5"), 1.5f);
  EXPECT_FLOAT_EQ(XmlConversion::xmlChToFloat(u" -0.250000 "), -0.25f);
  EXPECT_FLOAT_EQ(XmlConversion::xmlChToFloat(u"3e2"), 300.0f);
  EXPECT_EQ(XmlConversion::xmlChToFloat(u"1,5"), 0.0f);
  EXPECT_EQ(XmlConversion::xmlChToFloat(u"1e39"), 0.0f);  // beyond float's range
  EXPECT_EQ(XmlConversion::xmlChToFloat(u"nan"), 0.0f);
  EXPECT_EQ(XmlConversion::xmlChToFloat(nullptr), 0.0f);
}
