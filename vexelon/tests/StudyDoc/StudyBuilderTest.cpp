// The study document reader against hand-written documents: entities
// compressed by Python's zlib (tests/data/studydoc, make_fixtures.py) and
// tiny inline documents for the state machine.
#include "vexelon/StudyDoc/StudyBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "basekit/iostreams/InputMemStream.h"
#include "platform/testing/FuzzReplay.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/TestKit.h"
#include "vexelon/fuzz/StudyReaderFuzzHarness.h"
#include "vexelon/tests/StudyDoc/StudyDocTestSupport.h"
#include "xml/Base/XmlException.h"

namespace {

using StudyDoc::StudyBuilder;
using StudyDoc::XmlImage;
using StudyDoc::XmlSeries;
using StudyDoc::XmlStudy;
using StudyDoc::XmlZEntities;
using StudyDoc::XmlZEntity;

// Serves as the study's UID and as the stem of the fixture names; the series and image UIDs in the
// checks extend it.
const char* const UID = "1.2.840.99";

// The order is root, study, images, update. Tests depend on it: index 1 is the study entity and
// index 2 the images entity.
XmlZEntities Fixture(bool withUpdate = true) {
  XmlZEntities entities;
  const std::string dir = std::string(CALPENO_TEST_DATA_DIR) + "/studydoc/";
  for (const char* suffix : {".xml", "_Study.xml", "_Images.xml", "_Update.xml"}) {
    if (!withUpdate && std::string(suffix) == "_Update.xml") continue;
    const std::string name = std::string(UID) + suffix;
    const std::string bytes = TestSupport::ReadFile(dir + name + ".z");
    // Names the fixture that could not be read; otherwise the failure would show up only later, as
    // a parse error.
    EXPECT_FALSE(bytes.empty()) << name;
    // The entity needs its own copy because bytes ends with each pass of the loop. It is named
    // without the ".z" of the file, since the root refers to it that way.
    entities.push_back(XmlZEntity::Copy(name.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size())));
  }
  return entities;
}

// The defaults read everything; a test changes one flag to see what that flag alone leaves out.
struct Options {
  bool imageLevel = true;
  bool updates = true;
  bool discard = false;
};

// The options have to be set before Build, which does the whole reading in one call.
void Read(XmlStudy& study, const XmlZEntities& entities, Options options = Options()) {
  StudyBuilder builder(study);
  builder.SetBuildImageLevel(options.imageLevel);
  builder.SetApplyStudyUpdates(options.updates);
  builder.SetDiscardImageTags(options.discard);
  builder.Build(entities);
}

// Takes plain text instead of compressed entities and sets no options, so the builder's own
// defaults apply.
void ReadText(XmlStudy& study, const std::string& text) {
  InputMemStream stream(text.data(), static_cast<unsigned long>(text.size()));
  StudyBuilder builder(study);
  builder.Build(stream);
}

// Keeps the order of iteration, so comparing the result checks how the images are sorted.
std::vector<std::string> ImageUids(const XmlSeries& series) {
  std::vector<std::string> uids;
  for (auto it = series.beginImages(); it != series.endImages(); ++it) uids.push_back(it->first.c_str());
  return uids;
}

