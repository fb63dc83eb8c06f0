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

uint32_t AddIndexed(TagIndex& index, SOS::MultiElementValue& list, ElementPtr& element) {
  if (!element.get()) return 0;
  const uint32_t tag = CheckedTagNumber(element->key());
  index[tag] = element.get();
  list.addElement(element.release());
  return tag;
}

void EraseIndexed(TagIndex& index, SOS::MultiElementValue& list, const ACE_CString& key) {
  index.erase(TagNumberOfKey(key));
  list.erase(key);
}

void CopyIndexed(TagIndex& index, SOS::MultiElementValue& list, const SOS::MultiElementValue& source) {
  for (auto it = source.beginNoSort(); it != source.endNoSort(); ++it) {
    ElementPtr copy((*it)->clone());
    AddIndexed(index, list, copy);
  }
}

SOS::Element* Lookup(const TagIndex& index, uint32_t tag) {
  const TagIndex::const_iterator found = index.find(tag);
  return found == index.end() ? nullptr : found->second;
}

SOS::Element* FirstOfKey(const SOS::MultiElementValue& list, const ACE_CString& key) {
  SOS::MultiElementValue::const_iterator it = list.begin(key);
  return it == list.end(key) ? nullptr : *it;
}

const ACE_CString& SingleValueOf(const SOS::MultiElementValue& list, const char* key, const char* message) {
  const SOS::Element* element = FirstOfKey(list, key);
  if (!element) throw XmlStudyDocException(message);
  return element->getSingle().value();
}

void SetUidElement(TagIndex& index, SOS::MultiElementValue& list, const char* key, const ACE_CString& uid) {
  SOS::Element* existing = FirstOfKey(list, key);
  if (existing) {
    if (!existing->hasValue() || existing->value().type() != SOS::ValueBase::SINGLE ||
        existing->getSingle().value() != uid) {
      existing->addSingle().set(uid.c_str(), static_cast<unsigned>(uid.length()));
    }
    return;
  }
  ElementPtr element(new SOS::Element(ACE_CString(key), uid, -1));
  AddIndexed(index, list, element);
}

}  // namespace Internals
}  // namespace StudyDoc
