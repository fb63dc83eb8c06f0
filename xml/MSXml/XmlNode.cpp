#include "xml/MSXml/XmlNode.h"

#include <string>

#include "xml/MSXml/Internals/DomModule.h"

using XmlException::DomError;

namespace {

// A handle without a node comes out as the null node, so callers need not test what the module
// returned.
XmlNode Wrap(XmlDomHandle handle) { return XmlNode(std::make_shared<XmlDomHandle>(std::move(handle))); }

// The nodes, of the tree of `of`, appended as XmlNode objects.
void AppendNodes(const XmlDomHandle& of, const std::vector<XmlDom::NodePtr>& found, std::vector<XmlNode>& nodes) {
  for (XmlDom::NodePtr node : found) nodes.push_back(Wrap(XmlDomHandle{of.tree, node}));
}

}  // namespace

XmlNode::XmlNode() = default;
XmlNode::XmlNode(const XmlNode& other) = default;
// Dropping a handle that has no node also lets go of its tree, so a null node does not keep a
// document in memory.
XmlNode::XmlNode(std::shared_ptr<XmlDomHandle> handle) : handle_(std::move(handle)) {
  if (handle_ && !handle_->node) handle_.reset();
}
XmlNode::~XmlNode() = default;

XmlNode& XmlNode::operator=(const XmlNode& other) {
  // Shares the handle itself, not just the node it names, so a document loaded later through one
  // copy shows in the other.
  handle_ = other.handle_;
  return *this;
}

// A node that holds something belongs to a document, which loaded the DOM
// module when it was created: DomModule() below never loads it.
bool XmlNode::IsNULL() const { return !handle_ || !handle_->node; }

XmlNode::Kind XmlNode::NodeKind() const {
  if (IsNULL()) return KindOther;
  // The cast relies on the module numbering its kinds exactly as XmlNode::Kind does; a change to
  // one must be made in the other.
  return static_cast<Kind>(DomModule().Kind(handle_->node));
}

std::string XmlNode::LocalNameUtf8() const {
  if (IsNULL()) return std::string();
  return DomModule().LocalName(handle_->node);
}

std::string XmlNode::InnerTextUtf8() const {
  if (IsNULL()) return std::string();
  return DomModule().Text(handle_->node);
}

std::string XmlNode::LiteralTextUtf8() const {
  if (IsNULL()) return std::string();
  return DomModule().LiteralText(handle_->node);
}

std::string XmlNode::OuterXmlUtf8() const {
  if (IsNULL()) return std::string();
  return DomModule().Xml(handle_->node);
}

bool XmlNode::FindLiteralAttributeUtf8(const char* name, const char* namespaceUri, std::string& value) const {
  // Cleared before the early return, so a caller reusing one string does not find the previous
  // value after a null node or name.
  value.clear();
  if (IsNULL() || !name) return false;
  return DomModule().FindLiteralAttribute(handle_->node, name, namespaceUri, value);
}

ACE_CString XmlNode::Name() const {
  if (IsNULL()) return ACE_CString();
  return XmlDom::FromDom(DomModule().Name(handle_->node));
}

ACE_CString XmlNode::Value() const {
  if (IsNULL()) return ACE_CString();
  std::string value;
  if (!DomModule().Value(handle_->node, value)) return ACE_CString();
  return XmlDom::FromDom(value);
}

ACE_CString XmlNode::InnerText() const {
  if (IsNULL()) return ACE_CString();
  return XmlDom::FromDom(DomModule().Text(handle_->node));
}

ACE_CString XmlNode::OuterXml() const {
  if (IsNULL()) return ACE_CString();
  return XmlDom::FromDom(DomModule().Xml(handle_->node));
}

ACE_CString XmlNode::InnerXml() const {
  std::vector<XmlNode> children;
  GetChildNodes(children);
  ACE_CString xml;
  for (const XmlNode& child : children) xml += child.OuterXml();
  return xml;
}

ACE_CString XmlNode::GetAttribute(const char* name) const {
  if (IsNULL()) return ACE_CString();
  XmlDomEngine& dom = DomModule();
  if (!dom.IsElement(handle_->node)) throw DomError(DomError::Pointer);
  std::string value;
  // A missing attribute and one with an empty value both come back as "", so this method cannot
  // tell them apart.
  if (!dom.FindAttribute(handle_->node, XmlDom::ToDom(name), value)) return ACE_CString();
  return XmlDom::FromDom(value);
}

XmlNode XmlNode::AddAttribute(XmlNode& attribute) {
  // The null node is answered before the argument is looked at, so a null attribute raises only
  // when this node is an element.
  if (IsNULL()) return XmlNode();
  XmlDomEngine& dom = DomModule();
  if (!dom.IsElement(handle_->node)) throw DomError(DomError::Pointer);
  if (attribute.IsNULL()) throw DomError(DomError::InvalidArgument);
  return Wrap(dom.SetAttributeNode(*handle_, *attribute.handle_));
}

XmlNode XmlNode::AppendChild(XmlNode& child) {
  if (IsNULL()) return XmlNode();
  if (child.IsNULL()) throw DomError(DomError::InvalidArgument);
  // Wraps the handle the module returns, since for a child from another document the appended node
  // is a copy and not the node passed in.
  return Wrap(DomModule().AppendChild(*handle_, *child.handle_));
}

XmlNode XmlNode::ParentNode() const {
  if (IsNULL()) return XmlNode();
  // A node without a parent gives a null pointer here, which Wrap turns into the null node.
  return Wrap(XmlDomHandle{handle_->tree, DomModule().Parent(handle_->node)});
}

XmlNode XmlNode::SelectNode(const char* xpath) const {
  if (IsNULL()) return XmlNode();
  std::vector<XmlDom::NodePtr> found;
  // The true asks for the first match only, as just the front of the list is used.
  DomModule().Select(*handle_, XmlDom::ToDom(xpath), true, found);
  return found.empty() ? XmlNode() : Wrap(XmlDomHandle{handle_->tree, found.front()});
}

void XmlNode::SelectNodes(const char* xpath, std::vector<XmlNode>& nodes) const {
  if (IsNULL()) return;
  std::vector<XmlDom::NodePtr> found;
  // Collected in a local list first, so an expression that raises leaves the caller's nodes
  // unchanged.
  DomModule().Select(*handle_, XmlDom::ToDom(xpath), false, found);
  AppendNodes(*handle_, found, nodes);
}

void XmlNode::GetChildNodes(std::vector<XmlNode>& nodes) const {
  if (IsNULL()) return;
  std::vector<XmlDom::NodePtr> children;
  DomModule().Children(handle_->node, children);
  AppendNodes(*handle_, children, nodes);
}