// One pass over the full fixture, checked from the study down to its series, templates, images and
// nested sequences.
TEST(StudyBuilder, ReadsEveryEntityOfAStoredDocument) {
  TestSupport::LogCapture quiet;
  XmlStudy study;
  Read(study, Fixture());
  EXPECT_EQ(study.version(), "1.2");
  EXPECT_EQ(study.UID(), UID);
  // The update replaced the patient name and set the update time.
  EXPECT_EQ(study.findTagElement("00100010")->getSingle().value(), "Roe^Jane");
  EXPECT_EQ(study.numberOfTags(), 3);
  EXPECT_EQ(study.getLastUpdateTime(), BDateTime("05/06/2022 07:08:09"));
  // The series are fetched by UID below, so going on with the wrong number would only hide the
  // cause.
  ASSERT_EQ(study.numberOfSeries(), 2);

  XmlSeries& ct = study.getSeries("1.2.840.99.1");
  EXPECT_EQ(ct.modality(), "CT");
  EXPECT_EQ(ct.numberOfTemplateTags(), 4);
  const SOS::Element* window = ct.findTemplateTagElement(0x00281050u);
  // Asserted because the pointer is used on the next lines.
  ASSERT_NE(window, nullptr);
  ASSERT_EQ(window->value().type(), SOS::ValueBase::MULTI);
  // Values of a multi-valued tag are joined by a space, here "40" and "400".
  EXPECT_EQ(window->value().valueAsString(), "40 400");

  XmlImage& first = ct.getImage("1.2.840.99.1.1");
  EXPECT_EQ(first.getType(), 0);
  EXPECT_EQ(first.findTagElement(0x00280010u), nullptr);  // "-" hides the template's rows
  EXPECT_EQ(first.instanceNumber(), "1");
  const SOS::Element* lut = first.findTagElement(0x00281201u);
  bool found = false;
  EXPECT_EQ(lut->getAttributeValue("Encode", found), "base64");
  std::vector<uint16_t> words;
  XmlStudy::getVectorFromEncodedTag(*lut, words);
  // The decoded bytes are taken as 16-bit words; on a little-endian machine these two are the
  // bytes 01 02 03 04.
  EXPECT_EQ(words, (std::vector<uint16_t>{0x0201, 0x0403}));
  // Nested sequences: the inner one lies in the outer item.
  EXPECT_EQ(ct.reqProcId(), "RP7");
  // The sequence stores its items through the base value type, so the first item is cast to the
  // element list it is.
  const SOS::MultiElementValue& item =
      static_cast<const SOS::MultiElementValue&>(**first.findTagElement(0x00400275u)->getMulti().begin());
  const SOS::Element& inner = item.getElement("00081110");
  EXPECT_EQ(inner.getMulti().size(), 1);
  // The inner sequence must be found in the item only; finding it on the image as well would mean
  // the nesting was lost.
  EXPECT_EQ(first.findTagElement(0x00081110u), nullptr);

  XmlImage& second = ct.getImage("1.2.840.99.1.2");
  EXPECT_EQ(second.getType(), 2);
  EXPECT_EQ(second.findTagElement("00280010")->getSingle().value(), "256");
  EXPECT_EQ(second.findTagElement("0002000d")->getSingle().value(), "short key");

  // Frames sort by number; the first series' template gives the first image time.
  EXPECT_EQ(ImageUids(study.getSeries("1.2.840.99.2")),
            (std::vector<std::string>{"1.2.840.99.2.1-9", "1.2.840.99.2.1-10"}));
  EXPECT_EQ(study.getFirstImageTimestamp(), BDateTime("03/04/2021 09:30:00"));
}

// Every block uses a new study, so nothing read under one option can show up under the next.
TEST(StudyBuilder, OptionsLeaveOutImagesUpdatesOrImageTags) {
  TestSupport::LogCapture quiet;
  {
    XmlStudy study;
    Options options;
    // Series, templates and updates do not depend on the image level: the four template tags and
    // the updated name are still there.
    options.imageLevel = false;
    Read(study, Fixture(), options);
    EXPECT_EQ(study.numberOfSeries(), 2);
    EXPECT_EQ(study.getSeries("1.2.840.99.1").numberOfImages(), 0);
    EXPECT_EQ(study.getSeries("1.2.840.99.1").numberOfTemplateTags(), 4);
    EXPECT_EQ(study.findTagElement("00100010")->getSingle().value(), "Roe^Jane");
  }
  {
    XmlStudy study;
    Options options;
    // Without the updates the name stays as first stored and no update time is set, while the
    // images are read as usual.
    options.updates = false;
    Read(study, Fixture(), options);
    // UTF-8 in the document, Latin-1 bytes in the model.
    EXPECT_EQ(study.findTagElement("00100010")->getSingle().value(), "Doe^J\xe9r\xf4me");
    EXPECT_FALSE(study.getLastUpdateTime().IsValid());
    EXPECT_EQ(study.getSeries("1.2.840.99.1").numberOfImages(), 2);
  }
  {
    XmlStudy study;
    Options options;
    options.discard = true;
    Read(study, Fixture(), options);
    XmlSeries& ct = study.getSeries("1.2.840.99.1");
    for (auto it = ct.beginImages(); it != ct.endImages(); ++it) {
      // One tag is left per image, and the next check shows that the image still knows the UID it
      // is stored under.
      EXPECT_EQ(it->second->tags().size(), 1) << it->first.c_str();
      EXPECT_EQ(it->second->UID(), it->first);
    }
    // As plain text "-10" would come before "-9", so the frames are still sorted by number when
    // the tags are discarded.
    EXPECT_EQ(ImageUids(study.getSeries("1.2.840.99.2")),
              (std::vector<std::string>{"1.2.840.99.2.1-9", "1.2.840.99.2.1-10"}));
  }
  {
    // The root need not come first.
    XmlZEntities shuffled = Fixture();
    // Moves the root from the front to the back, giving study, images, update, root.
    std::rotate(shuffled.begin(), shuffled.begin() + 1, shuffled.end());
    XmlStudy study;
    Read(study, shuffled);
    EXPECT_EQ(study.getSeries("1.2.840.99.1").numberOfImages(), 2);
  }
  {
    XmlStudy study;
    Read(study, XmlZEntities());  // nothing to read
    EXPECT_EQ(study.numberOfSeries(), 0);
  }
}

