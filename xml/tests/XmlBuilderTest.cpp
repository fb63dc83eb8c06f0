/*
 * Feeds small XML documents to an XmlBuilder and compares the callbacks it makes, in order, with
 * the expected ones. A recording subclass turns each callback into a piece of text ending in a
 * semicolon, so one string comparison checks the choice of overload, the arguments and the order
 * together. Most tests go through run, which parses a document from memory; the others set up
 * stream, source and builder themselves to look at failures, small reads or refused documents.
 * Data flows from the stream through the input source into the builder, and nothing is recorded
 * until build is called.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "basekit/iostreams/InputMemStream.h"
#include "platform/testing/LogCapture.h"
#include "platform/CodePage.h"
#include "xml/Base/XmlException.h"
#include "xml/Sax/XmlEntityDirectory.h"
#include "xml/Sax/XmlInputSource.h"
#include "xml/Sax/XmlParser.h"
#include "xml/StudyXml/XmlBuilder.h"
#include "xml/tests/SaxTestSupport.h"

namespace {

// Shows a null pointer as (null), which keeps a missing value apart from an empty one in the
// recorded text.
std::string utf8(const XMLCh* text) {
  return text ? Platform::Utf16ToUtf8(text, Platform::Utf16Length(text)) : "(null)";
}
std::string str(const ACE_CString& text) { return std::string(text.c_str(), text.length()); }
std::string hex(uint32_t tag) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%x", tag);
  return buffer;
}

// Kind of a tag in these tests: its last hexadecimal digit; 0x100010 and
// 0xFFFFFFFF are text, 0 is 16-bit text.
Xml::Type kindOf(uint32_t tag) {
  // These two are tested first because their last digits, 0 and F, would otherwise be cast to some
  // other kind. For the rest the digit decides: 0x13 gives type 3, which the cases below expect to
  // arrive as a long.
  if (tag == 0x100010 || tag == 0xFFFFFFFF) return Xml::StringType;
  if (tag == 0) return Xml::XmlChType;
  return static_cast<Xml::Type>(tag & 0xF);
}

// Writes every callback as one line: name, arguments, operation.
class RecordingBuilder : public XmlBuilder {
 public:
  using XmlBuilder::XmlBuilder;

  void studyDocVersion(const ACE_CString& v) override { add("version " + str(v)); }
  void startStudy(const ACE_CString& n, uint32_t c) override {
    add("study " + str(n) + " " + std::to_string(c));
  }
  void startSeries(const ACE_CString& n, uint32_t c) override {
    add("series " + str(n) + " " + std::to_string(c));
  }
  void startImageTemplate(uint32_t c) override { add("template " + std::to_string(c)); }
  void endImageTemplate() override { add("/template"); }
  void startImageDelta(const ACE_CString& p) override { add("idelta " + str(p)); }
  void endImageDelta() override { add("/idelta"); }
  void startStudyDelta(const XMLCh* d, const ACE_CString& u) override {
    add("sdelta " + utf8(d) + " " + str(u));
  }
  void startSeriesDelta(const ACE_CString& p, const XMLCh* d, const ACE_CString& u) override {
    add("sedelta " + str(p) + " " + utf8(d) + " " + str(u));
  }
  // The overloads differ only in their value type, so the word in front records which one was
  // chosen, and an asterisk marks a list. Each value has its own brackets: an empty value shows as
  // [], whereas an empty list leaves just two spaces before the operation.
  void startElement(uint32_t t, const std::vector<const XMLCh*>& v, const Xml::Operation& o) override {
    std::string s;
    for (const XMLCh* x : v) s += "[" + utf8(x) + "]";
    add("wide* " + hex(t) + " " + s, o);
  }
  void startElement(uint32_t t, const XMLCh* v, const Xml::Operation& o) override {
    add("wide " + hex(t) + " [" + utf8(v) + "]", o);
  }
  void startElement(uint32_t t, const std::vector<float>& v, const Xml::Operation& o) override {
    std::string s;
    for (float x : v) s += "[" + std::to_string(x) + "]";
    add("float* " + hex(t) + " " + s, o);
  }
  void startElement(uint32_t t, float v, const Xml::Operation& o) override {
    // std::to_string writes six decimals, so 2.5 is recorded as 2.500000.
    add("float " + hex(t) + " [" + std::to_string(v) + "]", o);
  }
  void startElement(uint32_t t, const std::vector<uint32_t>& v, const Xml::Operation& o) override {
    std::string s;
    for (uint32_t x : v) s += "[" + std::to_string(x) + "]";
    add("ulong* " + hex(t) + " " + s, o);
  }
  void startElement(uint32_t t, uint32_t v, const Xml::Operation& o) override {
    add("ulong " + hex(t) + " [" + std::to_string(v) + "]", o);
  }
  void startElement(uint32_t t, const std::vector<int32_t>& v, const Xml::Operation& o) override {
    std::string s;
    for (int32_t x : v) s += "[" + std::to_string(x) + "]";
    add("long* " + hex(t) + " " + s, o);
  }
  void startElement(uint32_t t, int32_t v, const Xml::Operation& o) override {
    add("long " + hex(t) + " [" + std::to_string(v) + "]", o);
  }
  void startElement(uint32_t t, const std::vector<ACE_CString>& v, const Xml::Operation& o) override {
    add("text* " + hex(t) + " " + join(v), o);
  }
  void startElement(uint32_t t, const ACE_CString& v, const Xml::Operation& o) override {
    add("text " + hex(t) + " [" + str(v) + "]", o);
  }
  // The values are recorded as they arrive, still in their encoded text form; AAEC in the document
  // is expected as [AAEC].
  void startBinElement(uint32_t t, const std::vector<ACE_CString>& v, const Xml::Operation& o) override {
    add("bin* " + hex(t) + " " + join(v), o);
  }
  void startBinElement(uint32_t t, const ACE_CString& v, const Xml::Operation& o) override {
    add("bin " + hex(t) + " [" + str(v) + "]", o);
  }
  void startSequence(uint32_t t, const Xml::Operation& o) override { add("sq " + hex(t), o); }
  void endSequence() override { add("/sq"); }
  void startSequenceValue() override { add("item"); }
  void endSequenceValue() override { add("/item"); }

  // Grows over the builder's lifetime and is not cleared by build, so a second build on the same
  // object appends to it.
  std::string calls;

 private:
  static std::string join(const std::vector<ACE_CString>& values) {
    std::string s;
    for (const ACE_CString& x : values) s += "[" + str(x) + "]";
    return s;
  }
  void add(const std::string& call) { calls += call + ";"; }
  // The operation is written as its number: op-1, op0 or op2 in the expected strings.
  void add(const std::string& call, Xml::Operation op) { add(call + " op" + std::to_string(op)); }
};

// Parses the whole document and returns the recorded calls. An exception from build passes through
// to the test, and the calls made before it are lost with the builder; tests that need them create
// their own.
std::string run(const std::string& document, const XmlEntityDirectory* directory = nullptr) {
  InputMemStream stream(document.data(), document.size());
  XmlInputSource source(stream, "study.xml");
  RecordingBuilder builder(source, kindOf, directory);
  builder.build();
  return builder.calls;
}

// For a count of 2 this gives val1="v1" val2="v2", each with a leading space so that it can follow
// another attribute.
std::string numbered(int count) {
  std::string attributes;
  for (int i = 1; i <= count; ++i)
    attributes += " val" + std::to_string(i) + "=\"v" + std::to_string(i) + "\"";
  return attributes;
}

}  // namespace

TEST(XmlBuilder, CallbacksForEachConstruct) {
  struct Case {
    std::string document;
    std::string calls;
  };
  // With nbE the list overload is called and val is ignored; without it val alone is passed. A
  // value missing from a list reads as empty text, as null for 16-bit text and as 0 for numbers.
  // For op, "-" gives 0, "*" and an unknown sign give 2, and "+" or no op gives -1. Inside
  // sqElement val1, valid and value all open an item. A tag too large for 32 bits becomes
  // ffffffff, and an unreadable one becomes 0, which kindOf treats as 16-bit text. Types 0 and 7
  // make no call.
  const std::vector<Case> cases = {
      {"<element tag=\"100010\" val=\"abc\"/>", "text 100010 [abc] op-1;"},
      {"<element tag=\"100011\" nbE=\"3\" val=\"no\" val1=\"a\" val2=\"b\" val3=\"c\"/>",
       "text* 100011 [a][b][c] op-1;"},
      {"<element tag=\"100011\" nbE=\"0\" val=\"x\"/>", "text* 100011  op-1;"},
      {"<element tag=\"100011\" nbE=\"2\" val1=\"a\"/>", "text* 100011 [a][] op-1;"},
      {"<element tag=\"12\" val=\"w\"/>", "wide 12 [w] op-1;"},
      {"<element tag=\"12\"/>", "wide 12 [] op-1;"},
      {"<element tag=\"12\" nbE=\"2\" val2=\"y\"/>", "wide* 12 [(null)][y] op-1;"},
      {"<element tag=\"13\" val=\"-42\"/>", "long 13 [-42] op-1;"},
      {"<element tag=\"13\" nbE=\"2\" val1=\"1\" val2=\"x\"/>", "long* 13 [1][0] op-1;"},
      {"<element tag=\"14\" val=\"4294967295\"/>", "ulong 14 [4294967295] op-1;"},
      {"<element tag=\"15\" val=\"2.5\"/>", "float 15 [2.500000] op-1;"},
      {"<element tag=\"15\" nbE=\"2\" val1=\"1\" val2=\"-0.5\"/>", "float* 15 [1.000000][-0.500000] op-1;"},
      {"<element tag=\"17\" val=\"skipped\"/><element tag=\"10\" val=\"skipped\"/>", ""},
      {"<diff tag=\"21\" op=\"-\" val=\"a\"/><diff tag=\"21\" op=\"*\" val=\"b\"/>"
       "<diff tag=\"21\" op=\"+\" val=\"c\"/><diff tag=\"21\" op=\"?\" val=\"d\"/>"
       "<diff tag=\"21\" val=\"e\"/>",
       "text 21 [a] op0;text 21 [b] op2;text 21 [c] op-1;text 21 [d] op2;text 21 [e] op-1;"},
      {"<binary tag=\"7fe00010\" Encode=\"base64\" val=\"AAEC\"/>", "bin 7fe00010 [AAEC] op-1;"},
      {"<binDiff tag=\"7fe00010\" op=\"-\" nbE=\"2\" val1=\"QQ==\" val2=\"Qg==\"/>",
       "bin* 7fe00010 [QQ==][Qg==] op0;"},
      {"<CalpenoStudyDocument version=\"1.2\"><study name=\"1.2.3\" nbE=\"12\" parent=\"p\">"
       "<series name=\"4.5\" nbE=\"3\"><template nbE=\"2\"></template>"
       "<idelta parent=\"4.5\" type=\"1\"></idelta></series></study>"
       "<sdelta datetime=\"20041231 134530\" user=\"me\"/><sdelta/>"
       "<sedelta parent=\"4.5\" datetime=\"d\" user=\"u\"/></CalpenoStudyDocument>",
       "version 1.2;study 1.2.3 12;series 4.5 3;template 2;/template;idelta 4.5;/idelta;"
       "sdelta 20041231 134530 me;sdelta (null) ;sedelta 4.5 d u;"},
      {"<sqElement tag=\"00081115\"><val1 nbE=\"1\"><element tag=\"100010\" val=\"x\"/></val1>"
       "<valid/><value/></sqElement><sqElement tag=\"0x31\" op=\"-\"/>",
       "sq 81115 op-1;item;text 100010 [x] op-1;/item;item;/item;item;/item;/sq;sq 31 op0;/sq;"},
      {"<wrapper>text<study name=\"s\" nbE=\"1\">more text</study></wrapper>", "study s 1;"},
      {"<element tag=\" 0x1fffffffff\" val=\"big\"/><element tag=\"zz\" val=\"none\"/>",
       "text ffffffff [big] op-1;wide 0 [none] op-1;"},
      {"<study/><series/><template/><idelta/>", "study  0;series  0;template 0;/template;idelta ;/idelta;"},
  };
  // The r element supplies the single root that XML demands, as several cases consist of sibling
  // elements. It causes no callback itself.
  for (const Case& c : cases) EXPECT_EQ(run("<r>" + c.document + "</r>"), c.calls) << c.document;
}

TEST(XmlBuilder, ValuesPastTheFiftiethHaveFormedNames) {
  const std::string doc =
      "<element tag=\"100011\" nbE=\"52\"" + numbered(52) + "/>";
  const std::string calls = run(doc);
  // Looks at the stretch around the fiftieth value, where a wrong name would show up as an empty
  // or shifted entry.
  EXPECT_NE(calls.find("[v49][v50][v51][v52] op-1"), std::string::npos) << calls;
  // The index is one below the number in the name: entry 49 is val50.
  EXPECT_EQ(Xml::ValueChArray[49], std::string("val50"));
}

TEST(XmlBuilder, ValuesAreTakenByNumberWhateverTheAttributeOrder) {
  // Only "valN" names count (no leading zero, nothing after the digits); a
  // missing number reads as an empty value.
  EXPECT_EQ(run("<r><element tag=\"100011\" nbE=\"4\" val3=\"c\" val01=\"x\" val1x=\"y\" "
                "val2=\"b\" val1=\"a\"/></r>"),
            "text* 100011 [a][b][c][] op-1;");
  std::string reversed = "<r><element tag=\"100011\" nbE=\"300\"";
  // Counts down so that the last value comes first in the document; the list must still start with
  // v1.
  for (int i = 300; i >= 1; --i) reversed += " val" + std::to_string(i) + "=\"v" + std::to_string(i) + "\"";
  const std::string calls = run(reversed + "/></r>");
  // rfind with position 0 matches only at the very start, so this tests a prefix.
  EXPECT_EQ(calls.rfind("text* 100011 [v1][v2][v3]", 0), 0u) << calls.substr(0, 80);
  EXPECT_NE(calls.find("[v299][v300] op-1;"), std::string::npos);
}

// A claimed count is cut to the number of attributes on the element: tag, nbE, val1 and val2 make
// four, so 2000000000 becomes 4 and the two values not given are empty. Negative counts, and
// 4000000000, which does not fit a signed 32-bit integer, count as 0.
TEST(XmlBuilder, CountsFromOutsideAreBounded) {
  TestSupport::LogCapture log;
  EXPECT_EQ(run("<r><element tag=\"100011\" nbE=\"-5\" val1=\"a\"/></r>"), "text* 100011  op-1;");
  // Four attributes can carry at most four values.
  EXPECT_EQ(run("<r><element tag=\"100011\" nbE=\"2000000000\" val1=\"a\" val2=\"b\"/></r>"),
            "text* 100011 [a][b][][] op-1;");
  EXPECT_EQ(run("<r><binary tag=\"1\" nbE=\"99\" val1=\"a\"/></r>"), "bin* 1 [a][][] op-1;");
  EXPECT_EQ(run("<r><binary tag=\"1\" nbE=\"4000000000\" val1=\"a\"/></r>"), "bin* 1  op-1;");
  EXPECT_TRUE(log.Contains("claims 2000000000 values in 4 attributes"));
  EXPECT_EQ(run("<r><study name=\"s\" nbE=\"-1\"/></r>"), "study s 0;");
}

TEST(XmlBuilder, EntitiesFromTheDirectory) {
  const std::string images = "<idelta parent=\"s\"><element tag=\"100010\" val=\"img\"/></idelta>";
  InputMemStream imagesStream(images.data(), images.size());
  XmlEntityDirectory directory;
  // The entry's name equals the SYSTEM identifier in the DOCTYPE below, not the entity name
  // _Images.xml. The stream is declared before the directory and therefore outlives it.
  directory.addEntry("1.2_Images.xml", new XmlInputSource(&imagesStream, "1.2_Images.xml", false), true);
  const std::string root =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!DOCTYPE CalpenoStudy [\r\n"
      "<!ENTITY _Images.xml SYSTEM \"1.2_Images.xml\">\r\n]><CalpenoStudyDocument version=\"1.2\">"
      "<study name=\"1.2\" nbE=\"0\"></study>&_Images.xml;\r\n</CalpenoStudyDocument>";
  // The entity's callbacks appear where the reference stands, after the study and before the root
  // ends.
  EXPECT_EQ(run(root, &directory),
            "version 1.2;study 1.2 0;idelta s;text 100010 [img] op-1;/idelta;");

  // With no entry for the identifier, build throws and does not pass over the reference.
  XmlEntityDirectory empty;
  EXPECT_THROW(run(root, &empty), XmlException::SystemError);
}

TEST(XmlBuilder, FailuresOfBuild) {
  TestSupport::LogCapture log;
  const std::string doc = "<r><study name=\"s\" nbE=\"1\"/><series";
  InputMemStream stream(doc.data(), doc.size());
  XmlInputSource source(stream, "cut.xml");
  // No type callback is given, so the first build has to fail before it reads anything. The
  // position check below confirms this, and it is what allows the same builder and stream to be
  // used again.
  RecordingBuilder builder(source, nullptr, nullptr);
  try {
    builder.build();
    FAIL();
  } catch (const XmlException::SystemError& e) {
    EXPECT_STREQ(e.what(), "XmlBuilder::build InvalidGetCallback");
  }
  EXPECT_EQ(stream.CurPos(), 0u);

  builder.getTypeCallback(kindOf);
  EXPECT_EQ(builder.getTypeCallback(), &kindOf);
  try {
    builder.build();
    FAIL();
  } catch (const XmlException::ParserError& e) {
    EXPECT_STREQ(e.what(), "Parsing was incomplete");
  }
  // Callbacks made before the error stand: the study was complete, while the series tag is cut off
  // and makes no call. A builder must therefore expect a partial sequence when build throws.
  EXPECT_EQ(builder.calls, "study s 1;");
  EXPECT_TRUE(builder.isParsingIncomplete());
  EXPECT_TRUE(log.Contains("[2736] XmlStudyHandler::fatalError: line 1 char"));
}

TEST(XmlBuilder, SmallReadsGiveTheSameCalls) {
  std::string doc = "<?xml version=\"1.0\"?><CalpenoStudyDocument version=\"1.2\"><study name=\"u\" nbE=\"9\">";
  for (int i = 0; i < 50; ++i)
    doc += "<element tag=\"100010\" val=\"value " + std::to_string(i) + "\"/>\r\n<sqElement tag=\"2\">"
           "<val1 nbE=\"1\"><element tag=\"13\" val=\"" + std::to_string(i) + "\"/></val1></sqElement>";
  doc += "</study></CalpenoStudyDocument>";
  const std::string whole = run(doc);
  // Three bytes per read split tags, names, values and line ends at many places, yet the calls
  // must equal those of the parse from memory.
  SaxTest::ChunkedStream stream(doc, 3);
  XmlInputSource source(stream, "pieces");
  RecordingBuilder builder(source, kindOf, nullptr);
  builder.build();
  EXPECT_EQ(builder.calls, whole);
  // Guards the test itself: if the stream handed out everything in a few reads, the comparison
  // would prove nothing.
  EXPECT_GT(stream.reads, 100);
}

TEST(XmlBuilder, HostileDocumentsAreRefused) {
  SaxTest::TempDir dir;
  // The content is an element that would cause a callback if it were parsed, so a read of the file
  // would leave SECRET in calls.
  const std::string secret = dir.write("secret.txt", "<element tag=\"100010\" val=\"SECRET\"/>");
  SaxTest::Listener listener;
  std::string laughs = "<!DOCTYPE r [<!ENTITY a \"<element tag='100010' val='x'/>\">";
  // Each entity refers ten times to the one before it: b stands for 10 elements, c for 100 and j
  // for 10^9.
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += std::string("<!ENTITY ") + c + " \"";
    for (int i = 0; i < 10; ++i) laughs += std::string("&") + static_cast<char>(c - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><r>&j;</r>";
  std::string deep;
  // Opens two elements per round and runs once more than MaxNestingDepth, so the nesting goes well
  // past the limit.
  for (unsigned i = 0; i <= XmlParser::MaxNestingDepth; ++i) deep += "<sqElement tag=\"1\"><val1>";
  const std::vector<std::string> documents = {
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + secret + "\">]><r>&x;</r>",
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"http://127.0.0.1:" + std::to_string(listener.port()) +
          "/x\">]><r>&x;</r>",
      laughs,
      deep,
  };
  for (const std::string& doc : documents) {
    // Neither a missing directory nor an empty one may lead to the file or the socket being
    // opened.
    for (bool withDirectory : {false, true}) {
      XmlEntityDirectory directory;
      InputMemStream stream(doc.data(), doc.size());
      XmlInputSource source(stream, "hostile.xml");
      RecordingBuilder builder(source, kindOf, withDirectory ? &directory : nullptr);
      EXPECT_THROW(builder.build(), XmlException::XmlExceptionBase) << doc.substr(0, 60);
      EXPECT_EQ(builder.calls.find("SECRET"), std::string::npos);
      // One recorded x element takes 21 characters, so at most about 4700 of them fit below this
      // bound, far fewer than the 10^9 of a full expansion.
      EXPECT_LT(builder.calls.size(), 100000u);
    }
  }
  // Asked once after all documents: the system queues a connection until it is accepted, so an
  // earlier one would still be found. The socket is non-blocking, and the call returns at once
  // when nobody has connected.
  EXPECT_FALSE(listener.contacted());
}
