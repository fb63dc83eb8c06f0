// Reads comma-separated values, each in double quotes ("" inside a value is
// one quote). The parser keeps pointers into the caller's text, which must
// outlive it.
#pragma once

#include <ace/SString.h>

#include <vector>

#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT CSVParser {
 public:
  explicit CSVParser(const char* text);

  void Reset() { current_ = start_; }
  // 0: one value read into out; 1: no more values; -1: malformed text.
  int GetNextValue(ACE_CString& out);
  // Appends every value: 0 when the text was read to its end, -1 when it is
  // malformed (the values before stay appended).
  int ParseAllValues(std::vector<ACE_CString>& values);
  // Self-test: 0 when it passes, else the code of the first failed check.
  static int Test();

 private:
  const char* start_;
  const char* current_;
};
