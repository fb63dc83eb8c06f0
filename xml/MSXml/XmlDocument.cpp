#include "xml/MSXml/XmlDocument.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlschemas.h>

#include <cstring>
#include <string>

#include "platform/CodePage.h"
#include "platform/Log.h"
#include "xml/MSXml/Internals/XmlDomNodes.h"
#include "xml/MSXml/Internals/XmlDomTree.h"
#include "platform/Files.h"

using XmlException::DomError;

struct XmlDomValidationResult {
  int code = 0;
  std::string reason;
};

namespace {

// No network, no DTD loading, no entity substitution or default attributes
// from a DTD; whitespace-only text between elements is dropped.
constexpr int ParseOptions = XML_PARSE_NONET | XML_PARSE_NOBLANKS;

struct ParserContextDeleter {
  void operator()(xmlParserCtxtPtr context) const { xmlFreeParserCtxt(context); }
};

std::shared_ptr<XmlDomHandle> NewEmptyDocument() {
  xmlDocPtr doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
  if (!doc) return nullptr;
  auto tree = std::make_shared<XmlDom::Tree>(doc);
  return XmlDom::MakeHandle(tree, reinterpret_cast<xmlNodePtr>(doc));
}

// A local file path from a source that may be a file:// URL; false for other URLs.
bool LocalPath(const char* source, std::string* path) {
  const std::string text = source;
  if (text.compare(0, 7, "file://") == 0) {
    *path = text.substr(7);
    return true;
  }
  if (text.find("://") != std::string::npos) return false;
  *path = text;
  return true;
}

}  // namespace

XmlDocument::XmlDocument() = default;
XmlDocument::XmlDocument(const XmlDocument& other) = default;
XmlDocument& XmlDocument::operator=(const XmlDocument& other) = default;
XmlDocument::~XmlDocument() = default;

void XmlDocument::Initialize() {
  XmlDom::InitializeLibrary();
  std::shared_ptr<XmlDomHandle> handle = NewEmptyDocument();
  if (!handle) {
    CALPENO_LOG(LM_ERROR, "Unable to create MSXML:: DOMDocument object\n");
    throw DomError(DomError::Fail, "Unable to create MSXML:: DOMDocument object");
  }
  handle_ = handle;
}

bool XmlDocument::Parse(const char* data, std::size_t length, const char* encoding,
                        const char* url, bool logReason) {
  std::string reason;
  xmlDocPtr doc = nullptr;
  // Text handed over already converted keeps its encoding whatever its
  // declaration says; a file is read in the encoding it declares.
  const int options = encoding ? ParseOptions | XML_PARSE_IGNORE_ENC : ParseOptions;
  if (length > XmlDom::MaxDocumentBytes) {
    reason = "the document is larger than " + std::to_string(XmlDom::MaxDocumentBytes) + " bytes";
  } else if (XmlDom::MostAttributesInATag(data, length) > XmlDom::MaxAttributesPerTag) {
    reason = "an element has more than " + std::to_string(XmlDom::MaxAttributesPerTag) + " attributes";
  } else {
    std::unique_ptr<xmlParserCtxt, ParserContextDeleter> context(xmlNewParserCtxt());
    if (!context) throw std::bad_alloc();
    XmlDom::ErrorCollector errors;
    doc = xmlCtxtReadMemory(context.get(), data, static_cast<int>(length), url, encoding,
                            options);
    if (doc && !context->wellFormed) {
      xmlFreeDoc(doc);
      doc = nullptr;
    }
    if (!doc) {
      reason = errors.FirstMessage();
      if (reason.empty()) {
        xmlErrorPtr last = xmlCtxtGetLastError(context.get());
        if (last && last->message) reason = last->message;
      }
    }
  }
  if (!doc) {
    // A failed load leaves the document empty.
    std::shared_ptr<XmlDomHandle> empty = NewEmptyDocument();
    if (!empty) throw std::bad_alloc();
    handle_->tree = empty->tree;
    handle_->node = empty->node;
    if (logReason && !reason.empty())
      CALPENO_LOG(LM_ERROR, "Unable to parse xml file. Reason: %C\r\n", reason.c_str());
    return false;
  }
  handle_->tree = std::make_shared<XmlDom::Tree>(doc);
  handle_->node = reinterpret_cast<xmlNodePtr>(doc);
  return true;
}

bool XmlDocument::LoadXml(const char* text, unsigned codePage) {
  if (!handle_) Initialize();
  if (static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF)
    text += 3;
  if (!Platform::IsKnownCodePage(codePage))
    throw DomError(DomError::InvalidArgument,
                   ("XmlDocument::LoadXml: unknown code page " + std::to_string(codePage)).c_str());
  const std::size_t length = std::strlen(text);
  try {
    // The text is read in its code page whatever its declaration says.
    std::string utf8;
    if (codePage == Platform::CodePageUtf8) {
      const std::u16string wide = Platform::Utf8ToUtf16(text, length);
      utf8 = Platform::Utf16ToUtf8(wide.data(), wide.size());
    } else {
      utf8 = Platform::AnsiToUtf8(text, length);
    }
    return Parse(utf8.data(), utf8.size(), "UTF-8", nullptr, true);
  } catch (const DomError& error) {
    CALPENO_LOG(LM_ERROR, "Failed to laod xml file. Reason: %C\r\n", error.what());
    return false;
  }
}

bool XmlDocument::LoadXml(const char* text) { return LoadXml(text, Platform::CodePageThreadAnsi); }

