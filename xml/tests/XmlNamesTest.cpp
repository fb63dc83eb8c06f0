/*
 * Checks the XML vocabulary constants, the mapping from operation text to weight, and the start
 * and stop of the Xerces platform. Platform state belongs to the whole process and cannot be
 * started again once finalized, so those tests do their work in a child process. Two of them run
 * the same test body twice: the parent launches a child with a role name, and the child sees that
 * role, does the checks and returns. The public memory manager pointer of Xerces serves as the
 * sign of whether the platform is running.
 */
#include <gtest/gtest.h>

#include <xercesc/util/PlatformUtils.hpp>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "basekit/iostreams/InputMemStream.h"
#include "platform/testing/TestKit.h"
#include "xml/Base/XmlException.h"
#include "xml/Sax/XmlBaseBuilder.h"
#include "xml/Sax/XmlInputSource.h"
#include "xml/Sax/XmlParser.h"
#include "xml/StudyXml/Xml.h"

namespace {

// Counts the elements of the document it reads.
class CountingBuilder : public XmlBaseBuilder {
 public:
  using XmlBaseBuilder::XmlBaseBuilder;
  explicit CountingBuilder(XmlInputSource& source) : XmlBaseBuilder(source, nullptr) {}
  void startElement(const XMLCh*, const XmlAttributes&) override { ++elements; }
  // A plain int is enough even in the threaded test, because each thread has its own builder and
  // adds the result to an atomic total.
  int elements = 0;
};

}  // namespace

TEST(XmlNames, NarrowAndWideFormsSpellTheSameVocabulary) {
  struct Pair {
    const char* narrow;
    const XMLCh* wide;
    const char* text;
  } pairs[] = {
      {Xml::StudyDocumentCh, Xml::StudyDocumentXmlCh, "CalpenoStudyDocument"},
      {Xml::StudyCh, Xml::StudyXmlCh, "study"},
      {Xml::SeriesCh, Xml::SeriesXmlCh, "series"},
      {Xml::ImageTemplateCh, Xml::ImageTemplateXmlCh, "template"},
      {Xml::ImageDeltaCh, Xml::ImageDeltaXmlCh, "idelta"},
      {Xml::StudyDeltaCh, Xml::StudyDeltaXmlCh, "sdelta"},
      {Xml::SeriesDeltaCh, Xml::SeriesDeltaXmlCh, "sedelta"},
      {Xml::ElementCh, Xml::ElementXmlCh, "element"},
      {Xml::DiffCh, Xml::DiffXmlCh, "diff"},
      {Xml::BinaryDataCh, Xml::BinaryDataXmlCh, "binary"},
      {Xml::BinDiffCh, Xml::BinDiffXmlCh, "binDiff"},
      {Xml::SequenceElementCh, Xml::SequenceElementXmlCh, "sqElement"},
      {Xml::NameCh, Xml::NameXmlCh, "name"},
      {Xml::ParentCh, Xml::ParentXmlCh, "parent"},
      {Xml::TagCh, Xml::TagXmlCh, "tag"},
      {Xml::NbElementsCh, Xml::NbElementsXmlCh, "nbE"},
      {Xml::DateTimeCh, Xml::DateTimeXmlCh, "datetime"},
      {Xml::UserNameCh, Xml::UserNameXmlCh, "user"},
      {Xml::OperationCh, Xml::OperationXmlCh, "op"},
      {Xml::VersionCh, Xml::VersionXmlCh, "version"},
      {Xml::ValueCh, Xml::ValueXmlCh, "val"},
      {Xml::PlusOpCh, Xml::PlusOpXmlCh, "+"},
      {Xml::MinusOpCh, Xml::MinusOpXmlCh, "-"},
      {Xml::ChangeOpCh, Xml::ChangeOpXmlCh, "*"},
  };
  for (const Pair& p : pairs) {
    EXPECT_STREQ(p.narrow, p.text);
    // Widens the expected text one char at a time, which is correct only because these names are
    // all ASCII.
    EXPECT_EQ(std::u16string(p.wide), std::u16string(p.text, p.text + std::string(p.text).size()))
        << p.text;
  }
  EXPECT_STREQ(Xml::RootCh, "root");
  EXPECT_STREQ(Xml::EncodingAttrib, "Encode");
  EXPECT_STREQ(Xml::ImageTypeCh, "type");
  EXPECT_STREQ(Xml::IdAttributeName, "id");
  EXPECT_STREQ(Xml::Base64Encoding, "base64");
  EXPECT_STREQ(Xml::Base64ZEncoding, "base64z");
  EXPECT_STREQ(Xml::EncodedString, "encodedString");
  EXPECT_STREQ(Xml::UnknownId, "UNKNOWN");
  EXPECT_EQ(Xml::ValueSequenceSeparator, 32);
  EXPECT_EQ(Xml::StringType, 1);
  EXPECT_EQ(Xml::FloatType, 5);
  // These three numbers are also what OpToWeight returns for "+", "-" and "*", so the constants
  // and the function have to change together.
  EXPECT_EQ(Xml::PlusOp, -1);
  EXPECT_EQ(Xml::MinusOp, 0);
  EXPECT_EQ(Xml::ChangeOp, 2);
}

