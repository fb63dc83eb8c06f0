// Data sets into the study document: pydicom's samples read up to their
// pixel data and held against dcmdump's reading of the same files, and
// fixtures written by dump2dcm for the filters, the private blocks, the
// value forms and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "basekit/iostreams/InputZMemStream.h"
#include "dicomkit/Study/ParseTags.h"
#include "dicomkit/tests/DicomTestSupport.h"
#include "platform/testing/LogCapture.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "xml/Base/XmlStringConversion.h"

using namespace DicomTest;

namespace {

// The elements of a converted study by key: the study's, its one series'
// and that series' one image's.
std::map<std::string, const SOS::Element*> AllTags(const StudyDoc::XmlStudy& study) {
  // The map holds pointers into the study, so the study must outlive it. The levels are read from
  // the top down, so a key found on two levels ends up with the deeper element.
  std::map<std::string, const SOS::Element*> tags;
  for (auto it = study.const_tags().beginNoSort(); it != study.const_tags().endNoSort(); ++it)
    tags[(*it)->key().c_str()] = *it;
  // A study whose conversion stopped early can hold study-level elements and no series.
  // beginSeries() must not be dereferenced then, and the same goes for beginImages() on a series
  // without images.
  if (study.numberOfSeries() == 0) return tags;
  const StudyDoc::XmlSeries& series = *study.beginSeries()->second;
  for (auto it = series.tags().beginNoSort(); it != series.tags().endNoSort(); ++it)
    tags[(*it)->key().c_str()] = *it;
  if (series.numberOfImages() == 0) return tags;
  const StudyDoc::XmlImage& image = *series.beginImages()->second;
  for (auto it = image.tags().beginNoSort(); it != image.tags().endNoSort(); ++it) tags[(*it)->key().c_str()] = *it;
  return tags;
}

// A single value's text, or the values of a list joined by '\'.
std::string Text(const SOS::Element& element) {
  // The marker keeps an element without a value apart from one whose value is the empty string.
  if (!element.hasValue()) return "<none>";
  if (element.value().type() == SOS::ValueBase::SINGLE) return element.getSingle().value().c_str();
  std::string joined;
  const SOS::MultiValue& values = element.getMulti();
  for (auto it = values.begin(); it != values.end(); ++it) {
    // The separator goes in front of each value but the first, so an empty first value still
    // shows: "" and "DERIVED" give "\DERIVED".
    if (it != values.begin()) joined += "\\";
    joined += (*it)->valueAsString().c_str();
  }
  return joined;
}

// A missing Encode attribute comes back as "", which the tests read as plain text.
std::string Encoding(const SOS::Element& element) {
  bool found = false;
  const ACE_CString& value = element.getAttributeValue("Encode", found);
  return found ? value.c_str() : "";
}

// Undoes only the Base64 step and needs a single-valued element. A "base64z" value is still
// deflated afterwards.
std::string Decoded(const SOS::Element& element) {
  XmlCharBuffer bytes;
  unsigned length = 0;
  ConvertXmlStringToBin(element.getSingle().value(), bytes, length);
  // The length is passed on because binary values can contain zero bytes, at which a C string
  // would end.
  return std::string(reinterpret_cast<const char*>(bytes.get()), length);
}

// Repeat("7", 3) gives "7\7\7". With an empty separator it builds the expected bytes of binary
// values, and a count of 0 gives an empty string.
std::string Repeat(const std::string& value, int count, const char* separator = "\\") {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? separator : "") + value;
  return out;
}

