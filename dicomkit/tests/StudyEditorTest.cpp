// Study-document values written into toolkit messages by the editor, the
// edited message written as a file and read back with dcmdump.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "dicomkit/Study/StudySORStreamEditor.h"
#include "dicomkit/tests/DicomTestSupport.h"
#include "platform/testing/LogCapture.h"
#include "vexelon/StudyDoc/XmlStudy.h"

using namespace DicomTest;

namespace {

// Builds small study documents in memory, lets StudySORStreamEditor write them into a toolkit
// message, and judges the result by the text dcmdump prints. The free helpers make one element
// each: a single value, a list of values or a sequence. The fixture supplies the rest of the path:
// Message() makes a DICOM file from dump text and opens it, the editor changes that message, and
// Dump() writes it out and reads it back. They share one message id, so a test that loops frees
// the message before it calls Message() again. Ignored groups must be set on the editor before
// Edit(), and GetStatus() is read after it.
StudyDoc::ElementPtr Single(const char* key, const char* text) {
  return StudyDoc::ElementPtr(new SOS::Element(key, text));
}

// An empty list still gives the element a multi-value, one with no entries. That is a different
// input from a list holding an empty text, which adds an entry.
StudyDoc::ElementPtr Multi(const char* key, const std::vector<std::string>& texts) {
  StudyDoc::ElementPtr element(new SOS::Element(key));
  SOS::MultiValue& values = element->addMulti();
  for (const std::string& text : texts) values.addSingle().set(text.c_str());
  return element;
}

// A sequence element: one list of (key, text) children per item.
typedef std::vector<std::pair<std::string, std::string>> ItemValues;

// Items keep the order of the list, which matters because the editor's items are expected to line
// up with the message's by position. An item with no pairs would still be added, as an empty one.
StudyDoc::ElementPtr Sequence(const char* key, const std::vector<ItemValues>& items) {
  StudyDoc::ElementPtr element(new SOS::Element(key));
  SOS::MultiValue& values = element->addMulti();
  for (const auto& item : items) {
    SOS::MultiElementValue& children = values.addMultiElement();
    for (const auto& child : item) children.addSingle(child.first.c_str(), {}, -1).set(child.second.c_str());
  }
  return element;
}

// Fixture around a single message id: Message() sets it, Dump() writes whatever it names at that
// moment, and TearDown() frees what a test leaves behind.
class StudyEditor : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = dicomkit::instance();
    // A fatal failure here leaves SetUp() and keeps the test body from running, but TearDown()
    // still runs, hence its check of the id.
    ASSERT_NE(library_, nullptr);
    application_ = library_->RegisterAETitle("EDITOR", false);
  }
  void TearDown() override {
    // The id starts at -1, so nothing is freed when no message was made.
    if (message_ > 0) MC_Free_File(&message_);
  }

  // A message read from a file that dump2dcm made of the shared header and `body`.
  int Message(const std::string& body) {
    // The same two file names serve each call, so a later message overwrites the files of the one
    // before.
    const std::string name = folder_.path() + "/m";
    // The stream is a temporary that closes at the end of this statement, so the dump text is
    // fully on disk before dump2dcm reads it.
    std::ofstream(name + ".dump") << "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.7]\n(0008,0018) UI [9.9.9]\n"
                                     "(0008,0020) DA [20200101]\n(0010,0010) PN [Before^Edit]\n"
                                  << body;
    const ProgramResult made = RunProgram({"dump2dcm", "-q", name + ".dump", name + ".dcm"});
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns
    // void.
    EXPECT_EQ(made.exitCode, 0) << made.output;
    EXPECT_EQ(MC_Create_Empty_File(&message_, (name + ".dcm").c_str()), MC_NORMAL_COMPLETION);
    // The bound is the tag number just below Pixel Data (7FE0,0010).
    EXPECT_EQ(MC_Open_File_Upto_Tag(application_, message_, 0x7FE0000F), MC_NORMAL_COMPLETION);
    return message_;
  }

  // dcmdump of the message written as a file.
  std::string Dump() {
    const std::string path = folder_.path() + "/edited.dcm";
    // Truncation matters when a test dumps twice: the path is the same, and a shorter second file
    // must not keep the tail of the first.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The callback's user argument is the descriptor number itself, cast to a pointer, not the
    // address of a variable holding it.
    EXPECT_EQ(MC_Write_File(message_, 0, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), dicomkit::FileCallback),
              MC_NORMAL_COMPLETION);
    close(fd);
    // -Un prints UIDs as numbers instead of names, which the checks for bracketed UIDs rely on.
    const ProgramResult dump = RunProgram({"dcmdump", "-q", "-Un", path});
    EXPECT_EQ(dump.exitCode, 0) << dump.output;
    return dump.output;
  }

  // A plain substring search over the whole dump: it does not tell in which item or at which
  // nesting level the line stands.
  static bool Has(const std::string& dump, const std::string& line) { return dump.find(line) != std::string::npos; }

  // A study holding `seriesCount` (0 or 1) series with `imageCount` (0 or 1) images.
  void Build(StudyDoc::XmlStudy& study, int seriesCount, int imageCount) {
    // Replaces the "Before^Edit" that Message() puts in its header, so the dump shows whether the
    // study level was applied.
    StudyDoc::ElementPtr name = Single("00100010", "After^Edit");
    study.addTag(name);
    // Without a series there is nowhere to put an image, so imageCount has no effect here.
    if (!seriesCount) return;
    Calpeno::auto_ptr<StudyDoc::XmlSeries> series(new StudyDoc::XmlSeries());
    StudyDoc::ElementPtr modality = Single("00080060", "MR");
    series->addTag(modality);
    if (imageCount) {
      Calpeno::auto_ptr<StudyDoc::XmlImage> image(new StudyDoc::XmlImage(*series));
      StudyDoc::ElementPtr number = Single("00200013", "7");
      image->addTag(number);
      series->addImage("1.2.3.4.5.6", image);
    }
    // Handed over last, once the image is inside, while the local pointer is still good for
    // reaching the series. The UID given as key is expected in the message as (0020,000e), though
    // no such tag is added.
    study.addSeries("1.2.3.4.5", series);
  }

  TestSupport::TempFolder folder_{"editor"};
  ToolkitReset reset_;
  dicomkit* library_ = nullptr;
  int application_ = -1;
  int message_ = -1;
};

