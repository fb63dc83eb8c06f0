/*
 * Runs documents through the SAX layer and compares the callbacks, flattened into one string, with
 * the string expected. A stream goes into an XmlInputSource, which is given to an XmlBaseBuilder
 * or straight to an XmlParser; an XmlEntityDirectory, where there is one, supplies external
 * entities by name. A source hands over its content once, so a further parse needs a fresh source
 * or one that was Set again. Many tests are about failures: which exception type reaches the
 * caller, what was reported before it, and that no connection was opened.
 */
#include <gtest/gtest.h>
#include <xercesc/sax/AttributeList.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/SAXParseException.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "basekit/iostreams/InputMemStream.h"
#include "basekit/iostreams/InputZMemStream.h"
#include "basekit/iostreams/OutputZMemStream.h"
#include "basekit/iostreams/StreamErrors.h"
#include "platform/testing/LogCapture.h"
#include "platform/CodePage.h"
#include "xml/Base/XmlException.h"
#include "xml/Sax/XmlAttributeList.h"
#include "xml/Sax/XmlBaseBuilder.h"
#include "xml/Sax/XmlEntityDirectory.h"
#include "xml/Sax/XmlEntityResolver.h"
#include "xml/Sax/XmlInputSource.h"
#include "xml/Sax/XmlParser.h"
#include "xml/tests/SaxTestSupport.h"

namespace {

// Character data arrives with a length and goes through this overload; names arrive ended by a NUL
// and use the one below, which measures them first.
std::string utf8(const XMLCh* text, size_t length) { return Platform::Utf16ToUtf8(text, length); }
std::string utf8(const XMLCh* text) { return utf8(text, Platform::Utf16Length(text)); }

// Writes every call as text: <name a=v:type>, [chars], </name>; character
// data is shown whole, whatever chunks the parser gave.
class RecordingBuilder : public XmlBaseBuilder {
 public:
  using XmlBaseBuilder::XmlBaseBuilder;
  // Only gathers the text. It enters events at the next start or end tag, so the chunk boundaries
  // leave no trace.
  void value(const XMLCh* text, XMLSize_t length) override { text_ += utf8(text, length); }
  void startElement(const XMLCh* name, const XmlAttributes& attributes) override {
    flush();
    events += "<" + utf8(name);
    // Attribute parts are appended as the list returns them, without utf8(), so the tests expect e
    // acute here as the single byte 0xE9, while element text is recorded as UTF-8.
    for (unsigned i = 0; i < attributes.getLength(); ++i)
      events += std::string(" ") + attributes.getName(i) + "=" + attributes.getValue(i) + ":" +
                attributes.getType(i);
    events += ">";
    // Thrown after the tag is recorded, so events ends with the element that failed. An empty
    // throwAt matches no element, as names are not empty.
    if (throwAt == utf8(name)) throw std::runtime_error("callback failed");
  }
  void endElement(const XMLCh* name) override {
    flush();
    events += "</" + utf8(name) + ">";
  }

  std::string events;
  std::string throwAt;

 private:
  void flush() {
    // Without gathered text no brackets are written, so <c/> gives <c></c> and not <c>[]</c>.
    if (!text_.empty()) events += "[" + text_ + "]";
    text_.clear();
  }
  std::string text_;
};

// The same record for handlers installed on an XmlParser directly.
class RecordingHandler : public xercesc::HandlerBase {
 public:
  void characters(const XMLCh* const text, const XMLSize_t length) override {
    text_ += utf8(text, length);
  }
  void startElement(const XMLCh* const name, xercesc::AttributeList& attributes) override {
    flush();
    events += "<" + utf8(name);
    // Unlike RecordingBuilder, this converts names and values to UTF-8 and leaves out the type, so
    // the strings of the two recorders are not interchangeable.
    for (XMLSize_t i = 0; i < attributes.getLength(); ++i)
      events += " " + utf8(attributes.getName(i)) + "=" + utf8(attributes.getValue(i));
    events += ">";
  }
  void endElement(const XMLCh* const name) override {
    flush();
    events += "</" + utf8(name) + ">";
  }
  // Counts instead of throwing, which is what HandlerBase would do, so the parse call itself
  // decides how a failure ends.
  void fatalError(const xercesc::SAXParseException&) override { ++fatalErrors; }

