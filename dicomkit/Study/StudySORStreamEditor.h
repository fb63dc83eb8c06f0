// StudySORStreamEditor: writes the values a study document holds into a
// toolkit message: the study's tags, the first series' tags and the first
// image's (effective) tags, in that order, each replacing the message's
// value. Texts, lists of texts, empty lists (a null value) and sequences
// (items filled in place, then new items appended) are written; elements
// that carry Base64 binary data ("Encode") are not, nor tags of the ignored
// groups (0007 and 0073 to begin with). The image's (0073,101B) and
// (0073,101C) write an empty Study Date and Study Time.
//
// A single value for an attribute the message holds with VR UL is written
// as a number read from its text in base 10 ("010" is ten), or in
// hexadecimal after "0x" ("0x10" is sixteen). A leading 0 does not make it
// octal, as the C library's automatic base would ("010" eight): the study
// document keeps these values as decimal text, and a ten written with a
// leading zero stays ten. Any other text (a sign, a value past 32 bits,
// anything after the digits) is refused with MC_INVALID_VALUE_FOR_VR.
//
// The study document is held by reference: the caller keeps it alive, and
// unchanged, while the editor edits. One thread uses an editor at a time.
// Toolkit failures are logged at warning priority and kept: GetStatus gives
// the status of the last failure of the last Edit (1 when none); Edit goes on
// after a failure and throws nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "dicomkit/DicomkitExport.h"
#include "dicomkit/Study/SCUStreamEditor.h"
#include "dicomkit/Toolkit/McToolkit.h"

namespace SOS {
class MultiElementValue;
class ValueBase;
}  // namespace SOS
namespace StudyDoc {
class XmlStudy;
class const_tagIterator;
}  // namespace StudyDoc

class DICOMKIT_EXPORT StudySORStreamEditor : public SCUStreamEditor {
 public:
  explicit StudySORStreamEditor(const StudyDoc::XmlStudy& study);
  ~StudySORStreamEditor() override;
  StudySORStreamEditor(const StudySORStreamEditor&) = delete;
  StudySORStreamEditor& operator=(const StudySORStreamEditor&) = delete;

  // Tags of this group are not written.
  void AddToIgnoreTagGroup(uint16_t group);
  MC_STATUS GetStatus() const { return m_status; }
  void Edit(int messageId) override;

 private:
  enum class Level { STUDY, SERIES, IMAGE };
  void EditLevel(int messageId, StudyDoc::const_tagIterator begin, StudyDoc::const_tagIterator end, Level level);
  MC_STATUS setValue(unsigned long tag, int id, const SOS::ValueBase& value, bool firstValue);
  MC_STATUS setSingleValue(unsigned long tag, int id, const char* text, bool firstValue);
  MC_STATUS setItemValue(unsigned long tag, int id, const SOS::MultiElementValue& item, bool firstValue);
  bool IsIgnored(unsigned long tag) const;

  const StudyDoc::XmlStudy& m_study;
  std::vector<uint16_t> m_ignoredGroups;
  MC_STATUS m_status;
  // Items opened during an Edit, freed at its end (a new item may be held by
  // another new item until that one is attached to the message).
  std::vector<int> m_openedItems;
};
