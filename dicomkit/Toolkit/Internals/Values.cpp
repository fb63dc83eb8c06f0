// Toolkit layer: messages, items and their attribute values, private blocks.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcfcache.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dicomkit/Toolkit/Internals/ToolkitState.h"
#include "dicomkit/Toolkit/Internals/UnknownValues.h"

using Toolkit::Object;
using Toolkit::State;

namespace {

std::shared_ptr<Object> ValueHolder(int id) {
  std::shared_ptr<Object> object = State::Get().Find(id);
  if (!object || object->kind == Object::DIRECTORY) return nullptr;
  if (object->viewParent && !object->DataSet()) return nullptr;  // its item is gone
  return object;
}

MC_STATUS CopyOut(const OFString& text, int size, char* out) {
  if (static_cast<int>(text.length()) >= size) return MC_BUFFER_TOO_SMALL;
  memcpy(out, text.c_str(), text.length());
  out[text.length()] = '\0';
  return MC_NORMAL_COMPLETION;
}

// The element of a standard tag; null when the item does not hold it.
DcmElement* FindElement(DcmItem* item, unsigned long tag) {
  DcmElement* element = nullptr;
  if (!item || item->findAndGetElement(Toolkit::ToTagKey(tag), element, OFFalse).bad()) return nullptr;
  return element;
}

bool IsPrivateTag(unsigned long tag) { return ((tag >> 16) & 1) != 0; }

// Whether reading a value of `element` would load more than the dictionary
// lets its tag hold: DCMTK loads a value whole to read any one of its
// values, and a value left in its file (a large one of a spilled data set,
// not in the parsed form's count) may be gigabytes where the tag holds one
// number (a Rows of 1 GiB, sent as an OW). A text is in that count whole
// (what holds it loads it whole anyway); a tag whose number of values is
// unbounded, or that the dictionary does not know, is read as before.
bool LoadsPastDictionary(DcmElement* element) {
  if (!element || element->valueLoaded() || Toolkit::IsStringVr(element->ident())) return false;
  const DcmTag& tag = element->getTag();
  const DcmDataDictionary& dictionary = dcmDataDict.rdlock();
  const DcmDictEntry* entry = dictionary.findEntry(tag, tag.getPrivateCreator());
  const int mostValues = entry ? entry->getVMMax() : DcmVariableVM;
  const DcmEVR evr = entry ? entry->getEVR() : EVR_UNKNOWN;
  dcmDataDict.rdunlock();
  if (mostValues <= 0 || mostValues == DcmVariableVM) return false;
  const uint64_t mostPerValue = DcmVR(evr).getMaxValueLength();
  if (mostPerValue == 0 || mostPerValue >= 0xFFFFFFFFu) return false;
  // Each value and the separator after it.
  return element->getLength() > static_cast<uint64_t>(mostValues) * (mostPerValue + 1);
}

// The element holding a tag's values where one of its values may be read:
// `status` says why not (MC_INVALID_VALUE_FOR_VR: the value is longer than
// its tag may hold, and is left unread).
DcmElement* ReadableElement(DcmItem* item, unsigned long tag, MC_STATUS* status) {
  DcmElement* element = FindElement(item, tag);
  *status = MC_NORMAL_COMPLETION;
  if (LoadsPastDictionary(element)) {
    *status = MC_INVALID_VALUE_FOR_VR;
    return nullptr;
  }
  return element;
}

// The VR an element of `tag` takes in `item`. The dictionary gives some
// attributes (Pixel Padding Value, Smallest Image Pixel Value...) "US or SS";
// the data set's Pixel Representation decides: SS when it is 1, else US.
DcmTag ConcreteTag(const DcmTag& tag, DcmItem* item) {
  if (tag.getEVR() != EVR_xs) return tag;
  Uint16 representation = 0;
  const bool isSigned =
      item && item->findAndGetUint16(DCM_PixelRepresentation, representation).good() && representation == 1;
  DcmTag concrete(tag);
  concrete.setVR(DcmVR(isSigned ? EVR_SS : EVR_US));
  return concrete;
}

// Whether each value of a text holds an integer within the range of an
// integer VR (other VRs pass). DCMTK reads "-2000" into a US as 63536 with
// success: a value that does not fit its VR is refused here instead.
bool IntegerTextFits(DcmEVR evr, const char* text) {
  long long low, high;
  switch (evr) {
    case EVR_US: low = 0; high = 0xFFFF; break;
    case EVR_SS: low = -0x8000; high = 0x7FFF; break;
    case EVR_UL: low = 0; high = 0xFFFFFFFFLL; break;
    case EVR_SL: low = -0x80000000LL; high = 0x7FFFFFFF; break;
    default: return true;
  }
  const char* at = text;
  for (;;) {
    while (*at == ' ') ++at;
    if (*at != '\\' && *at != '\0') {  // an empty value is a null value
      errno = 0;
      char* end = nullptr;
      const long long value = strtoll(at, &end, 10);
      if (end == at || errno == ERANGE || value < low || value > high) return false;
      at = end;
      while (*at == ' ') ++at;
      if (*at != '\\' && *at != '\0') return false;
    }
    if (*at == '\0') return true;
    ++at;
  }
}

// A new, empty element of a tag for `item`; null when DCMTK cannot make one.
std::unique_ptr<DcmElement> NewElement(const DcmTag& dictionaryTag, DcmItem* item = nullptr) {
  const DcmTag tag = ConcreteTag(dictionaryTag, item);
  DcmElement* element = nullptr;
  if (DcmItem::newDicomElementWithVR(element, tag).bad()) {
    delete element;
    return nullptr;
  }
  return std::unique_ptr<DcmElement>(element);
}

// Hands an element to the item, replacing an earlier one of its tag; the
// element stays ours (and is freed) unless the item took it.
MC_STATUS Insert(DcmItem* item, std::unique_ptr<DcmElement> element) {
  if (!item || item->insert(element.get(), OFTrue).bad()) return MC_SYSTEM_ERROR;
  element.release();
  return MC_NORMAL_COMPLETION;
}

MC_STATUS PutText(DcmItem* item, const DcmTag& tag, const char* value) {
  std::unique_ptr<DcmElement> element = NewElement(tag, item);
  if (!element) return MC_INVALID_TAG;
  if (element->ident() == EVR_SQ) return MC_INVALID_VR_CODE;
  if (!IntegerTextFits(element->ident(), value) || element->putString(value).bad()) return MC_INVALID_VALUE_FOR_VR;
  return Insert(item, std::move(element));
}

// How a supplied value's bytes are stored: as they are (bytes or 16-bit
// words), or as text. DCMTK gives Pixel Data and Overlay Data classes of
// their own, so their identity is not the OB/OW/UN of the other binary values.
enum class BinaryForm { TEXT, BYTES, WORDS };

BinaryForm BinaryFormOf(const DcmElement& element, DcmItem* item) {
  switch (element.ident()) {
    case EVR_OB:
    case EVR_UN:
      return BinaryForm::BYTES;
    case EVR_OW:
    case EVR_OverlayData:
      return BinaryForm::WORDS;
    case EVR_PixelData:
    case EVR_ox:
    case EVR_px: {
      // Samples of up to 8 bits are OB, wider ones OW.
      Uint16 bitsAllocated = 0;
      const bool narrow = item && item->findAndGetUint16(DCM_BitsAllocated, bitsAllocated).good() &&
                          bitsAllocated > 0 && bitsAllocated <= 8;
      return narrow ? BinaryForm::BYTES : BinaryForm::WORDS;
    }
    default:
      return BinaryForm::TEXT;
  }
}

// The standard tag with its dictionary VR; false for tags the dictionary does not know.
bool StandardTag(unsigned long tag, DcmTag* out) {
  if (IsPrivateTag(tag)) return false;
  DcmTag t(Toolkit::ToTagKey(tag));
  const DcmEVR evr = t.getEVR();
  if (evr == EVR_UNKNOWN || evr == EVR_UN) {
    // Group lengths and the command group are not dictionary-driven here.
    return false;
  }
  *out = t;
  return true;
}

// ---- private blocks ----

OFString Trimmed(OFString text) {
  while (!text.empty() && (text[text.length() - 1] == ' ' || text[text.length() - 1] == '\0'))
    text.erase(text.length() - 1);
  return text;
}

// The reserved block number (0x10..0xFF) of a private creator in a group; -1 when absent.
// One pass over the item's elements, which it keeps in tag order: the first
// creator element that names `creator` has the lowest block number.
int FindBlock(DcmItem* item, const char* creator, Uint16 group) {
  for (DcmObject* object = item->nextInContainer(nullptr); object; object = item->nextInContainer(object)) {
    const DcmTagKey key = object->getTag();
    if (key.getGroup() < group || (key.getGroup() == group && key.getElement() < 0x10)) continue;
    if (key.getGroup() > group || key.getElement() > 0xFF) break;
    OFString value;
    if (static_cast<DcmElement*>(object)->getOFString(value, 0).good() && Trimmed(value) == creator)
      return key.getElement();
  }
  return -1;
}

// An element's values as text; the raw bytes of an unknown VR (implicit-VR
// private data) are taken as the text.
bool ValueText(DcmElement* element, OFString* text) {
  if (element->getVR() == EVR_UN || element->getVR() == EVR_OB) {
    Uint8* bytes = nullptr;
    if (element->getUint8Array(bytes).bad() || !bytes) return false;
    *text = Trimmed(OFString(reinterpret_cast<char*>(bytes), element->getLength()));
    return true;
  }
  return element->getOFStringArray(*text).good();
}

MC_STATUS PrivateTag(DcmItem* item, const char* creator, unsigned short group, unsigned char element,
                     DcmTagKey* key) {
  if (!creator || !*creator) return MC_NULL_POINTER_PARM;
  if ((group & 1) == 0 || group < 0x0009) return MC_INVALID_TAG;
  const int block = FindBlock(item, creator, group);
  if (block < 0) return MC_NOT_FOUND;
  *key = DcmTagKey(group, static_cast<Uint16>((block << 8) | element));
  return MC_NORMAL_COMPLETION;
}

// A new message or item in the id table.
int NewObject(Object::Kind kind, const std::string& serviceName = std::string(), int command = 0) {
  auto object = std::make_shared<Object>();
  object->kind = kind;
  object->format.reset(new DcmFileFormat);
  object->serviceName = serviceName;
  object->command = command;
  return State::Get().Add(object);
}

// The private element (creator, group, element byte) of an id's data set.
MC_STATUS FindPrivate(int id, const char* creator, unsigned short group, unsigned char element, DcmItem** item,
                      DcmTagKey* key, DcmElement** found) {
  std::shared_ptr<Object> object = ValueHolder(id);
  if (!object) return MC_INVALID_MESSAGE_ID;
  *item = object->DataSet();
  const MC_STATUS status = PrivateTag(*item, creator, group, element, key);
  if (status != MC_NORMAL_COMPLETION) return status;
  *found = nullptr;
  if ((*item)->findAndGetElement(*key, *found, OFFalse).bad() || !*found) return MC_NOT_FOUND;
  return MC_NORMAL_COMPLETION;
}

// ---- sequences and their items ----

// The sequence element of a tag in an object's values; null when absent.
DcmSequenceOfItems* SequenceOf(Object& object, unsigned long tag) {
  DcmItem* values = object.Values(static_cast<uint32_t>(tag));
  DcmSequenceOfItems* sequence = nullptr;
  if (!values || values->findAndGetSequence(Toolkit::ToTagKey(tag), sequence, OFFalse).bad()) return nullptr;
  return sequence;
}

// Whether the values of a tag are items: a sequence the object holds, the
// item references of an item, or a tag the dictionary names a sequence.
bool IsSequence(Object& object, unsigned long tag) {
  if (object.itemReferences.count(static_cast<uint32_t>(tag))) return true;
  if (SequenceOf(object, tag)) return true;
  DcmTag dcmTag;
  return StandardTag(tag, &dcmTag) && dcmTag.getEVR() == EVR_SQ;
}

// The item id of value `index` (from 0) of a sequence: an item the object
// refers to, or a view of the item inside its values, made once per position.
MC_STATUS ItemAt(const std::shared_ptr<Object>& object, unsigned long tag, unsigned long index, int* value) {
  auto reference = object->itemReferences.find(static_cast<uint32_t>(tag));
  if (reference != object->itemReferences.end()) {
    if (index >= reference->second.size()) return index == 0 ? MC_EMPTY_VALUE : MC_NO_MORE_VALUES;
    *value = reference->second[index];
    return MC_NORMAL_COMPLETION;
  }
  DcmSequenceOfItems* sequence = SequenceOf(*object, tag);
  if (!sequence || sequence->card() == 0) return index == 0 ? MC_EMPTY_VALUE : MC_NO_MORE_VALUES;
  if (index >= sequence->card()) return MC_NO_MORE_VALUES;
  State& state = State::Get();
  std::lock_guard<std::recursive_mutex> lock(state.mutex);
  const auto key = std::make_pair(static_cast<uint32_t>(tag), index);
  auto known = object->views.find(key);
  if (known != object->views.end() && state.objects.count(known->second)) {
    *value = known->second;
    return MC_NORMAL_COMPLETION;
  }
  auto view = std::make_shared<Object>();
  view->kind = Object::ITEM;
  view->viewParent = object;
  view->viewTag = static_cast<uint32_t>(tag);
  view->viewIndex = index;
  view->syntax = object->syntax;
  *value = state.Add(view);
  object->views[key] = *value;
  return MC_NORMAL_COMPLETION;
}

// Puts a copy of an item (with the items it refers to) into the sequence of a
// message, a file or an item inside one: as its only item (first value) or
// after the items there (next value).
MC_STATUS AttachItem(Object& target, unsigned long tag, Object& item, bool next) {
  State& state = State::Get();
  DcmItem* values = target.Values(static_cast<uint32_t>(tag));
  if (!values) return MC_INVALID_MESSAGE_ID;
  MC_STATUS status = MC_NORMAL_COMPLETION;
  std::unique_ptr<DcmItem> copy(Toolkit::CopyItem(state, item, 0, &status));
  if (!copy) return status;
  DcmSequenceOfItems* sequence = next ? SequenceOf(target, tag) : nullptr;
  if (!sequence) {
    std::unique_ptr<DcmSequenceOfItems> created(new DcmSequenceOfItems(Toolkit::ToTagKey(tag)));
    sequence = created.get();
    if (values->insert(created.get(), OFTrue).bad()) return MC_SYSTEM_ERROR;
    created.release();
  }
  if (sequence->insert(copy.get()).bad()) return MC_SYSTEM_ERROR;
  copy.release();
  return MC_NORMAL_COMPLETION;
}

}  // namespace

