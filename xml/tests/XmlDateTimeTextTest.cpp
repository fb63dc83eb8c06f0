/*
 * Checks the Xml readers that turn UTF-16 text into BDate, BTime and BDateTime, and
 * LocalTimeToXMLDateTime, which goes the other way. The readers fill an object passed by
 * reference, so success is judged by the value left in it and by IsValid. The zone tests hold a
 * ZoneScope while they convert, because the offset in the text depends on the process's time zone
 * at that moment.
 */
#include "xml/StudyXml/Xml.h"


#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "basekit/Base/Times/BDate.h"
#include "basekit/Base/Times/BDateTime.h"
#include "basekit/Base/Times/BTime.h"
#include "xml/Base/XmlStringConversion.h"
#include "platform/testing/ScopedTimeZone.h"

namespace {

using ZoneScope = TestSupport::ScopedTimeZone;

}  // namespace

TEST(XmlDateTimeReaders, Dates) {
  BDate date;
  Xml::GetDate(u"12/31/2004", date);
  EXPECT_TRUE(date == BDate(2004, 12, 31));
  Xml::GetDate(u"20041231", date);
  EXPECT_TRUE(date == BDate(2004, 12, 31));
  // The date still holds a good value here, so this also shows that text which cannot be read
  // overwrites the earlier result with an invalid date.
  Xml::GetDate(u"2004-12-31", date);
  EXPECT_FALSE(date.IsValid());
  Xml::GetDate(u"20040230", date);
  EXPECT_FALSE(date.IsValid());
  // The null needs its cast because the elements of the list must share one pointer type for it to
  // be deduced.
  for (const XMLCh* shortText : {u"", u"2004", u"12/", static_cast<const XMLCh*>(nullptr)}) {
    BDate unset;
    Xml::GetDate(shortText, unset);
    EXPECT_FALSE(unset.IsValid());
  }
}

TEST(XmlDateTimeReaders, Times) {
  // Expected values are milliseconds since midnight: 13:45:30 is 46800 + 2700 + 30 = 49530
  // seconds, hence 49530000. Digits past the third decimal are dropped, and missing seconds count
  // as zero.
  struct Case {
    const XMLCh* text;
    uint32_t milliseconds;
  } cases[] = {
      {u"13:45:30", 49530000u},
      {u"134530", 49530000u},
      {u"20041231 134530.123", 49530123u},
      {u"134530.5", 49530500u},   // half a second
      {u"134530.25", 49530250u},
      {u"13:45:30.1239", 49530123u},
      {u"12.31.2004 134530", 49530000u},  // a point only in the date part: no digits there
      // A point anywhere in the text reads the fraction from its fixed place: "99".
      {u"12.31.2004 134530999", 49530990u},
      {u"1345", 49500000u},
  };
  for (const Case& c : cases) {
    BTime time;
    Xml::GetTime(c.text, time);
    EXPECT_TRUE(time.IsValid());
    EXPECT_EQ(time.GetTime(), c.milliseconds) << std::string(c.text, c.text + 1);
  }
  BTime late;
  Xml::GetTime(u"24:00:00", late);
  EXPECT_FALSE(late.IsValid());
  Xml::GetTime(u"-1:00:00", late);
  EXPECT_FALSE(late.IsValid());
}

TEST(XmlDateTimeReaders, DateAndTimeFromOneText) {
  BDateTime value;
  Xml::GetDateTime(u"12/31/2004 13:45:30", value);
  EXPECT_TRUE(value.GetDate() == BDate(2004, 12, 31));
  EXPECT_EQ(value.GetTime().GetTime(), 49530000u);
}

TEST(XmlDateTimeText, ZoneTexts) {
  // On 7 March Paris is still on standard time, so the two dates give different offsets there.
  const BDateTime winter(BDate(2009, 3, 7), BTime(14, 5, 9));
  const BDateTime summer(BDate(2009, 7, 7), BTime(14, 5, 9));
  {
    ZoneScope zone("Europe/Paris");
    EXPECT_EQ(std::string(LocalTimeToXMLDateTime(winter, true).c_str()), "2009-03-07T14:05:09+01:00");
    // The offset in force on the date itself, whatever the season today.
    EXPECT_EQ(std::string(LocalTimeToXMLDateTime(summer, true).c_str()), "2009-07-07T14:05:09+02:00");
    EXPECT_EQ(std::string(LocalTimeToXMLDateTime(winter, false).c_str()), "2009-03-07T14:05:09");
  }
  {
    ZoneScope zone("Asia/Kolkata");
    EXPECT_EQ(std::string(LocalTimeToXMLDateTime(winter, true).c_str()), "2009-03-07T14:05:09+05:30");
  }
  {
    ZoneScope zone("America/New_York");
    EXPECT_EQ(std::string(LocalTimeToXMLDateTime(BDateTime(BDate(2009, 1, 7), BTime(14, 5, 9)), true).c_str()),
              "2009-01-07T14:05:09-05:00");
  }
  {
    ZoneScope zone("UTC");
    EXPECT_EQ(std::string(LocalTimeToXMLDateTime(winter, true).c_str()), "2009-03-07T14:05:09+00:00");
  }
}

TEST(XmlDateTimeText, InvalidParts) {
  EXPECT_EQ(std::string(LocalTimeToXMLDateTime(BDateTime(), false).c_str()), "");
  // An invalid time is written as midnight, whereas an invalid date makes the whole text empty.
  EXPECT_EQ(std::string(LocalTimeToXMLDateTime(BDateTime(BDate(2009, 3, 7), BTime()), false).c_str()),
            "2009-03-07T00:00:00");
}

