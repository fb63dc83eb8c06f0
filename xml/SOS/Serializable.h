// The interface of objects that turn themselves into a value tree and back
// (the study storage's ancillary components, for example).
#pragma once

#include "basekit/Base/SmartPtr.h"
#include "xml/SOS/Element.h"
#include "xml/XmlExport.h"

namespace SOS {

class XML_EXPORT Serializable {
 public:
  virtual ~Serializable();
  // Fills the object from element; true when that worked.
  virtual bool readSOS(const Element& element) = 0;
  // A new element describing the object, owned by the caller.
  virtual Calpeno::auto_ptr<Element, Calpeno::BasicDelete<Element>> writeSOS() const = 0;
};

}  // namespace SOS