// The documents are left unclosed on purpose: the error has to come at the last tag written,
// before the parser can object to the end of the text.
TEST(StudyBuilder, StateMachineErrorsOfTinyDocuments) {
  TestSupport::LogCapture quiet;
  const std::string root = "<CalpenoStudyDocument>";
  const std::string study = root + "<study>";
  // Each prefix extends the one before it, so a case needs only the tag that breaks the order.
  const std::string series = study + "<series><element tag=\"0020000e\" val=\"1.1\"></element>";
  // Leaves an image open under a finished series, which must have its UID and its template before
  // an image may refer to it.
  const std::string image = series + "<template></template></series><idelta parent=\"1.1\">";
  // The document stops at the offending tag and the error is the full message expected. An
  // overlong tag is reported like a missing one, while "zz" gets as far as the conversion and
  // fails there. A series after an image is refused just like one outside a study.
  const struct {
    std::string document;
    const char* error;
  } cases[] = {
      {study + "<CalpenoStudyDocument>", "State Machine Error: DocumentVersion"},
      {series + "<study>", "State Machine Error: Study"},
      {root + "<series>", "State Machine Error: Series"},
      {study + "<template>", "State Machine Error: Template (1)"},
      {series + "<template></template><template>", "State Machine Error: Template (2)"},
      {series + "<idelta parent=\"1.1\">", "State Machine Error: Image (1)"},
      {series + "<template></template></series><idelta>", "State Machine Error: Image (2)"},
      {series + "<template></template></series><idelta parent=\"7\">", "No such Series: 7"},
      {image + "<diff tag=\"00080018\" val=\"1.1.1\"></diff></idelta><series>", "State Machine Error: Series"},
      {root + "<element tag=\"00100010\" val=\"x\">", "State Machine Error: HandleTag (4)"},
      {study + "<element val=\"x\">", "State Machine Error: No tag Attribute"},
      {study + "<element tag=\"00000000000000001\" val=\"x\">", "State Machine Error: No tag Attribute"},
      {study + "<element tag=\"zz\" val=\"x\">", "Failed to convert tag to an unsigned long: 00000000"},
      {study + "<val1>", "State Machine Error: SequenceValue1"},
      {study + "<sqElement tag=\"00400275\"><element tag=\"00100010\" val=\"x\">", "State Machine Error: SequenceValue2"},
      {study + "<sqElement tag=\"00400275\"><sqElement tag=\"00400275\"></sqElement>",
       "State Machine Error: SequenceValue2"},
      {study + "<series></series>", "Missing Series UID tag 0020:000E"},
      {image + "</idelta>", "Missing Image UID tag 0008:0018"},
  };
  // ("Image (3)" and "Sequence1" need an end tag without its start, which the
  // parser refuses first.)
  for (const auto& c : cases) {
    // A new study per case, so what a failed read leaves behind cannot affect the next.
    XmlStudy model;
    try {
      ReadText(model, c.document);
      // Reached only if the document was accepted; the loop goes on, so one run shows all the
      // cases that fail.
      ADD_FAILURE() << "no error for " << c.document;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.error) << c.document;
    }
  }
}

