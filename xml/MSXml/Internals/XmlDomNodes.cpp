/*
 * Reads, searches and edits single libxml2 nodes on behalf of the engine. The reading functions
 * choose by node type and return copies of the text, while the editing ones set parent and sibling
 * links directly. A node belongs either to the place it is linked in or, while it hangs nowhere,
 * to the nodes its Tree tracks, so linking and unlinking have to be matched with Untrack and
 * Track. Editing functions check their arguments before they change links, and rejections leave
 * through Raise, which does not return.
 */
#include "xml/MSXml/Internals/XmlDomNodes.h"

#include <libxml/entities.h>
#include <libxml/xpath.h>

#include <cstring>

#include "xml/MSXml/XmlNode.h"

using XmlException::DomError;

namespace XmlDom {
namespace {

const char* Chars(const xmlChar* text) { return reinterpret_cast<const char*>(text); }
// The pointer borrows the string's buffer, so it must not outlive the string or a change to it.
const xmlChar* XmlChars(const std::string& text) {
  return reinterpret_cast<const xmlChar*>(text.c_str());
}

// Joins prefix and name, so prefix "x" with name "id" gives "x:id". A node created here under the
// name "x:id" has no namespace and gives the same text, which lets the searches below compare
// parsed and created nodes alike.
std::string QualifiedName(const xmlChar* name, xmlNsPtr ns) {
  std::string result;
  if (ns && ns->prefix) result = std::string(Chars(ns->prefix)) + ":";
  if (name) result += Chars(name);
  return result;
}

std::string AttributeValue(xmlAttrPtr attribute) {
  // The final 1 asks for entity references to be replaced by their text. The returned string is
  // allocated by libxml2 and has to be released with xmlFree; a null result reads as "".
  xmlChar* value = xmlNodeListGetString(attribute->doc, attribute->children, 1);
  std::string result = value ? Chars(value) : "";
  xmlFree(value);
  return result;
}

// Collects text recursively in document order. `depth` counts nested entity references, not nested
// elements, so deep markup is not refused by it. Entities that refer to each other in a circle
// raise `depth` by one per step and are stopped at 65. The size test on entering each node stops
// entities whose expansion multiplies.
void AppendText(xmlNodePtr node, std::string& out, int depth) {
  if (depth > 64) Raise(DomError::Fail, "Entity references nest too deeply");
  if (out.size() > MaxDocumentBytes) Raise(DomError::Fail, "Text of the node is too large");
  switch (node->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
      if (node->content) out += Chars(node->content);
      return;
    case XML_ELEMENT_NODE:
    case XML_DOCUMENT_NODE:
    case XML_DOCUMENT_FRAG_NODE:
      for (xmlNodePtr child = node->children; child; child = child->next)
        AppendText(child, out, depth);
      return;
    case XML_ENTITY_REF_NODE: {
      // The replacement of an entity declared in the document's own DTD; an
      // entity from outside is never loaded and gives no text.
      xmlEntityPtr entity = xmlGetDocEntity(node->doc, node->name);
      // An internal entity is expanded through its parsed children, one level deeper, because
      // these may hold further references. A predefined one such as amp has its character directly
      // in `content`.
      if (entity && entity->etype == XML_INTERNAL_GENERAL_ENTITY) {
        for (xmlNodePtr child = entity->children; child; child = child->next)
          AppendText(child, out, depth + 1);
      } else if (entity && entity->etype == XML_INTERNAL_PREDEFINED_ENTITY && entity->content) {
        out += Chars(entity->content);
      }
      return;
    }
    // Comments and processing instructions inside an element add nothing to its text; NodeText
    // handles them itself when they are the node asked for.
    default:
      return;
  }
}

// Links the child as the last one without merging or freeing anything. xmlAddChild would join
// neighbouring text nodes and free the added one, leaving handles to it dangling. The child must
// already be out of its old place, because its sibling links are overwritten, and it must belong
// to the same document, because `doc` is not changed.
void LinkLast(xmlNodePtr parent, xmlNodePtr child) {
  child->parent = parent;
  child->next = nullptr;
  child->prev = parent->last;
  if (parent->last)
    parent->last->next = child;
  else
    parent->children = child;
  parent->last = child;
}

bool CanHaveChildren(xmlNodePtr node) {
  return node->type == XML_ELEMENT_NODE || node->type == XML_DOCUMENT_NODE;
}

// Attributes are refused because they live in the element's property list, which SetAttributeNode
// maintains; documents are refused as well.
bool CanBeAppended(xmlNodePtr node) {
  switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
    case XML_ENTITY_REF_NODE:
      return true;
    default:
      return false;
  }
}

// These deleters let Select release its libxml2 objects even when Raise throws halfway through.
struct XPathContextDeleter {
  void operator()(xmlXPathContextPtr context) const { xmlXPathFreeContext(context); }
};
struct XPathObjectDeleter {
  void operator()(xmlXPathObjectPtr object) const { xmlXPathFreeObject(object); }
};

}  // namespace

