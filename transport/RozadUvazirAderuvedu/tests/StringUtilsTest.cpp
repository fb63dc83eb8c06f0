/*
 * Checks string comparison, conversion between narrow and wide text, trimming, tokenising and a
 * map ordering that ignores case. Conversions map each narrow byte to one Latin-1 character, and
 * the strings they return include a trailing null in their size.
 */
#include "transport/RozadUvazirAderuvedu/StringUtils.h"

#include <gtest/gtest.h>

#include <map>

#include "transport/RozadUvazirAderuvedu/MapCaseInsensitiveCompare.h"

namespace {

using Tolvane::Qen::RozadUvazirAderuvedu::MapCaseInsensitiveCompare;
using Tolvane::Qen::RozadUvazirAderuvedu::StringUtils;

TEST(StringUtils, Compare) {
  EXPECT_EQ(StringUtils::Compare("ABC", "abc", false), 0);
  EXPECT_LT(StringUtils::Compare("ABC", "abc", true), 0);
  EXPECT_EQ(StringUtils::Compare("b", "a", true), 1);
  // As unsigned bytes, E9 is 233 and sorts after a, which is 97; as a signed char it would be
  // negative and sort before.
  EXPECT_EQ(StringUtils::Compare("\xE9", "a", true), 1);  // bytes compare unsigned
}

TEST(StringUtils, WideConversionsCountOneTrailingNull) {
  const std::wstring wide = StringUtils::ConvertToWide("a\xE9z");
  ASSERT_EQ(wide.size(), 4u);
  EXPECT_EQ(wide[1], L'\u00E9');  // Latin-1 byte E9 is U+00E9
  EXPECT_EQ(wide[3], L'\0');

  std::string narrow = StringUtils::ConvertWide(L"a\u00E9\u20AC");
  ASSERT_EQ(narrow.size(), 4u);
  EXPECT_EQ(narrow.substr(0, 3), "a\xE9?");  // the euro sign has no Latin-1 byte

  // Three characters and the null need four places. A buffer that is too small gives a null
  // pointer, not shortened text.
  char small[3];
  EXPECT_EQ(StringUtils::ConvertWide(L"abc", small, 3), nullptr);
  char enough[4];
  EXPECT_STREQ(StringUtils::ConvertWide(L"abc", enough, 4), "abc");
  wchar_t out[8];
  EXPECT_STREQ(StringUtils::ConvertToWide("xy", out, 8), L"xy");
  std::wstring viaLength;
  StringUtils::ConvertToWide("host", 2, viaLength);  // the length is not used
  // Four letters and the null make 5, although a length of 2 was passed.
  EXPECT_EQ(viaLength.size(), 5u);
}

TEST(StringUtils, CaseAndTrim) {
  std::string s = "  MiXed\t\n";
  EXPECT_EQ(StringUtils::TrimAll(StringUtils::StringLower(s)), "mixed");
  std::string left = " a ";
  EXPECT_EQ(StringUtils::TrimLeft(left), "a ");
  std::string right = " a ";
  EXPECT_EQ(StringUtils::TrimRight(right), " a");
  std::string up = "abc";
  EXPECT_EQ(StringUtils::StringUpper(up), "ABC");
}

TEST(StringUtils, NextToken) {
  char text[] = "a:b";
  char* cursor = text;
  char found = 'x';
  char* token = StringUtils::NextToken(cursor, ":", found);
  ASSERT_NE(token, nullptr);
  EXPECT_STREQ(token, "a");
  EXPECT_EQ(found, ':');
  EXPECT_STREQ(cursor, "b");
  // With no delimiter left the result is null and the cursor stays, so the caller takes the last
  // piece from the cursor itself.
  EXPECT_EQ(StringUtils::NextToken(cursor, ":", found), nullptr);
  EXPECT_EQ(found, 0);
  EXPECT_STREQ(cursor, "b");
}

TEST(StringUtils, IsStringInVectorIsExact) {
  EXPECT_TRUE(StringUtils::IsStringInVector("b", {"a", "b"}));
  EXPECT_FALSE(StringUtils::IsStringInVector("B", {"a", "b"}));
}

TEST(MapCaseInsensitiveCompare, OneKeyWhateverTheCase) {
  std::map<std::string, int, MapCaseInsensitiveCompare> narrow;
  narrow["Content-Type"] = 1;
  // This finds the entry made above and overwrites its value.
  narrow["content-type"] = 2;
  EXPECT_EQ(narrow.size(), 1u);
  std::map<std::wstring, int, MapCaseInsensitiveCompare> wide;
  wide[L"ETag"] = 1;
  EXPECT_EQ(wide.count(L"etag"), 1u);
}

}  // namespace
