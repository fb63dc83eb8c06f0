// The values of the SOS value tree: a single text (SingleValue), an ordered
// list of values of any kind (MultiValue) and a list of child elements
// (MultiElementValue) that is walked in insertion, key or weight order.
//
// Every value owns what it holds; clone() makes a deep copy owned by the
// caller. The tree converts no character set: texts are bytes.
//
// An element list sorts its children lazily, in place, on the first keyed or
// weighted access, and remembers the order it is in until its set of children
// changes. The const accessors sort too, so even readers of one tree on
// several threads must be serialised by the caller.
//
// Key order compares keys as unsigned bytes, a prefix before the longer key.
// Weight order is smaller weight first, equal weights by key. Both sorts are
// stable: children that compare equal keep the order they were in, so
// repeated keys read back in insertion order and equal weights never swap
// places on the wire.
//
// Element lists can share children (MultiElementValue::share): a shared child
// is one node held by several lists, read through every one of them and
// deleted with the last. A list copies its shared children before it gives
// mutable access to any child (the non-const iterators and getElement), so a
// change through one list never shows in another; const access reads the
// shared node. A caller must not change a child it reached through const
// access (a const_iterator still yields Element*): it may be shared.
#pragma once

#include <ace/SString.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <new>
#include <utility>
#include <vector>

#include "xml/SOS/NodeBatch.h"
#include "xml/SOS/SORException.h"
#include "xml/XmlExport.h"

namespace SOS {

class Element;
class SingleValue;
class MultiValue;
class MultiElementValue;
class SORXmlBaseBuilder;
struct ValueTeardown;

// An element's attributes: (name, value) pairs in insertion order; a name may
// appear more than once.
using AttributePair = std::pair<ACE_CString, ACE_CString>;
using AttributeList = std::vector<AttributePair>;

class XML_EXPORT ValueBase {
 public:
  enum Type { SINGLE = 0, MULTI = 1, MULTI_ELEMENT = 2 };

  // 1 for a single value, the item count of a list, the child count of an
  // element list.
  virtual int size() const = 0;
  virtual Type type() const = 0;
  // The value as text; empty for an element list.
  virtual ACE_CString valueAsString() const;
  virtual ~ValueBase();
  virtual ValueBase* clone() const = 0;
  // A readable rendering for logs and debugging.
  virtual void dump(std::ostream& out, unsigned indent) const = 0;

  // Values take their memory through NodeBatch, as elements do.
  static void* operator new(std::size_t size) { return NodeBatch::Allocate(size); }
  static void operator delete(void* memory) noexcept { NodeBatch::Release(memory); }

 protected:
  ValueBase() = default;
  ValueBase(const ValueBase&) = default;
  ValueBase& operator=(const ValueBase&) = default;
};

class XML_EXPORT SingleValue : public ValueBase {
 public:
  SingleValue() = default;
  // A new value holding the first length bytes of text, kept in the same
  // allocation as the value: a document reader makes one allocation per
  // value instead of two. Setting a longer text later allocates as usual.
  static SingleValue* create(const char* text, unsigned length);

  static void* operator new(std::size_t size) { return NodeBatch::Allocate(size); }
  static void operator delete(void* memory) noexcept { NodeBatch::Release(memory); }

  const ACE_CString& value() const { return text_; }
  void set(const char* text);
  // The first length bytes of buffer.
  void set(const char* buffer, unsigned length);

  int size() const override { return 1; }
  Type type() const override { return SINGLE; }
  ACE_CString valueAsString() const override { return text_; }
  ValueBase* clone() const override;
  void dump(std::ostream& out, unsigned indent) const override;

 protected:
  // For the tree's own readers.
  void assign(const ACE_CString& text) { text_ = text; }
  void assign(ACE_CString& text) { text_ = text; }
  void assign(const char* text) { text_ = text; }
  void assign(char* text) { text_ = text; }

 private:
  friend class Element;
  friend class MultiValue;
  friend class MultiElementValue;
  friend class SORXmlBaseBuilder;

  // Room for a text of bytes bytes right behind the object (create()).
  struct TextRoom {
    std::size_t bytes;
  };
  static void* operator new(std::size_t size, TextRoom room) { return NodeBatch::Allocate(size + room.bytes); }
  static void operator delete(void* memory, TextRoom) noexcept { NodeBatch::Release(memory); }

  ACE_CString text_;
};

class XML_EXPORT MultiValue : public ValueBase {
 public:
  using Items = std::vector<ValueBase*, NodeAllocator<ValueBase*>>;
  using iterator = Items::iterator;
  using const_iterator = Items::const_iterator;

  MultiValue();
  // Deep copies.
  MultiValue(const MultiValue& other);
  MultiValue& operator=(const MultiValue& other);
  ~MultiValue() override;

  // Appends a clone of value and returns the clone.
  ValueBase& addValue(const ValueBase& value);
  // Appends value and takes it over (null is ignored).
  void addValue(ValueBase* value);
  SingleValue& addSingle();
  // A new item holding the first length bytes of text (SingleValue::create).
  SingleValue& addSingle(const char* text, unsigned length);
  MultiValue& addMulti();
  MultiElementValue& addMultiElement();
  MultiElementValue& addMultiElement(const MultiElementValue& value);

  iterator begin() { return values_.begin(); }
  iterator end() { return values_.end(); }
  const_iterator begin() const { return values_.begin(); }
  const_iterator end() const { return values_.end(); }

  // Deletes that item; returns the iterator to the next.
  iterator erase(iterator position);
  void clear();

