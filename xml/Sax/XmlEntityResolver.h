// Resolves the external entities of a document through an entity directory:
// the entity's declared system identifier is looked up exactly, and the
// entry's input source is handed to the parser. Any other identifier is
// refused with XmlException::SystemError "XmlEntityResolver::resolveEntity:
// Invalid URI specified <id>"; an entry whose source went to the parser
// already gives no source, which the parser reports as a fatal error.
#pragma once

#include <xercesc/sax/EntityResolver.hpp>

#include "xml/XmlExport.h"

class XmlEntityDirectory;

class XML_EXPORT XmlEntityResolver : public xercesc::EntityResolver {
 public:
  // A null directory holds nothing.
  explicit XmlEntityResolver(const XmlEntityDirectory* directory);
  ~XmlEntityResolver() override;

  xercesc::InputSource* resolveEntity(const XMLCh* const publicId,
                                      const XMLCh* const systemId) override;

 private:
  const XmlEntityDirectory* directory_;
};