  std::string events;
  int fatalErrors = 0;

 private:
  // Character data may come in any number of chunks: compare it whole.
  void flush() {
    if (!text_.empty()) events += "[" + text_ + "]";
    text_.clear();
  }
  std::string text_;
};

// Stream and source are declared before the builder, so they outlive it. An exception passes
// through and takes the events with it; tests that need the events after a failure make their own
// builder.
std::string build(const std::string& document, const XmlEntityDirectory* directory = nullptr) {
  InputMemStream stream(document.data(), document.size());
  XmlInputSource source(stream, "doc.xml");
  RecordingBuilder builder(source, directory);
  builder.build();
  return builder.events;
}

// Declares lol0 to lol9, each naming the one before ten times, so &lol9; stands for 10^9 times
// "lol", or 3 * 10^9 characters. The body decides where the reference is made, in text or in an
// attribute.
std::string lolz(const std::string& body) {
  std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol0 \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    doc += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) doc += "&lol" + std::to_string(i - 1) + ";";
    doc += "\">";
  }
  return doc + "]>" + body;
}

}  // namespace

TEST(SaxFrame, BuilderSeesElementsAttributesAndText) {
  EXPECT_EQ(build("<a><b x=\"1\" y='&lt;&#xE9;'>t&amp;u</b><c/></a>"),
            "<a><b x=1:CDATA y=<\xe9:CDATA>[t&u]</b><c></c></a>");
}

TEST(SaxFrame, MemoryBufferAndWholeDocumentFromSmallReads) {
  const std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r a=\"\xc3\xa9\">x</r>";
  // This builder has no source of its own; the build overload with a buffer and a size supplies
  // the document.
  RecordingBuilder fromMemory;
  fromMemory.build(reinterpret_cast<const unsigned char*>(doc.data()), doc.size());
  EXPECT_EQ(fromMemory.events, "<r a=\xe9:CDATA>[x]</r>");

  // With one byte per read the two bytes of the UTF-8 character in the attribute arrive separately
  // and must still be joined.
  SaxTest::ChunkedStream stream(doc, 1);
  XmlInputSource source(stream, "chunked");
  RecordingBuilder chunked(source, nullptr);
  chunked.build();
  EXPECT_EQ(chunked.events, fromMemory.events);
}

TEST(SaxFrame, ProgressiveParsingGivesTheSameEventsAsOneParse) {
  std::string doc = "<?xml version=\"1.0\"?>\r\n<root kind=\"test\">";
  for (int i = 0; i < 200; ++i)
    doc += "<item n=\"" + std::to_string(i) + "\">value &amp; " + std::to_string(i) + "</item>\r\n";
  doc += "<empty/></root>";

  RecordingHandler whole;
  {
    InputMemStream stream(doc.data(), doc.size());
    XmlInputSource source(stream, "whole");
    XmlParser parser;
    // One object takes both roles, so events and errors of a parse end up in the same record.
    parser.setDocumentHandler(whole);
    parser.setErrorHandler(whole);
    parser.parse(source);
  }
  // The sizes run from one byte, where each tag is split over many reads, to 4096, where one read
  // holds many items.
  for (unsigned long chunk : {1ul, 3ul, 7ul, 4096ul}) {
    SaxTest::ChunkedStream stream(doc, chunk);
    XmlInputSource source(stream, "pieces");
    RecordingHandler progressive;
    XmlParser parser;
    parser.setDocumentHandler(progressive);
    parser.setErrorHandler(progressive);
    // Without a parseFirst there is nothing to continue, and parseNext has to say so with false.
    EXPECT_FALSE(parser.parseNext());
    ASSERT_TRUE(parser.parseFirst(source));
    // Starts at 1 to count parseFirst. With 200 items in the document, more than 200 steps show
    // that it is handed out in small parts and not in one go.
    int steps = 1;
    while (parser.parseNext()) ++steps;
    EXPECT_GT(steps, 200) << chunk;
    EXPECT_EQ(progressive.events, whole.events) << chunk;
    EXPECT_EQ(progressive.fatalErrors, 0);
  }
}