// Covers how keys are formed and how an update without a date and time is applied.
TEST(StudyBuilder, UpdatesAndTagKeysAsWritten) {
  TestSupport::LogCapture quiet;
  XmlStudy study;
  ReadText(study,
           "<CalpenoStudyDocument><study><element tag=\"00100010\" val=\"A\"></element>"
           "<element tag=\"0010ABCD\" val=\"caps\"></element><element tag=\"10\" val=\"ten\"></element>"
           "<element tag=\"00100020\" nbE=\"3\" val1=\"a\" val2=\"\" val3=\"c\"></element></study>"
           "<sdelta user=\"u\"><diff op=\"*\" tag=\"00100010\" val=\"B\"></diff></sdelta>"
           "</CalpenoStudyDocument>");
  EXPECT_EQ(study.findTagElement("00100010")->getSingle().value(), "B");
  EXPECT_FALSE(study.getLastUpdateTime().IsValid());  // no date-time: unchanged
  EXPECT_TRUE(study.tags().has("0010ABCD"));            // eight characters kept as written
  // The tag "10" is filled up with zeros on the left to eight characters.
  EXPECT_TRUE(study.tags().has("00000010"));
  EXPECT_EQ(study.findTagElement("00100020")->getMulti().size(), 3);
  // The empty second value keeps its place, hence the two spaces between "a" and "c".
  EXPECT_EQ(study.findTagElement("00100020")->value().valueAsString(), "a  c");
}

// A multi-valued tag takes its items by position, every attribute after
// "nbE" in document order, however many there are: with and without an
// operation in front, and past the first few attributes.
TEST(StudyBuilder, MultiValuedTagsTakeEveryItemInOrder) {
  TestSupport::LogCapture quiet;
  std::string items, expected;
  // Builds val1="v1" to val12="v12" and, alongside, the joined text "v1 v2" up to "v12" that the
  // tag should give.
  for (int i = 1; i <= 12; ++i) {
    items += " val" + std::to_string(i) + "=\"v" + std::to_string(i) + "\"";
    expected += (i > 1 ? " v" : "v") + std::to_string(i);
  }
  XmlStudy study;
  ReadText(study,
           "<CalpenoStudyDocument><study><element tag=\"00100020\" nbE=\"12\"" + items + "></element>"
           "<series><element tag=\"0020000e\" val=\"1.1\"></element><template></template></series>"
           "<idelta parent=\"1.1\"><diff op=\"*\" tag=\"00080018\" val=\"1.1.1\"></diff>"
           "<diff op=\"+\" tag=\"00080008\" nbE=\"12\"" + items + "></diff></idelta>"
           "</study></CalpenoStudyDocument>");
  EXPECT_EQ(study.findTagElement("00100020")->getMulti().size(), 12);
  EXPECT_EQ(study.findTagElement("00100020")->value().valueAsString(), expected.c_str());
  // The image is taken as the first of the series, since the document holds just one.
  const XmlImage& image = *study.getSeries("1.1").beginImages()->second;
  // Asserted because the following lines use the pointer without a check.
  ASSERT_NE(image.findTagElement(0x00080008u), nullptr);
  EXPECT_EQ(image.findTagElement(0x00080008u)->getMulti().size(), 12);
  EXPECT_EQ(image.findTagElement(0x00080008u)->value().valueAsString(), expected.c_str());
}

// Texts are read in the ANSI code page (Latin-1 here) whether they are plain
// ASCII, longer than a short buffer, or hold other characters.
TEST(StudyBuilder, TextsInTheAnsiCodePage) {
  TestSupport::LogCapture quiet;
  XmlStudy study;
  // Pure ASCII, so its length alone is what this value tests.
  const std::string longText(300, 'x');
  // The escapes are UTF-8 bytes: c3 bc is one character that Latin-1 writes as fc, and c3 a9 is
  // one that it writes as e9. The characters c4 80 and e2 82 ac have no place in Latin-1.
  ReadText(study,
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CalpenoStudyDocument><study>"
           "<element tag=\"00100010\" val=\"M\xc3\xbcller\"></element>"
           "<element tag=\"00100020\" val=\"\xc4\x80-\xe2\x82\xac\"></element>"
           "<element tag=\"00104000\" val=\"" + longText + "\"></element>"
           "<element tag=\"0010100\xc3\xa9\" val=\"key\"></element>"
           "<element tag=\"00100030\" nbE=\"2\" val1=\"\xc3\xa9\" val2=\"\"></element></study>"
           "</CalpenoStudyDocument>");
  EXPECT_EQ(study.findTagElement("00100010")->getSingle().value(), "M\xfcller");
  // One question mark for each character, not for each byte: five bytes around the dash become two
  // marks.
  EXPECT_EQ(study.findTagElement("00100020")->getSingle().value(), "?-?");  // beyond Latin-1
  EXPECT_EQ(study.findTagElement("00104000")->getSingle().value(), longText.c_str());
  // Nine bytes in the document but eight characters once converted, so the key counts as full
  // length and is kept as written.
  EXPECT_TRUE(study.tags().has("0010100\xe9"));
  // The empty second item still counts, which leaves the space at the end.
  EXPECT_EQ(study.findTagElement("00100030")->value().valueAsString(), "\xe9 ");
}

