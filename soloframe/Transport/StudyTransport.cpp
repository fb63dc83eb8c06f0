#include "soloframe/Transport/StudyTransport.h"

#include <new>
#include <stdexcept>

#include "basekit/iostreams/InputZMemStream.h"
#include "xml/SOS/Element.h"
#include "xml/SOS/XmlUtils.h"

StudyTransport::~StudyTransport() = default;

void StudyTransport::SendAuditLogMessage(const ACE_CString&) {}

StudyTransport::AncillaryComponentPtr StudyTransport::ToAncillaryComponent(const unsigned char* bytes, int length) {
  if (length < 0 || (length > 0 && !bytes))
    throw std::invalid_argument("StudyTransport::ToAncillaryComponent: no stored component");
  InputZMemStream stream(bytes, static_cast<unsigned long>(length));
  SOS::Element root(ACE_CString(), -1);
  SOS::XmlUtils::streamIn(stream, root, ACE_CString());
  // A component that cannot be made leaves the pointer empty, whose use
  // raises "SmartPtr::operator->() Attempt to dereference a null pointer".
  AncillaryComponentPtr component(new (std::nothrow) StudyDoc::AncillaryComponent());
  component->readSOS(root);
  return component;
}