TEST_F(StudyEditor, LevelsAreWrittenAsFarAsTheStudyReaches) {
  const struct {
    int series, images;
    // Whether the series' and the image's attributes should appear; modality also stands for the
    // Series Instance UID.
    bool modality, number;
  } cases[] = {{0, 0, false, false}, {1, 0, true, false}, {1, 1, true, true}};
  for (const auto& c : cases) {
    // Traces as 0, 10 or 11: the tens digit is the series count, the units digit the image count.
    SCOPED_TRACE(c.series * 10 + c.images);
    StudyDoc::XmlStudy study;
    Build(study, c.series, c.images);
    StudySORStreamEditor editor(study);
    editor.Edit(Message(""));
    EXPECT_EQ(editor.GetStatus(), MC_NORMAL_COMPLETION);
    const std::string dump = Dump();
    EXPECT_TRUE(Has(dump, "(0010,0010) PN [After^Edit]")) << dump;
    // Comparing with the flag checks absence too: a level the study lacks must leave no attribute
    // behind.
    EXPECT_EQ(Has(dump, "(0008,0060) CS [MR]"), c.modality) << dump;
    EXPECT_EQ(Has(dump, "(0020,0013) IS [7]"), c.number) << dump;
    EXPECT_EQ(Has(dump, "(0020,000e) UI [1.2.3.4.5]"), c.modality) << dump;
    // The next round's Message() overwrites the id, so this message has to be freed first.
    MC_Free_File(&message_);
  }
}

