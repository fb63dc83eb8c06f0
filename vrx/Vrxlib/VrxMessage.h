// Vrx::VrxMessage: the base of every message of the older back end. A message
// is its type string, a life-critical flag and one tagged value list (an
// SOS::MultiElementValue) holding its fields: each field is an element whose
// key names it, whose weight places it in the sent document, and whose value
// is a text, a nested list, or an empty text for a null field.
//
// Concrete classes are thin typed views over the list (MessageFields.h). The
// message owns the list and everything in it; texts returned by the getters
// are references into the list, valid until that element changes.
//
// Reads may sort the list in place (a keyed lookup), so even readers of one
// message must not run on two threads at once. Failures reach callers only as
// Vrx exceptions (VrxException.h), never as the value tree's own.
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

#include "vrx/Vrxlib/VrxException.h"
#include "vrx/Vrxlib/VrxExport.h"
#include "xml/SOS/Values.h"

namespace Vrx {

class VrxMessageFactory;

// (name, value) pairs in insertion order; a name may repeat.
using AttributeList = SOS::AttributeList;
using StringList = std::vector<ACE_CString>;
// Ordered by the keys' bytes; duplicate keys kept.
using StringMap = std::multimap<ACE_CString, ACE_CString>;

class VRX_EXPORT VrxMessage {
 public:
  VrxMessage(const ACE_CString& type, bool lifeCritical);
  VrxMessage(const VrxMessage&) = default;
  VrxMessage& operator=(const VrxMessage&) = default;
  virtual ~VrxMessage();

  // Throws this object's address typed as a pointer to the concrete class, so
  // a caller holding a base pointer recovers the type by catching it.
  virtual void downcast() const = 0;
  // True for messages whose content is an already-encoded text (RawMessage).
  virtual bool encoded() const;

  const ACE_CString& getType() const { return type_; }
  bool getLifeCriticalFlag() const { return lifeCritical_; }
  // A local note, never sent.
  const ACE_CString& getErrCode() const { return errCode_; }
  void setErrCode(const ACE_CString& code) { errCode_ = code; }

  SOS::MultiElementValue& getTaggedValueList() { return list_; }
  const SOS::MultiElementValue& getTaggedValueList() const { return list_; }

  // The text of the first element of key in key order. UnsetKey when no
  // element has the key, UnsetValue when it holds no text.
  const ACE_CString& get(const ACE_CString& key) const;
  // The first element of key takes a new text holding value (its weight stays,
  // the attributes are appended to its own); without one, a new element
  // (key, weight, attributes, value) is appended.
  void set(const ACE_CString& key, const ACE_CString& value, uint32_t weight,
           const AttributeList& attributes = AttributeList());
  void set(SOS::MultiElementValue& list, const ACE_CString& key, const ACE_CString& value,
           uint32_t weight, const AttributeList& attributes = AttributeList());

  // One parameter of the transport that delivered this message (the
  // "TRANSPORTPARAMETERS" field): UnsetKey("TRANSPORTPARAMETERS") when the
  // message has none, UnsetValue when that parameter is missing.
  const ACE_CString& getTransportParameter(const ACE_CString& key) const;
  // All (key, text) parameters in key order; empty when there are none.
  // Never throws.
  AttributeList getTransportParameters() const;

  // Runs read as the list readers do: UnsetKey and UnsetValue pass, any other
  // std::exception (the value tree's) becomes UnsetValue.
  template <class Read>
  static auto convertingFailures(Read read) -> decltype(read()) {
    try {
      return read();
    } catch (const UnsetKey&) {
      throw;
    } catch (const UnsetValue&) {
      throw;
    } catch (const std::exception&) {
      throw UnsetValue();
    }
  }

 protected:
  const ACE_CString& get(const SOS::MultiElementValue& list, const ACE_CString& key) const;
  // Always appends a text element.
  void add(const ACE_CString& key, const ACE_CString& value, uint32_t weight,
           const AttributeList& attributes = AttributeList());
  void add(SOS::MultiElementValue& list, const ACE_CString& key, const ACE_CString& value,
           uint32_t weight, const AttributeList& attributes = AttributeList());
  // Appends an element with an empty text.
  void addNullValue(const ACE_CString& key, uint32_t weight,
                    const AttributeList& attributes = AttributeList());
  void addNullValue(SOS::MultiElementValue& list, const ACE_CString& key, uint32_t weight,
                    const AttributeList& attributes = AttributeList());
  // Appends a nested list element and returns the nested list.
  SOS::MultiElementValue& addGroup(const ACE_CString& key, uint32_t weight);
  // One text inside a group: inner key, value, inner weight.
  struct GroupText {
    const ACE_CString& key;
    const ACE_CString& value;
    uint32_t weight;
  };
  // Appends a group element holding one text element per item, in order.
  SOS::MultiElementValue& addGroup(const ACE_CString& key, uint32_t weight,
                                   std::initializer_list<GroupText> items);
  static void addAttributesToTag(SOS::Element& element, const AttributeList& attributes);

  // Replaces the list by copies of source's elements in source's order; the
  // message's own list leaves it as it is.
  void setTaggedValueList(const SOS::MultiElementValue& source);

  // List readers. UnsetKey(key) when no element has key; elements without the
  // right kind of value give UnsetValue (getStringList, getStringMap) or are
  // skipped (the nested readers).
  StringList getStringList(const ACE_CString& key) const;
  StringList getNestedStringList(const ACE_CString& key, const ACE_CString& subKey) const;
  AttributeList getNestedStringPairs(const SOS::MultiElementValue& list, const ACE_CString& key,
                                     const ACE_CString& firstKey,
                                     const ACE_CString& secondKey) const;
  StringMap getStringMap(const SOS::MultiElementValue& list, const ACE_CString& key,
                         const ACE_CString& itemKey, const ACE_CString& firstKey,
                         const ACE_CString& secondKey) const;

 private:
  friend class VrxMessageFactory;

  SOS::MultiElementValue list_;
  ACE_CString type_;
  bool lifeCritical_;
  ACE_CString errCode_;
};

// Shared by the message and the factory: the text of the first element of key
// in key order (UnsetKey, UnsetValue as described for VrxMessage::get).
VRX_EXPORT const ACE_CString& getFieldText(const SOS::MultiElementValue& list,
                                           const ACE_CString& key);
// The first element of key takes value as its text and gains attributes;
// without one, a new element (key, weight, newAttributes, value) is appended.
VRX_EXPORT void replaceOrAppendField(SOS::MultiElementValue& list, const ACE_CString& key,
                                     const ACE_CString& value, uint32_t weight,
                                     const AttributeList& attributes,
                                     const AttributeList& newAttributes);
// Appends (key, weight, attributes) holding value as its text.
VRX_EXPORT void appendField(SOS::MultiElementValue& list, const ACE_CString& key,
                            const ACE_CString& value, uint32_t weight,
                            const AttributeList& attributes);
// Whether element holds a nested list (as a group or a list of rows does).
VRX_EXPORT bool hasNestedList(const SOS::Element& element);

}  // namespace Vrx
