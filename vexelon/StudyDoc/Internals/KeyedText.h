// The rule by which the ancillary records read their keyed texts: the first
// child of the key, its single value's text. A child without a value gives
// the empty text and counts as present; any other value-tree error (no such
// key, not a single value) counts as absent and leaves text unchanged.
#pragma once

#include <ace/SString.h>

#include "xml/SOS/Element.h"

namespace StudyDoc {
namespace Internals {

bool ReadKeyedText(const SOS::MultiElementValue& list, const ACE_CString& key, ACE_CString& text);
// Reads every child of that key into a new Record (shared through Ptr) and
// hands those that read to add. A child without any value is skipped (an
// empty list written as one empty element). False when a record did not
// read, or when a value-tree error stopped the walk (unless such an empty
// child is there).
template <class Record, class Ptr, class Add>
bool ReadRecords(const SOS::MultiElementValue& list, const ACE_CString& key, Add add) {
  bool result = true;
  bool emptyChild = false;
  try {
    for (auto it = list.beginNoSort(); it != list.endNoSort(); ++it) {
      if ((*it)->key() != key) continue;
      if (!(*it)->hasValue()) {
        emptyChild = true;
        continue;
      }
      Ptr record(new Record());
      if (record->readSOS(**it))
        add(record);
      else
        result = false;
    }
  } catch (const SOS::SORException&) {
    if (!emptyChild) result = false;
  }
  return result;
}

// Appends a child (key, weight -1) holding text as its single value.
void AddKeyedText(SOS::MultiElementValue& list, const ACE_CString& key, const ACE_CString& text);

}  // namespace Internals
}  // namespace StudyDoc
