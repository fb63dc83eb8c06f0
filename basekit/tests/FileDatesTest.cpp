/*
 * Checks conversions between UTC file times and local BDateTime values, and the functions that
 * read, set and filter by file dates. The fixture fixes the zone to Berlin, one hour ahead of UTC
 * in winter and two in summer, so expected values can be written as plain dates. Files get their
 * modification time through setFileLastModTime, and the tests then read it back by path, by
 * wildcard, through FileInfo or through a listing by day.
 */
#include "basekit/OS/FileDates.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "OSFileTestSupport.h"
#include "basekit/OS/OSFile.h"
#include "platform/testing/ScopedTimeZone.h"


namespace {

// Pins the zone for one test; conversions must follow the rules of the date.
class BerlinTime : public ::testing::Test {
 protected:
  // timegm reads the fields as UTC whatever the zone, so expected values don't depend on the local
  // rules being tested. The struct counts years from 1900 and months from 0.
  static uint64_t Utc(int year, int month, int day, int hour, int minute, int second) {
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return Calpeno::UnixTimeToFileTime(::timegm(&fields), 0);
  }
  static BDateTime Local(int year, int month, int day, int hour, int minute, int second) {
    return BDateTime(BDate(year, month, day), BTime(hour, minute, second));
  }

 private:
  // gtest builds a new fixture object for each test, so the zone is set before the test body runs.
  TestSupport::ScopedTimeZone zone_{"Europe/Berlin"};
};

// The last case crosses midnight: 23:30 UTC on 31 December is 00:30 on 1 January, so day, month
// and year must all carry. Each case is also converted back to the same UTC value.
TEST_F(BerlinTime, ConversionsUseTheOffsetOfTheDate) {
  struct Case {
    uint64_t utc;
    BDateTime local;
  } cases[] = {
      {Utc(2024, 7, 1, 12, 0, 0), Local(2024, 7, 1, 14, 0, 0)},   // summer time
      {Utc(2024, 1, 15, 12, 0, 0), Local(2024, 1, 15, 13, 0, 0)},  // winter time
      {Utc(2024, 12, 31, 23, 30, 0), Local(2025, 1, 1, 0, 30, 0)},
  };
  for (const Case& c : cases) {
    BDateTime local;
    ASSERT_TRUE(Calpeno::UTCToBDateTime(c.utc, local));
    EXPECT_TRUE(local == c.local) << local.ToString().c_str();
    uint64_t back = 0;
    ASSERT_TRUE(Calpeno::BDateTimeToUTC(c.local, back));
    EXPECT_EQ(back, c.utc);
  }
  BDateTime withMs;
  // File times count 100 ns units, so 1234567 is 123.4567 ms, and the fraction is cut off to 123.
  ASSERT_TRUE(Calpeno::UTCToBDateTime(Utc(2024, 7, 1, 12, 0, 0) + 1234567, withMs));
  EXPECT_EQ(withMs.GetTime().GetMilliSecond(), 123);
  uint64_t untouched = 5;
  // An invalid BDateTime is refused and the output keeps its old value.
  EXPECT_FALSE(Calpeno::BDateTimeToUTC(BDateTime(), untouched));
  EXPECT_EQ(untouched, 5u);
}

TEST_F(BerlinTime, LastWriteTimeIsSetAndReadInLocalTime) {
  TestSupport::TempFolder tree;
  const std::string file = tree.Write("study.log", "x");
  // Clocks jump from 02:00 to 03:00 that night, so 03:30 is already two hours ahead of UTC. Using
  // the winter offset would give 02:30 UTC, 3600 seconds too late.
  const BDateTime when = Local(2023, 3, 26, 3, 30, 0);  // just after the spring change
  ASSERT_TRUE(Calpeno::setFileLastModTime(file.c_str(), when));
  EXPECT_EQ(CalpenoTest::StatOf(file).st_mtime, 1679794200);  // 01:30 UTC

  BDateTime read;
  ASSERT_TRUE(Calpeno::getFileLastModTime(file.c_str(), read));
  EXPECT_TRUE(read == when);
  // The pattern stands in the last path component, and study.log is the one file it can match at
  // this point.
  ASSERT_TRUE(Calpeno::getFileLastModTime((tree.path() + "/*.log").c_str(), read));
  EXPECT_TRUE(read == when);
  EXPECT_FALSE(Calpeno::getFileLastModTime((tree / "missing").c_str(), read));
  // Only "*" and "?" are wildcards: brackets and backslashes are part of the name.
  for (const char* name : {"scan[1].log", "a]b[", "back\\slash", ".hidden"}) {
    const std::string odd = tree.Write(name, "x");
    ASSERT_TRUE(Calpeno::setFileLastModTime(odd.c_str(), when)) << name;
    BDateTime found;
    EXPECT_TRUE(Calpeno::getFileLastModTime(odd.c_str(), found)) << name;
    EXPECT_TRUE(found == when) << name;
  }
  EXPECT_TRUE(Calpeno::getFileLastModTime((tree.path() + "/scan[?].l*").c_str(), read));
  EXPECT_FALSE(Calpeno::getFileLastModTime((tree.path() + "/scan[0-9].log").c_str(), read));
  // A star also matches a leading dot, unlike in a shell.
  EXPECT_TRUE(Calpeno::getFileLastModTime((tree.path() + "/*hidden").c_str(), read));
  EXPECT_FALSE(Calpeno::setFileLastModTime((tree / "missing").c_str(), when));
  EXPECT_FALSE(Calpeno::setFileLastModTime(file.c_str(), BDateTime()));

  // Cleared first, so that ENOTSUP can only come from the call below.
  errno = 0;
  EXPECT_FALSE(Calpeno::setFileCreateTime(file.c_str(), when));
  EXPECT_EQ(errno, ENOTSUP);

  Calpeno::FileInfo info;
  ASSERT_TRUE(Calpeno::getFileTimes(file.c_str(), info));
  EXPECT_TRUE(info.modifiedLocalTime() == when);
  EXPECT_TRUE(info.creationLocalTime().IsValid());
}

// The stamps lie on and one second beyond both ends of the range. Asking for 10 March covers
// 00:00:00 that day up to and including 00:00:00 on the 11th, so three of the five files match.
TEST_F(BerlinTime, ListsByLocalDayIncludingTheFollowingMidnight) {
  TestSupport::TempFolder tree;
  struct Stamp {
    const char* name;
    BDateTime when;
  } stamps[] = {
      {"before", Local(2024, 3, 9, 23, 59, 59)}, {"midnight", Local(2024, 3, 10, 0, 0, 0)},
      {"late", Local(2024, 3, 10, 23, 59, 59)},  {"next-midnight", Local(2024, 3, 11, 0, 0, 0)},
      {"after", Local(2024, 3, 11, 0, 0, 1)},
  };
  for (const Stamp& s : stamps) {
    ASSERT_TRUE(Calpeno::setFileLastModTime(tree.Write(s.name, "x").c_str(), s.when));
  }
  const BDate day(2024, 3, 10);
  std::vector<Calpeno::FileInfo> list;
  ASSERT_TRUE(Calpeno::GetFileListByBDate(list, tree.path().c_str(), "*", false, true, &day, &day, false));
  std::vector<std::string> names;
  for (const Calpeno::FileInfo& info : list) names.push_back(info.path().c_str());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"late", "midnight", "next-midnight"}));

  list.clear();
  // A null bound leaves that side open, so all five files are listed.
  ASSERT_TRUE(Calpeno::GetFileListByBDate(list, tree.path().c_str(), "*", false, true, nullptr, nullptr, false));
  EXPECT_EQ(list.size(), 5u);

  // A default BDate is invalid, which is not the same as null: at either end it makes the call
  // fail and add nothing.
  const BDate invalid;
  list.clear();
  EXPECT_FALSE(Calpeno::GetFileListByBDate(list, tree.path().c_str(), "*", false, true, &invalid, nullptr, false));
  EXPECT_FALSE(Calpeno::GetFileListByBDate(list, tree.path().c_str(), "*", false, true, nullptr, &invalid, false));
  EXPECT_TRUE(list.empty());
}

}  // namespace
