// The DOM module, XmlDom: every call into libxml2 is made in it, so that only
// a process that works with DOM documents loads libxml2 and what libxml2
// loads in turn (ICU, liblzma). The xml library loads the module beside
// itself when a document is first created (DomModule()): XmlDocument makes
// its DOM document on the first operation that needs one, and a node that
// holds anything belongs to such a document, so the module is always there
// before a node needs it. A program that links the library, or holds
// documents it never fills, loads neither the module nor libxml2.
//
// Texts crossing here are the DOM's UTF-8; the narrow text of XmlNode and
// XmlDocument stays on the library's side (ToDom, FromDom below). What the
// module hands back is a tree it owns (destroyed through the shared pointer
// the module made), a node of such a tree or a plain value. A DOM failure
// reaches callers as the library's DomError, raised through a function of the
// library's that the module is given (XmlDomRaise); running out of memory
// throws std::bad_alloc.
#pragma once

#include <ace/SString.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Export.h"

// libxml2's node, known to the library only by its address.
struct _xmlNode;

namespace XmlDom {
// A document of libxml2 and the nodes made for it that hang in no tree;
// defined in the module.
struct Tree;
using NodePtr = _xmlNode*;
}  // namespace XmlDom

// What an XmlNode holds: a node and the tree that owns it.
struct XmlDomHandle {
  std::shared_ptr<XmlDom::Tree> tree;
  XmlDom::NodePtr node = nullptr;
};

// Throws the library's XmlException::DomError with the code and description
// (none when null).
using XmlDomRaise = void (*)(int32_t hresult, const char* description);

// The DOM operations of the module, in UTF-8. Nodes passed in are never
// null; trees are those the module made.
class XmlDomEngine {
 public:
  virtual ~XmlDomEngine() = default;

  // -- Documents
  // Input larger than this is refused before parsing.
  static constexpr std::size_t MaxDocumentBytes = 64u * 1024u * 1024u;

  // A new empty document: its tree and its document node.
  virtual XmlDomHandle NewDocument() = 0;
  // Parses the text (UTF-8 with `encoding` "UTF-8", or, with a null
  // encoding, in the encoding it declares) into a new document; false with
  // the reason (possibly "") when it does not parse or is refused.
  virtual bool Parse(const char* data, std::size_t length, const char* encoding, const char* url,
                     XmlDomHandle& document, std::string& reason) = 0;
  // Parse for readers of a fixed format: `encoding` (null: the text's own)
  // is where reading starts, and an encoding the text declares takes over.
  virtual bool ParseDeclared(const char* data, std::size_t length, const char* encoding, const char* url,
                             XmlDomHandle& document, std::string& reason) = 0;
  // True when the document carries a document type declaration.
  virtual bool HasDocumentType(XmlDom::Tree& tree) = 0;
  // The document's root element; null when it has none.
  virtual XmlDom::NodePtr RootElement(XmlDom::Tree& tree) = 0;
  // Writes the document as UTF-8 to a local file; false when it cannot.
  virtual bool Save(XmlDom::Tree& tree, const std::string& path) = 0;
  // A new element of the document in no tree; raises Fail for a name that
  // is not an XML name.
  virtual XmlDom::NodePtr NewElement(XmlDom::Tree& tree, const std::string& name) = 0;
  // A new attribute of the document in no element; its value is text as it
  // is (no references are interpreted). Raises Fail for a bad name.
  virtual XmlDom::NodePtr NewAttribute(XmlDom::Tree& tree, const std::string& name,
                                       const std::string& value) = 0;
  // Sets text as the only content of a new element (as text, never parsed).
  virtual void SetText(XmlDom::NodePtr element, const std::string& text) = 0;
  // Validates `document` against the schema document. False when the schema
  // is not a usable schema; otherwise `code` is 0 for a valid document or
  // the first error's code with its reason. A null document raises Pointer
  // once the schema has been found usable.
  virtual bool Validate(XmlDom::Tree& schema, XmlDom::Tree* document, int& code,
                        std::string& reason) = 0;

  // -- Nodes
  // The node name: the element or attribute name, "#text", "#document", ...
  virtual std::string Name(XmlDom::NodePtr node) = 0;
  // False when the node has no value of its own (elements, documents).
  virtual bool Value(XmlDom::NodePtr node, std::string& value) = 0;
  // The text of the node and its subtree; raises Fail past the bounds.
  virtual std::string Text(XmlDom::NodePtr node) = 0;
  // The node serialised with its subtree.
  virtual std::string Xml(XmlDom::NodePtr node) = 0;
  virtual bool IsElement(XmlDom::NodePtr node) = 0;
  // The node's kind as XmlNode::Kind numbers it.
  virtual int Kind(XmlDom::NodePtr node) = 0;
  // The element's or attribute's name without its prefix.
  virtual std::string LocalName(XmlDom::NodePtr node) = 0;
  // The text and CDATA below the node in document order, entity references
  // not followed.
  virtual std::string LiteralText(XmlDom::NodePtr node) = 0;
  // The value of the attribute written on the element with that name and
  // namespace (`uri` null: none), its entity references read as nothing;
  // false when there is none.
  virtual bool FindLiteralAttribute(XmlDom::NodePtr element, const std::string& name, const char* uri,
                                    std::string& value) = 0;
  // The attribute's value (namespace declarations included); false when
  // the element has none of that name.
  virtual bool FindAttribute(XmlDom::NodePtr element, const std::string& name, std::string& value) = 0;
  // XmlNode::AddAttribute and XmlNode::AppendChild: the node now in place.
  virtual XmlDomHandle SetAttributeNode(XmlDomHandle& element, XmlDomHandle& attribute) = 0;
  virtual XmlDomHandle AppendChild(XmlDomHandle& parent, XmlDomHandle& child) = 0;
  // Null for a document, an attribute or a node in no tree.
  virtual XmlDom::NodePtr Parent(XmlDom::NodePtr node) = 0;
  // The children GetChildNodes shows (those of elements and documents),
  // appended in order.
  virtual void Children(XmlDom::NodePtr node, std::vector<XmlDom::NodePtr>& children) = 0;
  // Appends the nodes the XPath expression selects with the handle's node
  // as context (only the first with firstOnly). Raises Fail for an
  // expression that cannot be evaluated or does not select nodes.
  virtual void Select(const XmlDomHandle& context, const std::string& xpath, bool firstOnly,
                      std::vector<XmlDom::NodePtr>& nodes) = 0;
};

// The module's entry point, defined in the module only (DomEngine.cpp)
// and looked up by this name: starts libxml2 (once) and answers the
// module's one engine, which lives as long as the process.
extern "C" {
CALPENO_EXPORT XmlDomEngine* XmlDomOpen(XmlDomRaise raise);
}

// -- The library's side (DomModule.cpp)

// The engine, the module loaded by the first caller; throws
// XmlException::DomError with the cause (logged once) when it cannot be had.
XmlDomEngine& DomModule();

namespace XmlDom {
// Narrow text in the ANSI code page to the DOM's UTF-8 and back; characters
// the ANSI code page lacks come back as '?'.
std::string ToDom(const char* text);
ACE_CString FromDom(const std::string& text);
}  // namespace XmlDom
