/*
 * Implements the document side of the DOM wrapper: it turns text or a file into a tree held by the
 * DOM module, and passes saving, creation and validation on to that module. Loading goes through
 * Parse, which needs an existing handle, so the loading, saving and creating methods call
 * Initialize first when there is none. Parse writes the new tree into the shared handle, which is
 * how copies see it. Reading methods do not create a document; they answer null or false instead.
 */
#include "xml/MSXml/XmlDocument.h"

#include <cstring>
#include <string>

#include "platform/CodePage.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "xml/MSXml/Internals/DomModule.h"

using XmlException::DomError;

// Code 0 means valid. Copies of a document share this result until one of them validates again.
struct XmlDomValidationResult {
  int code = 0;
  std::string reason;
};

namespace {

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
  XmlDomHandle document = DomModule().NewDocument();
  if (!document.node) {
    CALPENO_LOG(LM_ERROR, "Unable to create MSXML:: DOMDocument object\n");
    throw DomError(DomError::Fail, "Unable to create MSXML:: DOMDocument object");
  }
  // Sets a new handle in this object alone, so copies taken while it had none stay without a
  // document.
  handle_ = std::make_shared<XmlDomHandle>(std::move(document));
}

// Needs handle_ to be set. The result is built in a local handle and then assigned through
// *handle_, not to handle_, so every copy sees the new content. Nodes handed out earlier have
// handles of their own and keep the old tree alive.
bool XmlDocument::Parse(const char* data, std::size_t length, const char* encoding,
                        const char* url, bool logReason, bool declarationDecides) {
  XmlDomEngine& dom = DomModule();
  std::string reason;
  XmlDomHandle document;
  const bool parsed = declarationDecides ? dom.ParseDeclared(data, length, encoding, url, document, reason)
                                         : dom.Parse(data, length, encoding, url, document, reason);
  if (!parsed) {
    // A failed load leaves the document empty.
    document = dom.NewDocument();
    if (!document.node) throw std::bad_alloc();
    if (logReason && !reason.empty())
      CALPENO_LOG(LM_ERROR, "Unable to parse xml file. Reason: %C\r\n", reason.c_str());
    *handle_ = std::move(document);
    return false;
  }
  *handle_ = std::move(document);
  return true;
}

bool XmlDocument::LoadXml(const char* text, unsigned codePage) {
  if (!handle_) Initialize();
  // The tests run left to right and stop at the first mismatch, so a text shorter than three bytes
  // is not read past its terminator.
  if (static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
      static_cast<unsigned char>(text[2]) == 0xBF)
    text += 3;
  // Stands outside the try block, so an unknown code page raises, while a DomError from converting
  // or parsing the text is logged and answered with false.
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

bool XmlDocument::LoadText(const char* data, std::size_t length, const char* encoding, const char* url) {
  if (!handle_) Initialize();
  // The two flags turn logging off and choose ParseDeclared over Parse.
  return Parse(data, length, encoding, url, false, true);
}

bool XmlDocument::HasDocumentType() const {
  return !IsNULL() && DomModule().HasDocumentType(*handle_->tree);
}

XmlNode XmlDocument::RootElement() const {
  if (IsNULL()) return XmlNode(nullptr);
  // Without a root element the handle has a null node, which the XmlNode constructor turns into
  // the null node.
  return XmlNode(std::make_shared<XmlDomHandle>(XmlDomHandle{handle_->tree, DomModule().RootElement(*handle_->tree)}));
}

bool XmlDocument::Load(const char* source) {
  // Comes before the checks, so even a refused load leaves a created document. A null source, a
  // foreign URL or an unreadable file returns before Parse and keeps the earlier content; only a
  // failed parse empties it.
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
  if (!Platform::ReadWholeFile(path, content, XmlDomEngine::MaxDocumentBytes)) return false;
  // A file declares its own encoding (UTF-8 when it does not).
  return Parse(content.data(), content.size(), nullptr, path.c_str(), false);
}

bool XmlDocument::Save(const char* destination) {
  if (!handle_) Initialize();
  if (!destination) return false;
  std::string path;
  bool saved = false;
  // A URL that is not local leaves saved false and so raises the same error as a failed write.
  if (LocalPath(destination, &path)) saved = DomModule().Save(*handle_->tree, path);
  if (!saved) {
    CALPENO_LOG(LM_ERROR, "Unable to save xml file");
    throw DomError(DomError::Fail, "Unable to save updated XML document");
  }
  return true;
}

XmlNode XmlDocument::GetDocElementNode() const {
  if (IsNULL()) return XmlNode(nullptr);
  std::vector<XmlNode> children;
  GetChildNodes(children);
  return children.empty() ? XmlNode(nullptr) : children.front();
}

XmlNode XmlDocument::GetElementByTagName(const char* xpath) const {
  if (IsNULL() || !xpath) return XmlNode(nullptr);
  return SelectNode(xpath);
}

// The text must not be null, since its first character is read unchecked. An empty text takes the
// plain-text branch.
XmlNode XmlDocument::CreateNode(const char* name, const char* text) {
  if (!handle_) Initialize();
  XmlDomEngine& dom = DomModule();
  XmlDom::NodePtr element = dom.NewElement(*handle_->tree, XmlDom::ToDom(name));
  XmlNode node(std::make_shared<XmlDomHandle>(XmlDomHandle{handle_->tree, element}));
  if (text[0] == '<') {
    XmlDocument fragment;
    fragment.Initialize();
    // The result is not tested: after a failed parse the fragment is empty, first is the null
    // node, and AppendChild raises InvalidArgument.
    fragment.LoadXml(text, Platform::CodePageThreadAnsi);
    XmlNode first = fragment.GetDocElementNode();
    // The node belongs to the fragment's own document, so it is copied into this one and outlives
    // the fragment.
    node.AppendChild(first);
  } else {
    try {
      dom.SetText(element, XmlDom::ToDom(text));
    } catch (const DomError& error) {
      // Text that the DOM refuses is only logged; the caller still gets the element.
      CALPENO_LOG(LM_ERROR, "Could not add text to node. Reason: %C\r\n", error.what());
    }
  }
  return node;
}

XmlNode XmlDocument::CreateAttribute(const char* name, const char* value) {
  if (!handle_) Initialize();
  if (!name || !value) return XmlNode(nullptr);
  XmlDom::NodePtr attribute = DomModule().NewAttribute(*handle_->tree, XmlDom::ToDom(name), XmlDom::ToDom(value));
  return XmlNode(std::make_shared<XmlDomHandle>(XmlDomHandle{handle_->tree, attribute}));
}

ACE_CString XmlDocument::ToString() const { return OuterXml(); }

bool XmlDocument::Validate(XmlDocument schema) {
  if (schema.IsNULL()) return false;
  // A fresh object rather than an update of the old one, because copies of this document may still
  // share the earlier result.
  auto result = std::make_shared<XmlDomValidationResult>();
  if (!DomModule().Validate(*schema.handle_->tree, IsNULL() ? nullptr : handle_->tree.get(), result->code,
                            result->reason))
    return false;
  validation_ = result;
  return result->code == 0;
}

ACE_CString XmlDocument::GetValidationError() const {
  if (!validation_ || validation_->code == 0) return ACE_CString();
  const std::string text =
      "Error code: " + std::to_string(validation_->code) + "\nReason: " + validation_->reason;
  return XmlDom::FromDom(text);
}
