/*
 * Parses, prints and shifts BDateTime values and converts them between local time and UTC. The
 * conversions go through struct tm: Fields breaks a value down, the C library maps the fields to
 * or from seconds since 1970, and FromFields builds a value again. Since struct tm holds no
 * milliseconds, LocalTimeToGMT and ToLocal carry them across separately. ToUTC instead looks up an
 * offset and applies it with += or -=, which carry across midnight. The free functions at the end
 * give the offset as text.
 */
#include "basekit/Base/Times/BDateTime.h"

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "basekit/Base/Times/Internals/DateText.h"

#include "platform/Log.h"

namespace {

const uint32_t kDay = 86400000u;

// Broken-down local or UTC fields of a value (the time of day to the second).
bool Fields(const BDateTime& value, struct tm& fields) {
  int y, m, d;
  value.GetDate().GetYMD(y, m, d);
  // An invalid date shows up here as year 0. The time is not checked: the getters of an unset
  // BTime return 0, so it counts as midnight.
  if (y == 0) return false;
  std::memset(&fields, 0, sizeof fields);
  fields.tm_year = y - 1900;
  fields.tm_mon = m - 1;
  fields.tm_mday = d;
  fields.tm_hour = value.GetTime().GetHour();
  fields.tm_min = value.GetTime().GetMinute();
  fields.tm_sec = value.GetTime().GetSecond();
  // With -1, mktime works out whether daylight saving applies on that date; the 0 left by memset
  // would declare standard time.
  fields.tm_isdst = -1;
  return true;
}

// struct tm counts years from 1900 and months from 0. The cast to uint32_t picks the BTime
// constructor for milliseconds, so the result has millisecond precision whatever the source had.
BDateTime FromFields(const struct tm& fields, int milliseconds) {
  const BDate date(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday);
  const BTime time(static_cast<uint32_t>(
      ((fields.tm_hour * 60 + fields.tm_min) * 60 + fields.tm_sec) * 1000 + milliseconds));
  return BDateTime(date, time);
}

// The local time of the given local fields as seconds since 1970, with the
// rules in force on that date; false when it cannot be converted.
bool LocalToEpoch(struct tm fields, time_t& seconds) {
  // mktime returns -1 on failure but also for the last second before 1970 UTC. A successful call
  // sets tm_wday to 0 through 6, so a -1 still there means failure. The struct is passed by value,
  // so the caller's fields are not normalised.
  fields.tm_wday = -1;
  seconds = mktime(&fields);
  return fields.tm_wday != -1;
}

// The offset of local time from UTC in seconds (east positive) in force at
// the given instant.
bool OffsetAt(time_t instant, long& gmtoff) {
  struct tm local;
  if (!localtime_r(&instant, &local)) return false;
  gmtoff = local.tm_gmtoff;
  return true;
}

// Milliseconds from a to b, both as broken-down fields of one time scale.
bool DiffInMilliSeconds(const struct tm& a, int aMs, const struct tm& b, int bMs, long& diff) {
  struct tm ca = a, cb = b;
  const time_t ta = timegm(&ca), tb = timegm(&cb);
  if (ta == static_cast<time_t>(-1) || tb == static_cast<time_t>(-1)) {
    CALPENO_LOG(LM_ERROR, "DiffInMilliSeconds: Error occured while converting system time to file time.\n");
    diff = 0;
    return false;
  }
  diff = static_cast<long>((tb - ta) * 1000 + (bMs - aMs));
  return true;
}

}  // namespace