// The handle shares ownership of the tree, so the node's document lives at least as long as the
// handle does.
XmlDomHandle MakeHandle(const std::shared_ptr<Tree>& tree, xmlNodePtr node) { return XmlDomHandle{tree, node}; }

std::string NodeName(xmlNodePtr node) {
  switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
      // Reading `ns` through xmlNode is valid for attributes too, since xmlAttr has the same
      // fields up to and including that one.
      return QualifiedName(node->name, node->ns);
    case XML_TEXT_NODE: return "#text";
    case XML_CDATA_SECTION_NODE: return "#cdata-section";
    case XML_COMMENT_NODE: return "#comment";
    case XML_DOCUMENT_NODE:
    case XML_HTML_DOCUMENT_NODE: return "#document";
    case XML_DOCUMENT_FRAG_NODE: return "#document-fragment";
    default: return node->name ? Chars(node->name) : "";
  }
}

// A node with empty content still has a value: an empty comment gives true and "". For types
// without a value the result is false and *value is left untouched.
bool NodeValue(xmlNodePtr node, std::string* value) {
  switch (node->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      *value = node->content ? Chars(node->content) : "";
      return true;
    case XML_ATTRIBUTE_NODE:
      *value = AttributeValue(reinterpret_cast<xmlAttrPtr>(node));
      return true;
    default:
      return false;
  }
}

std::string NodeText(xmlNodePtr node) {
  std::string value;
  // These types carry their own value, which AppendText would skip.
  if (node->type == XML_ATTRIBUTE_NODE || node->type == XML_COMMENT_NODE ||
      node->type == XML_PI_NODE) {
    NodeValue(node, &value);
    return value;
  }
  AppendText(node, value, 0);
  return value;
}

std::string NodeXml(xmlNodePtr node) {
  // A document is written as its children one after another, so the result has no XML declaration
  // and no line breaks between top-level nodes.
  if (node->type == XML_DOCUMENT_NODE) {
    std::string xml;
    for (xmlNodePtr child = node->children; child; child = child->next) xml += NodeXml(child);
    return xml;
  }
  xmlBufferPtr buffer = xmlBufferCreate();
  if (!buffer) throw std::bad_alloc();
  // The two zeros mean no starting indentation and no reformatting, so no whitespace is added to
  // the content.
  xmlNodeDump(buffer, node->doc, node, 0, 0);
  std::string xml(Chars(xmlBufferContent(buffer)), xmlBufferLength(buffer));
  xmlBufferFree(buffer);
  // libxml2 writes an attribute with the blank that separates it from the element name; ` id="1"`
  // becomes `id="1"`.
  if (node->type == XML_ATTRIBUTE_NODE && !xml.empty() && xml[0] == ' ') xml.erase(0, 1);
  return xml;
}

