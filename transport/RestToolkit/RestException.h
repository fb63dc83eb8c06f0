// The REST exception family, for the toolkit's clients to throw and catch
// (the accessor itself reports through RestStatus and throws none of them).
// Every class derives directly from RestException; what() is the
// description. An exception owns a copy of its inner exception.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "transport/RestToolkit/RestStatus.h"

namespace Tolvane {
namespace Qen {
namespace Rest {
namespace Toolkit {

// Numbered on their own, not as ERestStatusType.
enum ERestExceptionType : int32_t {
  ExceptionGeneric = 0,
  ExceptionNetwork = 1,
  ExceptionResourceNotFound = 2,
  ExceptionUnsupportedMediaType = 3,
  // The value 4 is a time-out here but StatusNotModified, inside the success range, in
  // ERestStatusType. A cast between the two enums would turn this failure into a success.
  ExceptionOperationTimedOut = 4,
  ExceptionInternalServerError = 5,
  ExceptionPreconditionFailed = 6,
  ExceptionNotModified = 7,
  ExceptionBadRequest = 8,
  ExceptionResourceMovedPermanently = 9,
  ExceptionResourceConflict = 10,
  ExceptionUnexpectedTransportProtocolStatus = 11,
  ExceptionAuthorization = 12,
  ExceptionInvalidUri = 13,
  ExceptionOperationNotAllowed = 14,
  ExceptionSerialization = 15,
  ExceptionDeserialization = 16,
  ExceptionInvalidOperationOnResource = 17,
};

// Base of the family and a concrete exception itself. The type code is set at construction and has
// no setter; only assignment changes it. Copying a derived exception into a plain RestException,
// as catching by value does, drops the derived fields but keeps the code: a NetworkException
// copied that way still reports ExceptionNetwork, while its problem type is gone. Catch by
// reference to keep everything.
class REST_TOOLKIT_EXPORT RestException : public std::exception {
 public:
  RestException(ERestExceptionType type, ERestOperationalContext context, const std::string& description);
  // With both defaults this is also the default constructor. The type is ExceptionGeneric, since
  // no code is passed.
  explicit RestException(ERestOperationalContext context = ContextUnspecified,
                         const std::string& description = std::string());
  RestException(const RestException& other);
  RestException& operator=(const RestException& other);
  ~RestException() override;

  // The pointer leads into description_, so it holds only until SetDescription, an assignment or
  // the end of the object.
  const char* what() const noexcept override;
  virtual ERestExceptionType GetExceptionType() const;

  void SetDescription(const std::string& description) { description_ = description; }
  const std::string& GetDescription() const { return description_; }
  void SetOperationalContext(ERestOperationalContext context) { context_ = context; }
  ERestOperationalContext GetOperationalContext() const { return context_; }
  // Stores a copy, so the argument may go out of scope as soon as the call returns. An earlier
  // inner exception is replaced.
  void SetInnerException(const std::exception& inner);
  // Null until an inner exception is set. The object keeps ownership, and the next
  // SetInnerException or assignment ends the pointer's validity.
  const std::exception* GetInnerException() const { return inner_.get(); }

