#include "vexelon/StudySOR/StudySORBuilder.h"

#include <ace/Malloc_Base.h>
#include <ace/Malloc_Allocator.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "basekit/iostreams/InputMemStream.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/TestKit.h"
#include "vexelon/StudyDoc/StudyBuilder.h"
#include "vexelon/StudyDoc/StudyDocCommon.h"
#include "vexelon/StudyDoc/XmlStudyDocWriter.h"
#include "vexelon/tests/StudyDoc/StudyDocTestSupport.h"
#include "xml/Sax/XmlInputSource.h"

namespace {

using namespace StudyDoc;

void Build(StudySOR& tree, const std::string& body) {
  const std::string text = "<CalpenoStudyDocument version=\"1.2\"><study>" + body + "</study></CalpenoStudyDocument>";
  InputMemStream stream(text.data(), static_cast<unsigned long>(text.size()));
  buildStudySOR(tree, stream);
}

std::vector<std::string> TagsOf(const StudySOR& tree, const char* imageUid) {
  std::vector<std::string> tags;
  const SOS::MultiElementValue& children = tree.getImageElement(imageUid).getMultiElement();
  for (auto it = children.beginNoSort(); it != children.endNoSort(); ++it)
    tags.push_back(std::string((*it)->key().c_str()) + "=" + (*it)->value().valueAsString().c_str());
  return tags;
}

const std::string SERIES =
    "<series name=\"1.1\"><element tag=\"0020000e\" val=\"1.1\"></element>"
    "<template><element tag=\"00280010\" val=\"A\"></element><element tag=\"00280011\" val=\"B\"></element>"
    "</template></series>";

TEST(StudySORBuilder, NumbersAreNotTakenForTexts) {
  StudySOR tree;
  const std::string text = "<CalpenoStudyDocument version=\"1.2\"><study></study></CalpenoStudyDocument>";
  InputMemStream stream(text.data(), static_cast<unsigned long>(text.size()));
  XmlInputSource source(stream, ACE_CString());
  StudySORBuilder builder(source, nullptr);
  builder.buildStudySOR(tree);
  // Every number overload of the XML builder is reachable through the
  // study tree's builder and leaves the tree alone.
  builder.startElement(0x00100010u, uint32_t{5}, Xml::PlusOp);
  builder.startElement(0x00100020u, int32_t{7}, Xml::PlusOp);
  builder.startElement(0x00100030u, 2.5f, Xml::PlusOp);
  EXPECT_EQ(tree.getStudyTagsCount(), 0);
  EXPECT_FALSE(tree.hasTag(0x00100010u));
  EXPECT_FALSE(tree.hasTag(0x00100020u));
  builder.startElement(0x00100010u, ACE_CString("Doe^Jane"), Xml::PlusOp);
  bool found = false;
  EXPECT_EQ(tree.getTagValue(0x00100010u, found), "Doe^Jane");
}

TEST(StudySORBuilder, ImagesAreTemplatePlusDelta) {
  TestSupport::LogCapture quiet;
  StudySOR tree;
  Build(tree, "<element tag=\"00100010\" val=\"Doe\"></element>" + SERIES +
                  "<idelta parent=\"1.1\"><diff op=\"-\" tag=\"00280011\" val=\"B\"></diff>"
                  "<diff op=\"+\" tag=\"00280100\" val=\"C\"></diff>"
                  "<diff op=\"*\" tag=\"00080018\" val=\"1.2.3\"></diff></idelta>"
                  "<idelta parent=\"1.1\"><diff op=\"*\" tag=\"00080018\" val=\"1.2.4\"></diff>"
                  "<diff op=\"*\" tag=\"00280010\" val=\"A2\"></diff></idelta>");
  EXPECT_EQ(TagsOf(tree, "1.2.3"), (std::vector<std::string>{"00280010=A", "00280100=C", "00080018=1.2.3"}));
  // A changed tag is one tag, placed after the others.
  const std::vector<std::string> changed = TagsOf(tree, "1.2.4");
  EXPECT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed.back(), "00280010=A2");
  EXPECT_EQ(tree.getNumOfImages(), 2);  // no entry "UNKNOWN" left
  EXPECT_EQ(tree.getStudyTagsCount(), 1);
  EXPECT_EQ(tree.getSeriesTagsCount("1.1"), 1);
  bool found = false;
  EXPECT_EQ(tree.getTagValue(0x00100010u, found), "Doe");
}

