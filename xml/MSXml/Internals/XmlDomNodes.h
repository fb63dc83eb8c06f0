// Private to the DOM wrapper: node operations over libxml2, in the DOM's
// UTF-8. The narrow-text interface is XmlNode's.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <string>
#include <vector>

#include "xml/MSXml/Internals/XmlDomTree.h"

class XmlNode;

namespace XmlDom {

std::shared_ptr<XmlDomHandle> MakeHandle(const std::shared_ptr<Tree>& tree, xmlNodePtr node);

std::string NodeName(xmlNodePtr node);
// False when the node has no value of its own (elements, documents).
bool NodeValue(xmlNodePtr node, std::string* value);
std::string NodeText(xmlNodePtr node);
std::string NodeXml(xmlNodePtr node);
// The children GetChildNodes shows: those of elements and documents only.
bool HasVisibleChildren(xmlNodePtr node);

bool FindAttribute(xmlNodePtr element, const std::string& name, std::string* value);
// A new attribute of the tree's document, in no element; its value is text as
// it is (no references are interpreted).
xmlNodePtr NewAttribute(Tree& tree, const std::string& name, const std::string& value);
// Sets text as the only content of a new element (as text, never parsed).
void SetText(xmlNodePtr element, const std::string& text);

std::shared_ptr<XmlDomHandle> SetAttributeNode(XmlDomHandle& element, XmlDomHandle& attribute);
std::shared_ptr<XmlDomHandle> AppendChildNode(XmlDomHandle& parent, XmlDomHandle& child);
void Select(const XmlDomHandle& context, const char* xpath, bool firstOnly,
            std::vector<XmlNode>& nodes);

}  // namespace XmlDom
