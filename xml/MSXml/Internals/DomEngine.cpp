// The DOM module's engine: documents made, parsed, saved and validated with
// libxml2, and the node operations of XmlDomNodes.cpp behind the engine's
// interface.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlschemas.h>

#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "xml/MSXml/Internals/DomModule.h"
#include "xml/MSXml/Internals/XmlDomNodes.h"
#include "xml/MSXml/Internals/XmlDomTree.h"

using XmlException::DomError;

namespace XmlDom {
namespace {

// Null until XmlDomOpen stores the library's function; Raise calls through it without a check, so
// no engine operation may run before that.
XmlDomRaise raiseDomError = nullptr;

// No network, no DTD loading, no entity substitution or default attributes
// from a DTD; whitespace-only text between elements is dropped.
constexpr int ParseOptions = XML_PARSE_NONET | XML_PARSE_NOBLANKS;

struct ParserContextDeleter {
  void operator()(xmlParserCtxtPtr context) const { xmlFreeParserCtxt(context); }
};

// The cast works because xmlDoc begins with the same fields as xmlNode (type, name, children,
// parent, siblings, doc), so node functions can switch on the document's type and walk its
// children.
XmlDomHandle DocumentHandle(xmlDocPtr doc) {
  return MakeHandle(std::make_shared<Tree>(doc), reinterpret_cast<xmlNodePtr>(doc));
}

// Keeps no state of its own: what an operation works on comes in through the Tree, handle or node
// arguments, which is why one static instance can serve all documents.
class Engine final : public XmlDomEngine {
 public:
  XmlDomHandle NewDocument() override {
    xmlDocPtr doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
    // A failed allocation is answered with an empty handle here, not with std::bad_alloc as in
    // NewElement, so the caller has to look at the handle's node.
    if (!doc) return XmlDomHandle();
    return DocumentHandle(doc);
  }

  bool Parse(const char* data, std::size_t length, const char* encoding, const char* url,
             XmlDomHandle& document, std::string& reason) override {
    // Text handed over already converted keeps its encoding whatever its
    // declaration says; a file is read in the encoding it declares.
    const int options = encoding ? ParseOptions | XML_PARSE_IGNORE_ENC : ParseOptions;
    return ParseWith(data, length, encoding, url, options, document, reason);
  }

  bool ParseDeclared(const char* data, std::size_t length, const char* encoding, const char* url,
                     XmlDomHandle& document, std::string& reason) override {
    return ParseWith(data, length, encoding, url, ParseOptions, document, reason);
  }

  bool HasDocumentType(Tree& tree) override { return tree.doc->intSubset != nullptr; }

  // Comments and processing instructions before the root are skipped, since libxml2 looks for the
  // first child that is an element.
  xmlNodePtr RootElement(Tree& tree) override { return xmlDocGetRootElement(tree.doc); }

  // Shared by Parse and ParseDeclared, which differ just in the options. Both limits are tested on
  // the raw bytes before a parser exists, so refused input never becomes a tree. On failure
  // `document` is left as it was and `reason` is set.
  bool ParseWith(const char* data, std::size_t length, const char* encoding, const char* url, int options,
                 XmlDomHandle& document, std::string& reason) {
    // The limit also keeps the later cast of length to int in range: 64 MiB is 67108864, far below
    // the largest int.
    if (length > MaxDocumentBytes) {
      reason = "the document is larger than " + std::to_string(MaxDocumentBytes) + " bytes";
      return false;
    }
    if (MostAttributesInATag(data, length) > MaxAttributesPerTag) {
      reason = "an element has more than " + std::to_string(MaxAttributesPerTag) + " attributes";
      return false;
    }
    std::unique_ptr<xmlParserCtxt, ParserContextDeleter> context(xmlNewParserCtxt());
    if (!context) throw std::bad_alloc();
    ErrorCollector errors;
    xmlDocPtr doc = xmlCtxtReadMemory(context.get(), data, static_cast<int>(length), url, encoding, options);
    // A tree that is not well-formed counts as a failure. No Tree owns it yet, so it is freed
    // here, and the null pointer then leads into the common failure branch.
    if (doc && !context->wellFormed) {
      xmlFreeDoc(doc);
      doc = nullptr;
    }
    if (!doc) {
      reason = errors.FirstMessage();
      // The context's own last error is the fallback when the collector holds no message; the
      // reason stays empty if neither has one.
      if (reason.empty()) {
        xmlErrorPtr last = xmlCtxtGetLastError(context.get());
        if (last && last->message) reason = last->message;
      }
      return false;
    }
    document = DocumentHandle(doc);
    return true;
  }

  bool Save(Tree& tree, const std::string& path) override {
    ErrorCollector errors;
    // xmlSaveFileEnc returns the number of bytes written, or -1 on failure.
    return xmlSaveFileEnc(path.c_str(), tree.doc, "UTF-8") >= 0;
  }

  xmlNodePtr NewElement(Tree& tree, const std::string& name) override {
    // xmlValidateName returns 0 for a valid name, and the 0 passed in forbids blanks around it. A
    // colon is allowed: "a:b" passes and is stored whole as the node's name, with no namespace
    // attached.
    if (xmlValidateName(reinterpret_cast<const xmlChar*>(name.c_str()), 0) != 0)
      Raise(DomError::Fail, "Invalid element name: " + name);
    xmlNodePtr element = xmlNewDocNode(tree.doc, nullptr, reinterpret_cast<const xmlChar*>(name.c_str()), nullptr);
    if (!element) throw std::bad_alloc();
    // The element hangs in no tree yet, so the Tree has to keep hold of it until AppendChildNode
    // links it in and untracks it.
    tree.Track(element);
    return element;
  }