// libxml2 stores the owning element as an attribute's parent; it is hidden here, so an attribute
// always appears to have none.
xmlNodePtr ParentNode(xmlNodePtr node) {
  return node->type == XML_ATTRIBUTE_NODE ? nullptr : node->parent;
}

void ChildNodes(xmlNodePtr node, std::vector<xmlNodePtr>& children) {
  // Attributes keep their text as child nodes in libxml2; this test stops those from being shown
  // as children.
  if (!CanHaveChildren(node)) return;
  for (xmlNodePtr child = node->children; child; child = child->next) children.push_back(child);
}

namespace {

// Unlike AppendText, this passes over entity references: for `<a>x<b>y</b>&e;z</a>` it gives "xyz"
// whatever e stands for.
void AppendLiteralText(xmlNodePtr node, std::string& out) {
  for (xmlNodePtr child = node->children; child; child = child->next) {
    if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
      if (child->content) out += Chars(child->content);
    } else if (child->type == XML_ELEMENT_NODE) {
      AppendLiteralText(child, out);
    }
  }
}

}  // namespace

// Attributes, comments and processing instructions have no kind of their own here and are reported
// as KindOther.
int NodeKind(xmlNodePtr node) {
  switch (node->type) {
    case XML_ELEMENT_NODE: return XmlNode::KindElement;
    case XML_TEXT_NODE: return XmlNode::KindText;
    case XML_CDATA_SECTION_NODE: return XmlNode::KindCData;
    case XML_ENTITY_REF_NODE: return XmlNode::KindEntityReference;
    case XML_DOCUMENT_NODE: return XmlNode::KindDocument;
    default: return XmlNode::KindOther;
  }
}

std::string NodeLocalName(xmlNodePtr node) {
  if (node->type != XML_ELEMENT_NODE && node->type != XML_ATTRIBUTE_NODE) return std::string();
  return node->name ? Chars(node->name) : "";
}

std::string NodeLiteralText(xmlNodePtr node) {
  std::string text;
  if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
    if (node->content) text = Chars(node->content);
  } else if (node->type == XML_ELEMENT_NODE || node->type == XML_DOCUMENT_NODE) {
    AppendLiteralText(node, text);
  }
  return text;
}

// Matches on local name and namespace, so the prefix used in the document does not matter.
// Namespace declarations are not in the property list and are never found here; FindAttribute
// covers those.
bool FindLiteralAttribute(xmlNodePtr element, const std::string& name, const char* uri, std::string* value) {
  if (element->type != XML_ELEMENT_NODE) return false;
  for (xmlAttrPtr attribute = element->properties; attribute; attribute = attribute->next) {
    if (!attribute->name || name != Chars(attribute->name)) continue;
    const char* ns = attribute->ns && attribute->ns->href ? Chars(attribute->ns->href) : nullptr;
    // With a uri, an attribute is skipped if it has no namespace or a different one; with a null
    // uri, it is skipped if it has a namespace at all.
    if (uri ? !ns || std::strcmp(ns, uri) != 0 : ns != nullptr) continue;
    value->clear();
    for (xmlNodePtr part = attribute->children; part; part = part->next) {
      // Only text parts are joined, so a value written as `a&e;b` is read as "ab".
      if (part->type == XML_TEXT_NODE && part->content) *value += Chars(part->content);
    }
    return true;
  }
  return false;
}

// Compares names as written, prefix included, and does not look at the namespace behind the
// prefix. The node must be an element, because `properties` and `nsDef` are read without a type
// check.
bool FindAttribute(xmlNodePtr element, const std::string& name, std::string* value) {
  for (xmlAttrPtr attribute = element->properties; attribute; attribute = attribute->next) {
    if (QualifiedName(attribute->name, attribute->ns) == name) {
      *value = AttributeValue(attribute);
      return true;
    }
  }
  // Namespace declarations are attributes too.
  for (xmlNsPtr ns = element->nsDef; ns; ns = ns->next) {
    // libxml2 keeps declarations in a list apart from the attributes, so their names are rebuilt:
    // prefix "x" is found as "xmlns:x" and the default namespace as "xmlns".
    const std::string declared = ns->prefix ? "xmlns:" + std::string(Chars(ns->prefix)) : "xmlns";
    if (declared == name) {
      *value = ns->href ? Chars(ns->href) : "";
      return true;
    }
  }
  return false;
}

