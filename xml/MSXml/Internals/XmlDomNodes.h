// The DOM module's node operations over libxml2, in the DOM's UTF-8 (see
// XmlDomEngine for what each answers). The narrow-text interface is
// XmlNode's.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <vector>

#include "xml/MSXml/Internals/XmlDomTree.h"

namespace XmlDom {

// A bare xmlNodePtr does not keep its document alive. The handle pairs it with a share of the
// tree, so the node stays valid for as long as the handle exists.
XmlDomHandle MakeHandle(const std::shared_ptr<Tree>& tree, xmlNodePtr node);

std::string NodeName(xmlNodePtr node);
bool NodeValue(xmlNodePtr node, std::string* value);
std::string NodeText(xmlNodePtr node);
std::string NodeXml(xmlNodePtr node);
xmlNodePtr ParentNode(xmlNodePtr node);
void ChildNodes(xmlNodePtr node, std::vector<xmlNodePtr>& children);

bool FindAttribute(xmlNodePtr element, const std::string& name, std::string* value);
int NodeKind(xmlNodePtr node);
std::string NodeLocalName(xmlNodePtr node);
std::string NodeLiteralText(xmlNodePtr node);
bool FindLiteralAttribute(xmlNodePtr element, const std::string& name, const char* uri, std::string* value);
// The result hangs on no element yet, so the tree has to keep track of it until it is linked;
// otherwise nothing would free it.
xmlNodePtr NewAttribute(Tree& tree, const std::string& name, const std::string& value);
void SetText(xmlNodePtr element, const std::string& text);

XmlDomHandle SetAttributeNode(XmlDomHandle& element, XmlDomHandle& attribute);
// Takes handles rather than bare nodes because the child may come from another document, and each
// handle names the tree its node belongs to.
XmlDomHandle AppendChildNode(XmlDomHandle& parent, XmlDomHandle& child);
void Select(const XmlDomHandle& context, const std::string& xpath, bool firstOnly,
            std::vector<xmlNodePtr>& nodes);

}  // namespace XmlDom
