/*
 * Stores each attribute as three UTF-16 strings, so the narrow texts given to add may be freed
 * afterwards. The getters return pointers into these strings, which a later add can invalidate
 * when the vector grows: add everything first, then hand out the list.
 */
#include "xml/Sax/XmlAttributeList.h"

#include <cstring>

#include "platform/CodePage.h"

namespace {

std::u16string widen(const char* text) {
  // Null text becomes an empty string, because strlen must not see null.
  if (!text) return std::u16string();
  return Platform::NarrowToUtf16(text, std::strlen(text), Platform::CodePageAnsi);
}

}  // namespace

XmlAttributeList::XmlAttributeList() = default;

XmlAttributeList::~XmlAttributeList() = default;

void XmlAttributeList::add(const char* name, const char* type, const char* value) {
  entries_.push_back(Entry{widen(name), widen(type), widen(value)});
}

XMLSize_t XmlAttributeList::getLength() const { return entries_.size(); }

const XMLCh* XmlAttributeList::getName(const XMLSize_t index) const {
  return index < entries_.size() ? entries_[index].name.c_str() : nullptr;
}

const XMLCh* XmlAttributeList::getType(const XMLSize_t index) const {
  return index < entries_.size() ? entries_[index].type.c_str() : nullptr;
}

const XMLCh* XmlAttributeList::getValue(const XMLSize_t index) const {
  return index < entries_.size() ? entries_[index].value.c_str() : nullptr;
}

const XmlAttributeList::Entry* XmlAttributeList::find(const std::u16string& name) const {
  // Exact comparison in insertion order: after adding a=1 and a=2, looking up a gives 1.
  for (const Entry& entry : entries_)
    if (entry.name == name) return &entry;
  return nullptr;
}

const XMLCh* XmlAttributeList::getType(const XMLCh* const name) const {
  const Entry* entry = name ? find(name) : nullptr;
  return entry ? entry->type.c_str() : nullptr;
}

const XMLCh* XmlAttributeList::getValue(const XMLCh* const name) const {
  const Entry* entry = name ? find(name) : nullptr;
  return entry ? entry->value.c_str() : nullptr;
}

const XMLCh* XmlAttributeList::getValue(const char* const name) const {
  // Widened just as add does it, so equal bytes give equal names.
  const Entry* entry = name ? find(widen(name)) : nullptr;
  return entry ? entry->value.c_str() : nullptr;
}