TEST(StudySORBuilder, SequencesAndNestedSequences) {
  TestSupport::LogCapture quiet;
  StudySOR tree;
  Build(tree, SERIES +
                  "<idelta parent=\"1.1\"><diff op=\"*\" tag=\"00080018\" val=\"1.2.3\"></diff>"
                  "<sqElement op=\"+\" tag=\"00400275\"><val1 nbE=\"1\"><diff op=\"-\" tag=\"00401001\" val=\"R1\">"
                  "</diff></val1><val2 nbE=\"2\"><element tag=\"00401001\" val=\"R2\"></element>"
                  "<sqElement tag=\"00081110\"><val1 nbE=\"1\"><element tag=\"00081155\" val=\"9\"></element></val1>"
                  "</sqElement></val2></sqElement></idelta>");
  bool found = false;
  const SOS::Element& sequence = tree.getTag(0x00400275u, found);
  ASSERT_TRUE(found);
  ASSERT_TRUE(StudySOR::isSequence(sequence.value()));
  const SOS::MultiValue& items = sequence.getMulti();
  ASSERT_EQ(items.size(), 2);
  auto item = items.begin();
  EXPECT_EQ(static_cast<const SOS::MultiElementValue*>(*item)->getElement("00401001").getSingle().value(), "R1");
  ++item;
  const auto& second = static_cast<const SOS::MultiElementValue&>(**item);
  EXPECT_EQ(second.getElement("00081110").getMulti().size(), 1);
  EXPECT_FALSE(tree.hasTag(0x00081110u));
}

TEST(StudySORBuilder, ImageDeltaErrors) {
  TestSupport::LogCapture quiet;
  StudySOR tree;
  try {
    Build(tree, "<idelta parent=\"7.7\"></idelta>");
    FAIL();
  } catch (const StudySOR::ElementNotFoundEx& e) {
    EXPECT_STREQ(e.what(), "7.7");
  }
  StudySOR noTemplate;
  try {
    Build(noTemplate, "<series name=\"1.1\"></series><idelta parent=\"1.1\"></idelta>");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "SmartPtr::operator*() Attempt to dereference a null pointer");
  }
  EXPECT_EQ(noTemplate.getNumOfImages(), 1);  // the image was added first
}

// Key → value text of an image's effective tags in the model.
std::map<std::string, std::string> ModelTags(const XmlImage& image) {
  std::map<std::string, std::string> tags;
  for (const_tagIterator it = image.beginTags(), end = image.endTags(); it != end; ++it)
    if (it->hasValue()) tags[it->key().c_str()] = it->value().valueAsString().c_str();
  return tags;
}

std::map<std::string, std::string> TreeTags(const StudySOR& tree, const ACE_CString& imageUid) {
  std::map<std::string, std::string> tags;
  for (auto it = tree.beginImageTags(imageUid); it != tree.endImageTags(imageUid); ++it)
    tags[(*it)->key().c_str()] = (*it)->value().valueAsString().c_str();
  return tags;
}