TEST(SaxFrame, MalformedDocumentIsIncompleteUntilSet) {
  // Has to exist before the build, as the message looked for further down is logged during it.
  TestSupport::LogCapture log;
  const std::string cut = "<a><b>text</b><c>";
  InputMemStream stream(cut.data(), cut.size());
  XmlInputSource source(stream, "cut.xml");
  RecordingBuilder builder(source, nullptr);
  // Caught by hand because the message is compared too; FAIL leaves the test if nothing is thrown.
  try {
    builder.build();
    FAIL();
  } catch (const XmlException::ParserError& e) {
    EXPECT_STREQ(e.what(), "XmlBaseBuilder::build: Parsing is incomplete.");
  }
  // What came before the cut has been reported, and no end tags are made up for a and c, which
  // were still open.
  EXPECT_EQ(builder.events, "<a><b>[text]</b><c>");
  EXPECT_TRUE(builder.isParsingIncomplete());
  // The file name in the message is the one given to the source.
  EXPECT_TRUE(log.Contains("[2775] XmlHandler::fatalError: Fatal Error (Parsing Incomplete) in file cut.xml"));

  const std::string good = "<a/>";
  InputMemStream goodStream(good.data(), good.size());
  XmlInputSource goodSource(goodStream, "good.xml");
  // A new source makes the failed builder usable again. The recorded events belong to the test
  // class, so they are cleared separately.
  builder.Set(goodSource, nullptr);
  builder.events.clear();
  builder.build();
  EXPECT_EQ(builder.events, "<a></a>");
}

TEST(SaxFrame, CallbackExceptionsPassThrough) {
  const std::string doc = "<a><b/><c/></a>";
  InputMemStream stream(doc.data(), doc.size());
  XmlInputSource source(stream, "doc");
  RecordingBuilder builder(source, nullptr);
  builder.throwAt = "b";
  // The exception from startElement must arrive with its own type, not turned into a parser error,
  // and no callback may follow it.
  EXPECT_THROW(builder.build(), std::runtime_error);
  EXPECT_EQ(builder.events, "<a><b>");
}

