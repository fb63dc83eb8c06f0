// The root of the value tree's exceptions: callers catch SOS::SORException to
// handle a missing value, a value of the wrong kind and a missing key alike.
#pragma once

#include <exception>

#include "xml/XmlExport.h"

namespace SOS {

class XML_EXPORT SORException : public std::exception {
 public:
  ~SORException() override;
  // Empty for the base; each subclass names its failure.
  const char* what() const noexcept override;
};

}  // namespace SOS
