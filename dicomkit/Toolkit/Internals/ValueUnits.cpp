#include "dicomkit/Toolkit/Internals/ValueUnits.h"

#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvr.h>

#include <unordered_map>
#include <vector>

#include "dicomkit/Toolkit/Internals/UnknownValues.h"

namespace Toolkit {

bool EndsInPartOfAUnit(DcmEVR vr, uint64_t length) {
  const size_t width = DcmVR(vr).getValueWidth();
  return width > 1 && length % width != 0;
}

bool LoadValuesEndingInPartOfAUnit(DcmItem& item) {
  // Items to walk, with a stack of their own (data sets nest deep); each
  // container's list is walked once, in order.
  std::vector<DcmItem*> pending{&item};
  while (!pending.empty()) {
    DcmItem* at = pending.back();
    pending.pop_back();
    for (DcmObject* o = at->nextInContainer(nullptr); o; o = at->nextInContainer(o)) {
      if (o->ident() == EVR_SQ) {
        auto* sequence = static_cast<DcmSequenceOfItems*>(o);
        for (DcmObject* i = sequence->nextInContainer(nullptr); i; i = sequence->nextInContainer(i))
          pending.push_back(static_cast<DcmItem*>(i));
        continue;
      }
      if (!o->isLeaf()) continue;  // encapsulated pixel data: fragments are bytes
      auto* element = static_cast<DcmElement*>(o);
      if (element->valueLoaded() || !EndsInPartOfAUnit(element->getTag().getEVR(), element->getLengthField()))
        continue;
      if (element->loadAllDataIntoMemory().bad()) return false;
    }
  }
  return true;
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