void Toolkit::EraseViews(State& state, Object& object) {
  for (const auto& view : object.views) {
    auto it = state.objects.find(view.second);
    if (it == state.objects.end()) continue;
    std::shared_ptr<Object> child = it->second;
    state.objects.erase(it);
    EraseViews(state, *child);
  }
  object.views.clear();
}

// ---- messages and items ----

MC_STATUS MC_Open_Message(int* messageId, const char* serviceName, int command) {
  if (!messageId || !serviceName) return MC_NULL_POINTER_PARM;
  State& state = State::Get();
  if (!state.initialized) return MC_LIBRARY_NOT_INITIALIZED;
  if (!state.ServiceNamed(serviceName)) return MC_INVALID_SERVICE_NAME;
  *messageId = NewObject(Object::MESSAGE, serviceName, command);
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Open_Empty_Message(int* messageId) {
  if (!messageId) return MC_NULL_POINTER_PARM;
  State& state = State::Get();
  if (!state.initialized) return MC_LIBRARY_NOT_INITIALIZED;
  *messageId = NewObject(Object::MESSAGE);
  return MC_NORMAL_COMPLETION;
}

static MC_STATUS FreeObject(int* id, Object::Kind kind, Object::Kind otherKind) {
  if (!id) return MC_NULL_POINTER_PARM;
  State& state = State::Get();
  std::shared_ptr<Object> object;
  {
    std::lock_guard<std::recursive_mutex> lock(state.mutex);
    auto it = state.objects.find(*id);
    if (it == state.objects.end() || (it->second->kind != kind && it->second->kind != otherKind))
      return MC_INVALID_MESSAGE_ID;
    object = it->second;
    state.objects.erase(it);
    Toolkit::EraseViews(state, *object);
  }
  // The object's temporary file goes with the last reference to it.
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Free_Message(int* messageId) { return FreeObject(messageId, Object::MESSAGE, Object::FILE); }

MC_STATUS MC_Open_Empty_Item(int* itemId) {
  if (!itemId) return MC_NULL_POINTER_PARM;
  State& state = State::Get();
  if (!state.initialized) return MC_LIBRARY_NOT_INITIALIZED;
  *itemId = NewObject(Object::ITEM);
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Free_Item(int* itemId) { return FreeObject(itemId, Object::ITEM, Object::ITEM); }

MC_STATUS MC_Get_Message_Service(int messageId, const char** serviceName, int* command) {
  if (!serviceName || !command) return MC_NULL_POINTER_PARM;
  std::shared_ptr<Object> object = State::Get().Find(messageId);
  if (!object || (object->kind != Object::MESSAGE && object->kind != Object::FILE)) return MC_INVALID_MESSAGE_ID;
  *serviceName = object->serviceName.c_str();
  *command = object->command;
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Get_Message_Transfer_Syntax(int messageId, TRANSFER_SYNTAX* syntax) {
  if (!syntax) return MC_NULL_POINTER_PARM;
  std::shared_ptr<Object> object = ValueHolder(messageId);
  if (!object || object->kind == Object::RECORD) return MC_INVALID_MESSAGE_ID;
  *syntax = object->syntax;
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Set_Message_Transfer_Syntax(int messageId, TRANSFER_SYNTAX syntax) {
  std::shared_ptr<Object> object = ValueHolder(messageId);
  if (!object || object->kind == Object::RECORD) return MC_INVALID_MESSAGE_ID;
  if (syntax != IMPLICIT_BIG_ENDIAN && !Toolkit::UidOf(syntax)) return MC_INVALID_TRANSFER_SYNTAX;
  object->syntax = syntax;
  return MC_NORMAL_COMPLETION;
}

// ---- values ----

MC_STATUS MC_Set_Value_From_String(int id, unsigned long tag, const char* value) {
  if (!value) return MC_NULL_POINTER_PARM;
  std::shared_ptr<Object> object = ValueHolder(id);
  if (!object) return MC_INVALID_MESSAGE_ID;
  DcmTag dcmTag;
  if (!StandardTag(tag, &dcmTag)) return MC_INVALID_TAG;
  object->itemReferences.erase(static_cast<uint32_t>(tag));
  return PutText(object->Values(tag), dcmTag, value);
}

MC_STATUS MC_Set_Next_Value_From_String(int id, unsigned long tag, const char* value) {
  if (!value) return MC_NULL_POINTER_PARM;
  std::shared_ptr<Object> object = ValueHolder(id);
  if (!object) return MC_INVALID_MESSAGE_ID;
  DcmTag dcmTag;
  if (!StandardTag(tag, &dcmTag)) return MC_INVALID_TAG;
  DcmItem* item = object->Values(tag);
  DcmElement* element = FindElement(item, tag);
  if (!element) return PutText(item, dcmTag, value);
  OFString values;
  if (element->getOFStringArray(values).bad()) return MC_INVALID_VALUE_FOR_VR;
  if (strchr(value, '\\')) return MC_INVALID_VALUE_FOR_VR;
  values += "\\";
  values += value;
  return PutText(item, dcmTag, values.c_str());
}

// An int value: the first (next = false) or a further one. Sequence attributes
// take item ids, resolved when the values are copied.
static MC_STATUS SetIntValue(int id, unsigned long tag, int value, bool next) {
  std::shared_ptr<Object> object = ValueHolder(id);
  if (!object) return MC_INVALID_MESSAGE_ID;
  DcmTag dcmTag;
  if (!StandardTag(tag, &dcmTag)) return MC_INVALID_TAG;
  if (dcmTag.getEVR() == EVR_SQ) {
    std::shared_ptr<Object> item = State::Get().Find(value, Object::ITEM);
    if (!item) return MC_INVALID_MESSAGE_ID;
    // The tag's value cursor moves past the item set, as after reading it.
    if (object->kind != Object::ITEM || object->viewParent) {
      const MC_STATUS status = AttachItem(*object, tag, *item, next);
      DcmSequenceOfItems* sequence = SequenceOf(*object, tag);
      if (status == MC_NORMAL_COMPLETION && sequence) object->nextValue[static_cast<uint32_t>(tag)] = sequence->card();
      return status;
    }
    std::vector<int>& items = object->itemReferences[static_cast<uint32_t>(tag)];
    if (!next) items.clear();
    items.push_back(value);
    object->nextValue[static_cast<uint32_t>(tag)] = items.size();
    return MC_NORMAL_COMPLETION;
  }
  const std::string text = std::to_string(value);
  return next ? MC_Set_Next_Value_From_String(id, tag, text.c_str())
              : PutText(object->Values(tag), dcmTag, text.c_str());
}

MC_STATUS MC_Set_Value_From_Int(int id, unsigned long tag, int value) { return SetIntValue(id, tag, value, false); }

MC_STATUS MC_Set_Next_Value_From_Int(int id, unsigned long tag, int value) { return SetIntValue(id, tag, value, true); }

MC_STATUS MC_Set_Value_From_Function(int id, unsigned long tag, void* userInfo, MC_ValueSupplier supplier) {
  if (!supplier) return MC_NULL_POINTER_PARM;
  std::shared_ptr<Object> object = ValueHolder(id);
  if (!object) return MC_INVALID_MESSAGE_ID;
  DcmTag dcmTag;
  if (!StandardTag(tag, &dcmTag)) return MC_INVALID_TAG;
  std::vector<Uint8> bytes;
  int isFirst = 1;
  int isLast = 0;
  while (!isLast) {
    int size = 0;
    void* data = nullptr;
    const MC_STATUS status = supplier(id, tag, isFirst, userInfo, &size, &data, &isLast);
    if (status != MC_NORMAL_COMPLETION) return status;
    if (size < 0 || (size > 0 && !data)) return MC_CALLBACK_CANNOT_COMPLY;
    bytes.insert(bytes.end(), static_cast<Uint8*>(data), static_cast<Uint8*>(data) + size);
    isFirst = 0;
  }
  DcmItem* item = object->Values(tag);
  std::unique_ptr<DcmElement> element = NewElement(dcmTag, item);
  if (!element) return MC_INVALID_TAG;
  OFCondition result;
  switch (BinaryFormOf(*element, item)) {
    case BinaryForm::WORDS: {
      // The supplier's words are little-endian, the x86-64 host's own order.
      if (bytes.size() % 2) bytes.push_back(0);
      std::vector<Uint16> words(bytes.size() / 2);
      if (!bytes.empty()) memcpy(words.data(), bytes.data(), bytes.size());
      result = element->putUint16Array(words.data(), static_cast<unsigned long>(words.size()));
      break;
    }
    case BinaryForm::BYTES:
      result = element->putUint8Array(bytes.data(), static_cast<unsigned long>(bytes.size()));
      break;
    case BinaryForm::TEXT:
      result = element->putString(std::string(bytes.begin(), bytes.end()).c_str());
      break;
  }
  if (result.bad()) return MC_INVALID_VALUE_FOR_VR;
  return Insert(item, std::move(element));
}

MC_STATUS MC_Get_Value_To_String(int id, unsigned long tag, int size, char* value) {
  if (!value || size <= 0) return MC_NULL_POINTER_PARM;
  std::shared_ptr<Object> object = ValueHolder(id);
  if (!object) return MC_INVALID_MESSAGE_ID;
  object->nextValue[static_cast<uint32_t>(tag)] = 1;
  MC_STATUS readable;
  DcmElement* element = ReadableElement(object->Values(tag), tag, &readable);
  if (readable != MC_NORMAL_COMPLETION) return readable;
  if (!element || element->getVM() == 0) return MC_EMPTY_VALUE;
  OFString text;
  if (element->getOFString(text, 0).bad()) return MC_INVALID_VALUE_FOR_VR;
  return CopyOut(text, size, value);
}

MC_STATUS MC_Get_Value_To_Int(int id, unsigned long tag, int* value) {
  if (!value) return MC_NULL_POINTER_PARM;
  if (std::shared_ptr<Object> object = ValueHolder(id)) {
    if (IsSequence(*object, tag)) {
      object->nextValue[static_cast<uint32_t>(tag)] = 1;
      return ItemAt(object, tag, 0, value);
    }
  }
  char text[72];
  const MC_STATUS status = MC_Get_Value_To_String(id, tag, sizeof text, text);
  if (status == MC_BUFFER_TOO_SMALL) return MC_INVALID_VALUE_FOR_VR;
  if (status != MC_NORMAL_COMPLETION) return status;
  char* end = nullptr;
  errno = 0;
  const long long number = strtoll(text, &end, 10);
  while (end && *end == ' ') ++end;
  if (end == text || (end && *end) || errno == ERANGE || number < INT_MIN || number > UINT_MAX)
    return MC_INVALID_VALUE_FOR_VR;
  *value = static_cast<int>(number);
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Get_Value_Count(int id, unsigned long tag, int* count) {
  if (!count) return MC_NULL_POINTER_PARM;
  std::shared_ptr<Object> object = ValueHolder(id);
  if (!object) return MC_INVALID_MESSAGE_ID;
  auto reference = object->itemReferences.find(static_cast<uint32_t>(tag));
  if (reference != object->itemReferences.end()) {
    *count = static_cast<int>(reference->second.size());
    return MC_NORMAL_COMPLETION;
  }
  DcmElement* element = FindElement(object->Values(tag), tag);
  *count = element ? static_cast<int>(element->getVM()) : 0;
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Delete_Attribute(int id, unsigned long tag) {
  std::shared_ptr<Object> object = ValueHolder(id);
  if (!object) return MC_INVALID_MESSAGE_ID;
  object->itemReferences.erase(static_cast<uint32_t>(tag));
  DcmItem* item = object->Values(tag);
  if (item) item->findAndDeleteElement(Toolkit::ToTagKey(tag));
  return MC_NORMAL_COMPLETION;
}

// ---- private attributes ----

MC_STATUS MC_Add_Private_Block(int id, const char* creator, unsigned short group) {
  if (!creator || !*creator) return MC_NULL_POINTER_PARM;
  if ((group & 1) == 0 || group < 0x0009) return MC_INVALID_TAG;
  std::shared_ptr<Object> object = ValueHolder(id);
  if (!object) return MC_INVALID_MESSAGE_ID;
  DcmItem* item = object->DataSet();
  if (FindBlock(item, creator, group) >= 0) return MC_NORMAL_COMPLETION;
  for (Uint16 slot = 0x10; slot <= 0xFF; ++slot) {
    if (item->tagExists(DcmTagKey(group, slot))) continue;
    return item->putAndInsertString(DcmTag(group, slot, EVR_LO), creator).good() ? MC_NORMAL_COMPLETION
                                                                                 : MC_SYSTEM_ERROR;
  }
  return MC_SYSTEM_ERROR;  // all 240 blocks of the group are reserved
}

MC_STATUS MC_Delete_Private_Block(int id, const char* creator, unsigned short group) {
  std::shared_ptr<Object> object = ValueHolder(id);
  if (!object) return MC_INVALID_MESSAGE_ID;
  if (!creator) return MC_NULL_POINTER_PARM;
  DcmItem* item = object->DataSet();
  const int block = FindBlock(item, creator, group);
  if (block < 0) return MC_NOT_FOUND;
  for (int e = 0; e <= 0xFF; ++e) item->findAndDeleteElement(DcmTagKey(group, static_cast<Uint16>((block << 8) | e)));
  item->findAndDeleteElement(DcmTagKey(group, static_cast<Uint16>(block)));
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Add_Private_Attribute(int id, const char* creator, unsigned short group, unsigned char element,
                                   MC_VR vr) {
  std::shared_ptr<Object> object = ValueHolder(id);
  if (!object) return MC_INVALID_MESSAGE_ID;
  const DcmEVR evr = Toolkit::ToDcmtkVR(vr);
  if (evr == EVR_UNKNOWN || evr == EVR_SQ) return MC_INVALID_VR_CODE;
  DcmItem* item = object->DataSet();
  DcmTagKey key;
  const MC_STATUS status = PrivateTag(item, creator, group, element, &key);
  if (status != MC_NORMAL_COMPLETION) return status;
  DcmTag tag(key, DcmVR(evr));
  tag.setPrivateCreator(creator);
  std::unique_ptr<DcmElement> created = NewElement(tag);
  if (!created) return MC_INVALID_VR_CODE;
  return Insert(item, std::move(created));
}

MC_STATUS MC_Get_pAttribute_Info(int id, const char* creator, unsigned short group, unsigned char element,
                                 MC_VR* vr) {
  DcmItem* item;
  DcmTagKey key;
  DcmElement* found;
  const MC_STATUS status = FindPrivate(id, creator, group, element, &item, &key, &found);
  if (status != MC_NORMAL_COMPLETION) return status;
  if (vr && !Toolkit::FromDcmtkVR(found->getVR(), vr)) *vr = MC_VR_UN;
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Set_pValue_From_String(int id, const char* creator, unsigned short group, unsigned char element,
                                    const char* value) {
  if (!value) return MC_NULL_POINTER_PARM;
  DcmItem* item;
  DcmTagKey key;
  DcmElement* found;
  const MC_STATUS status = FindPrivate(id, creator, group, element, &item, &key, &found);
  if (status != MC_NORMAL_COMPLETION) return status;
  return found->putString(value).good() ? MC_NORMAL_COMPLETION : MC_INVALID_VALUE_FOR_VR;
}

MC_STATUS MC_Get_pValue_To_String(int id, const char* creator, unsigned short group, unsigned char element,
                                  int size, char* value) {
  if (!value || size <= 0) return MC_NULL_POINTER_PARM;
  DcmItem* item;
  DcmTagKey key;
  DcmElement* found;
  const MC_STATUS status = FindPrivate(id, creator, group, element, &item, &key, &found);
  if (status != MC_NORMAL_COMPLETION) return status;
  if (found->getVM() == 0) return MC_EMPTY_VALUE;
  OFString text;
  if (!ValueText(found, &text)) return MC_INVALID_VALUE_FOR_VR;
  return CopyOut(text, size, value);
}

MC_STATUS MC_Set_pValue_Representation(int id, const char* creator, unsigned short group, unsigned char element,
                                       MC_VR vr) {
  const DcmEVR evr = Toolkit::ToDcmtkVR(vr);
  if (evr == EVR_UNKNOWN || evr == EVR_SQ) return MC_INVALID_VR_CODE;
  DcmItem* item;
  DcmTagKey key;
  DcmElement* found;
  const MC_STATUS status = FindPrivate(id, creator, group, element, &item, &key, &found);
  if (status != MC_NORMAL_COMPLETION) return status;
  if (found->getVR() == evr) return MC_VR_ALREADY_VALID;
  // The value moves over as text: raw bytes of an unknown VR become the text.
  OFString text;
  ValueText(found, &text);
  DcmTag tag(key, DcmVR(evr));
  tag.setPrivateCreator(creator);
  std::unique_ptr<DcmElement> replacement = NewElement(tag);
  if (!replacement) return MC_INVALID_VR_CODE;
  if (!text.empty() && replacement->putString(text.c_str()).bad()) return MC_INVALID_VALUE_FOR_VR;
  return Insert(item, std::move(replacement));
}

// ---- the attribute walk and values one by one ----

namespace {

// The toolkit's VR of an element as it was read: DCMTK's internal VRs (pixel
// and overlay data, ambiguous ones) by the VR they stand for; text VRs the
// toolkit predates as UT, other newer binary VRs as UN.
MC_VR ToolkitVR(DcmElement* element) {
  if (element->ident() == EVR_SQ) return MC_VR_SQ;
  DcmEVR evr = DcmVR(element->getVR()).getValidEVR();
  if (evr == EVR_UC || evr == EVR_UR) return MC_VR_UT;
  if (evr == EVR_PixelData || evr == EVR_OverlayData || evr == EVR_ox || evr == EVR_px) evr = EVR_OW;
  MC_VR vr;
  return Toolkit::FromDcmtkVR(evr, &vr) ? vr : MC_VR_UN;
}

int ValueCount(DcmElement* element) {
  if (element->ident() == EVR_SQ) return static_cast<int>(static_cast<DcmSequenceOfItems*>(element)->card());
  return static_cast<int>(element->getVM());
}

MC_STATUS Describe(DcmObject* object, unsigned long* tag, MC_VR* vr, int* values) {
  DcmElement* element = static_cast<DcmElement*>(object);
  *tag = (static_cast<unsigned long>(element->getGTag()) << 16) | element->getETag();
  if (vr) *vr = ToolkitVR(element);
  if (values) *values = ValueCount(element);
  return MC_NORMAL_COMPLETION;
}

MC_STATUS WalkAttributes(int id, bool first, unsigned long* tag, MC_VR* vr, int* values) {
  if (!tag) return MC_NULL_POINTER_PARM;
  std::shared_ptr<Object> object = ValueHolder(id);
  if (!object) return MC_INVALID_MESSAGE_ID;
  DcmItem* item = object->DataSet();
  if (!item) return MC_INVALID_MESSAGE_ID;
  if (!first && !object->walkPosition) return MC_NO_MORE_ATTRIBUTES;
  DcmObject* next = item->nextInContainer(first ? nullptr : object->walkPosition);
  object->walkPosition = next;
  if (!next) return MC_NO_MORE_ATTRIBUTES;
  return Describe(next, tag, vr, values);
}

// The element holding a tag's values, and the position of the value asked
// for: the first (next = false, which restarts the tag's cursor) or the one
// after the value taken last.
MC_STATUS ValueAt(int id, unsigned long tag, bool next, DcmElement** element, unsigned long* position) {
  std::shared_ptr<Object> object = ValueHolder(id);
  if (!object) return MC_INVALID_MESSAGE_ID;
  unsigned long& cursor = object->nextValue[static_cast<uint32_t>(tag)];
  if (!next) cursor = 0;
  *position = cursor++;
  MC_STATUS readable;
  *element = ReadableElement(object->Values(static_cast<uint32_t>(tag)), tag, &readable);
  if (readable != MC_NORMAL_COMPLETION) return readable;
  if (!*element || (*element)->getVM() == 0) return next ? MC_NO_MORE_VALUES : MC_EMPTY_VALUE;
  if (*position >= (*element)->getVM()) return MC_NO_MORE_VALUES;
  return MC_NORMAL_COMPLETION;
}

MC_STATUS FloatValue(int id, unsigned long tag, bool next, float* value) {
  if (!value) return MC_NULL_POINTER_PARM;
  DcmElement* element;
  unsigned long position;
  const MC_STATUS status = ValueAt(id, tag, next, &element, &position);
  if (status != MC_NORMAL_COMPLETION) return status;
  Float32 f32;
  Float64 f64;
  if (element->getFloat32(f32, position).good()) {
    *value = f32;
  } else if (element->getFloat64(f64, position).good()) {
    *value = static_cast<float>(f64);
  } else {
    OFString text;
    if (element->getOFString(text, position).bad()) return MC_INVALID_VALUE_FOR_VR;
    char* end = nullptr;
    *value = strtof(text.c_str(), &end);
    if (end == text.c_str()) return MC_INVALID_VALUE_FOR_VR;
  }
  return MC_NORMAL_COMPLETION;
}

// One numeric value in its own width, in host byte order.
MC_STATUS BinaryValue(int id, unsigned long tag, bool next, int size, void* out) {
  if (!out) return MC_NULL_POINTER_PARM;
  DcmElement* element;
  unsigned long position;
  const MC_STATUS status = ValueAt(id, tag, next, &element, &position);
  if (status != MC_NORMAL_COMPLETION) return status;
  union {
    Uint16 u16;
    Sint16 s16;
    Uint32 u32;
    Sint32 s32;
    Float32 f32;
    Float64 f64;
  } v;
  int width = 0;
  OFCondition result;
  switch (ToolkitVR(element)) {
    case MC_VR_US: result = element->getUint16(v.u16, position); width = 2; break;
    case MC_VR_SS: result = element->getSint16(v.s16, position); width = 2; break;
    case MC_VR_UL: result = element->getUint32(v.u32, position); width = 4; break;
    case MC_VR_SL: result = element->getSint32(v.s32, position); width = 4; break;
    case MC_VR_FL: result = element->getFloat32(v.f32, position); width = 4; break;
    case MC_VR_FD: result = element->getFloat64(v.f64, position); width = 8; break;
    case MC_VR_AT: {
      DcmTagKey key;
      result = element->getTagVal(key, position);
      v.u32 = (static_cast<Uint32>(key.getGroup()) << 16) | key.getElement();
      width = 4;
      break;
    }
    default:
      return MC_INVALID_VR_CODE;
  }
  if (result.bad()) return MC_INVALID_VALUE_FOR_VR;
  if (size < width) return MC_BUFFER_TOO_SMALL;
  memcpy(out, &v, static_cast<size_t>(width));
  return MC_NORMAL_COMPLETION;
}

// Block size of MC_Get_Value_To_Function.
constexpr Uint32 kValueBlockBytes = 64 * 1024;

}  // namespace

bool Toolkit::ValueTooLongToRead(int messageId, unsigned long tag) {
  std::shared_ptr<Object> object = ValueHolder(messageId);
  return object && LoadsPastDictionary(FindElement(object->Values(static_cast<uint32_t>(tag)), tag));
}

bool Toolkit::ValueBytes(int messageId, unsigned long tag, const char** data, size_t* length) {
  *data = nullptr;
  *length = 0;
  std::shared_ptr<Object> object = ValueHolder(messageId);
  if (!object || object->itemReferences.count(static_cast<uint32_t>(tag))) return false;
  DcmElement* element = FindElement(object->Values(static_cast<uint32_t>(tag)), tag);
  if (!element || element->ident() == EVR_SQ || element->getVM() == 0 || !IsStringVr(element->ident()))
    return false;
  // The value's bytes as DCMTK holds them, in place: a copy of a peer's
  // value of gigabytes would cost as much again, outside every count.
  char* bytes = nullptr;
  Uint32 count = 0;
  if (element->getString(bytes, count).bad() || !bytes) return false;
  *data = bytes;
  *length = count;
  return true;
}

MC_STATUS MC_Get_First_Attribute(int id, unsigned long* tag, MC_VR* vr, int* values) {
  return WalkAttributes(id, true, tag, vr, values);
}

MC_STATUS MC_Get_Next_Attribute(int id, unsigned long* tag, MC_VR* vr, int* values) {
  return WalkAttributes(id, false, tag, vr, values);
}

MC_STATUS MC_Get_Attribute_Info(int id, unsigned long tag, MC_VR* vr, int* values) {
  std::shared_ptr<Object> object = ValueHolder(id);
  if (!object) return MC_INVALID_MESSAGE_ID;
  auto reference = object->itemReferences.find(static_cast<uint32_t>(tag));
  if (reference != object->itemReferences.end()) {
    if (vr) *vr = MC_VR_SQ;
    if (values) *values = static_cast<int>(reference->second.size());
    return MC_NORMAL_COMPLETION;
  }
  DcmElement* element = FindElement(object->Values(static_cast<uint32_t>(tag)), tag);
  if (!element) return MC_INVALID_TAG;
  unsigned long found;
  return Describe(element, &found, vr, values);
}

MC_STATUS MC_Get_Value_Length(int id, unsigned long tag, int valueNumber, unsigned long* length) {
  if (!length) return MC_NULL_POINTER_PARM;
  std::shared_ptr<Object> object = ValueHolder(id);
  if (!object) return MC_INVALID_MESSAGE_ID;
  DcmElement* element = FindElement(object->Values(static_cast<uint32_t>(tag)), tag);
  if (!element || element->getVM() == 0) return MC_EMPTY_VALUE;
  if (valueNumber < 1 || static_cast<unsigned long>(valueNumber) > element->getVM()) return MC_NO_MORE_VALUES;
  const MC_VR vr = ToolkitVR(element);
  if (vr == MC_VR_OB || vr == MC_VR_OW || vr == MC_VR_UN || vr == MC_VR_OF || vr == MC_VR_OL) {
    *length = element->getLength();
    return MC_NORMAL_COMPLETION;
  }
  OFString text;
  if (element->getOFString(text, static_cast<unsigned long>(valueNumber - 1)).bad()) return MC_INVALID_VALUE_FOR_VR;
  *length = text.length();
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Get_Next_Value_To_String(int id, unsigned long tag, int size, char* value) {
  if (!value || size <= 0) return MC_NULL_POINTER_PARM;
  DcmElement* element;
  unsigned long position;
  const MC_STATUS status = ValueAt(id, tag, true, &element, &position);
  if (status != MC_NORMAL_COMPLETION) return status;
  OFString text;
  if (element->getOFString(text, position).bad()) return MC_INVALID_VALUE_FOR_VR;
  return CopyOut(text, size, value);
}

MC_STATUS MC_Get_Next_Value_To_Int(int id, unsigned long tag, int* value) {
  if (!value) return MC_NULL_POINTER_PARM;
  std::shared_ptr<Object> object = ValueHolder(id);
  if (!object) return MC_INVALID_MESSAGE_ID;
  if (IsSequence(*object, tag)) {
    unsigned long& cursor = object->nextValue[static_cast<uint32_t>(tag)];
    const MC_STATUS status = ItemAt(object, tag, cursor, value);
    if (status == MC_EMPTY_VALUE) return MC_NO_MORE_VALUES;
    if (status == MC_NORMAL_COMPLETION) ++cursor;
    return status;
  }
  char text[72];
  const MC_STATUS status = MC_Get_Next_Value_To_String(id, tag, sizeof text, text);
  if (status == MC_BUFFER_TOO_SMALL) return MC_INVALID_VALUE_FOR_VR;
  if (status != MC_NORMAL_COMPLETION) return status;
  char* end = nullptr;
  errno = 0;
  const long long number = strtoll(text, &end, 10);
  while (end && *end == ' ') ++end;
  if (end == text || (end && *end) || errno == ERANGE || number < INT_MIN || number > UINT_MAX)
    return MC_INVALID_VALUE_FOR_VR;
  *value = static_cast<int>(number);
  return MC_NORMAL_COMPLETION;
}

MC_STATUS MC_Get_Value_To_Float(int id, unsigned long tag, float* value) { return FloatValue(id, tag, false, value); }

MC_STATUS MC_Get_Next_Value_To_Float(int id, unsigned long tag, float* value) {
  return FloatValue(id, tag, true, value);
}

MC_STATUS MC_Get_Value(int id, unsigned long tag, int size, void* value) {
  return BinaryValue(id, tag, false, size, value);
}

MC_STATUS MC_Get_Next_Value(int id, unsigned long tag, int size, void* value) {
  return BinaryValue(id, tag, true, size, value);
}

MC_STATUS MC_Get_Value_To_Function(int id, unsigned long tag, void* userInfo, MC_ValueConsumer consumer) {
  if (!consumer) return MC_NULL_POINTER_PARM;
  std::shared_ptr<Object> object = ValueHolder(id);
  if (!object) return MC_INVALID_MESSAGE_ID;
  DcmElement* element = FindElement(object->Values(static_cast<uint32_t>(tag)), tag);
  if (!element) return MC_INVALID_TAG;
  const MC_VR vr = ToolkitVR(element);
  if (vr != MC_VR_OB && vr != MC_VR_OW && vr != MC_VR_UN) return MC_INVALID_VR_CODE;
  // Read in blocks from wherever the value is (a value left in its file is
  // never loaded whole), 16-bit words in little-endian order.
  const Uint32 total = element->getLength();
  std::vector<Uint8> block(std::min(total, kValueBlockBytes));
  const E_ByteOrder order = vr == MC_VR_OW ? EBO_LittleEndian : gLocalByteOrder;
  DcmFileCache cache;
  Uint32 offset = 0;
  do {
    const Uint32 take = std::min(total - offset, kValueBlockBytes);
    if (take > 0 && element->getPartialValue(block.data(), offset, take, &cache, order).bad())
      return MC_INVALID_VALUE_FOR_VR;
    offset += take;
    const MC_STATUS status =
        consumer(id, tag, userInfo, static_cast<int>(take), block.data(), offset == take ? 1 : 0, offset == total);
    if (status != MC_NORMAL_COMPLETION) return status;
  } while (offset < total);
  return MC_NORMAL_COMPLETION;
}

// ---- values set for the editor ----

MC_STATUS MC_Set_Value_From_ULongInt(int id, unsigned long tag, unsigned long value) {
  std::shared_ptr<Object> object = ValueHolder(id);
  if (!object) return MC_INVALID_MESSAGE_ID;
  DcmTag dcmTag;
  if (!StandardTag(tag, &dcmTag)) return MC_INVALID_TAG;
  if (value > 0xFFFFFFFFul) return MC_INVALID_VALUE_FOR_VR;
  DcmItem* item = object->Values(static_cast<uint32_t>(tag));
  std::unique_ptr<DcmElement> element = NewElement(dcmTag, item);
  if (!element) return MC_INVALID_TAG;
  const std::string text = std::to_string(value);
  if (!IntegerTextFits(element->ident(), text.c_str())) return MC_INVALID_VALUE_FOR_VR;
  const OFCondition result = element->ident() == EVR_UL ? element->putUint32(static_cast<Uint32>(value))
                                                        : element->putString(text.c_str());
  if (result.bad()) return MC_INVALID_VALUE_FOR_VR;
  return Insert(item, std::move(element));
}

MC_STATUS MC_Set_Value_To_NULL(int id, unsigned long tag) {
  std::shared_ptr<Object> object = ValueHolder(id);
  if (!object) return MC_INVALID_MESSAGE_ID;
  DcmTag dcmTag;
  if (!StandardTag(tag, &dcmTag)) return MC_INVALID_TAG;
  object->itemReferences.erase(static_cast<uint32_t>(tag));
  DcmItem* item = object->Values(static_cast<uint32_t>(tag));
  std::unique_ptr<DcmElement> element = NewElement(dcmTag, item);
  if (!element) return MC_INVALID_TAG;
  return Insert(item, std::move(element));
}

MC_STATUS MC_Set_Next_Value_To_NULL(int id, unsigned long tag) {
  std::shared_ptr<Object> object = ValueHolder(id);
  if (!object) return MC_INVALID_MESSAGE_ID;
  DcmTag dcmTag;
  if (!StandardTag(tag, &dcmTag)) return MC_INVALID_TAG;
  DcmItem* item = object->Values(static_cast<uint32_t>(tag));
  DcmElement* element = FindElement(item, tag);
  if (!element) return MC_Set_Value_To_NULL(id, tag);
  OFString values;
  if (element->getVM() > 0 && element->getOFStringArray(values).bad()) return MC_INVALID_VALUE_FOR_VR;
  // An empty value list gets two null values: the one it stood for and the new one.
  values += "\\";
  return PutText(item, dcmTag, values.c_str());
}

MC_STATUS MC_Add_Standard_Attribute(int id, unsigned long tag) {
  std::shared_ptr<Object> object = ValueHolder(id);
  if (!object) return MC_INVALID_MESSAGE_ID;
  DcmTag dcmTag;
  if (!StandardTag(tag, &dcmTag)) return MC_INVALID_TAG;
  DcmItem* item = object->Values(static_cast<uint32_t>(tag));
  if (FindElement(item, tag)) return MC_NORMAL_COMPLETION;
  std::unique_ptr<DcmElement> element = NewElement(dcmTag, item);
  if (!element) return MC_INVALID_TAG;
  return Insert(item, std::move(element));
}

MC_STATUS MC_Open_Item(int* itemId, const char* /*itemName*/) { return MC_Open_Empty_Item(itemId); }