TEST(StudySORBuilder, TreeOfAWrittenDocumentMatchesTheModel) {
  TestSupport::LogCapture quiet;
  XmlZEntities input;
  const std::string dir = std::string(CALPENO_TEST_DATA_DIR) + "/studydoc/";
  for (const char* suffix : {".xml", "_Study.xml", "_Images.xml", "_Update.xml"}) {
    const std::string name = std::string("1.2.840.99") + suffix;
    const std::string bytes = TestSupport::ReadFile(dir + name + ".z");
    input.push_back(XmlZEntity::Copy(name.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size())));
  }
  // The writer adds a series to the hand-written document.
  XmlStudyDoc::XmlStudyDocWriter writer(&input, "1.2.840.99", false);
  XmlStudy incoming;
  Calpeno::auto_ptr<XmlSeries> series(new XmlSeries());
  XmlSeries& raw = *series;
  incoming.addSeries("1.2.840.99.3", series);
  for (const char* uid : {"1.2.840.99.3.1", "1.2.840.99.3.2"}) {
    Calpeno::auto_ptr<XmlImage> image(new XmlImage(raw));
    ElementPtr rows(new SOS::Element(ACE_CString("00280010"), ACE_CString(uid[13] == '1' ? "64" : "65"), -1));
    image->addTag(rows);
    ElementPtr text(new SOS::Element(ACE_CString("00204000"), ACE_CString(std::string(300, 'c').c_str()), -1));
    image->addTag(text);
    raw.addImage(uid, image);
  }
  writer.addImages(incoming);
  std::unique_ptr<std::vector<XmlZEntity*>> written(writer.GetXmlZEntities());
  XmlZEntities entities;
  for (XmlZEntity* entity : *written) entities.push_back(*entity);
  for (XmlZEntity* entity : *written) delete entity;

  XmlStudy model;
  StudyBuilder builder(model);
  builder.Build(entities);
  StudySOR tree;
  buildStudySOR(tree, entities, "", "");
  int images = 0;
  for (auto s = model.beginSeries(); s != model.endSeries(); ++s) {
    for (auto i = s->second->beginImages(); i != s->second->endImages(); ++i, ++images)
      EXPECT_EQ(TreeTags(tree, i->first), ModelTags(*i->second)) << i->first.c_str();
  }
  EXPECT_EQ(images, 6);
  EXPECT_EQ(tree.getNumOfImages(), 6);
  // The update entity was applied to the study tags.
  bool found = false;
  EXPECT_EQ(tree.getTagValue(0x00100010u, found), "Roe^Jane");
}

// --- one shape for every model: what a reader of the tree can see ---

// Everything a reader of the tree can see, in stored order: keys, weights,
// attributes and values, recursively.
void Describe(const SOS::ValueBase& value, std::string& out);

void Describe(const SOS::Element& element, std::string& out) {
  out += "<";
  out.append(element.key().c_str(), element.key().length());
  out += " w" + std::to_string(element.weight());
  for (const SOS::AttributePair& pair : element.attributes())
    out += std::string(" ") + pair.first.c_str() + "=" + pair.second.c_str();
  if (element.hasValue()) Describe(element.value(), out);
  out += ">";
}

void Describe(const SOS::ValueBase& value, std::string& out) {
  switch (value.type()) {
    case SOS::ValueBase::SINGLE: {
      const ACE_CString& text = static_cast<const SOS::SingleValue&>(value).value();
      out += " '";
      out.append(text.c_str(), text.length());
      out += "'";
      break;
    }
    case SOS::ValueBase::MULTI:
      out += " [";
      for (const SOS::ValueBase* item : static_cast<const SOS::MultiValue&>(value)) Describe(*item, out);
      out += "]";
      break;
    case SOS::ValueBase::MULTI_ELEMENT: {
      const auto& list = static_cast<const SOS::MultiElementValue&>(value);
      out += " {";
      for (auto it = list.beginNoSort(); it != list.endNoSort(); ++it) Describe(**it, out);
      out += "}";
      break;
    }
  }
}

std::string IndexedTags(const StudySOR& tree, const ACE_CString& id) {
  try {
    return std::to_string(tree.getImageTagsCount(id));
  } catch (const StudySOR::ElementNotFoundEx&) {
    return "none";
  }
}