// A started library with an application, and DICOM files made by dump2dcm.
class StudyConversion : public ::testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body, so the tests can use library_ and
  // application_ unchecked.
  void SetUp() override {
    library_ = dicomkit::instance();
    ASSERT_NE(library_, nullptr);
    application_ = library_->RegisterAETitle("CONVERTER", false);
    ASSERT_GT(application_, 0);
  }

  // The header every fixture shares, then `body` (dcmdump's notation).
  std::string Make(const std::string& body, const std::vector<std::string>& options = {},
                   bool withImageUid = true, bool withSopClass = true) {
    // The two flags leave out the UIDs whose absence the failure tests are about. The study and
    // series UIDs are the same in each file made here, so two files converted into one study meet
    // in the same series.
    std::ostringstream dump;
    if (withSopClass) dump << "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.7]\n";
    if (withImageUid) dump << "(0008,0018) UI [1.2.3.4.5.6]\n";
    dump << "(0010,0010) PN [Doe^Jane]\n(0020,000d) UI [1.2.3.4]\n(0020,000e) UI [1.2.3.4.5]\n" << body;
    // The counter gives each call its own file name, so a test can make several files without
    // overwriting the first.
    const std::string name = folder_.path() + "/f" + std::to_string(++files_);
    // The temporary stream is closed at the end of this statement, which puts the text on disk
    // before dump2dcm reads it.
    std::ofstream(name + ".dump") << dump.str();
    // The line limit is raised because some tests write values of 5000 characters and more on one
    // line, beyond dump2dcm's default.
    std::vector<std::string> argv = {"dump2dcm", "-q", "+l", "100000"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(name + ".dump");
    argv.push_back(name + ".dcm");
    const ProgramResult made = RunProgram(argv);
    // An EXPECT is used because gtest's ASSERT macros work only in functions returning void. After
    // a failure the path is still returned, and the conversion that follows fails as well.
    EXPECT_TRUE(made.exitCode == 0 && Exists(name + ".dcm")) << made.output << dump.str();
    return name + ".dcm";
  }

  // Gives only success or failure: the tests see 0 or -1 here. ConvertMessage is the way to the
  // toolkit's own code for the reason.
  int Convert(const std::string& path, StudyDoc::XmlStudy& study) {
    return dicomkit::ConvertDcmFileToStudy(path.c_str(), application_, study);
  }

  // Reads a file into a file object and converts it directly, for the result code.
  int ConvertMessage(const std::string& path, StudyDoc::XmlStudy& study) {
    // The file object belongs to this function: it is created, read, converted and freed here, and
    // the tests look at the study after it is gone.
    int file = -1;
    EXPECT_EQ(MC_Create_Empty_File(&file, path.c_str()), MC_NORMAL_COMPLETION);
    // The last tag read is the one just below the pixel data (7fe0,0010), so pixel data is not
    // loaded.
    EXPECT_EQ(MC_Open_File_Upto_Tag(application_, file, 0x7FE0000F), MC_NORMAL_COMPLETION);
    const int result = dicomkit::ConvertDcmMsgToStudy(file, study);
    MC_Free_File(&file);
    return result;
  }

  ToolkitReset reset_;
  // gtest builds a new object for each test, so the folder and the file counter start afresh every
  // time.
  TestSupport::TempFolder folder_{"conversion"};
  dicomkit* library_ = nullptr;
  // Stays -1 until SetUp has registered the application; valid ids are above 0.
  int application_ = -1;
  int files_ = 0;
};

// ---- against dcmdump ----

struct DumpLine {
  // The key is eight lower-case hex digits without a comma, as in the study's own keys, so the two
  // can be compared as strings. Several values stay joined by '\', as Text() joins them.
  std::string key, vr, text;
};

