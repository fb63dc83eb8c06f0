/*
 * Tests the option list, which is shared by the whole process: each accepted text replaces the
 * options set before it, and a refused one leaves them alone. Because that state outlasts a test,
 * each test starts by setting the options it needs.
 */
#include "soloframe/Framework/Options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(Options, TextsAndTheOptionsTheySet) {
  struct Case {
    std::string text;
    std::vector<int> set;
  };
  // In "46, 34=0 12" a bare number sets its option and "=0" clears it, which leaves 12 and 46. For
  // a repeated number the last entry decides.
  const Case cases[] = {
      {"", {}},
      {"46", {46}},
      {"46, 34=0 12", {12, 46}},
      {"34;46\t1\r\n25", {1, 25, 34, 46}},
      {"7=1,7=0", {}},
      {"7=0,7=1", {7}},
      {"0,255", {0, 255}},
      {" ,, ; ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(Options::SetOptions(c.text));
    // The range runs one past each end, so -1 and kMaxOption + 1 must read as not set.
    for (int n = -1; n <= Options::kMaxOption + 1; ++n) {
      const bool expected = std::find(c.set.begin(), c.set.end(), n) != c.set.end();
      EXPECT_EQ(Options::IsOptionSet(n), expected) << n;
    }
  }
}

// A text that does not follow the form changes nothing.
TEST(Options, RefusedTextLeavesTheOptions) {
  ASSERT_TRUE(Options::SetOptions("34 46"));
  // The literal is split after \0 because "\01" would be read as one octal escape; the length 4
  // counts '4', '6', the null and '1'.
  const std::string refused[] = {"256",   "46x",  "-1",     "4 6=2", "46=",   "=1",
                                 "46==1", "0x2E", "4.6",    "46=10", "99999999999999999999",
                                 std::string("46\0" "1", 4), std::string(Options::kMaxTextLength + 1, ' ')};
  for (const std::string& text : refused) {
    EXPECT_FALSE(Options::SetOptions(text)) << text;
    EXPECT_FALSE(Options::Parse(text).has_value()) << text;
    EXPECT_TRUE(Options::IsOptionSet(34) && Options::IsOptionSet(46)) << text;
  }
}

TEST(Options, SingleOptionsVersionAndProductType) {
  ASSERT_TRUE(Options::SetOptions(""));
  Options::SetOption(34, true);
  Options::SetOption(-3, true);
  Options::SetOption(Options::kMaxOption + 1, true);
  EXPECT_TRUE(Options::IsOptionSet(34));
  Options::SetOption(34, false);
  EXPECT_FALSE(Options::IsOptionSet(34));
  Options::Instance().SetApplicationVersion("4.3.0.12");
  Options::Instance().SetProductType(1);
  EXPECT_EQ(Options::Instance().GetApplicationVersion(), "4.3.0.12");
  EXPECT_EQ(Options::Instance().GetProductType(), 1);
}

}  // namespace
