/*
 * Builds, copies, compares, prints and deletes the nodes of a value tree whose lists hold raw
 * pointers to their children. Copying goes through the virtual clone(). An element list keeps one
 * vector that is sorted in place when a keyed or weighted access needs it, and lookups then search
 * it by bisection. Children shared between lists carry a holder count, and mutable access first
 * swaps them for private copies. Nested lists are deleted through ValueTeardown::run, which uses
 * work lists in place of recursion.
 */
#include "xml/SOS/Values.h"

#include "xml/SOS/Internals/ValueTeardown.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>

namespace SOS {

namespace {

constexpr size_t kReservedEntries = 10;

// Byte-wise, unsigned; a prefix sorts before the longer key.
int compareKeys(const ACE_CString& a, const ACE_CString& b) {
  const size_t lengthA = a.length();
  const size_t lengthB = b.length();
  const size_t common = std::min(lengthA, lengthB);
  // An empty key has no bytes to compare, so the lengths alone decide. Keys ab and abc share 2
  // equal bytes, and the shorter one then gives -1.
  if (common != 0) {
    const int result = std::memcmp(a.fast_rep(), b.fast_rep(), common);
    if (result != 0) return result;
  }
  return lengthA < lengthB ? -1 : (lengthA > lengthB ? 1 : 0);
}

bool keyLess(const Element* a, const Element* b) { return compareKeys(a->key(), b->key()) < 0; }

bool weightLess(const Element* a, const Element* b) {
  if (a->weight() != b->weight()) return a->weight() < b->weight();
  return compareKeys(a->key(), b->key()) < 0;
}

void writeTabs(std::ostream& out, unsigned count) {
  for (unsigned i = 0; i < count; ++i) out << '\t';
}

}  // namespace

// ValueBase

ValueBase::~ValueBase() = default;

ACE_CString ValueBase::valueAsString() const { return ACE_CString(); }

// SingleValue

// Through the counted form, which copies text from inside the value itself
// before it overwrites it.
void SingleValue::set(const char* text) {
  if (!text) text = "";
  set(text, static_cast<unsigned>(std::strlen(text)));
}

void SingleValue::set(const char* buffer, unsigned length) {
  // Straight into the text's own buffer: one allocation when it must grow,
  // none when it is large enough. Bytes from inside the text itself go
  // through a copy first.
  const char* own = text_.fast_rep();
  if (buffer && length && buffer >= own && buffer < own + text_.length() + 1) {
    text_ = ACE_CString(buffer, length);
    return;
  }
  text_.set(buffer, length, true);
}

// A text of 5 bytes asks for sizeof(SingleValue) + 6 bytes: the object, the text and its closing
// null. value + 1 is the first byte behind the object, where the text goes.
SingleValue* SingleValue::create(const char* text, unsigned length) {
  if (!text || length == 0) return new SingleValue;
  SingleValue* value = new (TextRoom{std::size_t(length) + 1}) SingleValue;
  char* room = reinterpret_cast<char*>(value + 1);
  std::memcpy(room, text, length);
  room[length] = 0;
  // The text points into the value's own allocation and is not released by
  // itself (ACE's non-releasing form); a later longer text allocates a
  // buffer of its own, a shorter one is copied into this room.
  value->text_.set(room, length, false);
  return value;
}

ValueBase* SingleValue::clone() const { return new SingleValue(*this); }

void SingleValue::dump(std::ostream& out, unsigned) const {
  out.write(text_.fast_rep(), static_cast<std::streamsize>(text_.length()));
}

// MultiValue

MultiValue::MultiValue() { values_.reserve(kReservedEntries); }

// The room is reserved first, so push_back does not reallocate and lose a fresh clone. If a
// clone() throws, the destructor will not run for this half-built object, hence the clear().
MultiValue::MultiValue(const MultiValue& other) : ValueBase(other) {
  values_.reserve(std::max(other.values_.size(), kReservedEntries));
  try {
    for (const ValueBase* value : other.values_) values_.push_back(value->clone());
  } catch (...) {
    clear();
    throw;
  }
}

// The copy is complete before anything here changes, so a failing clone leaves this list as it
// was. After the swap the local copy holds the old items and deletes them on return.
MultiValue& MultiValue::operator=(const MultiValue& other) {
  if (this != &other) {
    MultiValue copy(other);
    values_.swap(copy.values_);
  }
  return *this;
}

MultiValue::~MultiValue() { clear(); }

ValueBase& MultiValue::addValue(const ValueBase& value) {
  std::unique_ptr<ValueBase> copy(value.clone());
  values_.push_back(copy.get());
  return *copy.release();
}

void MultiValue::addValue(ValueBase* value) {
  if (!value) return;
  std::unique_ptr<ValueBase> owned(value);
  values_.push_back(value);
  owned.release();
}

namespace {
template <class Kind>
Kind& appendNew(MultiValue::Items& values, Kind* value) {
  std::unique_ptr<Kind> owned(value);
  values.push_back(value);
  return *owned.release();
}
}  // namespace

SingleValue& MultiValue::addSingle() { return appendNew(values_, new SingleValue); }
SingleValue& MultiValue::addSingle(const char* text, unsigned length) {
  return appendNew(values_, SingleValue::create(text, length));
}
MultiValue& MultiValue::addMulti() { return appendNew(values_, new MultiValue); }
MultiElementValue& MultiValue::addMultiElement() {
  return appendNew(values_, new MultiElementValue);
}
MultiElementValue& MultiValue::addMultiElement(const MultiElementValue& value) {
  return appendNew(values_, static_cast<MultiElementValue*>(value.clone()));
}

MultiValue::iterator MultiValue::erase(iterator position) {
  delete *position;
  return values_.erase(position);
}

void MultiValue::clear() {
  // Texts hold nothing below them and go at once; only lists take the
  // teardown without recursion (and its work lists).
  std::vector<ValueBase*> values;
  for (ValueBase* value : values_) {
    if (!value || value->type() == SINGLE)
      delete value;
    else
      values.push_back(value);
  }
  values_.clear();  // keeps its capacity
  // For two texts and one nested list, the loop has deleted the texts, and only the nested list
  // goes on to run().
  if (values.empty()) return;
  std::vector<Element*> elements;
  ValueTeardown::run(values, elements);
}

// A null or empty item still gets its separator: the items a, empty, b give two blanks between a
// and b. A nested MultiValue is flattened by its own valueAsString().
ACE_CString MultiValue::valueAsString() const {
  ACE_CString text;
  bool first = true;
  for (const ValueBase* value : values_) {
    if (!first) text += " ";
    first = false;
    if (value) text += value->valueAsString();
  }
  return text;
}

ValueBase* MultiValue::clone() const { return new MultiValue(*this); }

void MultiValue::dump(std::ostream& out, unsigned indent) const {
  out << '\n';
  writeTabs(out, indent + 1);
  unsigned number = 0;
  for (const ValueBase* value : values_) {
    out << "value " << number++ << ": ";
    if (value) value->dump(out, indent + 1);
    out << ' ';
  }
}

// MultiElementValue

MultiElementValue::KeyNotFoundEx::KeyNotFoundEx(const ACE_CString& key)
    : message_("key " + key + " not found.") {}
MultiElementValue::KeyNotFoundEx::~KeyNotFoundEx() = default;
const char* MultiElementValue::KeyNotFoundEx::what() const noexcept { return message_.c_str(); }

MultiElementValue::MultiElementValue() : sortState_(UNSORTED), sharing_(false) {
  elements_.reserve(kReservedEntries);
}

// Built like MultiValue's copy, with deleteAll() undoing a half-made one. The clones belong to
// this list alone, so sharing_ starts false even when the source shares children.
MultiElementValue::MultiElementValue(const MultiElementValue& other)
    : ValueBase(other), sortState_(UNSORTED), sharing_(false) {
  elements_.reserve(std::max(other.elements_.size(), kReservedEntries));
  try {
    for (const Element* element : other.elements_) elements_.push_back(element->clone());
  } catch (...) {
    deleteAll();
    throw;
  }
  // The clones were appended in the source's stored order, so its sort state holds for them too.
  if (!elements_.empty()) sortState_ = other.sortState_;
}

// sortState_ and sharing_ describe the children, so they have to travel with them in the swap.
MultiElementValue& MultiElementValue::operator=(const MultiElementValue& other) {
  if (this != &other) {
    MultiElementValue copy(other);
    elements_.swap(copy.elements_);
    std::swap(sortState_, copy.sortState_);
    std::swap(sharing_, copy.sharing_);
  }
  return *this;
}

MultiElementValue::~MultiElementValue() { deleteAll(); }

void MultiElementValue::deleteAll() {
  // A child of this list alone whose value is a text or a plain list is
  // deleted at once (its destructor does not recurse); the others take the
  // teardown without recursion.
  std::vector<Element*> elements;
  for (Element* element : elements_) {
    // shares_ counts the holders beyond the first, so 0 means this list is the only one. With
    // three holders it is 2: two of them lower it to 0, and the last deletes the child.
    if (element->shares_ == 0 && Element::isShallow(element->value_))
      delete element;
    else
      elements.push_back(element);
  }
  elements_.clear();
  if (elements.empty()) return;
  std::vector<ValueBase*> values;
  ValueTeardown::run(values, elements);
}

// Takes over the nodes in both lists. Each round takes one node off, pushes what lies directly
// below it and deletes it, so the depth of the tree costs heap memory and not call stack. An
// element holding a list of one child with a text goes in the order element, list, child, text.
void ValueTeardown::run(std::vector<ValueBase*>& values, std::vector<Element*>& elements) {
  while (!values.empty() || !elements.empty()) {
    if (!elements.empty()) {
      Element* element = elements.back();
      elements.pop_back();
      if (element->shares_ != 0) {  // another list holds it still
        --element->shares_;
        continue;
      }
      if (element->value_) values.push_back(element->value_);
      element->value_ = nullptr;
      delete element;  // holds nothing below it now
      continue;
    }
    ValueBase* value = values.back();
    values.pop_back();
    if (!value) continue;
    if (value->type() == ValueBase::MULTI) {
      MultiValue::Items& items = static_cast<MultiValue*>(value)->values_;
      values.insert(values.end(), items.begin(), items.end());
      // Emptied before the delete below, because the list's destructor calls clear(), which would
      // delete the same items again. The same goes for children and deleteAll().
      items.clear();
    } else if (value->type() == ValueBase::MULTI_ELEMENT) {
      MultiElementValue::Children& children = static_cast<MultiElementValue*>(value)->elements_;
      elements.insert(elements.end(), children.begin(), children.end());
      children.clear();
    }
    delete value;  // an empty list, or a text
  }
}

// element must not be in a list already: shares_ is not raised here, so each list would take
// itself for the only holder and delete it.
void MultiElementValue::addElement(Element* element) {
  if (!element) return;
  std::unique_ptr<Element> owned(element);
  elements_.push_back(element);
  owned.release();
  sortState_ = UNSORTED;
}

Element& MultiElementValue::addElement(const Element& element) {
  Element* copy = element.clone();
  addElement(copy);
  return *copy;
}

Element& MultiElementValue::addElement(const ACE_CString& key, const AttributeList& attributes,
                                       int weight) {
  std::unique_ptr<Element> element(new Element(key, weight));
  if (!attributes.empty()) element->insertAttributes(attributes);
  Element* added = element.release();
  addElement(added);
  return *added;
}

ValueBase& MultiElementValue::addValue(const ACE_CString& key, const ValueBase& value,
                                       const AttributeList& attributes, int weight) {
  std::unique_ptr<Element> element(new Element(key, weight));
  if (!attributes.empty()) element->insertAttributes(attributes);
  ValueBase& stored = element->value(value);
  addElement(element.release());
  return stored;
}

SingleValue& MultiElementValue::addSingle(const ACE_CString& key, const AttributeList& attributes,
                                          int weight) {
  return addElement(key, attributes, weight).addSingle();
}

MultiValue& MultiElementValue::addMulti(const ACE_CString& key, const AttributeList& attributes,
                                        int weight) {
  return addElement(key, attributes, weight).addMulti();
}

MultiElementValue& MultiElementValue::addMultiElement(const ACE_CString& key,
                                                      const AttributeList& attributes, int weight) {
  return addElement(key, attributes, weight).addMultiElement();
}

void MultiElementValue::release(Element* child) {
  if (child->shares_ != 0)
    --child->shares_;
  else
    delete child;
}

// Clones nothing; only the holder counts rise. The range must come from another list, since
// reserve() may move this list's storage and leave iterators into it dangling. Sharing 3 children
// into a list of 2 reserves 2 + 3 + 10 = 15 places.
void MultiElementValue::share(const MultiElementValue& source, const_iterator first, const_iterator last) {
  if (first == last) return;
  // Room for a few children more: an image's delta adds some after its
  // template's, and a full list would be copied whole to grow.
  elements_.reserve(elements_.size() + static_cast<size_t>(last - first) + kReservedEntries);
  for (auto it = first; it != last; ++it) {
    ++(*it)->shares_;
    elements_.push_back(*it);
  }
  sharing_ = true;
  // Either list may be the first to hand out mutable access, so both need the flag; it is mutable
  // because source is const.
  source.sharing_ = true;
  sortState_ = UNSORTED;
}

// Say lists A and B share a child with shares_ 1. A's call puts a clone in A's slot and lowers the
// count to 0; B's later call finds 0 and keeps the node. The order stays, so sortState_ still
// holds.
void MultiElementValue::copySharedChildren() {
  for (Element*& child : elements_) {
    if (child->shares_ == 0) continue;  // the last holder owns it alone
    // Cloned before the count drops: if clone() throws, this child still counts as shared and
    // sharing_ is still set, so a later call can go on from here.
    Element* copy = child->clone();
    --child->shares_;
    child = copy;
  }
  sharing_ = false;
}

// A list already in order (a template's children, an image's after a
// removal) is not sorted again: a stable sort would leave it as it is.
namespace {
// Stable, like std::stable_sort (so the same order), but a short list is
// sorted by insertion in place, without the temporary buffer stable_sort
// allocates: an image's delta of a few tags is sorted once per image read.
template <class Less>
void stableSort(MultiElementValue::Children& elements, Less less) {
  constexpr size_t kInsertionLimit = 16;
  if (elements.size() > kInsertionLimit) {
    std::stable_sort(elements.begin(), elements.end(), less);
    return;
  }
  for (size_t i = 1; i < elements.size(); ++i) {
    Element* element = elements[i];
    size_t j = i;
    // less is strict, so an element moves only past greater ones and equals keep their order.
    // Weights 3, 1, 2 become 1, 3, 2 after the first round and 1, 2, 3 after the second.
    for (; j > 0 && less(element, elements[j - 1]); --j) elements[j] = elements[j - 1];
    elements[j] = element;
  }
}
}  // namespace

// Key and weight order share the one vector, so sorting for one moves children under iterators
// obtained for the other. Do not start one kind of walk while the other is running.
void MultiElementValue::sortByKey() const {
  if (sortState_ == BY_KEY) return;
  if (!std::is_sorted(elements_.begin(), elements_.end(), keyLess)) stableSort(elements_, keyLess);
  sortState_ = BY_KEY;
}

void MultiElementValue::sortByWeight() const {
  if (sortState_ == BY_WEIGHT) return;
  if (!std::is_sorted(elements_.begin(), elements_.end(), weightLess)) stableSort(elements_, weightLess);
  sortState_ = BY_WEIGHT;
}

// For keys a, b, b, c the key b gives positions 1 to 3, the end excluded; an absent key gives an
// empty range. The iterators are mutable although the method is const, so callers that hand them
// out for changes call ownChildren() first.
std::pair<MultiElementValue::iterator, MultiElementValue::iterator> MultiElementValue::keyRange(
    const ACE_CString& key) const {
  sortByKey();
  const auto first = std::lower_bound(
      elements_.begin(), elements_.end(), key,
      [](const Element* element, const ACE_CString& k) { return compareKeys(element->key(), k) < 0; });
  const auto last = std::upper_bound(
      first, elements_.end(), key,
      [](const ACE_CString& k, const Element* element) { return compareKeys(k, element->key()) < 0; });
  return {first, last};
}

std::pair<MultiElementValue::iterator, MultiElementValue::iterator> MultiElementValue::weightRange(
    int weight) const {
  sortByWeight();
  // -1 stands for all weights, so children whose weight is -1 cannot be asked for separately.
  if (weight == -1) return {elements_.begin(), elements_.end()};
  // Weight is the first criterion of weightLess, so searching by weight alone works on this order:
  // weights 1, 2, 2, 5 give positions 1 to 3 for 2, the end excluded.
  const auto first =
      std::lower_bound(elements_.begin(), elements_.end(), weight,
                       [](const Element* element, int w) { return element->weight() < w; });
  const auto last = std::upper_bound(first, elements_.end(), weight,
                                     [](int w, const Element* element) { return w < element->weight(); });
  return {first, last};
}

MultiElementValue::iterator MultiElementValue::begin() {
  ownChildren();
  sortByKey();
  return elements_.begin();
}
// Repeats the steps of begin() so that the two calls may come in either order. Whichever runs
// second finds the children owned and sorted and moves nothing, so the iterators match.
MultiElementValue::iterator MultiElementValue::end() {
  ownChildren();
  sortByKey();
  return elements_.end();
}
MultiElementValue::const_iterator MultiElementValue::begin() const {
  sortByKey();
  return elements_.begin();
}
MultiElementValue::const_iterator MultiElementValue::end() const {
  sortByKey();
  return elements_.end();
}

MultiElementValue::iterator MultiElementValue::begin(const ACE_CString& key) {
  ownChildren();
  return keyRange(key).first;
}
MultiElementValue::iterator MultiElementValue::end(const ACE_CString& key) {
  ownChildren();
  return keyRange(key).second;
}
MultiElementValue::const_iterator MultiElementValue::begin(const ACE_CString& key) const {
  return keyRange(key).first;
}
MultiElementValue::const_iterator MultiElementValue::end(const ACE_CString& key) const {
  return keyRange(key).second;
}

MultiElementValue::iterator MultiElementValue::beginW(int weight) {
  ownChildren();
  return weightRange(weight).first;
}
MultiElementValue::iterator MultiElementValue::endW(int weight) {
  ownChildren();
  return weightRange(weight).second;
}
MultiElementValue::const_iterator MultiElementValue::beginW(int weight) const {
  return weightRange(weight).first;
}
MultiElementValue::const_iterator MultiElementValue::endW(int weight) const {
  return weightRange(weight).second;
}

Element& MultiElementValue::getElement(const ACE_CString& key) {
  ownChildren();
  const auto range = keyRange(key);
  if (range.first == range.second) throw KeyNotFoundEx(key);
  return **range.first;
}

const Element& MultiElementValue::getElement(const ACE_CString& key) const {
  const auto range = keyRange(key);
  if (range.first == range.second) throw KeyNotFoundEx(key);
  return **range.first;
}

bool MultiElementValue::has(const ACE_CString& key) const {
  const auto range = keyRange(key);
  return range.first != range.second;
}

// Removal leaves the other children in order. When a key walk calls end() again, is_sorted
// confirms that order and nothing moves, so the returned iterator stays usable.
MultiElementValue::iterator MultiElementValue::erase(iterator position) {
  release(*position);
  sortState_ = UNSORTED;
  return elements_.erase(position);
}

// No ownChildren() here: shared children of that key are let go, and the others stay shared. key
// is not read once the range is found, so it may be the key of a child being deleted.
MultiElementValue::iterator MultiElementValue::erase(const ACE_CString& key) {
  const auto range = keyRange(key);
  for (auto it = range.first; it != range.second; ++it) release(*it);
  sortState_ = UNSORTED;
  return elements_.erase(range.first, range.second);
}

Element& MultiElementValue::replace(const ACE_CString& key, const Element& element) {
  // Copied first: element may be one of the children about to go.
  std::unique_ptr<Element> copy(element.clone());
  erase(key);
  Element* added = copy.release();
  addElement(added);
  return *added;
}

void MultiElementValue::assign(const_iterator first, const_iterator last) {
  // Cloned before appending: the range may lie in this very list.
  std::vector<std::unique_ptr<Element>> copies;
  for (auto it = first; it != last; ++it)
    if (*it) copies.emplace_back((*it)->clone());
  elements_.reserve(elements_.size() + copies.size());
  for (auto& copy : copies) elements_.push_back(copy.release());
  sortState_ = UNSORTED;
}

void MultiElementValue::clear() {
  deleteAll();
  sharing_ = false;
}

ValueBase* MultiElementValue::clone() const { return new MultiElementValue(*this); }

void MultiElementValue::dump(std::ostream& out, unsigned indent) const {
  out << '\n';
  const auto range = weightRange(-1);
  for (auto it = range.first; it != range.second; ++it) {
    const Element& child = **it;
    writeTabs(out, indent + 1);
    out << "key = <";
    out.write(child.key().fast_rep(), static_cast<std::streamsize>(child.key().length()));
    out << ">";
    for (const AttributePair& pair : child.attributes()) {
      out << "<" << pair.first.c_str() << ", " << pair.second.c_str() << "> ";
    }
    out << " value = ";
    child.value().dump(out, indent + 1);
    out << "\n";
  }
}

// Comparisons

bool operator==(const SingleValue& a, const SingleValue& b) {
  return compareKeys(a.value(), b.value()) == 0;
}

bool operator==(const MultiValue& a, const MultiValue& b) {
  if (a.size() != b.size()) return false;
  for (auto itA = a.begin(), itB = b.begin(); itA != a.end(); ++itA, ++itB) {
    if (!*itA || !*itB) {
      if (*itA != *itB) return false;
      continue;
    }
    if (**itA != **itB) return false;
  }
  return true;
}

bool operator==(const MultiElementValue& a, const MultiElementValue& b) {
  if (a.size() != b.size()) return false;
  if (&a == &b) return true;
  // begin() puts both lists in key order, so insertion order matters only among repeated keys:
  // k=1, k=2 differs from k=2, k=1.
  auto itB = b.begin();
  for (auto itA = a.begin(); itA != a.end(); ++itA, ++itB) {
    const Element& childA = **itA;
    const Element& childB = **itB;
    if (compareKeys(childA.key(), childB.key()) != 0) return false;
    // value() is called only when both children have one; a child without a value equals only
    // another without one.
    if (childA.hasValue() != childB.hasValue()) return false;
    if (childA.hasValue() && childA.value() != childB.value()) return false;
  }
  return true;
}

bool operator==(const ValueBase& a, const ValueBase& b) {
  if (a.type() != b.type()) return false;
  // The kinds are equal here, so the casts hold. They also pick the overload for that kind;
  // without them the comparison would call itself without end.
  switch (a.type()) {
    case ValueBase::SINGLE:
      return static_cast<const SingleValue&>(a) == static_cast<const SingleValue&>(b);
    case ValueBase::MULTI:
      return static_cast<const MultiValue&>(a) == static_cast<const MultiValue&>(b);
    case ValueBase::MULTI_ELEMENT:
      return static_cast<const MultiElementValue&>(a) == static_cast<const MultiElementValue&>(b);
  }
  return false;
}

bool operator!=(const ValueBase& a, const ValueBase& b) { return !(a == b); }
bool operator!=(const SingleValue& a, const SingleValue& b) { return !(a == b); }
bool operator!=(const MultiValue& a, const MultiValue& b) { return !(a == b); }
bool operator!=(const MultiElementValue& a, const MultiElementValue& b) { return !(a == b); }

}  // namespace SOS
