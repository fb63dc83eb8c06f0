#include "vexelon/Transform/DICOMPixelAttributes.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "vexelon/StudyDoc/XmlStudy.h"

namespace DICOMPixelAttributes {

bool ReadUnsigned(const StudyDoc::XmlStudy& study, uint32_t tag, uint32_t& value) {
  const ACE_CString key = StudyDoc::KeyOfTagNumber(tag);
  if (!study.hasSingletonTag(key)) return false;
  const ACE_CString stored = study.getSingletonTagAsString(key);
  std::string text(stored.c_str(), stored.length());
  const char* const blanks = " \t\r\n";
  const std::size_t end = text.find_last_not_of(std::string(blanks) + std::string(1, '\0'));
  if (end == std::string::npos) return false;
  text.resize(end + 1);
  const std::size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos || text[begin] < '0' || text[begin] > '9') return false;
  errno = 0;
  char* stop = nullptr;
  const unsigned long long parsed = std::strtoull(text.c_str() + begin, &stop, 10);
  if (errno != 0 || *stop != '\0' || parsed > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(parsed);
  return true;
}

}  // namespace DICOMPixelAttributes
