/*
 * Reads and edits the fields of a message through keyed lookups in its tagged value list. The free
 * functions hold the rules for finding, replacing and appending one field; the message's methods
 * apply them to its own list or to a nested one. The list readers go through readList, which finds
 * the range of elements with one key and hands it to a small function that collects the texts.
 * Getters turn exceptions of the value tree into UnsetKey or UnsetValue, except
 * getTransportParameters, which returns what it has.
 */
#include "vrx/Vrxlib/VrxMessage.h"

#include "vrx/Vrxlib/VrxTransport.h"

namespace Vrx {

namespace {

// A weight above 2147483647 does not fit the signed weight handed to the value tree and would
// arrive negative.
int asWeight(uint32_t weight) { return static_cast<int>(weight); }

// The text of element, or UnsetValue when it holds none.
const ACE_CString& textOf(const SOS::Element& element) {
  // hasValue() is tested first, so value() is read only when there is one; a nested list fails the
  // type test and counts as no text.
  if (!element.hasValue() || element.value().type() != SOS::ValueBase::SINGLE) throw UnsetValue();
  return element.getSingle().value();
}

// Null stands both for an element without a value and for one holding a text, so callers need a
// single test.
const SOS::MultiElementValue* nestedListOf(const SOS::Element& element) {
  return hasNestedList(element) ? &element.getMultiElement() : nullptr;
}

}  // namespace

bool hasNestedList(const SOS::Element& element) {
  return element.hasValue() && element.value().type() == SOS::ValueBase::MULTI_ELEMENT;
}

const ACE_CString& getFieldText(const SOS::MultiElementValue& list, const ACE_CString& key) {
  // UnsetKey and UnsetValue are themselves std::exceptions, so they are rethrown first; the last
  // handler would otherwise turn UnsetValue into UnsetKey. What is left for it, such as a failing
  // lookup, is reported as a missing key.
  try {
    auto first = list.begin(key);
    if (first == list.end(key)) throw UnsetKey(key);
    return textOf(**first);
  } catch (const UnsetKey&) {
    throw;
  } catch (const UnsetValue&) {
    throw;
  } catch (const std::exception&) {
    throw UnsetKey(key);
  }
}

void appendField(SOS::MultiElementValue& list, const ACE_CString& key, const ACE_CString& value,
                 uint32_t weight, const AttributeList& attributes) {
  SOS::Element& element = list.addElement(key, AttributeList(), asWeight(weight));
  for (const auto& pair : attributes) element.insertAttribute(pair);
  element.addSingle().set(value.c_str(), static_cast<unsigned>(value.length()));
}

void replaceOrAppendField(SOS::MultiElementValue& list, const ACE_CString& key,
                          const ACE_CString& value, uint32_t weight,
                          const AttributeList& attributes, const AttributeList& newAttributes) {
  try {
    auto first = list.begin(key);
    if (first != list.end(key)) {
      // Only the first match changes; later elements with the same key keep their texts. weight
      // and newAttributes go unused on this path.
      SOS::Element& element = **first;
      element.addSingle().set(value.c_str(), static_cast<unsigned>(value.length()));
      for (const auto& pair : attributes) element.insertAttribute(pair);
      return;
    }
  } catch (const std::exception&) {
    // The lookup failed: fall back to appending.
  }
  appendField(list, key, value, weight, newAttributes);
}

VrxMessage::VrxMessage(const ACE_CString& type, bool lifeCritical)
    : type_(type), lifeCritical_(lifeCritical) {}

VrxMessage::~VrxMessage() = default;

bool VrxMessage::encoded() const { return false; }

const ACE_CString& VrxMessage::get(const ACE_CString& key) const { return get(list_, key); }

const ACE_CString& VrxMessage::get(const SOS::MultiElementValue& list,
                                   const ACE_CString& key) const {
  return getFieldText(list, key);
}

void VrxMessage::set(const ACE_CString& key, const ACE_CString& value, uint32_t weight,
                     const AttributeList& attributes) {
  set(list_, key, value, weight, attributes);
}

void VrxMessage::set(SOS::MultiElementValue& list, const ACE_CString& key,
                     const ACE_CString& value, uint32_t weight, const AttributeList& attributes) {
  // The same attributes serve both cases, so a newly appended field carries them too, unlike with
  // VrxMessageFactory::set.
  replaceOrAppendField(list, key, value, weight, attributes, attributes);
}

void VrxMessage::add(const ACE_CString& key, const ACE_CString& value, uint32_t weight,
                     const AttributeList& attributes) {
  // There is no lookup: two calls with one key leave two elements, which getStringList reads back
  // as two texts.
  appendField(list_, key, value, weight, attributes);
}

void VrxMessage::add(SOS::MultiElementValue& list, const ACE_CString& key,
                     const ACE_CString& value, uint32_t weight, const AttributeList& attributes) {
  appendField(list, key, value, weight, attributes);
}

void VrxMessage::addNullValue(const ACE_CString& key, uint32_t weight,
                              const AttributeList& attributes) {
  addNullValue(list_, key, weight, attributes);
}

void VrxMessage::addNullValue(SOS::MultiElementValue& list, const ACE_CString& key,
                              uint32_t weight, const AttributeList& attributes) {
  // The text is created but left empty, so get on this key returns an empty text and does not
  // raise UnsetValue.
  list.addSingle(key, attributes, asWeight(weight));
}

SOS::MultiElementValue& VrxMessage::addGroup(const ACE_CString& key, uint32_t weight) {
  // The returned reference points into this message's list and ends with the element, for example
  // when setTaggedValueList clears the list.
  return list_.addMultiElement(key, AttributeList(), asWeight(weight));
}

SOS::MultiElementValue& VrxMessage::addGroup(const ACE_CString& key, uint32_t weight,
                                             std::initializer_list<GroupText> items) {
  // GroupText holds references, so the keys and values must live until this call returns. With no
  // items the empty group is still appended.
  SOS::MultiElementValue& group = addGroup(key, weight);
  for (const GroupText& item : items)
    appendField(group, item.key, item.value, item.weight, AttributeList());
  return group;
}

void VrxMessage::addAttributesToTag(SOS::Element& element, const AttributeList& attributes) {
  for (const auto& pair : attributes) element.insertAttribute(pair);
}

void VrxMessage::setTaggedValueList(const SOS::MultiElementValue& source) {
  // Without this test, clear() would empty the source before it is copied. For the same reason
  // source must not be a list nested inside this message.
  if (&source == &list_) return;
  list_.clear();
  // The walk without sorting keeps the elements in the order source has at this moment.
  for (auto it = source.beginNoSort(); it != source.endNoSort(); ++it) list_.addElement(**it);
}

const ACE_CString& VrxMessage::getTransportParameter(const ACE_CString& key) const {
  const ACE_CString& fieldKey = VrxTransport::TRANSPORTPARAMETERS;
  try {
    auto field = list_.begin(fieldKey);
    if (field == list_.end(fieldKey)) throw UnsetKey(fieldKey);
    const SOS::MultiElementValue* parameters = nestedListOf(**field);
    if (!parameters) throw UnsetValue();
    auto parameter = parameters->begin(key);
    // A missing parameter raises UnsetValue, not UnsetKey, so a caller can tell it from a message
    // without any transport parameters.
    if (parameter == parameters->end(key)) throw UnsetValue();
    return textOf(**parameter);
  } catch (const UnsetKey&) {
    throw;
  } catch (const UnsetValue&) {
    throw;
  } catch (const std::exception& e) {
    // This UnsetKey carries the text of the failure in place of a key, so getKey() does not name a
    // field here.
    throw UnsetKey(e.what());
  }
}

AttributeList VrxMessage::getTransportParameters() const {
  AttributeList result;
  try {
    const ACE_CString& fieldKey = VrxTransport::TRANSPORTPARAMETERS;
    auto field = list_.begin(fieldKey);
    if (field == list_.end(fieldKey)) return result;
    const SOS::MultiElementValue* parameters = nestedListOf(**field);
    if (!parameters) return result;
    for (auto it = parameters->begin(); it != parameters->end(); ++it) {
      const SOS::Element& element = **it;
      // Skipped by hand because textOf would throw into the handler below and lose the parameters
      // that follow.
      if (!element.hasValue() || element.value().type() != SOS::ValueBase::SINGLE) continue;
      result.emplace_back(element.key(), element.getSingle().value());
    }
  } catch (const std::exception&) {
    // What was collected so far stands.
  }
  return result;
}

namespace {

// Runs read and converts what it raises the way the list readers do.
template <class Read>
auto readList(const ACE_CString& key, const SOS::MultiElementValue& list, Read read) {
  // Lookup and read both run inside the conversion, so a value tree exception from either becomes
  // UnsetValue, where getFieldText would give UnsetKey.
  return VrxMessage::convertingFailures([&] {
    auto first = list.begin(key);
    auto last = list.end(key);
    if (first == last) throw UnsetKey(key);
    return read(first, last);
  });
}

}  // namespace

StringList VrxMessage::getStringList(const ACE_CString& key) const {
  return readList(key, list_, [](auto first, auto last) {
    StringList texts;
    // One element without a text ends the whole read with UnsetValue, and the texts gathered
    // before it are dropped.
    for (; first != last; ++first) texts.push_back(textOf(**first));
    return texts;
  });
}

StringList VrxMessage::getNestedStringList(const ACE_CString& key,
                                           const ACE_CString& subKey) const {
  // Elements that are not nested lists are skipped, so the result can be empty although key
  // exists. A nested list lacking subKey is not skipped: its UnsetKey(subKey) ends the read.
  return readList(key, list_, [&](auto first, auto last) {
    StringList texts;
    for (; first != last; ++first)
      if (const SOS::MultiElementValue* nested = nestedListOf(**first))
        texts.push_back(get(*nested, subKey));
    return texts;
  });
}

AttributeList VrxMessage::getNestedStringPairs(const SOS::MultiElementValue& list,
                                               const ACE_CString& key,
                                               const ACE_CString& firstKey,
                                               const ACE_CString& secondKey) const {
  return readList(key, list, [&](auto first, auto last) {
    AttributeList pairs;
    for (; first != last; ++first)
      if (const SOS::MultiElementValue* nested = nestedListOf(**first)) {
        // Read in a statement of its own so that, when both texts are missing, the UnsetKey names
        // firstKey; the evaluation order of two function arguments would not settle that.
        const ACE_CString& firstText = get(*nested, firstKey);
        pairs.emplace_back(firstText, get(*nested, secondKey));
      }
    return pairs;
  });
}

StringMap VrxMessage::getStringMap(const SOS::MultiElementValue& list, const ACE_CString& key,
                                   const ACE_CString& itemKey, const ACE_CString& firstKey,
                                   const ACE_CString& secondKey) const {
  return readList(key, list, [&](auto first, auto last) {
    StringMap map;
    for (; first != last; ++first) {
      // Outer elements are not tested first: one that holds no nested list ends the read with
      // UnsetValue, while an unsuitable inner item is skipped.
      const SOS::MultiElementValue& nested = (*first)->getMultiElement();
      for (auto item = nested.begin(itemKey); item != nested.end(itemKey); ++item)
        if (const SOS::MultiElementValue* fields = nestedListOf(**item)) {
          const ACE_CString& firstText = get(*fields, firstKey);
          // Repeated first texts are all kept: rows (A, 1) and (A, 2) give two entries under A.
          map.emplace(firstText, get(*fields, secondKey));
        }
    }
    return map;
  });
}

}  // namespace Vrx
