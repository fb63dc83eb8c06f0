#include "vexelon/StudySOR/StudySOR.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>
#include <vector>

#include "platform/testing/LogCapture.h"
#include "platform/testing/TestKit.h"

namespace {

std::vector<std::string> Ids(StudySOR::const_iterator begin, StudySOR::const_iterator end) {
  std::vector<std::string> ids;
  for (auto it = begin; it != end; ++it) ids.push_back(StudySOR::elementId(**it).c_str());
  return ids;
}

std::string ThrownText(const std::function<void()>& action) {
  try {
    action();
  } catch (const StudySOR::ElementNotFoundEx& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

TEST(StudySOR, NewTreeSeriesImagesAndCurrentUids) {
  StudySOR tree;
  EXPECT_EQ(tree.getSOR().key(), "Study");
  EXPECT_EQ(tree.getSOR().weight(), -1);
  EXPECT_EQ(tree.getSOR().attributeSize(), 0u);
  EXPECT_EQ(tree.getSOR().getMultiElement().size(), 0);
  EXPECT_EQ(tree.getStudyTagsCount(), 0);
  EXPECT_EQ(ThrownText([&] { tree.addImage("1.2.3"); }), "Last series of study");

  tree.addSeries("1.2");
  tree.addImage("1.2.3");
  EXPECT_EQ(tree.getNumOfSeries(), 1);
  EXPECT_EQ(tree.getNumOfImages(), 1);
  EXPECT_EQ(tree.currentImageUid(), "1.2.3");
  EXPECT_EQ(Ids(tree.beginImage("1.2"), tree.endImage("1.2")), std::vector<std::string>{"1.2.3"});
  // An image without UID is "UNKNOWN", not indexed, and not current.
  tree.addImage("1.2", "");
  EXPECT_EQ(Ids(tree.beginImage("1.2"), tree.endImage("1.2")), (std::vector<std::string>{"1.2.3", "UNKNOWN"}));
  EXPECT_EQ(tree.getNumOfImages(), 1);
  EXPECT_EQ(tree.currentImageUid(), "1.2.3");
  EXPECT_EQ(ThrownText([&] { tree.beginSeriesTags("9"); }), "9");
  EXPECT_EQ(ThrownText([&] { tree.getImageElement("1.2", "7"); }), "7");
}

TEST(StudySOR, TagsByLevelAndCounters) {
  TestSupport::LogCapture quiet;
  StudySOR tree;
  tree.addSeries("1.1");
  tree.addSeries("1.2");  // current; series lookups still read the smallest UID
  tree.addImage("1.2.1");
  tree.addTag(0x00100010u, "Doe^John");
  const SOS::Element& name = tree.getSOR().getMultiElement().getElement("00100010");
  EXPECT_EQ(name.weight(), 1);
  EXPECT_EQ(name.getSingle().value(), "Doe^John");
  tree.addTag(0x00281050u, std::vector<ACE_CString>{"a", "b"});
  bool found = false;
  std::vector<ACE_CString> values;
  tree.getTagMultiValue(0x00281050u, found, values);
  EXPECT_TRUE(found);
  EXPECT_EQ(values, (std::vector<ACE_CString>{"a", "b"}));
  EXPECT_EQ(ThrownText([&] { tree.addTag(0x00100020u, std::vector<ACE_CString>()); }), "tagvalue");

  tree.addSeriesTag(SOS::Element(ACE_CString("00080060"), ACE_CString("CT")), "1.1");
  tree.addTag(0x00080060u, "MR");  // into the current series 1.2
  EXPECT_EQ(tree.getTagValue(0x00080060u, found), "CT");
  EXPECT_EQ(tree.getSeriesTagsCount(""), 1);
  EXPECT_EQ(tree.getImageTagsCount(""), 1);

  unsigned number = 7;
  EXPECT_FALSE(tree.getTagAsUInt(0x00200013u, number));
  EXPECT_EQ(number, 0u);
  tree.addTag(0x00200013u, "12");
  EXPECT_TRUE(tree.getTagAsUInt(0x00200013u, number));
  EXPECT_EQ(number, 12u);
  tree.addTag(0x00281201u, "AQID");  // the bytes 01 02 03
  std::vector<unsigned short> words{9};
  EXPECT_TRUE(tree.getTagFromEncoded(0x00281201u, words));
  EXPECT_EQ(words, (std::vector<unsigned short>{9, 0x0201}));
  EXPECT_FALSE(tree.getTagFromEncoded(0x00281202u, words));
  EXPECT_EQ(words.size(), 2u);

  const int before = tree.getStudyTagsCount();
  tree.removeStudyTag(0x00100030u);  // never added: the counter still drops
  EXPECT_EQ(tree.getStudyTagsCount(), before - 1);
  tree.changeTag(0x00100010u, "Roe^Jane");
  EXPECT_EQ(tree.getTagValue(0x00100010u, found), "Roe^Jane");
  EXPECT_EQ(tree.getStudyTagsCount(), before - 1);
  tree.changeTag(0x00200013u, "13");
  EXPECT_EQ(tree.getTagValue(0x00200013u, found), "13");
}

// A numeric locale that writes decimals with a comma, for this process while
// the object lives: only its numeric category, compiled by localedef into a
// folder of its own (found through LOCPATH). localedef exits with 1 for the
// categories it was not given, and writes the locale all the same.
class CommaDecimalLocale {
 public:
  CommaDecimalLocale() {
    const std::string source = folder_.Write("comma.src",
                                             "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\n"
                                             "grouping 3;3\nEND LC_NUMERIC\n");
    const Platform::ProcessResult built =
        TestSupport::Run({"localedef", "-c", "-i", source, "-f", "UTF-8", folder_ / "comma.UTF-8"}, 150000);
    TestSupport::ScopedVariable path("LOCPATH", folder_.path().c_str());
    active_ = built.exited && built.exitCode <= 1 && std::setlocale(LC_NUMERIC, "comma.UTF-8") != nullptr;
    if (!active_) output_ = built.output;
  }
  ~CommaDecimalLocale() { std::setlocale(LC_NUMERIC, "C"); }
  bool active() const { return active_; }
  const std::string& output() const { return output_; }

 private:
  std::string output_;
  TestSupport::TempFolder folder_{"locale"};
  bool active_ = false;
};

TEST(StudySOR, DecimalTagsReadTheSameUnderACommaDecimalLocale) {
  CommaDecimalLocale comma;
  ASSERT_TRUE(comma.active()) << "localedef could not build the locale: " << comma.output();
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  ASSERT_STREQ(probe, "1,5");

  const struct {
    const char* text;
    double value;  // NAN: the text is no number, the value stays as it was
  } cases[] = {
      {"72.5", 72.5}, {" -0.25\\1.5", -0.25}, {"+3e2", 300}, {"7", 7}, {".5", 0.5},
      {"1,5", 1}, {"abc", NAN}, {"", NAN}, {"--1", NAN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    StudySOR tree;
    tree.addTag(0x00101030u, c.text);  // Patient's Weight, a study-level decimal
    double value = 99;
    EXPECT_TRUE(tree.getTagAsDouble(0x00101030u, value));
    EXPECT_EQ(value, std::isnan(c.value) ? 99 : c.value);
  }
}

TEST(StudySOR, CopiesAreIndependentWithTheLastSeriesAndImageCurrent) {
  StudySOR tree;
  tree.addSeries("1.1");
  tree.addImage("1.1.1");
  tree.addImage("1.1.2");
  tree.addSeries("1.2");
  tree.addImage("1.2.1");
  tree.addImage("1.1", "1.1.9");  // current image now 1.1.9, current series 1.2
  StudySOR copy(tree);
  EXPECT_EQ(copy.currentSeriesUid(), "1.2");
  EXPECT_EQ(copy.currentImageUid(), "1.2.1");
  copy.addImageTag(SOS::Element(ACE_CString("00200013"), ACE_CString("5")), "1.1.1");
  EXPECT_EQ(copy.getImageTagsCount("1.1.1"), 1);
  EXPECT_EQ(tree.getImageTagsCount("1.1.1"), 0);
  StudySOR assigned;
  assigned = copy;
  assigned = assigned;
  EXPECT_EQ(assigned.getNumOfImages(), 4);
  assigned.clear();
  EXPECT_EQ(assigned.getNumOfSeries(), 0);
  EXPECT_EQ(assigned.currentSeriesUid(), "");
}

TEST(StudySOR, IdChangesMoveTheIndexEntries) {
  StudySOR tree;
  EXPECT_TRUE(tree.changeImageId("9", "a", "b"));  // no series at all: nothing to reach for
  EXPECT_FALSE(tree.changeSeriesId("nope", "x"));
  tree.addSeries("1.1");
  tree.addImage("1.1", "UNKNOWN");
  tree.addImage("1.1", "UNKNOWN");  // two images under one id
  tree.changeImageId("1.1", "UNKNOWN", "1.1.7");
  EXPECT_EQ(Ids(tree.beginImage("1.1"), tree.endImage("1.1")), (std::vector<std::string>{"1.1.7", "1.1.7"}));
  EXPECT_EQ(tree.getNumOfImages(), 1);
  EXPECT_EQ(tree.getImageTagsCount("1.1.7"), 0);  // the entry names a live node

  // A series UID that is not indexed: the current series' first image is renamed,
  // and its entry under the old UID goes with it.
  tree.changeImageId("9.9", "whatever", "1.1.8");
  EXPECT_EQ(tree.currentImageUid(), "1.1.8");
  EXPECT_EQ(tree.getImageTagsCount("1.1.8"), 0);
  tree.removeImage("1.1", "1.1.8");
  EXPECT_EQ(ThrownText([&] { tree.getImageTagsCount("1.1.8"); }), "1.1.8");
  for (int i = 0; i < 2; ++i) tree.removeImage("1.1", "1.1.7");
  EXPECT_EQ(tree.getNumOfImages(), 0);

  EXPECT_TRUE(tree.changeSeriesId("1.1", "2.2"));
  EXPECT_FALSE(tree.hasSeries("1.1"));
  EXPECT_EQ(tree.currentSeriesUid(), "2.2");
  EXPECT_EQ(Ids(tree.beginSeries(), tree.endSeries()), std::vector<std::string>{"2.2"});
  EXPECT_EQ(tree.getSeriesTagsCount("2.2"), 0);
}

TEST(StudySOR, RemovedSeriesLeaveNoIndexEntries) {
  StudySOR tree;
  tree.addSeries("1.1");
  tree.addImage("1.1.1");
  tree.addImageTag(SOS::Element(ACE_CString("00200013"), ACE_CString("1")), "1.1.1");
  tree.addSeries("1.2");
  tree.addImage("1.2.1");
  tree.addImageTag(SOS::Element(ACE_CString("00200013"), ACE_CString("2")), "1.2.1");
  tree.removeSeries("1.1");
  EXPECT_EQ(tree.getNumOfSeries(), 1);
  EXPECT_EQ(tree.getNumOfImages(), 1);
  // Image-level lookups read the first indexed image, which must be alive.
  bool found = false;
  EXPECT_EQ(tree.getTagValue(0x00200013u, found), "2");
  EXPECT_EQ(ThrownText([&] { tree.getImageTagsCount("1.1.1"); }), "1.1.1");
  tree.removeSeries("absent");
  EXPECT_EQ(tree.getNumOfSeries(), 1);
}

}  // namespace
