/*
 * Tests the DICOM tag dictionary and the classes around it: lookup of a tag's description and
 * value representation, the level a tag belongs to, ordered tag values and the shared computed
 * value definition. TagMapper and TagSelector are reached through a shared instance, and repeated
 * calls must return the same object. The static table m_GETable is also walked directly, as a flat
 * array of strings. Expected answers come from literal rows and from the DCMTK tools and pydicom,
 * which are run on a sample file written by the test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "basekit/tags/ComputedValueDefinition.h"
#include "basekit/tags/TagMapper.h"
#include "basekit/tags/TagSelector.h"
#include "basekit/tags/TagValue.h"
#include "platform/testing/TestKit.h"

namespace {

TEST(TagMapper, LooksUpVRsAndDescriptions) {
  TagMapper* mapper = TagMapper::Instance();
  ASSERT_NE(mapper, nullptr);
  EXPECT_EQ(TagMapper::Instance(), mapper);
  EXPECT_EQ(mapper->FindVR(0x00100010), TagMapper::PN);
  EXPECT_EQ(mapper->FindVR(0x00070010), TagMapper::SL);
  // A tag the dictionary does not know answers UN here and a null description below, so callers of
  // FindDescription must be ready for null.
  EXPECT_EQ(mapper->FindVR(0x00090010), TagMapper::UN);
  EXPECT_EQ(mapper->FindVR(0x00081140), TagMapper::SQ);
  // The standard allows OB or OW for Pixel Data; the dictionary holds one value representation a
  // tag and answers OB.
  EXPECT_EQ(mapper->FindVR(0x7FE00010), TagMapper::OB);
  // The text form is group and element in hexadecimal with a comma between them. A lone group or
  // text that is no number gives null.
  EXPECT_STREQ(mapper->FindDescription("0008,0060"), "Modality");
  EXPECT_EQ(mapper->FindDescription("0008"), nullptr);
  EXPECT_EQ(mapper->FindDescription("zz"), nullptr);
  EXPECT_EQ(mapper->FindDescription(0x00090010u), nullptr);
  // Element 0000 of a group holds the group's length, and the dictionary describes it with the
  // same words for groups 0002 and 0028.
  EXPECT_STREQ(mapper->FindDescription(0x00280000u), "Group-Length");
  EXPECT_EQ(mapper->FindVR(0x00020000), TagMapper::UL);
}

// Descriptions are the attributes' names as the standard writes them, word
// for word: retired ones marked " RETIRED", long ones cut at 40 characters.
TEST(TagMapper, DescriptionsAreTheStandardsNames) {
  // The cut at 40 applies to the name before " RETIRED" is added: "Scheduled Study Location AE
  // Title" has 33 characters, so the marked text of 41 stays whole. "Specific Character Set of
  // File-set Descr" is exactly 40 long, the rest of its name being dropped.
  const struct {
    uint32_t tag;
    const char* description;
  } rows[] = {
      {0x00082200, "Transducer Position RETIRED"},
      {0x00041142, "Specific Character Set of File-set Descr"},
      {0x00080001, "Length to End RETIRED"},
      {0x00080060, "Modality"},
      {0x00100010, "Patient's Name"},
      {0x00080090, "Referring Physician's Name"},
      {0x00081048, "Physician(s) of Record"},
      {0x00321021, "Scheduled Study Location AE Title RETIRED"},
      {0x00180040, "Cine Rate"},
      {0x00185000, "Output Power"},
      {0x00181000, "Device Serial Number"},
      {0x00280000, "Group-Length"},
      {0x00020000, "Group-Length"},
      {0x7FE00010, "Pixel Data"},
      {0x60003000, "Overlay Data"},
      {0x00080017, "Acquisition UID"},  // newer than pydicom's names: the keyword in words
  };
  TagMapper* mapper = TagMapper::Instance();
  for (const auto& r : rows) {
    // This check is fatal, so the test stops at the first unknown tag and prints it in
    // hexadecimal.
    ASSERT_NE(mapper->FindDescription(r.tag), nullptr) << std::hex << r.tag;
    EXPECT_STREQ(mapper->FindDescription(r.tag), r.description) << std::hex << r.tag;
  }
  // A row is three strings, the tag in hexadecimal, the description and the number of the value
  // representation, and a null tag ends the table. The limit works out as 40 characters plus the 8
  // of " RETIRED", 48 in all.
  for (const char** row = TagMapper::m_GETable; row[0]; row += 3)
    EXPECT_LE(std::strlen(row[1]), std::strlen("Specific Character Set of File-set Descr RETIRED")) << row[1];
}

// Groups 0007 and 0073 are odd, which in DICOM marks private elements, so no public dictionary can
// confirm these names. The rows here are the reference for both the description and the value
// representation.
TEST(TagMapper, PrivateElementsOfTheSystem) {
  const struct {
    uint32_t tag;
    const char* description;
    TagMapper::eDCMType vr;
  } rows[] = {
      {0x00070002, "Last modified time", TagMapper::DT},
      {0x00070004, "Coefficient server name", TagMapper::LO},
      {0x00070006, "Metaserver name", TagMapper::LO},
      {0x00070008, "Last accessed time", TagMapper::DT},
      {0x0007000A, "Last image inserted time", TagMapper::DT},
      {0x0007000B, "Current study indicator", TagMapper::UL},
      {0x0007000C, "Image id", TagMapper::UL},
      {0x0007000D, "List of users", TagMapper::LO},
      {0x0007000E, "User name who viewed the study", TagMapper::LO},
      {0x0007000F, "File directory", TagMapper::LO},
      {0x00070010, "Pixel maximum value", TagMapper::SL},
      {0x00070011, "Pixel minimum value", TagMapper::SL},
      {0x00070012, "Frame Number", TagMapper::SL},
      {0x00070015, "OD Lut Applicable", TagMapper::LO},
      {0x00070016, "Consolidated Server Version", TagMapper::LO},
      {0x00730010, "Calpeno Private Tag Placeholder", TagMapper::LO},
      {0x00731001, "Sending Hostname", TagMapper::ST},
      {0x00731002, "Sending IP Address", TagMapper::ST},
      {0x00731003, "Sending AE Title", TagMapper::ST},
  };
  TagMapper* mapper = TagMapper::Instance();
  for (const auto& r : rows) {
    EXPECT_STREQ(mapper->FindDescription(r.tag), r.description) << std::hex << r.tag;
    EXPECT_EQ(mapper->FindVR(r.tag), r.vr) << std::hex << r.tag;
  }
}

TEST(TagMapper, TableOrderAndVRCodes) {
  // Ascending, except that group 0073 follows group 0007.
  uint32_t previous = 0;
  size_t count = 0;
  for (const char** row = TagMapper::m_GETable; row[0]; row += 3, ++count) {
    // Group and element are read as one hexadecimal number, so the group is the upper 16 bits.
    const uint32_t tag = static_cast<uint32_t>(std::strtoul(row[0], nullptr, 16));
    if (tag >> 16 == 0x0008 && previous >> 16 == 0x0073) previous = 0x00070000;
    // Rows of group 0073 are neither compared nor remembered, so the first row of group 0008 is
    // measured against the last one of group 0007. A tag listed twice in a row fails, since the
    // order must be strict.
    if (tag >> 16 != 0x0073) {
      EXPECT_GT(tag, previous) << row[0];
      previous = tag;
    }
    // The number must lie within what DCMType2VR knows: both neighbours of the range, -1 and 26,
    // answer 0 below.
    ASSERT_GE(std::atoi(row[2]), 0);
    ASSERT_LE(std::atoi(row[2]), 25);
  }
  EXPECT_GT(count, 1500u);
  // Every row of the table must have reached the lookup map; one lost on loading would make the
  // two counts differ.
  EXPECT_EQ(TagMapper::Instance()->GetTags().current_size(), count);

  EXPECT_EQ(TagMapper::DCMType2VR(26), 0);
  EXPECT_EQ(TagMapper::DCMType2VR(-1), 0);
  // The code packs the two letters with the first in the low byte: 'A' is 0x41 and 'S' is 0x53,
  // which makes 0x5341. On a little-endian machine the letters then lie in memory in reading
  // order.
  EXPECT_EQ(TagMapper::DCMType2VR(TagMapper::AS), 0x5341);
  EXPECT_EQ(TagMapper::DCMType2VR(TagMapper::UN), 0x4E55);
  EXPECT_EQ(TagMapper::DCMType2VR(TagMapper::AE), 0x4541);
  EXPECT_EQ(TagMapper::DCMType2VR(TagMapper::SQ), 0x5153);
}

// A sample of tags written into a real DICOM file: dcmdump gives each the
// same VR as the dictionary, and pydicom the same name.
TEST(TagMapper, AgreesWithDcmdump) {
  // Only the two DCMTK tools decide about skipping. Python with pydicom is not asked for here;
  // without it the test fails at the count of names below.
  if (!TestSupport::Run({"dump2dcm", "--version"}).started || !TestSupport::Run({"dcmdump", "--version"}).started) GTEST_SKIP() << "no DCMTK tools";
  const TestSupport::TempFolder dir;
  const std::string base = dir.path();
  // Thirty data elements, the number both later counts rely on, so removing a line here means
  // lowering them. The stream is a temporary, so the file is complete and closed before dump2dcm
  // opens it.
  std::ofstream(base + "/sample.dump") << "(0008,0005) CS [ISO_IR 100]\n"
                                          "(0008,0020) DA [20241231]\n"
                                          "(0008,0030) TM [230509]\n"
                                          "(0008,0050) SH [A123]\n"
                                          "(0008,0060) CS [CT]\n"
                                          "(0008,0090) PN [Ref^Doc]\n"
                                          "(0008,1030) LO [Head]\n"
                                          "(0010,0010) PN [Doe^John]\n"
                                          "(0010,0020) LO [ID1]\n"
                                          "(0010,0030) DA [19700101]\n"
                                          "(0010,1010) AS [054Y]\n"
                                          "(0010,1030) DS [70.5]\n"
                                          "(0018,0015) CS [HEAD]\n"
                                          "(0018,0050) DS [1.25]\n"
                                          "(0018,1030) LO [Protocol]\n"
                                          "(0020,000d) UI [1.2.3]\n"
                                          "(0020,0013) IS [7]\n"
                                          "(0020,0032) DS [0\\0\\0]\n"
                                          "(0028,0002) US 1\n"
                                          "(0028,0010) US 512\n"
                                          "(0028,0030) DS [0.5\\0.5]\n"
                                          "(0028,1050) DS [40]\n"
                                          "(0032,1060) LO [Procedure]\n"
                                          "(0040,0254) LO [Step]\n"
                                          "(0040,a040) CS [TEXT]\n"
                                          "(0054,0081) US 3\n"
                                          "(0070,0080) CS [LABEL]\n"
                                          "(0088,0140) UI [1.2.4]\n"
                                          "(2050,0020) CS [IDENTITY]\n"
                                          "(300a,0002) SH [Plan]\n";
  TestSupport::Run({"dump2dcm", "-q", base + "/sample.dump", base + "/sample.dcm"});
  // The dump is taken in full as a string, so reading it line by line further down no longer needs
  // the file.
  std::istringstream dump(TestSupport::OutputOf({"dcmdump", "-q", base + "/sample.dcm"}));
  // pydicom's name of each tag of the sample, one "gggg,eeee name" a line.
  std::istringstream names(TestSupport::OutputOf(
      {"/usr/bin/python3", "-c",
       "import sys, pydicom\n"
       "ds = pydicom.dcmread(sys.argv[1])\n"
       "for e in list(ds.file_meta) + list(ds):\n"
       "    print('%04x,%04x %s' % (e.tag.group, e.tag.elem, e.name))\n",
       base + "/sample.dcm"}));
  // Both tools have run by now and their output is held in the two streams, so the sample files
  // are no longer needed.
  std::system(("rm -rf " + base).c_str());
  std::map<std::string, std::string> pydicomNames;
  // A line "0008,0060 Modality" is split into the nine characters of the key and the name from
  // position 10 on. Lines of ten characters or fewer carry no name and are passed over.
  for (std::string line; std::getline(names, line);)
    if (line.size() > 10) pydicomNames[line.substr(0, 9)] = line.substr(10);
  // The names include those of the file header, so there may be more than 30. Stopping here keeps
  // the operator[] below from comparing against empty names it has just created.
  ASSERT_GE(pydicomNames.size(), 30u) << "pydicom named no tag of the sample";
  TagMapper* mapper = TagMapper::Instance();
  std::string line;
  int checked = 0;
  while (std::getline(dump, line)) {
    // Lines that do not begin with a tag, such as the '#' headings of dcmdump, yield fewer than
    // three fields and are skipped. %2c stores two letters without a terminator, so the zeroed
    // third byte ends the string.
    unsigned group, element;
    char vr[3] = {0};
    if (std::sscanf(line.c_str(), "(%4x,%4x) %2c", &group, &element, vr) != 3) continue;
    if (element == 0) continue;  // group lengths are "Group-Length" here
    const uint32_t tag = group << 16 | element;
    ASSERT_NE(mapper->FindDescription(tag), nullptr) << line;
    // For "(0008,0060) CS" the nine characters after the bracket are "0008,0060", the form in
    // which the Python script prints its keys.
    EXPECT_EQ(std::string(mapper->FindDescription(tag)), pydicomNames[line.substr(1, 9)]) << line;
    // Builds the same packed code from the dumped letters: "CS" is 0x43 and 0x53, giving 0x5343.
    EXPECT_EQ(TagMapper::DCMType2VR(mapper->FindVR(tag)), vr[0] | vr[1] << 8) << line;
    ++checked;
  }
  // Without this the test would pass if no line of the dump could be parsed.
  EXPECT_GE(checked, 30);
}

TEST(TagSelector, LevelsOfTags) {
  const TagSelector& selector = TagSelector::instance();
  EXPECT_EQ(&selector, &TagSelector::instance());
  // The group does not settle the level: in group 0008 alone, 0060 belongs to the series, 1110 to
  // the study and 0018 to the image.
  EXPECT_EQ(selector.lookup(0x00080060), TagSelector::SERIES_TAG);
  EXPECT_EQ(selector.lookup(0x00280010), TagSelector::IMAGE_TAG);
  EXPECT_EQ(selector.lookup(0x0020000D), TagSelector::STUDY_TAG);
  EXPECT_EQ(selector.lookup(0x00100010), TagSelector::STUDY_TAG);
  EXPECT_EQ(selector.lookup(0x00081110), TagSelector::STUDY_TAG);
  EXPECT_EQ(selector.lookup(0x00200052), TagSelector::SERIES_TAG);
  EXPECT_EQ(selector.lookup(0x00080018), TagSelector::IMAGE_TAG);
  // Even a number far outside the usual groups gets a level, namely the image level, so lookup has
  // no separate "unknown" answer for it.
  EXPECT_EQ(selector.lookup(0xFFFFFFFFul), TagSelector::IMAGE_TAG);
}

TEST(TagString, KeepsValuesInOrder) {
  TagString value;
  EXPECT_EQ(value.size(), 0);
  // front() of a value without entries gives an empty string, so it may be called without testing
  // size() first.
  EXPECT_STREQ(value.front().c_str(), "");
  value.setValue("a");
  value.setValue("b");
  // Calls through the base class must reach the strings held by TagString, in the order they were
  // set.
  TagValue& base = value;
  EXPECT_EQ(base.size(), 2);
  EXPECT_STREQ(base.front().c_str(), "a");
  std::vector<std::string> all;
  // Dereferencing the iterator gives a pointer-like object, so a second dereference is needed to
  // reach the string.
  for (TagString::const_iterator it = value.begin(); it != value.end(); ++it)
    all.push_back((*it)->c_str());
  EXPECT_EQ(all, (std::vector<std::string>{"a", "b"}));
}

TEST(ComputedValueDefinition, OneDefinitionLoadedOnce) {
  // Four threads may ask for the definitions at the same moment. Each writes only its own vector,
  // and results is not resized while they run, so the captured references stay valid; the joins
  // come before the first read.
  std::vector<std::vector<ComputedValueDefinition*>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&r] { r = ComputedValueDefinition::LoadComputedValueDefinitions(); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_EQ(r.size(), 1u);
    // Equal pointers show that the threads share one definition object; the vectors are separate.
    EXPECT_EQ(r[0], results[0][0]);
  }
  const ComputedValueDefinition& d = *results[0][0];
  EXPECT_STREQ(d.GetPseudoTag().c_str(), "((0xffff0001))");
  EXPECT_STREQ(d.GetModality().c_str(), "CR");
  EXPECT_STREQ(d.GetMenuDescription().c_str(), "Dose (lgM)");
  EXPECT_STREQ(d.GetDescription().c_str(),
               "Doseage measure, usually private tag, lg of the median value of the histogram");
  // A later call must not add a second definition to the list.
  EXPECT_EQ(ComputedValueDefinition::LoadComputedValueDefinitions().size(), 1u);
  const ComputedValueDefinition copy(d);
  EXPECT_STREQ(copy.GetPseudoTag().c_str(), "((0xffff0001))");
  EXPECT_STREQ(ComputedValueDefinition().GetModality().c_str(), "");
}

}  // namespace
