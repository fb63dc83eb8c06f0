#include "dicomkit/Toolkit/Internals/ValueUnits.h"

#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvr.h>
#include <dcmtk/dcmdata/dcvrobow.h>

#include <unordered_map>
#include <vector>

#include "dicomkit/Toolkit/Internals/UnknownValues.h"

namespace Toolkit {

bool EndsInPartOfAUnit(DcmEVR vr, uint64_t length) {
  const size_t width = DcmVR(vr).getValueWidth();
  return width > 1 && length % width != 0;
}

namespace {

// Calls `visit` for each element below `top` (an element, a sequence, an
// item or a data set, and the items of its sequences) that holds a value,
// until it answers false; answers whether none did. Items are walked with
// a stack of their own (data sets nest deep); each container's list is
// walked once, in order.
template <class Visit>
bool ForEachValue(DcmObject& top, Visit visit) {
  std::vector<DcmObject*> pending{&top};
  while (!pending.empty()) {
    DcmObject* at = pending.back();
    pending.pop_back();
    const DcmEVR evr = at->ident();
    if (evr == EVR_SQ) {
      auto* sequence = static_cast<DcmSequenceOfItems*>(at);
      for (DcmObject* i = sequence->nextInContainer(nullptr); i; i = sequence->nextInContainer(i)) pending.push_back(i);
      continue;
    }
    if (evr == EVR_item || evr == EVR_dataset || evr == EVR_metainfo || evr == EVR_dirRecord) {
      auto* item = static_cast<DcmItem*>(at);
      for (DcmObject* o = item->nextInContainer(nullptr); o; o = item->nextInContainer(o)) pending.push_back(o);
      continue;
    }
    if (!at->isLeaf()) continue;  // encapsulated pixel data: fragments are bytes
    if (!visit(*static_cast<DcmElement*>(at))) return false;
  }
  return true;
}

// Loads each value below `top` still in its file that `wanted` names; false
// when one of them cannot be loaded whole.
template <class Wanted>
bool LoadValues(DcmObject& top, Wanted wanted) {
  return ForEachValue(top, [&wanted](DcmElement& element) {
    return element.valueLoaded() || !wanted(element) || element.loadAllDataIntoMemory().good();
  });
}

}  // namespace

bool LoadValuesEndingInPartOfAUnit(DcmItem& item) {
  return LoadValues(item, [](DcmElement& element) {
    return EndsInPartOfAUnit(element.getTag().getEVR(), element.getLengthField());
  });
}

bool PaddedWhenWritten(DcmElement& element) {
  const Uint32 length = element.getLengthField();
  if (length % 2 == 0 || length == DCM_UndefinedLength) return false;
  const DcmEVR vr = element.getTag().getEVR();
  return vr != EVR_OW && vr != EVR_lt && dynamic_cast<DcmOtherByteOtherWord*>(&element) != nullptr;
}

bool LoadValuesPaddedWhenWritten(DcmObject& object) { return LoadValues(object, PaddedWhenWritten); }

bool PadOddWordValues(DcmItem& item) {
  return ForEachValue(item, [](DcmElement& element) {
    const Uint32 length = element.getLengthField();
    if (length % 2 == 0 || length == DCM_UndefinedLength || element.getTag().getEVR() != EVR_OW ||
        !dynamic_cast<DcmOtherByteOtherWord*>(&element))
      return true;
    // The value's bytes in this host's order, and a zero byte after them.
    std::vector<Uint16> words(length / 2 + 1, 0);
    return element.getPartialValue(words.data(), 0, length).good() &&
           element.putUint16Array(words.data(), static_cast<unsigned long>(words.size())).good();
  });
}

namespace {

// What the dictionary's private entries allow each (group, element's low
// byte), whatever the creator.
enum : uint8_t { kString = 1, kUnits2 = 2, kUnits4 = 4, kUnits8 = 8 };

uint8_t Allowed(const DcmDictEntry& entry) {
  const DcmEVR vr = entry.getEVR();
  if (IsStringVr(vr)) return kString;
  switch (DcmVR(vr).getValueWidth()) {
    case 2: return kUnits2;
    case 4: return kUnits4;
    case 8: return kUnits8;
    default: return 0;
  }
}

using PrivateTable = std::unordered_map<uint32_t, uint8_t>;

void Note(PrivateTable& table, const DcmDictEntry& entry) {
  if (!entry.getPrivateCreator()) return;
  const uint8_t allowed = Allowed(entry);
  if (!allowed) return;
  for (uint32_t group = entry.getGroup(); group <= entry.getUpperGroup(); ++group)
    for (uint32_t element = entry.getElement() & 0xFF; element <= (entry.getUpperElement() & 0xFFu); ++element)
      table[group << 8 | element] |= allowed;
}

const PrivateTable& Private() {
  static const PrivateTable table = [] {
    PrivateTable made;
    // Iterating needs the dictionary's non-const begin; nothing is changed.
    auto& dictionary = const_cast<DcmDataDictionary&>(dcmDataDict.rdlock());
    for (DcmHashDictIterator it = dictionary.normalBegin(); it != dictionary.normalEnd(); ++it) Note(made, **it);
    for (DcmDictEntryListIterator it = dictionary.repeatingBegin(); it != dictionary.repeatingEnd(); ++it)
      Note(made, **it);
    dcmDataDict.rdunlock();
    return made;
  }();
  return table;
}

}  // namespace

bool PrivateValueMayLoad(const DcmTagKey& key, uint64_t length) {
  const PrivateTable& table = Private();
  const auto found = table.find(uint32_t{key.getGroup()} << 8 | (key.getElement() & 0xFFu));
  if (found == table.end()) return false;
  const uint8_t allowed = found->second;
  return (allowed & kString) || ((allowed & kUnits2) && length % 2) || ((allowed & kUnits4) && length % 4) ||
         ((allowed & kUnits8) && length % 8);
}

}  // namespace Toolkit