TEST(XmlNames, NumberedValueNames) {
  ASSERT_EQ(Xml::MaxNumExpectedValues, 50u);
  for (unsigned i = 0; i < Xml::MaxNumExpectedValues; ++i) {
    // The array counts from 0 but the names count from 1: index 0 holds "val1" and index 49 holds
    // "val50".
    const std::string expected = "val" + std::to_string(i + 1);
    EXPECT_EQ(Xml::ValueChArray[i], expected);
    EXPECT_EQ(std::u16string(Xml::ValueXmlChArray[i]),
              std::u16string(expected.begin(), expected.end()));
  }
}

// Null weighs the same as "+". Whatever is neither null nor exactly "+" or "-" counts as a change,
// including the empty string and "+-".
TEST(XmlNames, OperationWeights) {
  EXPECT_EQ(Xml::OpToWeight(nullptr), -1);
  EXPECT_EQ(Xml::OpToWeight(u"+"), -1);
  EXPECT_EQ(Xml::OpToWeight(u"-"), 0);
  EXPECT_EQ(Xml::OpToWeight(u"*"), 2);
  EXPECT_EQ(Xml::OpToWeight(u"a"), 2);
  EXPECT_EQ(Xml::OpToWeight(u"+-"), 2);
  EXPECT_EQ(Xml::OpToWeight(u""), 2);
}

// Loading the library starts nothing; the first parser or input source
// starts the platform, once, however many threads get there together: after
// the race a single finalize stops Xerces (its own count would keep it
// running had two starts got through).
TEST(XmlNames, ParserPlatformStartsOnceAtFirstUse) {
  // Must spell this test's own suite and name, since the child is started by it.
  const std::string test = "XmlNames.ParserPlatformStartsOnceAtFirstUse";
  // The child takes this branch and has to return at its end; running on would make it launch a
  // child of its own.
  if (TestSupport::ChildRole() == "first-use") {
    // A process of its own, so no earlier test has parsed yet.
    ASSERT_EQ(xercesc::XMLPlatformUtils::fgMemoryManager, nullptr);
    // Holds the threads back until all eight exist, so that their first uses fall as close
    // together as possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::atomic<int> parsed{0};
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those locals go away.
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        const std::string text = "<a n='" + std::to_string(i) + "'/>";
        // Odd threads enter through an input source and even ones through a memory buffer, so both
        // ways of starting the platform take part in the race.
        if (i % 2) {
          // Declared in order of dependence: locals are destroyed in reverse, so the builder goes
          // before its source and the source before its stream.
          InputMemStream in(text.data(), text.size());
          XmlInputSource source(in, "first-use");
          CountingBuilder builder(source);
          builder.build();
          parsed += builder.elements;
        } else {
          CountingBuilder builder;
          builder.build(reinterpret_cast<const unsigned char*>(text.data()), text.size());
          parsed += builder.elements;
        }
      });
    go = true;
    for (std::thread& thread : threads) thread.join();
    // Each document has a single element, so eight successful parses add up to 8.
    EXPECT_EQ(parsed.load(), 8);
    ASSERT_NE(xercesc::XMLPlatformUtils::fgMemoryManager, nullptr);
    Xml::finalize();
    EXPECT_EQ(xercesc::XMLPlatformUtils::fgMemoryManager, nullptr);
    return;
  }
  const Platform::ProcessResult child = TestSupport::RunChildRole(test, "first-use");
  EXPECT_TRUE(child.Succeeded()) << child.output;
  // A child that matched no test could also exit with success, so the output must show that one
  // test ran and passed.
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

// After finalize the platform is not started again: a later parse fails
// with the library's exception, naming the cause, instead of calling into a
// stopped parser.
TEST(XmlNames, ParseAfterFinalizeFailsClearly) {
  const std::string test = "XmlNames.ParseAfterFinalizeFailsClearly";
  if (TestSupport::ChildRole() == "finalized") {
    // Nothing has been parsed in this process yet; finalize bars later starts even when there was
    // no earlier one.
    Xml::finalize();
    try {
      XmlParser parser;
      FAIL() << "a parser was made after finalize";
    } catch (const XmlException::SystemError& error) {
      EXPECT_NE(std::string(error.what()).find("Xml::finalize"), std::string::npos) << error.what();
    }
    // An input source is the other way to start the platform and has to refuse in the same manner.
    EXPECT_THROW(XmlInputSource(), XmlException::SystemError);
    EXPECT_EQ(xercesc::XMLPlatformUtils::fgMemoryManager, nullptr);
    return;
  }
  const Platform::ProcessResult child = TestSupport::RunChildRole(test, "finalized");
  EXPECT_TRUE(child.Succeeded()) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

TEST(XmlNames, ParserPlatformStartsAndStopsOnce) {
  // The block runs in a process of its own and reports through its exit code. Code 0 needs both
  // halves: one finalize stopped the platform despite two initialize calls, and the late
  // initialize left it stopped.
  EXPECT_EXIT(
      {
        Xml::initialize();
        Xml::initialize();  // a second start must not count twice
        Xml::finalize();
        const bool stopped = xercesc::XMLPlatformUtils::fgMemoryManager == nullptr;
        Xml::finalize();
        Xml::initialize();  // after finalize: nothing
        std::exit(stopped && xercesc::XMLPlatformUtils::fgMemoryManager == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