// The top-level attributes that dcmdump shows with a text or integer value.
std::vector<DumpLine> DcmdumpValues(const std::string& path) {
  // "-Un" prints UIDs as numbers instead of names and "+L" prints long values in full. Without
  // them the text would differ from the stored values.
  const ProgramResult dump = RunProgram({"dcmdump", "-q", "-Un", "+L", path});
  EXPECT_EQ(dump.exitCode, 0) << path;
  // The anchor at the start of the line keeps out elements inside sequence items, which dcmdump
  // indents. A line "(0010,0010) PN [Doe^Jane] #" yields the key 00100010, the VR PN and the text
  // Doe^Jane.
  static const std::regex text(R"(^\(([0-9a-f]{4}),([0-9a-f]{4})\) (\w\w) \[(.*)\] +#)");
  // Integers are printed without brackets and need a pattern of their own. Floating-point values
  // match neither pattern and are not compared.
  static const std::regex integer(R"(^\(([0-9a-f]{4}),([0-9a-f]{4})\) (US|SS|UL|SL) ([-0-9\\]+) +#)");
  std::vector<DumpLine> lines;
  std::istringstream in(dump.output);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    // The second pattern is tried only when the first fails, and both number their groups alike,
    // so m can be read the same way whichever matched.
    if (std::regex_search(line, m, text) || std::regex_search(line, m, integer))
      lines.push_back({m[1].str() + m[2].str(), m[3].str(), m[4].str()});
  }
  return lines;
}

TEST_F(StudyConversion, PydicomSamplesHoldWhatDcmdumpReads) {
  const char* samples[] = {"CT_small.dcm",     "MR_small.dcm", "MR_small_bigendian.dcm",  "MR_small_implicit.dcm",
                           "image_dfl.dcm",    "rtplan.dcm",   "SC_rgb_rle.dcm",          "JPEG2000.dcm",
                           "waveform_ecg.dcm", "reportsi.dcm", "ExplVR_LitEndNoMeta.dcm", "ExplVR_BigEndNoMeta.dcm"};
  for (const char* name : samples) {
    SCOPED_TRACE(name);
    StudyDoc::XmlStudy study;
    ASSERT_EQ(Convert(Sample(name), study), 0);
    ASSERT_EQ(study.numberOfSeries(), 1);
    const auto tags = AllTags(study);
    int compared = 0;
    for (const DumpLine& line : DcmdumpValues(Sample(name))) {
      const unsigned group = std::stoul(line.key.substr(0, 4), nullptr, 16);
      // Skipped are the file meta group, private (odd) groups, pixel data with what follows it,
      // and group lengths. Comparing keys as strings gives tag order because they have equal
      // length and one letter case.
      if (group == 0x0002 || group % 2 == 1 || line.key >= "7fe00010" || line.key.substr(4) == "0000") continue;
      auto found = tags.find(line.key);
      ASSERT_NE(found, tags.end()) << line.key;
      // Separators number one less than values. With a limit of 50, a list of 50 has 49 separators
      // and is compared as text, while 51 values have 50 and are skipped.
      if (std::count(line.text.begin(), line.text.end(), '\\') >= ParseTags::kMaximumNumbersAsText &&
          (line.vr == "US" || line.vr == "SS" || line.vr == "UL" || line.vr == "SL"))
        continue;  // stored as Base64, checked below
      EXPECT_EQ(Text(*found->second), line.text) << line.key;
      ++compared;
    }
    // Guards against an empty comparison: if the patterns stopped matching dcmdump's output, the
    // loop above would pass without checking anything.
    EXPECT_GT(compared, 10);
    // The other direction: the study must not hold elements that the conversion is meant to leave
    // out.
    for (const auto& tag : tags) {
      EXPECT_NE(tag.first.substr(0, 4), "0002") << tag.first;
      EXPECT_NE(tag.first.substr(4), "0000") << tag.first;
      EXPECT_LT(tag.first, "7fe00010");
    }
    // Levels by the tag selector.
    EXPECT_TRUE(study.findTagElement(0x0020000D)) << "study UID at study level";
    // AllTags merges the levels, so only a lookup on the series itself shows where the element was
    // put.
    EXPECT_TRUE(study.beginSeries()->second->findTagElement(0x0020000E)) << "series UID at series level";
  }
}

