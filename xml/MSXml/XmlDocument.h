// An XML document over the DOM: parses text and files, saves and serialises,
// creates elements and attributes, and validates against an XML schema. A
// document is also a node (the document node): its children are selected,
// appended and read with the XmlNode operations.
//
// The DOM document is created on the first operation that needs it (LoadXml,
// Load, Save, CreateNode, CreateAttribute). Copies taken after that share it:
// loading through one copy is seen by every copy. Each object keeps the result
// of its own last Validate.
//
// Loading is safe for text from outside: nothing is fetched from the network,
// no DTD is loaded, entities from outside are never read, input over 64 MiB is
// refused, and Load opens local files only. Whitespace-only text between
// elements is not kept as nodes.
//
// Failures of the DOM raise XmlException::DomError; LoadXml and Load answer
// false for text that does not parse. No locks: a document and its copies are
// used by one thread at a time.
#pragma once

#include <ace/SString.h>

#include <cstddef>
#include <memory>

#include "xml/MSXml/XmlNode.h"
#include "xml/XmlExport.h"

struct XmlDomValidationResult;

class XML_EXPORT XmlDocument : public XmlNode {
 public:
  XmlDocument();
  XmlDocument(const XmlDocument& other);
  XmlDocument& operator=(const XmlDocument& other);
  ~XmlDocument();

  // Parses text given in a code page (Platform::CodePageThreadAnsi = 3,
  // Platform::CodePageUtf8 = 65001, ...); a leading UTF-8 byte-order mark is
  // skipped whatever the code page. False, with the reason logged, when the
  // text does not parse; the document then holds no content.
  bool LoadXml(const char* text, unsigned codePage);
  bool LoadXml(const char* text);
  // Parses text as it is, for readers of documents of a fixed format:
  // reading starts in `encoding` (null: the encoding the text tells by its
  // first bytes) and an encoding the text declares takes over. Nothing is
  // logged. False when the text does not parse; the document then holds no
  // content.
  bool LoadText(const char* data, std::size_t length, const char* encoding, const char* url = nullptr);
  // True when the loaded document carries a document type declaration.
  bool HasDocumentType() const;
  // The root element; null when there is none.
  XmlNode RootElement() const;
  // Parses a local file; false when it cannot be read or does not parse.
  // URLs other than file:// are refused (false).
  bool Load(const char* source);
  // Writes the document as UTF-8 to a local file. False for a null
  // destination; raises DomError "Unable to save updated XML document" when
  // the file cannot be written.
  bool Save(const char* destination);

  // The document's first child of whatever kind; null for an empty document.
  XmlNode GetDocElementNode() const;
  // The first node the XPath expression selects on the document.
  XmlNode GetElementByTagName(const char* xpath) const;
  // A new element in no tree. Text that begins with '<' is parsed and its
  // first node becomes the element's child (text that does not parse raises
  // DomError); any other text becomes the element's text.
  XmlNode CreateNode(const char* name, const char* text);
  // A new attribute on no element (XmlNode::AddAttribute attaches it); null
  // for a null name or value.
  XmlNode CreateAttribute(const char* name, const char* value);
  // The document's XML; "" for a document never created.
  ACE_CString ToString() const;

  // Validates this document against an XML schema document. False when the
  // schema holds nothing or is not a usable schema, or when this document is
  // not valid (GetValidationError then tells why). Raises DomError E_POINTER
  // when this document was never created.
  bool Validate(XmlDocument schema);
  // "" after a successful Validate or none; otherwise
  // "Error code: <code>\nReason: <reason>".
  ACE_CString GetValidationError() const;

 private:
  void Initialize();
  // Parses UTF-8 (or, with a null encoding, text that declares its own).
  bool Parse(const char* data, std::size_t length, const char* encoding, const char* url,
             bool logReason, bool declarationDecides = false);

  std::shared_ptr<XmlDomValidationResult> validation_;
};
