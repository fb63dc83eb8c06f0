// The DOM module's libxml2 tree behind XmlNode and XmlDocument.
//
// One Tree owns one libxml2 document and the nodes created for it that
// hang in no tree (new elements and attributes not yet appended, attributes
// replaced by AddAttribute). Every wrapper of a node holds the tree through a
// shared pointer, so a node keeps its document alive.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "xml/MSXml/DomError.h"
#include "xml/MSXml/Internals/DomModule.h"

namespace XmlDom {

constexpr std::size_t MaxDocumentBytes = XmlDomEngine::MaxDocumentBytes;

// A start tag with more attributes than this is refused before parsing:
// libxml2 checks each attribute of a tag against all earlier ones, so a tag
// of n attributes costs n^2 / 2 comparisons (2 s for 40,000).
constexpr std::size_t MaxAttributesPerTag = 10000;

// The most attributes any start tag of the text has, found in one pass over
// its bytes (markup in ASCII, as in every encoding libxml2 reads): the '='
// signs outside quotes between "<name" and ">", comments, CDATA sections,
// processing instructions and declarations skipped.
std::size_t MostAttributesInATag(const char* data, std::size_t length);

struct Tree {
  explicit Tree(xmlDocPtr document);
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // A node of this document that hangs in no tree; freed with the tree unless
  // it is linked into a tree first (Untrack).
  void Track(xmlNodePtr node) { detached.insert(node); }
  void Untrack(xmlNodePtr node) { detached.erase(node); }

  xmlDocPtr doc;
  std::unordered_set<xmlNodePtr> detached;
};

// Raises the library's DomError with one of its codes (through the function
// the module was opened with).
[[noreturn]] void Raise(int32_t hresult, const char* description = nullptr);
[[noreturn]] inline void Raise(int32_t hresult, const std::string& description) {
  Raise(hresult, description.c_str());
}

// Runs libxml2 calls with its messages collected instead of printed, and
// keeps libxml2 from reaching the network while loading anything.
class ErrorCollector {
 public:
  ErrorCollector();
  ~ErrorCollector();
  ErrorCollector(const ErrorCollector&) = delete;
  ErrorCollector& operator=(const ErrorCollector&) = delete;

  // The first error reported since construction, without a trailing line end.
  const std::string& FirstMessage() const { return first_; }
  int FirstCode() const { return firstCode_; }

 private:
  static void Collect(void* self, xmlErrorPtr error);
  // libxml2's printf-style message.
  static void CollectGeneric(void* self, const char* format, ...)
      __attribute__((format(printf, 2, 3)));

  std::string first_;
  int firstCode_;
  void* previousContext_;
  xmlStructuredErrorFunc previousHandler_;
  void* previousGenericContext_;
  xmlGenericErrorFunc previousGenericHandler_;
};

// Starts libxml2 once per process and installs the entity loader that opens
// local files only.
void InitializeLibrary();

}  // namespace XmlDom