TEST_F(StudyConversion, SequencesBecomeOneElementListPerItem) {
  StudyDoc::XmlStudy study;
  ASSERT_EQ(Convert(Sample("rtplan.dcm"), study), 0);
  const auto tags = AllTags(study);
  // dcmdump: (300a,00b0) BeamSequence with one item holding a BeamName and a control point sequence of two.
  auto beams = tags.find("300a00b0");
  ASSERT_NE(beams, tags.end());
  const SOS::MultiValue& items = beams->second->getMulti();
  ASSERT_EQ(items.size(), 1);
  // The cast is unchecked. It holds because the values of a sequence element are its items, each a
  // list of elements.
  const auto& first = static_cast<const SOS::MultiElementValue&>(**items.begin());
  EXPECT_EQ(first.getElement("300a00c2").getSingle().value(), "Field 1");
  // A sequence inside an item is again an element with one value per item.
  const SOS::Element& points = first.getElement("300a0111");
  EXPECT_EQ(points.getMulti().size(), 2);
}

TEST_F(StudyConversion, MessagesBuiltInMemoryConvertLikeFiles) {
  DICOM::MessageClose message;
  ASSERT_EQ(MC_Open_Empty_Message(&message.Id()), MC_NORMAL_COMPLETION);
  const int id = message.Id();
  const std::pair<unsigned long, const char*> values[] = {{0x00080016, "1.2.840.10008.5.1.4.1.1.7"},
                                                          {0x00080018, "1.2.3.4.5.6"},
                                                          {0x0020000D, "1.2.3.4"},
                                                          {0x0020000E, "1.2.3.4.5"},
                                                          {0x00100010, "Doe^Jane"}};
  for (const auto& value : values)
    ASSERT_EQ(MC_Set_Value_From_String(id, value.first, value.second), MC_NORMAL_COMPLETION);
  // Two items with different UIDs, so the checks below can tell a lost, repeated or swapped item
  // from a correct result.
  for (const char* uid : {"7.7.1", "7.7.2"}) {
    int item = -1;
    ASSERT_EQ(MC_Open_Item(&item, ""), MC_NORMAL_COMPLETION);
    ASSERT_EQ(MC_Set_Value_From_String(item, 0x00081155, uid), MC_NORMAL_COMPLETION);
    // The fifth character is the last digit of the UID. The first item sets the attribute's value
    // and the second is appended to it.
    const bool first = uid[4] == '1';
    ASSERT_EQ(first ? MC_Set_Value_From_Int(id, 0x00081140, item) : MC_Set_Next_Value_From_Int(id, 0x00081140, item),
              MC_NORMAL_COMPLETION);
    MC_Free_Item(&item);  // the message holds a copy
  }
  StudyDoc::XmlStudy study;
  ASSERT_EQ(dicomkit::ConvertDcmMsgToStudy(id, study), MC_NORMAL_COMPLETION);
  const auto found = AllTags(study);
  EXPECT_EQ(Text(*found.at("00100010")), "Doe^Jane");
  const SOS::MultiValue& items = found.at("00081140")->getMulti();
  ASSERT_EQ(items.size(), 2);
  // Looking at the second item shows that appended items are reached too, and in their order.
  const auto& second = static_cast<const SOS::MultiElementValue&>(**(items.begin() + 1));
  EXPECT_EQ(second.getElement("00081155").getSingle().value(), "7.7.2");
}

// ---- fixtures ----

// The refusal names the missing attribute and the file, not only the
// toolkit's "Attribute has no value yet".
TEST_F(StudyConversion, WithoutSopClassNothingIsAdded) {
  const std::string file = Make("(0008,0060) CS [OT]\n", {}, true, false);
  TestSupport::LogCapture log;
  StudyDoc::XmlStudy study;
  // The SOP class is checked before anything is added, so the study stays empty. A missing image
  // UID, in the next test, leaves elements behind.
  EXPECT_EQ(ConvertMessage(file, study), MC_EMPTY_VALUE);
  EXPECT_EQ(study.numberOfTags(), 0);
  EXPECT_EQ(study.numberOfSeries(), 0);
  EXPECT_TRUE(log.Contains("has no usable SOP Class UID (0008,0016)")) << log.Text();
  StudyDoc::XmlStudy again;
  EXPECT_EQ(Convert(file, again), -1);
  EXPECT_TRUE(log.Contains("file " + file + " was not converted to a study")) << log.Text();
}

