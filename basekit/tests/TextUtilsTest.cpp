/*
 * Tests the text helpers: trimming, case, splitting, wildcard matching, percent encoding, and the
 * parsing of lines, tokens and quoted CSV values. Larger sets of cases are tables of input and
 * expected result run through one loop. Many functions change an ACE_CString in place or fill a
 * vector of the caller's, so both the return value and the output are checked. The meaning of the
 * return value differs: it may be a new size, a flag, or 0 and -1 for success and failure.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "basekit/Base/Text/BParser.h"
#include "basekit/Base/Text/CSVParser.h"
#include "basekit/Base/Text/PercentEncoding.h"
#include "basekit/Base/Text/StringUtils.h"

namespace {

using Texts = std::vector<std::string>;

// The length is passed along, so a zero character inside a string would take part in the
// comparison instead of ending it.
Texts Std(const std::vector<ACE_CString>& v) {
  Texts out;
  for (const ACE_CString& s : v) out.emplace_back(s.c_str(), s.length());
  return out;
}

TEST(StringUtils, TrimCaseAndTests) {
  ACE_CString s("  \t x y \r\n");
  Calpeno::EatWhitespaceLR(s);
  EXPECT_STREQ(s.c_str(), "x y");
  ACE_CString blanks("   ");
  Calpeno::EatWhitespaceLR(blanks);
  EXPECT_STREQ(blanks.c_str(), "");
  ACE_CString left(" a "), right(" a ");
  Calpeno::EatWhitespaceL(left);
  Calpeno::EatWhitespaceR(right);
  EXPECT_STREQ(left.c_str(), "a ");
  EXPECT_STREQ(right.c_str(), " a");

  ACE_CString name("file.txt");
  // -1 means that nothing was removed and the text is unchanged; 0 means that the ending was cut
  // off. An ending longer than the text is no match.
  EXPECT_EQ(Calpeno::RemoveFromEnd(name, ".doc"), -1);
  EXPECT_STREQ(name.c_str(), "file.txt");
  EXPECT_EQ(Calpeno::RemoveFromEnd(name, ".txt"), 0);
  EXPECT_STREQ(name.c_str(), "file");
  EXPECT_EQ(Calpeno::RemoveFromEnd(name, "longer than file"), -1);

  ACE_CString mixed("MiXeD \xC9");
  Calpeno::ToUpperCase(mixed);
  // Only ASCII letters change case: the byte C9 passes through both conversions unaltered.
  EXPECT_STREQ(mixed.c_str(), "MIXED \xC9");
  Calpeno::ToLowerCase(mixed);
  EXPECT_STREQ(mixed.c_str(), "mixed \xC9");

  // Empty text counts as numeric and a sign does not, so a caller that needs at least one digit
  // has to test for it.
  EXPECT_TRUE(Calpeno::isNumeric(""));
  EXPECT_TRUE(Calpeno::isNumeric("0123"));
  EXPECT_FALSE(Calpeno::isNumeric("12a"));
  EXPECT_FALSE(Calpeno::isNumeric("-1"));
  EXPECT_STREQ(Calpeno::intToString(-42).c_str(), "-42");
  // Text made of zeros alone becomes empty; no last "0" is kept.
  EXPECT_STREQ(Calpeno::removeLeadingZeros("000").c_str(), "");
  EXPECT_STREQ(Calpeno::removeLeadingZeros("00120").c_str(), "120");
  EXPECT_STREQ(Calpeno::trimLeft("xxabc", "x").c_str(), "abc");
  // The second argument is a set of characters, not an ending: blanks and semicolons are both
  // removed although the text has them in another order.
  EXPECT_STREQ(Calpeno::trimRight("abc  ;;", " ;").c_str(), "abc");
  EXPECT_STREQ(Calpeno::trimRight(";;", ";").c_str(), "");
  EXPECT_STREQ(Calpeno::removeNonAlphaNumerics("1.2-a_B c").c_str(), "12aBc");
}

TEST(StringUtils, SplitKeepsEmptyPieces) {
  const struct {
    const char* text;
    Texts pieces;
  } cases[] = {
      {"a^^b", {"a", "", "b"}},
      {"a^", {"a", ""}},
      {"^a", {"", "a"}},
      {"abc", {"abc"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // The entry already present shows that pieces are appended: "a^^b" adds three and the function
    // returns 4.
    std::vector<ACE_CString> pieces{"kept"};
    // The new size, except that an empty text gives 0 whatever the vector held.
    EXPECT_EQ(Calpeno::splitString(c.text, "^", pieces), c.pieces.empty() ? 0 : static_cast<int>(c.pieces.size() + 1))
        << c.text;
    Texts expected{"kept"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(Std(pieces), expected) << c.text;
  }
}

TEST(StringUtils, WildcardsAreRegularExpressions) {
  // A star stands for any run of characters, so "CT*" takes "CT.1.2", while a point keeps its
  // regular expression meaning and matches any character. The whole text has to match, which is
  // why "C" does not match "CT".
  const struct {
    const char* text;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"CT.1.2", "CT*", true},
      {"CT", "C", false},
      {"x.dcm", "*.dcm", true},
      {"x.dcmx", "*.dcm", false},
      {"abc", "a.c", true},
      {"ac", "ab?c", true},  // "?" is a quantifier
      {"abc", "a(c", false},  // invalid expression: no match, no exception
      {"abc", "[", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab",
       "(a*)*(a*)*(a*)*c", false},  // catastrophic backtracking stops, no exception
  };
  for (const auto& c : cases)
    EXPECT_EQ(Calpeno::matchesWildcard(c.text, c.pattern), c.matches) << c.text << " " << c.pattern;
}

TEST(StringUtils, CaseInsensitiveOrdering) {
  std::map<ACE_CString, int, Calpeno::CompareStringNoCase> m;
  m["Beta"] = 1;
  m["alpha"] = 2;
  m["BETA"] = 3;  // same key as "Beta"
  ASSERT_EQ(m.size(), 2u);
  EXPECT_STREQ(m.begin()->first.c_str(), "alpha");
  // Assigning through "BETA" replaced the value only; the map keeps the spelling of the first
  // insertion, "Beta", as its key.
  EXPECT_EQ(m["beta"], 3);
}

TEST(PercentEncoding, KeepsOnlyUnreservedCharacters) {
  // Other characters are encoded byte by byte with upper-case hexadecimal digits, so the two UTF-8
  // bytes C3 B6 become "%C3%B6". The last row gives its length of 4 because its text starts with a
  // zero character, which would otherwise end it at once.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"1.2.840.10008", "1.2.840.10008"},
      {"a b/c?d&e=f#g%h+i\\j:k", "a%20b%2Fc%3Fd%26e%3Df%23g%25h%2Bi%5Cj%3Ak"},
      {"J\xC3\xB6rg", "J%C3%B6rg"},
      {std::string("\0\x1F\x7F\xFF", 4), "%00%1F%7F%FF"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(Calpeno::PercentEncode(text), encoded) << text;
}

TEST(BParser, StripsCommentsAndTokenizes) {
  std::vector<ACE_CString> lines{"old"};
  // Comments and empty lines are recognised before trimming: "  # not" is kept because its '#' is
  // not in the first column, and a line with only a carriage return is kept as an empty entry. The
  // old content of the vector is dropped.
  EXPECT_EQ(BParser::StripOpaqueComments("# c\n a \n\n  # not\nb\r\n\r\n", lines), 1);
  EXPECT_EQ(Std(lines), (Texts{"a", "# not", "b", ""}));

  std::vector<ACE_CString> tokens;
  EXPECT_EQ(BParser::DeTokenize(tokens, "a,,b", ','), 1);
  EXPECT_EQ(Std(tokens), (Texts{"a", "", "b"}));
  EXPECT_EQ(BParser::DeTokenize(tokens, "a,", ','), 1);
  EXPECT_EQ(Std(tokens), (Texts{"a", ""}));
  // Without a separator both functions return 0, but DeTokenize leaves the vector empty while
  // DeTokenizeEx puts the whole text into it. A caller that needs the single token must use the
  // latter.
  EXPECT_EQ(BParser::DeTokenize(tokens, "abc", ','), 0);
  EXPECT_TRUE(tokens.empty());
  EXPECT_EQ(BParser::DeTokenizeEx(tokens, "abc", ','), 0);
  EXPECT_EQ(Std(tokens), (Texts{"abc"}));

  ACE_CString joined;
  // Tokens are trimmed before they are joined again, and the one made of a blank alone disappears
  // with its separator.
  EXPECT_EQ(BParser::TrimTokens(joined, " a , ,b ", ','), 1);
  EXPECT_STREQ(joined.c_str(), "a,b");
}

TEST(CSVParser, ValuesAndMalformedTexts) {
  // Values must be quoted, and a doubled quote inside stands for one. After a value only blanks, a
  // comma or the end may follow: in "a","b" "c" the second value is refused, but "a", read before
  // the error, stays in the vector. Blank text is no error and gives no values.
  const struct {
    const char* text;
    int result;
    Texts values;
  } cases[] = {
      {"\"a\" , \"b\"", 0, {"a", "b"}},
      {"\"a\" x", -1, {}},
      {"\"Value1\", \"Quoted\"\"Value\"", 0, {"Value1", "Quoted\"Value"}},
      {"     ", 0, {}},
      {"fooo,barr,wee", -1, {}},
      {"\"foo,bar,wee", -1, {}},
      {"\"a\",\"b\" \"c\"", -1, {"a"}},
      {"\"\",\"\"", 0, {"", ""}},
  };
  for (const auto& c : cases) {
    CSVParser parser(c.text);
    std::vector<ACE_CString> values;
    EXPECT_EQ(parser.ParseAllValues(values), c.result) << c.text;
    EXPECT_EQ(Std(values), c.values) << c.text;
  }
  CSVParser parser("\"a\" , \"b\"");
  ACE_CString v;
  EXPECT_EQ(parser.GetNextValue(v), 0);
  EXPECT_STREQ(v.c_str(), "a");
  EXPECT_EQ(parser.GetNextValue(v), 0);
  EXPECT_STREQ(v.c_str(), "b");
  // The end of the text answers 1, distinct from the 0 of a value, and empties the output. Reset
  // then starts again from the first value.
  EXPECT_EQ(parser.GetNextValue(v), 1);
  EXPECT_STREQ(v.c_str(), "");
  parser.Reset();
  EXPECT_EQ(parser.GetNextValue(v), 0);
  EXPECT_STREQ(v.c_str(), "a");
  EXPECT_EQ(CSVParser::Test(), 0);
}

}  // namespace
