// The in-memory study document writer: documents it writes read back (by the
// reader) as the merged input, image by image.
#include "vexelon/StudyDoc/XmlStudyDocWriter.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "basekit/iostreams/InputZMemStream.h"
#include "basekit/iostreams/OutputZMemStream.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/TestKit.h"
#include "vexelon/StudyDoc/StudyBuilder.h"
#include "vexelon/tests/StudyDoc/StudyDocTestSupport.h"

namespace {

using namespace StudyDoc;
using XmlStudyDoc::XmlStudyDocWriter;

// Entity names are built as this UID plus a suffix, so it has to match the names of the sample
// files.
const char* const UID = "1.2.840.99";

// The order counts, because tests address the entities by index: 0 root, 1 study, 2 images, 3
// update. The writer hands its own out with update before images.
XmlZEntities Fixture() {
  XmlZEntities entities;
  const std::string dir = std::string(CALPENO_TEST_DATA_DIR) + "/studydoc/";
  for (const char* suffix : {".xml", "_Study.xml", "_Images.xml", "_Update.xml"}) {
    const std::string name = std::string(UID) + suffix;
    const std::string bytes = TestSupport::ReadFile(dir + name + ".z");
    entities.push_back(XmlZEntity::Copy(name.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size())));
  }
  return entities;
}

std::string Inflate(const XmlZEntity& entity) {
  // A zero-length entity has no length prefix to read, so it counts as empty text without opening
  // a stream.
  if (entity.length == 0) return std::string();
  InputZMemStream in(entity.data, entity.length);
  std::string text(in.Size(), '\0');
  if (!text.empty()) in.ReadBytes(&text[0], text.size());
  return text;
}

// The entities handed out, owned by the test.
struct Output {
  std::vector<std::unique_ptr<XmlZEntity>> owned;
  XmlZEntities entities;
  // GetXmlZEntities returns a heap-allocated list of raw pointers. The local pointer frees the
  // list, owned frees the entities, and entities holds them by value, the form StudyBuilder::Build
  // takes.
  explicit Output(const XmlStudyDocWriter& writer) {
    std::unique_ptr<std::vector<XmlZEntity*>> list(writer.GetXmlZEntities());
    for (XmlZEntity* entity : *list) {
      owned.emplace_back(entity);
      entities.push_back(*entity);
    }
  }
};

using StudyDocTest::Single;

// An incoming study of this study UID.
struct Incoming : StudyDocTest::Incoming {
  explicit Incoming(const char* seriesUid, const char* patientId = "P1")
      : StudyDocTest::Incoming(UID, seriesUid, patientId) {}
};

// Key → value text of the effective tags, plus the kind of value.
std::map<std::string, std::string> Effective(const XmlImage& image) {
  // Being a map, the result ignores the order of tags, so a tag may come from the template or from
  // the delta without a difference. Tags without a value are left out, and attributes are not
  // compared.
  std::map<std::string, std::string> tags;
  for (const_tagIterator it = image.beginTags(), end = image.endTags(); it != end; ++it) {
    if (!it->hasValue()) continue;
    // The type number in front keeps a single value and a multi-value with equal text from
    // comparing as the same.
    std::string text = std::to_string(it->value().type()) + ":" + it->value().valueAsString().c_str();
    if (isSequenceValue(it->value())) {
      // Only the first item of a sequence is spelled out, which is enough for the one-item
      // sequences built in these tests.
      const auto& item = static_cast<const SOS::MultiElementValue&>(**it->getMulti().begin());
      for (auto child = item.begin(); child != item.end(); ++child)
        text += std::string("|") + (*child)->key().c_str() + "=" + (*child)->value().valueAsString().c_str();
    }
    tags[it->key().c_str()] = text;
  }
  return tags;
}

// The builder fills the study it was given by reference. The result rests on the entities alone,
// so a check on it cannot be satisfied by state still held in the writer.
XmlStudy ReadBack(const XmlZEntities& entities) {
  XmlStudy study;
  StudyBuilder builder(study);
  builder.Build(entities);
  return study;
}

