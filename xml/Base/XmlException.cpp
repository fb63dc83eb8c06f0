/*
 * Builds the XML library's exceptions. The error classes compose their message in the constructor
 * and own it, so the pointer from what() holds as long as the exception is neither changed nor
 * destroyed; 16-bit messages first pass through FromWide. ParseProblem instead keeps pointers to
 * the parser exception's texts, so it must not outlive that exception.
 */
#include "xml/Base/XmlException.h"

#include <xercesc/sax/SAXParseException.hpp>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "xml/Base/XmlConversion.h"
#include "xml/Parsers/Internals/ParserModule.h"

namespace XmlException {
namespace {

// A null text converts to a null pointer, which becomes an empty message here. The array form of
// unique_ptr matches the converter's new[].
ACE_CString FromWide(const XMLCh* text) {
  std::unique_ptr<char[]> narrow(ConvertWideCharToOem(text));
  return ACE_CString(narrow ? narrow.get() : "");
}

ACE_CString ErrnoText(int error) {
  char buffer[256];
  // GNU strerror_r returns the text, which need not be in the buffer.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  // Copied before returning, since text may point into the local buffer.
  return ACE_CString(text);
}

}  // namespace

// Defined here and not in the header, which ties the class's vtable and type information to this
// library; callers in other libraries catch by that type.
XmlExceptionBase::~XmlExceptionBase() = default;

SystemError::SystemError(const ACE_CString& message) : message_(message) {}
SystemError::SystemError(const XMLCh* message) : message_(FromWide(message)) {}
SystemError::SystemError(const ACE_CString& what, const ACE_CString& operation) {
  // Read first, because building the strings below can allocate memory and change errno.
  const int error = errno;
  message_ = what + ": " + operation + " failed: " + ErrnoText(error) + ".\n";
}
SystemError::SystemError(const SystemError& other) = default;
SystemError& SystemError::operator=(const SystemError& other) = default;
SystemError::~SystemError() = default;
const char* SystemError::what() const noexcept { return message_.c_str(); }

ParserError::ParserError(const ACE_CString& message) : message_(message) {}
ParserError::ParserError(const XMLCh* message) : message_(FromWide(message)) {}
ParserError::ParserError(const XMLCh* file, unsigned long line, unsigned long column,
                         const XMLCh* message) {
  // The narrow temporaries live until the end of this statement, long enough for the c_str()
  // pointers. A null file or message leaves its place in the text empty.
  const std::string text = "\nError at file " + std::string(FromWide(file).c_str()) + ", line " +
                           std::to_string(line) + ", char " + std::to_string(column) +
                           "\n  Message: " + FromWide(message).c_str() + "\n";
  message_ = ACE_CString(text.data(), text.size());
}
ParserError::ParserError(const ParserError& other) = default;
ParserError& ParserError::operator=(const ParserError& other) = default;
ParserError::~ParserError() = default;
const char* ParserError::what() const noexcept { return message_.c_str(); }

ValidatorMissingException::ValidatorMissingException(const ACE_CString& message)
    : message_(message) {}
ValidatorMissingException::ValidatorMissingException(const XMLCh* message)
    : message_(FromWide(message)) {}
ValidatorMissingException::ValidatorMissingException(const ValidatorMissingException& other) =
    default;
ValidatorMissingException& ValidatorMissingException::operator=(
    const ValidatorMissingException& other) = default;
ValidatorMissingException::~ValidatorMissingException() = default;
const char* ValidatorMissingException::what() const noexcept { return message_.c_str(); }

// Only the module's parser makes these exceptions: the module is loaded.
ParseProblem::ParseProblem(const xercesc::SAXParseException& exception) : message(exception.getMessage()) {
  // The place is fetched through ParserModule in one call; its systemId is then copied as a
  // pointer, not as text.
  const XmlParseProblemPlace place = ParserModule().problemPlace(exception);
  systemId = place.systemId;
  line = place.line;
  column = place.column;
}

}  // namespace XmlException