TEST_F(StudyConversion, WithoutImageUidStudyTagsStayAndFailureIsReported) {
  TestSupport::LogCapture log;
  const std::string file = Make("(0008,0060) CS [OT]\n", {}, false);
  StudyDoc::XmlStudy study;
  // The image UID is missed only after the study-level elements have been added. A caller must
  // therefore not take a study for unchanged when the conversion fails.
  EXPECT_EQ(ConvertMessage(file, study), MC_CALLBACK_CANNOT_COMPLY);
  EXPECT_TRUE(study.findTagElement(0x00100010)) << "study-level elements stay";
  EXPECT_EQ(study.numberOfSeries(), 0);
  EXPECT_NE(log.Text().find("Missing Image UID tag 0008:0018"), std::string::npos);
  StudyDoc::XmlStudy again;
  EXPECT_EQ(Convert(file, again), -1);
}

TEST_F(StudyConversion, AnExistingSeriesIsLeftAsItWas) {
  StudyDoc::XmlStudy study;
  ASSERT_EQ(Convert(Make("(0008,0060) CS [OT]\n"), study), 0);
  // Carries the same study and series UIDs as the first file, with another modality and an
  // instance number to reveal a partial overwrite.
  const std::string second = Make("(0008,0060) CS [CT]\n(0020,0013) IS [2]\n");
  // A series already in the study is refused as a whole: its image count stays at 1 and its
  // modality stays OT.
  EXPECT_EQ(ConvertMessage(second, study), MC_CALLBACK_CANNOT_COMPLY);
  ASSERT_EQ(study.numberOfSeries(), 1);
  const StudyDoc::XmlSeries& series = *study.beginSeries()->second;
  EXPECT_EQ(series.numberOfImages(), 1);
  EXPECT_EQ(Text(*series.findTagElement(0x00080060)), "OT");
}

TEST_F(StudyConversion, GroupLengthsNeverAppear) {
  StudyDoc::XmlStudy study;
  // "+g" makes dump2dcm write group lengths, which the conversion then has to drop.
  ASSERT_EQ(Convert(Make("(0008,0060) CS [OT]\n", {"+g"}), study), 0);
  const std::string check = Make("(0008,0060) CS [OT]\n", {"+g"});
  // Proves that a file made with these options does contain a group length; otherwise the loop
  // below would prove nothing.
  EXPECT_NE(RunProgram({"dcmdump", "-q", check}).output.find("(0008,0000)"), std::string::npos) << "fixture";
  for (const auto& tag : AllTags(study)) EXPECT_NE(tag.first.substr(4), "0000") << tag.first;
}

TEST_F(StudyConversion, TagFilterDropsByEntryAndKeepsListedSopClasses) {
  // Entry i pairs tags[i] with classes[i]. A tag given twice collects two SOP classes, and a null
  // class stands for an empty list.
  const unsigned long tags[] = {0x00081030, 0x00080060, 0x00080060};
  const char* const classes[] = {nullptr, "1.2.840.10008.5.1.4.1.1.2", "1.2.840.10008.5.1.4.1.1.7"};
  library_->InitTagFilter(tags, classes, 3);
  const unsigned long other[] = {0x00080070};
  const char* const otherClasses[] = {"1.2.840.10008.5.1.4.1.1.2"};
  // A second call adds to the filter instead of replacing it: the checks below need the entries of
  // both calls.
  library_->InitTagFilter(other, otherClasses, 1);
  StudyDoc::XmlStudy study;
  ASSERT_EQ(Convert(Make("(0008,0060) CS [OT]\n(0008,0070) LO [Maker]\n(0008,1030) LO [Head]\n"), study), 0);
  const auto found = AllTags(study);
  EXPECT_FALSE(found.count("00081030")) << "an empty list drops the tag for every SOP class";
  EXPECT_TRUE(found.count("00080060")) << "the message's SOP class is listed";
  EXPECT_FALSE(found.count("00080070")) << "only another SOP class is listed";
  EXPECT_TRUE(found.count("00100010")) << "no entry";
}

