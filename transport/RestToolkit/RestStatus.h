// The outcome of every REST operation: a status type, the kind of operation
// it belongs to, a description, an optional inner exception (owned; copies
// get their own) and additional information as lists of texts under keys.
// Types 0 to 4 are the success range: the status converts to true for them.
//
// Statuses of answered requests carry the HTTP status code under the key
// "HttpStatusCode" (a decimal text); the key is absent when no answer came.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transport/RestToolkit/RestExport.h"

namespace Tolvane {
namespace Qen {
namespace Rest {
namespace Toolkit {

enum ERestStatusType : int32_t {
  StatusSuccess = 0,
  StatusResourceRetrieved = 1,
  StatusResourceCreated = 2,
  StatusReserved3 = 3,
  StatusNotModified = 4,
  StatusFailed = 5,
  StatusInvalidArgument = 6,
  StatusUnhandledHttpStatus = 7,
  StatusReserved8 = 8,
  StatusNetworkError = 9,
  StatusResourceNotFound = 10,
  StatusUnsupportedMediaType = 11,
  StatusServiceUnavailable = 12,
  StatusInternalServerError = 13,
  StatusPreconditionFailed = 14,
  StatusBadRequest = 15,
  StatusResourceMovedPermanently = 16,
  StatusResourceConflict = 17,
  StatusUnexpectedTransportProtocolStatus = 18,
  StatusAuthorizationFailed = 19,
  StatusInvalidUri = 20,
  StatusOperationNotAllowed = 21,
  StatusSerializationFailed = 22,
  StatusDeserializationFailed = 23,
  StatusInvalidOperation = 24,
  StatusNotImplemented = 25,
  StatusUndefined = 26,
};

enum ERestOperationalContext : int32_t {
  ContextCreate = 0,
  ContextRetrieve = 1,
  ContextUpdate = 2,
  ContextDelete = 3,
  ContextUnspecified = 4,
};

class REST_TOOLKIT_EXPORT RestStatus {
 public:
  using AdditionalInformation = std::map<std::string, std::vector<std::string>>;

  RestStatus();
  RestStatus(ERestStatusType type, ERestOperationalContext context, const std::string& description);
  RestStatus(ERestOperationalContext context, const std::string& description);
  RestStatus(const RestStatus& other);
  RestStatus& operator=(const RestStatus& other);
  virtual ~RestStatus();

  virtual ERestStatusType GetRestStatus() const;
  explicit operator bool() const;
  bool operator==(ERestStatusType type) const { return type_ == type; }
  bool operator!=(ERestStatusType type) const { return type_ != type; }

  void SetDescription(const std::string& description) { description_ = description; }
  const std::string& GetDescription() const { return description_; }
  void SetOperationalContext(ERestOperationalContext context) { context_ = context; }
  ERestOperationalContext GetOperationalContext() const { return context_; }
  void SetInnerException(const std::exception& inner);
  const std::exception* GetInnerException() const { return inner_.get(); }

  void SetAdditionalInformation(const AdditionalInformation& information) { information_ = information; }
  const AdditionalInformation& GetAdditionalInformation() const { return information_; }
  void AddAdditionalInformation(const std::string& key, const std::vector<std::string>& values);
  void AddAdditionalInformation(const AdditionalInformation& information);
  std::vector<std::string> GetAdditionalInformation(const std::string& key) const;

 private:
  std::unique_ptr<std::exception> inner_;
  std::string description_;
  ERestOperationalContext context_ = ContextUnspecified;
  ERestStatusType type_ = StatusUndefined;
  AdditionalInformation information_;
};

class REST_TOOLKIT_EXPORT RestStatusHelper {
 public:
  static std::vector<std::string> GetAllowedOperations(const RestStatus& status);
  static void SetAllowedOperations(RestStatus& status, const std::vector<std::string>& operations);
  static std::vector<std::string> GetSupportedRepresentations(const RestStatus& status);
  static void SetSupportedRepresentations(RestStatus& status, const std::vector<std::string>& representations);
};

// Text GUIDs for transaction ids: 36 lower-case characters, no braces. A
// UUID that is unique on this machine only cannot happen here, so the
// argument changes nothing.
class REST_TOOLKIT_EXPORT GuidGenerator {
 public:
  static std::string GenerateGuid(bool acceptLocalOnly);
};

}  // namespace Toolkit
}  // namespace Rest
}  // namespace Qen
}  // namespace Tolvane
