// The exceptions of the back-end messages and their transports. Every message
// accessor and every transport operation reports failure through this family;
// what() always starts with "VRXException: ".
//
// Getters raise UnsetKey for a missing field and UnsetValue for a field that
// holds no text; transports raise TransportError (with a 32-bit code) and
// ParsingError. TypeMismatch, InvalidIterator and the tagged UnsetValue are
// offered to outside callers; nothing here raises them.
#pragma once

#include <ace/SString.h>

#include <cstdint>
#include <exception>

#include "vrx/Vrxlib/VrxExport.h"

namespace Vrx {

class VRX_EXPORT VrxException : public std::exception {
 public:
  VrxException();
  VrxException(const VrxException&) = default;
  VrxException& operator=(const VrxException&) = default;
  ~VrxException() override;
  const char* what() const noexcept override;

 protected:
  // The what text becomes "VRXException: " followed by text.
  void setWhat(const ACE_CString& text);

 private:
  ACE_CString what_;
};

class VRX_EXPORT TypeMismatch : public VrxException {
 public:
  TypeMismatch();
};

class VRX_EXPORT InvalidIterator : public VrxException {
 public:
  InvalidIterator();
};

class VRX_EXPORT UnsetKey : public VrxException {
 public:
  explicit UnsetKey(const ACE_CString& key);
  const ACE_CString& getKey() const { return key_; }

 private:
  ACE_CString key_;
};

class VRX_EXPORT UnsetValue : public VrxException {
 public:
  UnsetValue();
  explicit UnsetValue(const ACE_CString& tag);
};

class VRX_EXPORT ParsingError : public VrxException {
 public:
  ParsingError(const ACE_CString& failedMessage, const ACE_CString& parsingError);
  const ACE_CString& getFailedMessage() const { return failedMessage_; }
  const ACE_CString& getParsingError() const { return parsingError_; }

 private:
  ACE_CString failedMessage_;
  ACE_CString parsingError_;
};

class VRX_EXPORT TransportError : public VrxException {
 public:
  TransportError(const ACE_CString& transportType, const ACE_CString& transportIdentifier,
                 uint32_t errorCode, const ACE_CString& errorMessage);
  const ACE_CString& getTransportType() const { return transportType_; }
  // Spelled as outside callers know it.
  const ACE_CString& getTransportIndentifier() const { return transportIdentifier_; }
  uint32_t getErrorCode() const { return errorCode_; }
  const ACE_CString& getErrorMessage() const { return errorMessage_; }

 private:
  ACE_CString transportType_;
  ACE_CString transportIdentifier_;
  uint32_t errorCode_;
  ACE_CString errorMessage_;
};

}  // namespace Vrx
