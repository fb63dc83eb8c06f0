#include "vexelon/StudyDoc/XmlStudy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using StudyDoc::ElementPtr;
using StudyDoc::XmlImage;
using StudyDoc::XmlSeries;
using StudyDoc::XmlStudy;
using StudyDoc::XmlStudyDocException;

ElementPtr Single(const char* key, const char* text, int weight = -1) {
  return ElementPtr(new SOS::Element(ACE_CString(key), ACE_CString(text), weight));
}

// A study with one series (template: photometric MONOCHROME2, modality in
// the series list) and one image whose delta is given by the caller.
struct OneImageStudy {
  XmlStudy study;
  XmlSeries* series = nullptr;
  XmlImage* image = nullptr;

  OneImageStudy() {
    ElementPtr name = Single("00100010", "Doe^John");
    study.addTag(name);
    Calpeno::auto_ptr<XmlSeries> newSeries(new XmlSeries());
    ElementPtr modality = Single("00080060", "CT");
    newSeries->addTag(modality);
    ElementPtr photometric = Single("00280004", "MONOCHROME2");
    newSeries->addTemplateTag(photometric);
    series = newSeries.get();
    study.addSeries("1.2.3", newSeries);
    Calpeno::auto_ptr<XmlImage> newImage(new XmlImage(*series));
    image = newImage.get();
    series->addImage("1.2.3.4", newImage);
  }
};

TEST(XmlStudy, SingletonTagsComeFromTheLevelOfTheirKey) {
  OneImageStudy s;
  EXPECT_EQ(s.study.getSingletonTag("00100010").getSingle().value(), "Doe^John");  // study
  EXPECT_EQ(s.study.getSingletonTag("00080060").getSingle().value(), "CT");        // series
  // Image tags: the template when the delta lacks the key ...
  EXPECT_EQ(s.study.getSingletonTagAsString("00280004"), "MONOCHROME2");
  // ... the delta's element when it has one, even a removal marker.
  ElementPtr palette = Single("00280004", "PALETTE COLOR");
  s.image->addTag(palette);
  EXPECT_EQ(s.study.getSingletonTagAsString("00280004"), "PALETTE COLOR");
  ElementPtr hidden = Single("00280100", "16", 0);
  s.image->addTag(hidden);
  EXPECT_EQ(s.study.getSingletonTag("00280100").weight(), 0);
  // A study tag is not looked for at the image level, nor an image tag in the study.
  ElementPtr stray = Single("00280101", "12");
  s.study.addTag(stray);
  EXPECT_FALSE(s.study.hasSingletonTag("00280101"));
}

TEST(XmlStudy, MissingSingletonTagsThrowOrReadAsEmpty) {
  OneImageStudy s;
  try {
    s.study.getSingletonTag("00281101");
    FAIL() << "a missing tag must throw";
  } catch (const XmlStudyDocException& e) {
    EXPECT_STREQ(e.what(), "No such Tag: 00281101");
  }
  ACE_CString result("stale");
  EXPECT_EQ(s.study.getSingletonTagAsString(result, "00281101"), "");
  EXPECT_EQ(result, "");
  ElementPtr empty(new SOS::Element(ACE_CString("00281102")));
  s.image->addTag(empty);
  EXPECT_EQ(s.study.getSingletonTagAsString("00281102"), "");

  XmlStudy emptyStudy;  // no current series or image
  EXPECT_THROW(emptyStudy.getSingletonTag("00280004"), XmlStudyDocException);
}

TEST(XmlStudy, AddingSeriesAndImagesSetsTheirUidElements) {
  XmlStudy study;
  Calpeno::auto_ptr<XmlSeries> series(new XmlSeries());
  ElementPtr wrong = Single("0020000e", "9.9.9");
  series->addTag(wrong);
  XmlSeries* raw = series.get();
  study.addSeries("1.2.3", series);
  EXPECT_EQ(series.get(), nullptr);
  EXPECT_EQ(raw->numberOfTags(), 1);
  EXPECT_EQ(study.getSingletonTagAsString("0020000e"), "1.2.3");

  // A UID already present: the caller keeps the second series.
  Calpeno::auto_ptr<XmlSeries> duplicate(new XmlSeries());
  study.addSeries("1.2.3", duplicate);
  EXPECT_NE(duplicate.get(), nullptr);
  EXPECT_EQ(study.numberOfSeries(), 1);

  Calpeno::auto_ptr<XmlImage> image(new XmlImage(*raw));
  raw->addImage("1.2.3.4", image);
  EXPECT_EQ(study.getSingletonTagAsString("00080018"), "1.2.3.4");
  EXPECT_THROW(raw->getImage("1.2.3.5"), XmlStudyDocException);
}

