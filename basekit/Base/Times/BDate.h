// BDate: a calendar date kept as a day number of the proleptic Gregorian
// calendar (1 January of year 1 is day 1, 1 January 2000 is 730120). Day 0 is
// the invalid, unset date. Valid dates run from the year 1000 to 9999.
//
// The text constructor reads the forms the system meets: YYYYMMDD, YYYY-MM-DD,
// YYYY.MM.DD and M/D/YYYY, optionally in single quotes and blanks around them;
// anything else gives the invalid date.
//
// The utl_ functions offer the same calendar arithmetic without the class, and
// the Utl converters turn DICOM date and time texts into display texts.
#pragma once

#include <ace/SString.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iosfwd>

#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT BDate {
 public:
  BDate() : day_(0) {}
  explicit BDate(const char* text);
  explicit BDate(const ACE_CString& text) : BDate(text.c_str()) {}
  // The local calendar date of a time in seconds since 1970; invalid when it
  // falls outside the valid years.
  explicit BDate(time_t seconds);
  BDate(int year, int month, int day);
  // Kept when valid, else the invalid date.
  explicit BDate(uint32_t dayNumber);

  static BDate Today();
  static bool IsValid(int year, int month, int day);
  bool IsValid() const;

  uint32_t GetJulianDate() const { return day_; }
  int GetYear() const;
  int GetMonth() const;
  int GetDay() const;
  // All 0 for the invalid date.
  void GetYMD(int& year, int& month, int& day) const;
  // 0 = Monday ... 6 = Sunday.
  int GetDayofWeek() const;
  // "Jan" ... "Dec", "BAD" for the invalid date.
  const char* GetMonthString() const;

  // The day number of a valid triple, else 0; returns it.
  uint32_t SetYMD(int year, int month, int day);
  // Reads exactly YYYYMMDD; the invalid date when it does not read.
  void FromString(const char* text);

  // "YYYYMMDD"; eight zeros for the invalid date.
  ACE_CString ToString() const;
  void ToString(char* buffer, size_t size) const;
  template <size_t N>
  void ToString(char (&buffer)[N]) const {
    ToString(buffer, N);
  }

  // Day arithmetic; the result is not checked for validity.
  BDate& operator++() {
    ++day_;
    return *this;
  }
  BDate operator++(int) {
    ++day_;
    return *this;
  }
  BDate& operator--() {
    --day_;
    return *this;
  }
  BDate& operator+=(long days) {
    day_ = static_cast<uint32_t>(day_ + days);
    return *this;
  }
  BDate& operator-=(long days) {
    day_ = static_cast<uint32_t>(day_ - days);
    return *this;
  }
  // Signed difference in days.
  long operator-(const BDate& other) const {
    return static_cast<long>(day_) - static_cast<long>(other.day_);
  }

  int operator==(const BDate& other) const { return day_ == other.day_; }
  bool operator!=(const BDate& other) const { return day_ != other.day_; }
  bool operator<(const BDate& other) const { return day_ < other.day_; }
  bool operator>(const BDate& other) const { return day_ > other.day_; }
  bool operator<=(const BDate& other) const { return day_ <= other.day_; }
  bool operator>=(const BDate& other) const { return day_ >= other.day_; }

 private:
  uint32_t day_;
};

// Writes ToString(); reads at most eight characters (up to a line end) and
// applies FromString.
BASEKIT_EXPORT std::ostream& operator<<(std::ostream& out, const BDate& date);
BASEKIT_EXPORT std::istream& operator>>(std::istream& in, BDate& date);

// Calendar arithmetic on day numbers (64-bit intermediates throughout).
BASEKIT_EXPORT int utl_isleap(long year);
BASEKIT_EXPORT long utl_months_to_days(long month);
BASEKIT_EXPORT long utl_years_to_days(long years);
BASEKIT_EXPORT long utl_ymd_to_scalar(long year, long month, long day);
// For day numbers of 1 and above; all three 0 otherwise.
BASEKIT_EXPORT void utl_scalar_to_ymd(long scalar, int* year, int* month, int* day);

// Text converters. Each appends to the text already in the output buffer of
// the given size (pass it zero-filled) and empties the output when the source
// does not have the required form or the result would not fit.
//
// YYYYMMDD -> MM/DD/YYYY. Returns 1 on success, else 0.
BASEKIT_EXPORT int UtlConvertDICOMString2Date(const char* source, char* output, size_t size);
// MM/DD/YYYY -> YYYYMMDD. Returns 1 on success, else 0.
BASEKIT_EXPORT int UtlConvertString2DICOMDate(const char* source, char* output, size_t size);
// HHMMSS[.fff] -> HH:MM:SS[.fff]. Returns 1 on success, else 0.
BASEKIT_EXPORT int UtlConvertDICOMString2Time(const char* source, char* output, size_t size);
