// Fuzz target over the XML library's readers of outside text. The first input
// byte picks the reader, the rest is its input. Invariants: no crash, no
// undefined behaviour, failures only as the library's own exceptions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "xml/Base/XmlConversion.h"
#include "xml/Base/XmlStringConversion.h"
#include "xml/MSXml/XmlDocument.h"

namespace {

void FuzzDocument(const std::string& text, unsigned codePage) {
  XmlDocument doc;
  // Text that does not load ends the run here, so the calls below work on a parsed tree.
  if (!doc.LoadXml(text.c_str(), codePage)) return;
  (void)doc.ToString();
  std::vector<XmlNode> nodes;
  // The union adds attributes because node() on the child axis does not reach them.
  doc.SelectNodes("//node()|//@*", nodes);
  for (XmlNode& node : nodes) {
    (void)node.Name();
    (void)node.Value();
    (void)node.OuterXml();
    // Caught inside the loop, so a DomError on one node does not keep the remaining nodes from
    // being read.
    try {
      (void)node.InnerText();
      (void)node.GetAttribute("id");
    } catch (const XmlException::DomError&) {
    }
  }
  XmlNode root = doc.GetDocElementNode();
  XmlNode added = doc.CreateNode("added", "text");
  try {
    root.AppendChild(added);
  } catch (const XmlException::DomError&) {
  }
  (void)doc.Validate(doc);
}

void FuzzXPath(const std::string& expression) {
  XmlDocument doc;
  // Holds an element, attribute, text, comment and processing instruction, so an expression can
  // select nodes of each kind.
  doc.LoadXml("<a x=\"1\"><b>one</b><c><b>two</b></c><!--c--><?p d?></a>");
  try {
    std::vector<XmlNode> nodes;
    doc.SelectNodes(expression.c_str(), nodes);
    for (XmlNode& node : nodes) (void)node.OuterXml();
  } catch (const XmlException::DomError&) {
  }
}

void FuzzTexts(const std::string& text) {
  ACE_CString buffer;
  // buffer stays in scope until the conversion back has read escaped.
  const char* escaped = ConvertStringToXmlString(text.c_str(), buffer);
  ACE_CString back;
  ConvertXmlStringToString(escaped, back);
  ACE_CString ansi;
  ConvertUTF8StringToAnsi(text.c_str(), ansi);
  XmlWideBuffer wide;
  ConvertUTF8ToWideChar(ACE_CString(text.c_str()), wide);
  XmlCharBuffer narrow;
  ConvertWideCharToAnsi(wide.get(), narrow);
  // Writes into narrow a second time, so the conversion also meets a buffer that already holds a
  // result.
  ConvertWideCharToUTF8(wide.get(), narrow);
  (void)XmlConversion::xmlChToLong(wide.get());
  (void)XmlConversion::xmlChToULong(wide.get());
  (void)XmlConversion::xmlChToFloat(wide.get());
  // The caller owns the returned array; delete[] accepts null as well.
  delete[] ConvertWideCharToOem(wide.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no selector, and size - 1 would wrap around to a huge length.
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);  // C text stops at NUL
  // A first byte of 6 gives 6 % 4 = 2, so the rest is run as an XPath expression.
  switch (selector % 4) {
    case 0: FuzzDocument(text, Platform::CodePageUtf8); break;
    case 1: FuzzDocument(text, Platform::CodePageThreadAnsi); break;
    case 2: FuzzXPath(text); break;
    default: FuzzTexts(text); break;
  }
  return 0;
}
