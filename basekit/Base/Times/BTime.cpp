/*
 * Reads, checks and formats times of day, and does the arithmetic of BTimeSpan. A time is one
 * count of milliseconds plus a precision: the constructors set both, the getters split the count
 * into its parts, and the text methods print what the getters return. Since the getters give 0 for
 * an unset time, its parts print like midnight, and only IsValid tells the two apart. The span
 * operators carry into or borrow from the days, so milliseconds that start below one day stay
 * below it.
 */
#include "basekit/Base/Times/BTime.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "basekit/Base/Times/BTimeSpan.h"

namespace {
const uint32_t kDay = 86400000u;
}

// SetTime and assignment store a count unchecked; copy construction is where one of a day or more
// turns into UNSET.
BTime::BTime(const BTime& other)
    : ms_(other.ms_ < kDay ? other.ms_ : UNSET), precision_(other.precision_) {}

BTime::BTime(int hours, int minutes, int seconds) : ms_(UNSET), precision_(PRECISION_SECOND) {
  // Computed in 64 bits so that large arguments cannot overflow before the range check. Only the
  // total counts: 1 h and -30 min is 00:30.
  const long long total = ((static_cast<long long>(hours) * 60 + minutes) * 60 + seconds) * 1000;
  if (total >= 0 && total < kDay) ms_ = static_cast<uint32_t>(total);
}

BTime::BTime(uint32_t milliseconds)
    : ms_(milliseconds < kDay ? milliseconds : UNSET), precision_(PRECISION_MILLISECOND) {}

