// Version comparison and the active-version test: a table of cases, and the
// order's properties over every pair and triple of a sample of texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer/TolvaneProductManager/VersionNumbers.h"

namespace {

TEST(VersionNumbers, CompareTable) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"1.2", "1.2", 0},
      {"1.2", "1.2.0", 0},
      {"1.2", "1.2.1", -1},
      {"1.2", "1.2.0.5", -1},  // every word counts, not just the first beyond the shorter side
      {"4.4.0.7", "4.4", 1},
      {"1.2.0.0.0", "1.2", 0},
      {"", "0", 0},
      {"", "", 0},
      {"", "0.0.1", -1},
      {"2", "10", -1},
      {"9.0", "10.0", -1},
      {"-1", "5", 1},  // words compare as unsigned 32-bit numbers
      {"1,10", "1.9", 1},
      {"1..2", "1.2", 0},  // a run of separators is one
      {".1.2", "1.2", 0},  // leading separators are skipped
      {"1.2.", "1.2", 0},
      {" 3.1", "3.1", 0},  // leading blanks, as atol reads them
      {"3a.1", "3.1", 0},  // reading stops at the first other character
      {"a.1", "0.1", 0},   // no digits: 0
      {"+7", "7", 0},
      {"1.99999999999", "1.2147483647", 0},  // beyond 32 bits stays at the end of the range
      {"1.2147483648", "1.2147483647", 0},
      {"1.4294967295", "1.2147483647", 0},
      {"1.-99999999999", "1.-2147483648", 0},  // the low end, as unsigned 2^31
      {"1.-2147483648", "1.2147483647", 1},
      {"1.-1", "1.4294967295", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersionNumberStrings(c.a, c.b), c.expected) << '"' << c.a << "\" vs \"" << c.b << '"';
    EXPECT_EQ(CompareVersionNumberStrings(c.b, c.a), -c.expected) << '"' << c.b << "\" vs \"" << c.a << '"';
  }
}

TEST(VersionNumbers, OrderIsAntisymmetricTransitiveAndBlindToTrailingZeros) {
  const std::vector<std::string> samples = {"",      "0",     "1",      "1.0",   "1.2",     "1,2",  "1.2.0.5",
                                            "1.10",  "1.9",   "2",      "10",    "10.0.1",  "-1",   "4.4.7",
                                            "4.4",   "4.4.0", "x",      "1.2.a", "2147483648", "3..1", "0.0.0.1"};
  for (const std::string& a : samples) {
    EXPECT_EQ(CompareVersionNumberStrings(a, a), 0) << a;
    EXPECT_EQ(CompareVersionNumberStrings(a, a + ".0"), 0) << a;
    EXPECT_EQ(CompareVersionNumberStrings(a + ".0.0", a), 0) << a;
    for (const std::string& b : samples) {
      const int ab = CompareVersionNumberStrings(a, b);
      ASSERT_TRUE(ab == -1 || ab == 0 || ab == 1);
      EXPECT_EQ(ab, -CompareVersionNumberStrings(b, a)) << a << " vs " << b;
      for (const std::string& c : samples) {
        const int bc = CompareVersionNumberStrings(b, c);
        if (ab <= 0 && bc <= 0) {
          EXPECT_LE(CompareVersionNumberStrings(a, c), 0) << a << " " << b << " " << c;
        }
        if (ab == 0 && bc == 0) {
          EXPECT_EQ(CompareVersionNumberStrings(a, c), 0) << a << " " << b << " " << c;
        }
      }
    }
  }
}

TEST(VersionNumbers, VersionInListMatchesWholeWordsExactly) {
  struct Case {
    const char* id;
    const char* list;
    bool expected;
  } cases[] = {
      {"Acme/Lens/1.2/", "1.0 1.2", true},
      {"Acme/Lens/1.2/", "1.2", true},
      {"Acme/Lens/1.2/", "  1.2  ", true},
      {"Acme/Lens/1.2/", "1.2.0", false},  // words compare as texts
      {"Acme/Lens/1.2/", "11.2 1.22", false},
      {"Acme/Lens/1.2/", "", false},
      {"Acme//Lens//1.2", "1.2", true},  // empty parts of the id are skipped
      {"Acme/Lens/", "1.2", false},      // an id without a version
  };
  for (const Case& c : cases) EXPECT_EQ(IsVersionInList(c.id, c.list), c.expected) << c.id << " in \"" << c.list << '"';
}

}  // namespace
