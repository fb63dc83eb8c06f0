/*
 * Writes the values of a study document into a toolkit message. Edit passes the tags of the study,
 * its first series and that series' first image to EditLevel, which hands each usable element to
 * setValue. That method picks the writer by the value's type and calls itself for list members;
 * setItemValue calls it for the elements of a sequence item, so nested sequences are followed by
 * recursion. The firstValue flag runs through all of them and decides whether a value replaces
 * what the attribute holds or follows the value before it. Items opened on the way are collected
 * in m_openedItems and freed when Edit ends.
 */
#include "dicomkit/Study/StudySORStreamEditor.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Log.h"
#include "vexelon/StudyDoc/XmlStudy.h"

namespace {

const unsigned long kAccessionNumber = 0x00080050;
const unsigned long kStudyDate = 0x00080020;
const unsigned long kStudyTime = 0x00080030;
// Image elements of the library's private block that stand for an empty Study Date / Time.
const unsigned long kEmptyStudyDateMarker = 0x0073101B;
const unsigned long kEmptyStudyTimeMarker = 0x0073101C;

// The attribute's presence decides, whatever its text.
bool IsEncoded(const SOS::Element& element) {
  bool found = false;
  element.getAttributeValue("Encode", found);
  return found;
}

// An unsigned 32-bit value written as text: decimal, or hexadecimal after an
// explicit "0x". False for anything else.
bool ParseUnsigned(const char* text, unsigned long* value) {
  while (*text == ' ') ++text;
  int base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  // strtoull would accept a sign and turn a negative number into a large unsigned one, so signs
  // are refused beforehand. Empty text is refused too, also when nothing follows "0x".
  if (!*text || *text == '-' || *text == '+') return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it; a leftover ERANGE would refuse a good
  // number.
  errno = 0;
  const unsigned long long parsed = strtoull(text, &end, base);
  while (end && *end == ' ') ++end;
  // "12 " gives 12; "12a" stops at the letter and is refused; "4294967296" is one past the 32-bit
  // limit. The wider type makes that last test work where long has 32 bits.
  if (end == text || *end || errno == ERANGE || parsed > 0xFFFFFFFFull) return false;
  *value = static_cast<unsigned long>(parsed);
  return true;
}

// Frees the items opened during one Edit.
struct OpenedItems {
  std::vector<int>& ids;
  ~OpenedItems() {
    // Only items opened by the editor are listed, not those the message already held. The guard
    // runs on the early returns of Edit too, and the emptied list is ready for the next one.
    for (int id : ids) MC_Free_Item(&id);
    ids.clear();
  }
};

}  // namespace

StudySORStreamEditor::StudySORStreamEditor(const StudyDoc::XmlStudy& study)
    : m_study(study), m_ignoredGroups{0x0007, 0x0073}, m_status(MC_NORMAL_COMPLETION) {}

StudySORStreamEditor::~StudySORStreamEditor() = default;

// Adding a group twice does no harm, since the search stops at the first match.
void StudySORStreamEditor::AddToIgnoreTagGroup(uint16_t group) { m_ignoredGroups.push_back(group); }

bool StudySORStreamEditor::IsIgnored(unsigned long tag) const {
  const uint16_t group = static_cast<uint16_t>(tag >> 16);
  for (uint16_t ignored : m_ignoredGroups)
    if (ignored == group) return true;
  return false;
}

void StudySORStreamEditor::Edit(int messageId) {
  // Cleared first, so a failure of an earlier Edit is not reported again.
  m_status = MC_NORMAL_COMPLETION;
  OpenedItems opened{m_openedItems};
  // The order sets the precedence: a tag present at several levels ends with the value of the last
  // level that writes it.
  EditLevel(messageId, m_study.beginTags(), m_study.endTags(), Level::STUDY);
  if (m_study.numberOfSeries() == 0) return;
  const StudyDoc::XmlSeries& series = *m_study.beginSeries()->second;
  EditLevel(messageId, series.beginTags(), series.endTags(), Level::SERIES);
  if (series.numberOfImages() == 0) return;
  const StudyDoc::XmlImage& image = *series.beginImages()->second;
  EditLevel(messageId, image.beginTags(), image.endTags(), Level::IMAGE);
}

