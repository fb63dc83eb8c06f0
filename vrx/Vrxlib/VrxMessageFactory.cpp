/*
 * Gives transports access to a message's list without its concrete class, by forwarding to the
 * message's methods and to the shared field functions. The factory holds no data, so the calls
 * depend only on their arguments.
 */
#include "vrx/Vrxlib/VrxMessageFactory.h"

#include <memory>

#include "vrx/Vrxlib/RawMessages.h"

namespace Vrx {

VrxMessageFactory::~VrxMessageFactory() = default;
// There is no state to copy, so copying and assigning have nothing to do.
VrxMessageFactory::VrxMessageFactory(const VrxMessageFactory&) {}
VrxMessageFactory& VrxMessageFactory::operator=(const VrxMessageFactory&) { return *this; }

VrxMessage* VrxMessageFactory::createMessage(const ACE_CString& rawData,
                                             const ACE_CString& rawInfo) const {
  // The smart pointer frees the message if one of the setters throws; release() then passes
  // ownership to the caller.
  auto message = std::make_unique<UnknownMessage>();
  message->setRawMessageData(rawData);
  message->setRawMessageInfo(rawInfo);
  return message.release();
}

SOS::MultiElementValue& VrxMessageFactory::getTaggedValueList(VrxMessage& message) const {
  return message.getTaggedValueList();
}

const SOS::MultiElementValue& VrxMessageFactory::getTaggedValueList(
    const VrxMessage& message) const {
  return message.getTaggedValueList();
}

void VrxMessageFactory::setTaggedValueList(VrxMessage& message,
                                           const SOS::MultiElementValue& list) const {
  // The message's method is protected; the factory reaches it as a friend of VrxMessage.
  message.setTaggedValueList(list);
}

const ACE_CString& VrxMessageFactory::get(const SOS::MultiElementValue& list,
                                          const ACE_CString& key) const {
  try {
    return getFieldText(list, key);
  } catch (const UnsetValue&) {
    // Must stay ahead of the general handler, which would report a field without text as a missing
    // one.
    throw;
  } catch (const std::exception&) {
    throw UnsetKey(key);
  }
}

void VrxMessageFactory::set(SOS::MultiElementValue& list, const ACE_CString& key,
                            const ACE_CString& value, uint32_t weight,
                            const AttributeList& attributes) const {
  // The empty last list is what a newly appended field gets; attributes reach only a field that
  // already exists.
  replaceOrAppendField(list, key, value, weight, attributes, AttributeList());
}

void VrxMessageFactory::add(SOS::MultiElementValue& list, const ACE_CString& key,
                            const ACE_CString& value, uint32_t weight,
                            const AttributeList& attributes) const {
  appendField(list, key, value, weight, attributes);
}

void VrxMessageFactory::addAttributesToTag(SOS::Element& element,
                                           const AttributeList& attributes) const {
  for (const auto& pair : attributes) element.insertAttribute(pair);
}

}  // namespace Vrx