TEST(XmlStudyDocWriter, CarriesAStoredDocumentThrough) {
  TestSupport::LogCapture quiet;
  const XmlZEntities input = Fixture();
  XmlStudyDocWriter writer(&input, UID, false);
  EXPECT_FALSE(writer.isNew());
  EXPECT_TRUE(writer.hasSeries("1.2.840.99.1"));
  Output out(writer);
  ASSERT_EQ(out.entities.size(), 4u);
  const char* order[] = {".xml", "_Study.xml", "_Update.xml", "_Images.xml"};
  // Maps output positions to Fixture() positions: output 2 is _Update.xml, which is input 3, and
  // output 3 is _Images.xml, input 2.
  const int inputIndex[] = {0, 1, 3, 2};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out.entities[i].name, (std::string(UID) + order[i]).c_str());
    // Texts are compared after inflating, since equal text may be compressed to different bytes.
    EXPECT_EQ(Inflate(out.entities[i]), Inflate(input[inputIndex[i]])) << order[i];
  }
}

TEST(XmlStudyDocWriter, MergedImagesReadBackAsTheirInput) {
  TestSupport::LogCapture quiet;
  const XmlZEntities input = Fixture();
  XmlStudyDocWriter writer(&input, UID, false);
  Incoming incoming("1.2.840.99.7");
  // One value on each side of the size limit for template elements: 95 characters still go in, 96
  // do not.
  const std::string long96(96, 'x'), long95(95, 'y');
  std::map<std::string, std::string> common = {{"00080016", "1.2.840.10008.5.1.4.1.1.2"},
                                               {"00280010", "512"},
                                               {"00181030", long96},
                                               {"00181031", long95},
                                               {"00200013", "1"}};
  XmlImage& first = incoming.image("1.2.840.99.7.1", common);
  common["00200013"] = "2";
  // The first image puts this tag into the template, so the second image's delta has to take it
  // away again for the read-back to match.
  common.erase("00280010");  // absent from the second image
  XmlImage& second = incoming.image("1.2.840.99.7.2", common);
  // A sequence and a multi-value on the second image.
  ElementPtr sequence(new SOS::Element(ACE_CString("00400275")));
  // Builds a sequence of one item that holds one tag; Effective adds that child to the text it
  // compares.
  sequence->addMulti().addMultiElement().addSingle("00401001", SOS::AttributeList(), -1).set("RP7");
  second.addTag(sequence);
  ElementPtr window(new SOS::Element(ACE_CString("00281050")));
  // Two plain values, 40 and 400, make a multi-value that is not a sequence, so both kinds of
  // MultiValue pass through the writer.
  window->addMulti().addSingle().set("40");
  window->getMulti().addSingle().set("400");
  second.addTag(window);
  ElementPtr lut(new SOS::Element(ACE_CString("00281201"), ACE_CString("AQIDBA=="), -1));
  lut->insertAttribute("Encode", "base64");
  second.addTag(lut);

  // The result follows the series, not the images: true here, where the series is new to the
  // document, but false further down for a third image of the same series.
  EXPECT_TRUE(writer.addImages(incoming.study));
  EXPECT_TRUE(writer.hasImage("1.2.840.99.7", "1.2.840.99.7.2"));
  // Merging it again changes nothing.
  EXPECT_FALSE(writer.addImages(incoming.study));

  Output out(writer);
  XmlStudy read = ReadBack(out.entities);
  XmlSeries& series = read.getSeries("1.2.840.99.7");
  EXPECT_EQ(series.numberOfImages(), 2);
  // The template: the first image's small elements only (95 in, 96 out).
  EXPECT_NE(series.findTemplateTagElement(0x00181031u), nullptr);
  EXPECT_EQ(series.findTemplateTagElement(0x00181030u), nullptr);
  // Tags of the read image are the template with its delta applied, so equality shows that the
  // split loses and adds nothing.
  EXPECT_EQ(Effective(series.getImage("1.2.840.99.7.1")), Effective(first));
  EXPECT_EQ(Effective(series.getImage("1.2.840.99.7.2")), Effective(second));
  EXPECT_EQ(series.getImage("1.2.840.99.7.1").getType(), 0);
  // The stored document's own images are still there.
  EXPECT_EQ(read.getSeries("1.2.840.99.1").numberOfImages(), 2);
  // A new image of an existing series writes no series element.
  const std::string studyText = Inflate(out.entities[1]);
  Incoming more("1.2.840.99.7");
  more.image("1.2.840.99.7.3", {{"00200013", "3"}});
  EXPECT_FALSE(writer.addImages(more.study));
  // The temporary Output lives until the end of the full expression, and Inflate returns a string
  // of its own, so nothing refers to freed entities.
  EXPECT_EQ(Inflate(Output(writer).entities[1]), studyText);
}

