/*
 * Checks an in-memory tree of study, series and images whose tags are elements keyed by hex tag
 * numbers. A series holds a template shared by its images, and each image holds a delta laid over
 * it, in which weight 0 marks a template tag as removed. The singleton calls choose the level from
 * the key and act on the current series and image, here the ones added last. Adding a series or
 * image empties the caller's pointer on success and leaves it filled on refusal, so tests that
 * need the object later take a raw pointer first.
 */
#include "vexelon/StudyDoc/XmlStudy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/TestKit.h"
#include "vexelon/tests/StudyDoc/StudyDocTestSupport.h"

namespace {

using StudyDoc::ElementPtr;
using StudyDoc::XmlImage;
using StudyDoc::XmlSeries;
using StudyDoc::XmlStudy;
using StudyDoc::XmlStudyDocException;

// Weight -1 stands for an ordinary element and 0 for a removal marker. Callers keep the result in
// a named variable, because a refused add leaves the element with them.
ElementPtr Single(const char* key, const char* text, int weight = -1) {
  return ElementPtr(new SOS::Element(ACE_CString(key), ACE_CString(text), weight));
}

// A study with one series (template: photometric MONOCHROME2, modality in
// the series list) and one image whose delta is given by the caller.
struct OneImageStudy {
  XmlStudy study;
  // Both pointers are borrowed: the study owns the series and the series owns the image, so
  // neither may be used once the study or series has erased its object.
  XmlSeries* series = nullptr;
  XmlImage* image = nullptr;

