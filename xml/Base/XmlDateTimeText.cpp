// LocalTimeToXMLDateTime of the string conversions.
#include "xml/Base/XmlStringConversion.h"


#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "basekit/Base/Times/BDateTime.h"

namespace {

// Minutes with UTC = local + bias, for the zone's rules at that local time;
// the current bias when the C library cannot place the time.
bool BiasAt(int year, int month, int day, int hour, int minute, int second, long* bias) {
  struct tm fields = {};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // -1 leaves it to mktime to find out whether daylight saving time holds at that local time.
  fields.tm_isdst = -1;
  const time_t instant = mktime(&fields);
  struct tm local;
  // tm_gmtoff counts seconds east of UTC, while the bias counts minutes the other way: 3600
  // becomes -60.
  if (instant != static_cast<time_t>(-1) && localtime_r(&instant, &local)) {
    *bias = -local.tm_gmtoff / 60;
    return true;
  }
  return BDateTime::GetTimeZoneBias(*bias);
}

}  // namespace

ACE_CString LocalTimeToXMLDateTime(BDateTime dateTime, bool withZone) {
  const BDate& date = dateTime.GetDate();
  if (!date.IsValid()) return ACE_CString();
  int year, month, day;
  date.GetYMD(year, month, day);
  const BTime& time = dateTime.GetTime();
  const bool timeValid = time.IsValid();
  const int hour = timeValid ? time.GetHour() : 0;
  const int minute = timeValid ? time.GetMinute() : 0;
  const int second = timeValid ? time.GetSecond() : 0;
  // Stays empty without withZone, so the final format adds nothing after the seconds.
  char zone[16] = "";
  if (withZone) {
    long bias;
    // A zone that cannot be found empties the whole result; a text lacking its offset would look
    // like one asked for without a zone.
    if (!BiasAt(year, month, day, hour, minute, second, &bias)) return ACE_CString();
    // Dividing by -60 turns the bias back into an offset: -330 gives +5 hours and 330 % 60 = 30
    // minutes, "+05:30"; 300 gives "-05:00".
    std::snprintf(zone, sizeof zone, "%+03d:%02d", static_cast<int>(bias / -60),
                  static_cast<int>(std::labs(bias) % 60));
  }
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%s", year, month, day, hour,
                minute, second, zone);
  return ACE_CString(text);
}

