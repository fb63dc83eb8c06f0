/*
 * Builds, copies and destroys the toolkit's exceptions. The derived constructors fix the type code
 * and pass context and description on to RestException, which stores them. The inner exception is
 * held by pointer and goes through CopiedException::Of whenever an exception is copied, assigned
 * or given a new inner one, so two exceptions do not share an inner object.
 */
#include "transport/RestToolkit/RestException.h"

#include "transport/RestToolkit/Internals/CopiedException.h"

namespace Tolvane {
namespace Qen {
namespace Rest {
namespace Toolkit {

RestException::RestException(ERestExceptionType type, ERestOperationalContext context, const std::string& description)
    : description_(description), context_(context), type_(type) {}

RestException::RestException(ERestOperationalContext context, const std::string& description)
    : description_(description), context_(context), type_(ExceptionGeneric) {}

// Names the std::exception base explicitly; a hand-written copy constructor would otherwise
// default-construct it.
RestException::RestException(const RestException& other)
    : std::exception(other),
      inner_(Internals::CopiedException::Of(other.inner_.get())),
      description_(other.description_),
      context_(other.context_),
      type_(other.type_) {}

RestException& RestException::operator=(const RestException& other) {
  if (this == &other) return *this;
  // The copy is made before any member changes, so if making it throws, the target is still as it
  // was.
  inner_ = Internals::CopiedException::Of(other.inner_.get());
  description_ = other.description_;
  context_ = other.context_;
  type_ = other.type_;
  return *this;
}

RestException::~RestException() = default;

const char* RestException::what() const noexcept { return description_.c_str(); }

ERestExceptionType RestException::GetExceptionType() const { return type_; }

void RestException::SetInnerException(const std::exception& inner) {
  // The new copy exists before the old inner exception is released, so the argument may be this
  // object's own inner exception.
  inner_ = Internals::CopiedException::Of(&inner);
}

NetworkException::NetworkException(ERestOperationalContext context, const std::string& description)
    : RestException(ExceptionNetwork, context, description) {}
// Defined here and not in the class, which under the Itanium C++ ABI places the vtable and type
// information in this object file.
NetworkException::~NetworkException() = default;

UnsupportedMediaTypeException::UnsupportedMediaTypeException(ERestOperationalContext context,
                                                             const std::string& description)
    : RestException(ExceptionUnsupportedMediaType, context, description) {}
UnsupportedMediaTypeException::~UnsupportedMediaTypeException() = default;

InvalidOperationOnResourceException::InvalidOperationOnResourceException(const std::string& allowedOperations,
                                                                         ERestOperationalContext context,
                                                                         const std::string& description)
    : RestException(ExceptionInvalidOperationOnResource, context, description),
      allowedOperations_(allowedOperations) {}
InvalidOperationOnResourceException::~InvalidOperationOnResourceException() = default;

}  // namespace Toolkit
}  // namespace Rest
}  // namespace Qen
}  // namespace Tolvane
