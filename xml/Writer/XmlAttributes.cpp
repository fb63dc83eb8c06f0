/*
 * Stores attributes as name, type and value strings in one vector. The numeric pushes render their
 * number first and then go through the three-string push, so look-ups hand out text whatever was
 * pushed. Access by index is a bounds check and a vector access, while access by name goes through
 * find().
 */
#include "xml/Writer/XmlAttributes.h"

#include <cstring>
#include <string>

#include "xml/Writer/XmlNumberText.h"

XmlAttributes::XmlAttributes() = default;
XmlAttributes::~XmlAttributes() = default;

unsigned int XmlAttributes::getLength() const {
  return static_cast<unsigned int>(attributes_.size());
}

const char* XmlAttributes::getName(unsigned int index) const {
  return index < attributes_.size() ? attributes_[index].name.c_str() : nullptr;
}

const char* XmlAttributes::getType(const char* name) const {
  const Attribute* attribute = find(name);
  return attribute ? attribute->type.c_str() : nullptr;
}

const char* XmlAttributes::getType(unsigned int index) const {
  return index < attributes_.size() ? attributes_[index].type.c_str() : nullptr;
}

const char* XmlAttributes::getValue(const char* name) const {
  const Attribute* attribute = find(name);
  return attribute ? attribute->value.c_str() : nullptr;
}

const char* XmlAttributes::getValue(unsigned int index) const {
  return index < attributes_.size() ? attributes_[index].value.c_str() : nullptr;
}

// Scans from the front, so each look-up by name costs time in proportion to the list; going
// through a long list is cheaper by index. A null name is turned away first because strcmp() needs
// a real string.
const XmlAttributes::Attribute* XmlAttributes::find(const char* name) const {
  if (!name) return nullptr;
  for (const Attribute& attribute : attributes_)
    if (std::strcmp(attribute.name.c_str(), name) == 0) return &attribute;
  return nullptr;
}

void XmlAttributes::clear() { attributes_.clear(); }

// Copies the three texts, which the numeric overloads rely on: their rendered string is a
// temporary that ends with the statement.
void XmlAttributes::push(const char* name, const char* type, const char* value) {
  attributes_.push_back(Attribute{ACE_CString(name), ACE_CString(type), ACE_CString(value)});
}

// The value is stored in the given radix without a prefix, so 255 with radix 16 becomes "ff".
void XmlAttributes::push(const char* name, const char* type, int value, unsigned radix) {
  push(name, type, XmlNumberText::Signed(value, radix).c_str());
}

void XmlAttributes::push(const char* name, const char* type, unsigned int value, unsigned radix) {
  push(name, type, XmlNumberText::Unsigned(value, radix).c_str());
}

void XmlAttributes::push(const char* name, const char* type, long value, unsigned radix) {
  push(name, type, XmlNumberText::Signed(value, radix).c_str());
}

// Where long has 64 bits, 4294967296 is stored in full, while 4294967295 in radix 10 becomes "-1".
void XmlAttributes::push(const char* name, const char* type, unsigned long value,
                         unsigned radix) {
  push(name, type, XmlNumberText::Unsigned(value, radix).c_str());
}

// Widened to double for rendering, so 1.5f is stored as "1.500000".
void XmlAttributes::push(const char* name, const char* type, float value) {
  push(name, type, XmlNumberText::Fixed(value).c_str());
}

void XmlAttributes::push(const char* name, const char* type, double value) {
  push(name, type, XmlNumberText::Fixed(value).c_str());
}
