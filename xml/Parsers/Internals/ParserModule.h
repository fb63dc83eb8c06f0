// The XML parser module, XmlParsers: every call into Xerces-C is made in it,
// so that only a process that parses XML loads Xerces and what Xerces loads
// in turn (ICU, libcurl and through it the TLS, Kerberos and LDAP
// libraries). The xml library loads the module beside itself on its first
// parser, input source or parser exception to read (ParserModule()), and its
// public classes forward to the entry points below; a program that only
// links the library, or one that links it for its writers and never
// parses, loads neither the module nor Xerces.
//
// The module links nothing of ours: what it hands back is an object of an
// abstract class declared here (called through its table of virtual
// functions) or a plain value, and the one failure of its own that must
// reach callers as the library's exception is thrown through a function of
// the library's that the module is given (XmlRefuse).
#pragma once

#include <xercesc/util/XercesDefs.hpp>

#include <exception>
#include <string>

#include "platform/Export.h"

XERCES_CPP_NAMESPACE_BEGIN
class DocumentHandler;
class HandlerBase;
class EntityResolver;
class ErrorHandler;
class InputSource;
class SAXParseException;
XERCES_CPP_NAMESPACE_END

class InputStream;

// Throws the library's XmlException::ParserError with the message; called
// by the module when a document passes the entity bounds.
using XmlRefuse = void (*)(const char* message);

// One SAX parser of the module, set up for documents from outside as
// XmlParser describes it. Handlers, resolver and sources stay the caller's.
// Each parse call keeps a failure of an input's byte stream aside while the
// parser runs and throws it once the parser has returned.
class XmlSaxEngine {
 public:
  virtual ~XmlSaxEngine() = default;
  virtual void setDocumentHandler(xercesc::DocumentHandler* handler) = 0;
  virtual void setErrorHandler(xercesc::ErrorHandler* handler) = 0;
  virtual void setEntityResolver(xercesc::EntityResolver* resolver) = 0;
  // The same for handlers made on the parser's HandlerBase, whose defaults
  // only a library linking the parser can compile.
  virtual void setDocumentHandlerBase(xercesc::HandlerBase& handler) = 0;
  virtual void setErrorHandlerBase(xercesc::HandlerBase& handler) = 0;
  virtual void parse(const xercesc::InputSource& source) = 0;
  // A local file by its path.
  virtual void parseFile(const XMLCh* path) = 0;
  // A memory buffer, system identifier "Memory Buffer".
  virtual void parseMemory(const unsigned char* bytes, unsigned long length) = 0;
  virtual bool parseFirst(const xercesc::InputSource& source) = 0;
  virtual bool parseNext() = 0;
};

// The bounds of XmlParser (see there).
struct XmlParserLimits {
  unsigned entityExpansionLimit;
  unsigned long maxExpandedCharacters;
};

// Where the parser found a problem, read from its SAXParseException; the
// texts stay the exception's.
struct XmlParseProblemPlace {
  const XMLCh* systemId;
  unsigned long line;
  unsigned long column;
};

// What an exception thrown out of the parser is.
enum class XmlParserExceptionKind {
  Other = 0,        // none of the parser's own
  Parser = 1,       // SAXException or XMLException; the message is set
  OutOfMemory = 2,  // the parser's OutOfMemoryException
};

// The module's entry points, defined in the module only
// (XercesSaxEngine.cpp) and looked up by these names.
extern "C" {
// Starts the Xerces-C platform; false with the reason in `error`.
CALPENO_EXPORT bool XmlParsersStart(std::string& error);
// Stops the platform that the start above started.
CALPENO_EXPORT void XmlParsersStop();
// A new parser, deleted by the caller; the platform must be started.
CALPENO_EXPORT XmlSaxEngine* XmlParsersNewEngine(const XmlParserLimits& limits, XmlRefuse refuse);
// A new parser input source over the stream (not owned), with the system
// identifier when it is neither null nor empty; deleted by whoever holds it
// last. The platform must be started.
CALPENO_EXPORT xercesc::InputSource* XmlParsersNewStreamSource(InputStream* stream, const XMLCh* systemId);
CALPENO_EXPORT XmlParseProblemPlace XmlParsersProblemPlace(const xercesc::SAXParseException& exception);
// Throws a copy of the exception (what the parser's HandlerBase does with a
// fatal error).
[[noreturn]] CALPENO_EXPORT void XmlParsersThrowParseException(const xercesc::SAXParseException& exception);
// Tells the parser's exceptions from others; `message` points into the
// exception object, which the exception_ptr keeps alive.
CALPENO_EXPORT XmlParserExceptionKind XmlParsersClassify(const std::exception_ptr& failure,
                                                         const XMLCh*& message);
}

// The entry points, resolved together.
struct XmlParserModule {
  decltype(&XmlParsersStart) start = nullptr;
  decltype(&XmlParsersStop) stop = nullptr;
  decltype(&XmlParsersNewEngine) newEngine = nullptr;
  decltype(&XmlParsersNewStreamSource) newStreamSource = nullptr;
  decltype(&XmlParsersProblemPlace) problemPlace = nullptr;
  decltype(&XmlParsersThrowParseException) throwParseException = nullptr;
  decltype(&XmlParsersClassify) classify = nullptr;
};

// The module, loaded by the first caller; throws XmlException::SystemError
// with the cause (logged once) when it cannot be had.
const XmlParserModule& ParserModule();
// For a catch (...) around a parse: throws std::bad_alloc for the parser's
// out-of-memory exception, rethrows every failure that is not the parser's
// own (all of them while the module is not loaded, which only its parser
// throws), and returns the message of the parser's SAXException or
// XMLException (text of the exception being handled).
const XMLCh* ParserFailureMessage();
