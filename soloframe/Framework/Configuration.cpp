/*
 * Turns the viewer's configuration text into a TVSAConfiguration. DeSerialize screens the raw
 * text, parses it and walks the root's children through ForEachElement, whose callback picks the
 * reader for the known element found: ReadText, ReadFlag or, for the server setting, a second
 * walk. A false from a reader ends the walk and travels back up, so one bad element refuses the
 * whole text. Values gather in a local object that replaces the caller's only at the end.
 */
#include "soloframe/Framework/Configuration.h"

#include <vector>

#include "platform/CodePage.h"
#include "platform/Log.h"
#include "soloframe/Framework/Options.h"
#include "xml/MSXml/XmlDocument.h"

namespace {

// DOM gives nodes that are not elements names such as "#text" and "#comment"; a node without a
// name counts as no element either.
bool IsElement(const XmlNode& node) { return node.Name().length() > 0 && node.Name()[0] != '#'; }

// Reads the text of a text-only element; false when it holds elements.
bool ReadText(const XmlNode& node, std::string& out) {
  std::vector<XmlNode> children;
  node.GetChildNodes(children);
  // Looking for child elements first means a refused node leaves out untouched.
  for (const XmlNode& child : children)
    if (IsElement(child)) return false;
  const ACE_CString text = node.InnerText();
  out.assign(text.c_str(), text.length());
  return true;
}

// The match is exact: "TRUE" or an empty element is refused, and out then keeps its value.
bool ReadFlag(const XmlNode& node, bool& out) {
  std::string text;
  if (!ReadText(node, text)) return false;
  if (text == "1" || text == "true") {
    out = true;
    return true;
  }
  if (text == "0" || text == "false") {
    out = false;
    return true;
  }
  return false;
}

// Walks the element children of `parent`, calling `read` (name, node) for
// each: false from `read` refuses; a known name seen twice refuses.
template <class Read>
bool ForEachElement(const XmlNode& parent, const std::vector<const char*>& known, Read read) {
  std::vector<XmlNode> children;
  parent.GetChildNodes(children);
  // The marks belong to this one call, so a nested walk counts its repeats apart from the outer
  // one.
  std::vector<bool> seen(known.size(), false);
  for (const XmlNode& child : children) {
    if (!IsElement(child)) continue;
    const ACE_CString name = child.Name();
    for (size_t i = 0; i < known.size(); ++i) {
      if (name != known[i]) continue;
      if (seen[i]) return false;
      seen[i] = true;
      // The callback gets the position in known, not the name, so that list and the callback's
      // switch must stay in the same order.
      if (!read(i, child)) return false;
    }
  }
  return true;
}

}  // namespace

int TVSAConfiguration::DeSerialize(const std::string& xml) {
  // The parser gets the text through c_str(), where a NUL would end it early and drop the rest
  // unnoticed. A text of exactly kMaxTextLength bytes still passes.
  if (xml.size() > kMaxTextLength || xml.find('\0') != std::string::npos) {
    CALPENO_LOG(LM_WARNING, "TVSAConfiguration::DeSerialize: refused a text of %u bytes (NUL or too long)\n",
                static_cast<unsigned>(xml.size()));
    return -1;
  }
  try {
    XmlDocument document;
    if (!document.LoadXml(xml.c_str(), Platform::CodePageThreadAnsi)) return -1;
    const XmlNode root = document.GetDocElementNode();
    if (root.IsNULL() || root.Name() != "TVSAConfiguration") {
      CALPENO_LOG(LM_WARNING, "TVSAConfiguration::DeSerialize: the root element is not TVSAConfiguration\n");
      return -1;
    }
    TVSAConfiguration read;
    const bool ok = ForEachElement(
        root,
        {"ApplicationVersion", "ServerSetting", "StudyAuthorityUrl", "Options", "UserName", "Token", "Option34"},
        [&read](size_t index, const XmlNode& node) {
          // The default case takes the last name, Option34 at index 6; a name added to the list
          // needs a case of its own, or it would be read as that flag.
          switch (index) {
            case 0: return ReadText(node, read.applicationVersion_);
            case 1:
              return ForEachElement(node, {"ServerUrl", "ServerName", "Domain", "Encryption"},
                                    [&read](size_t field, const XmlNode& value) {
                                      ServerSetting& s = read.serverSetting_;
                                      switch (field) {
                                        case 0: return ReadText(value, s.serverUrl);
                                        case 1: return ReadText(value, s.serverName);
                                        case 2: return ReadText(value, s.domain);
                                        default: return ReadFlag(value, s.encryption);
                                      }
                                    });
            case 2: return ReadText(node, read.studyAuthorityUrl_);
            // Parse only decides whether the text is accepted; the text itself is what is kept.
            // Without an Options element no parse takes place.
            case 3: return ReadText(node, read.options_) && Options::Parse(read.options_).has_value();
            case 4: return ReadText(node, read.userName_);
            case 5: return ReadText(node, read.token_);
            default: return ReadFlag(node, read.option34_);
          }
        });
    if (!ok) {
      // The token is never logged.
      CALPENO_LOG(LM_WARNING, "TVSAConfiguration::DeSerialize: refused (repeated, nested or invalid element)\n");
      return -1;
    }
    *this = std::move(read);
    return 0;
  } catch (const std::exception& e) {
    // Failures thrown while parsing or reading end here as -1, before anything was moved into the
    // object.
    CALPENO_LOG(LM_WARNING, "TVSAConfiguration::DeSerialize: %C\n", e.what());
    return -1;
  }
}