TEST(XmlStudyDocWriter, DeltaOfAnImageEqualToItsTemplate) {
  TestSupport::LogCapture quiet;
  const XmlZEntities input = Fixture();
  XmlStudyDocWriter writer(&input, UID, false);
  Incoming incoming("1.2.840.99.8");
  incoming.image("1.2.840.99.8.1", {{"00280010", "512"}, {"00200013", "1"}});
  // Same tags as the first image, which supplied the template, so only the UID can differ.
  incoming.image("1.2.840.99.8.2", {{"00280010", "512"}, {"00200013", "1"}});
  writer.addImages(incoming.study);
  const std::string images = Inflate(Output(writer).entities[3]);
  // The match runs from the opening to the closing idelta tag, so one further diff inside it would
  // make the search fail. Even an image equal to its template has to carry its own UID.
  const std::string delta = "<idelta parent=\"1.2.840.99.8\" type=\"0\">"
                            "<diff op=\"*\" tag=\"00080018\" val=\"1.2.840.99.8.2\"></diff></idelta>";
  EXPECT_NE(images.find(delta), std::string::npos) << images;
}

TEST(XmlStudyDocWriter, MultiFrameImagesPutEverythingInTheTemplate) {
  TestSupport::LogCapture quiet;
  const XmlZEntities input = Fixture();
  XmlStudyDocWriter writer(&input, UID, false);
  Incoming incoming("1.2.840.99.9");
  // The UID ends in a frame number, "-1", and 00280008 is DICOM's Number of Frames. The 200
  // characters are far above the 96 that keep a single-frame image's value out of the template.
  XmlImage& image = incoming.image("1.2.840.99.9.1-1", {{"00280008", "2"}, {"00181030", std::string(200, 'z')}});
  ElementPtr sequence(new SOS::Element(ACE_CString("00400275")));
  sequence->addMulti().addMultiElement().addSingle("00401001", SOS::AttributeList(), -1).set("RP");
  image.addTag(sequence);
  writer.addImages(incoming.study);
  XmlStudy read = ReadBack(Output(writer).entities);
  const XmlSeries& series = read.getSeries("1.2.840.99.9");
  EXPECT_NE(series.findTemplateTagElement(0x00181030u), nullptr);
  EXPECT_NE(series.findTemplateTagElement(0x00400275u), nullptr);
  // tags() holds the image's own elements, without those of the template; the three others must
  // therefore have gone to the template.
  EXPECT_EQ(read.getSeries("1.2.840.99.9").getImage("1.2.840.99.9.1-1").tags().size(), 1);  // just its UID
  // Frame 2 of a series the document lacks is taken as a duplicate.
  EXPECT_TRUE(writer.hasImage("9.9", "1.2.3-2"));
  // With the same unknown series but no frame suffix the answer is false, so the "-2" alone makes
  // the difference.
  EXPECT_FALSE(writer.hasImage("9.9", "1.2.3"));
}

TEST(XmlStudyDocWriter, RefusedInputs) {
  TestSupport::LogCapture quiet;
  const XmlZEntities empty;
  try {
    // The list is present but empty, so no version can be found and the constructor throws. The
    // message is compared whole, including the space and newline at its end.
    XmlStudyDocWriter writer(&empty, UID, false);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Document needs to be upgraded. Unkown version \n");
  }
  // An entity whose length prefix claims more than its data holds ends the
  // load with an error instead of looping.
  XmlZEntities lying = Fixture();
  std::string bytes(lying[1].data, lying[1].length);
  // Only a byte of the length prefix changes. The compressed data stays as it was and runs out
  // before the claimed length is reached.
  bytes[1] = static_cast<char>(bytes[1] + 1);
  lying[1] = XmlZEntity::Copy(lying[1].name, bytes.data(), static_cast<uint32_t>(bytes.size()));
  EXPECT_THROW(XmlStudyDocWriter(&lying, UID, false), std::exception);

  const XmlZEntities input = Fixture();
  XmlStudyDocWriter writer(&input, UID, false);
  struct Meta : IStudyDocumentFile {
    ACE_CString GetFilePath() const override { return "/data/1.2.840.99.meta"; }
    void ReadDocumentEntities(const std::function<void(const XmlZEntities&)>&) override { FAIL(); }
    bool ReadComponent(const ACE_CString&, int, const std::function<void(const char*, uint32_t)>&) override {
      return false;
    }
  } meta;
  try {
    writer.mergeMeta(meta);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Not a meta file!");
  }
  // An image without its UID element fails the merge; the writer rereads its input.
  Incoming incoming("1.2.840.99.5");
  incoming.image("1.2.840.99.5.1", {});
  // The helper adds the UID element even for an empty tag map, so it has to be erased to provoke
  // the error.
  incoming.series->getImage("1.2.840.99.5.1").eraseTag("00080018");
  EXPECT_THROW(writer.addImages(incoming.study), XmlStudyDocException);
  // The failed merge must leave no trace: the new series is gone, and the study text below equals
  // the input again.
  EXPECT_FALSE(writer.hasSeries("1.2.840.99.5"));
  Output out(writer);
  EXPECT_EQ(Inflate(out.entities[1]), Inflate(input[1]));
}