xmlNodePtr NewAttribute(Tree& tree, const std::string& name, const std::string& value) {
  if (xmlValidateName(XmlChars(name), 0) != 0)
    Raise(DomError::Fail, ("Invalid attribute name: " + name).c_str());
  // Created without a value because xmlNewDocProp would interpret references in it; the text node
  // added below keeps an ampersand as a plain character.
  xmlAttrPtr attribute = xmlNewDocProp(tree.doc, XmlChars(name), nullptr);
  if (!attribute) throw std::bad_alloc();
  xmlNodePtr node = reinterpret_cast<xmlNodePtr>(attribute);
  // Tracked before the text is allocated, so the attribute still has an owner if that allocation
  // throws.
  tree.Track(node);
  if (!value.empty()) {
    xmlNodePtr text = xmlNewDocText(tree.doc, XmlChars(value));
    if (!text) throw std::bad_alloc();
    // LinkLast can take the attribute as a parent because xmlAttr shares xmlNode's leading link
    // fields.
    LinkLast(node, text);
  }
  return node;
}

void SetText(xmlNodePtr element, const std::string& text) {
  // Empty text adds no node, so the element stays without children. Other text is appended after
  // existing content, so it is the sole content only if the element was empty.
  if (text.empty()) return;
  xmlNodePtr node = xmlNewDocText(element->doc, XmlChars(text));
  if (!node) throw std::bad_alloc();
  LinkLast(element, node);
}

// Puts the attribute on the element, replacing one with the same qualified name. The returned
// handle is the one to go on using, because an attribute from another document is copied and the
// caller's node stays where it was.
XmlDomHandle SetAttributeNode(XmlDomHandle& element, XmlDomHandle& attribute) {
  xmlNodePtr target = element.node;
  xmlNodePtr node = attribute.node;
  if (node->type != XML_ATTRIBUTE_NODE)
    Raise(DomError::InvalidArgument, "Only attribute nodes can be set as attributes");
  // Setting an attribute again on its own element changes nothing. One that sits on a different
  // element is refused, even across documents, so the code below deals with unattached attributes
  // only.
  if (node->parent == target) return MakeHandle(element.tree, node);
  if (node->parent) Raise(DomError::Fail, "The attribute belongs to another element");
  Tree& tree = *element.tree;
  if (attribute.tree.get() != element.tree.get()) {
    std::string value;
    NodeValue(node, &value);
    // The copy carries the prefix inside its name and has no namespace link; its value is the text
    // with entity references already replaced.
    node = NewAttribute(tree, QualifiedName(node->name, node->ns), value);
  }
  const std::string name = QualifiedName(node->name, node->ns);
  for (xmlAttrPtr old = target->properties; old; old = old->next) {
    if (QualifiedName(old->name, old->ns) == name) {
      xmlNodePtr replaced = reinterpret_cast<xmlNodePtr>(old);
      xmlUnlinkNode(replaced);
      // The replaced attribute is handed to the Tree instead of being freed, because a handle may
      // still point at it.
      tree.Track(replaced);
      break;
    }
  }
  // From here the element's property list owns the attribute. Left tracked as well, it would have
  // two owners.
  tree.Untrack(node);
  auto* added = reinterpret_cast<xmlAttrPtr>(node);
  added->parent = target;
  added->next = nullptr;
  added->prev = nullptr;
  if (!target->properties) {
    target->properties = added;
  } else {
    xmlAttrPtr last = target->properties;
    while (last->next) last = last->next;
    last->next = added;
    added->prev = last;
  }
  return MakeHandle(element.tree, node);
}

