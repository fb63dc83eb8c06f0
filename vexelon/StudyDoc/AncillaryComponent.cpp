/*
 * Turns the record into a value tree and back, handling version and counter as keyed text and
 * leaving the two nested records to their own components. Stored data goes through readStored,
 * which streams it into a tree for readSOS. A failed read is not rolled back: whatever was set
 * before the failure stays.
 */
#include "vexelon/StudyDoc/AncillaryComponent.h"

#include <cstdio>
#include <cstdlib>

#include "platform/Log.h"
#include "vexelon/StudyDoc/Internals/KeyedText.h"
#include "xml/SOS/XmlUtils.h"

namespace StudyDoc {

using Internals::AddKeyedText;
using Internals::ReadKeyedText;

namespace {

const ACE_CString ANCILLARY_COMPONENT("ANCILLARY_COMPONENT");
const ACE_CString VERSION_1_0("1.0");
const ACE_CString VERSION("VERSION");
const ACE_CString COUNTER("COUNTER");

}  // namespace

const ACE_CString AncillaryComponent::CURRENT_VERSION(VERSION_1_0);

AncillaryComponent::AncillaryComponent() : m_Version(VERSION_1_0), m_Counter(0) {}

AncillaryComponent::~AncillaryComponent() = default;

bool AncillaryComponent::readSOS(const SOS::Element& element) {
  try {
    const SOS::MultiElementValue& list = element.getMultiElement();
    ACE_CString counter;
    const bool hasVersion = ReadKeyedText(list, VERSION, m_Version);
    // The counter is looked up even when the version is missing. Either gap makes the final answer
    // false, but the nested records are still read.
    const bool result = ReadKeyedText(list, COUNTER, counter) && hasVersion;
    if (result) m_Counter = static_cast<unsigned>(std::atoi(counter.c_str()));
    if (list.has(DeletedImagesComponent::DELETED_IMAGES_COMPONENT) &&
        !m_DeletedImages.readSOS(list.getElement(DeletedImagesComponent::DELETED_IMAGES_COMPONENT)))
      return false;
    if (list.has(PatientAliasComponent::PATIENT_ALIAS_COMPONENT) &&
        !m_Aliases.readSOS(list.getElement(PatientAliasComponent::PATIENT_ALIAS_COMPONENT)))
      return false;
    return result;
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "AncillaryComponent::readSOS: Failed. Standard Exception: %C\n", e.what());
    return false;
  }
}

Calpeno::auto_ptr<SOS::Element> AncillaryComponent::writeSOS() const {
  Calpeno::auto_ptr<SOS::Element> element(new SOS::Element(ANCILLARY_COMPONENT, -1));
  SOS::MultiElementValue& list = element->addMultiElement();
  AddKeyedText(list, VERSION, m_Version);
  char counter[16];
  // Large counters survive the signed format: 4294967295 is written as "-1", and the cast in
  // readSOS turns that back into 4294967295.
  std::snprintf(counter, sizeof counter, "%d", static_cast<int>(m_Counter));
  AddKeyedText(list, COUNTER, counter);
  // release() gives up ownership, so the list has to take over the element.
  list.addElement(m_DeletedImages.writeSOS().release());
  list.addElement(m_Aliases.writeSOS().release());
  return element;
}

bool AncillaryComponent::readStored(InputStream& stream) {
  SOS::Element root(ACE_CString(), -1);
  // This runs outside the try block of readSOS, so its exceptions reach the caller.
  SOS::XmlUtils::streamIn(stream, root, ACE_CString());
  return readSOS(root);
}

void AncillaryComponent::Merge(bool add, const AncillaryComponent& other) {
  m_DeletedImages.Merge(add, other.m_DeletedImages);
  m_Aliases.Merge(add, other.m_Aliases);
}

}  // namespace StudyDoc