uint64_t Fingerprint(const StudySOR& tree) {
  std::string text;
  Describe(tree.getSOR(), text);
  text += " images " + std::to_string(tree.getNumOfImages()) + " series " + std::to_string(tree.getNumOfSeries());
  text += " counts " + std::to_string(tree.getStudyTagsCount());
  // What the image index answers for every image id and UNKNOWN.
  for (auto series = tree.beginSeries(); series != tree.endSeries(); ++series) {
    for (auto image = StudySOR::beginElements(**series); image != StudySOR::endElements(**series); ++image) {
      const ACE_CString id = StudySOR::elementId(**image);
      text += std::string(" ") + id.c_str() + ":" + IndexedTags(tree, id);
    }
  }
  text += std::string(" unknown:") + IndexedTags(tree, StudySOR::UnknownId);
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// A series whose template holds templateTags tags (one of them a sequence)
// and images deltas that add, change and remove tags, as a store writes them.
std::string AmplifyingDocument(int templateTags, int images, int seriesCount = 2) {
  std::string text = "<CalpenoStudyDocument version=\"1.2\"><study><element tag=\"0020000d\" val=\"1.9\"></element>";
  for (const char* series : {"1.9.1", "1.9.2"}) {
    if (series[4] - '0' > seriesCount) break;
    text += std::string("<series name=\"") + series + "\"><element tag=\"0020000e\" val=\"" + series +
            "\"></element><template>";
    text += "<sqElement op=\"+\" tag=\"00081140\"><val1 nbE=\"1\"><element tag=\"00081155\" val=\"7\"></element>"
            "</val1></sqElement>";
    for (int tag = 0; tag < templateTags - 1; ++tag) {
      char element[96];
      std::snprintf(element, sizeof element, "<element tag=\"0019%04x\" val=\"v%d\"></element>", tag, tag);
      text += element;
    }
    text += "</template></series>";
  }
  for (int image = 0; image < images; ++image) {
    const std::string series = image % seriesCount ? "1.9.2" : "1.9.1";
    const std::string number = std::to_string(image);
    text += "<idelta parent=\"" + series + "\">";
    // Now and then an image without its UID: the next UID of its series names it too.
    if (image % 11 != 4)
      text += "<diff op=\"*\" tag=\"00080018\" val=\"" + series + "." + number + "\"></diff>";
    text += "<diff op=\"+\" tag=\"00200013\" val=\"" + number + "\"></diff>";
    char key[16];
    std::snprintf(key, sizeof key, "0019%04x", image % (templateTags - 1));
    if (image % 3 == 0) text += std::string("<diff op=\"-\" tag=\"") + key + "\" val=\"\"></diff>";
    if (image % 5 == 0) text += std::string("<diff op=\"*\" tag=\"") + key + "\" val=\"w\"></diff>";
    if (image % 7 == 0) text += "<diff op=\"-\" tag=\"00081140\" val=\"\"></diff>";
    text += "</idelta>";
  }
  return text + "</study></CalpenoStudyDocument>";
}

XmlZEntities FixtureEntities() {
  XmlZEntities input;
  const std::string dir = std::string(CALPENO_TEST_DATA_DIR) + "/studydoc/";
  for (const char* suffix : {".xml", "_Study.xml", "_Images.xml", "_Update.xml"}) {
    const std::string name = std::string("1.2.840.99") + suffix;
    const std::string bytes = TestSupport::ReadFile(dir + name + ".z");
    input.push_back(XmlZEntity::Copy(name.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size())));
  }
  return input;
}

// The trees read from the sample documents, fingerprinted when every image
// still held its own copy of its template: sharing the template changes
// nothing a reader can see.
TEST(StudySORBuilder, TreesOfTheSampleDocumentsAreUnchanged) {
  TestSupport::LogCapture quiet;
  StudySOR entities;
  buildStudySOR(entities, FixtureEntities(), "", "");
  StudySOR headers;
  const std::string text = TestSupport::ReadFile(std::string(CALPENO_TEST_DATA_DIR) + "/studydoc/dicom_headers.xml");
  InputMemStream stream(text.data(), static_cast<unsigned long>(text.size()));
  buildStudySOR(headers, stream);
  StudySOR amplifying;
  const std::string made = AmplifyingDocument(40, 60);
  InputMemStream madeStream(made.data(), static_cast<unsigned long>(made.size()));
  buildStudySOR(amplifying, madeStream);
  EXPECT_EQ(Fingerprint(entities), 7176479145818731669u);
  EXPECT_EQ(Fingerprint(headers), 2209968302175320236u);
  EXPECT_EQ(Fingerprint(amplifying), 16868344933045961805u);
  // Each image without a UID of its own is also indexed under the next UID of
  // its series; the last one stays UNKNOWN.
  EXPECT_EQ(amplifying.getNumOfImages(), 55);
}

