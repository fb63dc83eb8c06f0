// Xml::GetDate, GetTime and GetDateTime.
#include "xml/StudyXml/Xml.h"


#include <cstdint>
#include <string>

#include "basekit/Base/Times/BDate.h"
#include "basekit/Base/Times/BDateTime.h"
#include "basekit/Base/Times/BTime.h"
#include "xml/Base/XmlConversion.h"

namespace {

// Null becomes an empty text, for which every Field() below yields 0.
std::u16string Text(const XMLCh* text) { return text ? std::u16string(text) : std::u16string(); }

// The field of at most count characters at position, read as a number; 0
// when the text ends before the position.
int32_t Field(const std::u16string& text, std::size_t position, std::size_t count) {
  // substr() throws for a position past the end, so short texts must be caught here; a count
  // reaching past the end is merely cut.
  if (position >= text.size()) return 0;
  return XmlConversion::xmlChToLong(text.substr(position, count).c_str());
}

// Milliseconds from the digits of a fraction of a second: ".5" is 500 ms,
// ".25" 250, ".123456" 123; anything but digits gives 0.
int32_t FractionMilliseconds(const std::u16string& digits) {
  if (digits.empty()) return 0;
  int32_t value = 0;
  // The loop runs past the third digit only to check the rest: "1234" gives 123, but "123x" gives
  // 0.
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] < u'0' || digits[i] > u'9') return 0;
    if (i < 3) value = value * 10 + (digits[i] - u'0');
  }
  // Scales short fractions up to milliseconds: "5" goes from 5 to 50 to 500.
  for (std::size_t i = digits.size(); i < 3; ++i) value *= 10;
  return value;
}

}  // namespace

// A slash at index 2 selects month/day/year, so "12/31/2004" is cut at 0, 3 and 6; other texts are
// cut as "20041231" at 0, 4 and 6.
void Xml::GetDate(const XMLCh* text, BDate& date) {
  const std::u16string value = Text(text);
  int32_t year, month, day;
  if (value.size() > 2 && value[2] == u'/') {
    month = Field(value, 0, 2);
    day = Field(value, 3, 2);
    year = Field(value, 6, 4);
  } else {
    year = Field(value, 0, 4);
    month = Field(value, 4, 2);
    day = Field(value, 6, 2);
  }
  date = BDate(year, month, day);
}

void Xml::GetTime(const XMLCh* text, BTime& time) {
  const std::u16string whole = Text(text);
  const std::size_t blank = whole.find(u' ');
  // The time follows the first blank; without a blank the whole text is read as a time.
  const std::u16string part = blank == std::u16string::npos ? whole : whole.substr(blank + 1);
  const bool colons = part.find(u':') != std::u16string::npos;
  const int32_t hour = Field(part, 0, 2);
  const int32_t minute = Field(part, colons ? 3 : 2, 2);
  const int32_t second = Field(part, colons ? 6 : 4, 2);
  // Index just after the point: 9 in "14:30:05.25", 7 in "143005.25". Both give 52205250 ms.
  const std::size_t fractionAt = colons ? 9 : 7;
  int32_t fraction = 0;
  if (whole.find(u'.') != std::u16string::npos && fractionAt < part.size())
    fraction = FractionMilliseconds(part.substr(fractionAt));
  const int64_t total =
      ((static_cast<int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + fraction;
  // One day has 86400000 ms, so "24:00:00" already falls out of range and gives a default BTime
  // without the precision set below.
  if (total < 0 || total >= 86400000) {
    time = BTime();
    return;
  }
  time = BTime(static_cast<uint32_t>(total));
  time.SetPrecision(BTime::PRECISION_MILLISECOND);
}

// Both readers get the full text and pick their own part: of "20041231 143005" the date takes the
// first eight characters, the time what follows the blank.
void Xml::GetDateTime(const XMLCh* text, BDateTime& dateTime) {
  BDate date;
  BTime time;
  GetDate(text, date);
  GetTime(text, time);
  dateTime.SetDate(date);
  dateTime.SetTime(time);
}

