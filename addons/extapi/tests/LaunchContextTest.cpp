/*
 * Compares the XML text that LaunchContext builds for an exam, for an exam together with windows,
 * and for windows alone. OfExam takes its studies from the session's study-location service and
 * OfExamAndWindows takes them from the exam's study references, while windows contribute series,
 * images and shelves. The session is one shared instance, so the fixture installs a new one before
 * a test and removes it afterwards. A test that needs other behaviour replaces the session or
 * fills its service before building the context.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "addons/extapi/LaunchContext.h"
#include "addons/extapi/tests/FakeHost.h"
#include "platform/testing/TestKit.h"
#include "soloframe/Framework/ErrorManager.h"
#include "soloframe/Framework/Records.h"
#include "soloframe/Framework/Session.h"

namespace {

// A study-location service that lists one study and then loses its server.
class FailingLocations : public StudyLocationProxyService {
 public:
  void GetStudyLocationsByExam(const std::string&, std::vector<StudyKeys>& locations) const override {
    // Added before the throw, so the caller's vector already holds one study when the exception
    // reaches it.
    locations.push_back(StudyKeys({"ST-partial"}));
    throw Framework::Communication("study locations", "server gone");
  }
};

class FailingSession : public Session {
 public:
  FailingSession() : Session("user", 1033) {}
  // Returns a member by reference, so the service lives exactly as long as this session.
  StudyLocationProxyService& GetStudyLocationProxyService() override { return locations_; }

 private:
  FailingLocations locations_;
};

class LaunchContextTest : public testing::Test {
 protected:
  void SetUp() override { Session::SetInstance(std::make_unique<Session>("user", 1033)); }
  void TearDown() override { Session::SetInstance(nullptr); }

  FakeCanvasPage page{"P1"};
  FakeCanvasPage otherPage{"P2"};
};

// ST1 is stored twice, once with a second key, and appears once in the output. The first study
// listed also becomes the activation study.
TEST_F(LaunchContextTest, ExamContextListsEachStudyOnceWithTheExamShelf) {
  Session::Instance()->GetStudyLocationProxyService().SetStudyLocations(
      "E1", {StudyKeys({"ST1", "x"}), StudyKeys({"ST2"}), StudyKeys({"ST1"})});
  FakeExam exam("E1");
  EXPECT_EQ(LaunchContext::OfExam(exam, page),
            "<LaunchContext><ActivationContext><StudyID>ST1</StudyID></ActivationContext>"
            "<DataContext><Study><StudyID>ST1</StudyID></Study><Study><StudyID>ST2</StudyID></Study></DataContext>"
            "<UIContext><CanvasPageID>P1</CanvasPageID><ShelfID>S-exam</ShelfID></UIContext></LaunchContext>");
}

TEST_F(LaunchContextTest, ExamWithoutStudiesGivesNothing) {
  FakeExam exam("E1");
  EXPECT_EQ(LaunchContext::OfExam(exam, page), "");
  // An exam without study references gives an empty text even though a window shows study ST9.
  // Windows add to an exam's context but do not make one.
  Exam plain("E1", PatientFields{});
  FakeImageWnd window(page, 1, "ST9", "SE9", "I9");
  std::vector<BaseImageWnd*> windows{&window};
  EXPECT_EQ(LaunchContext::OfExamAndWindows(plain, windows, page), "");
}

TEST_F(LaunchContextTest, FailingStudyLocationsKeepWhatWasListed) {
  // Takes the place of the session from SetUp. TearDown clears whichever one is installed.
  Session::SetInstance(std::make_unique<FailingSession>());
  FakeExam exam("E2");
  EXPECT_EQ(LaunchContext::OfExam(exam, page),
            "<LaunchContext><ActivationContext><StudyID>ST-partial</StudyID></ActivationContext>"
            "<DataContext><Study><StudyID>ST-partial</StudyID></Study></DataContext>"
            "<UIContext><CanvasPageID>P1</CanvasPageID></UIContext></LaunchContext>");
}

// The exam's studies are listed whole, so the window on ST1 adds no series to it, and a repeated
// reference stays repeated, unlike in OfExam. Studies known only from windows are narrowed to the
// series and image shown. The window on the other page contributes study ST3 but not its shelf,
// since the UI part describes P1 alone.
TEST_F(LaunchContextTest, ExamStudiesAreNotNarrowedByWindows) {
  Exam exam("E1", PatientFields{});
  exam.SetStudyRefs({VexelonStudyRef("ST1"), VexelonStudyRef("ST1")});
  FakeImageWnd onExamStudy(page, 1, "ST1", "SE1", "I1");
  FakeImageWnd onOther(page, 2, "ST2", "SE2", "I2");
  FakeImageWnd otherPageWindow(otherPage, 3, "ST3", "SE3", "I3");
  std::vector<BaseImageWnd*> windows{&onExamStudy, &onOther, &otherPageWindow};
  EXPECT_EQ(LaunchContext::OfExamAndWindows(exam, windows, page),
            "<LaunchContext><ActivationContext><StudyID>ST1</StudyID></ActivationContext><DataContext>"
            "<Study><StudyID>ST1</StudyID></Study><Study><StudyID>ST1</StudyID></Study>"
            "<Study><StudyID>ST2</StudyID><Series><SerieID>SE2</SerieID><ImageID>I2</ImageID></Series></Study>"
            "<Study><StudyID>ST3</StudyID><Series><SerieID>SE3</SerieID><ImageID>I3</ImageID></Series></Study>"
            "</DataContext><UIContext><CanvasPageID>P1</CanvasPageID><ShelfID>S-exam</ShelfID>"
            "<ShelfID>S1</ShelfID><ShelfID>S2</ShelfID></UIContext></LaunchContext>");
}

// The active window comes first, so I2 stands before I1 although it is not in the list. The
// repeated I2 is dropped as an image but still adds shelf S2. Shelf 4 is left out because its
// window is on the other page.
TEST_F(LaunchContextTest, WindowsMergeIntoSeriesInWindowOrder) {
  FakeImageWnd active(page, 1, "ST1", "SE1", "I2");
  FakeImageWnd sameShelf(page, 1, "ST1", "SE1", "I1");
  FakeImageWnd repeated(page, 2, "ST1", "SE1", "I2");
  FakeImageWnd otherSeries(otherPage, 4, "ST1", "SE2", "I<&>");
  std::vector<BaseImageWnd*> windows{&sameShelf, &repeated, &otherSeries};
  EXPECT_EQ(LaunchContext::OfWindows(active, windows),
            "<LaunchContext><ActivationContext><StudyID>ST1</StudyID><SerieID>SE1</SerieID><ImageID>I2</ImageID>"
            "</ActivationContext><DataContext><Study><StudyID>ST1</StudyID>"
            "<Series><SerieID>SE1</SerieID><ImageID>I2</ImageID><ImageID>I1</ImageID></Series>"
            "<Series><SerieID>SE2</SerieID><ImageID>I&lt;&amp;&gt;</ImageID></Series></Study></DataContext>"
            "<UIContext><CanvasPageID>P1</CanvasPageID><ShelfID>S1</ShelfID><ShelfID>S2</ShelfID></UIContext>"
            "</LaunchContext>");
}

TEST_F(LaunchContextTest, OneWindowWithoutShelf) {
  // Shelf number 0 yields no ShelfID element.
  FakeImageWnd window(otherPage, 0, "ST1", "SE1", "I1");
  EXPECT_EQ(LaunchContext::OfWindow(window),
            "<LaunchContext><ActivationContext><StudyID>ST1</StudyID><SerieID>SE1</SerieID><ImageID>I1</ImageID>"
            "</ActivationContext><DataContext><Study><StudyID>ST1</StudyID><Series><SerieID>SE1</SerieID>"
            "<ImageID>I1</ImageID></Series></Study></DataContext><UIContext><CanvasPageID>P2</CanvasPageID>"
            "</UIContext></LaunchContext>");
}

// Identifiers from a hostile object (control bytes, bytes that are no
// UTF-8) still make a document that a reader we did not write takes: each
// such byte becomes U+FFFD, markup is escaped, well-formed text stays.
TEST_F(LaunchContextTest, ControlBytesAndInvalidUtf8MakeAReadableDocument) {
  // The literal is split after \x01 because the following b would otherwise be read as another hex
  // digit. The length 5 covers a, 01, b, 1B and 7F, and the zero byte is added separately since it
  // would end a plain literal.
  const std::string hostile = std::string("a\x01" "b\x1b\x7f", 5) + std::string(1, '\0') + "\xff\xc3" "<&>\r\t" +
                              "\xc0\xaf" "\xed\xa0\x80" "\xf4\x90\x80\x80" "\xef\xbf\xbe" "\xc3\xa9\xe2\x82\xac" +
                              "\xf0\x9f\x98\x80" "\xe2\x82";
  FakeImageWnd window(otherPage, 0, hostile, "SE1", "I1");
  const std::string xml = LaunchContext::OfWindow(window);
  const std::string R = "\xEF\xBF\xBD";
  // Replacement goes byte by byte: the overlong C0 AF gives two, the surrogate ED A0 80 three, F4
  // 90 80 80 beyond the Unicode range four and the noncharacter EF BF BE three, twelve in a row.
  // The cut-off E2 82 at the end gives two more. The carriage return is written as a reference
  // because an XML reader would turn a raw one into a line feed.
  const std::string expected = "a" + R + "b" + R + "\x7f" + R + R + R + "&lt;&amp;&gt;&#xD;\t" + R + R + R + R + R +
                               R + R + R + R + R + R + R + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" + R + R;
  EXPECT_NE(xml.find("<StudyID>" + expected + "</StudyID>"), std::string::npos) << xml;

  TestSupport::TempFolder folder;
  const std::string file = folder.Write("context.xml", xml);
  const auto read = TestSupport::Run({"xmllint", "--noout", file});
  EXPECT_TRUE(read.Succeeded()) << read.output;
}

}  // namespace
