/*
 * Yields tags from one list as it stands or from two lists merged by key. In a merged iterator
 * m_ListPos and m_TemplatePos point at the next unread element of their lists, and m_Current at
 * the element last handed out. Both lists must already be sorted by the order CompareKeysNoCase
 * gives, or equal keys would not meet.
 */
#include "vexelon/StudyDoc/TagIterator.h"

namespace StudyDoc {

namespace {

// Case-insensitive byte comparison with ASCII folding (the C locale's rule).
int CompareKeysNoCase(const ACE_CString& a, const ACE_CString& b) {
  const size_t n = a.length() < b.length() ? a.length() : b.length();
  for (size_t i = 0; i < n; ++i) {
    // Through unsigned char, bytes above 0x7F sort after ASCII whatever the signedness of char.
    int x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return x < y ? -1 : 1;
  }
  return a.length() < b.length() ? -1 : (a.length() > b.length() ? 1 : 0);
}

}  // namespace

const_tagIterator::const_tagIterator(const SOS::MultiElementValue& list, const SOS::MultiElementValue& templateList)
    : m_List(&list),
      m_TemplateList(&templateList),
      m_ListPos(list.begin()),
      m_TemplatePos(templateList.begin()),
      m_Current(list.begin()),
      m_FromTemplate(false) {
  // Nothing has been read yet, so the first step selects the first element and passes over removed
  // ones.
  ++*this;
}

const_tagIterator::const_tagIterator(Position current, const SOS::MultiElementValue& list, Position listPos)
    : m_List(&list),
      m_TemplateList(nullptr),
      m_ListPos(listPos),
      m_TemplatePos(),
      m_Current(current),
      m_FromTemplate(false) {}

const_tagIterator::const_tagIterator(const SOS::MultiElementValue* list, const SOS::MultiElementValue* templateList,
                                     Position listPos, Position templatePos, Position current, bool fromTemplate)
    : m_List(list),
      m_TemplateList(templateList),
      m_ListPos(listPos),
      m_TemplatePos(templatePos),
      m_Current(current),
      m_FromTemplate(fromTemplate) {}

const_tagIterator& const_tagIterator::operator++() {
  if (!m_TemplateList) {
    ++m_Current;
    return *this;
  }
  const Position listEnd = m_List->end();
  const Position templateEnd = m_TemplateList->end();
  for (;;) {
    if (m_ListPos == listEnd) {
      if (m_TemplatePos == templateEnd) {
        // This end state, list end with the flag false, is what XmlImage::endTags builds; the two
        // must stay equal or loops would not stop.
        m_Current = m_ListPos;
        m_FromTemplate = false;
      } else {
        m_Current = m_TemplatePos++;
        m_FromTemplate = true;
      }
      return *this;
    }
    if (m_TemplatePos == templateEnd) {
      m_Current = m_ListPos++;
      m_FromTemplate = false;
      return *this;
    }
    const int order = CompareKeysNoCase((*m_ListPos)->key(), (*m_TemplatePos)->key());
    if (order < 0) {
      m_Current = m_ListPos++;
      m_FromTemplate = false;
      return *this;
    }
    if (order > 0) {
      m_Current = m_TemplatePos++;
      m_FromTemplate = true;
      return *this;
    }
    // On equal keys both positions advance, so the template's element is not yielded after the
    // delta's. With weight 0 the loop goes round again and neither appears.
    m_Current = m_ListPos++;
    m_FromTemplate = false;
    ++m_TemplatePos;
    if ((*m_Current)->weight() != 0) return *this;
  }
}

const_tagIterator const_tagIterator::operator++(int) {
  const_tagIterator before(*this);
  ++*this;
  return before;
}

}  // namespace StudyDoc