TEST_F(StudyConversion, PrivateBlocksFollowTheirCreators) {
  // A creator at (gggg,00xx) reserves the elements (gggg,xx00) to (gggg,xxff). So (2001,0010) owns
  // (2001,1001), and (2001,0011) owns (2001,1101). The accepted creator is written here in lower
  // case with more text behind it.
  const std::string body =
      "(0019,0010) LO [ACME 1.1]\n(0019,1001) LO [acme]\n"
      "(2001,0010) LO [tolvane imaging something]\n(2001,0011) LO [OTHER MAKER]\n"
      "(2001,1001) LO [kept]\n(2001,1002) SH [kept too]\n(2001,1101) LO [dropped]\n"
      "(2003,1001) LO [block 10 of another group]\n"
      "(2005,0010) LO [TOLVANE IMAGING x]\n(2005,1001) LO [wrong creator for 2005]\n";
  StudyDoc::XmlStudy study;
  ASSERT_EQ(Convert(Make(body), study), 0);
  const auto found = AllTags(study);
  // A creator element shares the fate of its block. A creator accepted in group 2001 does not
  // count in group 2005, and (2003,1001) has no creator in its own group.
  const struct {
    const char* key;
    bool kept;
  } cases[] = {{"00190010", false}, {"00191001", false}, {"20010010", true},  {"20010011", false},
               {"20011001", true},  {"20011002", true},  {"20011101", false}, {"20031001", false},
               {"20050010", false}, {"20051001", false}};
  for (const auto& c : cases) EXPECT_EQ(found.count(c.key) == 1, c.kept) << c.key;
  EXPECT_EQ(Text(*found.at("20011001")), "kept");
}

TEST_F(StudyConversion, OwnPrivateBlockGetsItsValueRepresentations) {
  // Implicit VR: the private elements arrive without a VR of their own.
  const std::string file =
      Make("(0073,0010) LO [CALPENO]\n(0073,1001) ST [host-a]\n(0073,1006) LO [1.2.840.10008.1.2.1]\n", {"+ti"});
  StudyDoc::XmlStudy study;
  ASSERT_EQ(Convert(file, study), 0);
  const auto found = AllTags(study);
  // Stops the test before at() would throw on a missing key.
  ASSERT_TRUE(found.count("00731001"));
  // Readable text, not encoded bytes, shows that the element got a text VR although the file gives
  // none.
  EXPECT_EQ(Text(*found.at("00731001")), "host-a");
  EXPECT_EQ(Text(*found.at("00731006")), "1.2.840.10008.1.2.1");
}

TEST_F(StudyConversion, RgbImagesDropPaletteDescriptors) {
  // One descriptor and four data elements; only the data elements depend on the photometric
  // interpretation.
  const std::string palette =
      "(0028,1101) US 256\\0\\16\n(0028,1201) OW 0000\\ffff\n(0028,1202) OW 0000\\ffff\n"
      "(0028,1203) OW 0000\\ffff\n(0028,1204) OW 0000\\ffff\n";
  for (const std::string photometric : {"RGB", "PALETTE COLOR"}) {
    SCOPED_TRACE(photometric);
    StudyDoc::XmlStudy study;
    ASSERT_EQ(Convert(Make("(0028,0004) CS [" + photometric + "]\n" + palette), study), 0);
    const auto found = AllTags(study);
    EXPECT_TRUE(found.count("00281101"));
    // With RGB the four data elements must be gone, with PALETTE COLOR each must be present. The
    // descriptor (0028,1101) stays in both cases.
    for (const char* key : {"00281201", "00281202", "00281203", "00281204"})
      EXPECT_EQ(found.count(key), photometric == "RGB" ? 0u : 1u) << key;
  }
}

