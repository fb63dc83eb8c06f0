#include "xml/MSXml/XmlNode.h"

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <string>

#include "xml/MSXml/Internals/XmlDomNodes.h"
#include "xml/MSXml/Internals/XmlDomTree.h"

using XmlException::DomError;

XmlNode::XmlNode() = default;
XmlNode::XmlNode(const XmlNode& other) = default;
XmlNode::XmlNode(std::shared_ptr<XmlDomHandle> handle) : handle_(std::move(handle)) {
  if (handle_ && !handle_->node) handle_.reset();
}
XmlNode::~XmlNode() = default;

XmlNode& XmlNode::operator=(const XmlNode& other) {
  handle_ = other.handle_;
  return *this;
}

bool XmlNode::IsNULL() const { return !handle_ || !handle_->node; }

ACE_CString XmlNode::Name() const {
  if (IsNULL()) return ACE_CString();
  return XmlDom::FromDom(XmlDom::NodeName(handle_->node));
}

ACE_CString XmlNode::Value() const {
  if (IsNULL()) return ACE_CString();
  std::string value;
  if (!XmlDom::NodeValue(handle_->node, &value)) return ACE_CString();
  return XmlDom::FromDom(value);
}

ACE_CString XmlNode::InnerText() const {
  if (IsNULL()) return ACE_CString();
  return XmlDom::FromDom(XmlDom::NodeText(handle_->node));
}

ACE_CString XmlNode::OuterXml() const {
  if (IsNULL()) return ACE_CString();
  return XmlDom::FromDom(XmlDom::NodeXml(handle_->node));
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
  xmlNodePtr node = handle_->node;
  if (node->type != XML_ELEMENT_NODE) throw DomError(DomError::Pointer);
  std::string value;
  if (!XmlDom::FindAttribute(node, XmlDom::ToDom(name), &value)) return ACE_CString();
  return XmlDom::FromDom(value);
}

XmlNode XmlNode::AddAttribute(XmlNode& attribute) {
  if (IsNULL()) return XmlNode();
  if (handle_->node->type != XML_ELEMENT_NODE) throw DomError(DomError::Pointer);
  if (attribute.IsNULL()) throw DomError(DomError::InvalidArgument);
  return XmlNode(XmlDom::SetAttributeNode(*handle_, *attribute.handle_));
}

XmlNode XmlNode::AppendChild(XmlNode& child) {
  if (IsNULL()) return XmlNode();
  if (child.IsNULL()) throw DomError(DomError::InvalidArgument);
  return XmlNode(XmlDom::AppendChildNode(*handle_, *child.handle_));
}

XmlNode XmlNode::ParentNode() const {
  if (IsNULL()) return XmlNode();
  xmlNodePtr node = handle_->node;
  if (node->type == XML_ATTRIBUTE_NODE || !node->parent) return XmlNode();
  return XmlNode(XmlDom::MakeHandle(handle_->tree, node->parent));
}

XmlNode XmlNode::SelectNode(const char* xpath) const {
  if (IsNULL()) return XmlNode();
  std::vector<XmlNode> nodes;
  XmlDom::Select(*handle_, xpath, true, nodes);
  return nodes.empty() ? XmlNode() : nodes.front();
}

void XmlNode::SelectNodes(const char* xpath, std::vector<XmlNode>& nodes) const {
  if (IsNULL()) return;
  XmlDom::Select(*handle_, xpath, false, nodes);
}

void XmlNode::GetChildNodes(std::vector<XmlNode>& nodes) const {
  if (IsNULL()) return;
  xmlNodePtr node = handle_->node;
  if (!XmlDom::HasVisibleChildren(node)) return;
  for (xmlNodePtr child = node->children; child; child = child->next)
    nodes.push_back(XmlNode(XmlDom::MakeHandle(handle_->tree, child)));
}