 private:
  // A unique_ptr cannot be copied, so the compiler would delete the implicit copy operations. That
  // is why this class writes its own, and the defaulted ones of the derived classes work by
  // calling them.
  std::unique_ptr<std::exception> inner_;
  std::string description_;
  ERestOperationalContext context_;
  ERestExceptionType type_;
};

// A member of the family with nothing of its own but its type.
#define REST_TOOLKIT_EXCEPTION(NAME, TYPE)                                                              \
  class REST_TOOLKIT_EXPORT NAME : public RestException {                                               \
   public:                                                                                              \
    explicit NAME(ERestOperationalContext context = ContextUnspecified,                                 \
                  const std::string& description = std::string())                                      \
        : RestException(TYPE, context, description) {}                                                  \
    NAME(const NAME& other) = default;                                                                  \
    NAME& operator=(const NAME& other) = default;                                                       \
    ~NAME() override = default;                                                                         \
  };

// Fourteen classes that differ in name and code alone. Codes 1, 3 and 17 are missing from this
// list because their classes, written out below, carry a field of their own. A new code without
// extra data needs an enum value and one line here, above the #undef.
REST_TOOLKIT_EXCEPTION(ResourceNotFoundException, ExceptionResourceNotFound)
REST_TOOLKIT_EXCEPTION(OperationTimedOutException, ExceptionOperationTimedOut)
REST_TOOLKIT_EXCEPTION(InternalServerErrorException, ExceptionInternalServerError)
REST_TOOLKIT_EXCEPTION(PreconditionFailedException, ExceptionPreconditionFailed)
REST_TOOLKIT_EXCEPTION(NotModifiedException, ExceptionNotModified)
REST_TOOLKIT_EXCEPTION(BadRequestException, ExceptionBadRequest)
REST_TOOLKIT_EXCEPTION(ResourceMovedPermanentlyException, ExceptionResourceMovedPermanently)
REST_TOOLKIT_EXCEPTION(ResourceConflictException, ExceptionResourceConflict)
REST_TOOLKIT_EXCEPTION(UnexpectedTransportProtocolStatusException, ExceptionUnexpectedTransportProtocolStatus)
REST_TOOLKIT_EXCEPTION(AuthorizationException, ExceptionAuthorization)
REST_TOOLKIT_EXCEPTION(InvalidUriException, ExceptionInvalidUri)
REST_TOOLKIT_EXCEPTION(OperationNotAllowedException, ExceptionOperationNotAllowed)
REST_TOOLKIT_EXCEPTION(SerializationException, ExceptionSerialization)
REST_TOOLKIT_EXCEPTION(DeserializationException, ExceptionDeserialization)

#undef REST_TOOLKIT_EXCEPTION

class REST_TOOLKIT_EXPORT NetworkException : public RestException {
 public:
  // Only the first kind is named; nothing in the system sets another.
  enum ENetworkProblemType : int32_t { NetworkProblemGeneric = 1 };

  explicit NetworkException(ERestOperationalContext context = ContextUnspecified,
                            const std::string& description = std::string());
  // The defaulted copy goes through RestException's copy constructor, so the inner exception is
  // duplicated and not shared.
  NetworkException(const NetworkException& other) = default;
  NetworkException& operator=(const NetworkException& other) = default;
  ~NetworkException() override;

  void SetNetworkProblemType(ENetworkProblemType type) { problemType_ = type; }
  ENetworkProblemType GetNetworkProblemType() const { return problemType_; }

 private:
  // Has a value from the start, so the getter is valid even when no problem type was set.
  ENetworkProblemType problemType_ = NetworkProblemGeneric;
};

// Carries the representations the other side would accept, as a list with one entry each. The
// constructor leaves the list empty; whoever throws fills it afterwards with the setter.
class REST_TOOLKIT_EXPORT UnsupportedMediaTypeException : public RestException {
 public:
  explicit UnsupportedMediaTypeException(ERestOperationalContext context = ContextUnspecified,
                                         const std::string& description = std::string());
  UnsupportedMediaTypeException(const UnsupportedMediaTypeException& other) = default;
  UnsupportedMediaTypeException& operator=(const UnsupportedMediaTypeException& other) = default;
  ~UnsupportedMediaTypeException() override;

  // Replaces the whole list and does not add to it.
  void SetSupportedRepresentations(const std::vector<std::string>& representations) {
    supportedRepresentations_ = representations;
  }
  const std::vector<std::string>& GetSupportedRepresentations() const { return supportedRepresentations_; }

 private:
  std::vector<std::string> supportedRepresentations_;
};

// Carries the allowed operations as one text, unlike the list in UnsupportedMediaTypeException;
// the class does not split it.
class REST_TOOLKIT_EXPORT InvalidOperationOnResourceException : public RestException {
 public:
  // No argument has a default, so this exception cannot be made without stating the allowed
  // operations, even if the text is empty.
  InvalidOperationOnResourceException(const std::string& allowedOperations, ERestOperationalContext context,
                                      const std::string& description);
  InvalidOperationOnResourceException(const InvalidOperationOnResourceException& other) = default;
  InvalidOperationOnResourceException& operator=(const InvalidOperationOnResourceException& other) = default;
  ~InvalidOperationOnResourceException() override;

  void SetAllowedOperations(const std::string& operations) { allowedOperations_ = operations; }
  const std::string& GetAllowedOperations() const { return allowedOperations_; }

 private:
  std::string allowedOperations_;
};

}  // namespace Toolkit
}  // namespace Rest
}  // namespace Qen
}  // namespace Tolvane
