/*
 * Turns server text into values: a list of media types from a response body, and a modification
 * time from a header value. The two entry points are independent and share no state. The time
 * reader takes a plain number itself and hands other text to the date helpers, which match the
 * pieces of a date and then check and convert them.
 */
#include "transport/RestToolkit/Internals/ResponseParsing.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace Tolvane {
namespace Qen {
namespace Rest {
namespace Toolkit {
namespace Internals {

// Entries are appended, so what the caller's vector already holds stays in front of them.
bool ParseSupportedRepresentations(RozadUvazirAderuvedu::Streaming::IStream* body,
                                   std::vector<std::string>& representations) {
  if (!body) return false;
  const int64_t length = body->GetLength();
  // Checked before the allocation, since the length sizes the buffer; the bound also makes the
  // narrowing casts below lossless.
  if (length < 0 || length > MaxRepresentationListBytes) return false;
  std::vector<unsigned char> buffer(static_cast<size_t>(length) + 1, 0);
  // An empty body skips the read and counts as zero bytes, so it passes the next check and ends as
  // true with no entries.
  const int read =
      length ? body->Read(buffer.data(), static_cast<unsigned int>(length + 1), 0, static_cast<int>(length)) : 0;
  if (read < length) return false;
  const std::string text(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(length));
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return true;
  size_t begin = colon + 1;
  // With "x:a/b,,c/d,e/f" this adds "a/b" and "c/d": the empty piece is skipped, and "e/f" is left
  // out because no comma closes it.
  for (size_t comma = text.find(',', begin); comma != std::string::npos; comma = text.find(',', begin)) {
    if (comma > begin) representations.push_back(text.substr(begin, comma - begin));
    begin = comma + 1;
  }
  return true;
}

namespace {

int MonthIndex(const char* name) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (strcasecmp(name, months[i]) == 0) return i;
  return -1;
}

// Leaves out untouched when a field is out of range. Second 60 is let through for leap seconds.
bool ToUnixTime(int year, const char* month, int day, int hour, int minute, int second, int64_t& out) {
  const int monthIndex = MonthIndex(month);
  if (monthIndex < 0 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 60 || year < 1900 || year > 9999)
    return false;
  std::tm when{};
  when.tm_year = year - 1900;
  when.tm_mon = monthIndex;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = second;
  // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
  out = static_cast<int64_t>(timegm(&when));
  return true;
}

bool ReadHttpDate(const char* text, int64_t& out) {
  char month[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  // The comma separates the forms: the two that have one are scanned from behind it, which skips
  // the weekday whatever its length. In the second, years below 70 fall in the 2000s, so 94 gives
  // 1994 and 69 gives 2069.
  const char* comma = std::strchr(text, ',');
  if (comma) {
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    if (std::sscanf(comma + 1, " %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT", &day, month, &year, &hour, &minute,
                    &second) == 6)
      return ToUnixTime(year, month, day, hour, minute, second, out);
    // "Sunday, 06-Nov-94 08:49:37 GMT"
    if (std::sscanf(comma + 1, " %2d-%3[A-Za-z]-%4d %2d:%2d:%2d GMT", &day, month, &year, &hour, &minute,
                    &second) == 6)
      return ToUnixTime(year < 70 ? 2000 + year : (year < 100 ? 1900 + year : year), month, day, hour, minute,
                        second, out);
    return false;
  }
  // "Sun Nov  6 08:49:37 1994"
  if (std::sscanf(text, "%*3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d", month, &day, &hour, &minute, &second, &year) ==
      6)
    return ToUnixTime(year, month, day, hour, minute, second, out);
  return false;
}

}  // namespace

int64_t ReadLastModified(const std::string& text) {
  const char* p = text.c_str();
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  // The first character decides, as the date forms begin with a weekday name. "784111777" and
  // "Sun, 06 Nov 1994 08:49:37 GMT" give the same result.
  if (std::isdigit(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-') {
    // strtoll sets errno only on failure, so a stale ERANGE would otherwise turn a good number
    // into 0.
    errno = 0;
    const long long value = std::strtoll(p, nullptr, 10);
    return errno == ERANGE ? 0 : value;
  }
  int64_t when = 0;
  return ReadHttpDate(p, when) ? when : 0;
}

}  // namespace Internals
}  // namespace Toolkit
}  // namespace Rest
}  // namespace Qen
}  // namespace Tolvane
