/*
 * Feeds registration documents to RegisterApplicationsXml and looks at the records that reach the
 * fake adaptor, then writes records back with WriteRegisteredApplicationsXml. Small helpers
 * assemble the XML from menu items and applications. Table-driven cases cover document results and
 * the choice of menu language, and single tests cover field conversion, a throwing host and the
 * round trip. A result of 0 means the document was taken, 17 that it was rejected and 1000 that
 * the host threw.
 */
#include <gtest/gtest.h>

#include <string>

#include "addons/extapi/RegistrationXml.h"
#include "addons/extapi/tests/FakeHost.h"

namespace {

constexpr uint16_t kGermanGermany = 0x407;

// Texts go in as they are, so a caller has to escape markup itself. An empty description leaves
// the element out altogether.
std::string MenuItem(const std::string& culture, const std::string& name, const std::string& description = "") {
  return "<MenuItem><Culture>" + culture + "</Culture><Name>" + name + "</Name>" +
         (description.empty() ? "" : "<Description>" + description + "</Description>") + "</MenuItem>";
}

// The default menu holds one valid item, so a case that changes only the inner part cannot fail
// because of its menu.
std::string App(const std::string& inner, const std::string& menu = MenuItem("1033", "Open")) {
  return "<Application><ApplicationID>A</ApplicationID>" + inner + "<MenuItemList>" + menu +
         "</MenuItemList></Application>";
}

struct DocumentCase {
  const char* what;
  std::string xml;
  int result;
  // Counts top-level and sub-applications together. It can be above 0 for a rejected document,
  // because records are handed over as they are read and are not taken back.
  size_t handedOver;
};

class RegistrationDocument : public testing::TestWithParam<DocumentCase> {};

TEST_P(RegistrationDocument, ResultAndApplicationsHandedOver) {
  FakeAdaptor adaptor;
  EXPECT_EQ(RegisterApplicationsXml(GetParam().xml, adaptor, 1033), GetParam().result);
  EXPECT_EQ(adaptor.applications.size() + adaptor.subApplications.size(), GetParam().handedOver);
}

// NoMenuListStopsAfterTheValidOnes expects 1 and not 2: the first application is handed over, the
// second ends the reading and the valid third is not reached. In SubApplications the unknown
// element is skipped and 1 + 2 = 3 arrive. The blanks in OverTheSizeLimit already fill the limit,
// so the tags around them push an otherwise valid document over it. GoogleTest uses the first
// field as the test name, so it must consist of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationDocument,
    testing::Values(
        DocumentCase{"RootOfAnyName", "<Whatever>" + App("") + App("") + "</Whatever>", 0, 2},
        DocumentCase{"PrefixedNamesByLocalName",
                     "<p:List xmlns:p='urn:x'><p:Application><p:ApplicationID>A</p:ApplicationID><p:MenuItemList>" +
                         MenuItem("1033", "Open") + "</p:MenuItemList></p:Application></p:List>",
                     0, 1},
        DocumentCase{"EmptyApplicationIdIsValid",
                     "<L><Application><ApplicationID/><MenuItemList>" + MenuItem("1033", "x") +
                         "</MenuItemList></Application></L>",
                     0, 1},
        DocumentCase{"NoApplicationId",
                     "<L><Application><MenuItemList>" + MenuItem("1033", "x") + "</MenuItemList></Application></L>", 17,
                     0},
        DocumentCase{"NoMenuListStopsAfterTheValidOnes",
                     "<L>" + App("") + "<Application><ApplicationID>B</ApplicationID></Application>" + App("") +
                         "</L>",
                     17, 1},
        DocumentCase{"MenuItemWithoutName", "<L>" + App("", "<MenuItem><Culture>1033</Culture></MenuItem>") + "</L>",
                     17, 0},
        DocumentCase{"UnknownCultureName", "<L>" + App("", MenuItem("xx-YY", "n")) + "</L>", 17, 0},
        DocumentCase{"UnknownLocaleNumber", "<L>" + App("", MenuItem("4242", "n")) + "</L>", 17, 0},
        DocumentCase{"SubApplications", "<L>" + App("") + "<SubApplicationList>" + App("") + App("") +
                                            "<Other/></SubApplicationList></L>",
                     0, 3},
        DocumentCase{"NotWellFormed", "<L><Application></L>", 17, 0},
        DocumentCase{"Empty", "", 17, 0},
        DocumentCase{"EntitiesRefused",
                     "<!DOCTYPE L [<!ENTITY e SYSTEM 'file:///etc/passwd'>]><L>" +
                         App("<TaskID>&e;</TaskID>") + "</L>",
                     17, 0},
        DocumentCase{"OverTheSizeLimit",
                     "<L>" + App("") + std::string(RegistrationXmlLimit, ' ') + "</L>", 17, 0}),
    [](const testing::TestParamInfo<DocumentCase>& param) { return std::string(param.param.what); });