// Counterpart of Inflate, used to make entities from literal text. The flush has to come before
// the size is taken.
std::string Compressed(const std::string& text) {
  OutputZMemStream out(1024, 0, nullptr, 9);
  out.WriteBytes(text.data(), text.size());
  out.Flush();
  return std::string(reinterpret_cast<const char*>(out.Data()), out.CurPos());
}

TEST(XmlStudyDocWriter, UpgradesVersion11DocumentsWithRootAndStudyTags) {
  TestSupport::LogCapture quiet;
  // In this 1.1 layout the images entity stands after the closing study tag, and there is no
  // update entity.
  const std::string root =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!DOCTYPE CalpenoStudy [\r\n"
      "<!ENTITY _Study.xml SYSTEM \"7.7_Study.xml\">\r\n<!ENTITY _Images.xml SYSTEM \"7.7_Images.xml\">\r\n]>"
      "<CalpenoStudyDocument version=\"1.1\"><study name=\"7.7\" parent=\"\" nbE=\"0\">&_Study.xml;\r\n</study>"
      "&_Images.xml;\r\n</CalpenoStudyDocument>";
  // Image tags sit too high here: 00280010 is on the study and 00280011 on the series, while the
  // template is empty. The upgrade has to bring both down to the image.
  const std::string study =
      "<element tag=\"0020000d\" val=\"7.7\"></element><element tag=\"00280010\" val=\"64\"></element>"
      "<series name=\"7.7.1\"><element tag=\"0020000e\" val=\"7.7.1\"></element>"
      "<element tag=\"00280011\" val=\"32\"></element><template></template></series>";
  const std::string images =
      "<idelta parent=\"7.7.1\"><diff op=\"*\" tag=\"00080018\" val=\"7.7.1.1\"></diff></idelta>";
  XmlZEntities input;
  // make_pair turns each name into a const char*, so the three pairs share one type, as a braced
  // list in a range-for needs.
  for (const auto& entity : {std::make_pair("7.7.xml", root), std::make_pair("7.7_Study.xml", study),
                             std::make_pair("7.7_Images.xml", images)}) {
    const std::string bytes = Compressed(entity.second);
    input.push_back(XmlZEntity::Copy(entity.first, bytes.data(), static_cast<uint32_t>(bytes.size())));
  }
  // The constructor alone does the upgrade: the output is taken without any merge and already says
  // 1.2.
  XmlStudyDocWriter writer(&input, "7.7", false);
  Output out(writer);
  EXPECT_NE(Inflate(out.entities[0]).find("version=\"1.2\""), std::string::npos);
  XmlStudy read = ReadBack(out.entities);
  EXPECT_EQ(read.version(), "1.2");
  EXPECT_EQ(read.UID(), "7.7");  // the study tags are written again
  // The misplaced tag must be gone from the study, not just copied; the image below still answers
  // 64, and 32 for the tag from the series.
  EXPECT_EQ(read.findTagElement(0x00280010u), nullptr);
  const XmlImage& image = read.getSeries("7.7.1").getImage("7.7.1.1");
  EXPECT_EQ(image.findTagElement(0x00280010u)->getSingle().value(), "64");
  EXPECT_EQ(image.findTagElement(0x00280011u)->getSingle().value(), "32");
}

}  // namespace
