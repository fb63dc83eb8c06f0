/*
 * Tests two lookups: the remote AE titles that images keep in a private tag block, and the
 * ancillary component stored compressed in a study file. The first builds studies in memory, since
 * the block has to be located per image before the title can be read from it. The second goes
 * through OneComponentFile, an in-memory IStudyDocumentFile that notes what was asked for and
 * hands back chosen bytes, so absent, empty, valid and malformed content can be tried in turn.
 */
#include "vexelon/StudyDoc/StudyDocUtils.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "basekit/iostreams/OutputZMemStream.h"
#include "platform/testing/LogCapture.h"
#include "xml/SOS/XmlUtils.h"

namespace {

using namespace StudyDoc;

ElementPtr Single(const char* key, const char* text) {
  return ElementPtr(new SOS::Element(ACE_CString(key), ACE_CString(text), -1));
}

// One series; each image gets the (key, value) pairs given.
void AddImage(XmlSeries& series, const char* uid, std::map<std::string, std::string> tags) {
  Calpeno::auto_ptr<XmlImage> image(new XmlImage(series));
  for (const auto& tag : tags) {
    ElementPtr element = Single(tag.first.c_str(), tag.second.c_str());
    image->addTag(element);
  }
  series.addImage(uid, image);
}

TEST(StudyDocUtils, PrivateBlockAndAeTitles) {
  TestSupport::LogCapture log;
  XmlStudy study;
  Calpeno::auto_ptr<XmlSeries> owned(new XmlSeries());
  // Taken before owned is handed to addSeries; the images are added through this reference
  // afterwards.
  XmlSeries& series = *owned;
  study.addSeries("1.1", owned);
  // The creator sits at 00730011, so the block is 0x1100 and the title is read from 00731103. In
  // the next image it sits at 00730010, which moves the title to 00731003.
  AddImage(series, "1.1.1", {{"00730010", "OTHER"}, {"00730011", "CALPENO"}, {"00731103", "PACS_A"}});
  AddImage(series, "1.1.2", {{"00730010", "CALPENO"}, {"00731003", "PACS_A"}});
  AddImage(series, "1.1.3", {{"00730010", "CALPENO "}, {"00731003", "PACS_B"}});  // trailing blank
  // 7 is no possible block value here, so it shows below that a failed search leaves the argument
  // as it was.
  uint16_t block = 7;
  EXPECT_TRUE(StudyDocUtils::FindCalpenoPrivateBlock(series.getImage("1.1.1"), block));
  EXPECT_EQ(block, 0x1100);
  block = 7;
  EXPECT_FALSE(StudyDocUtils::FindCalpenoPrivateBlock(series.getImage("1.1.3"), block));
  EXPECT_EQ(block, 7);

  std::set<ACE_CString> titles;
  EXPECT_TRUE(StudyDocUtils::GetAETitles(study, titles));
  // Two images name PACS_A and the set keeps it once. PACS_B is missing because its creator, with
  // the trailing blank, does not match; one image without a title does not make the call fail.
  EXPECT_EQ(titles, std::set<ACE_CString>{"PACS_A"});

  // A block found in the series template; empty titles only: false and a warning.
  XmlStudy empty;
  Calpeno::auto_ptr<XmlSeries> templated(new XmlSeries());
  ElementPtr creator = Single("00730010", "CALPENO");
  templated->addTemplateTag(creator);
  ElementPtr blank = Single("00731003", "");
  templated->addTemplateTag(blank);
  XmlSeries& second = *templated;
  empty.addSeries("2.2", templated);
  // The images carry no tags of their own, so creator and title come from the template.
  AddImage(second, "2.2.1", {});
  AddImage(second, "2.2.2", {});
  std::set<ACE_CString> none;
  EXPECT_FALSE(StudyDocUtils::GetAETitles(empty, none));
  EXPECT_TRUE(log.Contains("Could not find remote AE title for image 2.2.2."));
  EXPECT_TRUE(log.Contains("Could not find any AE Titles in the study."));
}

// A study file holding at most one component, given as bytes.
class OneComponentFile : public IStudyDocumentFile {
 public:
  // False makes ReadComponent return false without calling the reader; true with empty bytes still
  // calls it, with length 0.
  bool present = false;
  std::string bytes;
  ACE_CString askedName;
  int askedType = -1;
  ACE_CString GetFilePath() const override { return "/tmp/1.2.vqk"; }
  void ReadDocumentEntities(const std::function<void(const XmlZEntities&)>&) override {}
  bool ReadComponent(const ACE_CString& name, int type,
                     const std::function<void(const char*, uint32_t)>& reader) override {
    // Noted before the presence check, so a failed lookup can be examined too.
    askedName = name;
    askedType = type;
    if (!present) return false;
    reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return true;
  }
};

std::string Stored(const SOS::Element& tree) {
  OutputZMemStream out(1024, 0, nullptr, 9);
  SOS::XmlUtils::streamOut(tree, out, SOS::XmlUtils::BY_KEY);
  // The compressor may still hold output, so flush before reading Data and CurPos.
  out.Flush();
  return std::string(reinterpret_cast<const char*>(out.Data()), out.CurPos());
}

TEST(StudyDocUtils, AncillaryComponentOfAStudyFile) {
  TestSupport::LogCapture log;
  OneComponentFile file;
  AncillaryComponent component;
  // A marker value: it has to survive the absent and the empty component and give way to 9 once a
  // real one is read.
  component.SetCounter(3);
  EXPECT_FALSE(StudyDocUtils::GetAncillaryComponent("1.2", file, component));
  EXPECT_EQ(file.askedName, "1.2_Ancillary.xml");
  EXPECT_EQ(file.askedType, 4);

  file.present = true;  // empty: true, record untouched
  EXPECT_TRUE(StudyDocUtils::GetAncillaryComponent("1.2", file, component));
  EXPECT_EQ(component.GetCounter(), 3u);

  AncillaryComponent stored;
  stored.SetCounter(9);
  file.bytes = Stored(*stored.writeSOS());
  EXPECT_TRUE(StudyDocUtils::GetAncillaryComponent("1.2", file, component));
  EXPECT_EQ(component.GetCounter(), 9u);

  // Plain text where the reader expects a component's nested content: it decompresses and parses,
  // but is refused with an exception.
  SOS::Element wrong(ACE_CString("ANCILLARY_COMPONENT"), ACE_CString("text"));
  file.bytes = Stored(wrong);
  try {
    StudyDocUtils::GetAncillaryComponent("1.2", file, component);
    // Reached if nothing was thrown, which would otherwise pass unnoticed.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Unable to read SOS for ancillary component.");
  }
}

}  // namespace