  int size() const override { return static_cast<int>(values_.size()); }
  Type type() const override { return MULTI; }
  // The items' texts joined by one blank (an element list gives "").
  ACE_CString valueAsString() const override;
  ValueBase* clone() const override;
  void dump(std::ostream& out, unsigned indent) const override;

 private:
  friend struct ValueTeardown;
  Items values_;
};

class XML_EXPORT MultiElementValue : public ValueBase {
 public:
  using Children = std::vector<Element*, NodeAllocator<Element*>>;
  using iterator = Children::iterator;
  using const_iterator = Children::const_iterator;

  class XML_EXPORT KeyNotFoundEx : public SORException {
   public:
    // "key <key> not found."
    explicit KeyNotFoundEx(const ACE_CString& key);
    ~KeyNotFoundEx() override;
    const char* what() const noexcept override;

   private:
    ACE_CString message_;
  };

  MultiElementValue();
  // Deep copies; the copy takes the source's sort state.
  MultiElementValue(const MultiElementValue& other);
  MultiElementValue& operator=(const MultiElementValue& other);
  ~MultiElementValue() override;

  // Every adder appends at the end of the stored order and makes the list
  // unsorted. References returned stay valid until that child is removed, or,
  // for a shared child reached through const access, until the list copies
  // its shared children.
  void addElement(Element* element);  // takes it over (null is ignored)
  Element& addElement(const Element& element);  // a deep copy
  Element& addElement(const ACE_CString& key, const AttributeList& attributes, int weight);
  // A new child (key, attributes, weight) holding a clone of value; returns
  // the clone.
  ValueBase& addValue(const ACE_CString& key, const ValueBase& value,
                      const AttributeList& attributes, int weight);
  SingleValue& addSingle(const ACE_CString& key, const AttributeList& attributes, int weight);
  MultiValue& addMulti(const ACE_CString& key, const AttributeList& attributes, int weight);
  MultiElementValue& addMultiElement(const ACE_CString& key, const AttributeList& attributes,
                                     int weight);

  // All children in key order.
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  // The children with exactly that key, in key order.
  iterator begin(const ACE_CString& key);
  iterator end(const ACE_CString& key);
  const_iterator begin(const ACE_CString& key) const;
  const_iterator end(const ACE_CString& key) const;
  // Weight -1: all children in weight order; otherwise the children with
  // exactly that weight.
  iterator beginW(int weight);
  iterator endW(int weight);
  const_iterator beginW(int weight) const;
  const_iterator endW(int weight) const;
  // The stored order as it stands (insertion order until a sorted access).
  iterator beginNoSort() {
    ownChildren();
    return elements_.begin();
  }
  iterator endNoSort() {
    ownChildren();
    return elements_.end();
  }
  const_iterator beginNoSort() const { return elements_.begin(); }
  const_iterator endNoSort() const { return elements_.end(); }

  // The first child of that key; KeyNotFoundEx when there is none.
  Element& getElement(const ACE_CString& key);
  const Element& getElement(const ACE_CString& key) const;
  bool has(const ACE_CString& key) const;

  iterator erase(iterator position);
  // Deletes every child of that key; returns where they stood.
  iterator erase(const ACE_CString& key);
  // erase(key), then a deep copy of element appended.
  Element& replace(const ACE_CString& key, const Element& element);
  // Appends deep copies of the range; existing children stay.
  void assign(const_iterator first, const_iterator last);
  // Appends the range's children themselves, a range of source's children:
  // both lists then hold the same nodes, each list copying them before it
  // first gives mutable access to its children. Existing children stay.
  void share(const MultiElementValue& source, const_iterator first, const_iterator last);
  // Deletes every child; the sort state is left as it was.
  void clear();

  int size() const override { return static_cast<int>(elements_.size()); }
  Type type() const override { return MULTI_ELEMENT; }
  ValueBase* clone() const override;
  void dump(std::ostream& out, unsigned indent) const override;

 private:
  enum SortState { UNSORTED = 0, BY_KEY = 1, BY_WEIGHT = 2 };
  void sortByKey() const;
  void sortByWeight() const;
  std::pair<iterator, iterator> keyRange(const ACE_CString& key) const;
  std::pair<iterator, iterator> weightRange(int weight) const;
  void deleteAll();
  // Before mutable access: every shared child replaced by a copy of its own.
  void ownChildren() {
    if (sharing_) copySharedChildren();
  }
  void copySharedChildren();
  // Deletes a child, or lets go of a shared one.
  static void release(Element* child);
  friend struct ValueTeardown;

  // Sorted in place also under const access.
  mutable Children elements_;
  mutable SortState sortState_;
  // Some children may be shared with another list (set on both lists).
  mutable bool sharing_;
};

// Same kind and equal by the kind's rule: texts byte for byte; lists item by
// item in order; element lists child by child in key order, comparing keys
// and values (weights and attributes are not compared).
XML_EXPORT bool operator==(const ValueBase& a, const ValueBase& b);
XML_EXPORT bool operator!=(const ValueBase& a, const ValueBase& b);
XML_EXPORT bool operator==(const SingleValue& a, const SingleValue& b);
XML_EXPORT bool operator!=(const SingleValue& a, const SingleValue& b);
XML_EXPORT bool operator==(const MultiValue& a, const MultiValue& b);
XML_EXPORT bool operator!=(const MultiValue& a, const MultiValue& b);
XML_EXPORT bool operator==(const MultiElementValue& a, const MultiElementValue& b);
XML_EXPORT bool operator!=(const MultiElementValue& a, const MultiElementValue& b);

}  // namespace SOS

// The element class completes the picture for everyone who includes the values.
#include "xml/SOS/Element.h"