BDateTime::BDateTime(const char* text) {
  if (!text) return;
  size_t length = 0;
  Calpeno::Internals::TrimDateText(text, length);
  const std::string s(text, length);
  // A blank is looked for first, "T" only when there is none. With neither, the whole text is the
  // date and the time stays unset, so IsValid is false even though the date was read.
  size_t cut = s.find(' ');
  if (cut == std::string::npos) cut = s.find('T');
  const std::string dateText = s.substr(0, cut);
  const std::string timeText = cut == std::string::npos ? std::string() : s.substr(cut + 1);
  date_ = BDate(dateText.c_str());
  if (!date_.IsValid()) return;
  time_ = BTime(timeText.c_str());
  // The ACE_CString form writes milliseconds as four digits after hh:mm:ss;
  // read exactly that form back as milliseconds.
  if (dateText.find('/') != std::string::npos && time_.IsValid()) {
    std::string t = timeText;
    while (!t.empty() && t[0] == ' ') t.erase(0, 1);
    // BTime has already taken ".0123" as a decimal fraction, 12 ms. Only the exact shape
    // hh:mm:ss.dddd, 13 characters, is read again, here as 123 ms.
    if (t.size() == 13 && t[2] == ':' && t[5] == ':' && t[8] == '.' &&
        t.find_first_not_of("0123456789", 9) == std::string::npos) {
      const int ms = std::atoi(t.c_str() + 9);
      // ToString writes at most 999 here, so for larger numbers the decimal reading stands:
      // ".5000" stays 500 ms.
      if (ms < 1000) {
        // Start again from the first eight characters, because time_ already includes the
        // fraction.
        const BTime whole(t.substr(0, 8).c_str());
        if (whole.IsValid()) {
          time_.SetTime(whole.GetTime() + static_cast<uint32_t>(ms));
          time_.SetPrecision(BTime::PRECISION_MILLISECOND);
        }
      }
    }
  }
}

BDateTime BDateTime::Now() { return BDateTime(time(nullptr)); }

BDateTime& BDateTime::operator+=(const BTime& t) {
  // Two valid times add up to less than two days, which fits in 32 bits and carries one day at
  // most: 23:00 plus 02:00 is 90,000,000 ms, so 01:00 on the next day.
  const uint32_t s = time_.GetTime() + t.GetTime();
  time_.SetTime(s % kDay);
  time_.SetPrecision(BTime::PRECISION_MILLISECOND);
  date_ += static_cast<long>(s / kDay);
  return *this;
}

BDateTime& BDateTime::operator-=(const BTime& t) {
  if (time_.GetTime() >= t.GetTime()) {
    time_.SetTime(time_.GetTime() - t.GetTime());
    return *this;
  }
  // This is how far before midnight the result lies. 00:30 minus 01:00 gives 1,800,000, so the
  // date goes back one day and the time becomes 86,400,000 - 1,800,000, which is 23:30. A day
  // number of 0 or below becomes the invalid date instead of wrapping around.
  const uint32_t d = t.GetTime() - time_.GetTime();
  const long day = static_cast<long>(date_.GetJulianDate()) - static_cast<long>(d / kDay) - 1;
  date_ = day > 0 && day <= 0xFFFFFFFFL ? BDate(static_cast<uint32_t>(day)) : BDate();
  time_.SetTime(kDay - d % kDay);
  return *this;
}

BTimeSpan BDateTime::operator-(const BDateTime& other) const {
  return BTimeSpan(date_.GetJulianDate(), time_.GetTime()) -
         BTimeSpan(other.date_.GetJulianDate(), other.time_.GetTime());
}

BTimeSpan BDateTime::operator+(const BDateTime& other) const {
  return BTimeSpan(date_.GetJulianDate(), time_.GetTime()) +
         BTimeSpan(other.date_.GetJulianDate(), other.time_.GetTime());
}

void BDateTime::ToString(char* buffer, size_t size) const {
  if (!buffer || size == 0) return;
  int y, m, d;
  date_.GetYMD(y, m, d);
  std::snprintf(buffer, size, "%02d/%02d/%02d %02d:%02d:%02d", m, d, y, time_.GetHour(),
                time_.GetMinute(), time_.GetSecond());
}