BTime::BTime(time_t seconds) : ms_(UNSET), precision_(PRECISION_SECOND) {
  struct tm local;
  if (localtime_r(&seconds, &local))
    ms_ = static_cast<uint32_t>((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000;
  // 23:59:60 comes to exactly 86,400,000, one past the last valid value.
  if (ms_ != UNSET && ms_ >= kDay) ms_ = UNSET;  // a leap second
}

BTime BTime::Now() { return BTime(time(nullptr)); }

BTime::BTime(const char* text) : ms_(UNSET), precision_(PRECISION_MILLISECOND) {
  if (!text) return;
  while (*text == ' ' && text[1] != '\0') ++text;
  if (std::strlen(text) < 2) return;
  int h = 0, m = 0, s = 0;
  // The number of fields read sets the precision: "12:34" gives 2, so minutes. Each field takes at
  // most two characters, which is what splits "123456" without separators.
  const int fields = std::sscanf(text, std::strchr(text, ':') ? "%02d:%02d:%02d" : "%02d%02d%02d",
                                 &h, &m, &s);
  if (fields <= 0) return;
  if (fields == 1) {
    precision_ = PRECISION_HOUR;
    m = s = 0;
  } else if (fields == 2) {
    precision_ = PRECISION_MINUTE;
    s = 0;
  } else {
    precision_ = PRECISION_SECOND;
  }
  // The casts turn negative numbers into huge ones, so one comparison per part covers both ends of
  // its range.
  if (static_cast<unsigned>(h) > 23 || static_cast<unsigned>(m) > 59 || static_cast<unsigned>(s) > 59)
    return;
  ms_ = static_cast<uint32_t>((h * 60 + m) * 60 + s) * 1000;
  if (const char* dot = std::strchr(text, '.')) {
    // The fraction counts only for a time that was read.
    const double fraction = std::atof(dot) * 1000;
    // atof accepts exponents, so the product can be huge; converting a double outside the uint32_t
    // range would be undefined. Digits past the millisecond are cut off, not rounded: ".0129"
    // gives 12.
    if (std::isfinite(fraction) && fraction >= 0 && fraction < 4294967296.0)
      ms_ += static_cast<uint32_t>(fraction);
    else
      ms_ = UNSET;
    precision_ = PRECISION_MILLISECOND;
  }
}

int BTime::GetHour() const { return ms_ == UNSET ? 0 : static_cast<int>(ms_ / 3600000); }
int BTime::GetMinute() const { return ms_ == UNSET ? 0 : static_cast<int>(ms_ / 60000 % 60); }
int BTime::GetSecond() const { return ms_ == UNSET ? 0 : static_cast<int>(ms_ / 1000 % 60); }
int BTime::GetMilliSecond() const { return ms_ == UNSET ? 0 : static_cast<int>(ms_ % 1000); }

void BTime::ToString(char* buffer, size_t size) const {
  if (!buffer || size == 0) return;
  std::snprintf(buffer, size, "%02d:%02d:%02d", GetHour(), GetMinute(), GetSecond());
}

ACE_CString BTime::ToString() const {
  char buffer[48];
  ToString(buffer, sizeof buffer);
  return ACE_CString(buffer);
}

ACE_CString BTime::ToDICOMString(bool withMilliseconds) const {
  char buffer[64];
  if (withMilliseconds)
    std::snprintf(buffer, sizeof buffer, "%02d%02d%02d.%03d", GetHour(), GetMinute(), GetSecond(),
                  GetMilliSecond());
  else
    std::snprintf(buffer, sizeof buffer, "%02d%02d%02d", GetHour(), GetMinute(), GetSecond());
  return ACE_CString(buffer);
}

ACE_CString BTime::AsDICOMString() const {
  // SetPrecision does not check its argument, so a number outside the enum gives an empty text.
  switch (precision_) {
    case PRECISION_HOUR:
    case PRECISION_MINUTE:
    case PRECISION_SECOND:
    case PRECISION_MILLISECOND:
      break;
    default:
      return ACE_CString("");
  }
  char buffer[64];
  const int h = GetHour(), m = GetMinute(), s = GetSecond(), f = GetMilliSecond();
  if (precision_ == PRECISION_HOUR)
    std::snprintf(buffer, sizeof buffer, "%02d", h);
  else if (precision_ == PRECISION_MINUTE)
    std::snprintf(buffer, sizeof buffer, "%02d%02d", h, m);
  else if (precision_ == PRECISION_SECOND)
    std::snprintf(buffer, sizeof buffer, "%02d%02d%02d", h, m, s);
  else
    std::snprintf(buffer, sizeof buffer, "%02d%02d%02d.%03d", h, m, s, f);
  return ACE_CString(buffer);
}

ACE_CString BTime::AsString(int wanted, bool dashMissing) const {
  if (wanted < 0 || wanted > 3) return ACE_CString("");
  // The comparisons below rely on the enum running from 0 for hours to 3 for milliseconds. With
  // minutes stored (1), 3 wanted and dashMissing set, given is 1, so the seconds and milliseconds
  // become dashes.
  const int stored = static_cast<int>(precision_);
  // Parts beyond this many are dashed.
  const int given = dashMissing && stored < wanted ? stored : wanted;
  const int h = GetHour(), m = GetMinute(), s = GetSecond(), f = GetMilliSecond();
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%02d", h);
  if (wanted >= 1) n += given >= 1 ? std::snprintf(buffer + n, sizeof buffer - n, ":%02d", m)
                                   : std::snprintf(buffer + n, sizeof buffer - n, ":--");
  if (wanted >= 2) n += given >= 2 ? std::snprintf(buffer + n, sizeof buffer - n, ":%02d", s)
                                   : std::snprintf(buffer + n, sizeof buffer - n, ":--");
  if (wanted >= 3) given >= 3 ? std::snprintf(buffer + n, sizeof buffer - n, ".%03d", f)
                              : std::snprintf(buffer + n, sizeof buffer - n, ".---");
  return ACE_CString(buffer);
}

BTimeSpan& BTimeSpan::operator+=(const BTimeSpan& other) {
  // With both parts below a day the sum fits in 32 bits and carries one day at most.
  const uint32_t ms = ms_ + other.ms_;
  days_ = days_ + other.days_ + ms / kDay;
  ms_ = ms % kDay;
  return *this;
}

BTimeSpan& BTimeSpan::operator-=(const BTimeSpan& other) {
  if (*this <= other) {
    days_ = ms_ = 0;
    return *this;
  }
  days_ -= other.days_;
  // The test above leaves only a longer span here, so smaller milliseconds mean more days and the
  // borrow cannot go below zero. 5 days 01:00 minus 4 days 23:00 leaves 1 day, borrows it, and
  // ends with 3,600,000 + 86,400,000 - 82,800,000 = 7,200,000 ms.
  if (ms_ < other.ms_) {
    --days_;
    ms_ = ms_ + kDay - other.ms_;
  } else {
    ms_ -= other.ms_;
  }
  return *this;
}

// Expects a valid time, since GetTime passes the raw count on as the span's milliseconds.
BTimeSpan& BTimeSpan::operator+=(const BTime& time) { return *this += BTimeSpan(0, time.GetTime()); }

BTimeSpan& BTimeSpan::operator-=(const BTime& time) { return *this -= BTimeSpan(0, time.GetTime()); }