TEST(XmlStudy, KeysThatAreNoTagNumberAreRefused) {
  XmlStudy study;
  for (const char* key : {"", "zz", "ffffffff", "100000000"}) {
    ElementPtr element = Single(key, "x");
    EXPECT_THROW(study.addTag(element), XmlStudyDocException) << key;
    EXPECT_NE(element.get(), nullptr) << key;  // still the caller's
  }
  EXPECT_EQ(study.numberOfTags(), 0);
  ElementPtr good = Single("00100020", "42");
  study.addTag(good);
  ASSERT_NE(study.findTagElement(0x00100020u), nullptr);
  EXPECT_EQ(study.findTagElement("00100020")->getSingle().value(), "42");
}

TEST(XmlStudy, StringVectorsFromSingleAndMultiValues) {
  std::vector<ACE_CString> texts;
  EXPECT_TRUE(XmlStudy::getStringVectorFromTag(SOS::Element("00281101", "256"), texts));
  SOS::Element multi("00281101");
  SOS::MultiValue& items = multi.addMulti();
  items.addSingle().set("0");
  items.addSingle().set("8");
  items.addMultiElement();  // an item that is no text gives ""
  EXPECT_TRUE(XmlStudy::getStringVectorFromTag(multi, texts));
  EXPECT_EQ(texts, (std::vector<ACE_CString>{"256", "0", "8", ""}));

  SOS::Element list("00281101");
  list.addMultiElement();
  EXPECT_FALSE(XmlStudy::getStringVectorFromTag(list, texts));
  EXPECT_FALSE(XmlStudy::getStringVectorFromTag(SOS::Element("00281101"), texts));
  EXPECT_EQ(texts.size(), 4u);
}

TEST(XmlStudy, EncodedTagsGiveLittleEndianWords) {
  std::vector<uint16_t> words;
  // base64 of the bytes 01 02 03 04 05: the odd last byte is dropped.
  XmlStudy::getVectorFromEncodedTag(SOS::Element("00281201", "AQIDBAU="), words);
  EXPECT_EQ(words, (std::vector<uint16_t>{0x0201, 0x0403}));

  SOS::Element multi("00281201");
  multi.addMulti().addSingle().set("65537");
  multi.getMulti().addSingle().set("-1");
  words.clear();
  XmlStudy::getVectorFromEncodedTag(multi, words);
  EXPECT_EQ(words, (std::vector<uint16_t>{1, 65535}));

  SOS::Element list("00281201");
  list.addMultiElement();
  words.clear();
  XmlStudy::getVectorFromEncodedTag(list, words);
  EXPECT_TRUE(words.empty());
}

TEST(XmlStudy, ImageUidsOrderFramesByNumber) {
  const StudyDoc::uidStrCompare less;
  EXPECT_TRUE(less("1.2.3-9", "1.2.3-10"));
  EXPECT_FALSE(less("1.2.3-10", "1.2.3-9"));
  EXPECT_TRUE(less("1.2.3.10", "1.2.3.9"));
  // Plain and suffixed UIDs mixed: the order stays transitive (sorting a set
  // of them both ways gives one order).
  std::vector<ACE_CString> uids = {"1.2.4-1", "1.2.3-2", "1.2.35", "x-9", "x-10", "x-5.", "x", "1.2.3", "1.2.3-02"};
  for (const ACE_CString& a : uids) {
    EXPECT_FALSE(less(a, a)) << a.c_str();
    for (const ACE_CString& b : uids)
      for (const ACE_CString& c : uids)
        if (less(a, b) && less(b, c)) {
          EXPECT_TRUE(less(a, c)) << a.c_str() << " " << b.c_str() << " " << c.c_str();
        }
  }
}

}  // namespace
