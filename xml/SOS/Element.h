// SOS::Element: one node of the value tree. A node has a text key, a weight
// that orders it among its siblings (-1 when not given), (name, value)
// attribute pairs in insertion order and at most one value, which it owns.
//
// The element's value is a SingleValue, a MultiValue or a MultiElementValue
// (xml/SOS/Values.h). The getters of a kind throw NoValueSetEx when the
// element has no value and InvalidValueTypeEx when it holds another kind; the
// element is unchanged then. Replacing a value deletes the old one.
#pragma once

#include <ace/SString.h>

#include <cstddef>
#include <memory>
#include <new>
#include <sstream>

#include "xml/SOS/NodeBatch.h"
#include "xml/SOS/Values.h"
#include "xml/XmlExport.h"

namespace SOS {

class XML_EXPORT Element {
 public:
  class XML_EXPORT NoValueSetEx : public SORException {
   public:
    ~NoValueSetEx() override;
    // "SOS::Element: the element does not have a value."
    const char* what() const noexcept override;
  };

  class XML_EXPORT InvalidValueTypeEx : public SORException {
   public:
    ~InvalidValueTypeEx() override;
    // "SOS::Element: invalid value type."
    const char* what() const noexcept override;
  };

  explicit Element(const ACE_CString& key = ACE_CString(), int weight = -1);
  // The key is the first length characters of key.
  Element(int length, const char* key, int weight = -1);
  // An element holding text as its single value.
  Element(const ACE_CString& key, const ACE_CString& text, int weight = -1);
  // Deep copies: key, weight, attributes and a clone of the value.
  Element(const Element& other);
  Element& operator=(const Element& other);
  ~Element();
  Element* clone() const;
  // A new element keyed by the first length bytes of key, the key kept in
  // the same allocation as the element (one allocation instead of two).
  // Setting a longer key later allocates as usual.
  static Element* create(const char* key, std::size_t length, int weight = -1);

  // Nodes take their memory through NodeBatch (from a batch's block while
  // one lives on the thread).
  static void* operator new(std::size_t size) { return NodeBatch::Allocate(size); }
  static void operator delete(void* memory) noexcept { NodeBatch::Release(memory); }

  const ACE_CString& key() const { return key_; }
  void key(const ACE_CString& key) { key_ = key; }
  int weight() const { return weight_; }
  void weight(int weight) { weight_ = weight; }

  bool hasValue() const { return value_ != nullptr; }
  const ValueBase& value() const;
  // Stores a clone of value in place of the current one; returns the clone.
  ValueBase& value(const ValueBase& value);
  // A new empty value of that kind in place of the current one.
  SingleValue& addSingle();
  // A new single value holding the first length bytes of text
  // (SingleValue::create).
  SingleValue& addSingle(const char* text, unsigned length);
  MultiValue& addMulti();
  MultiElementValue& addMultiElement();
  SingleValue& getSingle();
  const SingleValue& getSingle() const;
  MultiValue& getMulti();
  const MultiValue& getMulti() const;
  MultiElementValue& getMultiElement();
  const MultiElementValue& getMultiElement() const;
  // Deletes the value.
  void clear();

  // Appends a pair; a pair of the same name already there stays.
  void insertAttribute(const ACE_CString& name, const ACE_CString& value);
  void insertAttribute(const AttributePair& pair);
  // The pairs become a copy of attributes.
  void insertAttributes(const AttributeList& attributes);
  // The value of the first pair of that name (found = true), else a shared
  // empty text (found = false).
  const ACE_CString& getAttributeValue(const ACE_CString& name, bool& found) const;
  // Removes the first pair of that name, if any.
  void eraseAttribute(const ACE_CString& name);
  void clearAttributes();
  // An empty list when the element never had attributes.
  const AttributeList& attributes() const;
  AttributeList::const_iterator attributeBegin() const { return attributes().begin(); }
  AttributeList::const_iterator attributeEnd() const { return attributes().end(); }
  size_t attributeSize() const { return attributes_ ? attributes_->size() : 0; }

 private:
  friend struct ValueTeardown;
  friend class MultiElementValue;
  void setValue(ValueBase* value);
  // Whether deleting the value recurses no deeper than one list (null, a
  // text or a plain list), so that it need not go through ValueTeardown.
  static bool isShallow(const ValueBase* value);
  // Room for a key of bytes bytes right behind the object (create()).
  struct KeyRoom {
    std::size_t bytes;
  };
  static void* operator new(std::size_t size, KeyRoom room) { return NodeBatch::Allocate(size + room.bytes); }
  static void operator delete(void* memory, KeyRoom) noexcept { NodeBatch::Release(memory); }
  // An element made by create: its key is copied into the room behind it.
  Element(const char* key, std::size_t length, int weight, KeyRoom);

  ACE_CString key_;
  int weight_;
  // How many element lists hold this node besides its first (see
  // MultiElementValue::share); never copied.
  mutable unsigned shares_ = 0;
  // Allocated when the first pair is added or copied in.
  std::unique_ptr<AttributeList> attributes_;
  ValueBase* value_;
};

// Reads one line of at most 10,239 characters into text; the line feed that
// ends it stays in the stream.
XML_EXPORT std::istream& operator>>(std::istream& in, ACE_CString& text);

// Reads the single value of the child with that key into out through T's
// stream extraction and returns true, whether or not the extraction read
// anything. A child without a value sets out to T() and returns true. A
// missing key or a value that is not a single value returns false and leaves
// out alone.
template <class T>
bool GetSingleValueFromMultiElement(const MultiElementValue& list, const ACE_CString& key, T& out) {
  try {
    const Element& child = list.getElement(key);
    if (!child.hasValue()) {
      out = T();
      return true;
    }
    std::istringstream text(std::string(child.getSingle().value().c_str(),
                                         child.getSingle().value().length()));
    text >> out;
    return true;
  } catch (const SORException&) {
    return false;
  }
}

}  // namespace SOS