ACE_CString BDateTime::ToString() const {
  int y, m, d;
  date_.GetYMD(y, m, d);
  char buffer[96];
  // The text constructor recognises this layout by its length and separators, so the two must
  // change together.
  std::snprintf(buffer, sizeof buffer, "%02d/%02d/%02d %02d:%02d:%02d.%04d", m, d, y,
                time_.GetHour(), time_.GetMinute(), time_.GetSecond(), time_.GetMilliSecond());
  return ACE_CString(buffer);
}

std::ostream& operator<<(std::ostream& out, const BDateTime& value) {
  char buffer[96];
  value.ToString(buffer);
  return out << buffer;
}

bool BDateTime::GetTimeZoneBias(long& minutes) {
  long gmtoff;
  if (!OffsetAt(time(nullptr), gmtoff)) {
    CALPENO_LOG(LM_ERROR,
                "BDateTime::TimeZoneBias: Error getting the time zone bias: OS Error: %C.\n"
                "Will not convert BDateTime from Local to UTC\n",
                std::strerror(errno));
    return false;
  }
  minutes = -gmtoff / 60;
  return true;
}

BDateTime BDateTime::ToUTC() const {
  long bias;
  // The offset in force on this value's own date, not today's.
  struct tm fields;
  time_t instant;
  long gmtoff;
  // If one of these steps fails, the current offset stands in.
  if (Fields(*this, fields) && LocalToEpoch(fields, instant) && OffsetAt(instant, gmtoff))
    bias = -gmtoff / 60;
  else if (!GetTimeZoneBias(bias))
    return BDateTime();
  BDateTime result(*this);
  // A BTime cannot hold a negative amount, so the sign picks the operator: a bias of 300 adds
  // 05:00, a bias of -60 takes off 01:00.
  if (bias > 0)
    result += BTime(static_cast<uint32_t>(bias * 60000));
  else if (bias < 0)
    result -= BTime(static_cast<uint32_t>(-bias * 60000));
  return result;
}

BDateTime BDateTime::LocalTimeToGMT() const {
  struct tm fields;
  time_t instant;
  struct tm utc;
  if (!IsValid() || !Fields(*this, fields) || !LocalToEpoch(fields, instant) ||
      !gmtime_r(&instant, &utc))
    return *this;
  return FromFields(utc, time_.GetMilliSecond());
}

BDateTime BDateTime::ToLocal() const {
  if (!IsValid()) return *this;
  struct tm fields;
  if (!Fields(*this, fields)) return BDateTime();
  // The fields are UTC, which has no daylight saving; localtime_r then applies the zone's rules
  // for that instant.
  fields.tm_isdst = 0;
  const time_t instant = timegm(&fields);
  struct tm local;
  if (instant == static_cast<time_t>(-1) || !localtime_r(&instant, &local)) return BDateTime();
  return FromFields(local, time_.GetMilliSecond());
}

ACE_CString GetCurrentTimeZoneOffsetFromUTC() {
  long bias;
  if (!BDateTime::GetTimeZoneBias(bias)) {
    CALPENO_LOG(LM_ERROR, "GetCurrentTimeZoneOffsetFromUTC: Error getting the time zone bias: \n");
    return ACE_CString("");
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(bias * 60000));
  return ACE_CString(buffer);
}

ACE_CString GetCurrentTimeZoneOffsetFromDate(const ACE_CString& date, const ACE_CString& time) {
  const BDateTime local(BDate(date.c_str()), BTime(time.c_str()));
  struct tm fields, utc;
  time_t instant;
  long diff;
  // Both sets of fields describe the same instant, so their difference is the offset: 12:00 local
  // against 17:00 UTC gives 18000000.
  if (!Fields(local, fields) || !LocalToEpoch(fields, instant) || !gmtime_r(&instant, &utc) ||
      !DiffInMilliSeconds(fields, 0, utc, 0, diff)) {
    CALPENO_LOG(LM_ERROR,
                "GetCurrentTimeZoneOffsetFromDate: Error getting the system time from local time. "
                "Using current time zone...\n");
    return GetCurrentTimeZoneOffsetFromUTC();
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(diff));
  return ACE_CString(buffer);
}