// Counts the allocations made through ACE's process allocator, which every
// ACE text (a tag's key, its value) takes its bytes from, while it lives.
class AllocationCount {
 public:
  AllocationCount() : previous_(ACE_Allocator::instance(&Counting())) { Counting().count = 0; }
  ~AllocationCount() { ACE_Allocator::instance(previous_); }
  long count() const { return Counting().count; }

 private:
  struct Allocator : ACE_New_Allocator {
    void* malloc(size_t bytes) override {
      ++count;
      return ACE_New_Allocator::malloc(bytes);
    }
    void* calloc(size_t bytes, char initial) override {
      ++count;
      return ACE_New_Allocator::calloc(bytes, initial);
    }
    long count = 0;
  };
  // Texts made while counting keep freeing through it: it never goes.
  static Allocator& Counting() {
    static Allocator* const allocator = new Allocator;
    return *allocator;
  }
  ACE_Allocator* previous_;
};

long AllocationsToRead(const std::string& text) {
  StudySOR tree;
  AllocationCount allocations;
  InputMemStream stream(text.data(), static_cast<unsigned long>(text.size()));
  buildStudySOR(tree, stream);
  return allocations.count();
}

// A small copy of the document that took gigabytes: every image of a series
// over one large template. The images hold the template's tag nodes, not
// copies: doubling the template costs the allocations of the template's own
// new tags, not that many more per image.
TEST(StudySORBuilder, ImagesShareTheirTemplatesTags) {
  TestSupport::LogCapture quiet;
  const long small = AllocationsToRead(AmplifyingDocument(300, 2000));
  const long large = AllocationsToRead(AmplifyingDocument(600, 2000));
  EXPECT_LT(large - small, 2 * 300 * 20) << small << " -> " << large;

  StudySOR tree;
  const std::string text = AmplifyingDocument(300, 2000);
  InputMemStream stream(text.data(), static_cast<unsigned long>(text.size()));
  buildStudySOR(tree, stream);
  std::set<const SOS::Element*> nodes;
  size_t tags = 0;
  for (auto series = tree.beginSeries(); series != tree.endSeries(); ++series)
    for (auto image = StudySOR::beginElements(**series); image != StudySOR::endElements(**series); ++image)
      for (auto tag = StudySOR::beginTags(**image); tag != StudySOR::endTags(**image); ++tag, ++tags)
        nodes.insert(*tag);
  EXPECT_GT(tags, 2000u * 299);
  EXPECT_LT(nodes.size(), 2u * 300 + 2000u * 3);  // the templates' and the deltas'

  // Mutable access to one image gives it copies of its own: the others keep
  // the template's values.
  SOS::Element& first = tree.getImageElement("1.9.1", "1.9.1.0");
  first.getMultiElement().getElement("00190001").getSingle().set("changed");
  EXPECT_EQ(tree.getImageElement("1.9.1", "1.9.1.2").getMultiElement().getElement("00190001").getSingle().value(),
            "v1");
  EXPECT_EQ(tree.getImageElement("1.9.1", "1.9.1.0").getMultiElement().getElement("00190001").getSingle().value(),
            "changed");
}

// Naming each image of one large series by its UID looks at that image, not
// at every image of the series: the allocations grow with the images, not
// with their square.
TEST(StudySORBuilder, NamingImagesIsLinearInTheSeries) {
  TestSupport::LogCapture quiet;
  const long small = AllocationsToRead(AmplifyingDocument(3, 1000, 1));
  const long large = AllocationsToRead(AmplifyingDocument(3, 4000, 1));
  EXPECT_LT(large, 5 * small) << small << " -> " << large;
}

}  // namespace
