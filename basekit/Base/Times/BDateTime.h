// BDateTime: a point in time as a BDate and a BTime, local time unless a
// caller converted it (the value keeps no zone).
//
// Text forms: ToString into a buffer writes "MM/DD/YYYY hh:mm:ss"; the
// ACE_CString form adds the milliseconds as four digits, ".0123" for 123 ms,
// and the text constructor reads that back as 123 ms. The text constructor
// also reads a DICOM date and time separated by a blank and ISO-like texts
// with "T" ("2024-12-31T23:05:09").
//
// Conversions between local time and UTC use the time-zone rules in force on
// the converted date (daylight saving included), from the C library's zone
// (TZ).
#pragma once

#include <ace/SString.h>

#include <cstddef>
#include <ctime>
#include <iosfwd>

#include "basekit/Base/Times/BDate.h"
#include "basekit/Base/Times/BTime.h"
#include "basekit/Base/Times/BTimeSpan.h"
#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT BDateTime {
 public:
  BDateTime() = default;
  BDateTime(const BDate& date, const BTime& time) : date_(date), time_(time) {}
  // Local date and time of day, whole seconds, precision seconds.
  explicit BDateTime(time_t seconds) : date_(seconds), time_(seconds) {}
  explicit BDateTime(const char* text);
  explicit BDateTime(const ACE_CString& text) : BDateTime(text.c_str()) {}

  static BDateTime Now();

  const BDate& GetDate() const { return date_; }
  BDate& GetDate() { return date_; }
  const BTime& GetTime() const { return time_; }
  BTime& GetTime() { return time_; }
  void SetDate(const BDate& date) { date_ = date; }
  void SetTime(const BTime& time) { time_ = time; }
  bool IsValid() const { return date_.IsValid() && time_.IsValid(); }

  bool operator==(const BDateTime& o) const { return date_ == o.date_ && time_ == o.time_; }
  bool operator!=(const BDateTime& o) const { return !(*this == o); }
  bool operator<(const BDateTime& o) const {
    return date_ < o.date_ || (date_ == o.date_ && time_ < o.time_);
  }
  bool operator>(const BDateTime& o) const { return o < *this; }
  bool operator<=(const BDateTime& o) const { return *this < o || *this == o; }
  bool operator>=(const BDateTime& o) const { return *this > o || *this == o; }

  // Moves the point by a time of day, across midnight as needed; += leaves
  // precision milliseconds.
  BDateTime& operator+=(const BTime& time);
  BDateTime& operator-=(const BTime& time);
  // Each value taken as the span (day number, milliseconds); an earlier minus
  // a later value is the zero span.
  BTimeSpan operator-(const BDateTime& other) const;
  BTimeSpan operator+(const BDateTime& other) const;

  // "MM/DD/YYYY hh:mm:ss.ffff" (four digits of milliseconds).
  ACE_CString ToString() const;
  // "MM/DD/YYYY hh:mm:ss"; "00/00/00 00:00:00" for the invalid value.
  void ToString(char* buffer, size_t size) const;
  template <size_t N>
  void ToString(char (&buffer)[N]) const {
    ToString(buffer, N);
  }

  // The value taken as UTC, in local time; the invalid value is returned as
  // it is.
  BDateTime ToLocal() const;
  // This local value moved by the zone's offset from UTC on its date; the
  // invalid value when the zone cannot be read.
  BDateTime ToUTC() const;
  // This local value converted field by field to UTC; a copy of itself when
  // invalid or when the conversion fails.
  BDateTime LocalTimeToGMT() const;
  // The current offset of local time in minutes, UTC = local + bias (so
  // negative east of Greenwich). False when the zone cannot be read.
  static bool GetTimeZoneBias(long& minutes);

 private:
  BDate date_;
  BTime time_;
};

// Writes the buffer form (no milliseconds).
BASEKIT_EXPORT std::ostream& operator<<(std::ostream& out, const BDateTime& value);

// The current offset from UTC in milliseconds as "%d", positive west of
// Greenwich ("-3600000" one hour east in standard time); "" when the zone
// cannot be read.
BASEKIT_EXPORT ACE_CString GetCurrentTimeZoneOffsetFromUTC();
// The offset (UTC - local, milliseconds, "%d") in force at the local date and
// time given as BDate and BTime texts; the current offset when that date
// cannot be converted.
BASEKIT_EXPORT ACE_CString GetCurrentTimeZoneOffsetFromDate(const ACE_CString& date,
                                                            const ACE_CString& time);
