// const_tagIterator: a position in the tags of one level of the study model.
//
// A plain iterator walks one tag list in key order. A merged iterator walks
// an image's delta together with its series template in one pass and yields
// the image's effective tags: a delta element replaces the template element
// of the same key, a delta element of weight 0 removes it, other delta
// elements are added. Keys are matched case-insensitively while merging.
//
// Positions point into the lists, which must not change (nor be re-sorted by
// a weighted access) while an iterator is in use.
#pragma once

#include "vexelon/VexelonExport.h"
#include "xml/SOS/Values.h"

namespace StudyDoc {

class VEXELON_EXPORT const_tagIterator {
 public:
  typedef SOS::MultiElementValue::const_iterator Position;

  // Merged, positioned on the first effective element.
  const_tagIterator(const SOS::MultiElementValue& list, const SOS::MultiElementValue& templateList);
  // Plain: at current, in list, with list position listPos.
  const_tagIterator(Position current, const SOS::MultiElementValue& list, Position listPos);
  // All members.
  const_tagIterator(const SOS::MultiElementValue* list, const SOS::MultiElementValue* templateList,
                    Position listPos, Position templatePos, Position current, bool fromTemplate);

  const SOS::Element& operator*() const { return **m_Current; }
  const SOS::Element* operator->() const { return *m_Current; }
  const_tagIterator& operator++();
  const_tagIterator operator++(int);
  bool operator==(const const_tagIterator& other) const {
    return m_FromTemplate == other.m_FromTemplate && m_Current == other.m_Current;
  }
  bool operator!=(const const_tagIterator& other) const { return !(*this == other); }
  Position get() const { return m_Current; }
  bool fromTemplate() const { return m_FromTemplate; }

 private:
  const SOS::MultiElementValue* m_List;
  const SOS::MultiElementValue* m_TemplateList;  // null for a plain iterator
  Position m_ListPos;
  Position m_TemplatePos;
  Position m_Current;
  bool m_FromTemplate;
};

}  // namespace StudyDoc
