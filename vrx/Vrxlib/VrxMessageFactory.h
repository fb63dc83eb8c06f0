// Vrx::VrxMessageFactory: how a transport makes a message of unknown type and
// reads or replaces any message's tagged value list without knowing its
// class. No state, no locks; the base of the HTTP message factory.
//
// Its get and set differ slightly from the message's: get turns any failure
// but UnsetValue into UnsetKey, and set appends a new field without the
// attributes.
#pragma once

#include "vrx/Vrxlib/VrxMessage.h"

namespace Vrx {

class VRX_EXPORT VrxMessageFactory {
 public:
  VrxMessageFactory() = default;
  virtual ~VrxMessageFactory();

  // A new UnknownMessage holding rawData and rawInfo, owned by the caller.
  VrxMessage* createMessage(const ACE_CString& rawData, const ACE_CString& rawInfo) const;

  SOS::MultiElementValue& getTaggedValueList(VrxMessage& message) const;
  const SOS::MultiElementValue& getTaggedValueList(const VrxMessage& message) const;
  void setTaggedValueList(VrxMessage& message, const SOS::MultiElementValue& list) const;

  const ACE_CString& get(const SOS::MultiElementValue& list, const ACE_CString& key) const;
  void set(SOS::MultiElementValue& list, const ACE_CString& key, const ACE_CString& value,
           uint32_t weight, const AttributeList& attributes = AttributeList()) const;
  void add(SOS::MultiElementValue& list, const ACE_CString& key, const ACE_CString& value,
           uint32_t weight, const AttributeList& attributes = AttributeList()) const;
  void addAttributesToTag(SOS::Element& element, const AttributeList& attributes) const;

 private:
  VrxMessageFactory(const VrxMessageFactory&);
  VrxMessageFactory& operator=(const VrxMessageFactory&);
};

}  // namespace Vrx
