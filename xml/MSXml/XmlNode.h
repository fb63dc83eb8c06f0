// One node of an XML DOM document, with narrow-text access to its name,
// value, text and XML, its attributes, children and parent, and XPath
// selections below it. XmlDocument derives from it, so all of this applies
// to a whole document too.
//
// Copies share the node: a child appended through one copy is seen through
// every copy. A node keeps its document alive. A node that holds nothing (the
// null node, IsNULL) answers every query with "", a null node or an unchanged
// list and never raises.
//
// Texts going in (names, XPath expressions) and coming out are narrow text in
// the ANSI code page (Latin-1); a character the code page lacks comes back as
// '?'. A failing DOM operation raises XmlException::DomError (xml/MSXml/DomError.h).
//
// No locks: a node and its copies are used by one thread at a time.
#pragma once

#include <ace/SString.h>

#include <memory>
#include <string>
#include <vector>

#include "xml/MSXml/DomError.h"
#include "xml/XmlExport.h"

struct XmlDomHandle;

class XML_EXPORT XmlNode {
 public:
  XmlNode(const XmlNode& other);
  // Wraps a node of the DOM; an empty handle gives the null node.
  explicit XmlNode(std::shared_ptr<XmlDomHandle> handle);
  ~XmlNode();
  XmlNode& operator=(const XmlNode& other);

  bool IsNULL() const;

  // -- Reading in the DOM's UTF-8, for readers of documents of a fixed
  // format: texts come out as the document holds them, without the narrow
  // code page.
  enum Kind { KindOther = 0, KindElement, KindText, KindCData, KindEntityReference, KindDocument };
  // KindOther for the null node.
  Kind NodeKind() const;
  // The element's or attribute's name without prefix; "" for other nodes.
  std::string LocalNameUtf8() const;
  // The text of the node and its subtree as InnerText gives it.
  std::string InnerTextUtf8() const;
  // The text and CDATA of the node and the elements below it, in document
  // order; entity references are not followed (their text is not part of it).
  std::string LiteralTextUtf8() const;
  // The node serialised with its subtree, as OuterXml gives it.
  std::string OuterXmlUtf8() const;
  // The value of the attribute written on this element (never a DTD's
  // default) with that name and namespace URI (null: an attribute without
  // namespace); entity references in the value read as nothing. False when
  // there is none or the node is not an element.
  bool FindLiteralAttributeUtf8(const char* name, const char* namespaceUri, std::string& value) const;

  // The node name: the element or attribute name, "#text", "#comment",
  // "#cdata-section", "#document", the processing-instruction target.
  ACE_CString Name() const;
  // The text of a text, CDATA, comment or processing-instruction node or the
  // value of an attribute; "" for elements and documents.
  ACE_CString Value() const;
  // The text of the node and its whole subtree.
  ACE_CString InnerText() const;
  // The node serialised with its subtree.
  ACE_CString OuterXml() const;
  // The OuterXml of each child, in order, with nothing between.
  ACE_CString InnerXml() const;

  // The attribute's value, "" when the element has none of that name. Raises
  // DomError E_POINTER when the node is not an element.
  ACE_CString GetAttribute(const char* name) const;
  // Puts an attribute node (XmlDocument::CreateAttribute) on this element,
  // replacing one of the same name; returns the attribute now on the element.
  // Raises DomError E_POINTER when the node is not an element.
  XmlNode AddAttribute(XmlNode& attribute);
  // Appends the child as the last child and returns the appended node. A node
  // of this document moves; a node of another document is copied in. Raises
  // DomError for a null child or a child the node cannot take.
  XmlNode AppendChild(XmlNode& child);
  // The parent; null for a document, an attribute or a node in no tree.
  XmlNode ParentNode() const;

  // The first node the XPath expression selects with this node as context.
  // Raises DomError for an expression that cannot be evaluated or that does
  // not select nodes.
  XmlNode SelectNode(const char* xpath) const;
  // Appends every selected node to nodes (never cleared).
  void SelectNodes(const char* xpath, std::vector<XmlNode>& nodes) const;
  // Appends the children to nodes (never cleared).
  void GetChildNodes(std::vector<XmlNode>& nodes) const;

 protected:
  XmlNode();

  std::shared_ptr<XmlDomHandle> handle_;
};