// A compressed document damaged from its start (the stream throws on the
// parser's first read: its exception unwinding through Xerces leaked there,
// as the LeakSanitizer build shows) and one cut in the middle (it throws
// after the parser has had the first part). The caller gets the stream's own
// error, read after read, never the parser's view of an input cut short; as
// an entity from the directory the same.
TEST(SaxFrame, DamagedCompressedInputGivesTheStreamsErrorEveryTime) {
  TestSupport::LogCapture quiet;
  std::string doc = "<r>";
  // The numbers go 0, 7919, 5831 and so on. None repeats in the 4000 rounds, as 10007 is prime and
  // larger than 4000, so the packed data stays long enough to be cut in half.
  for (int i = 0; i < 4000; ++i) doc += "<e n=\"" + std::to_string(i * 7919 % 10007) + "\"/>";
  doc += "</r>";
  OutputZMemStream packer(1024, 0, nullptr, 6);
  packer.WriteBytes(doc.data(), doc.size());
  // A compressor holds back input while it looks for repeats, so the stream is flushed before the
  // packed bytes are copied.
  packer.Flush();
  const std::string packed(reinterpret_cast<const char*>(packer.Data()), packer.CurPos());
  packer.Close();
  std::string broken = packed;  // damaged from its first compressed byte on
  // Inverts the 32 bytes from 8 to 39 and leaves the first eight as written.
  for (size_t i = 8; i < 40; ++i) broken[i] = static_cast<char>(~broken[i]);
  try {
    // Created inside the try, so a StreamError counts whether it comes from the constructor or
    // from a read during the parse.
    InputZMemStream stream(broken.data(), broken.size());
    XmlInputSource source(stream, "broken.xml.z");
    RecordingBuilder builder(source, nullptr);
    builder.build();
    FAIL() << "a damaged document was read";
  } catch (const StreamError&) {
  }
  std::string damaged = packed;
  damaged.resize(damaged.size() / 2);  // the compressed data ends early

  std::string first;
  for (int round = 0; round < 3; ++round) {
    InputZMemStream stream(damaged.data(), damaged.size());
    XmlInputSource source(stream, "doc.xml.z");
    RecordingBuilder builder(source, nullptr);
    try {
      builder.build();
      FAIL() << "a damaged document was read";
    } catch (const StreamError& e) {
      // The first round sets the message that the later rounds, and the entity case below, have to
      // repeat.
      if (round == 0) first = e.what();
      EXPECT_EQ(e.what(), first);
      // Without this, messages that were empty in each round would pass as equal.
      EXPECT_FALSE(first.empty());
    }
    EXPECT_EQ(builder.events.compare(0, 6, "<r><e "), 0) << "the part before the damage was read";
  }

  for (int round = 0; round < 2; ++round) {
    // Made anew in each round, because an entry is used up by the parse that reads it.
    XmlEntityDirectory directory;
    // The inner true gives the stream to the source, the outer one gives the source to the
    // directory, so nothing is deleted here.
    directory.addEntry("part.xml", new XmlInputSource(new InputZMemStream(damaged.data(), damaged.size()),
                                                      "part.xml", true), true);
    try {
      build("<!DOCTYPE w [<!ENTITY p SYSTEM \"part.xml\">]><w>&p;</w>", &directory);
      FAIL() << "a damaged entity was read";
    } catch (const StreamError& e) {
      EXPECT_EQ(e.what(), first);
    }
  }
}

TEST(SaxFrame, BuilderWithoutSourceIsRefused) {
  RecordingBuilder builder;
  // A missing source is a SystemError, not a ParserError, since no document was looked at.
  EXPECT_THROW(builder.build(), XmlException::SystemError);
}

TEST(SaxFrame, ExternalEntitiesComeFromTheDirectoryOnce) {
  const std::string part = "<part>from directory</part>";
  InputMemStream partStream(part.data(), part.size());
  XmlInputSource partSource(partStream, "part.xml");
  XmlEntityDirectory directory;
  // Added by reference, so the directory does not own it; partSource and its stream must stay
  // alive until the build is done.
  directory.addEntry("part.xml", partSource);
  EXPECT_EQ(directory.nbEntries(), 1u);
  EXPECT_EQ(directory.entry("part.xml"), &partSource);
  // Names are matched with regard to case.
  EXPECT_EQ(directory.entry("PART.xml"), nullptr);

  const std::string doc =
      "<!DOCTYPE r [\r\n<!ENTITY p SYSTEM \"part.xml\">\r\n]><r>&p;</r>";
  EXPECT_EQ(build(doc, &directory), "<r><part>[from directory]</part></r>");
  EXPECT_EQ(partSource.GetSource(), nullptr);  // handed to the parser

  // A second reference finds nothing left in the directory.
  const std::string again = "<!DOCTYPE r [<!ENTITY p SYSTEM \"part.xml\">]><r>&p;</r>";
  // The name is still in the directory but its source is empty, which gives a ParserError; a name
  // that was never added gives a SystemError, as the next test shows.
  EXPECT_THROW(build(again, &directory), XmlException::ParserError);
}

