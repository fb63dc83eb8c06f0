/*
 * Supports the DOM module around libxml2: it measures start tags before parsing, frees a document
 * with its unattached nodes, gathers libxml2's messages and restricts what libxml2 may open. The
 * attribute count is a plain text scan that needs no parser. An ErrorCollector takes over
 * libxml2's error handlers for its lifetime and puts the earlier ones back when it ends.
 * InitializeLibrary sets the entity loader for the whole process and keeps the previous one, to
 * which permitted requests are passed on.
 */
#include "xml/MSXml/Internals/XmlDomTree.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/Log.h"

namespace XmlDom {

namespace {

// Where `marker` ends at or after `from`; the end of the text when it is
// missing.
std::size_t After(const std::string_view& text, std::size_t from, const char* marker) {
  const std::size_t at = text.find(marker, from);
  // Answering the end of the text for a missing marker makes an unterminated comment or section
  // end the caller's scan instead of looping.
  return at == std::string_view::npos ? text.size() : at + std::strlen(marker);
}

// The end of a declaration ("<!DOCTYPE ... [ ... ]>", "<!ENTITY ...>")
// starting at `from`: the first '>' outside quotes, brackets and comments.
std::size_t AfterDeclaration(const std::string_view& text, std::size_t from) {
  char quote = 0;
  int brackets = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (text.compare(i, 4, "<!--") == 0) {
      // One less than the position after "-->", because the loop's ++i adds it back. With an
      // unterminated comment, i becomes size - 1 and the loop ends.
      i = After(text, i + 4, "-->") - 1;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      // A stray ']' must not take the count below zero, or the closing '>' would never be seen at
      // depth 0.
      if (brackets > 0) --brackets;
    } else if (c == '>' && brackets == 0) {
      return i + 1;
    }
  }
  return text.size();
}

}  // namespace

std::size_t MostAttributesInATag(const char* data, std::size_t length) {
  const std::string_view text(data, length);
  std::size_t most = 0;
  std::size_t i = 0;
  while ((i = text.find('<', i)) != std::string_view::npos) {
    if (text.compare(i, 4, "<!--") == 0) {
      i = After(text, i + 4, "-->");
    } else if (text.compare(i, 9, "<![CDATA[") == 0) {
      i = After(text, i + 9, "]]>");
    } else if (text.compare(i, 2, "<?") == 0) {
      i = After(text, i + 2, "?>");
    } else if (text.compare(i, 2, "<!") == 0) {
      // Tested after comments and CDATA sections, which also begin with "<!" but end at their own
      // markers.
      i = AfterDeclaration(text, i + 2);
    } else {
      std::size_t count = 0;
      char quote = 0;
      // Stepping past '<' lets the next find move on. For <a x="1=2" y='>'> the count is 2: the
      // '=' and the '>' inside quotes are passed over, and the last '>' stops the loop. An end tag
      // normally counts 0.
      for (++i; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=') {
          ++count;
        } else if (c == '>') {
          break;
        }
      }
      most = std::max(most, count);
    }
  }
  return most;
}

Tree::Tree(xmlDocPtr document) : doc(document) {}

Tree::~Tree() {
  // Detached nodes go before the document: libxml2 looks at the node's document, whose dictionary
  // may own its strings, while freeing it. A node that is linked into a tree but still listed here
  // would be freed twice, hence Untrack.
  for (xmlNodePtr node : detached) {
    if (node->type == XML_ATTRIBUTE_NODE)
      xmlFreeProp(reinterpret_cast<xmlAttrPtr>(node));
    else
      xmlFreeNode(node);
  }
  if (doc) xmlFreeDoc(doc);
}

// The current handlers are saved before they are replaced, so collectors can be nested, provided
// they are destroyed in reverse order of construction.
ErrorCollector::ErrorCollector()
    : firstCode_(0),
      previousContext_(xmlStructuredErrorContext),
      previousHandler_(xmlStructuredError),
      previousGenericContext_(xmlGenericErrorContext),
      previousGenericHandler_(xmlGenericError) {
  // libxml2 keeps this raw pointer as its context, so the object must stay in place until its
  // destructor runs.
  xmlSetStructuredErrorFunc(this, &ErrorCollector::Collect);
  xmlSetGenericErrorFunc(this, &ErrorCollector::CollectGeneric);
}

ErrorCollector::~ErrorCollector() {
  xmlSetStructuredErrorFunc(previousContext_, previousHandler_);
  xmlSetGenericErrorFunc(previousGenericContext_, previousGenericHandler_);
}

// Messages that libxml2 sends without a structure (a few XPath ones) are
// kept only when nothing better came first.
void ErrorCollector::CollectGeneric(void* self, const char* format, ...) {
  auto* collector = static_cast<ErrorCollector*>(self);
  if (!collector->first_.empty()) return;
  char buffer[512];
  va_list args;
  va_start(args, format);
  // Cuts a long message to 511 characters and a terminator.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::string message = buffer;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
    message.pop_back();
  if (message.empty()) return;
  collector->first_ = message;
  // There is no code to take over here; 1 keeps FirstCode different from its initial 0.
  collector->firstCode_ = 1;
}

void ErrorCollector::Collect(void* self, xmlErrorPtr error) {
  auto* collector = static_cast<ErrorCollector*>(self);
  // Warnings lie below XML_ERR_ERROR and are dropped. Once a message is stored, later ones are
  // ignored, as they are often consequences of the first.
  if (!error || !collector->first_.empty() || error->level < XML_ERR_ERROR) return;
  std::string message = error->message ? error->message : "unknown error";
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
    message.pop_back();
  if (error->line > 0) message += " (line " + std::to_string(error->line) + ")";
  collector->first_ = message;
  collector->firstCode_ = error->code ? error->code : 1;
}

namespace {

xmlExternalEntityLoader defaultLoader = nullptr;

// Anything libxml2 would fetch (DTDs, entities, schema imports) must be a
// local file: URLs with a scheme other than file are refused.
xmlParserInputPtr LocalOnlyLoader(const char* url, const char* id, xmlParserCtxtPtr context) {
  // A name without "://" counts as a local path and passes, as does a null url.
  if (url && std::strstr(url, "://") && std::strncmp(url, "file://", 7) != 0) {
    CALPENO_LOG(LM_WARNING, "XmlDocument: refused to fetch %C\n", url);
    return nullptr;
  }
  return defaultLoader ? defaultLoader(url, id, context) : nullptr;
}

}  // namespace

void InitializeLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    // The old loader must be read before the new one is installed; in the other order
    // LocalOnlyLoader would find itself here and call itself without end.
    defaultLoader = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(LocalOnlyLoader);
  });
}

}  // namespace XmlDom
