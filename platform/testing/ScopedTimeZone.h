// The time zone of the process (TZ, applied with tzset) set for the life of
// an object and put back afterwards, for tests of local-time conversions.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace TestSupport {

// nullptr keeps the zone until Use() sets one.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone = nullptr) {
    if (const char* old = std::getenv("TZ")) {
      had_ = true;
      old_ = old;
    }
    if (zone) Use(zone);
  }
  ~ScopedTimeZone() {
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  static void Use(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace TestSupport