void StudySORStreamEditor::EditLevel(int messageId, StudyDoc::const_tagIterator begin,
                                     StudyDoc::const_tagIterator end, Level level) {
  static const SOS::SingleValue empty;
  for (StudyDoc::const_tagIterator it = begin; it != end; ++it) {
    const SOS::Element& element = *it;
    // A marker element without a value is passed over here as well, so it empties nothing.
    if (IsEncoded(element) || !element.hasValue()) continue;
    unsigned long tag = StudyDoc::TagNumberOfKey(element.key());
    const SOS::ValueBase* value = &element.value();
    // The marker's own value is not used. Changing the tag to group 0008 also takes it past the
    // check on group 0073; at the other levels the tag stays as it is.
    if (level == Level::IMAGE && (tag == kEmptyStudyDateMarker || tag == kEmptyStudyTimeMarker)) {
      tag = tag == kEmptyStudyDateMarker ? kStudyDate : kStudyTime;
      value = &empty;
    }
    const MC_STATUS status = setValue(tag, messageId, *value, true);
    if (status == MC_NORMAL_COMPLETION) continue;
    // A study-level Accession Number the toolkit refuses for its VR does not count as a failure of
    // the Edit.
    if (level == Level::STUDY && status == MC_INVALID_VALUE_FOR_VR && tag == kAccessionNumber) continue;
    // A later success does not clear this; a later failure replaces it.
    m_status = status;
  }
}

MC_STATUS StudySORStreamEditor::setValue(unsigned long tag, int id, const SOS::ValueBase& value, bool firstValue) {
  switch (value.type()) {
    case SOS::ValueBase::SINGLE:
      return setSingleValue(tag, id, static_cast<const SOS::SingleValue&>(value).value().c_str(), firstValue);
    case SOS::ValueBase::MULTI: {
      const SOS::MultiValue& values = static_cast<const SOS::MultiValue&>(value);
      if (values.size() == 0) {
        // An empty list never reaches setSingleValue, so the ignored groups are checked here too.
        if (IsIgnored(tag)) return MC_NORMAL_COMPLETION;
        MC_STATUS status = MC_Add_Standard_Attribute(id, tag);
        if (status == MC_NORMAL_COMPLETION) status = MC_Set_Value_To_NULL(id, tag);
        return status;
      }
      // The list keeps a flag of its own: for "A", "B", "C" the first replaces the attribute's
      // value, the other two are added after it. A failure stops the list, and the members already
      // written stay.
      bool first = true;
      for (const SOS::ValueBase* member : values) {
        const MC_STATUS status = setValue(tag, id, *member, first);
        if (status != MC_NORMAL_COMPLETION) return status;
        first = false;
      }
      return MC_NORMAL_COMPLETION;
    }
    case SOS::ValueBase::MULTI_ELEMENT:
      return setItemValue(tag, id, static_cast<const SOS::MultiElementValue&>(value), firstValue);
  }
  return MC_NORMAL_COMPLETION;
}

