#include "dicomkit/Toolkit/Internals/UnknownValues.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <memory>
#include <vector>

namespace {

// A UN value longer than this stays UN: a text that long (an unlimited UT)
// is not worth holding twice in memory to read it.
constexpr Uint32 kMostDecodedBytes = 1u << 20;

// DCMTK makes an element of a given length (which its read then takes from
// a stream) only for its parser; this opens that door and no other.
struct ElementFactory : DcmItem {
  using DcmItem::newDicomElement;
};

// The bytes of one value of a VR of fixed width; 0 for the others.
unsigned FixedWidth(DcmEVR evr) {
  switch (evr) {
    case EVR_US:
    case EVR_SS:
      return 2;
    case EVR_UL:
    case EVR_SL:
    case EVR_FL:
    case EVR_AT:
      return 4;
    case EVR_FD:
      return 8;
    default:
      return 0;
  }
}

}  // namespace

bool Toolkit::IsStringVr(DcmEVR evr) {
  switch (evr) {
    case EVR_AE: case EVR_AS: case EVR_CS: case EVR_DA: case EVR_DS: case EVR_DT: case EVR_IS:
    case EVR_LO: case EVR_LT: case EVR_PN: case EVR_SH: case EVR_ST: case EVR_TM: case EVR_UC:
    case EVR_UI: case EVR_UR: case EVR_UT:
      return true;
    default:
      return false;
  }
}

bool Toolkit::DecodesUnknownValue(const DcmTagKey& key, Uint32 length) {
  // Private as DCMTK's parser takes it: every odd group.
  if ((key.getGroup() & 1) != 0 || key.getElement() == 0) return false;
  const DcmEVR evr = DcmTag(key).getEVR();  // the dictionary's VR
  const unsigned width = FixedWidth(evr);
  if (!width && !IsStringVr(evr)) return false;
  return !(width && length % width) && length <= kMostDecodedBytes;
}

namespace {

// The element `unknown` decoded as its dictionary VR; null when it stays UN.
std::unique_ptr<DcmElement> Decoded(DcmElement* unknown) {
  const DcmTagKey key = unknown->getTag();
  const Uint32 length = unknown->getLength();
  if (!Toolkit::DecodesUnknownValue(key, length)) return nullptr;
  DcmTag tag(key);
  const DcmEVR evr = tag.getEVR();
  Uint8* bytes = nullptr;
  if (length && (unknown->getUint8Array(bytes).bad() || !bytes)) return nullptr;

  DcmElement* made = nullptr;
  OFBool readAsUN = OFFalse;
  if (ElementFactory::newDicomElement(made, tag, length, nullptr, readAsUN).bad() || !made) return nullptr;
  std::unique_ptr<DcmElement> element(made);
  if (element->ident() != evr) return nullptr;
  if (length) {
    DcmInputBufferStream stream;
    stream.setBuffer(bytes, static_cast<offile_off_t>(length));
    stream.setEos();
    element->transferInit();
    const OFCondition read = element->read(stream, EXS_LittleEndianImplicit, EGL_noChange, 0xFFFFFFFFu);
    element->transferEnd();
    if (read.bad()) return nullptr;
  }
  return element;
}

}  // namespace

unsigned long Toolkit::DecodeUnknownValues(DcmItem* item) {
  unsigned long decoded = 0;
  std::vector<DcmItem*> pending;
  if (item) pending.push_back(item);
  while (!pending.empty()) {
    DcmItem* at = pending.back();
    pending.pop_back();
    std::vector<DcmElement*> unknown;
    for (DcmObject* object = at->nextInContainer(nullptr); object; object = at->nextInContainer(object)) {
      if (object->ident() == EVR_SQ) {
        // Items in one walk of the list (getItem(i) walks it from the start each time).
        auto* sequence = static_cast<DcmSequenceOfItems*>(object);
        for (DcmObject* i = sequence->nextInContainer(nullptr); i; i = sequence->nextInContainer(i))
          pending.push_back(static_cast<DcmItem*>(i));
      } else if (object->ident() == EVR_UN) {
        unknown.push_back(static_cast<DcmElement*>(object));
      }
    }
    for (DcmElement* element : unknown) {
      std::unique_ptr<DcmElement> replacement = Decoded(element);
      if (!replacement) continue;
      if (at->insert(replacement.get(), OFTrue).bad()) continue;  // the UN element is deleted
      replacement.release();
      ++decoded;
    }
  }
  return decoded;
}