TEST(RegistrationXml, AnExceptionOfTheHostGives1000) {
  FakeAdaptor adaptor;
  // The document itself is valid, so the result can only come from the exception, which must not
  // leave the function.
  adaptor.throwOnAdd = true;
  EXPECT_EQ(RegisterApplicationsXml("<L>" + App("") + "</L>", adaptor, 1033), 1000);
}

TEST(RegistrationXml, RecordFields) {
  FakeAdaptor adaptor;
  // Modalities are turned to upper case before duplicates are dropped, so ct, CT and Ct leave a
  // single CT. A level is off only for the exact text 0, which makes the word false count as on.
  // The sub-applications repeat this with a leading blank and an empty element.
  const std::string xml =
      "<L>" +
      App("<TaskID>T1</TaskID><AliasList><Alias>a1</Alias><Other/><Alias>a2</Alias></AliasList>"
          "<ModalityList><Modality>ct</Modality><Modality>CT</Modality><Modality>Ct</Modality>"
          "<Modality>mr</Modality></ModalityList>"
          "<MandatoryModalityList><Modality>us</Modality></MandatoryModalityList>"
          "<Category>research</Category><ExamLevel>0</ExamLevel><SeriesLevel>false</SeriesLevel>"
          "<IconFileName>icon.png</IconFileName>") +
      "<SubApplicationList>" + App("<Category>research</Category><ExamLevel> 0</ExamLevel><SeriesLevel/>") +
      App("<Category></Category>") + "</SubApplicationList></L>";
  ASSERT_EQ(RegisterApplicationsXml(xml, adaptor, 1033), 0);
  ASSERT_EQ(adaptor.applications.size(), 1u);
  const RegisteredApplication& top = adaptor.applications[0];
  EXPECT_EQ(top.applicationID, "A");
  EXPECT_EQ(top.taskID, "T1");
  EXPECT_EQ(top.aliases, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(top.modalities, (std::vector<std::string>{"CT", "MR"}));
  EXPECT_EQ(top.mandatoryModalities, (std::vector<std::string>{"US"}));
  EXPECT_EQ(top.category, "MM");  // a top-level application keeps its category
  EXPECT_FALSE(top.examLevel);
  EXPECT_TRUE(top.seriesLevel);
  EXPECT_EQ(top.iconFileName, "icon.png");
  ASSERT_EQ(adaptor.subApplications.size(), 2u);
  // Only sub-applications take their category from the document, in upper case. The empty one
  // below falls back to MM.
  EXPECT_EQ(adaptor.subApplications[0].category, "RESEARCH");
  EXPECT_TRUE(adaptor.subApplications[0].examLevel);   // " 0" is not "0"
  EXPECT_TRUE(adaptor.subApplications[0].seriesLevel);  // an empty text is not "0"
  EXPECT_EQ(adaptor.subApplications[1].category, "MM");
}

// The session locale and the cultures offered, in document order, followed by the locale and
// culture text expected in the record.
struct LanguageCase {
  const char* what;
  uint16_t session;
  std::vector<std::string> cultures;
  uint16_t lcid;
  std::string culture;
};

class MenuLanguage : public testing::TestWithParam<LanguageCase> {};

TEST_P(MenuLanguage, KeepsTheItemThatSuitsTheSession) {
  std::string items;
  for (const std::string& culture : GetParam().cultures) items += MenuItem(culture, "name " + culture, "d " + culture);
  FakeAdaptor adaptor;
  ASSERT_EQ(RegisterApplicationsXml("<L>" + App("", items) + "</L>", adaptor, GetParam().session), 0);
  const RegisteredApplication& record = adaptor.applications.at(0);
  EXPECT_EQ(record.lcid, GetParam().lcid);
  EXPECT_EQ(record.culture, GetParam().culture);
  // Removes the prefixes "name " and "d " and compares the cultures left over, which proves that
  // name and description come from the same menu item.
  EXPECT_EQ(record.name.substr(5), record.description.substr(2));
}

// The German session 0x407 is 1031. The low ten bits of a locale number hold the language, so 2055
// (0x807) is German as well and beats 1033, and the neutral 7 beats 2055. An exact match is final,
// 1033 replaces another foreign language, and among foreign ones the first stays. A culture given
// by number is recorded as its abbreviation, such as ENU, while one given by name keeps its
// spelling.
INSTANTIATE_TEST_SUITE_P(
    Cases, MenuLanguage,
    testing::Values(LanguageCase{"NeutralGermanWins", kGermanGermany, {"1033", "2055", "7"}, 7, "DEU"},
                    LanguageCase{"USEnglishBeatsForeign", kGermanGermany, {"1036", "1033"}, 1033, "ENU"},
                    LanguageCase{"FirstForeignStays", kGermanGermany, {"1036", "1040"}, 1036, "FRA"},
                    LanguageCase{"ExactMatchStopsReading", kGermanGermany, {"1031", "7", "2055"}, 0x407, "DEU"},
                    LanguageCase{"OtherGermanBeatsEnglish", kGermanGermany, {"1033", "2055"}, 2055, "DES"},
                    LanguageCase{"CultureNames", 0x409, {"fr-FR", "en-US"}, 0x409, "en-US"},
                    LanguageCase{"NeutralNameIsMainTerritory", 0x40C, {"de", "fr"}, 0x40C, "fr"},
                    LanguageCase{"LocaleNumberBecomesAbbreviation", 0x409, {"1033"}, 1033, "ENU"}),
    [](const testing::TestParamInfo<LanguageCase>& param) { return std::string(param.param.what); });

TEST(RegistrationXml, NothingRegisteredWritesNothing) {
  FakeAdaptor adaptor;
  // With no records the result is an empty text, not an empty root element.
  EXPECT_EQ(WriteRegisteredApplicationsXml(adaptor), "");
}

// The French item is kept in an English session because it is the only one offered. Values read
// back are compared with plain text as well as with the first record, so escaping that was lost or
// applied twice would show.
TEST(RegistrationXml, RegisterWriteRegisterRoundTrip) {
  FakeAdaptor first;
  const std::string xml =
      "<ApplicationList>" +
      App("<TaskID>T &amp; &lt;1&gt;</TaskID><AliasList><Alias>Ärzte 日本</Alias></AliasList>"
          "<ModalityList><Modality>ct</Modality></ModalityList>"
          "<MandatoryModalityList><Modality>mr</Modality></MandatoryModalityList><ExamLevel>1</ExamLevel>"
          "<IconFileName>i.ico</IconFileName>",
          MenuItem("1036", "Ouvrir « ça »", "&lt;desc&gt;")) +
      "<SubApplicationList>" + App("<Category>rx</Category>", MenuItem("1033", "Sub")) +
      "</SubApplicationList></ApplicationList>";
  ASSERT_EQ(RegisterApplicationsXml(xml, first, 1033), 0);
  const std::string written = WriteRegisteredApplicationsXml(first);
  EXPECT_NE(written.find("<TaskID>T &amp; &lt;1&gt;</TaskID>"), std::string::npos) << written;
  // The locale is written as its number, which the reader accepts, and not as the abbreviation
  // kept in the record.
  EXPECT_NE(written.find("<Culture>1036</Culture>"), std::string::npos) << written;

  FakeAdaptor second;
  ASSERT_EQ(RegisterApplicationsXml(written, second, 1033), 0) << written;
  ASSERT_EQ(second.applications.size(), 1u);
  ASSERT_EQ(second.subApplications.size(), 1u);
  const RegisteredApplication& a = first.applications[0];
  const RegisteredApplication& b = second.applications[0];
  EXPECT_EQ(b.applicationID, a.applicationID);
  EXPECT_EQ(b.taskID, "T & <1>");
  EXPECT_EQ(b.aliases, a.aliases);
  EXPECT_EQ(b.aliases.at(0), "Ärzte 日本");
  EXPECT_EQ(b.modalities, a.modalities);
  EXPECT_EQ(b.mandatoryModalities, a.mandatoryModalities);
  EXPECT_EQ(b.examLevel, a.examLevel);
  EXPECT_EQ(b.seriesLevel, a.seriesLevel);
  EXPECT_EQ(b.lcid, a.lcid);
  EXPECT_EQ(b.name, "Ouvrir « ça »");
  EXPECT_EQ(b.description, "<desc>");
  EXPECT_EQ(b.iconFileName, a.iconFileName);
  EXPECT_EQ(second.subApplications[0].category, "RX");
}

// A record without a locale gets no MenuItemList, and the reader insists on one, so the written
// text gives 17 when read. Empty fields such as the task ID are left out too, while category and
// both levels are written even at their defaults.
TEST(RegistrationXml, SubApplicationWithoutLanguageWritesNoMenuAndDoesNotReadBack) {
  FakeAdaptor adaptor;
  RegisteredApplication sub;
  sub.applicationID = "S";
  adaptor.subApplications.push_back(sub);
  const std::string written = WriteRegisteredApplicationsXml(adaptor);
  EXPECT_EQ(written,
            "<ApplicationList><SubApplicationList><Application><ApplicationID>S</ApplicationID>"
            "<Category>MM</Category><ExamLevel>0</ExamLevel><SeriesLevel>0</SeriesLevel></Application>"
            "</SubApplicationList></ApplicationList>");
  FakeAdaptor back;
  EXPECT_EQ(RegisterApplicationsXml(written, back, 1033), 17);
}

}  // namespace