TEST_F(StudyEditor, RefusedAccessionNumberIsNoFailureOtherRefusalsAre) {
  TestSupport::LogCapture quiet;
  const struct {
    const char* key;
    MC_STATUS status;
  } cases[] = {{"00080050", MC_NORMAL_COMPLETION}, {"00081030", MC_INVALID_VALUE_FOR_VR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    StudyDoc::XmlStudy study;
    // A second value holding a backslash is refused by the toolkit.
    StudyDoc::ElementPtr refused = Multi(c.key, {"A1", "B\\2"});
    // The backslash is DICOM's separator between values, so it cannot be part of one value.
    study.addTag(refused);
    StudyDoc::ElementPtr name = Single("00100010", "After^Edit");
    study.addTag(name);
    StudySORStreamEditor editor(study);
    editor.Edit(Message(""));
    // The refusal of (0008,1030) must still be reported although the patient name was written
    // without trouble.
    EXPECT_EQ(editor.GetStatus(), c.status);
    EXPECT_TRUE(Has(Dump(), "(0010,0010) PN [After^Edit]")) << "editing goes on after a failure";
    MC_Free_File(&message_);
  }
}

TEST_F(StudyEditor, ImageMarkersEmptyStudyDateAndTime) {
  StudyDoc::XmlStudy study;
  Build(study, 1, 1);
  // Dereferencing the first series and image is valid because Build() was asked for one of each.
  // The reference points into the study, so tags added through it are seen by the editor.
  StudyDoc::XmlImage& image = *study.beginSeries()->second->beginImages()->second;
  StudyDoc::ElementPtr dateMarker = Single("0073101b", "1");
  image.addTag(dateMarker);
  StudySORStreamEditor editor(study);
  // Study Date comes from the shared header and Study Time from this line, so both hold a value
  // before the edit.
  editor.Edit(Message("(0008,0030) TM [101010]\n"));
  EXPECT_EQ(editor.GetStatus(), MC_NORMAL_COMPLETION);
  const std::string dump = Dump();
  // Emptied, not removed: the attribute stays in the message with no value. Just the date's marker
  // is set, so the time below must survive, and the marker itself must not be written.
  EXPECT_TRUE(Has(dump, "(0008,0020) DA (no value available)")) << dump;
  EXPECT_TRUE(Has(dump, "(0008,0030) TM [101010]")) << dump;
  EXPECT_FALSE(Has(dump, "(0073,")) << dump;
}

TEST_F(StudyEditor, ValueFormsOnTheMessage) {
  StudyDoc::XmlStudy study;
  Build(study, 1, 1);
  StudyDoc::XmlImage& image = *study.beginSeries()->second->beginImages()->second;
  std::vector<StudyDoc::ElementPtr> elements;
  elements.push_back(Multi("00731001", {}));                  // empty list, ignored group: nothing
  elements.push_back(Multi("00081030", {}));                  // empty list: the attribute with a null value
  elements.push_back(Multi("00080008", {"ORIGINAL", "", "AXIAL"}));  // a null value in the middle
  // The leading zero must not make it octal: "010" is expected as 10, not 8.
  elements.push_back(Single("00186016", "010"));              // UL held by the message: decimal
  elements.push_back(Single("00186018", "0x10"));             // UL, hexadecimal when it says so
  elements.push_back(Single("00281201", "AAEC"));             // Base64 binary: never written
  // Marks the element pushed just before, so it has to stay directly behind that push.
  elements.back()->insertAttribute("Encode", "base64");
  elements.push_back(Single("00091001", "ignored later"));
  for (auto& element : elements) image.addTag(element);
  StudySORStreamEditor editor(study);
  // Must come before Edit(). Group 0073 needs no such call here, yet is expected to be left out as
  // well.
  editor.AddToIgnoreTagGroup(0x0009);
  // The starting values 1 and 2 differ from the expected 10 and 16, so an attribute left unedited
  // would show.
  editor.Edit(Message("(0018,6016) UL 1\n(0018,6018) UL 2\n(0028,1201) OW 0000\\ffff\n"));
  EXPECT_EQ(editor.GetStatus(), MC_NORMAL_COMPLETION);
  const std::string dump = Dump();
  EXPECT_FALSE(Has(dump, "(0073,1001)")) << dump;
  EXPECT_TRUE(Has(dump, "(0008,1030) LO (no value available)")) << dump;
  // The literal stands for two backslashes in the dump, with the null value between them.
  EXPECT_TRUE(Has(dump, "(0008,0008) CS [ORIGINAL\\\\AXIAL]")) << dump;
  // The closing space keeps a longer number such as 100 from matching.
  EXPECT_TRUE(Has(dump, "(0018,6016) UL 10 ")) << dump;
  EXPECT_TRUE(Has(dump, "(0018,6018) UL 16 ")) << dump;
  EXPECT_TRUE(Has(dump, "(0028,1201) OW 0000\\ffff")) << dump;
  EXPECT_FALSE(Has(dump, "(0009,1001)")) << dump;
}

// Attributes the dictionary gives as "US or SS" take the VR the data set's
// Pixel Representation names; a value outside its VR's range is refused,
// never wrapped (-2000 once went out as US 63536 with success).
TEST_F(StudyEditor, AmbiguousIntegerValuesFollowThePixelRepresentation) {
  TestSupport::LogCapture quiet;
  const struct {
    const char* representation;  // (0028,0103) of the message, "" for none
    const char* key;
    // SS spans -32768 to 32767 and US 0 to 65535, so 63536 fits only the unsigned form and -2000
    // only the signed one. "12abc" must be refused whole, not read as 12.
    const char* value;
    MC_STATUS status;
    // Message() starts the attribute at 7, so a refused value shows as 7 still in place.
    const char* shown;  // the dump line of the attribute afterwards
  } cases[] = {
      {"1", "00280120", "-2000", MC_NORMAL_COMPLETION, "(0028,0120) SS -2000"},
      {"1", "00280106", "-32768", MC_NORMAL_COMPLETION, "(0028,0106) SS -32768"},
      {"1", "00280120", "63536", MC_INVALID_VALUE_FOR_VR, "(0028,0120) SS 7"},
      {"0", "00280120", "-2000", MC_INVALID_VALUE_FOR_VR, "(0028,0120) US 7"},
      {"0", "00280120", "65535", MC_NORMAL_COMPLETION, "(0028,0120) US 65535"},
      {"", "00280120", "100", MC_NORMAL_COMPLETION, "(0028,0120) US 100"},
      {"0", "00280120", "70000", MC_INVALID_VALUE_FOR_VR, "(0028,0120) US 7"},
      {"0", "00280120", "12abc", MC_INVALID_VALUE_FOR_VR, "(0028,0120) US 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.representation) + " " + c.key + " " + c.value);
    StudyDoc::XmlStudy study;
    StudyDoc::ElementPtr element = Single(c.key, c.value);
    study.addTag(element);
    const bool isSigned = std::string(c.representation) == "1";
    std::string body = std::string(c.representation).empty()
                           ? ""
                           : std::string("(0028,0103) US ") + c.representation + "\n";
    // Splits the eight-digit key into group and element: "00280120" becomes "(0028,0120)".
    const std::string tag = std::string("(") + std::string(c.key, 4) + "," + std::string(c.key + 4, 4) + ")";
    // The attribute's own VR agrees with the representation, and is US when the message names
    // none.
    body += tag + (isSigned ? " SS 7\n" : " US 7\n");
    StudySORStreamEditor editor(study);
    editor.Edit(Message(body));
    EXPECT_EQ(editor.GetStatus(), c.status);
    const std::string dump = Dump();
    EXPECT_TRUE(Has(dump, c.shown)) << dump;
    MC_Free_File(&message_);
  }
}

TEST_F(StudyEditor, SequenceItemFilledInPlaceThenOneAppended) {
  StudyDoc::XmlStudy study;
  Build(study, 1, 1);
  StudyDoc::XmlImage& image = *study.beginSeries()->second->beginImages()->second;
  StudyDoc::ElementPtr references =
      Sequence("00081140", {{{"00081155", "1.1.1"}},
                            {{"00081150", "1.2.840.10008.5.1.4.1.1.7"}, {"00081155", "2.2.2"}}});
  image.addTag(references);
  StudySORStreamEditor editor(study);
  editor.Edit(Message("(0008,1140) SQ (Sequence with explicit length #=1)\n"
                      "(fffe,e000) na (Item with explicit length #=2)\n"
                      "(0008,1150) UI [1.2.840.10008.5.1.4.1.1.2]\n(0008,1155) UI [0.0.0]\n"
                      "(fffe,e00d) na (ItemDelimitationItem for re-encoding)\n"
                      "(fffe,e0dd) na (SequenceDelimitationItem for re-encoding)\n"));
  EXPECT_EQ(editor.GetStatus(), MC_NORMAL_COMPLETION);
  const std::string dump = Dump();
  EXPECT_TRUE(Has(dump, "(Sequence with explicit length #=2)")) << dump;
  EXPECT_TRUE(Has(dump, "(0008,1150) UI [1.2.840.10008.5.1.4.1.1.2]")) << "the first item keeps what it had\n" << dump;
  // The study's first item names just this attribute, so it replaces 0.0.0 in the message's item
  // and leaves (0008,1150) alone.
  EXPECT_TRUE(Has(dump, "(0008,1155) UI [1.1.1]")) << dump;
  EXPECT_TRUE(Has(dump, "(0008,1155) UI [2.2.2]")) << dump;
  EXPECT_FALSE(Has(dump, "[0.0.0]")) << dump;
  // A second edit of the same message leaves two items.
  editor.Edit(message_);
  // Items are matched by position, so the second pass finds both in place; appending again would
  // raise the count to three or more.
  EXPECT_TRUE(Has(Dump(), "(Sequence with explicit length #=2)"));
}

TEST_F(StudyEditor, NewSequenceOfThreeItemsWithANestedSequence) {
  StudyDoc::XmlStudy study;
  Build(study, 1, 1);
  StudyDoc::XmlImage& image = *study.beginSeries()->second->beginImages()->second;
  StudyDoc::ElementPtr references =
      Sequence("00081140", {{{"00081155", "1.1"}}, {{"00081155", "2.2"}}, {{"00081155", "3.3"}}});
  // The third item also holds a sequence of one item.
  SOS::MultiValue& items = references->getMulti();
  // The cast below relies on Sequence() having made each entry with addMultiElement().
  auto third = items.begin() + 2;
  SOS::MultiElementValue& last = static_cast<SOS::MultiElementValue&>(**third);
  SOS::MultiValue& nested = last.addMulti("00081199", {}, -1);
  nested.addMultiElement().addSingle("00081155", {}, -1).set("3.3.1");
  image.addTag(references);
  StudySORStreamEditor editor(study);
  // The message has no (0008,1140), so the editor must create the sequence and its items itself.
  editor.Edit(Message(""));
  EXPECT_EQ(editor.GetStatus(), MC_NORMAL_COMPLETION);
  const std::string dump = Dump();
  // Matches the outer sequence; the nested one holds a single item.
  EXPECT_TRUE(Has(dump, "(Sequence with explicit length #=3)")) << dump;
  // The brackets are part of the search, so "[3.3]" is not satisfied by the nested "[3.3.1]".
  for (const char* uid : {"[1.1]", "[2.2]", "[3.3]", "[3.3.1]"}) EXPECT_TRUE(Has(dump, uid)) << uid << "\n" << dump;
}

}  // namespace
