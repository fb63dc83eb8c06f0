/*
 * Reads quoted values one after the other from a NUL-terminated text. current_ is the only state
 * between calls: GetNextValue moves it past a value and its comma, ParseAllValues repeats that
 * until the end or an error, and Reset goes back to the start.
 */
#include "basekit/Base/Text/CSVParser.h"

#include <cctype>
#include <string>

namespace {

const char* SkipSpace(const char* p) {
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace

// A null text is read as an empty one, so the parsing code can dereference current_ without a
// test.
CSVParser::CSVParser(const char* text) : start_(text ? text : ""), current_(start_) {}

int CSVParser::GetNextValue(ACE_CString& out) {
  out = "";
  const char* p = SkipSpace(current_);
  current_ = p;
  // Comes before the quote test, so blanks alone, or a comma after the last value, count as the
  // end and not as an error.
  if (*p == '\0') return 1;
  if (*p != '"') return -1;
  ++p;
  std::string value;
  for (;;) {
    if (*p == '\0') {
      current_ = p;
      return -1;  // ends inside the quotes
    }
    if (*p == '"') {
      // Reading p[1] stays inside the text, since *p is a quote and at worst the NUL follows.
      if (p[1] == '"') {
        value += '"';
        p += 2;
        continue;
      }
      break;
    }
    value += *p++;
  }
  p = SkipSpace(p + 1);
  // Set before the separator is checked, so out holds the value even when the result is -1;
  // ParseAllValues does not append it in that case.
  out = ACE_CString(value.c_str(), value.size());
  if (*p == '\0') {
    current_ = p;
    return 0;
  }
  if (*p == ',') {
    current_ = p + 1;
    return 0;
  }
  current_ = p;
  return -1;
}

int CSVParser::ParseAllValues(std::vector<ACE_CString>& values) {
  for (;;) {
    ACE_CString value;
    const int result = GetNextValue(value);
    if (result == 1) return 0;
    if (result < 0) return -1;
    values.push_back(value);
  }
}

int CSVParser::Test() {
  std::vector<ACE_CString> values;
  CSVParser two("\"Value1\", \"Quoted\"\"Value\"");
  if (two.ParseAllValues(values) != 0) return -1;
  if (values.size() != 2) return -2;
  if (values[0] != "Value1") return -3;
  if (values[1] != "Quoted\"Value") return -4;
  values.clear();
  CSVParser blanks("     ");
  if (blanks.ParseAllValues(values) != 0) return -5;
  if (!values.empty()) return -6;
  CSVParser unquoted("fooo,barr,wee");
  if (unquoted.ParseAllValues(values) == 0) return -7;
  values.clear();
  CSVParser open("\"foo,bar,wee");
  if (open.ParseAllValues(values) == 0) return -8;
  return 0;
}
