// The stored form of the study document: the root entity's bytes (checked by
// xmllint against entity files it resolves itself), entity names, and the
// writing of tags and differences.
#include "vexelon/StudyDoc/StudyDocCommon.h"

#include <gtest/gtest.h>

#include <string>

#include "basekit/iostreams/OutputMemStream.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/TestKit.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/tests/StudyDoc/StudyDocTestSupport.h"
#include "xml/Writer/XmlEmitter.h"

namespace {

using namespace StudyDoc;

// The stream is declared before the emitter because the emitter is constructed on it. The text is
// cut at CurPos, so no terminating zero is needed.
struct Emitted {
  OutputMemStream stream{1024};
  XmlEmitter emitter{stream};
  std::string text() const { return std::string(reinterpret_cast<const char*>(stream.Data()), stream.CurPos()); }
};

TEST(StudyDocCommon, RootEntityBytesAndWhatXmllintResolves) {
  Emitted out;
  StudyMarkup markup;
  markup.name = "1.2.3";
  markup.elementCount = 7;
  EXPECT_EQ(generateRootEntity(out.emitter, "1.2.3_Study.xml", "1.2.3_Images.xml", "1.2.3_Update.xml", markup), 0);
  // Compared byte for byte, CRLF line ends included. Entity names are the bare suffixes, such as
  // _Study.xml, while the system id holds the full file name, 1.2.3_Study.xml; the study reference
  // stands inside "study", the other two after it.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
      "<!DOCTYPE CalpenoStudy [\r\n"
      "<!ENTITY _Study.xml SYSTEM \"1.2.3_Study.xml\">\r\n"
      "<!ENTITY _Images.xml SYSTEM \"1.2.3_Images.xml\">\r\n"
      "<!ENTITY _Update.xml SYSTEM \"1.2.3_Update.xml\">\r\n"
      "]><CalpenoStudyDocument version=\"1.2\"><study name=\"1.2.3\" parent=\"\" nbE=\"7\">&_Study.xml;\r\n"
      "</study>&_Images.xml;\r\n&_Update.xml;\r\n</CalpenoStudyDocument>";
  EXPECT_EQ(out.text(), expected);

  // An independent parser resolves the entities from files named by their system ids.
  TestSupport::TempFolder dir;
  // The system ids are relative names, so the root and its three entity files have to lie in the
  // same folder for the parser to find them.
  const std::string root = dir.Write("1.2.3.xml", out.text());
  dir.Write("1.2.3_Study.xml", "<element tag=\"0020000d\" val=\"1.2.3\"></element>");
  dir.Write("1.2.3_Images.xml", "<idelta parent=\"s\"></idelta>");
  dir.Write("1.2.3_Update.xml", "<sdelta></sdelta>");
  // --noent replaces the references with the files' content and --nonet keeps the parser off the
  // network. The canonical form sorts attributes, so nbE comes before parent below although the
  // writer puts it last, and line ends appear as \n.
  const std::string resolved = TestSupport::Run({"xmllint", "--noent", "--nonet", "--c14n", root}).output;
  EXPECT_NE(resolved.find("<study name=\"1.2.3\" nbE=\"7\" parent=\"\"><element tag=\"0020000d\" val=\"1.2.3\">"
                          "</element>\n</study><idelta parent=\"s\"></idelta>\n<sdelta></sdelta>\n"),
            std::string::npos)
      << resolved;

  // Only a study identifier: one declaration, referenced inside "study".
  Emitted single;
  // An empty file name drops both the declaration and the reference, so no entity is referenced
  // without being declared. A default StudyMarkup gives an empty name and nbE 0.
  generateRootEntity(single.emitter, "u_Study.xml", "", "", StudyMarkup());
  EXPECT_EQ(single.text(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!DOCTYPE CalpenoStudy [\r\n"
            "<!ENTITY _Study.xml SYSTEM \"u_Study.xml\">\r\n]><CalpenoStudyDocument version=\"1.2\">"
            "<study name=\"\" parent=\"\" nbE=\"0\">&_Study.xml;\r\n</study></CalpenoStudyDocument>");
  // The vector form takes the first entity of each type.
  Emitted fromVector;
  // u.xml matches none of the three specific suffixes and v_Study.xml is a second study entity, so
  // u_Study.xml alone is used and the output equals the single form.
  XmlZEntities entities{XmlZEntity("u.xml", nullptr, 0, false), XmlZEntity("u_Study.xml", nullptr, 0, false),
                        XmlZEntity("v_Study.xml", nullptr, 0, false)};
  generateRootEntity(fromVector.emitter, entities, StudyMarkup());
  EXPECT_EQ(fromVector.text(), single.text());
}

TEST(StudyDocCommon, EntityTypesBySuffix) {
  // The suffix on its own is no entity name; something has to stand before it.
  EXPECT_FALSE(isEntityType("_Study.xml", STUDY_ENTITY_SUFFIX));
  EXPECT_TRUE(isEntityType("1.2_Study.xml", STUDY_ENTITY_SUFFIX));
  // The root suffix also matches the other entities, so it cannot tell the root apart from them;
  // test the specific suffixes first.
  EXPECT_TRUE(isEntityType("1.2_Study.xml", ROOT_ENTITY_SUFFIX));
  EXPECT_FALSE(isEntityType("1.2_study.xml", STUDY_ENTITY_SUFFIX));
  EXPECT_FALSE(isEntityType("1.2_Images.xml", UPDATE_ENTITY_SUFFIX));
  EXPECT_EQ(CURRENTVERSION, "1.2");
}

TEST(StudyDocCommon, StreamElementsOfEveryValueKind) {
  TestSupport::LogCapture log;
  SOS::MultiElementValue list;
  // The ampersand shows that values are escaped on the way out, as &amp; below.
  list.addSingle("00100010", SOS::AttributeList(), -1).set("A&B");
  SOS::MultiValue& many = list.addMulti("00281050", SOS::AttributeList(), -1);
  // Sixty values in one element: nbE carries the count, and the values become the attributes val1
  // to val60.
  for (int i = 1; i <= 60; ++i) many.addSingle().set(std::to_string(i).c_str());
  // The Encode attribute turns the output from "element" into "binary"; the value itself is
  // written unchanged.
  SOS::Element& binary = list.addElement("00281201", SOS::AttributeList{{"Encode", "base64z"}}, -1);
  binary.addSingle().set("eJw=");
  // With an encodedString attribute, that string is written as val in place of the element's own
  // value, and the attribute does not appear under its own name.
  SOS::Element& encoded = list.addElement("00281202", SOS::AttributeList{{"Encode", "base64"},
                                                                          {"encodedString", "QUJD"}}, -1);
  encoded.addSingle().set("ignored");
  list.addElement("00281203", SOS::AttributeList(), -1);  // no value: skipped with a warning
  // A sequence: each item is wrapped in a numbered val tag whose nbE counts the elements inside
  // it, here val1 with one.
  SOS::MultiElementValue& item = list.addMulti("00400275", SOS::AttributeList(), -1).addMultiElement();
  item.addSingle("00401001", SOS::AttributeList(), -1).set("RP");

  Emitted out;
  // The last argument asks for a line end after each top-level element; the element nested in the
  // sequence gets none. The difference test below passes false and gets one unbroken line.
  streamElements(out.emitter, list.begin(), list.end(), true);
  const std::string text = out.text();
  EXPECT_NE(text.find("<element tag=\"00100010\" val=\"A&amp;B\"></element>\r\n"), std::string::npos);
  EXPECT_NE(text.find("<element tag=\"00281050\" nbE=\"60\" val1=\"1\""), std::string::npos);
  EXPECT_NE(text.find(" val50=\"50\" val51=\"51\""), std::string::npos);
  EXPECT_NE(text.find(" val60=\"60\"></element>\r\n"), std::string::npos);
  EXPECT_NE(text.find("<binary tag=\"00281201\" Encode=\"base64z\" val=\"eJw=\"></binary>\r\n"), std::string::npos);
  EXPECT_NE(text.find("<binary tag=\"00281202\" Encode=\"base64\" val=\"QUJD\"></binary>\r\n"), std::string::npos);
  EXPECT_EQ(text.find("00281203"), std::string::npos);
  EXPECT_TRUE(log.Contains("element 00281203 does not have a value."));
  EXPECT_NE(text.find("<sqElement tag=\"00400275\"><val1 nbE=\"1\"><element tag=\"00401001\" val=\"RP\"></element>"
                      "</val1></sqElement>\r\n"),
            std::string::npos);
}

// The lists are walked like a sorted merge, lower tag first. 00100010 is equal on both sides and
// yields nothing, 00180050 is just in the older list and yields "-" with its old value, 00200013
// is just in the newer one and yields "+", and 00280010 differs and yields "*" with the new value.
TEST(StudyDocCommon, DifferenceStepsOfTwoLists) {
  SOS::MultiElementValue newer, older;
  newer.addSingle("00080018", SOS::AttributeList(), -1).set("1.1");
  newer.addSingle("00100010", SOS::AttributeList(), -1).set("same");
  newer.addSingle("00200013", SOS::AttributeList(), -1).set("2");
  newer.addSingle("00280010", SOS::AttributeList(), -1).set("new");
  older.addSingle("00080018", SOS::AttributeList(), -1).set("1.1");
  older.addSingle("00100010", SOS::AttributeList(), -1).set("same");
  // Encode selects binDiff rather than diff, with the attribute copied along.
  older.addElement("00180050", SOS::AttributeList{{"Encode", "base64"}}, -1).addSingle().set("AA==");
  older.addSingle("00280010", SOS::AttributeList(), -1).set("old");
  Emitted out;
  // Const views, so that begin() and end() give the const iterators that streamTag is called with.
  const SOS::MultiElementValue& n = newer;
  const SOS::MultiElementValue& o = older;
  // streamTag advances the iterators itself, either one or both per call. The loop stops when one
  // list runs out; both end on 00280010 here, so no tail is left to write.
  SOS::MultiElementValue::const_iterator p1 = n.begin(), p2 = o.begin();
  while (p1 != n.end() && p2 != o.end()) streamTag(out.emitter, p1, n.end(), p2, o.end(), false);
  EXPECT_EQ(out.text(),
            "<diff op=\"*\" tag=\"00080018\" val=\"1.1\"></diff>"  // always written
            "<binDiff op=\"-\" tag=\"00180050\" Encode=\"base64\" val=\"AA==\"></binDiff>"
            "<diff op=\"+\" tag=\"00200013\" val=\"2\"></diff>"
            "<diff op=\"*\" tag=\"00280010\" val=\"new\"></diff>");
}

}  // namespace