// Moves a child within its document, or copies it in from another one. The checks come before the
// first change, so a rejected call leaves both documents as they were.
XmlDomHandle AppendChildNode(XmlDomHandle& parentHandle, XmlDomHandle& childHandle) {
  xmlNodePtr parent = parentHandle.node;
  xmlNodePtr child = childHandle.node;
  if (!CanHaveChildren(parent))
    Raise(DomError::Fail, ("A node of type " + NodeName(parent) + " cannot have children").c_str());
  if (!CanBeAppended(child))
    Raise(DomError::Fail, ("A node of type " + NodeName(child) + " cannot be appended").c_str());
  if (parent->type == XML_DOCUMENT_NODE) {
    if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE ||
        child->type == XML_ENTITY_REF_NODE)
      Raise(DomError::Fail, "Text cannot be inserted at the top level of a document");
    if (child->type == XML_ELEMENT_NODE) {
      for (xmlNodePtr existing = parent->children; existing; existing = existing->next)
        if (existing->type == XML_ELEMENT_NODE && existing != child)
          Raise(DomError::Fail, "Only one top level element is allowed in an XML document");
    }
  }
  Tree& tree = *parentHandle.tree;
  if (childHandle.tree.get() == parentHandle.tree.get()) {
    // Walks from the parent up to the top to prevent a cycle: with a above b above c, appending a
    // to c visits c, b, then a, and is refused. Different trees share no nodes, so the test is
    // needed only here.
    for (xmlNodePtr up = parent; up; up = up->parent)
      if (up == child)
        Raise(DomError::Fail, "A node cannot be appended to itself or to a node below it");
    // A linked child is taken out of its place, a loose one out of the tracked nodes. This has to
    // happen before LinkLast reads parent->last, or a child that is already last would become its
    // own sibling.
    if (child->parent)
      xmlUnlinkNode(child);
    else
      tree.Untrack(child);
  } else {
    // The 1 asks for a deep copy, with attributes and descendants. The original stays in its own
    // document, and the returned handle names the copy, not the caller's child.
    child = xmlDocCopyNode(child, tree.doc, 1);
    if (!child) throw std::bad_alloc();
  }
  LinkLast(parent, child);
  return MakeHandle(parentHandle.tree, child);
}

void Select(const XmlDomHandle& context, const std::string& expression, bool firstOnly,
            std::vector<xmlNodePtr>& nodes) {
  std::unique_ptr<xmlXPathContext, XPathContextDeleter> xpathContext(
      xmlXPathNewContext(context.tree->doc));
  if (!xpathContext) throw std::bad_alloc();
  // Relative paths start at this node, while paths beginning with a slash start from the top of
  // its document.
  xpathContext->node = context.node;
  ErrorCollector errors;
  std::unique_ptr<xmlXPathObject, XPathObjectDeleter> result(
      xmlXPathEvalExpression(XmlChars(expression), xpathContext.get()));
  if (!result) {
    const std::string reason =
        errors.FirstMessage().empty() ? "Invalid XPath expression" : errors.FirstMessage();
    Raise(DomError::Fail, (reason + ": " + expression).c_str());
  }
  // An expression can be valid and still give a number, string or boolean, as count(//a) does;
  // that is an error here, whereas an empty node set simply adds nothing.
  if (result->type != XPATH_NODESET)
    Raise(DomError::Fail, ("Expression does not return a DOM node: " + expression).c_str());
  xmlNodeSetPtr set = result->nodesetval;
  if (!set) return;
  for (int i = 0; i < set->nodeNr; ++i) {
    xmlNodePtr node = set->nodeTab[i];
    // Namespace nodes are xmlNs structures, not xmlNode, and those in a result are copies freed
    // with it, so pointers to them must not get out. With firstOnly, the first node that passes
    // this test is the one returned.
    if (!node || node->type == XML_NAMESPACE_DECL) continue;
    nodes.push_back(node);
    if (firstOnly) return;
  }
}

}  // namespace XmlDom
