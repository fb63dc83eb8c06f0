// BTime: a time of day in milliseconds since midnight with a precision that
// records how much of the time was given (hours, minutes, seconds or
// milliseconds). The precision steers the text forms, never the value.
// 0xFFFFFFFF is the unset time; valid values are below 86,400,000.
#pragma once

#include <ace/SString.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT BTime {
 public:
  enum Precision : int {
    PRECISION_HOUR = 0,
    PRECISION_MINUTE = 1,
    PRECISION_SECOND = 2,
    PRECISION_MILLISECOND = 3
  };
  static constexpr uint32_t UNSET = 0xFFFFFFFFu;

  BTime() : ms_(UNSET), precision_(PRECISION_MILLISECOND) {}
  // An invalid value becomes unset.
  BTime(const BTime& other);
  BTime& operator=(const BTime& other) = default;
  // Reads HH, HHMM, HHMMSS, HH:MM, HH:MM:SS, each optionally followed by a
  // decimal fraction of a second.
  explicit BTime(const char* text);
  explicit BTime(const ACE_CString& text) : BTime(text.c_str()) {}
  // Precision seconds; unset when the sum reaches a day. The parts are not
  // checked one by one (0 h 90 min is 01:30).
  BTime(int hours, int minutes, int seconds);
  // Precision milliseconds; unset when not below a day.
  explicit BTime(uint32_t milliseconds);
  // The local time of day of a time in seconds since 1970, precision seconds.
  explicit BTime(time_t seconds);

  // The local time of day to the whole second, precision seconds.
  static BTime Now();

  uint32_t GetTime() const { return ms_; }
  void SetTime(uint32_t milliseconds) { ms_ = milliseconds; }
  Precision GetPrecision() const { return precision_; }
  void SetPrecision(Precision precision) { precision_ = precision; }

  // Each 0 for the unset time.
  int GetHour() const;
  int GetMinute() const;
  int GetSecond() const;
  int GetMilliSecond() const;

  bool IsValid() const { return ms_ < 86400000u; }

  bool operator==(const BTime& other) const { return ms_ == other.ms_; }
  bool operator<(const BTime& other) const { return ms_ < other.ms_; }
  bool operator>(const BTime& other) const { return ms_ > other.ms_; }

  // "hh:mm:ss".
  ACE_CString ToString() const;
  void ToString(char* buffer, size_t size) const;
  template <size_t N>
  void ToString(char (&buffer)[N]) const {
    ToString(buffer, N);
  }
  // "HHMMSS.fff" with milliseconds, else "HHMMSS".
  ACE_CString ToDICOMString(bool withMilliseconds) const;
  // HH, HHMM, HHMMSS or HHMMSS.fff by the stored precision.
  ACE_CString AsDICOMString() const;
  // The display form to the wanted precision; with dashMissing, the parts
  // beyond the stored precision print as dashes ("12:34:--.---").
  ACE_CString AsString(int wantedPrecision, bool dashMissing) const;

 private:
  uint32_t ms_;
  Precision precision_;
};