TEST(SaxFrame, EntityMissingFromTheDirectoryIsASystemError) {
  XmlEntityDirectory directory;
  const std::string doc = "<!DOCTYPE r [<!ENTITY p SYSTEM \"other.xml\">]><r>&p;</r>";
  try {
    build(doc, &directory);
    FAIL();
  } catch (const XmlException::SystemError& e) {
    EXPECT_STREQ(e.what(), "XmlEntityResolver::resolveEntity: Invalid URI specified other.xml");
  }
}

TEST(SaxFrame, DirectoryEntriesAndOwnership) {
  XmlEntityDirectory directory;
  auto* first = new XmlInputSource;
  auto* second = new XmlInputSource;
  XmlInputSource kept;
  directory.addEntry("a", first, true);
  // From here on the pointer first must not be used.
  directory.addEntry("a", second, true);  // first is deleted, second kept
  EXPECT_EQ(directory.nbEntries(), 1u);
  EXPECT_EQ(directory.entry("a"), second);
  // The directory now owns one object through two entries and must delete it only once.
  directory.addEntry("b", second, true);  // one source under two names
  // Replacing "a" must not delete second, which "b" still refers to. The entry kept is a local
  // variable, so the directory must not delete that either.
  directory.addEntry("a", kept);
  EXPECT_EQ(directory.entry("b"), second);
  EXPECT_EQ(directory.nbEntries(), 2u);
}

TEST(SaxFrame, InputSourceHandsOverOnce) {
  auto* stream = new InputMemStream("<a/>");
  XmlInputSource source(stream, "x", true);
  // The caller now owns the inner source and deletes it. The wrapper is empty afterwards, so a
  // second call gives null and a parse is refused.
  xercesc::InputSource* inner = source.OrphanSource();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(source.OrphanSource(), nullptr);
  delete inner;
  XmlParser parser;
  EXPECT_THROW(parser.parse(source), XmlException::SystemError);
  // Set must not delete the old stream before taking the new one, as they are the same object
  // here; the parse below reads it.
  source.Set(stream, "y", true);  // the same owned stream again stays alive
  RecordingBuilder builder(source, nullptr);
  builder.build();
  EXPECT_EQ(builder.events, "<a></a>");
}

TEST(SaxFrame, ParserOpensLocalFilesOnly) {
  SaxTest::TempDir dir;
  const std::string file = dir.write("doc.xml", "<a>local</a>");
  RecordingHandler handler;
  XmlParser parser;
  parser.setDocumentHandler(handler);
  parser.parse(ACE_CString(file.c_str()));
  // A plain path and a file URL lead to the same document. The same parser and handler are used
  // for both, so the events follow one another.
  parser.parse(ACE_CString(("file://" + file).c_str()));
  EXPECT_EQ(handler.events, "<a>[local]</a><a>[local]</a>");

  SaxTest::Listener listener;
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/doc.xml";
  EXPECT_THROW(parser.parse(ACE_CString(url.c_str())), XmlException::SystemError);
  // The listener is really there, so an attempt to fetch the document would have been noticed; the
  // refusal has to come before any connection.
  EXPECT_FALSE(listener.contacted());
}