  // Builds from the top down. The series and image added here become the current ones, which is
  // what lets the singleton calls on the study reach them.
  OneImageStudy() {
    ElementPtr name = Single("00100010", "Doe^John");
    study.addTag(name);
    Calpeno::auto_ptr<XmlSeries> newSeries(new XmlSeries());
    ElementPtr modality = Single("00080060", "CT");
    newSeries->addTag(modality);
    ElementPtr photometric = Single("00280004", "MONOCHROME2");
    newSeries->addTemplateTag(photometric);
    // Taken before addSeries, which empties newSeries; a get() after it would give null. The image
    // below follows the same order.
    series = newSeries.get();
    study.addSeries("1.2.3", newSeries);
    // An image is tied to its series when constructed, and reads that series' template even before
    // addImage puts it in the list.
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
  // The singleton accessor hands back the marker itself, so a caller has to look at the weight to
  // tell a removed tag from a present one.
  EXPECT_EQ(s.study.getSingletonTag("00280100").weight(), 0);
  // A study tag is not looked for at the image level, nor an image tag in the study.
  ElementPtr stray = Single("00280101", "12");
  s.study.addTag(stray);
  EXPECT_FALSE(s.study.hasSingletonTag("00280101"));
}

TEST(XmlStudy, MissingSingletonTagsThrowOrReadAsEmpty) {
  OneImageStudy s;
  try {
    // try and catch instead of EXPECT_THROW, because the message with the key in it is checked as
    // well as the type.
    s.study.getSingletonTag("00281101");
    FAIL() << "a missing tag must throw";
  } catch (const XmlStudyDocException& e) {
    EXPECT_STREQ(e.what(), "No such Tag: 00281101");
  }
  // Starts with other text so that the check shows a missing tag overwrites the caller's string
  // and does not merely leave it alone.
  ACE_CString result("stale");
  EXPECT_EQ(s.study.getSingletonTagAsString(result, "00281101"), "");
  EXPECT_EQ(result, "");
  // An element that exists but was given no value reads the same as a missing one through the
  // string accessor.
  ElementPtr empty(new SOS::Element(ACE_CString("00281102")));
  s.image->addTag(empty);
  EXPECT_EQ(s.study.getSingletonTagAsString("00281102"), "");

  XmlStudy emptyStudy;  // no current series or image
  // An image-level key needs a current image; without one the call throws the same exception as
  // for a missing tag.
  EXPECT_THROW(emptyStudy.getSingletonTag("00280004"), XmlStudyDocException);
}

TEST(XmlStudy, AddingSeriesAndImagesSetsTheirUidElements) {
  XmlStudy study;
  Calpeno::auto_ptr<XmlSeries> series(new XmlSeries());
  // A UID element that disagrees with the UID passed to addSeries. The argument wins, and the old
  // element is replaced, not joined by a second: the count below stays at 1.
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
  // getImage throws for an unknown UID, whereas findImage returns endImages() and lets the caller
  // decide.
  EXPECT_THROW(raw->getImage("1.2.3.5"), XmlStudyDocException);

  // With the UID key twice, the first added takes the UID, in an image whose
  // tags were never sorted as in one sorted before.
  for (const bool sortedFirst : {false, true}) {
    SCOPED_TRACE(sortedFirst ? "sorted" : "unsorted");
    Calpeno::auto_ptr<XmlImage> twice(new XmlImage(*raw));
    for (const char* text : {"7.7.1", "7.7.2"}) {
      ElementPtr element = Single("00080018", text);
      twice->addTag(element);
    }
    ElementPtr number = Single("00200013", "5");
    twice->addTag(number);
    // The key look-up is what puts this image's tags in sorted state before addImage sets the UID.
    // The other pass skips it, so addImage meets the tags as they were added.
    if (sortedFirst) {
      EXPECT_TRUE(twice->tags().has("00080018"));
    }
    XmlImage* added = twice.get();
    const std::string uid = sortedFirst ? "1.2.3.6" : "1.2.3.5";
    raw->addImage(uid.c_str(), twice);
    std::vector<std::string> values;
    // begin and end with a key bound just the elements of that key. Of 7.7.1 and 7.7.2 the first
    // is overwritten with the new UID, and the second stays behind it unchanged.
    for (auto it = added->tags().begin(ACE_CString("00080018")); it != added->tags().end(ACE_CString("00080018")); ++it)
      values.push_back((*it)->getSingle().value().c_str());
    EXPECT_EQ(values, (std::vector<std::string>{uid, "7.7.2"}));
  }
}

TEST(XmlStudy, KeysThatAreNoTagNumberAreRefused) {
  XmlStudy study;
  // The refused keys include text that is not hexadecimal, a value with nine digits that overflows
  // 32 bits, and ffffffff, which fits 32 bits but is refused too.
  for (const char* key : {"", "zz", "ffffffff", "100000000"}) {
    ElementPtr element = Single(key, "x");
    EXPECT_THROW(study.addTag(element), XmlStudyDocException) << key;
    EXPECT_NE(element.get(), nullptr) << key;  // still the caller's
  }
  EXPECT_EQ(study.numberOfTags(), 0);
  ElementPtr good = Single("00100020", "42");
  study.addTag(good);
  // The number and the text look-up reach the same element, as the key text is read as
  // hexadecimal: "00100020" is 0x00100020.
  ASSERT_NE(study.findTagElement(0x00100020u), nullptr);
  EXPECT_EQ(study.findTagElement("00100020")->getSingle().value(), "42");
}

TEST(XmlStudy, StringVectorsFromSingleAndMultiValues) {
  std::vector<ACE_CString> texts;
  // The vector is appended to, never cleared, by these calls: 256 from this one is still in front
  // of the values from the next.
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
  // An element that holds a list of elements, or no value, returns false and adds nothing, so the
  // vector still has the four entries from before.
  EXPECT_FALSE(XmlStudy::getStringVectorFromTag(list, texts));
  EXPECT_FALSE(XmlStudy::getStringVectorFromTag(SOS::Element("00281101"), texts));
  EXPECT_EQ(texts.size(), 4u);
}

TEST(XmlStudy, EncodedTagsGiveLittleEndianWords) {
  std::vector<uint16_t> words;
  // base64 of the bytes 01 02 03 04 05: the odd last byte is dropped.
  XmlStudy::getVectorFromEncodedTag(SOS::Element("00281201", "AQIDBAU="), words);
  // The low byte comes first: bytes 01 02 make 0x0201 and 03 04 make 0x0403, while 05 has no
  // partner.
  EXPECT_EQ(words, (std::vector<uint16_t>{0x0201, 0x0403}));

  SOS::Element multi("00281201");
  // Multi-valued elements are read as decimal numbers, not base64, and cut to 16 bits: 65537 -
  // 65536 is 1, and -1 wraps to 65535.
  multi.addMulti().addSingle().set("65537");
  multi.getMulti().addSingle().set("-1");
  words.clear();
  XmlStudy::getVectorFromEncodedTag(multi, words);
  EXPECT_EQ(words, (std::vector<uint16_t>{1, 65535}));

  SOS::Element list("00281201");
  list.addMultiElement();
  // Emptied first so that the check tells whether this call added something, not what the previous
  // one left.
  words.clear();
  XmlStudy::getVectorFromEncodedTag(list, words);
  EXPECT_TRUE(words.empty());
}

TEST(XmlStudy, ImageUidsOrderFramesByNumber) {
  const StudyDoc::uidStrCompare less;
  EXPECT_TRUE(less("1.2.3-9", "1.2.3-10"));
  EXPECT_FALSE(less("1.2.3-10", "1.2.3-9"));
  // Only a number after a hyphen is compared by value here. The last dotted part goes by its
  // characters, so 10 comes before 9 because '1' sorts before '9'.
  EXPECT_TRUE(less("1.2.3.10", "1.2.3.9"));
  // Plain and suffixed UIDs mixed: the order stays transitive (sorting a set
  // of them both ways gives one order).
  std::vector<ACE_CString> uids = {"1.2.4-1", "1.2.3-2", "1.2.35", "x-9", "x-10", "x-5.", "x", "1.2.3", "1.2.3-02"};
  // Tries every triple. The list mixes pairs that tempt a comparer into contradictions, such as
  // 1.2.3-2 and 1.2.3-02, equal as numbers but not as text, and x-5., whose suffix is not a plain
  // number.
  for (const ACE_CString& a : uids) {
    EXPECT_FALSE(less(a, a)) << a.c_str();
    for (const ACE_CString& b : uids)
      for (const ACE_CString& c : uids)
        if (less(a, b) && less(b, c)) {
          EXPECT_TRUE(less(a, c)) << a.c_str() << " " << b.c_str() << " " << c.c_str();
        }
  }
}


// The keys an image's effective tags show through the merged iterator.
std::vector<std::string> Walk(const XmlImage& image) {
  // An entry reads key=value, such as 00280010=256, and ends at the equals sign when the element
  // has no value. One comparison thus covers order, key spelling and whether delta or template
  // won.
  std::vector<std::string> keys;
  for (StudyDoc::const_tagIterator it = image.beginTags(), end = image.endTags(); it != end; ++it)
    keys.push_back(std::string(it->key().c_str()) + "=" + (it->hasValue() ? it->value().valueAsString().c_str() : ""));
  return keys;
}

TEST(XmlStudy, RemovalMarkersHideTemplateTagsInEveryImageAccessor) {
  OneImageStudy s;
  ElementPtr bits = Single("00280100", "16");
  s.series->addTemplateTag(bits);
  ElementPtr rows = Single("00280010", "512");
  s.series->addTemplateTag(rows);
  ElementPtr hide = Single("00280100", "16", 0);  // removal marker
  s.image->addTag(hide);
  ElementPtr change = Single("00280010", "256", 2);
  s.image->addTag(change);
  // With no template tag to hide, this marker still turns up in the merged walk, yet findTag and
  // getAllTags treat it as absent. Code that walks the tags must check the weight itself if it
  // cares.
  ElementPtr orphanMarker = Single("00281050", "40", 0);  // marker without a template tag
  s.image->addTag(orphanMarker);

  EXPECT_EQ(Walk(*s.image), (std::vector<std::string>{"00080018=1.2.3.4", "00280004=MONOCHROME2", "00280010=256",
                                                      "00281050=40"}));
  EXPECT_TRUE(s.image->findTag("00280100") == s.image->endTags());
  EXPECT_EQ(s.image->findTag("00280010")->getSingle().value(), "256");
  // The iterator also tells where its element came from; this key has no delta element, so the
  // template's is shown.
  EXPECT_TRUE(s.image->findTag("00280004").fromTemplate());
  EXPECT_TRUE(s.image->findTag("00281050") == s.image->endTags());
  EXPECT_TRUE(s.image->findTag("00280011") == s.image->endTags());
  EXPECT_EQ(s.image->findTagElement(0x00280100u), nullptr);
  EXPECT_EQ(s.image->findTagElement("00280010")->getSingle().value(), "256");
  EXPECT_EQ(s.image->findTagElement("00280004")->getSingle().value(), "MONOCHROME2");
  std::vector<uint32_t> numbers;
  s.image->getAllTags(numbers);
  // Neither marker is listed: 00280100 is hidden and 00281050 is skipped, which leaves the UID,
  // the untouched template tag and the changed one.
  EXPECT_EQ(numbers, (std::vector<uint32_t>{0x00080018u, 0x00280004u, 0x00280010u}));
  // The singleton accessor sees the marker itself.
  EXPECT_EQ(s.study.getSingletonTag("00280100").weight(), 0);
}

// An image's delta index holds its first entries in place and moves to a
// hash map past them: across that move every lookup still finds the element
// added last under its number, a removal marker still hides the template, and
// erased numbers stay gone.
TEST(XmlStudy, ImageIndexAcrossItsInlineEntries) {
  const int inPlace = static_cast<int>(StudyDoc::ImageTagIndex::InlineEntries);
  // Counts on both sides of the limit. The marker added further down is one more number, so the
  // index fills up at different adds in the different rounds.
  for (int count : {1, inPlace - 1, inPlace, inPlace + 1, 40}) {
    SCOPED_TRACE(count);
    XmlSeries series;
    ElementPtr inTemplate = Single("00281050", "template");
    series.addTemplateTag(inTemplate);
    XmlImage image(series);
    char key[16];
    for (int i = 0; i < count; ++i) {
      std::snprintf(key, sizeof key, "0019%04x", i);
      ElementPtr first = Single(key, "first");
      image.addTag(first);
    }
    for (int i = 0; i < count; i += 2) {  // again under the same number: the index takes the later one
      // Upper-case digits this time. For i = 10 the keys are 0019000a and then 0019000A, different
      // as text but the same number, so the later element must win in the index.
      std::snprintf(key, sizeof key, "0019%04X", i);
      ElementPtr second = Single(key, "second");
      image.addTag(second);
    }
    ElementPtr marker = Single("00281050", "", 0);
    image.addTag(marker);
    // When count is 1 this key was never added, so erasing an absent tag has to be harmless too.
    image.eraseTag("00190001");

    for (int i = 0; i < count; ++i) {
      const SOS::Element* found = image.findTagElement(0x00190000u + static_cast<uint32_t>(i));
      if (i == 1) {
        EXPECT_EQ(found, nullptr);
        continue;
      }
      ASSERT_NE(found, nullptr) << i;
      // Even numbers were added twice and give the later text; odd ones were added once.
      EXPECT_EQ(found->getSingle().value(), i % 2 ? "first" : "second") << i;
    }
    EXPECT_EQ(image.findTagElement(0x00281050u), nullptr);
    std::vector<uint32_t> numbers;
    image.getAllTags(numbers);
    // A number added twice is listed once, and the marker with its hidden template tag not at all.
    // Erasing 00190001 takes one away where it existed: 40 gives 39, but 1 stays 1.
    EXPECT_EQ(numbers.size(), static_cast<size_t>(count > 1 ? count - 1 : count));
  }
}

TEST(XmlStudy, MergedIterationOfEmptyDeltaOrTemplateAndKeyCase) {
  XmlSeries series;
  XmlImage image(series);
  EXPECT_TRUE(image.beginTags() == image.endTags());
  ElementPtr a = Single("00280010", "1");
  series.addTemplateTag(a);
  EXPECT_EQ(Walk(image), (std::vector<std::string>{"00280010=1"}));

  XmlSeries bare;
  XmlImage deltaOnly(bare);
  ElementPtr b = Single("00280011", "2");
  deltaOnly.addTag(b);
  EXPECT_EQ(Walk(deltaOnly), (std::vector<std::string>{"00280011=2"}));

  // Upper-case keys: merged case-insensitively, but list look-ups are exact.
  ElementPtr upper = Single("0028000A", "t");
  series.addTemplateTag(upper);
  ElementPtr lower = Single("0028000a", "d");
  image.addTag(lower);
  // The delta's lower-case key replaces the template's upper-case one instead of standing beside
  // it, so the walk shows one entry for that number.
  EXPECT_EQ(Walk(image), (std::vector<std::string>{"0028000a=d", "00280010=1"}));
  // The end iterator belongs to a key as well, so a search result must be compared with the end
  // for the very same spelling.
  EXPECT_TRUE(series.findTemplateTag("0028000a") == series.endTemplateTags("0028000a"));
  EXPECT_FALSE(series.findTemplateTag("0028000A") == series.endTemplateTags("0028000A"));
}

TEST(XmlStudy, IndexFollowsTheLastAddedElementAndErasure) {
  XmlStudy study;
  ElementPtr first = Single("00100010", "A");
  study.addTag(first);
  ElementPtr second = Single("00100010", "B");
  study.addTag(second);
  EXPECT_EQ(study.findTagElement(0x00100010u)->getSingle().value(), "B");
  // Adding under a present key does not replace: both elements stay in the list, and the look-up
  // by number gives the later one.
  EXPECT_EQ(study.numberOfTags(), 2);
  ElementPtr hidden = Single("00100020", "x", 0);
  study.addTag(hidden);
  std::vector<uint32_t> numbers;
  study.getAllTags(numbers);
  EXPECT_EQ(numbers, std::vector<uint32_t>{0x00100010u});
  study.eraseTag("00100010");
  EXPECT_EQ(study.findTagElement(0x00100010u), nullptr);
  // Three elements were held, and erasing removes both under 00100010, leaving the weight 0
  // element, which numberOfTags counts although getAllTags leaves it out.
  EXPECT_EQ(study.numberOfTags(), 1);
  // Getting something other than endTags() is therefore no proof that the key exists at study
  // level; a caller must compare the key as well.
  EXPECT_TRUE(study.findTag("00100010") != study.endTags());  // positioned on the next key
  EXPECT_EQ(study.findTag("00100010")->key(), "00100020");
}

TEST(XmlStudy, UidOrderIsAStrictWeakOrderOverRandomUids) {
  const StudyDoc::uidStrCompare less;
  // A fixed seed gives the same strings on each run, so a failure can be repeated.
  std::mt19937 random(1234);
  const char alphabet[] = "12.-";
  std::vector<ACE_CString> uids;
  for (int i = 0; i < 120; ++i) {
    std::string text;
    const int length = 1 + static_cast<int>(random() % 7);
    // Taking the remainder by 4 picks one of the four characters and leaves out the terminating
    // zero of the array. Strings such as "-", "1-" or "1--2" can come up, so odd suffixes are
    // tested too.
    for (int j = 0; j < length; ++j) text += alphabet[random() % 4];
    uids.push_back(text.c_str());
  }
  for (const ACE_CString& a : uids) {
    ASSERT_FALSE(less(a, a)) << a.c_str();
    for (const ACE_CString& b : uids) {
      // Random strings may repeat, and equal ones compare false both ways. Different strings must
      // be ordered one way or the other, or a map would take them for one key.
      if (a != b) {
        ASSERT_NE(less(a, b), less(b, a)) << a.c_str() << " " << b.c_str();  // total
      }
      if (!less(a, b)) continue;
      for (const ACE_CString& c : uids)
        if (less(b, c)) {
          ASSERT_TRUE(less(a, c)) << a.c_str() << " " << b.c_str() << " " << c.c_str();
        }
    }
  }
  // A map keyed by the order finds every UID it holds.
  std::map<ACE_CString, int, StudyDoc::uidStrCompare> map;
  // emplace skips repeated strings, so the map may hold fewer entries than the vector, but each
  // string must still be found exactly once.
  for (size_t i = 0; i < uids.size(); ++i) map.emplace(uids[i], static_cast<int>(i));
  for (const ACE_CString& uid : uids) EXPECT_EQ(map.count(uid), 1u) << uid.c_str();
}

// Images come in any order, with UIDs already there, and the image added
// last erased or re-keyed between adds: the series holds each UID once, in
// UID order, each image under its own UID.
TEST(XmlStudy, ImagesAddedInAnyOrderStayInUidOrder) {
  const auto numbered = [](std::vector<int> numbers) {
    std::vector<std::string> uids;
    for (int n : numbers) uids.push_back("1.2.3." + std::to_string(n));
    return uids;
  };
  std::vector<int> upward, downward, everyFourth, shuffled;
  for (int n = 0; n < 300; ++n) {
    upward.push_back(n);
    downward.push_back(299 - n);
    // Visits each number from 0 to 299 once in steps of four: n = 74 gives 296, n = 75 gives 300 %
    // 300 + 1 = 1, and n = 76 gives 4 + 1 = 5. New UIDs thus keep landing between ones already
    // held.
    everyFourth.push_back(n * 4 % 300 + n * 4 / 300);  // 0 4 8 ... 296 1 5 ...
  }
  shuffled = upward;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(99));
  for (const std::vector<int>& order : {upward, downward, everyFourth, shuffled}) {
    OneImageStudy s;  // holds 1.2.3.4 already
    std::set<std::string> expected = {"1.2.3.4"};
    int step = 0;
    for (const std::string& uid : numbered(order)) {
      Calpeno::auto_ptr<XmlImage> image(new XmlImage(*s.series));
      XmlImage* raw = image.get();
      s.series->addImage(uid.c_str(), image);
      EXPECT_EQ(image.get() == nullptr, expected.insert(uid).second) << uid;
      if (image.get()) continue;  // a UID already there: the image stayed here
      EXPECT_EQ(raw->UID(), uid.c_str());
      if (++step % 7 == 0) {
        EXPECT_TRUE(s.series->eraseImage(uid.c_str()));
        expected.erase(uid);
      } else if (step % 11 == 0) {
        const std::string moved = uid + "-1";
        // Goes through the study, so it acts on the current image; this works because the image
        // was added just above and is still the current one.
        s.study.addSingletonTag("00080018", moved.c_str(), true);
        expected.erase(uid);
        expected.insert(moved);
      }
    }
    std::vector<ACE_CString> sorted;
    for (const std::string& uid : expected) sorted.push_back(uid.c_str());
    // The set is in plain text order, which differs from UID order, so the expected list is sorted
    // again with the comparer the series uses.
    std::sort(sorted.begin(), sorted.end(), StudyDoc::uidStrCompare());
    std::vector<ACE_CString> held;
    for (auto it = s.series->beginImages(); it != s.series->endImages(); ++it) {
      // The key in the series and the UID element inside the image are two copies of one value,
      // and adding or re-keying must change them together.
      EXPECT_EQ(it->second->UID(), it->first);
      held.push_back(it->first);
    }
    EXPECT_EQ(held, sorted);
  }
}

TEST(XmlStudy, SingletonChangesReplaceAddEraseAndReKey) {
  OneImageStudy s;
  Calpeno::auto_ptr<XmlSeries> other(new XmlSeries());
  ElementPtr otherModality = Single("00080060", "MR");
  other->addTag(otherModality);
  XmlSeries* second = other.get();
  // Being added last, this series becomes the current one, so the singleton calls from here on act
  // on it and not on s.series.
  s.study.addSeries("1.2.9", other);
  Calpeno::auto_ptr<XmlImage> secondImage(new XmlImage(*second));
  second->addImage("1.2.9.1", secondImage);

  // Series-level erase touches the current series only.
  s.study.eraseSingletonTag("00080060");
  EXPECT_FALSE(second->tags().has("00080060"));
  EXPECT_TRUE(s.series->tags().has("00080060"));

  s.study.addSingletonTag("00100010", "Roe^Jane", true);
  // The last argument selects replacing, which keeps the count at 1; with false the next call adds
  // a second element, and look-ups then give that one.
  EXPECT_EQ(s.study.numberOfTags(), 1);
  s.study.addSingletonTag("00100010", "Alias", false);
  EXPECT_EQ(s.study.numberOfTags(), 2);
  EXPECT_EQ(s.study.findTagElement("00100010")->getSingle().value(), "Alias");

  // Image-level replace stores weight -1.
  ElementPtr window(new SOS::Element(ACE_CString("00281050"), ACE_CString("40"), 7));
  s.study.addSingletonTag(window, true);
  EXPECT_EQ(second->getImage("1.2.9.1").findTagElement("00281050")->weight(), -1);

  // Re-keying the current image and series.
  s.study.addSingletonTag("00080018", "1.2.9.2", true);
  EXPECT_EQ(second->findImage("1.2.9.1"), second->endImages());
  EXPECT_EQ(second->getImage("1.2.9.2").UID(), "1.2.9.2");
  EXPECT_EQ(second->currentImageUid(), "1.2.9.2");
  s.study.addSingletonTag("0020000e", "1.2.10", true);
  EXPECT_FALSE(s.study.hasSeries("1.2.9"));
  EXPECT_EQ(s.study.getSeries("1.2.10").UID(), "1.2.10");
  EXPECT_EQ(s.study.currentSeriesUid(), "1.2.10");

  // Re-keying onto a UID that another series holds changes nothing.
  s.study.addSingletonTag("0020000e", "1.2.3", true);
  EXPECT_EQ(s.study.numberOfSeries(), 2);
  EXPECT_EQ(s.study.getSeries("1.2.10").UID(), "1.2.10");
  EXPECT_EQ(s.study.getSeries("1.2.3").UID(), "1.2.3");
  EXPECT_EQ(s.study.currentSeriesUid(), "1.2.10");

  // A UID element holding several values, or none, changes nothing either.
  for (const char* key : {"0020000e", "00080018"}) {
    ElementPtr several(new SOS::Element(ACE_CString(key)));
    SOS::MultiValue& values = several->addMulti();
    values.addSingle().set("1");
    values.addSingle().set("2");
    s.study.addSingletonTag(several, true);
    ElementPtr none(new SOS::Element(ACE_CString(key)));
    s.study.addSingletonTag(none, true);
  }
  // Had either element been accepted, the series or image would now sit under another key than its
  // UID, or under none.
  EXPECT_EQ(s.study.currentSeriesUid(), "1.2.10");
  EXPECT_EQ(s.study.getSeries("1.2.10").currentImageUid(), "1.2.9.2");
  EXPECT_EQ(s.study.numberOfSeries(), 2);

  // Without a current image nothing happens and the element stays with the caller.
  XmlStudy empty;
  ElementPtr lost = Single("00280010", "1");
  empty.addSingletonTag(lost, true);
  EXPECT_NE(lost.get(), nullptr);
}

TEST(XmlStudy, CopiesCarryTagsSeriesAndImagesButNotVersionOrTimes) {
  OneImageStudy s;
  ElementPtr uid = Single("0020000d", "1.2");
  s.study.addTag(uid);
  ElementPtr overlay = Single("60003000", "AAAA");
  s.image->addTag(overlay);
  s.image->setType(3);
  s.study.version("1.2");
  s.study.setLastUpdateTime(BDateTime("01/02/2020 10:11:12"));
  s.study.setFirstImageTimestamp("01/02/2020 09:00:00");
  EXPECT_TRUE(s.image->has60xxGroupTags());

  XmlStudy copy(s.study);
  EXPECT_EQ(copy.version(), "");
  EXPECT_FALSE(copy.getLastUpdateTime().IsValid());
  EXPECT_FALSE(copy.getFirstImageTimestamp().IsValid());
  EXPECT_EQ(copy.UID(), "1.2");
  XmlImage& copied = copy.getSeries("1.2.3").getImage("1.2.3.4");
  EXPECT_EQ(copied.getType(), 3);
  // A false flag on a copy does not mean it lacks such tags, as the next line finds one. The flag
  // was true on the source after addTag.
  EXPECT_FALSE(copied.has60xxGroupTags());  // image flags start false
  EXPECT_EQ(copied.findTagElement("60003000")->getSingle().value(), "AAAA");
  // Deep: changing the copy leaves the source.
  copied.eraseTag("60003000");
  EXPECT_NE(s.image->findTagElement("60003000"), nullptr);

  // Assignment appends tags, so without a check for self-assignment the two study tags would be
  // doubled.
  copy = copy;  // self-assignment changes nothing
  EXPECT_EQ(copy.numberOfTags(), 2);
  copy = s.study;  // appends tags; the present series is skipped
  // The two tags the copy had plus the two of the source. The series keeps its own two, the
  // modality and the UID element, because a series whose UID is present is not merged.
  EXPECT_EQ(copy.numberOfTags(), 4);
  EXPECT_EQ(copy.numberOfSeries(), 1);
  EXPECT_EQ(copy.getSeries("1.2.3").numberOfTags(), 2);
}

TEST(XmlStudy, SingletonStudiesHoldOneSeriesWithOneOrAllImages) {
  OneImageStudy s;
  Calpeno::auto_ptr<XmlImage> frame(new XmlImage(*s.series));
  // Set to something other than 0 so that the check on the new study can show the type is not
  // copied.
  s.image->setType(2);
  s.series->addImage("1.2.3.4-2", frame);

  Calpeno::auto_ptr<XmlStudy> single = s.study.createSingletonStudy("1.2.3", "1.2.3.4");
  ASSERT_NE(single.get(), nullptr);
  EXPECT_EQ(single->numberOfSeries(), 1);
  EXPECT_EQ(single->getSeries("1.2.3").numberOfImages(), 1);
  EXPECT_EQ(single->getSeries("1.2.3").getImage("1.2.3.4").getType(), 0);  // type not carried over
  EXPECT_EQ(single->getSingletonTagAsString("00080018"), "1.2.3.4");
  EXPECT_EQ(single->getSingletonTagAsString("00280004"), "MONOCHROME2");
  EXPECT_EQ(single->getSingletonTagAsString("00100010"), "Doe^John");

  Calpeno::auto_ptr<XmlStudy> all = s.study.createMFSingletonStudy("1.2.3");
  ASSERT_NE(all.get(), nullptr);
  EXPECT_EQ(all->getSeries("1.2.3").numberOfImages(), 2);

  // An unknown series or image gives a null pointer here, not an exception, so callers must test
  // the result.
  EXPECT_EQ(s.study.createSingletonStudy("1.2.3", "9.9").get(), nullptr);
  EXPECT_EQ(s.study.createSingletonStudy("9.9", "1.2.3.4").get(), nullptr);
  EXPECT_EQ(s.study.createMFSingletonStudy("9.9").get(), nullptr);
  EXPECT_EQ(s.series->numberOfImages(), 2);

  EXPECT_TRUE(s.series->eraseImage("1.2.3.4-2"));
  EXPECT_FALSE(s.series->eraseImage("1.2.3.4-2"));
  EXPECT_TRUE(s.study.hasImage("1.2.3.4"));
  EXPECT_TRUE(s.study.eraseSeries("1.2.3"));
  EXPECT_FALSE(s.study.eraseSeries("1.2.3"));
  // The images go with their series, so a UID that was found a moment ago no longer is.
  EXPECT_FALSE(s.study.hasImage("1.2.3.4"));
}

TEST(XmlStudy, ImageTypesFromSopClasses) {
  const struct {
    const char* uid;
    int type;
  } cases[] = {{"1.2.840.10008.5.1.4.1.1.11.1", 1},  {"1.2.840.10008.5.1.4.1.1.88.22", 2},
               {"1.2.840.10008.5.1.4.1.1.88.59", 3}, {"1.9.77.402816.5.0.1.1 ", 4},
               {"1.2.840.10008.5.1.4.1.1.104.1", 4}, {"1.2.840.10008.5.1.4.1.1.11.2", 5},
               {"1.2.840.10008.5.1.4.1.1.2", 0},     {"1.2.840.10008.5.1.4.1.1.11.1 ", 0}};
  XmlSeries series;
  XmlImage image(series);
  for (const auto& c : cases) {
    // Matching is exact and trims nothing: the trailing space belongs to one listed class but
    // makes another unknown. The image is reused, so an unknown class must also reset the type, as
    // in the seventh case, which follows a 5.
    image.setType(ACE_CString(c.uid));
    EXPECT_EQ(image.getType(), c.type) << c.uid;
  }
}

TEST(XmlStudy, FirstImageTimestampFromStoredTextTemplateOrImages) {
  OneImageStudy s;
  Calpeno::auto_ptr<XmlImage> later(new XmlImage(*s.series));
  ElementPtr t1 = Single("0007000a", "03/04/2021 10:00:00");
  later->addTag(t1);
  s.series->addImage("1.2.3.5", later);
  ElementPtr t2 = Single("0007000a", "03/04/2021 09:00:00");
  s.image->addTag(t2);
  EXPECT_EQ(s.study.getFirstImageTimestamp(), BDateTime("03/04/2021 09:00:00"));
  // A template value wins over the images of its series.
  ElementPtr t3 = Single("0007000a", "03/04/2021 11:00:00");
  s.series->addTemplateTag(t3);
  // 11:00 is later than both images' times, so the template value is preferred for its place, not
  // for being earliest. The earlier answer of 09:00 was not kept either.
  EXPECT_EQ(s.study.getFirstImageTimestamp(), BDateTime("03/04/2021 11:00:00"));
  // Text that cannot be read as a time raises no error, and the template's value is still the
  // answer.
  s.study.setFirstImageTimestamp("not a time");
  EXPECT_EQ(s.study.getFirstImageTimestamp(), BDateTime("03/04/2021 11:00:00"));
  XmlStudy fresh;
  fresh.setFirstImageTimestamp("01/01/2000 00:00:01");
  fresh.setFirstImageTimestamp("01/01/2001 00:00:01");  // kept only while empty
  EXPECT_EQ(fresh.getFirstImageTimestamp(), BDateTime("01/01/2000 00:00:01"));
}

TEST(XmlStudy, SeriesValuesAndProcedureIds) {
  OneImageStudy s;
  EXPECT_EQ(s.series->modality(), "CT");
  EXPECT_EQ(s.series->UID(), "1.2.3");
  try {
    s.series->seriesNumber();
    FAIL();
  } catch (const XmlStudyDocException& e) {
    EXPECT_STREQ(e.what(), "Missing Series Number tag 0020:0011");
  }
  // Unlike the series number, a missing request does not throw.
  EXPECT_EQ(s.series->reqProcId(), "");
  ElementPtr request(new SOS::Element(ACE_CString("00400275")));
  SOS::MultiElementValue& item = request->addMulti().addMultiElement();
  item.addSingle("00401001", SOS::AttributeList(), -1).set("RP7");
  // The request sits in an image and not in the series' own tags, yet the series accessor finds it
  // there.
  s.image->addTag(request);
  EXPECT_EQ(s.series->reqProcId(), "RP7");
  // The request item exists now but lacks the step's key, so the exception comes from the element
  // classes and is not an XmlStudyDocException; a handler for the latter alone is not shown to
  // catch it.
  EXPECT_THROW(s.series->schedProcStepId(), SOS::MultiElementValue::KeyNotFoundEx);
  XmlStudy empty;
  EXPECT_THROW(empty.UID(), XmlStudyDocException);
}

TEST(XmlStudy, DumpAppendsTheStudySeriesAndImages) {
  TestSupport::TempFolder dir;
  const std::string path = dir.path() + "/dump.txt";
  OneImageStudy s;
  ElementPtr uid = Single("0020000d", "1.2");
  s.study.addTag(uid);
  s.study.Dump(path.c_str(), "", "");
  // A series that is not found is reported as text in the file, and the call itself does not
  // throw.
  s.study.Dump(path.c_str(), "7.7", "");
  const std::string dump = TestSupport::ReadFile(path);
  // Position 0 shows that the second call added to the file and did not start it afresh.
  EXPECT_EQ(dump.find("\r\n\r\n******Dumping Study 1.2 *******\r\n"), 0u);
  EXPECT_NE(dump.find("<element tag=\"00100010\" val=\"Doe^John\"></element>\r\n"), std::string::npos);
  EXPECT_NE(dump.find("******Dumping Series 1.2.3 *******"), std::string::npos);
  // An image section writes its delta as diff entries, where the study's own tags are element
  // entries. The UID set by addImage comes first.
  EXPECT_NE(dump.find("******Dumping Image 1.2.3.4 *******\r\n<diff tag=\"00080018\" val=\"1.2.3.4\"></diff>\r\n"),
            std::string::npos);
  EXPECT_NE(dump.find("\r\n Error: Could not find series 7.7\r\n"), std::string::npos);
}

}  // namespace
