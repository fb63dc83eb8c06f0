/*
 * Builds the text of a DOM failure once, at construction, so that what() can later hand it out
 * without allocating or throwing.
 */
#include "xml/MSXml/DomError.h"

#include <cstdio>

namespace XmlException {

DomError::DomError(int32_t hresult, const ACE_CString& description)
    : hresult_(hresult), description_(description) {
  // Runs after both fields are set, because ErrorMessage() reads hresult_.
  text_ = description_.length() ? description_ : ErrorMessage();
}

DomError::DomError(const DomError& other) = default;
DomError& DomError::operator=(const DomError& other) = default;
DomError::~DomError() = default;

ACE_CString DomError::ErrorMessage() const {
  const uint32_t code = static_cast<uint32_t>(hresult_);
  switch (code) {
    case 0x80004005u: return "Unspecified error";
    case 0x80004003u: return "Invalid pointer";
    case 0x80070057u: return "The parameter is incorrect.";
    case 0x80070005u: return "Access is denied.";
    case 0x8007000Eu: return "Not enough memory resources are available to complete this operation.";
    default: break;
  }
  char buffer[64];
  // The number counts from 0x80040200: 0x80040201 gives #1 and 0x8004FFFF gives #65023, while
  // 0x80040200 itself falls to the unknown text.
  if (code >= 0x80040201u && code <= 0x8004FFFFu)
    std::snprintf(buffer, sizeof buffer, "IDispatch error #%u", code - 0x80040200u);
  else
    std::snprintf(buffer, sizeof buffer, "Unknown error 0x%0X", code);
  return buffer;
}

const char* DomError::what() const noexcept { return text_.c_str(); }

}  // namespace XmlException
