/*
 * Turns XML text or a local file into a signed-manifest object or a list of upgrade rules. Both
 * manifest entry points go through ReadManifest, differing only in the loader they hand it, and on
 * to ReadManifestDocument, which walks the root's children and leaves the package element to
 * ReadPackage. Below that, ReadList applies one small reader per record type, and RETURN_IF_FAILED
 * carries the first failure straight back up. The manifest is built in a local object and handed
 * out only after the last check, whereas ReadUpgradeRules appends to the caller's list as it goes.
 */
#include "installer/TolvaneProductManager/ManifestReader.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/Files.h"
#include "xml/MSXml/XmlDocument.h"

using Platform::HRESULT;
using namespace ManifestResult;

namespace {

// The documents of `xml`: without network access; no DTD loaded, no entity
// substituted, no attribute defaulted from a DTD; blanks between elements
// dropped.
HRESULT LoadXmlFromText(const std::string& text, XmlDocument& document) {
  // A text of exactly kMaxManifestBytes still passes; one byte more is refused before the parser
  // sees it, with the same code as a malformed document.
  if (text.size() > kMaxManifestBytes) return kParseFailed;
  // The encoding is the one the document declares.
  if (!document.LoadText(text.data(), text.size(), nullptr, "manifest.xml")) return kParseFailed;
  return kOk;
}

// Local files only: a location with a scheme ("https://...") is refused.
HRESULT LoadXmlFromLocation(const std::string& location, XmlDocument& document) {
  if (location.empty() || location.find("://") != std::string::npos) return kParseFailed;
  std::string text;
  if (!Platform::ReadWholeFile(location, text, kMaxManifestBytes)) return kParseFailed;
  return LoadXmlFromText(text, document);
}

// Text made only of blanks becomes empty. Otherwise the length runs from the first to the last
// non-blank, both included: for "  ab " these are at 2 and 3, and 3 - 2 + 1 keeps two characters.
std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  const size_t start = text.find_first_not_of(blanks);
  if (start == std::string::npos) return std::string();
  return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

using Node = XmlNode;

// The namespace is not compared, so an element matches with or without a prefix; text and comment
// nodes never match.
bool NameIs(const Node& node, const char* name) {
  return node.NodeKind() == XmlNode::KindElement && node.LocalNameUtf8() == name;
}

std::vector<Node> Children(const Node& node) {
  std::vector<Node> children;
  node.GetChildNodes(children);
  return children;
}

// The text and CDATA below a node, in document order, trimmed. Entity
// references are not followed: their text is not part of the result.
std::string ElementText(const Node& node) { return Trim(node.LiteralTextUtf8()); }

std::string ElementXml(const Node& node) { return node.OuterXmlUtf8(); }

// The attribute's value, trimmed; E_FAIL when it is absent. `uri` null: an
// attribute without namespace. Only attributes written in the element count
// (never a DTD's default), and entity references in the value read as nothing.
HRESULT ReadAttribute(const char* name, const Node& node, std::string& value, const char* uri = nullptr) {
  value.clear();
  std::string raw;
  // Only absence fails. A present but blank attribute succeeds with an empty value, so a caller
  // that needs content must test for it, as ReadDependency does.
  if (!node.FindLiteralAttributeUtf8(name, uri, raw)) return kFail;
  value = Trim(raw);
  return kOk;
}

// An optional attribute: its value, or `fallback` when it is absent.
std::string OptionalAttribute(const char* name, const Node& node, const char* fallback = "",
                              const char* uri = nullptr) {
  std::string value;
  // The fallback stands in for a missing attribute only: platform="" gives an empty string, not
  // "Any".
  return ReadAttribute(name, node, value, uri) == kOk ? value : std::string(fallback);
}

bool ReadBoolean(const std::string& value) {
  std::string lowered = value;
  // The cast keeps bytes above 127 from reaching tolower as negative values, which would be
  // undefined. "TRUE" and "1" come out true; "yes" and the empty text of a missing optional
  // attribute come out false.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered == "1" || lowered == "true";
}

// Decimal as a C atol reads it (leading blanks, a sign, digits up to the
// first other character), held within the 32-bit range.
int32_t ReadDecimal(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    // Held at 2147483648, one above INT32_MAX, so that further digits cannot overflow the 64-bit
    // value while -2147483648 stays reachable. "3000000000" ends as 2147483647, "-3000000000" as
    // -2147483648, "12kB" as 12, and text with no leading number as 0.
    if (value > int64_t(INT32_MAX) + 1) value = int64_t(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}

// The do/while makes the expansion a single statement, so it can follow an if without braces, as
// in ReadAction. It returns from the enclosing function, leaving outputs already written as they
// are.
#define RETURN_IF_FAILED(expr)          \
  do {                                  \
    const HRESULT result_ = (expr);     \
    if (Platform::FAILED(result_)) return result_; \
  } while (0)

HRESULT ReadSource(const Node& node, ManifestSource& source) {
  RETURN_IF_FAILED(ReadAttribute("href", node, source.href));
  source.platform = OptionalAttribute("platform", node, "Any");
  source.param = OptionalAttribute("param", node);
  RETURN_IF_FAILED(ReadAttribute("checksum", node, source.checksum));
  std::string size;
  // Only a missing size is an error; one that is not a number becomes 0 in ReadDecimal.
  RETURN_IF_FAILED(ReadAttribute("packagesizeinbytes", node, size));
  source.packagesizeinbytes = ReadDecimal(size);
  // Absent, it counts as 0.
  source.deployedsizeinbytes = ReadDecimal(OptionalAttribute("deployedsizeinbytes", node));
  source.executionlevel = OptionalAttribute("executionlevel", node, "LUA");
  return kOk;
}

HRESULT ReadAction(const Node& node, ManifestAction& action) {
  RETURN_IF_FAILED(ReadAttribute("type", node, action.type));
  action.mode = OptionalAttribute("mode", node);
  // An action without a mode must name an executable. When a mode is given, the executable
  // attribute is not read at all.
  if (action.mode.empty()) RETURN_IF_FAILED(ReadAttribute("executable", node, action.executable));
  action.param = OptionalAttribute("param", node);
  action.value = OptionalAttribute("value", node);
  return kOk;
}

HRESULT ReadDependency(const Node& node, ManifestDependency& dependency) {
  RETURN_IF_FAILED(ReadAttribute("vendor", node, dependency.vendor));
  RETURN_IF_FAILED(ReadAttribute("product", node, dependency.product));
  dependency.version = OptionalAttribute("version", node);
  dependency.minversion = OptionalAttribute("minversion", node);
  dependency.maxversion = OptionalAttribute("maxversion", node);
  // At least one of the three must have content, so version="" on its own fails just as if it were
  // absent.
  if (dependency.version.empty() && dependency.minversion.empty() && dependency.maxversion.empty()) return kFail;
  return kOk;
}

HRESULT ReadHostPlatform(const Node& node, HostPlatform& platform) {
  RETURN_IF_FAILED(ReadAttribute("name", node, platform.name));
  platform.minversion = OptionalAttribute("minversion", node);
  platform.maxversion = OptionalAttribute("maxversion", node);
  // One bound is enough and the other stays empty; a host platform with neither is refused.
  if (platform.minversion.empty() && platform.maxversion.empty()) return kFail;
  return kOk;
}

// Each child named `name` read by `read` into one more entry of `list`.
template <class Record, class Reader>
HRESULT ReadList(const Node& parent, const char* name, std::vector<Record>& list, Reader read) {
  // Entries are appended, so a second container element, such as another "sources" block, adds to
  // the same list. A failing child stops the loop with the earlier entries still in place; for a
  // manifest that does no harm, because ReadManifestDocument then discards the whole object.
  for (const Node& child : Children(parent)) {
    if (!NameIs(child, name)) continue;
    Record record;
    RETURN_IF_FAILED(read(child, record));
    list.push_back(std::move(record));
  }
  return kOk;
}

// One plug-in registration: it replaces the flags and URL paths of any before it.
HRESULT ReadPluginRegistration(const Node& node, CPMPlugin& plugin) {
  // These attributes must be in the application namespace: an unprefixed visible="true" counts as
  // absent and reads as false.
  plugin.visible = ReadBoolean(OptionalAttribute("visible", node, "", kApplicationNamespaceURI));
  plugin.enableAPI = ReadBoolean(OptionalAttribute("enableAPI", node, "", kApplicationNamespaceURI));
  plugin.urlPaths.clear();
  return ReadList(node, "urlpath", plugin.urlPaths, [](const Node& child, PluginUrlPath& path) {
    RETURN_IF_FAILED(ReadAttribute("platform", child, path.platform, kApplicationNamespaceURI));
    return ReadAttribute("value", child, path.value, kApplicationNamespaceURI);
  });
}

HRESULT ReadPluginTag(const Node& node, CPMPlugin& plugin) {
  for (const Node& child : Children(node)) {
    if (NameIs(child, "registration")) {
      for (const Node& entry : Children(child)) {
        if (NameIs(entry, "pluginregistration")) RETURN_IF_FAILED(ReadPluginRegistration(entry, plugin));
      }
    } else if (NameIs(child, "hostplatforms")) {
      // Host platforms add up over several elements, unlike the URL paths, which the last
      // registration replaces.
      RETURN_IF_FAILED(ReadList(child, "hostplatform", plugin.hostPlatforms, ReadHostPlatform));
    }
  }
  return kOk;
}

HRESULT ReadPackage(const Node& node, CPMSignedManifest& manifest) {
  // The five attributes must be present, though blank values pass. The children may come in
  // varying order; when a text element is repeated the last one wins.
  RETURN_IF_FAILED(ReadAttribute("id", node, manifest.id));
  RETURN_IF_FAILED(ReadAttribute("vendor", node, manifest.vendor));
  RETURN_IF_FAILED(ReadAttribute("product", node, manifest.product));
  RETURN_IF_FAILED(ReadAttribute("version", node, manifest.version));
  RETURN_IF_FAILED(ReadAttribute("type", node, manifest.type));
  for (const Node& child : Children(node)) {
    if (NameIs(child, "productgroup")) {
      manifest.productgroup = ElementText(child);
    } else if (NameIs(child, "name")) {
      manifest.name = ElementText(child);
    } else if (NameIs(child, "description")) {
      manifest.description = ElementText(child);
    } else if (NameIs(child, "website")) {
      manifest.website = ElementText(child);
    } else if (NameIs(child, "sources")) {
      RETURN_IF_FAILED(ReadList(child, "source", manifest.sources, ReadSource));
    } else if (NameIs(child, "actions")) {
      RETURN_IF_FAILED(ReadList(child, "action", manifest.actions, ReadAction));
    } else if (NameIs(child, "dependencies")) {
      RETURN_IF_FAILED(ReadList(child, "dependency", manifest.dependencies, ReadDependency));
    } else if (NameIs(child, "plugintag")) {
      // Only a plug-in reads it; in another kind it ends the package.
      if (manifest.kind != Plugin) return kOk;
      // The downcast rests on the kind test above, and on CreateManifestOfKind giving that kind
      // only to CPMPlugin objects.
      RETURN_IF_FAILED(ReadPluginTag(child, static_cast<CPMPlugin&>(manifest)));
    }
  }
  return kOk;
}

// Root-level dependencies: every child must be an element with all five
// attributes.
HRESULT ReadRootDependencies(const Node& node, std::vector<ManifestDependency>& list) {
  for (const Node& child : Children(node)) {
    // A comment or stray text between the entries therefore fails the whole manifest. The names of
    // the child elements are not compared, and the attributes may be blank, without
    // ReadDependency's demand for at least one version.
    if (child.NodeKind() != XmlNode::KindElement) return kFail;
    ManifestDependency dependency;
    RETURN_IF_FAILED(ReadAttribute("product", child, dependency.product));
    RETURN_IF_FAILED(ReadAttribute("vendor", child, dependency.vendor));
    RETURN_IF_FAILED(ReadAttribute("version", child, dependency.version));
    RETURN_IF_FAILED(ReadAttribute("minversion", child, dependency.minversion));
    RETURN_IF_FAILED(ReadAttribute("maxversion", child, dependency.maxversion));
    list.push_back(std::move(dependency));
  }
  return kOk;
}

// The manifest of a parsed document; `manifest` is set only on success.
HRESULT ReadManifestDocument(const XmlDocument& doc, std::unique_ptr<CPMSignedManifest>& manifest) {
  const Node root = doc.RootElement();
  if (root.IsNULL()) return kNoRootElement;
  std::string createdOn;
  // The root's own name is not checked, but it must carry "createdon".
  RETURN_IF_FAILED(ReadAttribute("createdon", root, createdOn));

  std::unique_ptr<CPMSignedManifest> read;
  bool signatureSeen = false;
  // Kept aside because the signature may stand before the package, when there is no manifest
  // object yet to hold it.
  std::string signature;
  // Root-level dependencies go after the package's own, wherever they stand.
  std::vector<ManifestDependency> rootDependencies;
  for (const Node& child : Children(root)) {
    if (NameIs(child, "Signature") || NameIs(child, "signature")) {
      if (signatureSeen) return kFail;
      signatureSeen = true;
      signature = ElementText(child);
    } else if (NameIs(child, "package")) {
      if (read) return kFail;
      std::string type;
      RETURN_IF_FAILED(ReadAttribute("type", child, type));
      // The type must be known before ReadPackage runs, since it decides the class of the object
      // and so whether a "plugintag" can be stored. ReadPackage reads the same attribute again
      // into the manifest's own field.
      read = CreateManifestOfKind(type);
      if (!read) return kFail;
      read->createdOn = createdOn;
      read->packageText = ElementText(child);
      read->packageXml = ElementXml(child);
      RETURN_IF_FAILED(ReadPackage(child, *read));
    } else if (NameIs(child, "dependencies")) {
      RETURN_IF_FAILED(ReadRootDependencies(child, rootDependencies));
    }
  }
  // An empty signature is no signature.
  if (!read || !signatureSeen || signature.empty()) return kFail;
  read->signature = signature;
  for (ManifestDependency& dependency : rootDependencies) read->dependencies.push_back(std::move(dependency));
  manifest = std::move(read);
  return kOk;
}

HRESULT ReadManifest(HRESULT (*load)(const std::string&, XmlDocument&), const std::string& input,
                     std::unique_ptr<CPMSignedManifest>& manifest) {
  manifest.reset();
  // Exceptions stop here, so callers deal with HRESULTs only; a std::bad_alloc, for example, comes
  // back as kFail.
  try {
    XmlDocument document;
    RETURN_IF_FAILED(load(input, document));
    return ReadManifestDocument(document, manifest);
  } catch (...) {
    manifest.reset();
    return kFail;
  }
}

}  // namespace

HRESULT ReadSignedManifest(const std::string& location, std::unique_ptr<CPMSignedManifest>& manifest) {
  return ReadManifest(LoadXmlFromLocation, location, manifest);
}

HRESULT ReadSignedManifestFromText(const std::string& text, std::unique_ptr<CPMSignedManifest>& manifest) {
  return ReadManifest(LoadXmlFromText, text, manifest);
}

HRESULT ReadUpgradeRules(const std::string& text, std::vector<UpgradeRule>& rules) {
  try {
    XmlDocument document;
    RETURN_IF_FAILED(LoadXmlFromText(text, document));
    const Node root = document.RootElement();
    if (root.IsNULL()) return kNoRootElement;
    for (const Node& child : Children(root)) {
      if (!NameIs(child, "upgrade")) continue;
      UpgradeRule rule;
      std::string mandatory;
      // A rule must say whether it is mandatory, but both version bounds may be missing and are
      // then left empty, unlike a dependency, which needs one.
      RETURN_IF_FAILED(ReadAttribute("mandatory", child, mandatory));
      rule.mandatory = ReadBoolean(mandatory);
      rule.minversion = OptionalAttribute("minversion", child);
      rule.maxversion = OptionalAttribute("maxversion", child);
      rules.push_back(std::move(rule));
    }
    return kOk;
  } catch (...) {
    return kFail;
  }
}
