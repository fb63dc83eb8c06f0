// The error of the DOM wrapper (XmlNode, XmlDocument): a failing DOM operation
// carries a COM-style result code and, where the DOM gave one, its reason.
// It belongs to the XML library's exception family, so callers may catch it
// as XmlException::DomError, XmlException::XmlExceptionBase or
// std::exception.
#pragma once

#include <ace/SString.h>

#include <cstdint>

#include "xml/Base/XmlException.h"
#include "xml/XmlExport.h"

namespace XmlException {

class XML_EXPORT DomError : public XmlExceptionBase {
 public:
  // Result codes the wrapper raises.
  static constexpr int32_t Fail = static_cast<int32_t>(0x80004005);          // E_FAIL
  static constexpr int32_t Pointer = static_cast<int32_t>(0x80004003);       // E_POINTER
  static constexpr int32_t InvalidArgument = static_cast<int32_t>(0x80070057);  // E_INVALIDARG
  static constexpr int32_t AccessDenied = static_cast<int32_t>(0x80070005);  // E_ACCESSDENIED

  explicit DomError(int32_t hresult, const ACE_CString& description = ACE_CString());
  DomError(const DomError& other);
  DomError& operator=(const DomError& other);
  ~DomError() override;

  int32_t Error() const { return hresult_; }
  // The standard text for the code: "Invalid pointer" for E_POINTER, ...,
  // "IDispatch error #n" for 0x80040201 to 0x8004FFFF, otherwise
  // "Unknown error 0xXXXXXXXX".
  ACE_CString ErrorMessage() const;
  // The DOM's own reason, "" when it gave none.
  const ACE_CString& Description() const { return description_; }
  // The description when there is one, otherwise the standard text.
  const char* what() const noexcept override;

 private:
  int32_t hresult_;
  ACE_CString description_;
  ACE_CString text_;
};

}  // namespace XmlException
