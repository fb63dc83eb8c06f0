#include "vexelon/Transform/Internals/StudyAttributes.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "vexelon/StudyDoc/XmlStudy.h"

namespace StudyAttributes {

bool ParseDecimal(const ACE_CString& text, int64_t& value) {
  const std::string padding(" \t\0", 3);
  std::string digits(text.c_str(), text.length());
  const std::size_t begin = digits.find_first_not_of(padding);
  if (begin == std::string::npos) return false;
  const std::size_t end = digits.find_last_not_of(padding);
  digits = digits.substr(begin, end - begin + 1);
  errno = 0;
  char* stop = nullptr;
  const long long parsed = std::strtoll(digits.c_str(), &stop, 10);
  if (errno != 0 || stop != digits.c_str() + digits.size()) return false;
  if (parsed < INT32_MIN || parsed > static_cast<long long>(UINT32_MAX)) return false;
  value = parsed;
  return true;
}

bool ReadDecimal(const StudyDoc::XmlStudy& study, const char* key, int64_t& value) {
  if (!Has(study, key)) return false;
  return ParseDecimal(study.getSingletonTagAsString(key), value);
}

bool ReadUnsigned(const StudyDoc::XmlStudy& study, const char* key, uint32_t& value) {
  int64_t parsed = 0;
  const ACE_CString text = study.getSingletonTagAsString(key);
  if (!Has(study, key) || text.find('-') != ACE_CString::npos || !ParseDecimal(text, parsed) ||
      parsed < 0)
    return false;
  value = static_cast<uint32_t>(parsed);
  return true;
}

bool Has(const StudyDoc::XmlStudy& study, const char* key) {
  return study.getpSingletonTag(key) != nullptr;
}

void WriteDecimal(StudyDoc::XmlStudy& study, const char* key, int64_t value) {
  study.addSingletonTag(key, std::to_string(value).c_str(), true);
}

}  // namespace StudyAttributes
