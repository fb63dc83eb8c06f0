/*
 * Narrows the system identifier to OEM text and fetches the entry of that name; the public
 * identifier plays no part.
 */
#include "xml/Sax/XmlEntityResolver.h"

#include "xml/Base/XmlException.h"
#include "xml/Sax/Internals/SaxText.h"
#include "xml/Sax/XmlEntityDirectory.h"
#include "xml/Sax/XmlInputSource.h"

XmlEntityResolver::XmlEntityResolver(const XmlEntityDirectory* directory) : directory_(directory) {}

XmlEntityResolver::~XmlEntityResolver() = default;

xercesc::InputSource* XmlEntityResolver::resolveEntity(const XMLCh* const, const XMLCh* const systemId) {
  const ACE_CString name = SaxNarrow(systemId);
  XmlInputSource* source = directory_ ? directory_->entry(name) : nullptr;
  if (!source)
    throw XmlException::SystemError("XmlEntityResolver::resolveEntity: Invalid URI specified " + name);
  // The parser deletes the source it gets here, but the bytes still come from the entry's stream,
  // which must outlive the parse.
  return source->OrphanSource();
}
