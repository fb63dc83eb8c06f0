/*
 * Composes the text of an exception while it is being constructed, so what() only hands back a
 * buffer the object already holds. The derived constructors pass their own part to setWhat, which
 * puts the shared prefix in front; the pieces are also kept as fields where a getter returns them.
 */
#include "vrx/Vrxlib/VrxException.h"

#include <string>

namespace Vrx {

namespace {
const char kPrefix[] = "VRXException: ";
}

VrxException::VrxException() : what_(kPrefix) {}
VrxException::~VrxException() = default;

const char* VrxException::what() const noexcept { return what_.c_str(); }

// Starts again from the prefix, so a second call replaces the text instead of lengthening it.
void VrxException::setWhat(const ACE_CString& text) {
  what_ = kPrefix;
  what_ += text;
}

TypeMismatch::TypeMismatch() { setWhat("TypeMismatch"); }

InvalidIterator::InvalidIterator() { setWhat("InvalidIterator"); }

UnsetKey::UnsetKey(const ACE_CString& key) : key_(key) { setWhat("UnsetKey: " + key); }

UnsetValue::UnsetValue() { setWhat("UnsetValue"); }
UnsetValue::UnsetValue(const ACE_CString& tag) { setWhat("UnsetValue for tag: " + tag); }

// The detail goes before the message: ("body", "bad tag") gives "VRXException: ParsingError: bad
// tag: body".
ParsingError::ParsingError(const ACE_CString& failedMessage, const ACE_CString& parsingError)
    : failedMessage_(failedMessage), parsingError_(parsingError) {
  setWhat("ParsingError: " + parsingError + ": " + failedMessage);
}

TransportError::TransportError(const ACE_CString& transportType,
                               const ACE_CString& transportIdentifier, uint32_t errorCode,
                               const ACE_CString& errorMessage)
    : transportType_(transportType),
      transportIdentifier_(transportIdentifier),
      errorCode_(errorCode),
      errorMessage_(errorMessage) {
  // The code reads as signed: a Win32-style 0xFFFFFFFF shows as -1.
  const std::string code = std::to_string(static_cast<int32_t>(errorCode));
  setWhat("TransportError: " + transportType + ": " + transportIdentifier + ": " +
          ACE_CString(code.c_str()) + ": " + errorMessage);
}

}  // namespace Vrx