  xmlNodePtr NewAttribute(Tree& tree, const std::string& name, const std::string& value) override {
    // The XmlDom:: qualifier is needed here and in the similar calls below: the plain name would
    // find this member first, and the call would recurse into itself.
    return XmlDom::NewAttribute(tree, name, value);
  }

  void SetText(xmlNodePtr element, const std::string& text) override { XmlDom::SetText(element, text); }

  // Works in two stages, first building the schema and then checking the document. The result
  // tells only whether the schema was usable: an invalid document still returns true, with a
  // nonzero `code`. When it returns false, `code` and `reason` have not been touched.
  bool Validate(Tree& schema, Tree* document, int& code, std::string& reason) override {
    // The schema is read from a copy, so the caller's document stays untouched.
    xmlDocPtr schemaCopy = xmlCopyDoc(schema.doc, 1);
    if (!schemaCopy) throw std::bad_alloc();
    xmlSchemaPtr parsed = nullptr;
    {
      ErrorCollector errors;
      xmlSchemaParserCtxtPtr parser = xmlSchemaNewDocParserCtxt(schemaCopy);
      if (parser) {
        parsed = xmlSchemaParse(parser);
        xmlSchemaFreeParserCtxt(parser);
      }
    }
    // The release guard does not exist yet, so the copy is freed by hand;
    // xmlSchemaNewDocParserCtxt leaves ownership of the document with its caller.
    if (!parsed) {
      xmlFreeDoc(schemaCopy);
      return false;
    }
    // Frees both on each later exit, including the throws below. The schema goes first because it
    // was built from the copied document and can still point into it.
    struct SchemaRelease {
      xmlSchemaPtr schema;
      xmlDocPtr doc;
      ~SchemaRelease() {
        xmlSchemaFree(schema);
        xmlFreeDoc(doc);
      }
    } release{parsed, schemaCopy};

    // Tested only now, so that an unusable schema is reported as such even when there is no
    // document.
    if (!document) Raise(DomError::Pointer);
    xmlSchemaValidCtxtPtr validator = xmlSchemaNewValidCtxt(parsed);
    if (!validator) throw std::bad_alloc();
    code = 0;
    reason.clear();
    {
      // A second collector, so that messages from parsing the schema cannot pass for errors of the
      // document.
      ErrorCollector errors;
      const int rc = xmlSchemaValidateDoc(validator, document->doc);
      // A positive rc means the document is invalid, 0 that it is valid, and a negative one that
      // validation itself broke down. The collected code is preferred; rc stands in when the
      // collector has none, so `code` is never 0 for an invalid document.
      if (rc > 0) {
        code = errors.FirstCode() ? errors.FirstCode() : rc;
        reason = errors.FirstMessage();
      } else if (rc < 0) {
        code = rc;
        reason = "the validator failed internally";
      }
    }
    xmlSchemaFreeValidCtxt(validator);
    return true;
  }

  std::string Name(xmlNodePtr node) override { return NodeName(node); }
  bool Value(xmlNodePtr node, std::string& value) override { return NodeValue(node, &value); }
  std::string Text(xmlNodePtr node) override { return NodeText(node); }
  std::string Xml(xmlNodePtr node) override { return NodeXml(node); }
  bool IsElement(xmlNodePtr node) override { return node->type == XML_ELEMENT_NODE; }
  int Kind(xmlNodePtr node) override { return NodeKind(node); }
  std::string LocalName(xmlNodePtr node) override { return NodeLocalName(node); }
  std::string LiteralText(xmlNodePtr node) override { return NodeLiteralText(node); }
  bool FindLiteralAttribute(xmlNodePtr element, const std::string& name, const char* uri,
                            std::string& value) override {
    return XmlDom::FindLiteralAttribute(element, name, uri, &value);
  }
  bool FindAttribute(xmlNodePtr element, const std::string& name, std::string& value) override {
    return XmlDom::FindAttribute(element, name, &value);
  }
  XmlDomHandle SetAttributeNode(XmlDomHandle& element, XmlDomHandle& attribute) override {
    return XmlDom::SetAttributeNode(element, attribute);
  }
  XmlDomHandle AppendChild(XmlDomHandle& parent, XmlDomHandle& child) override {
    return AppendChildNode(parent, child);
  }
  xmlNodePtr Parent(xmlNodePtr node) override { return ParentNode(node); }
  void Children(xmlNodePtr node, std::vector<xmlNodePtr>& children) override { ChildNodes(node, children); }
  void Select(const XmlDomHandle& context, const std::string& xpath, bool firstOnly,
              std::vector<xmlNodePtr>& nodes) override {
    XmlDom::Select(context, xpath, firstOnly, nodes);
  }
};

}  // namespace

// Callers rely on this not returning: they go on to use the very node or name they have just
// rejected. The exception is thrown by the library's own function, so callers there catch the
// library's DomError type.
void Raise(int32_t hresult, const char* description) {
  raiseDomError(hresult, description);
  // The library's function always throws; should it ever return, the
  // operation must still not go on.
  throw std::runtime_error(description ? description : "DOM operation failed");
}

}  // namespace XmlDom

// The engine is constructed on the first call and the same one is returned afterwards, while a
// later call replaces the raise function. That function is stored before the engine is handed out,
// so operations can report failures from the start.
XmlDomEngine* XmlDomOpen(XmlDomRaise raise) {
  static XmlDom::Engine engine;
  XmlDom::raiseDomError = raise;
  XmlDom::InitializeLibrary();
  return &engine;
}
