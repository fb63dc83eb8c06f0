/*
 * Writes tag lists, and the differences between two such lists, as study-document XML, along with
 * the root that ties the entities together. streamTag compares two lists one step at a time and
 * hands what differs to streamDifference, while streamElements writes a whole list. Both choose
 * the output by the type of the value and share the helpers for single, multiple and nested
 * values; nested lists come back to streamElements. Attributes are gathered before startElement,
 * and helpers add to the set their caller passes in, so the order of pushes matters.
 */
#include "vexelon/StudyDoc/StudyDocCommon.h"

#include <cstdio>
#include <cstring>

#include "platform/Log.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "xml/StudyXml/Xml.h"
#include "xml/Writer/XmlAttributes.h"
#include "xml/Writer/XmlEmitter.h"

namespace StudyDoc {

// The other suffixes end in this one too, so isEntityType with it cannot pick out the root;
// StudyBuilder finds the root by ruling out the others.
const char* const ROOT_ENTITY_SUFFIX = ".xml";
// The study, images and update suffixes serve twice: they tell an entity's type from its name, and
// they are the names under which the root declares and references the entities.
const char* const STUDY_ENTITY_SUFFIX = "_Study.xml";
const char* const IMAGE_ENTITY_SUFFIX = "_Images.xml";
const char* const UPDATE_ENTITY_SUFFIX = "_Update.xml";
const char* const ANCILLARY_ENTITY_SUFFIX = "_Ancillary.xml";
const char* const STUDYDOC_VERSION_1_1 = "1.1";
const char* const STUDYDOC_VERSION_1_2 = "1.2";
// Unlike the literals above this is a constructed object, so initialisers of globals in other
// source files must not rely on it.
const ACE_CString CURRENTVERSION("1.2");

// data and buffer point at the same bytes when owned. Otherwise buffer stays null and the record
// frees nothing. The const_cast is there because the owning pointer has to delete the array.
XmlZEntity::XmlZEntity(const ACE_CString& entityName, const char* bytes, uint32_t byteCount, bool owned)
    : name(entityName), data(bytes), buffer(owned ? const_cast<char*>(bytes) : nullptr), length(byteCount) {}

XmlZEntity XmlZEntity::Copy(const ACE_CString& name, const void* data, uint32_t length) {
  // With length 0 a one-byte array is still allocated and nothing is copied, so data may then be
  // null.
  char* bytes = new char[length ? length : 1];
  if (length) std::memcpy(bytes, data, length);
  return XmlZEntity(name, bytes, length, true);
}

bool isEntityType(const ACE_CString& name, const ACE_CString& suffix) {
  // A name that is just the suffix is refused, and the subtraction below cannot wrap. For
  // "1.2.3_Study.xml" (15 bytes) and "_Study.xml" (10), the comparison starts at offset 5.
  if (name.length() <= suffix.length()) return false;
  return std::memcmp(name.c_str() + name.length() - suffix.length(), suffix.c_str(), suffix.length()) == 0;
}

int generateRootEntity(XmlEmitter& emitter, const ACE_CString& studySystemId, const ACE_CString& imagesSystemId,
                       const ACE_CString& updateSystemId, const StudyMarkup& markup) {
  emitter.startDocument();
  emitter.documentTypeDecl("CalpenoStudy");
  // An entity must be declared here, inside the document type, before the content below may
  // reference it. The same emptiness test guards declaration and reference, so the two stay in
  // step.
  if (!studySystemId.empty()) emitter.entityDecl(STUDY_ENTITY_SUFFIX, studySystemId.c_str());
  if (!imagesSystemId.empty()) emitter.entityDecl(IMAGE_ENTITY_SUFFIX, imagesSystemId.c_str());
  if (!updateSystemId.empty()) emitter.entityDecl(UPDATE_ENTITY_SUFFIX, updateSystemId.c_str());
  emitter.endDocumentTypeDecl();

  XmlAttributes root;
  root.push(Xml::VersionCh, "CDATA", CURRENTVERSION.c_str());
  emitter.startElement(Xml::StudyDocumentCh, root);
  XmlAttributes study;
  // Name, parent and count are written even when empty or 0, as for the root StudyBuilder
  // generates with a default StudyMarkup.
  study.push(Xml::NameCh, "CDATA", markup.name.c_str());
  study.push(Xml::ParentCh, "CDATA", markup.parent.c_str());
  study.push(Xml::NbElementsCh, "CDATA", markup.elementCount, 10);
  emitter.startElement(Xml::StudyCh, study);
  // The study entity is referenced inside the study element, while images and update follow it as
  // siblings; moving a reference changes where its content lands in the parsed tree.
  if (!studySystemId.empty()) emitter.entityReference(STUDY_ENTITY_SUFFIX);
  emitter.endElement(Xml::StudyCh);
  if (!imagesSystemId.empty()) emitter.entityReference(IMAGE_ENTITY_SUFFIX);
  if (!updateSystemId.empty()) emitter.entityReference(UPDATE_ENTITY_SUFFIX);
  emitter.endElement(Xml::StudyDocumentCh);
  return 0;
}

int generateRootEntity(XmlEmitter& emitter, const XmlZEntities& entities, const StudyMarkup& markup) {
  ACE_CString study, images, update;
  // Entities with none of the three suffixes, such as an existing root, are passed over. A type
  // that is not found stays empty and is left out of the new root.
  for (const XmlZEntity& entity : entities) {
    if (isEntityType(entity.name, UPDATE_ENTITY_SUFFIX)) {
      if (update.empty()) update = entity.name;
    } else if (isEntityType(entity.name, IMAGE_ENTITY_SUFFIX)) {
      if (images.empty()) images = entity.name;
    } else if (isEntityType(entity.name, STUDY_ENTITY_SUFFIX)) {
      if (study.empty()) study = entity.name;
    }
  }
  return generateRootEntity(emitter, study, images, update, markup);
}

ACE_CString valueAttributeName(unsigned index) {
  if (index < Xml::MaxNumExpectedValues) return Xml::ValueChArray[index];
  // Room enough: "val", at most ten digits for a 32-bit number and the terminator take 14 bytes.
  char name[24];
  std::snprintf(name, sizeof name, "%s%u", Xml::ValueCh, index + 1);
  return name;
}

bool isSequenceValue(const SOS::ValueBase& value) {
  if (value.type() != SOS::ValueBase::MULTI) return false;
  const SOS::MultiValue& items = static_cast<const SOS::MultiValue&>(value);
  // The size is tested first because an empty value has no first item to look at.
  return items.size() > 0 && (*items.begin())->type() == SOS::ValueBase::MULTI_ELEMENT;
}

ACE_CString encodingOf(const SOS::Element& element) {
  bool found = false;
  return element.getAttributeValue(Xml::EncodingAttrib, found);
}

namespace {

bool IsBinaryEncoding(const ACE_CString& encoding) {
  // These encodings select the binary element names. A single value with some other encoding still
  // gets its encoding attribute, but under the ordinary name.
  return encoding == Xml::Base64Encoding || encoding == Xml::Base64ZEncoding;
}

// A start and an end tag carrying the attributes so far, "Encode" when there
// is an encoding, and "val" = the value's text.
void WriteSingle(XmlEmitter& emitter, const char* name, XmlAttributes& attributes, const ACE_CString& encoding,
                 const SOS::ValueBase& value) {
  // Added to the caller's own set, so the caller must not have pushed the encoding already; an
  // attribute given twice is not well-formed XML.
  if (!encoding.empty()) attributes.push(Xml::EncodingAttrib, "CDATA", encoding.c_str());
  attributes.push(Xml::ValueCh, "CDATA", value.valueAsString().c_str());
  emitter.startElement(name, attributes);
  emitter.endElement(name);
}

// The children of an element list in weight order (all weights), no newlines.
void StreamWeighted(XmlEmitter& emitter, const SOS::MultiElementValue& list) {
  // Closes the recursion: streamElements calls back here for lists inside lists, as deep as the
  // values go.
  streamElements(emitter, list.beginW(-1), list.endW(-1), false);
}

}  // namespace

void streamMultiValue(XmlEmitter& emitter, const char* name, XmlAttributes& attributes,
                      const SOS::MultiValue& value) {
  // An empty value writes no element at all, and the attributes gathered by the caller are
  // dropped.
  if (value.size() == 0) return;
  const SOS::ValueBase& first = **value.begin();
  // The first item decides the form for the whole value. Single items "A" and "B" become val1="A"
  // val2="B" on one element.
  if (first.type() == SOS::ValueBase::SINGLE) {
    unsigned index = 0;
    for (const SOS::ValueBase* item : value)
      attributes.push(valueAttributeName(index++).c_str(), "CDATA", item->valueAsString().c_str());
    emitter.startElement(name, attributes);
    emitter.endElement(name);
  } else if (first.type() == SOS::ValueBase::MULTI_ELEMENT) {
    // The name argument is not used for sequences; the caller's attributes go on the sequence
    // element instead.
    emitter.startElement(Xml::SequenceElementCh, attributes);
    unsigned index = 0;
    for (const SOS::ValueBase* item : value) {
      const ACE_CString itemName = valueAttributeName(index++);
      XmlAttributes itemAttributes;
      itemAttributes.push(Xml::NbElementsCh, "CDATA", item->size(), 10);
      emitter.startElement(itemName.c_str(), itemAttributes);
      // An item that is not an element list still gets its numbered child, left empty, so the
      // numbers of later items do not shift.
      if (item->type() == SOS::ValueBase::MULTI_ELEMENT)
        StreamWeighted(emitter, static_cast<const SOS::MultiElementValue&>(*item));
      emitter.endElement(itemName.c_str());
    }
    emitter.endElement(Xml::SequenceElementCh);
  }
}

void streamElements(XmlEmitter& emitter, SOS::MultiElementValue::const_iterator begin,
                    SOS::MultiElementValue::const_iterator end, bool newline) {
  for (auto it = begin; it != end; ++it) {
    const SOS::Element& element = **it;
    XmlAttributes attributes;
    attributes.push(Xml::TagCh, "CDATA", element.key().c_str());
    const ACE_CString encoding = encodingOf(element);
    const char* name = IsBinaryEncoding(encoding) ? Xml::BinaryDataCh : Xml::ElementCh;
    bool found = false;
    // Text that is already encoded is written as it stands. This comes before the test for a
    // value, so a binary element that has only its encoded text is still written.
    const ACE_CString& encoded = element.getAttributeValue(Xml::EncodedString, found);
    if (found && IsBinaryEncoding(encoding)) {
      attributes.push(Xml::EncodingAttrib, "CDATA", encoding.c_str());
      attributes.push(Xml::ValueCh, "CDATA", encoded.c_str());
      emitter.startElement(name, attributes);
      emitter.endElement(name);
      if (newline) emitter.newline();
      continue;
    }
    if (!element.hasValue()) {
      CALPENO_LOG(LM_WARNING,
                  "StudyDocCommon::streamElements: Streaming out xml to StudyDoc: element %C does not have a value.\n",
                  element.key().c_str());
      continue;
    }
    const SOS::ValueBase& value = element.value();
    // The count appears only above 1: three items give a count of 3, a lone item none.
    if (value.size() > 1) attributes.push(Xml::NbElementsCh, "CDATA", value.size(), 10);
    switch (value.type()) {
      case SOS::ValueBase::SINGLE:
        WriteSingle(emitter, name, attributes, encoding, value);
        break;
      case SOS::ValueBase::MULTI:
        streamMultiValue(emitter, name, attributes, static_cast<const SOS::MultiValue&>(value));
        break;
      case SOS::ValueBase::MULTI_ELEMENT:
        // A bare element list puts its elements straight into the sequence element, without the
        // numbered item children that streamMultiValue adds.
        emitter.startElement(Xml::SequenceElementCh, attributes);
        StreamWeighted(emitter, static_cast<const SOS::MultiElementValue&>(value));
        emitter.endElement(Xml::SequenceElementCh);
        break;
    }
    if (newline) emitter.newline();
  }
}

void streamDifference(XmlEmitter& emitter, const SOS::ValueBase& value, uint32_t tag, const char* op,
                      const ACE_CString& encoding) {
  const ACE_CString key = KeyOfTagNumber(tag);
  const char* name = IsBinaryEncoding(encoding) ? Xml::BinDiffCh : Xml::DiffCh;
  XmlAttributes attributes;
  attributes.push(Xml::OperationCh, "CDATA", op);
  attributes.push(Xml::TagCh, "CDATA", key.c_str());
  switch (value.type()) {
    case SOS::ValueBase::SINGLE:
      WriteSingle(emitter, name, attributes, encoding, value);
      break;
    case SOS::ValueBase::MULTI:
      // streamMultiValue does not add the encoding, so it is pushed here; for single values
      // WriteSingle does it.
      if (!encoding.empty()) attributes.push(Xml::EncodingAttrib, "CDATA", encoding.c_str());
      // Written even for one item, unlike in streamElements.
      attributes.push(Xml::NbElementsCh, "CDATA", value.size(), 10);
      streamMultiValue(emitter, name, attributes, static_cast<const SOS::MultiValue&>(value));
      break;
    case SOS::ValueBase::MULTI_ELEMENT: {
      StreamWeighted(emitter, static_cast<const SOS::MultiElementValue&>(value));
      XmlAttributes plain;
      plain.push(Xml::OperationCh, "CDATA", op);
      plain.push(Xml::TagCh, "CDATA", key.c_str());
      emitter.startElement(Xml::DiffCh, plain);
      emitter.endElement(Xml::DiffCh);
      break;
    }
  }
}

// A merge step that relies on both lists running in ascending tag order. The end positions are not
// looked at, so the caller must stop when either list ends and write the rest itself. New
// 00100010, 00100030 against old 00100010, 00100020: the first step writes nothing if the values
// match, the second writes "-" for 00100020, and 00100030 is left to the caller.
void streamTag(XmlEmitter& emitter, SOS::MultiElementValue::const_iterator& position1,
               SOS::MultiElementValue::const_iterator, SOS::MultiElementValue::const_iterator& position2,
               SOS::MultiElementValue::const_iterator, bool skipSequences) {
  const SOS::Element& newer = **position1;
  // Only the new list moves on and nothing is written.
  if (!newer.hasValue() || (skipSequences && isSequenceValue(newer.value()))) {
    ++position1;
    return;
  }
  const SOS::Element& older = **position2;
  const uint32_t newTag = TagNumberOfKey(newer.key());
  const uint32_t oldTag = TagNumberOfKey(older.key());
  if (newTag == oldTag) {
    // Both move on before the equality test, so the early return cannot leave the caller on the
    // same pair. newer and older still refer to the elements, not to the positions.
    ++position1;
    ++position2;
    // 0x00080018 is the SOP Instance UID in DICOM; it is written even when unchanged, so a
    // difference keeps naming its image.
    if (newTag != 0x00080018u && older.hasValue() && older.value() == newer.value()) return;
    streamDifference(emitter, newer.value(), newTag, Xml::ChangeOpCh, encodingOf(newer));
  } else if (newTag < oldTag) {
    // The old list has already passed this number, so the tag is new: 00100010 against 00100020
    // gives "+", and the old position waits.
    ++position1;
    streamDifference(emitter, newer.value(), newTag, Xml::PlusOpCh, encodingOf(newer));
  } else {
    ++position2;
    // A removed tag is written with its old value; one that had no value is passed over silently.
    if (older.hasValue()) streamDifference(emitter, older.value(), oldTag, Xml::MinusOpCh, encodingOf(older));
  }
}

}  // namespace StudyDoc
