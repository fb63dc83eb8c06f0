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
// Appends a child (key, weight -1) holding text as its single value.
void AddKeyedText(SOS::MultiElementValue& list, const ACE_CString& key, const ACE_CString& text);

}  // namespace Internals
}  // namespace StudyDoc
