/*
 * Pins down the exact bytes XmlEmitter writes, using an in-memory OutputStream that records them.
 * A test builds an XmlAttributes list where one is needed, calls the emitter and compares the
 * recorded bytes, including how many writes were made where that matters. Narrow input is Latin-1
 * and output is UTF-8. One larger document is also passed to xmllint, which judges it as a whole
 * instead of piece by piece.
 */
#include "xml/Base/OutputStreamText.h"


#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "basekit/iostreams/OutputStream.h"
#include "xml/Writer/XmlEmitter.h"
#include "platform/testing/TestKit.h"

namespace {

// Keeps what was written and how many WriteBytes calls wrote it.
class RecordingStream : public OutputStream {
 public:
  unsigned long CurPos() const override { return bytes.size(); }
  void WriteBytes(const void* data, unsigned long count) override {
    // A negative failAfter turns failing off. Otherwise that many writes succeed and the next one
    // throws before anything is recorded, so bytes and calls describe successful writes only.
    if (failAfter >= 0 && calls >= failAfter) throw std::runtime_error("disc full");
    ++calls;
    bytes.append(static_cast<const char*>(data), count);
  }
  void Flush() override { ++flushes; }
  const unsigned char* Data() const override {
    return reinterpret_cast<const unsigned char*>(bytes.data());
  }

  std::string bytes;
  int calls = 0;
  int flushes = 0;
  int failAfter = -1;
};

}  // namespace

