#include <gtest/gtest.h>

#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLString.hpp>

#include <cstdlib>
#include <string>

#include "xml/StudyXml/Xml.h"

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
  EXPECT_EQ(Xml::PlusOp, -1);
  EXPECT_EQ(Xml::MinusOp, 0);
  EXPECT_EQ(Xml::ChangeOp, 2);
}

TEST(XmlNames, NumberedValueNames) {
  ASSERT_EQ(Xml::MaxNumExpectedValues, 50u);
  for (unsigned i = 0; i < Xml::MaxNumExpectedValues; ++i) {
    const std::string expected = "val" + std::to_string(i + 1);
    EXPECT_EQ(Xml::ValueChArray[i], expected);
    EXPECT_EQ(std::u16string(Xml::ValueXmlChArray[i]),
              std::u16string(expected.begin(), expected.end()));
  }
}

TEST(XmlNames, OperationWeights) {
  EXPECT_EQ(Xml::OpToWeight(nullptr), -1);
  EXPECT_EQ(Xml::OpToWeight(u"+"), -1);
  EXPECT_EQ(Xml::OpToWeight(u"-"), 0);
  EXPECT_EQ(Xml::OpToWeight(u"*"), 2);
  EXPECT_EQ(Xml::OpToWeight(u"a"), 2);
  EXPECT_EQ(Xml::OpToWeight(u"+-"), 2);
  EXPECT_EQ(Xml::OpToWeight(u""), 2);
}

TEST(XmlNames, ParserPlatformIsStartedByLoadingTheLibrary) {
  // Nothing here started it; Xerces calls fail without it.
  ASSERT_NE(xercesc::XMLPlatformUtils::fgMemoryManager, nullptr);
  XMLCh* wide = xercesc::XMLString::transcode("ready");
  EXPECT_EQ(std::u16string(wide), u"ready");
  xercesc::XMLString::release(&wide);
}

TEST(XmlNames, ParserPlatformStartsAndStopsOnce) {
  EXPECT_EXIT(
      {
        Xml::initialize();  // already done at load: must not count twice
        Xml::finalize();
        const bool stopped = xercesc::XMLPlatformUtils::fgMemoryManager == nullptr;
        Xml::finalize();
        Xml::initialize();  // after finalize: nothing
        std::exit(stopped && xercesc::XMLPlatformUtils::fgMemoryManager == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