MC_STATUS StudySORStreamEditor::setSingleValue(unsigned long tag, int id, const char* text, bool firstValue) {
  if (firstValue) {
    MC_VR vr = MC_VR_UN;
    int values = 0;
    if (MC_Get_Attribute_Info(id, tag, &vr, &values) == MC_NORMAL_COMPLETION && vr == MC_VR_UL) {
      // Stored as decimal text: read back in base 10 ("010" is ten), or in
      // hexadecimal when the text says so.
      unsigned long number = 0;
      // Text that is not a number makes no toolkit call, so the message keeps the value it had.
      const MC_STATUS status =
          ParseUnsigned(text, &number) ? MC_Set_Value_From_ULongInt(id, tag, number) : MC_INVALID_VALUE_FOR_VR;
      if (status != MC_NORMAL_COMPLETION)
        CALPENO_LOG(LM_WARNING,
                    "StudySORStreamEditor::setValue adding tag %08X to the DICOM merge returned error: %C\n",
                    static_cast<unsigned>(tag), MC_Error_Message(status));
      return status;
    }
    // Leaving out an ignored tag counts as success, so a list goes on and GetStatus shows no
    // failure.
    if (IsIgnored(tag)) return MC_NORMAL_COMPLETION;
    const MC_STATUS status = MC_Set_Value_From_String(id, tag, text);
    if (status != MC_NORMAL_COMPLETION)
      CALPENO_LOG(LM_WARNING, "StudySORStreamEditor::setValue adding tag %08X to the DICOM merge returned error: %C\n",
                  static_cast<unsigned>(tag), MC_Error_Message(status));
    return status;
  }
  if (IsIgnored(tag)) return MC_NORMAL_COMPLETION;
  // An empty member is written as a null value to keep its place: in "A", "", "C" the last one
  // stays third.
  if (*text) {
    const MC_STATUS status = MC_Set_Next_Value_From_String(id, tag, text);
    if (status != MC_NORMAL_COMPLETION)
      CALPENO_LOG(LM_WARNING,
                  "StudySORStreamEditor::setValue MC_Set_Next_Value_From_String() for (tag %08X / value %C) returned "
                  "merge error: %C\n",
                  static_cast<unsigned>(tag), text, MC_Error_Message(status));
    return status;
  }
  const MC_STATUS status = MC_Set_Next_Value_To_NULL(id, tag);
  if (status != MC_NORMAL_COMPLETION)
    CALPENO_LOG(LM_WARNING,
                "StudySORStreamEditor::setValue MC_Set_Next_Value_To_NULL() for tag %08X returned merge error: %C\n",
                static_cast<unsigned>(tag), MC_Error_Message(status));
  return status;
}

MC_STATUS StudySORStreamEditor::setItemValue(unsigned long tag, int id, const SOS::MultiElementValue& item,
                                             bool firstValue) {
  int itemId = 0;
  // Reads the id of the item already at this position. With one item in the message and two in the
  // document, the first is filled in place; the second read fails, so a new item is opened and
  // appended.
  MC_STATUS status = firstValue ? MC_Get_Value_To_Int(id, tag, &itemId) : MC_Get_Next_Value_To_Int(id, tag, &itemId);
  const bool isNew = status != MC_NORMAL_COMPLETION;
  if (isNew) {
    status = MC_Open_Item(&itemId, "");
    if (status != MC_NORMAL_COMPLETION) return status;
    // Noted at once, so the item is freed even when one of its elements fails below.
    m_openedItems.push_back(itemId);
  }
  status = MC_NORMAL_COMPLETION;
  for (auto child = item.beginW(-1); child != item.endW(-1); ++child) {
    if (IsEncoded(**child) || !(*child)->hasValue()) continue;
    const unsigned long childTag = StudyDoc::TagNumberOfKey((*child)->key());
    // Each child is an attribute of its own in the item, so its value starts afresh whatever this
    // item's position.
    status = setValue(childTag, itemId, (*child)->value(), true);
    if (status != MC_NORMAL_COMPLETION) return status;
  }
  // An existing item was changed through its id and is already in the sequence; only a new one has
  // to be attached, once it is filled.
  if (!isNew) return status;
  if (firstValue) {
    status = MC_Set_Value_From_Int(id, tag, itemId);
    if (status == MC_NORMAL_COMPLETION) {
      // Only the read's effect on the cursor is wanted; the id it returns is not used.
      int placed = 0;
      MC_Get_Value_To_Int(id, tag, &placed);  // the value cursor, for the items that follow
    }
    if (status != MC_NORMAL_COMPLETION)
      CALPENO_LOG_ID(1694, LM_WARNING,
                     "StudySORStreamEditor::setValue: Trouble adding tag %08X to the DICOM. Merge Error: %C\n",
                     static_cast<unsigned>(tag), MC_Error_Message(status));
  } else {
    status = MC_Set_Next_Value_From_Int(id, tag, itemId);
    if (status != MC_NORMAL_COMPLETION)
      CALPENO_LOG_ID(1696, LM_WARNING,
                     "StudySORStreamEditor::setValue: Trouble adding tag %08X to the DICOM. Merge Error: %C\n",
                     static_cast<unsigned>(tag), MC_Error_Message(status));
  }
  return status;
}
