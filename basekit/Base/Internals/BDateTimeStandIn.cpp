/*
 * Converts a local date and time to and from a fixed text form, compiled only when the full
 * BDateTime header is absent.
 */
#if !__has_include("basekit/Base/BDateTime.h")
#include "basekit/Base/Internals/BDateTimeStandIn.h"

#include <cstdio>
#include <ctime>

BDateTime::BDateTime(const char* text) {
  int y, mo, d, h, mi, s;
  char tail;
  // The final %c catches leftover text: a seventh conversion makes the count 7, so 01/02/2024
  // 10:00:00x stays invalid.
  if (text != nullptr && std::sscanf(text, "%d/%d/%d %d:%d:%d%c", &mo, &d, &y, &h, &mi, &s, &tail) == 6 &&
      y >= 1000 && y <= 9999 && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h >= 0 && h < 24 && mi >= 0 &&
      mi < 60 && s >= 0 && s < 60) {
    valid_ = true;
    year_ = y, month_ = mo, day_ = d, hour_ = h, minute_ = mi, second_ = s;
  }
}

BDateTime BDateTime::Now() {
  const time_t now = std::time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char text[64];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900,
                t.tm_hour, t.tm_min, t.tm_sec);
  return BDateTime(text);
}

void BDateTime::ToString(char* buffer, size_t size) const {
  if (!valid_) {
    std::snprintf(buffer, size, "00/00/00 00:00:00");
    return;
  }
  // A valid year has four digits, so %02d prints it in full and the constructor can read the text
  // back.
  std::snprintf(buffer, size, "%02d/%02d/%02d %02d:%02d:%02d", month_, day_, year_, hour_, minute_, second_);
}
#endif
