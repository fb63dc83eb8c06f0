// The XML library's exceptions. Callers in other libraries catch
// XmlException::XmlExceptionBase (or std::exception); what() gives the message.
#pragma once

#include <ace/SString.h>
#include <xercesc/util/XercesDefs.hpp>

#include <exception>

#include "xml/XmlExport.h"

XERCES_CPP_NAMESPACE_BEGIN
class SAXParseException;
XERCES_CPP_NAMESPACE_END

namespace XmlException {

class XML_EXPORT XmlExceptionBase : public std::exception {
 public:
  ~XmlExceptionBase() override;
  const char* what() const noexcept override = 0;
};

// A failing operating-system call, or a file the parser was not allowed to read.
class XML_EXPORT SystemError : public XmlExceptionBase {
 public:
  explicit SystemError(const ACE_CString& message);
  // The 16-bit text is made narrow in the OEM code page.
  explicit SystemError(const XMLCh* message);
  // "<what>: <operation> failed: <text of the current errno>.\n"
  SystemError(const ACE_CString& what, const ACE_CString& operation);
  SystemError(const SystemError& other);
  SystemError& operator=(const SystemError& other);
  ~SystemError() override;
  const char* what() const noexcept override;

 private:
  ACE_CString message_;
};

// A document that cannot be parsed, or text that cannot be converted.
class XML_EXPORT ParserError : public XmlExceptionBase {
 public:
  explicit ParserError(const ACE_CString& message);
  explicit ParserError(const XMLCh* message);
  // "\nError at file <file>, line <line>, char <column>\n  Message: <message>\n"
  ParserError(const XMLCh* file, unsigned long line, unsigned long column, const XMLCh* message);
  ParserError(const ParserError& other);
  ParserError& operator=(const ParserError& other);
  ~ParserError() override;
  const char* what() const noexcept override;

 private:
  ACE_CString message_;
};

// A schema validator that the platform cannot provide.
class XML_EXPORT ValidatorMissingException : public XmlExceptionBase {
 public:
  explicit ValidatorMissingException(const ACE_CString& message);
  explicit ValidatorMissingException(const XMLCh* message);
  ValidatorMissingException(const ValidatorMissingException& other);
  ValidatorMissingException& operator=(const ValidatorMissingException& other);
  ~ValidatorMissingException() override;
  const char* what() const noexcept override;

 private:
  ACE_CString message_;
};

// Where and what: a problem that the parser reports to an error handler
// (warning, error, fatalError), read from the parser's exception. The texts
// stay the exception's. Handlers read the parser's exception through this,
// so that only the library calls into the parser.
struct XML_EXPORT ParseProblem {
  explicit ParseProblem(const xercesc::SAXParseException& exception);

  const XMLCh* systemId;
  unsigned long line;
  unsigned long column;
  const XMLCh* message;
};

}  // namespace XmlException
