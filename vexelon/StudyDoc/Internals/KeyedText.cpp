/*
 * Turns value-tree exceptions into a present-or-absent answer when reading a keyed text, and
 * appends such texts for writing.
 */
#include "vexelon/StudyDoc/Internals/KeyedText.h"

namespace StudyDoc {
namespace Internals {

bool ReadKeyedText(const SOS::MultiElementValue& list, const ACE_CString& key, ACE_CString& text) {
  try {
    text = list.getElement(key).getSingle().value();
    return true;
  } catch (const SOS::Element::NoValueSetEx&) {
    // Clears whatever the caller's text held, so a valueless child cannot leave an old text
    // behind.
    text = ACE_CString();
    return true;
  } catch (const SOS::SORException&) {
    return false;
  }
}

void AddKeyedText(SOS::MultiElementValue& list, const ACE_CString& key, const ACE_CString& text) {
  list.addSingle(key, SOS::AttributeList(), -1).set(text.c_str(), static_cast<unsigned>(text.length()));
}

}  // namespace Internals
}  // namespace StudyDoc