TEST(XmlEmitter, DeclarationIsExactlyFortyBytes) {
  RecordingStream out;
  XmlEmitter emitter(out);
  emitter.startDocument();
  emitter.endDocument();
  EXPECT_EQ(out.bytes, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n");
  EXPECT_EQ(out.bytes.size(), 40u);
  // The count fixes how the declaration is split into writes, which the stream failure test relies
  // on. endDocument adds no write and does not flush the stream.
  EXPECT_EQ(out.calls, 3);
  EXPECT_EQ(out.flushes, 0);
  EXPECT_EQ(&emitter.getStream(), &out);
}

TEST(XmlEmitter, StartTagEscapesNamesAndValuesInListOrder) {
  RecordingStream out;
  XmlEmitter emitter(out);
  XmlAttributes attributes;
  attributes.push("b", "CDATA", "x<y");
  attributes.push("c", "CDATA", "\"q\"");
  emitter.startElement("a", attributes, true);
  EXPECT_EQ(out.bytes, "<a b=\"x&lt;y\" c=\"&quot;q&quot;\">");
}

TEST(XmlEmitter, FlagsChangeNothing) {
  // Two streams receive the same calls with opposite flags, so a difference in bytes could come
  // only from the flag.
  RecordingStream withTrue, withFalse;
  XmlAttributes attributes;
  attributes.push("k", "CDATA", "v");
  XmlEmitter a(withTrue), b(withFalse);
  a.startElement("e", attributes, true);
  a.endElement("e", true);
  b.startElement("e", attributes, false);
  b.endElement("e", false);
  EXPECT_EQ(withTrue.bytes, withFalse.bytes);
  EXPECT_EQ(withTrue.bytes, "<e k=\"v\"></e>");
}

TEST(XmlEmitter, EndTagIsEscapedLikeTheStartTag) {
  RecordingStream out;
  XmlEmitter emitter(out);
  emitter.startElement("caf\xE9", "t");
  // The name must go through the same conversion in both tags. A raw E9 byte here would not match
  // the start tag and would not be valid UTF-8.
  emitter.endElement("caf\xE9");
  EXPECT_EQ(out.bytes, "<caf\xC3\xA9>t</caf\xC3\xA9>");
}

TEST(XmlEmitter, ExactOutputOfEachOperation) {
  struct Case {
    const char* label;
    // A plain function pointer is enough because the lambdas capture nothing; they get the emitter
    // as their argument.
    void (*write)(XmlEmitter&);
    std::string expected;
  };
  // Some rows fix behaviour that is easy to change by accident. The entity's system identifier,
  // processing instruction data and addValue text go out unescaped, and addValue appends a space.
  // In base 10 the unsigned 4294967295 is written as -1, the same 32 bits read as signed, while
  // the unsigned long 4294967296 keeps its full value.
  const Case cases[] = {
      {"doctype", [](XmlEmitter& e) { e.documentTypeDecl("root"); }, "<!DOCTYPE root [\r\n"},
      {"entity", [](XmlEmitter& e) { e.entityDecl("img1", "a&b.xml"); },
       "<!ENTITY img1 SYSTEM \"a&b.xml\">\r\n"},
      {"end doctype", [](XmlEmitter& e) { e.endDocumentTypeDecl(); }, "]>"},
      {"entity reference", [](XmlEmitter& e) { e.entityReference("img1"); }, "&img1;\r\n"},
      {"pi", [](XmlEmitter& e) { e.processingInstruction("t", "d<"); }, "<?t d<?>"},
      {"pi without data", [](XmlEmitter& e) { e.processingInstruction("t", nullptr); }, "<?t?>"},
      {"ignored declarations",
       [](XmlEmitter& e) {
         e.unparsedEntityDecl("a", "b", "c", "d");
         e.notationDecl("a", "b", "c");
       },
       ""},
      {"empty element",
       [](XmlEmitter& e) {
         XmlAttributes a;
         a.push("tag", "CDATA", "00100010");
         e.startAndEndElement("element", a);
       },
       "<element tag=\"00100010\"/>"},
      {"element with attributes and text",
       [](XmlEmitter& e) {
         XmlAttributes a;
         a.push("n", "CDATA", "1");
         e.startElement("v", a, "R&D\r\n");
       },
       "<v n=\"1\">R&amp;D&#xD;&#xA;"},
      {"text", [](XmlEmitter& e) { e.startElement("t", "\xE9t\xE9"); }, "<t>\xC3\xA9t\xC3\xA9"},
      {"float", [](XmlEmitter& e) { e.startElement("f", 3.0f); }, "<f>3.000000"},
      {"double", [](XmlEmitter& e) { e.startElement("d", 1.5); }, "<d>1.500000"},
      {"int hex", [](XmlEmitter& e) { e.startElement("i", 255, 16); }, "<i>ff"},
      {"int zero", [](XmlEmitter& e) { e.startElement("i", 0, 8); }, "<i>0"},
      {"negative hex", [](XmlEmitter& e) { e.startElement("i", -1, 16); }, "<i>ffffffff"},
      {"unsigned", [](XmlEmitter& e) { e.startElement("u", 4294967295u, 10); }, "<u>-1"},
      {"unsigned past 32 bits", [](XmlEmitter& e) { e.startElement("u", 4294967296UL, 10); }, "<u>4294967296"},
      {"long", [](XmlEmitter& e) { e.startElement("l", -7L); }, "<l>-7"},
      {"unsigned long", [](XmlEmitter& e) { e.startElement("l", 10UL, 2); }, "<l>1010"},
      {"value", [](XmlEmitter& e) { e.addValue("a<b"); }, "a<b "},
      {"newline", [](XmlEmitter& e) { e.newline(); }, "\r\n"},
  };
  for (const Case& c : cases) {
    // A new stream and emitter for each row keep one operation's output out of the next
    // comparison.
    RecordingStream out;
    XmlEmitter emitter(out);
    c.write(emitter);
    EXPECT_EQ(out.bytes, c.expected) << c.label;
  }
}

TEST(XmlEmitter, StreamFailureStopsTheOutputAndPropagates) {
  RecordingStream out;
  // Two writes succeed and the third, carrying the closing quote, "?>" and the line end, throws.
  // The output therefore stops right after UTF-8, and the exception reaches the caller unchanged.
  out.failAfter = 2;
  XmlEmitter emitter(out);
  EXPECT_THROW(emitter.startDocument(), std::runtime_error);
  EXPECT_EQ(out.bytes, "<?xml version=\"1.0\" encoding=\"UTF-8");
}

TEST(XmlEmitter, DocumentIsWellFormedToXmllint) {
  RecordingStream out;
  XmlEmitter e(out);
  e.startDocument();
  e.documentTypeDecl("CalpenoStudyDocument");
  // The entity has to be declared inside the document type before entityReference uses it further
  // down, otherwise xmllint would report an undeclared entity.
  e.entityDecl("series1", "series1.xml");
  e.endDocumentTypeDecl();
  e.newline();
  e.processingInstruction("calpeno", "v=1");
  e.newline();
  XmlAttributes root;
  root.push("version", "CDATA", "2.0");
  e.startElement("CalpenoStudyDocument", root);
  e.newline();
  XmlAttributes study;
  // Mixes accented and C1 characters, both kinds of quote, markup, a line break and the control
  // character 01, which XML 1.0 does not allow. Written raw, that last one alone would make
  // xmllint reject the document.
  study.push("name", "CDATA", "Ren\xE9\x80 <\"O'Brien\"> & co\r\n\x01");
  study.push("nbE", "CDATA", 4294967295u, 10);
  e.startElement("study", study);
  e.newline();
  e.entityReference("series1");
  XmlAttributes element;
  element.push("tag", "CDATA", 0x00100010u, 16);
  element.push("val", "CDATA", "\xFF\xA0");
  e.startAndEndElement("element", element);
  e.startElement("count", 42u, 10);
  e.endElement("count");
  e.startElement("ratio", -0.25);
  e.endElement("ratio");
  e.startElement("text", "a\tb");
  e.addValue("1");
  e.addValue("2");
  e.endElement("text");
  e.newline();
  e.endElement("study", true);
  e.newline();
  e.endElement("CalpenoStudyDocument");
  e.endDocument();

  const TestSupport::TempFolder dir;
  const std::string path = dir / "doc.xml";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before xmllint opens it.
  std::ofstream(path, std::ios::binary) << out.bytes;
  // Placed beside the main document because the entity names it by a relative path.
  std::ofstream(dir / "series1.xml", std::ios::binary) << "<series/>";
  const Platform::ProcessResult lint = TestSupport::Run({"xmllint", "--noout", path});
  EXPECT_TRUE(lint.Succeeded()) << lint.output;
  // Warnings count as failures too: xmllint has to stay silent as well as succeed.
  EXPECT_EQ(lint.output, "");
}


TEST(XmlEmitter, TabInAnAttributeValueIsAReference) {
  RecordingStream out;
  XmlEmitter emitter(out);
  XmlAttributes attributes;
  attributes.push("a", "CDATA", "x\ty");
  emitter.startElement("e", attributes, "t\tu");
  // A parser turns a raw tab in an attribute value into a space, so the tab survives there only as
  // a character reference. In element text it is preserved and can be written as it is.
  EXPECT_EQ(out.bytes, "<e a=\"x&#x9;y\">t\tu");
}
