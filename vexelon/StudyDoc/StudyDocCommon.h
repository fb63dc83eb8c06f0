// The stored form of the study document: entity names and suffixes, the
// document version, the compressed entity record, the root entity, and the
// functions that write tags and differences as the study-document XML.
//
// A study document is a root entity ("<study UID>.xml") that declares and
// references the study entity ("<study UID>_Study.xml": study and series tags
// with their image templates), the images entity ("_Images.xml": one delta per
// image) and the update entity ("_Update.xml": study-level updates). In a
// study file each is a component of type 2; in memory and on the wire each is
// an XmlZEntity holding the length-prefixed zlib form.
#pragma once

#include <ace/SString.h>
#include <ace/Thread_Mutex.h>

#include <cstdint>
#include <vector>

#include "basekit/Base/SmartPtr.h"
#include "vexelon/VexelonExport.h"
#include "xml/SOS/Values.h"

class XmlEmitter;
class XmlAttributes;
class InputStream;
class StudySOR;

namespace StudyDoc {

VEXELON_EXPORT extern const char* const ROOT_ENTITY_SUFFIX;       // ".xml"
VEXELON_EXPORT extern const char* const STUDY_ENTITY_SUFFIX;      // "_Study.xml"
VEXELON_EXPORT extern const char* const IMAGE_ENTITY_SUFFIX;      // "_Images.xml"
VEXELON_EXPORT extern const char* const UPDATE_ENTITY_SUFFIX;     // "_Update.xml"
VEXELON_EXPORT extern const char* const ANCILLARY_ENTITY_SUFFIX;  // "_Ancillary.xml"
VEXELON_EXPORT extern const char* const STUDYDOC_VERSION_1_1;     // "1.1"
VEXELON_EXPORT extern const char* const STUDYDOC_VERSION_1_2;     // "1.2"
VEXELON_EXPORT extern const ACE_CString CURRENTVERSION;           // "1.2"

// The attributes of the "study" element.
struct VEXELON_EXPORT StudyMarkup {
  ACE_CString name;    // the study UID
  ACE_CString parent;
  int elementCount = 0;  // "nbE"
};

// One compressed entity: its name (also its system identifier) and its bytes
// in the length-prefixed zlib form. When owned the record (and its copies)
// share the bytes; otherwise they belong to someone else, such as a mapped
// study-file component, and must outlive the record.
struct VEXELON_EXPORT XmlZEntity {
  typedef Calpeno::SmartPtr<char, Calpeno::ArrayDelete<char>, ACE_Thread_Mutex> Buffer;

  XmlZEntity() = default;
  // An owned record takes over data, which must come from new char[].
  XmlZEntity(const ACE_CString& name, const char* data, uint32_t length, bool owned);
  // An owned record holding a copy of the bytes.
  static XmlZEntity Copy(const ACE_CString& name, const void* data, uint32_t length);

  ACE_CString name;
  const char* data = nullptr;
  Buffer buffer;
  uint32_t length = 0;
};

typedef std::vector<XmlZEntity> XmlZEntities;

// True when name is longer than suffix and ends with it (exact bytes).
VEXELON_EXPORT bool isEntityType(const ACE_CString& name, const ACE_CString& suffix);

// Writes a root entity that declares and references each non-empty system
// identifier; returns 0.
VEXELON_EXPORT int generateRootEntity(XmlEmitter& emitter, const ACE_CString& studySystemId,
                                      const ACE_CString& imagesSystemId, const ACE_CString& updateSystemId,
                                      const StudyMarkup& markup);
// The same, the identifiers being the names of the first entity of each type.
VEXELON_EXPORT int generateRootEntity(XmlEmitter& emitter, const XmlZEntities& entities, const StudyMarkup& markup);

// Writes each element of the range as one "element", "binary" or
// "sqElement"; valueless elements are skipped with a warning. newline puts
// CR LF after each.
VEXELON_EXPORT void streamElements(XmlEmitter& emitter, SOS::MultiElementValue::const_iterator begin,
                                   SOS::MultiElementValue::const_iterator end, bool newline);
// Writes one difference ("diff" or "binDiff") of op "+", "-" or "*".
VEXELON_EXPORT void streamDifference(XmlEmitter& emitter, const SOS::ValueBase& value, uint32_t tag,
                                     const char* op, const ACE_CString& encoding);
// One step of the difference of a new list (position1) against an old one
// (position2); both positions must be valid. Advances one or both.
VEXELON_EXPORT void streamTag(XmlEmitter& emitter, SOS::MultiElementValue::const_iterator& position1,
                              SOS::MultiElementValue::const_iterator end1,
                              SOS::MultiElementValue::const_iterator& position2,
                              SOS::MultiElementValue::const_iterator end2, bool skipSequences);
// A multi-value written with element name name: single items as "val1".."valN"
// attributes; element-list items as a "sqElement" with one child per item.
VEXELON_EXPORT void streamMultiValue(XmlEmitter& emitter, const char* name, XmlAttributes& attributes,
                                     const SOS::MultiValue& value);
// The attribute name of item index (from 0): "val1".."val50", then "val51"...
VEXELON_EXPORT ACE_CString valueAttributeName(unsigned index);
// A non-empty multi-value whose first item is an element list (a DICOM sequence).
VEXELON_EXPORT bool isSequenceValue(const SOS::ValueBase& value);
// Fill a study tree from one self-contained document, or from compressed
// entities (a root is generated for them; the texts are not used). The tree
// builder's exceptions propagate. (Defined with the study tree.)
VEXELON_EXPORT void buildStudySOR(StudySOR& tree, InputStream& stream);
VEXELON_EXPORT void buildStudySOR(StudySOR& tree, const XmlZEntities& entities, const ACE_CString& unused1,
                                  const ACE_CString& unused2);
// The element's "Encode" attribute, empty when absent.
VEXELON_EXPORT ACE_CString encodingOf(const SOS::Element& element);

}  // namespace StudyDoc