// Documents from outside must not reach files, the network or unbounded
// memory through entities and the document type.
TEST(SaxFrame, HostileDocumentsAreRefusedWithoutOutsideAccess) {
  // The file exists and the listener accepts connections, so an entity that was followed after all
  // would show up as SECRET in the events or as a contact.
  SaxTest::TempDir dir;
  const std::string secret = dir.write("secret.txt", "SECRET-CONTENT");
  SaxTest::Listener listener;
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/x";

  struct Case {
    std::string name;
    std::string document;
  };
  // The parameter entity is referenced inside the document type itself, so it must be refused
  // before the root element; the general entities are referenced in the content.
  const std::vector<Case> cases = {
      {"file entity", "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + secret + "\">]><r>&x;</r>"},
      {"file URL entity", "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret + "\">]><r>&x;</r>"},
      {"network entity", "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + url + "\">]><r>&x;</r>"},
      {"parameter entity", "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + url + "\"> %p;]><r/>"},
      {"billion laughs", lolz("<lolz>&lol9;</lolz>")},
      {"billion laughs in an attribute", lolz("<lolz a=\"&lol9;\"/>")},
  };
  for (const Case& c : cases) {
    // Run once without a directory and once with an empty one, since the two may be refused on
    // different paths. Any exception of the XML family counts as a refusal.
    for (bool withDirectory : {false, true}) {
      XmlEntityDirectory directory;
      std::string events;
      try {
        InputMemStream stream(c.document.data(), c.document.size());
        XmlInputSource source(stream, "hostile.xml");
        RecordingBuilder builder(source, withDirectory ? &directory : nullptr);
        // The inner try sits inside the builder's scope, so its events can still be read after the
        // refusal. The outer one catches exceptions from outside the XML family and reports them
        // with the case name.
        try {
          builder.build();
          ADD_FAILURE() << c.name << " was accepted";
        } catch (const XmlException::XmlExceptionBase&) {
        }
        events = builder.events;
      } catch (...) {
        ADD_FAILURE() << c.name << ": unexpected exception";
      }
      EXPECT_EQ(events.find("SECRET"), std::string::npos) << c.name;
      // A full expansion would be 3 * 10^9 characters, so this bound tells a refusal from an
      // expansion that was reported first.
      EXPECT_LT(events.size(), 100000u) << c.name;
    }
  }
  EXPECT_FALSE(listener.contacted());
}

TEST(SaxFrame, ExternalDocumentTypeIsNotLoaded) {
  SaxTest::Listener listener;
  const std::string doc = "<!DOCTYPE r SYSTEM \"http://127.0.0.1:" + std::to_string(listener.port()) +
                          "/r.dtd\"><r>plain</r>";
  // Unlike an external entity, an external document type is not an error: it is passed over and
  // the content is read.
  EXPECT_EQ(build(doc), "<r>[plain]</r>");
  EXPECT_FALSE(listener.contacted());
}

TEST(SaxFrame, NestingDepthIsCapped) {
  // A depth of 2 gives <e><e></e></e>, well formed, so depth alone can be the reason for a
  // refusal.
  auto nested = [](unsigned depth) {
    std::string doc;
    for (unsigned i = 0; i < depth; ++i) doc += "<e>";
    for (unsigned i = 0; i < depth; ++i) doc += "</e>";
    return doc;
  };
  // The limit itself is still allowed and one more is not; the last case goes far beyond it and
  // must end in the same exception.
  EXPECT_NO_THROW(build(nested(XmlParser::MaxNestingDepth)));
  EXPECT_THROW(build(nested(XmlParser::MaxNestingDepth + 1)), XmlException::ParserError);
  EXPECT_THROW(build(nested(100000)), XmlException::ParserError);
}

TEST(SaxFrame, AttributeList) {
  XmlAttributeList list;
  list.add("a", "CDATA", "1");
  list.add("b", "ID", "\xe9");
  // A second "a" is kept as a third entry, but a lookup by name finds the first, so getValue gives
  // "1" and not "2".
  list.add("a", "CDATA", "2");
  EXPECT_EQ(list.getLength(), 3u);
  EXPECT_EQ(utf8(list.getName(1)), "b");
  // The valid indexes are 0 to 2; one past the end gives null, as does a name that is not in the
  // list.
  EXPECT_EQ(list.getName(3), nullptr);
  EXPECT_EQ(list.getValue(3), nullptr);
  // The one-byte character is held as UTF-16, so its UTF-8 form has two bytes. Lookups take the
  // name as plain char or as UTF-16.
  EXPECT_EQ(utf8(list.getValue("b")), "\xc3\xa9");
  EXPECT_EQ(utf8(list.getValue(u"a")), "1");
  EXPECT_EQ(utf8(list.getType(u"b")), "ID");
  EXPECT_EQ(list.getValue("c"), nullptr);
  EXPECT_EQ(list.getType(u"c"), nullptr);
}