TEST_F(StudyConversion, ValueFormsByVrAndCount) {
  const std::string longText(5000, 'x');
  const std::string longSecond(6000, 'y');
  std::string overlay512, overlay514;
  // 256 words of two bytes make 512 bytes, the largest overlay kept undeflated. One more word
  // gives 514 and crosses the limit.
  for (int i = 0; i < 256; ++i) overlay512 += (i ? "\\" : "") + std::string("0102");
  overlay514 = overlay512 + "\\0102";
  // Each line below stands for one value form: null values, number lists of 50 and of 51, long
  // texts, floating-point numbers, and overlay data on both sides of its limit.
  const std::string body = "(0008,0008) CS [\\DERIVED]\n"
                           "(0008,1030) LO []\n"
                           "(0018,1310) US " + Repeat("7", 50) + "\n"
                           "(0028,1101) US " + Repeat("513", 51) + "\n"
                           "(0020,4000) LT [" + longText + "]\n"
                           "(0008,1090) LO [short\\" + longSecond + "\\end]\n"
                           "(0018,9089) FD 0.5\\1.25\n"
                           "(0018,1151) IS [100]\n"
                           "(6000,3000) OW " + overlay514 + "\n"
                           "(6002,3000) OW " + overlay512 + "\n";
  StudyDoc::XmlStudy study;
  ASSERT_EQ(Convert(Make(body), study), 0);
  const auto found = AllTags(study);
  EXPECT_EQ(Text(*found.at("00080008")), "\\DERIVED") << "a null first value among several stays as \"\"";
  EXPECT_EQ(found.at("00080008")->getMulti().size(), 2);
  EXPECT_FALSE(found.count("00081030")) << "a single null value is not added";
  EXPECT_EQ(found.at("00181310")->getMulti().size(), 50);
  // Fifty numbers are still a list of plain values, so no encoding is marked.
  EXPECT_EQ(Encoding(*found.at("00181310")), "");
  // 51 values: 102 bytes of little-endian 513s.
  EXPECT_EQ(Encoding(*found.at("00281101")), "base64");
  // 513 is 2 * 256 + 1, so its low byte 01 comes first, then 02.
  EXPECT_EQ(Decoded(*found.at("00281101")), Repeat(std::string("\x01\x02", 2), 51, ""));
  EXPECT_EQ(Text(*found.at("00204000")), longText);
  // A value of 6000 characters between two short ones: a buffer that has to grow for it must
  // neither repeat nor lose a neighbour.
  EXPECT_EQ(Text(*found.at("00081090")), "short\\" + longSecond + "\\end") << "no value twice";
  EXPECT_EQ(Text(*found.at("00189089")), "0.5\\1.25");
  // Overlay data: plain up to 512 bytes, deflated above.
  EXPECT_EQ(Encoding(*found.at("60023000")), "base64");
  // The word 0102 is stored with its low byte first, as 02 01.
  EXPECT_EQ(Decoded(*found.at("60023000")), Repeat(std::string("\x02\x01", 2), 256, ""));
  // The test stops here on another encoding, since the bytes could not be inflated.
  ASSERT_EQ(Encoding(*found.at("60003000")), "base64z");
  const std::string deflated = Decoded(*found.at("60003000"));
  InputZMemStream in(deflated.data(), deflated.size());
  // The string gets its full size first because ReadBytes writes straight into it.
  std::string inflated(514, '\0');
  EXPECT_EQ(in.ReadBytes(&inflated[0], 514), 514u);
  EXPECT_EQ(inflated, Repeat(std::string("\x02\x01", 2), 257, ""));
}

