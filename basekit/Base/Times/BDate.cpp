/*
 * Stores a date as a day number, with 0001-01-01 as day 1, and converts it to and from year, month
 * and day, texts and streams. The utl_ functions do the Gregorian day arithmetic, and SetYMD is
 * where parsed or given parts become a day number. An impossible date, or one outside the years
 * 1000 to 9999, turns into 0, the invalid value, without raising an error. The Utl functions at
 * the end only rearrange the characters of date and time texts and do not use BDate.
 */
#include "basekit/Base/Times/BDate.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <istream>
#include <ostream>
#include <string>

#include "basekit/Base/Times/Internals/DateText.h"

namespace {

// Must agree with utl_ymd_to_scalar: the 999 years before have 364877 days, so 1000-01-01 is one
// more.
const uint32_t kFirstValidDay = 364878;   // 1000-01-01
const uint32_t kLastValidDay = 3652059;   // 9999-12-31

// Leading digits of text[0..length) with an optional sign, as atoi reads
// them, saturating instead of overflowing.
long ReadNumber(const char* text, size_t length) {
  size_t i = 0;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long value = 0;
  // Digits go on being consumed once value reaches 100000000 but no longer change it, so it stays
  // below 1000000000 and fits a 32-bit long.
  for (; i < length && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    if (value < 100000000) value = value * 10 + (text[i] - '0');
  return negative ? -value : value;
}

int DaysInMonth(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && utl_isleap(year) ? 29 : days[month - 1];
}

}  // namespace

int utl_isleap(long year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }

// Days before the given month, counting February as 30 days long: March gives 6164 / 100 = 61
// instead of 59. Callers correct the surplus.
long utl_months_to_days(long month) { return (month * 3057 - 3007) / 100; }

long utl_years_to_days(long years) { return years * 365 + years / 4 - years / 100 + years / 400; }

long utl_ymd_to_scalar(long year, long month, long day) {
  long scalar = day + utl_months_to_days(month);
  // Takes back the surplus of the 30-day February, one day in a leap year and two otherwise:
  // 2000-03-01 is day 1 + 61 - 1 = 61 of its year.
  if (month > 2) scalar -= utl_isleap(year) ? 1 : 2;
  return scalar + utl_years_to_days(year - 1);
}

void utl_scalar_to_ymd(long scalar, int* year, int* month, int* day) {
  *year = *month = *day = 0;
  if (scalar < 1) return;
  // 400 years have 146097 days, so this estimates the year from below and the loop steps up to the
  // right one. For the last valid day the product is 1460823600, which still fits a 32-bit long.
  long n = scalar * 400 / 146097;
  while (utl_years_to_days(n) < scalar) ++n;
  *year = static_cast<int>(n);
  long r = scalar - utl_years_to_days(n - 1);
  // r is the day of the year. Past February 28 it is shifted to the 30-day February that
  // utl_months_to_days assumes.
  if (r > 59) {
    r += 2;
    // In a leap year day 60 becomes 62 and goes back to 60, which is February 29; day 61 becomes
    // 63 and then 62, which is March 1.
    if (utl_isleap(n)) r -= r > 62 ? 1 : 2;
  }
  const long m = (r * 100 + 3007) / 3057;
  *month = static_cast<int>(m);
  *day = static_cast<int>(r - utl_months_to_days(m));
}

BDate::BDate(int year, int month, int day) : day_(0) { SetYMD(year, month, day); }

BDate::BDate(uint32_t dayNumber) : day_(dayNumber) {
  // An out-of-range number is replaced by 0, so there is just one invalid value to compare with.
  if (!IsValid()) day_ = 0;
}

BDate::BDate(time_t seconds) : day_(0) {
  struct tm local;
  // The date is the one in the process's local time zone. tm counts years from 1900 and months
  // from 0.
  if (localtime_r(&seconds, &local))
    SetYMD(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

BDate BDate::Today() { return BDate(time(nullptr)); }

bool BDate::IsValid(int year, int month, int day) {
  // The month range must be tested before DaysInMonth, which uses the month as an array index.
  return year >= 1000 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month);
}

bool BDate::IsValid() const { return day_ >= kFirstValidDay && day_ <= kLastValidDay; }

void BDate::GetYMD(int& year, int& month, int& day) const {
  if (day_ == 0) {
    year = month = day = 0;
    return;
  }
  utl_scalar_to_ymd(day_, &year, &month, &day);
  if (year == 0) month = day = 0;
}

int BDate::GetYear() const {
  int y, m, d;
  GetYMD(y, m, d);
  return y;
}

int BDate::GetMonth() const {
  int y, m, d;
  GetYMD(y, m, d);
  return m;
}

int BDate::GetDay() const {
  int y, m, d;
  GetYMD(y, m, d);
  return d;
}

int BDate::GetDayofWeek() const {
  int y, m, d;
  GetYMD(y, m, d);
  // January and February count as months 14 and 15 of the year before, which puts the leap day at
  // the end of the counted year. Monday is 0: 2000-01-01, a Saturday, gives 2525 % 7 = 5.
  const long yy = m < 3 ? y - 1 : y;
  const long mm = m < 3 ? m + 13 : m + 1;
  long w = (yy + yy / 400 + (mm * 26) / 10 + yy / 4 + d - yy / 100 + 5) % 7;
  if (w < 0) w += 7;
  return static_cast<int>(w);
}

const char* BDate::GetMonthString() const {
  static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int m = GetMonth();
  return m >= 1 && m <= 12 ? names[m - 1] : "BAD";
}

uint32_t BDate::SetYMD(int year, int month, int day) {
  // Invalid parts also discard the date held before.
  day_ = IsValid(year, month, day) ? static_cast<uint32_t>(utl_ymd_to_scalar(year, month, day)) : 0;
  return day_;
}

void BDate::FromString(const char* text) {
  int y, m, d;
  // The field widths split the digits: "20240315" gives 2024, 3 and 15. Characters after the
  // eighth are not looked at.
  if (text && std::sscanf(text, "%04d%02d%02d", &y, &m, &d) == 3)
    SetYMD(y, m, d);
  else
    day_ = 0;
}

BDate::BDate(const char* text) : day_(0) {
  if (!text) return;
  size_t length = 0;
  Calpeno::Internals::TrimDateText(text, length);
  if (length < 8) return;
  const std::string s(text, length);
  long year = 0, month = 0, day = 0;
  const size_t slash = s.find('/');
  const size_t dot = s.find_first_of(".-");
  // With slashes the order is month, day, year, as in "03/15/2024"; the two other forms start with
  // the year.
  if (slash != std::string::npos) {
    const size_t second = s.find('/', slash + 1);
    if (second == std::string::npos) return;
    month = ReadNumber(s.c_str(), slash);
    day = ReadNumber(s.c_str() + slash + 1, second - slash - 1);
    year = ReadNumber(s.c_str() + second + 1, length - second - 1);
  } else if (dot != std::string::npos) {
    // The separators must stand at index 4 and 7, as in "2024-03-15" or "2024.03.15". Text after
    // the tenth character is ignored.
    if (dot != 4 || length < 10 || s.find_first_of(".-", 5) != 7) return;
    year = ReadNumber(s.c_str(), 4);
    month = ReadNumber(s.c_str() + 5, 2);
    day = ReadNumber(s.c_str() + 8, 2);
  } else if (length == 8) {
    year = ReadNumber(s.c_str(), 4);
    month = ReadNumber(s.c_str() + 4, 2);
    day = ReadNumber(s.c_str() + 6, 2);
  } else {
    return;
  }
  // A coarse filter only; zero or negative parts and the real length of the month are left to
  // SetYMD.
  if (year == 0 || year > 9999 || month > 12 || day > 31) return;
  SetYMD(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day));
}

void BDate::ToString(char* buffer, size_t size) const {
  if (!buffer || size == 0) return;
  int y, m, d;
  GetYMD(y, m, d);
  // An invalid date is written as "00000000", which FromString reads back as invalid.
  std::snprintf(buffer, size, "%04d%02d%02d", y, m, d);
}

ACE_CString BDate::ToString() const {
  char buffer[32];
  ToString(buffer, sizeof buffer);
  return ACE_CString(buffer);
}

std::ostream& operator<<(std::ostream& out, const BDate& date) {
  return out << date.ToString().c_str();
}

std::istream& operator>>(std::istream& in, BDate& date) {
  char buffer[9] = {0};
  in.get(buffer, sizeof buffer);  // at most 8 characters, stops before a line end
  if (in.gcount() > 0) in.clear(in.rdstate() & ~std::ios::failbit);
  // If nothing was read, the buffer is empty and the date becomes invalid, while the stream keeps
  // its failbit.
  date.FromString(buffer);
  return in;
}

namespace {

bool Append(char* output, size_t size, const std::string& text) {
  const size_t used = strnlen(output, size);
  // Needs room for the NUL too, and copies either the whole text or nothing.
  if (used >= size || text.size() >= size - used) return false;
  std::memcpy(output + used, text.c_str(), text.size() + 1);
  return true;
}

int Fail(char* output, size_t size) {
  // Empties the buffer, so a failed conversion leaves no partial text.
  if (output && size) output[0] = '\0';
  return 0;
}

bool Digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

int UtlConvertDICOMString2Date(const char* source, char* output, size_t size) {
  if (!output || size == 0) return 0;
  if (!source || std::strlen(source) != 8) return Fail(output, size);
  const std::string s(source);
  // "20240315" becomes "03/15/2024". Append writes behind the text already in output, so the
  // caller must pass a terminated string, normally an empty one.
  if (!Append(output, size, s.substr(4, 2) + "/" + s.substr(6, 2) + "/" + s.substr(0, 4)))
    return Fail(output, size);
  return 1;
}

int UtlConvertString2DICOMDate(const char* source, char* output, size_t size) {
  if (!output || size == 0) return 0;
  if (!source || std::strlen(source) != 10) return Fail(output, size);
  const char* c = source - 1;  // 1-based like the description of the form
  std::string out;
  // The year stands last in the source but first in the result, so it is collected first:
  // "03/15/2024" becomes "20240315".
  for (int i = 7; i <= 10; ++i) {
    if (!Digit(c[i])) return Fail(output, size);
    out += c[i];
  }
  if (Digit(c[1])) out += c[1];
  if (Digit(c[2])) out += c[2];
  if (!Digit(c[2]) || c[3] != '/') return Fail(output, size);
  if (Digit(c[4])) out += c[4];
  if (Digit(c[5])) out += c[5];
  if (!Digit(c[5])) return Fail(output, size);
  if (!Append(output, size, out)) return Fail(output, size);
  return 1;
}

int UtlConvertDICOMString2Time(const char* source, char* output, size_t size) {
  if (!output || size == 0) return 0;
  if (!source || std::strlen(source) < 4) return Fail(output, size);
  const std::string s(source);
  // Everything from the fifth character on follows the second colon, fractions included:
  // "143015.25" becomes "14:30:15.25". With just four characters substr(4) is still valid and
  // returns an empty string.
  if (!Append(output, size, s.substr(0, 2) + ":" + s.substr(2, 2) + ":" + s.substr(4)))
    return Fail(output, size);
  return 1;
}
