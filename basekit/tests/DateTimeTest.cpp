/*
 * Pins down the date, time, span and combined date-time types, along with the free text converters
 * and time-zone functions. Tables of text and expected results feed the parsers, and a failing row
 * names its input. Dates are checked as day numbers or text, times as milliseconds since midnight
 * plus a precision. Unreadable text becomes an invalid date or an unset time, not an exception.
 * The zone tests change process-wide state, the TZ setting, so they go through a fixture.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

#include "basekit/Base/Times/BDateTime.h"
#include "platform/testing/ScopedTimeZone.h"

namespace {

std::string Str(const ACE_CString& s) { return s.c_str(); }

TEST(BDate, DayNumbersAndWeekdays) {
  // Day 1 is 1 January of year 1 in the Gregorian calendar carried backwards, so these are not
  // astronomical Julian days. The weekday counts from Monday as 0: (730120 - 1) % 7 = 5, a
  // Saturday.
  EXPECT_EQ(BDate(2000, 1, 1).GetJulianDate(), 730120u);
  EXPECT_EQ(BDate(1970, 1, 1).GetJulianDate(), 719163u);
  EXPECT_EQ(BDate(1000, 1, 1).GetJulianDate(), 364878u);
  EXPECT_EQ(BDate(9999, 12, 31).GetJulianDate(), 3652059u);
  EXPECT_EQ(BDate(2000, 1, 1).GetDayofWeek(), 5);   // Saturday
  EXPECT_EQ(BDate(2024, 12, 30).GetDayofWeek(), 0); // Monday
  EXPECT_TRUE(BDate(2024, 2, 29).IsValid());
  // 0 is the day number of an invalid date. 1900 is divisible by 100 but not by 400, so it has no
  // 29 February; 2000 has one.
  EXPECT_EQ(BDate(2023, 2, 29).GetJulianDate(), 0u);
  EXPECT_EQ(BDate(1900, 2, 29).GetJulianDate(), 0u);
  EXPECT_TRUE(BDate(2000, 2, 29).IsValid());
  EXPECT_EQ(BDate(999, 12, 31).GetJulianDate(), 0u);
  // One below and one above the range 1000-01-01 to 9999-12-31: the constructor turns both into
  // the invalid date.
  EXPECT_EQ(BDate(364877u).GetJulianDate(), 0u);
  EXPECT_EQ(BDate(3652060u).GetJulianDate(), 0u);
}

// Every day from 1000 to 9999 converts back to its own triple, and the day
// numbers are consecutive.
TEST(BDate, DayNumbersRoundTripOverTheWholeRange) {
  // Counting only the triples that IsValid accepts ties that check to both conversions: a day
  // wrongly accepted or refused shifts all later numbers.
  uint32_t expected = 364878;
  for (int y = 1000; y <= 9999; ++y)
    for (int m = 1; m <= 12; ++m)
      for (int d = 1; d <= 31; ++d) {
        if (!BDate::IsValid(y, m, d)) continue;
        const BDate date(y, m, d);
        ASSERT_EQ(date.GetJulianDate(), expected) << y << "-" << m << "-" << d;
        int yy, mm, dd;
        date.GetYMD(yy, mm, dd);
        ASSERT_TRUE(yy == y && mm == m && dd == d) << y << "-" << m << "-" << d;
        ++expected;
      }
}

TEST(BDate, HugeDayNumbersDoNotOverflow) {
  int y, m, d;
  utl_scalar_to_ymd(4294967295L, &y, &m, &d);
  EXPECT_EQ(utl_ymd_to_scalar(y, m, d), 4294967295L);
  BDate date(2000, 1, 1);
  // 730120 + 4000000000 = 4000730120 still fits 32 unsigned bits, so the year grows past 9999
  // instead of wrapping round.
  date += 4000000000L;  // far beyond 9999: arithmetic does not check
  EXPECT_FALSE(date.IsValid());
  EXPECT_GT(date.GetYear(), 9999);
}

TEST(BDate, ArithmeticAcrossLeapYears) {
  BDate d(2024, 2, 28);
  ++d;
  EXPECT_EQ(Str(d.ToString()), "20240229");
  d++;
  EXPECT_EQ(Str(d.ToString()), "20240301");
  --d;
  d += 366;
  EXPECT_EQ(Str(d.ToString()), "20250301");
  d -= 365;
  EXPECT_EQ(Str(d.ToString()), "20240301");
  EXPECT_EQ(BDate(2025, 3, 1) - BDate(2024, 3, 1), 365);
  EXPECT_EQ(BDate(2023, 3, 1) - BDate(2024, 3, 1), -366);
  EXPECT_EQ(BDate(2100, 3, 1) - BDate(2100, 2, 28), 1);
  EXPECT_TRUE(BDate(2024, 1, 1) < BDate(2024, 1, 2));
  EXPECT_EQ(BDate(2024, 1, 1) == BDate("20240101"), 1);
}

TEST(BDate, ParsesEveryAcceptedFormAndRefusesTheRest) {
  // Outer blanks and single quotes are dropped. With '-' or '.', which may be mixed, the year
  // comes first; with '/' the month does. A two-digit year or leftover characters refuse the text.
  // The twenty-digit fields make sure that a number too large for an integer is refused, not
  // wrapped into range.
  const struct {
    const char* text;
    const char* expected;  // YYYYMMDD, or "00000000" for the invalid date
  } cases[] = {
      {"20241231", "20241231"},
      {"  '20241231'  ", "20241231"},
      {"2024-12-31", "20241231"},
      {"2024.12.31", "20241231"},
      {"2024.12-31", "20241231"},
      {"12/31/2024", "20241231"},
      {"1/5/2024", "20240105"},
      {"'2024-02-29'", "20240229"},
      {"241231", "00000000"},
      {"2024/12", "00000000"},
      {"12/31/24", "00000000"},
      {"12/31 2024", "00000000"},
      {"20241232", "00000000"},
      {"20230229", "00000000"},
      {"00001231", "00000000"},
      {"2024-1-31x", "00000000"},
      {"202412311", "00000000"},
      {"24-12-31xx", "00000000"},
      {"", "00000000"},
      {"        ", "00000000"},
      {"99999999999999999999/1/2024", "00000000"},
      {"1/99999999999999999999/2024", "00000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(BDate(c.text).ToString()), c.expected) << c.text;
  EXPECT_FALSE(BDate(static_cast<const char*>(nullptr)).IsValid());
}

TEST(BDate, StrictFormAndStreams) {
  BDate d;
  d.FromString("20240229");
  EXPECT_EQ(d.GetMonth(), 2);
  // FromString refuses separators, and a refusal overwrites the valid date held before.
  d.FromString("2024-02-29");
  EXPECT_FALSE(d.IsValid());
  EXPECT_STREQ(d.GetMonthString(), "BAD");
  EXPECT_EQ(Str(d.ToString()), "00000000");
  char buffer[9];
  BDate(2024, 7, 4).ToString(buffer);
  EXPECT_STREQ(buffer, "20240704");
  EXPECT_STREQ(BDate(2024, 7, 4).GetMonthString(), "Jul");

  // Extraction must stop after eight characters and leave the rest of the word in the stream.
  std::istringstream in("20240704tail\n");
  BDate read;
  in >> read;
  EXPECT_EQ(read.GetDay(), 4);
  std::string rest;
  in >> rest;
  EXPECT_EQ(rest, "tail");
  std::ostringstream out;
  out << read;
  EXPECT_EQ(out.str(), "20240704");
}

TEST(BTime, ParsesWithPrecision) {
  // Precision follows the fields given: 0 hour, 1 minute, 2 second, 3 millisecond. "1234" is 12 *
  // 3600000 + 34 * 60000 = 45240000 at minute precision. Extra fraction digits are cut, so .123456
  // gives 123 ms. A value out of range is unset but can keep the precision of its form, as "2460"
  // does with 1.
  const struct {
    const char* text;
    uint32_t ms;
    int precision;
  } cases[] = {
      {"1234", 45240000, 1},
      {"12", 43200000, 0},
      {"101010", 36610000, 2},
      {"10:10:10", 36610000, 2},
      {"10:10", 36600000, 1},
      {"101010.5", 36610500, 3},
      {"101010.123456", 36610123, 3},
      {"  235959.999", 86399999, 3},
      {"2460", BTime::UNSET, 1},
      {"2460.5", BTime::UNSET, 1},  // no fraction on an unset time
      {"240000", BTime::UNSET, 2},
      {"x", BTime::UNSET, 3},
      {"ab", BTime::UNSET, 3},
      {"", BTime::UNSET, 3},
      {"-1", BTime::UNSET, 0},
      {"1200.1e300", BTime::UNSET, 3},
  };
  for (const auto& c : cases) {
    const BTime t(c.text);
    EXPECT_EQ(t.GetTime(), c.ms) << c.text;
    EXPECT_EQ(t.GetPrecision(), c.precision) << c.text;
  }
}

TEST(BTime, ConstructorsAndGetters) {
  // Minutes may exceed 59 as long as the total stays within the day: 90 minutes become 1:30, while
  // 23:59:60 comes to 86400000, one past the last millisecond of the day.
  EXPECT_EQ(BTime(0, 90, 0).GetTime(), 5400000u);
  EXPECT_EQ(BTime(23, 59, 60).GetTime(), BTime::UNSET);
  EXPECT_EQ(BTime(23, 59, 59).GetPrecision(), BTime::PRECISION_SECOND);
  EXPECT_EQ(BTime(86400000u).GetTime(), BTime::UNSET);
  const BTime t(45296789u);
  EXPECT_EQ(t.GetHour(), 12);
  EXPECT_EQ(t.GetMinute(), 34);
  EXPECT_EQ(t.GetSecond(), 56);
  EXPECT_EQ(t.GetMilliSecond(), 789);
  const BTime unset;
  // An unset time reads as midnight through these getters; GetTime is what tells the two apart.
  EXPECT_EQ(unset.GetHour() + unset.GetMinute() + unset.GetSecond() + unset.GetMilliSecond(), 0);
  BTime odd;
  odd.SetTime(90000000);
  EXPECT_EQ(BTime(odd).GetTime(), BTime::UNSET);  // a copy of an invalid value is unset
}

TEST(BTime, TextForms) {
  BTime t("1234");
  EXPECT_EQ(Str(t.AsDICOMString()), "1234");
  // The first argument is the last field to print, the second whether fields beyond the value's
  // precision show as dashes or as zeros. A first argument above 3 yields empty text.
  EXPECT_EQ(Str(t.AsString(3, true)), "12:34:--.---");
  EXPECT_EQ(Str(t.AsString(3, false)), "12:34:00.000");
  EXPECT_EQ(Str(t.AsString(1, true)), "12:34");
  EXPECT_EQ(Str(t.AsString(4, true)), "");
  EXPECT_EQ(Str(BTime("12").AsString(1, true)), "12:--");
  EXPECT_EQ(Str(BTime("12").AsString(2, true)), "12:--:--");
  EXPECT_EQ(Str(BTime("12").AsString(3, true)), "12:--:--.---");
  EXPECT_EQ(Str(BTime("123456").AsString(3, true)), "12:34:56.---");
  EXPECT_EQ(Str(BTime("123456").AsString(0, true)), "12");
  const BTime full(45296789u);
  EXPECT_EQ(Str(full.AsDICOMString()), "123456.789");
  EXPECT_EQ(Str(full.ToDICOMString(true)), "123456.789");
  EXPECT_EQ(Str(full.ToDICOMString(false)), "123456");
  EXPECT_EQ(Str(full.ToString()), "12:34:56");
  EXPECT_EQ(Str(BTime().ToString()), "00:00:00");
  BTime bad = full;
  bad.SetPrecision(static_cast<BTime::Precision>(7));
  EXPECT_EQ(Str(bad.AsDICOMString()), "");
}

TEST(BTimeSpan, ArithmeticNeverGoesNegative) {
  EXPECT_EQ(BTimeSpan(1, 0) - BTimeSpan(2, 0), BTimeSpan(0, 0));
  // One day is borrowed: 86400000 + 100 - 200 = 86399900.
  const BTimeSpan borrow = BTimeSpan(1, 100) - BTimeSpan(0, 200);
  EXPECT_EQ(borrow.GetDays(), 0);
  EXPECT_EQ(borrow.GetMilliSeconds(), 86399900);
  const BTimeSpan carry = BTimeSpan(0, 86399900) + BTimeSpan(1, 200);
  EXPECT_EQ(carry.GetDays(), 2);
  EXPECT_EQ(carry.GetMilliSeconds(), 100);
  EXPECT_EQ((BTimeSpan(0, 5) + BTime(10u)).GetMilliSeconds(), 15);
  EXPECT_TRUE(BTimeSpan(1, 0) > BTimeSpan(0, 86399999));
  EXPECT_EQ(static_cast<unsigned long>(BTimeSpan(1, 5)), 86400005ul);
  // The conversion keeps 32 bits even where unsigned long is wider: 50 days are 4320000000 ms,
  // which wraps to 25032704.
  EXPECT_EQ(static_cast<unsigned long>(BTimeSpan(50, 0)), (50ull * 86400000) % (1ull << 32));
}

TEST(UtlConverters, DateAndTimeTexts) {
  // The converters append to the text in the buffer, so each buffer must start as a terminated
  // string; a refusal leaves these empty. The size passed is that of the whole buffer.
  char out[16] = {0};
  EXPECT_EQ(UtlConvertString2DICOMDate("12/31/2024", out, sizeof out), 1);
  EXPECT_STREQ(out, "20241231");
  char bad[16] = {0};
  EXPECT_EQ(UtlConvertString2DICOMDate("1/31/2024x", bad, sizeof bad), 0);
  EXPECT_STREQ(bad, "");
  char date[16] = {0};
  EXPECT_EQ(UtlConvertDICOMString2Date("20241231", date, sizeof date), 1);
  EXPECT_STREQ(date, "12/31/2024");
  char shortDate[16] = {0};
  EXPECT_EQ(UtlConvertDICOMString2Date("2024123", shortDate, sizeof shortDate), 0);
  EXPECT_STREQ(shortDate, "");
  char time[16] = {0};
  EXPECT_EQ(UtlConvertDICOMString2Time("101010.5", time, sizeof time), 1);
  EXPECT_STREQ(time, "10:10:10.5");
  // Outside text longer than the buffer is refused, not copied past its end.
  char small[8] = {0};
  EXPECT_EQ(UtlConvertDICOMString2Time("101010.123456789", small, sizeof small), 0);
  EXPECT_STREQ(small, "");
  // "12/31/2024" needs ten characters and a terminator, one more than fits.
  char tiny[10] = {0};
  EXPECT_EQ(UtlConvertDICOMString2Date("20241231", tiny, sizeof tiny), 0);
  // Appends to the text already there.
  char appended[32] = "on ";
  EXPECT_EQ(UtlConvertDICOMString2Date("20241231", appended, sizeof appended), 1);
  EXPECT_STREQ(appended, "on 12/31/2024");
}

TEST(BDateTime, ParsesAndPrints) {
  // The two layouts read a fraction differently. After a slashed date it is a count of
  // milliseconds, so .0123 is 123 ms; in the DICOM layout it is a decimal fraction, so .0123 is 12
  // ms and .25 is 250. A date alone is kept yet not valid, while a bad date also discards a good
  // time.
  const struct {
    const char* text;
    bool valid;
    const char* printed;  // ACE_CString form
  } cases[] = {
      {"12/31/2024 23:05:09", true, "12/31/2024 23:05:09.0000"},
      {"20241231 230509.25", true, "12/31/2024 23:05:09.0250"},
      {"2024-12-31T23:05:09", true, "12/31/2024 23:05:09.0000"},
      {"'20241231 2305'", true, "12/31/2024 23:05:00.0000"},
      {"'20241231 230509'", true, "12/31/2024 23:05:09.0000"},
      {"  12/31/2024 23:05:09.0123  ", true, "12/31/2024 23:05:09.0123"},
      {"12/31/2024 23:05:09.0999", true, "12/31/2024 23:05:09.0999"},
      {"20241231 230509.0123", true, "12/31/2024 23:05:09.0012"},  // DICOM fraction
      {"20241231", false, "12/31/2024 00:00:00.0000"},
      {"2024-13-01 10:00", false, "00/00/00 00:00:00.0000"},
      {"20241231230509", false, "00/00/00 00:00:00.0000"},
      {"", false, "00/00/00 00:00:00.0000"},
  };
  for (const auto& c : cases) {
    const BDateTime v(c.text);
    EXPECT_EQ(v.IsValid(), c.valid) << c.text;
    EXPECT_EQ(Str(v.ToString()), c.printed) << c.text;
  }
  EXPECT_EQ(BDateTime("2024-13-01 10:00").GetTime().GetTime(), BTime::UNSET);
  char buffer[32];
  BDateTime("12/31/2024 23:05:09").ToString(buffer);
  EXPECT_STREQ(buffer, "12/31/2024 23:05:09");
  BDateTime().ToString(buffer);
  EXPECT_STREQ(buffer, "00/00/00 00:00:00");
  std::ostringstream out;
  out << BDateTime("12/31/2024 23:05:09.0500");
  EXPECT_EQ(out.str(), "12/31/2024 23:05:09");
}

// Milliseconds survive a round trip through the stored text form.
TEST(BDateTime, MillisecondsRoundTripThroughText) {
  // 83109000 is 23:05:09. Values below 100 matter most: 7 ms is printed as .0007 and must come
  // back as 7, not as a fraction of a second.
  for (uint32_t ms : {0u, 7u, 12u, 123u, 500u, 999u}) {
    const BDateTime v(BDate(2024, 12, 31), BTime(83109000u + ms));
    const BDateTime back(v.ToString().c_str());
    EXPECT_EQ(back, v) << ms;
    EXPECT_EQ(back.GetTime().GetMilliSecond(), static_cast<int>(ms));
  }
}

TEST(BDateTime, MovesByTimesOfDay) {
  BDateTime v("12/31/2024 23:00:00");
  v += BTime(2, 0, 0);
  EXPECT_EQ(Str(v.ToString()), "01/01/2025 01:00:00.0000");
  EXPECT_EQ(v.GetTime().GetPrecision(), BTime::PRECISION_MILLISECOND);
  v -= BTime(2, 0, 0);
  EXPECT_EQ(Str(v.ToString()), "12/31/2024 23:00:00.0000");
  BDateTime leap("02/28/2024 23:30:00");
  leap += BTime(1, 0, 0);
  EXPECT_EQ(Str(leap.ToString()), "02/29/2024 00:30:00.0000");
  leap -= BTime(0, 31, 0);
  EXPECT_EQ(Str(leap.ToString()), "02/28/2024 23:59:00.0000");
  // The result would fall in year 999, before the first valid date.
  BDateTime first("01/01/1000 00:30:00");
  first -= BTime(1, 0, 0);
  EXPECT_FALSE(first.GetDate().IsValid());
}

TEST(BDateTime, SpansAndOrder) {
  const BDateTime a("12/31/2024 23:00:00"), b("01/01/2025 01:30:00");
  const BTimeSpan span = b - a;
  EXPECT_EQ(span.GetDays(), 0);
  EXPECT_EQ(span.GetMilliSeconds(), 9000000);
  // A negative difference becomes the zero span, so order has to be tested with the comparison
  // operators.
  EXPECT_EQ(a - b, BTimeSpan());
  EXPECT_TRUE(a < b && b > a && a <= a && b >= a && a != b);
  EXPECT_EQ(BDateTime("12/31/2024 23:00:00.0000"), a);
}

// Zone tests pin TZ to zones with daylight saving and restore it after.
class TimeZone : public ::testing::Test {
 protected:
  static void Use(const char* zone) { TestSupport::ScopedTimeZone::Use(zone); }
  // GoogleTest builds a new fixture for each test, so this member lives for one test, however many
  // times Use is called in it.
  TestSupport::ScopedTimeZone zone_;
};

// Expected values from Python's zoneinfo.
TEST_F(TimeZone, ConversionsUseTheRulesOfTheDate) {
  // Rows lie close to the clock changes and across midnight. Berlin leaves winter time at 02:00 on
  // 03/31/2024, so 01:30 is still one hour ahead of UTC. No row falls in a skipped or repeated
  // hour, where the way back to local time would be ambiguous.
  const struct {
    const char* zone;
    const char* local;
    const char* utc;
  } cases[] = {
      {"Europe/Berlin", "07/01/2024 12:00:00", "07/01/2024 10:00:00.0000"},
      {"Europe/Berlin", "01/15/2024 12:00:00", "01/15/2024 11:00:00.0000"},
      {"Europe/Berlin", "03/31/2024 01:30:00", "03/31/2024 00:30:00.0000"},
      {"Europe/Berlin", "10/27/2024 03:30:00", "10/27/2024 02:30:00.0000"},
      {"Europe/Berlin", "01/01/2025 00:30:00", "12/31/2024 23:30:00.0000"},
      {"America/New_York", "07/01/2024 12:00:00", "07/01/2024 16:00:00.0000"},
      {"America/New_York", "01/15/2024 12:00:00", "01/15/2024 17:00:00.0000"},
      {"America/New_York", "10/27/2024 21:30:00", "10/28/2024 01:30:00.0000"},
      {"America/New_York", "03/31/2024 01:30:00", "03/31/2024 05:30:00.0000"},
  };
  for (const auto& c : cases) {
    Use(c.zone);
    const BDateTime local(c.local);
    EXPECT_EQ(Str(local.LocalTimeToGMT().ToString()), c.utc) << c.zone << " " << c.local;
    EXPECT_EQ(Str(local.ToUTC().ToString()), c.utc) << c.zone << " " << c.local;
    EXPECT_EQ(local.LocalTimeToGMT().ToLocal(), local) << c.zone << " " << c.local;
  }
}

TEST_F(TimeZone, OffsetsAsText) {
  Use("Europe/Berlin");
  // The offset is UTC minus local time in milliseconds: negative east of Greenwich, such as
  // -3600000 for Berlin in winter.
  EXPECT_EQ(Str(GetCurrentTimeZoneOffsetFromDate("20240115", "120000")), "-3600000");
  EXPECT_EQ(Str(GetCurrentTimeZoneOffsetFromDate("20240701", "120000")), "-7200000");
  Use("America/New_York");
  EXPECT_EQ(Str(GetCurrentTimeZoneOffsetFromDate("2024-01-15", "12:00")), "18000000");
  EXPECT_EQ(Str(GetCurrentTimeZoneOffsetFromDate("2024-07-01", "12:00")), "14400000");
  long bias = 0;
  ASSERT_TRUE(BDateTime::GetTimeZoneBias(bias));
  // The bias is in minutes and depends on the day the test runs: 300 in winter, 240 in summer.
  // Multiplying by 60000 gives the millisecond text.
  EXPECT_TRUE(bias == 300 || bias == 240);
  EXPECT_EQ(Str(GetCurrentTimeZoneOffsetFromUTC()), std::to_string(bias * 60000));
  // An unreadable date falls back to the current offset.
  EXPECT_EQ(Str(GetCurrentTimeZoneOffsetFromDate("garbage", "")), std::to_string(bias * 60000));
  Use("UTC");
  EXPECT_EQ(Str(GetCurrentTimeZoneOffsetFromUTC()), "0");
}

TEST_F(TimeZone, InvalidValuesAndNow) {
  Use("Europe/Berlin");
  EXPECT_EQ(BDateTime().ToLocal(), BDateTime());
  EXPECT_EQ(BDateTime().LocalTimeToGMT(), BDateTime());
  // One reading of the clock feeds both sides, so they cannot differ by a tick.
  const time_t now = time(nullptr);
  const BDateTime fromSeconds(now);
  struct tm local;
  localtime_r(&now, &local);
  EXPECT_EQ(fromSeconds.GetDate().GetYear(), local.tm_year + 1900);
  EXPECT_EQ(fromSeconds.GetTime().GetHour(), local.tm_hour);
  EXPECT_EQ(fromSeconds.GetTime().GetPrecision(), BTime::PRECISION_SECOND);
  EXPECT_TRUE(BDateTime::Now().IsValid());
  EXPECT_TRUE(BDate::Today().IsValid());
  // A summer value converted in winter still uses the summer offset.
  const BDateTime summer(BDate(2024, 7, 1), BTime(12, 0, 0));
  EXPECT_EQ(summer.ToUTC().GetTime().GetHour(), 10);
}

}  // namespace