TEST_F(StudyConversion, BinaryValuesAboveTheCapAreLeftOut) {
  const std::string large = folder_.path() + "/large.bin";
  const std::string small = folder_.path() + "/small.bin";
  // Two bytes above the cap: the smallest excess that keeps the length's parity, as DICOM values
  // have even length.
  std::ofstream(large, std::ios::binary) << std::string(ParseTags::kMaximumBinaryValueBytes + 2, '\x5a');
  std::ofstream(small, std::ios::binary) << std::string(1 << 20, '\x5a');
  StudyDoc::XmlStudy study;
  // "=" makes dump2dcm take the value from a file, which keeps megabytes out of the dump text. The
  // result must be 0, as leaving out a value that is too large is not a failure.
  ASSERT_EQ(Convert(Make("(0042,0011) OB =" + large + "\n(0088,0200) SQ (Sequence with explicit length #=1)\n"
                         "(fffe,e000) na (Item with explicit length #=1)\n(0028,7fe0) OB =" + small + "\n"
                         "(fffe,e00d) na (ItemDelimitationItem for re-encoding)\n"
                         "(fffe,e0dd) na (SequenceDelimitationItem for re-encoding)\n"
                         "(0070,0001) LO [after]\n"),
                    study),
            0);
  const auto found = AllTags(study);
  EXPECT_FALSE(found.count("00420011")) << "above the cap";
  EXPECT_EQ(Text(*found.at("00700001")), "after") << "the attributes after it are converted";
  const SOS::MultiValue& items = found.at("00880200")->getMulti();
  ASSERT_EQ(items.size(), 1);
  const SOS::Element& icon = static_cast<const SOS::MultiElementValue&>(**items.begin()).getElement("00287fe0");
  // A value of 1,048,576 bytes inside a sequence item is below the cap and arrives whole.
  EXPECT_EQ(Decoded(icon).size(), 1u << 20);
}

TEST_F(StudyConversion, FileObjectIsReleasedAfterEachConversion) {
  const std::string file = Make("(0008,0060) CS [OT]\n");
  int before = -1;
  // Opened only for its id, which marks the lower end of the range that the conversions use.
  ASSERT_EQ(MC_Create_Empty_File(&before, file.c_str()), MC_NORMAL_COMPLETION);
  for (int i = 0; i < 3; ++i) {
    // A new study each time, since a series that is already present would be refused.
    StudyDoc::XmlStudy study;
    ASSERT_EQ(Convert(file, study), 0);
  }
  int after = -1;
  ASSERT_EQ(MC_Create_Empty_File(&after, file.c_str()), MC_NORMAL_COMPLETION);
  // Ids come from one counter: the three conversions used three; none is left.
  for (int id = before + 1; id < after; ++id) {
    MC_VR vr;
    int values;
    // A released id is no longer known to the toolkit. Any other result means that a conversion
    // kept its file object.
    EXPECT_EQ(MC_Get_Attribute_Info(id, 0x00080060, &vr, &values), MC_INVALID_MESSAGE_ID) << id;
  }
  MC_Free_File(&before);
  MC_Free_File(&after);
}

TEST_F(StudyConversion, DeeplyNestedFilesAreRefused) {
  std::string open, close;
  for (int i = 0; i < 200; ++i) {
    open += "(0040,0275) SQ (Sequence with undefined length #=1)\n(fffe,e000) na (Item with undefined length #=1)\n";
    // The closing lines are the same at each level, so they can be appended in the order of
    // opening.
    close += "(fffe,e00d) na (ItemDelimitationItem)\n(fffe,e0dd) na (SequenceDelimitationItem)\n";
  }
  StudyDoc::XmlStudy study;
  // "-e" writes undefined lengths, so the 200 levels are marked by delimiters alone. The file is
  // well formed and is refused for its depth.
  EXPECT_EQ(Convert(Make(open + close, {"-e"}), study), -1);
  StudyDoc::XmlStudy shallow;
  // Each level adds the same amount of text, so a twentieth of both strings is exactly 10 complete
  // levels. Their success shows that nesting as such is accepted.
  EXPECT_EQ(Convert(Make(open.substr(0, open.size() / 20) + close.substr(0, close.size() / 20), {"-e"}), shallow), 0);
}

}  // namespace