TEST(StudyBuilder, DuplicateImageDeltasKeepTheFirst) {
  TestSupport::LogCapture quiet;
  XmlStudy study;
  // Both deltas name the same series and image UID and differ only in the instance number, which
  // shows which of them was kept. The second is no error.
  ReadText(study,
           "<CalpenoStudyDocument><study><series><element tag=\"0020000e\" val=\"1.1\"></element>"
           "<template></template></series>"
           "<idelta parent=\"1.1\"><diff op=\"*\" tag=\"00080018\" val=\"1.1.1\"></diff>"
           "<diff tag=\"00200013\" val=\"first\"></diff></idelta>"
           "<idelta parent=\"1.1\"><diff op=\"*\" tag=\"00080018\" val=\"1.1.1\"></diff>"
           "<diff tag=\"00200013\" val=\"second\"></diff></idelta></study></CalpenoStudyDocument>");
  EXPECT_EQ(study.getSeries("1.1").getImage("1.1.1").instanceNumber(), "first");
}

TEST(StudyBuilder, BrokenDocumentsNeverReadAsSuccess) {
  TestSupport::LogCapture quiet;
  XmlZEntities entities = Fixture();
  // A truncated entity: the inflated text stops in the middle of an element.
  const std::string full = "<CalpenoStudyDocument><study><element tag=\"00100010\" val=\"x\"></element></study>";
  XmlStudy truncated;
  // The last ten characters are "t></study>", so the text ends inside the closing tag of the
  // element.
  EXPECT_THROW(ReadText(truncated, full.substr(0, full.size() - 10)), XmlException::ParserError);
  // Not XML at all.
  XmlStudy garbage;
  // Any standard exception will do, as the point is only that the read does not return normally.
  EXPECT_THROW(ReadText(garbage, "\x01\x02 not xml"), std::exception);
  // A root that names an entity the vector lacks.
  entities.erase(entities.begin() + 2);  // the images entity
  XmlStudy missing;
  try {
    Read(missing, entities);
    ADD_FAILURE();
  } catch (const XmlException::SystemError& e) {
    // Looks for the part of the message that names the entity, so the text around it is free to
    // vary.
    EXPECT_NE(std::string(e.what()).find("Invalid URI specified 1.2.840.99_Images.xml"), std::string::npos);
  }
  // An entity whose compressed bytes are damaged.
  XmlZEntities damaged = Fixture();
  // Built with the length, because compressed data may contain zero bytes that would end a C
  // string early.
  std::string bytes(damaged[1].data, damaged[1].length);
  // An XOR with a nonzero value always changes the byte, and the length stays the same, so the
  // damage lies only in the content.
  bytes[bytes.size() / 2] ^= 0x55;
  damaged[1] = XmlZEntity::Copy(damaged[1].name, bytes.data(), static_cast<uint32_t>(bytes.size()));
  XmlStudy broken;
  // The damage may show while inflating or only while parsing, so the type of the exception is
  // left open.
  EXPECT_THROW(Read(broken, damaged), std::exception);
}

// The file name gives the expected result: inputs whose name starts with "seed_" must read, and
// the rest must be refused.
TEST(StudyBuilder, FuzzCorpusReplays) {
  TestSupport::LogCapture quiet;
  const auto inputs = TestSupport::ReadCorpus("study_reader");
  // Without this check a missing or empty corpus would pass, as the loop would have nothing to
  // test.
  EXPECT_GE(inputs.size(), 5u);
  for (const auto& input : inputs) {
    const bool read = StudyReaderFuzz::Run(reinterpret_cast<const uint8_t*>(input.bytes.data()), input.bytes.size());
    if (input.path.find("/seed_") != std::string::npos) {
      EXPECT_TRUE(read) << input.path;
    } else {
      EXPECT_FALSE(read) << input.path;
    }
  }
}

}  // namespace
