// The tag list of one level of the study model together with its index from
// tag number to the element added last under that number. These helpers are
// the only code that changes both, so they stay in step.
#pragma once

#include <ace/SString.h>

#include "vexelon/StudyDoc/XmlStudy.h"

namespace StudyDoc {
namespace Internals {

// The tag number of the element's key; throws "Failed to convert tag to an
// unsigned long: <key>" when the key reads as 0 or 0xFFFFFFFF.
uint32_t CheckedTagNumber(const ACE_CString& key);

// The two kinds of index (a level's hash map, an image's ImageTagIndex) seen
// the same way by the helpers below.
inline SOS::Element* Lookup(const TagIndex& index, uint32_t tag) {
  const TagIndex::const_iterator found = index.find(tag);
  return found == index.end() ? nullptr : found->second;
}
inline SOS::Element* Lookup(const ImageTagIndex& index, uint32_t tag) { return index.get(tag); }
inline void IndexSet(TagIndex& index, uint32_t tag, SOS::Element* element) { index[tag] = element; }
inline void IndexSet(ImageTagIndex& index, uint32_t tag, SOS::Element* element) { index.set(tag, element); }
inline void IndexErase(TagIndex& index, uint32_t tag) { index.erase(tag); }
inline void IndexErase(ImageTagIndex& index, uint32_t tag) { index.erase(tag); }

// Indexes and appends the element, taking it over; on a bad key throws and
// leaves the element with the caller. Returns the tag number (0 for null).
template <class Index>
uint32_t AddIndexed(Index& index, SOS::MultiElementValue& list, ElementPtr& element) {
  if (!element.get()) return 0;
  const uint32_t tag = CheckedTagNumber(element->key());
  IndexSet(index, tag, element.get());
  list.addElement(element.release());
  return tag;
}
// Removes every element of the key from the list and the number from the index.
template <class Index>
void EraseIndexed(Index& index, SOS::MultiElementValue& list, const ACE_CString& key) {
  IndexErase(index, TagNumberOfKey(key));
  list.erase(key);
}
// Appends copies of every element of source (stored order), indexed.
template <class Index>
void CopyIndexed(Index& index, SOS::MultiElementValue& list, const SOS::MultiElementValue& source) {
  for (auto it = source.beginNoSort(); it != source.endNoSort(); ++it) {
    ElementPtr copy((*it)->clone());
    AddIndexed(index, list, copy);
  }
}
// The first element of a key in a list, or null.
SOS::Element* FirstOfKey(const SOS::MultiElementValue& list, const ACE_CString& key);
// The same element as FirstOfKey, found by a walk of the list as it stands
// instead of a sort (every sort keeps the elements of one key in the order
// they were added): for one look-up in a list about to change anyway.
SOS::Element* FirstOfKeyUnsorted(const SOS::MultiElementValue& list, const ACE_CString& key);
// The single value of the list's first element of key; throws message when
// the list has none (and the element's own exception when it is no single value).
const ACE_CString& SingleValueOf(const SOS::MultiElementValue& list, const char* key, const char* message);
// Makes the list's element of key hold uid as its single value (adding one
// when there is none).
template <class Index>
void SetUidElement(Index& index, SOS::MultiElementValue& list, const ACE_CString& key, const ACE_CString& uid) {
  SOS::Element* existing = FirstOfKeyUnsorted(list, key);
  if (existing) {
    if (!existing->hasValue() || existing->value().type() != SOS::ValueBase::SINGLE ||
        existing->getSingle().value() != uid) {
      existing->addSingle().set(uid.c_str(), static_cast<unsigned>(uid.length()));
    }
    return;
  }
  ElementPtr element(new SOS::Element(key, uid, -1));
  AddIndexed(index, list, element);
}
// Deletes the object a map owns under key and the entry; false when absent.
template <class Map, class Key>
bool EraseOwned(Map& map, const Key& key) {
  const auto found = map.find(key);
  if (found == map.end()) return false;
  delete found->second;
  map.erase(found);
  return true;
}
// Groups 6000-60FF (overlays).
inline bool IsOverlayTag(uint32_t tag) { return tag >= 0x60000000u && tag <= 0x60FFFFFFu; }

extern const char* const STUDY_UID_KEY;   // "0020000d"
extern const char* const SERIES_UID_KEY;  // "0020000e"
extern const char* const IMAGE_UID_KEY;   // "00080018"

}  // namespace Internals
}  // namespace StudyDoc
