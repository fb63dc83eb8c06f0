// BTimeSpan: a duration of whole days plus milliseconds (below one day). A
// span is never negative: subtracting a longer span gives the zero span.
#pragma once

#include <cstdint>

#include "basekit/BasekitExport.h"

class BTime;

class BASEKIT_EXPORT BTimeSpan {
 public:
  BTimeSpan() : days_(0), ms_(0) {}
  // Stored unchanged.
  BTimeSpan(uint32_t days, uint32_t milliseconds) : days_(days), ms_(milliseconds) {}

  int32_t GetDays() const { return static_cast<int32_t>(days_); }
  int32_t GetMilliSeconds() const { return static_cast<int32_t>(ms_); }

  BTimeSpan& operator+=(const BTimeSpan& other);
  BTimeSpan& operator-=(const BTimeSpan& other);
  // A time of day counts as 0 days and its milliseconds.
  BTimeSpan& operator+=(const BTime& time);
  BTimeSpan& operator-=(const BTime& time);
  BTimeSpan operator+(const BTimeSpan& other) const { return BTimeSpan(*this) += other; }
  BTimeSpan operator-(const BTimeSpan& other) const { return BTimeSpan(*this) -= other; }
  BTimeSpan operator+(const BTime& time) const { return BTimeSpan(*this) += time; }
  BTimeSpan operator-(const BTime& time) const { return BTimeSpan(*this) -= time; }

  int operator==(const BTimeSpan& o) const { return days_ == o.days_ && ms_ == o.ms_; }
  int operator<(const BTimeSpan& o) const { return days_ < o.days_ || (days_ == o.days_ && ms_ < o.ms_); }
  int operator>(const BTimeSpan& o) const { return o < *this; }
  int operator<=(const BTimeSpan& o) const { return !(o < *this); }
  int operator>=(const BTimeSpan& o) const { return !(*this < o); }

  // Total milliseconds in 32-bit arithmetic: wraps beyond about 49.7 days.
  operator unsigned long() const { return static_cast<uint32_t>(days_ * 86400000u + ms_); }

 private:
  uint32_t days_;
  uint32_t ms_;
};
