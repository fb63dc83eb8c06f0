// A program that links the xml library (and through it basekit) and nothing
// of the parser's: it does one thing and prints every shared object it has
// loaded, one path a line, so that a test can tell what each use loads.
//
//   xml_parser_load_probe idle    nothing
//   xml_parser_load_probe parse   parses a small document with XmlParser
//   xml_parser_load_probe dom     loads a small DOM document (XmlDocument)
//   xml_parser_load_probe match   matches one wildcard pattern
#include <link.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "basekit/Base/Text/StringUtils.h"
#include "xml/MSXml/XmlDocument.h"
#include "xml/Sax/XmlParser.h"
#include "xml/Sax/XmlSaxHandler.h"

namespace {

int PrintObject(dl_phdr_info* object, size_t, void*) {
  if (object->dlpi_name && object->dlpi_name[0]) std::printf("%s\n", object->dlpi_name);
  return 0;
}

// Counts the elements it sees.
struct Counter : XmlSaxHandler {
  void startElement(const XMLCh* const, xercesc::AttributeList&) override { ++elements; }
  int elements = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc == 2 ? argv[1] : "";
  if (std::strcmp(mode, "parse") == 0) {
    static const char document[] = "<a><b/><b/></a>";
    Counter counter;
    XmlParser parser;
    parser.setDocumentHandler(counter);
    parser.setErrorHandler(counter);
    parser.parse(reinterpret_cast<const unsigned char*>(document), sizeof document - 1);
    if (counter.elements != 3) return 1;
  } else if (std::strcmp(mode, "dom") == 0) {
    XmlDocument document;
    if (!document.LoadXml("<a><b/><b/></a>")) return 1;
    std::vector<XmlNode> found;
    document.SelectNodes("/a/b", found);
    if (found.size() != 2) return 1;
  } else if (std::strcmp(mode, "match") == 0) {
    if (!Calpeno::matchesWildcard("x.dcm", "*.dcm")) return 1;
  } else if (std::strcmp(mode, "idle") != 0) {
    std::fprintf(stderr, "usage: %s idle|parse|dom|match\n", argv[0]);
    return 2;
  }
  dl_iterate_phdr(PrintObject, nullptr);
  return 0;
}
