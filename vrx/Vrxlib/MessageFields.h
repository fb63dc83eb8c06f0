// The frame every message class of the catalogue shares: a field is a key
// constant (text) and a weight constant, and one of five accessor families
// reads and writes it through the VrxMessage operations.
//
//   text field      setter = set(key, value, weight), getter = get(key)
//   repeated text   adder  = add(key, value, weight), getter = getStringList(key)
//   group           adder appends a nested list (group key, group weight) and
//                   one text per argument inside it; readers getNestedStringList
//                   and getNestedStringPairs
//   attribute row   adder = addNullValue(key, weight, attributes)
//   typed field     a text field written and read through a text form of
//                   CatalogueText.h
//
// The macros below only spell these families out; each class lists its
// fields with them in the order of its table.
#pragma once

#include <ace/SString.h>

#include <cstdint>

#include "vrx/Vrxlib/CatalogueText.h"
#include "vrx/Vrxlib/VrxMessage.h"

// A field's key and weight constants.
#define VRX_FIELD(NAME, KEY, WEIGHTNAME, WEIGHT) \
  static inline const ACE_CString NAME{KEY};     \
  static constexpr uint32_t WEIGHTNAME = WEIGHT;

// A text field: getter and setter.
#define VRX_TEXT_ACCESSORS(GETTER, SETTER, NAME, WEIGHTNAME)       \
  const ACE_CString& GETTER() const { return get(NAME); }          \
  void SETTER(const ACE_CString& value) { set(NAME, value, WEIGHTNAME); }

// A repeated text: adder and list getter.
#define VRX_REPEATED_ACCESSORS(GETTER, ADDER, NAME, WEIGHTNAME) \
  Vrx::StringList GETTER() const { return getStringList(NAME); } \
  void ADDER(const ACE_CString& value) { add(NAME, value, WEIGHTNAME); }

// A one-value group: adder and reader of the inner texts.
#define VRX_GROUP1_ACCESSORS(GETTER, ADDER, GROUP, GROUPWEIGHT, INNER, INNERWEIGHT) \
  Vrx::StringList GETTER() const { return getNestedStringList(GROUP, INNER); }       \
  void ADDER(const ACE_CString& value) { addGroup(GROUP, GROUPWEIGHT, {{INNER, value, INNERWEIGHT}}); }

// A two-value group: adder (first, second) and reader of the pairs.
#define VRX_GROUP2_ACCESSORS(GETTER, ADDER, GROUP, GROUPWEIGHT, FIRST, FIRSTWEIGHT, SECOND,   \
                             SECONDWEIGHT)                                                     \
  Vrx::AttributeList GETTER() const {                                                          \
    return getNestedStringPairs(getTaggedValueList(), GROUP, FIRST, SECOND);                   \
  }                                                                                            \
  void ADDER(const ACE_CString& first, const ACE_CString& second) {                            \
    addGroup(GROUP, GROUPWEIGHT, {{FIRST, first, FIRSTWEIGHT}, {SECOND, second, SECONDWEIGHT}}); \
  }

// The usual frame: the type string, constructor, destructor and downcast.
#define VRX_MESSAGE_FRAME(CLASS, TYPE, LIFECRITICAL)          \
 public:                                                       \
  static inline const ACE_CString MYMESSAGETYPE{TYPE};        \
  CLASS() : Vrx::VrxMessage(MYMESSAGETYPE, LIFECRITICAL) {}   \
  ~CLASS() override;                                           \
  void downcast() const override { throw this; }
