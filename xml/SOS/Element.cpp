/*
 * Implements a tree node that owns its value and an optional list of attributes. Values are
 * replaced through setValue, which stores the new pointer before it frees the old value and hands
 * nested element lists to ValueTeardown's work lists instead of recursing. The typed getters check
 * the stored kind before they cast. The attribute list is allocated on first need, so lookups
 * without one answer with shared empty objects. A reference to a value or an attribute is good
 * only until that value is replaced or the attribute list changes.
 */
#include "xml/SOS/Element.h"

#include "xml/SOS/Internals/ValueTeardown.h"

#include <cstring>
#include <istream>
#include <vector>

namespace SOS {

namespace {
// Lookups return references, so a miss needs an object that outlives the call. The static is built
// on first use and shared by all misses.
const ACE_CString& emptyText() {
  static const ACE_CString empty;
  return empty;
}
const AttributeList& emptyAttributes() {
  static const AttributeList empty;
  return empty;
}
}  // namespace

SORException::~SORException() = default;
const char* SORException::what() const noexcept { return ""; }

Element::NoValueSetEx::~NoValueSetEx() = default;
const char* Element::NoValueSetEx::what() const noexcept {
  return "SOS::Element: the element does not have a value.";
}

Element::InvalidValueTypeEx::~InvalidValueTypeEx() = default;
const char* Element::InvalidValueTypeEx::what() const noexcept {
  return "SOS::Element: invalid value type.";
}

Element::Element(const ACE_CString& key, int weight) : key_(key), weight_(weight), value_(nullptr) {}

// A negative length gives an empty key; cast to size_t unchecked, it would become a huge count.
Element::Element(int length, const char* key, int weight)
    : key_(key, length > 0 ? static_cast<size_t>(length) : 0), weight_(weight), value_(nullptr) {}

Element::Element(const ACE_CString& key, const ACE_CString& text, int weight)
    : key_(key), weight_(weight), value_(nullptr) {
  addSingle().assign(text);
}

Element::Element(const Element& other)
    : key_(other.key_),
      weight_(other.weight_),
      attributes_(other.attributes_ ? new AttributeList(*other.attributes_) : nullptr),
      value_(other.value_ ? other.value_->clone() : nullptr) {}

Element& Element::operator=(const Element& other) {
  if (this == &other) return *this;
  // Copy everything first: other may live inside this element's value.
  ValueBase* value = other.value_ ? other.value_->clone() : nullptr;
  std::unique_ptr<AttributeList> attributes;
  try {
    if (other.attributes_) attributes.reset(new AttributeList(*other.attributes_));
  } catch (...) {
    // The clone is still a raw pointer that no element owns, so a failed attribute copy has to
    // delete it here.
    delete value;
    throw;
  }
  key_ = other.key_;
  weight_ = other.weight_;
  attributes_ = std::move(attributes);
  // This must come last: if other lives inside the old value, this call destroys it, and the key
  // and weight above could no longer be read. shares_ is left alone, because the lists holding
  // this node still hold it.
  setValue(value);
  return *this;
}

bool Element::isShallow(const ValueBase* value) {
  return !value || value->type() != ValueBase::MULTI_ELEMENT;
}

Element::~Element() {
  if (!value_) return;
  if (isShallow(value_)) {
    // A text, or a list whose clear() tears down what it holds without
    // recursion: no work lists needed.
    delete value_;
    return;
  }
  std::vector<ValueBase*> values{value_};
  std::vector<Element*> elements;
  value_ = nullptr;
  ValueTeardown::run(values, elements);
}

// The caller owns the copy. It is made by the ordinary copy constructor, so it gets no key room
// even when this element came from create().
Element* Element::clone() const { return new Element(*this); }

Element* Element::create(const char* key, std::size_t length, int weight) {
  if (!key || length == 0) return new Element(ACE_CString(), weight);
  // The room is one byte more than the key, for the terminator: a key of 4 bytes asks for 5, and
  // this + 1 in the constructor is the first of them. Both KeyRoom arguments must agree with what
  // PlaceKey writes.
  return new (KeyRoom{length + 1}) Element(key, length, weight, KeyRoom{length + 1});
}

namespace {

// The key copied into the room behind the element, terminated.
const char* PlaceKey(void* room, const char* key, std::size_t length) {
  char* text = static_cast<char*>(room);
  std::memcpy(text, key, length);
  text[length] = 0;
  return text;
}

}  // namespace

// The key points into the element's own allocation and is not released by
// itself (ACE's non-releasing form); see SingleValue::create.
Element::Element(const char* key, std::size_t length, int weight, KeyRoom)
    : key_(PlaceKey(this + 1, key, length), length, nullptr, false), weight_(weight), value_(nullptr) {}

// Takes ownership of value, which may be null but must not be the current value: that would be
// deleted while value_ still points to it.
void Element::setValue(ValueBase* value) {
  ValueBase* old = value_;
  value_ = value;
  if (!old) return;
  if (isShallow(old)) {
    delete old;
    return;
  }
  std::vector<ValueBase*> values{old};
  std::vector<Element*> elements;
  ValueTeardown::run(values, elements);
}

const ValueBase& Element::value() const {
  if (!value_) throw NoValueSetEx();
  return *value_;
}

ValueBase& Element::value(const ValueBase& value) {
  // Cloning comes before setValue because the argument may be this element's own value or a part
  // of it, which setValue deletes.
  ValueBase* copy = value.clone();
  setValue(copy);
  return *copy;
}

// The new value is allocated before the old one goes, so a failed allocation leaves the element as
// it was.
SingleValue& Element::addSingle() {
  SingleValue* value = new SingleValue;
  setValue(value);
  return *value;
}

SingleValue& Element::addSingle(const char* text, unsigned length) {
  SingleValue* value = SingleValue::create(text, length);
  setValue(value);
  return *value;
}

MultiValue& Element::addMulti() {
  MultiValue* value = new MultiValue;
  setValue(value);
  return *value;
}

MultiElementValue& Element::addMultiElement() {
  MultiElementValue* value = new MultiElementValue;
  setValue(value);
  return *value;
}

namespace {
// The null test must come before type() is called, and the type test before the cast, which checks
// nothing itself. For example, getMulti() on an element holding a text throws InvalidValueTypeEx.
template <class Kind>
Kind& valueAs(ValueBase* value, ValueBase::Type type) {
  if (!value) throw Element::NoValueSetEx();
  if (value->type() != type) throw Element::InvalidValueTypeEx();
  return static_cast<Kind&>(*value);
}
}  // namespace

SingleValue& Element::getSingle() { return valueAs<SingleValue>(value_, ValueBase::SINGLE); }
const SingleValue& Element::getSingle() const {
  return valueAs<SingleValue>(value_, ValueBase::SINGLE);
}
MultiValue& Element::getMulti() { return valueAs<MultiValue>(value_, ValueBase::MULTI); }
const MultiValue& Element::getMulti() const { return valueAs<MultiValue>(value_, ValueBase::MULTI); }
MultiElementValue& Element::getMultiElement() {
  return valueAs<MultiElementValue>(value_, ValueBase::MULTI_ELEMENT);
}
const MultiElementValue& Element::getMultiElement() const {
  return valueAs<MultiElementValue>(value_, ValueBase::MULTI_ELEMENT);
}

void Element::clear() { setValue(nullptr); }

void Element::insertAttribute(const ACE_CString& name, const ACE_CString& value) {
  if (!attributes_) attributes_.reset(new AttributeList);
  attributes_->emplace_back(name, value);
}

void Element::insertAttribute(const AttributePair& pair) { insertAttribute(pair.first, pair.second); }

void Element::insertAttributes(const AttributeList& attributes) {
  // The copy is complete before the old list is freed, so attributes may be this element's own
  // list, and a failed copy changes nothing.
  std::unique_ptr<AttributeList> copy(new AttributeList(attributes));
  attributes_ = std::move(copy);
}

const ACE_CString& Element::getAttributeValue(const ACE_CString& name, bool& found) const {
  if (attributes_) {
    for (const AttributePair& pair : *attributes_) {
      // The scan stops at the first match: with pairs (a, 1) and (a, 2), asking for a gives 1.
      if (pair.first == name) {
        found = true;
        return pair.second;
      }
    }
  }
  found = false;
  return emptyText();
}

void Element::eraseAttribute(const ACE_CString& name) {
  if (!attributes_) return;
  for (auto it = attributes_->begin(); it != attributes_->end(); ++it) {
    if (it->first == name) {
      // Erasing invalidates the iterator, so the loop must end here. A later pair of the same name
      // stays and is what the next lookup finds.
      attributes_->erase(it);
      return;
    }
  }
}

void Element::clearAttributes() {
  if (attributes_) attributes_->clear();
}

const AttributeList& Element::attributes() const {
  return attributes_ ? *attributes_ : emptyAttributes();
}

std::istream& operator>>(std::istream& in, ACE_CString& text) {
  char line[10240];
  line[0] = '\0';
  // A line of 12,000 characters gives 10,239 now and leaves 1,761 for the next call. At an empty
  // line, or a line feed left by the previous call, get() extracts nothing and sets failbit, and
  // text becomes empty.
  in.get(line, sizeof line);
  const std::streamsize count = in.gcount();
  text = count > 0 ? ACE_CString(line, static_cast<size_t>(count)) : ACE_CString();
  return in;
}

}  // namespace SOS
