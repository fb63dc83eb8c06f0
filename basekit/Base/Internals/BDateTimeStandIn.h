// Stand-in for the date-time value while it is not part of this tree: just
// what the study URL needs of it (now, the "MM/DD/YYYY hh:mm:ss" text both
// ways, validity, equality). Only used when basekit/Base/BDateTime.h is
// absent; delete this file and its source once that header is here.
#pragma once

#include <ace/SString.h>

#include <cstddef>

#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT BDateTime {
 public:
  BDateTime() = default;
  explicit BDateTime(const char* text);
  explicit BDateTime(const ACE_CString& text) : BDateTime(text.c_str()) {}
  static BDateTime Now();
  bool IsValid() const { return valid_; }
  // "MM/DD/YYYY hh:mm:ss"; "00/00/00 00:00:00" for the invalid value.
  void ToString(char* buffer, size_t size) const;
  bool operator==(const BDateTime& o) const {
    return valid_ == o.valid_ && year_ == o.year_ && month_ == o.month_ && day_ == o.day_ &&
           hour_ == o.hour_ && minute_ == o.minute_ && second_ == o.second_;
  }
  bool operator!=(const BDateTime& o) const { return !(*this == o); }

 private:
  bool valid_ = false;
  int year_ = 0, month_ = 0, day_ = 0, hour_ = 0, minute_ = 0, second_ = 0;
};
