/*
 * Converts element keys to checked tag numbers and finds a key's first element, as the index and
 * list helpers of the header need.
 */
#include "vexelon/StudyDoc/Internals/TagList.h"

namespace StudyDoc {
namespace Internals {

const char* const STUDY_UID_KEY = "0020000d";
const char* const SERIES_UID_KEY = "0020000e";
const char* const IMAGE_UID_KEY = "00080018";

uint32_t CheckedTagNumber(const ACE_CString& key) {
  const uint32_t tag = TagNumberOfKey(key);
  if (tag == 0 || tag == 0xFFFFFFFFu)
    throw XmlStudyDocException(std::string("Failed to convert tag to an unsigned long: ") + key.c_str());
  return tag;
}

SOS::Element* FirstOfKey(const SOS::MultiElementValue& list, const ACE_CString& key) {
  SOS::MultiElementValue::const_iterator it = list.begin(key);
  // An empty range for the key gives null; the element found still belongs to the list.
  return it == list.end(key) ? nullptr : *it;
}

SOS::Element* FirstOfKeyUnsorted(const SOS::MultiElementValue& list, const ACE_CString& key) {
  for (auto it = list.beginNoSort(), end = list.endNoSort(); it != end; ++it)
    if ((*it)->key() == key) return *it;
  return nullptr;
}

const ACE_CString& SingleValueOf(const SOS::MultiElementValue& list, const char* key, const char* message) {
  const SOS::Element* element = FirstOfKey(list, key);
  if (!element) throw XmlStudyDocException(message);
  // The reference leads into the list's element, so callers need a copy if they go on to change or
  // erase that element.
  return element->getSingle().value();
}

}  // namespace Internals
}  // namespace StudyDoc