bool XmlDocument::Load(const char* source) {
  if (!handle_) Initialize();
  if (!source) return false;
  std::string path;
  if (!LocalPath(source, &path)) {
    CALPENO_LOG(LM_WARNING, "XmlDocument::Load: only local files are loaded, not %C\n", source);
    return false;
  }
  std::string content;
  // Regular files only (a FIFO or a device might never end), read to one
  // byte past the largest document, which the parser then refuses.
  if (!Platform::ReadWholeFile(path, content, XmlDom::MaxDocumentBytes)) return false;
  // A file declares its own encoding (UTF-8 when it does not).
  return Parse(content.data(), content.size(), nullptr, path.c_str(), false);
}

bool XmlDocument::Save(const char* destination) {
  if (!handle_) Initialize();
  if (!destination) return false;
  std::string path;
  bool saved = false;
  if (LocalPath(destination, &path)) {
    XmlDom::ErrorCollector errors;
    saved = xmlSaveFileEnc(path.c_str(), handle_->tree->doc, "UTF-8") >= 0;
  }
  if (!saved) {
    CALPENO_LOG(LM_ERROR, "Unable to save xml file");
    throw DomError(DomError::Fail, "Unable to save updated XML document");
  }
  return true;
}

XmlNode XmlDocument::GetDocElementNode() const {
  if (IsNULL()) return XmlNode(nullptr);
  xmlNodePtr first = handle_->tree->doc->children;
  if (!first) return XmlNode(nullptr);
  return XmlNode(XmlDom::MakeHandle(handle_->tree, first));
}

XmlNode XmlDocument::GetElementByTagName(const char* xpath) const {
  if (IsNULL() || !xpath) return XmlNode(nullptr);
  return SelectNode(xpath);
}

XmlNode XmlDocument::CreateNode(const char* name, const char* text) {
  if (!handle_) Initialize();
  XmlDom::Tree& tree = *handle_->tree;
  const std::string domName = XmlDom::ToDom(name);
  if (xmlValidateName(reinterpret_cast<const xmlChar*>(domName.c_str()), 0) != 0)
    throw DomError(DomError::Fail, ("Invalid element name: " + domName).c_str());
  xmlNodePtr element =
      xmlNewDocNode(tree.doc, nullptr, reinterpret_cast<const xmlChar*>(domName.c_str()), nullptr);
  if (!element) throw std::bad_alloc();
  tree.Track(element);
  XmlNode node(XmlDom::MakeHandle(handle_->tree, element));
  if (text[0] == '<') {
    XmlDocument fragment;
    fragment.Initialize();
    fragment.LoadXml(text, Platform::CodePageThreadAnsi);
    XmlNode first = fragment.GetDocElementNode();
    node.AppendChild(first);
  } else {
    try {
      XmlDom::SetText(element, XmlDom::ToDom(text));
    } catch (const DomError& error) {
      CALPENO_LOG(LM_ERROR, "Could not add text to node. Reason: %C\r\n", error.what());
    }
  }
  return node;
}

XmlNode XmlDocument::CreateAttribute(const char* name, const char* value) {
  if (!handle_) Initialize();
  if (!name || !value) return XmlNode(nullptr);
  xmlNodePtr attribute =
      XmlDom::NewAttribute(*handle_->tree, XmlDom::ToDom(name), XmlDom::ToDom(value));
  return XmlNode(XmlDom::MakeHandle(handle_->tree, attribute));
}

ACE_CString XmlDocument::ToString() const { return OuterXml(); }

bool XmlDocument::Validate(XmlDocument schema) {
  if (schema.IsNULL()) return false;
  XmlDom::InitializeLibrary();

  // The schema is read from a copy, so the caller's document stays untouched.
  xmlDocPtr schemaCopy = xmlCopyDoc(schema.handle_->tree->doc, 1);
  if (!schemaCopy) throw std::bad_alloc();
  xmlSchemaPtr parsed = nullptr;
  {
    XmlDom::ErrorCollector errors;
    xmlSchemaParserCtxtPtr parser = xmlSchemaNewDocParserCtxt(schemaCopy);
    if (parser) {
      parsed = xmlSchemaParse(parser);
      xmlSchemaFreeParserCtxt(parser);
    }
  }
  if (!parsed) {
    xmlFreeDoc(schemaCopy);
    return false;
  }
  struct SchemaRelease {
    xmlSchemaPtr schema;
    xmlDocPtr doc;
    ~SchemaRelease() {
      xmlSchemaFree(schema);
      xmlFreeDoc(doc);
    }
  } release{parsed, schemaCopy};

  if (IsNULL()) throw DomError(DomError::Pointer);
  xmlSchemaValidCtxtPtr validator = xmlSchemaNewValidCtxt(parsed);
  if (!validator) throw std::bad_alloc();
  auto result = std::make_shared<XmlDomValidationResult>();
  {
    XmlDom::ErrorCollector errors;
    const int rc = xmlSchemaValidateDoc(validator, handle_->tree->doc);
    if (rc > 0) {
      result->code = errors.FirstCode() ? errors.FirstCode() : rc;
      result->reason = errors.FirstMessage();
    } else if (rc < 0) {
      result->code = rc;
      result->reason = "the validator failed internally";
    }
  }
  xmlSchemaFreeValidCtxt(validator);
  validation_ = result;
  return result->code == 0;
}

ACE_CString XmlDocument::GetValidationError() const {
  if (!validation_ || validation_->code == 0) return ACE_CString();
  const std::string text =
      "Error code: " + std::to_string(validation_->code) + "\nReason: " + validation_->reason;
  return XmlDom::FromDom(text);
}
