/*
 * Checks an attribute list that is filled through push and read back by position or by name. One
 * test pushes text and looks it up again, the other pushes numbers and compares their text form
 * with a table. Values come back as C strings, and a lookup that finds nothing gives null.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "xml/Writer/XmlAttributes.h"

TEST(XmlAttributes, KeepsOrderAndFindsTheFirstOfARepeatedName) {
  XmlAttributes list;
  list.push("b", "CDATA", "x<y");
  list.push("c", "CDATA", "1");
  list.push("b", "CDATA", "second");
  ASSERT_EQ(list.getLength(), 3u);
  EXPECT_STREQ(list.getName(0), "b");
  EXPECT_STREQ(list.getName(1), "c");
  // Both b entries stay in the list: the lookup by name stops at index 0, while index 2 still
  // reaches the second one.
  EXPECT_STREQ(list.getValue("b"), "x<y");
  EXPECT_STREQ(list.getValue(2u), "second");
  EXPECT_STREQ(list.getType("c"), "CDATA");
  EXPECT_STREQ(list.getType(1u), "CDATA");
  EXPECT_EQ(list.getName(3), nullptr);
  EXPECT_EQ(list.getType(3u), nullptr);
  EXPECT_EQ(list.getValue(3u), nullptr);
  EXPECT_EQ(list.getValue("missing"), nullptr);
  EXPECT_EQ(list.getType("B"), nullptr);
  list.clear();
  EXPECT_EQ(list.getLength(), 0u);
  EXPECT_EQ(list.getName(0), nullptr);
}

TEST(XmlAttributes, NumberRenderings) {
  XmlAttributes list;
  list.push("n", "CDATA", 4294967295u, 10);  // 32 bits read signed
  list.push("n", "CDATA", 255, 16);
  list.push("n", "CDATA", -1, 16);
  list.push("n", "CDATA", -1, 10);
  list.push("n", "CDATA", 0, 2);
  list.push("n", "CDATA", INT_MIN, 10);
  list.push("n", "CDATA", 35L, 36);
  list.push("n", "CDATA", -2L, 16);
  // Fits in 32 bits, so radix 10 reads it as signed: 3000000000 - 4294967296 = -1294967296.
  list.push("n", "CDATA", 3000000000UL, 10);
  list.push("n", "CDATA", 3.0f);
  list.push("n", "CDATA", -0.25);
  list.push("n", "CDATA", 1e20);
  list.push("n", "CDATA", 5, 99);  // a radix out of range is taken as 10
  list.push("n", "CDATA", 2147483647u, 10);
  list.push("n", "CDATA", 4294967296UL, 10);  // past 32 bits: not cut
  list.push("n", "CDATA", 4294967295u, 16);
  const char* expected[] = {"-1",          "ff",         "ffffffff",  "-1",
                            "0",           "-2147483648", "z",         "fffffffe",
                            "-1294967296", "3.000000",    "-0.250000", "100000000000000000000.000000",
                            "5",           "2147483647",  "4294967296", "ffffffff"};
  // Has to be an ASSERT, since a longer list would make the loop read past the end of expected.
  ASSERT_EQ(list.getLength(), sizeof expected / sizeof *expected);
  for (unsigned i = 0; i < list.getLength(); ++i) EXPECT_STREQ(list.getValue(i), expected[i]) << i;
}
