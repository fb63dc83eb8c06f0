// The study-file document writer over a study file kept in memory
// (FakeStudyDocumentStore.h): documents it writes read back as the merged
// input, and a stop at any durable step never loses the document.
#include "vexelon/StudyDoc/StudyDocWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "basekit/iostreams/InputMemStream.h"
#include "basekit/iostreams/InputZMemStream.h"
#include "basekit/iostreams/OutputZMemStream.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/TestKit.h"
#include "vexelon/StudyDoc/StudyBuilder.h"
#include "vexelon/StudyDoc/XmlStudyDocWriter.h"
#include "vexelon/tests/StudyDoc/FakeStudyDocumentStore.h"
#include "vexelon/tests/StudyDoc/StudyDocTestSupport.h"

namespace {

using namespace StudyDoc;
using StudyDocTest::FakeStudyDocumentStore;
using StudyDocTest::StoreHandle;

const char* const UID = "1.2.840.77";

// Opens a writer on the shared store. The writer owns only a StoreHandle, which refers to the
// store, so the store must outlive the writer, several writers can work on one store, and tests
// can inspect it afterwards.
std::unique_ptr<StudyDocWriter> Writer(FakeStudyDocumentStore& store) {
  std::unique_ptr<StudyDocWriter> writer(
      new StudyDocWriter(UID, std::unique_ptr<IStudyDocumentStore>(new StoreHandle(store)), false));
  // Opening does real work: it creates the empty components of a new file, rebuilds a "1.1"
  // document and repairs an interrupted switch. Several tests rely on this call alone.
  writer->open(true);
  return writer;
}

using StudyDocTest::Single;

// An incoming study of this study UID.
struct Incoming : StudyDocTest::Incoming {
  // Fixes the study UID so that whatever a test builds merges into the one document. Only the
  // series and, where it matters, the patient ID vary.
  explicit Incoming(const char* seriesUid, const char* patientId = "P1")
      : StudyDocTest::Incoming(UID, seriesUid, patientId) {}
};

// Flattens an image to key and value text so that input and stored image compare with ==. Elements
// without a value are left out, so they cannot cause a difference.
std::map<std::string, std::string> Effective(const XmlImage& image) {
  std::map<std::string, std::string> tags;
  for (const_tagIterator it = image.beginTags(), end = image.endTags(); it != end; ++it)
    if (it->hasValue()) tags[it->key().c_str()] = it->value().valueAsString().c_str();
  return tags;
}

// Builds the study from the store's components through a handle of its own. No writer takes part,
// so the result shows what was stored and not what a writer holds in memory.
XmlStudy Read(FakeStudyDocumentStore& store) {
  XmlStudy study;
  StudyBuilder builder(study);
  StoreHandle handle(store);
  builder.Build(handle);
  return study;
}

TEST(StudyDocWriter, NewFileGetsTheWholeDocument) {
  TestSupport::LogCapture quiet;
  FakeStudyDocumentStore store;
  std::unique_ptr<StudyDocWriter> writer = Writer(store);
  ASSERT_EQ(store.components.size(), 4u);  // created empty
  EXPECT_TRUE(writer->isNew());
  Incoming incoming("1.1");
  // The lengths differ by one character to pin the limit for template tags from both sides: 1023
  // still goes into the series template, 1024 stays with the image.
  const std::string long1024(1024, 'a'), long1023(1023, 'b');
  XmlImage& first = incoming.image("1.1.1", {{"00280010", "512"}, {"00181030", long1024}, {"00181031", long1023}});
  XmlImage& second = incoming.image("1.1.2", {{"00280010", "256"}});
  EXPECT_TRUE(writer->addImages(incoming.study));
  // A document counts as new only until its first content is merged; the same writer object has to
  // notice the change.
  EXPECT_FALSE(writer->isNew());
  EXPECT_TRUE(writer->hasSeries("1.1"));

  XmlStudy read = Read(store);
  EXPECT_EQ(read.version(), "1.2");
  EXPECT_EQ(read.UID(), UID);
  EXPECT_EQ(read.findTagElement("00100020")->getSingle().value(), "P1");
  const XmlSeries& series = read.getSeries("1.1");
  EXPECT_NE(series.findTemplateTagElement(0x00181031u), nullptr);  // 1023 in the template
  EXPECT_EQ(series.findTemplateTagElement(0x00181030u), nullptr);  // 1024 in the delta
  // Where a tag is kept must not show to a reader: template and delta together have to give back
  // exactly the tags that came in, although both images carry a different 00280010.
  EXPECT_EQ(Effective(const_cast<XmlSeries&>(series).getImage("1.1.1")), Effective(first));
  EXPECT_EQ(Effective(const_cast<XmlSeries&>(series).getImage("1.1.2")), Effective(second));

  // The same study again: nothing new.
  const uint32_t images = store.Find(ACE_CString(UID) + "_Images.xml")->UsedSize();
  // A repeated merge must return false and append nothing, so the used size of the images entity
  // is compared as well as the result.
  EXPECT_FALSE(writer->addImages(incoming.study));
  EXPECT_EQ(store.Find(ACE_CString(UID) + "_Images.xml")->UsedSize(), images);
}

// Construction alone must not touch the store. Without open, addImages throws std::logic_error
// before any component is created.
TEST(StudyDocWriter, NothingIsWrittenBeforeOpen) {
  FakeStudyDocumentStore store;
  StudyDocWriter writer(UID, std::unique_ptr<IStudyDocumentStore>(new StoreHandle(store)), false);
  Incoming incoming("1.1");
  EXPECT_THROW(writer.addImages(incoming.study), std::logic_error);
  EXPECT_TRUE(store.components.empty());
}

TEST(StudyDocWriter, GrowingEntitiesKeepTheirBytes) {
  TestSupport::LogCapture quiet;
  FakeStudyDocumentStore store;
  std::unique_ptr<StudyDocWriter> writer = Writer(store);
  Incoming incoming("1.1");
  // The fixed seed keeps runs repeatable. Random letters carry about 4.7 bits each, so 300 values
  // of 2000 characters still need roughly 350,000 bytes when compressed, which forces the images
  // entity to grow. Repetitive text could shrink below the first allocation and test nothing.
  std::mt19937 random(7);
  for (int i = 0; i < 300; ++i) {  // far beyond the 40,960 bytes first given to the images entity
    std::string noise(2000, ' ');
    for (char& c : noise) c = static_cast<char>('a' + random() % 26);
    // The running number gives each image a value of its own, so a mix-up between images would
    // show in the last check.
    incoming.image("1.1." + std::to_string(i), {{"00204000", noise}, {"00200013", std::to_string(i)}});
  }
  writer->addImages(incoming.study);
  EXPECT_GT(store.Find(ACE_CString(UID) + "_Images.xml")->AllocatedSize(), 40960u);
  XmlStudy read = Read(store);
  EXPECT_EQ(read.getSeries("1.1").numberOfImages(), 300);
  // The last image lies in the part written after the entity had grown, so reading it shows that
  // the data is whole to its end.
  EXPECT_EQ(read.getSeries("1.1").getImage("1.1.299").findTagElement("00200013")->getSingle().value(), "299");
}

TEST(StudyDocWriter, AWriteByAnotherWriterIsNoticed) {
  TestSupport::LogCapture log;
  FakeStudyDocumentStore store;
  // Both writers open the file while it is still empty. Once a has written, what b knows of the
  // file is out of date.
  std::unique_ptr<StudyDocWriter> a = Writer(store);
  std::unique_ptr<StudyDocWriter> b = Writer(store);
  Incoming first("1.1");
  first.image("1.1.1", {{"00280010", "1"}});
  EXPECT_TRUE(a->addImages(first.study));
  Incoming second("1.2");
  second.image("1.2.1", {{"00280010", "2"}});
  EXPECT_TRUE(b->addImages(second.study));  // b rereads first, so it does not write the root again
  EXPECT_TRUE(log.Contains("has been modified by another thread/process"));
  XmlStudy read = Read(store);
  EXPECT_EQ(read.numberOfSeries(), 2);
  // b never received series 1.1 itself, so it can only know it from rereading the file.
  EXPECT_TRUE(b->hasSeries("1.1"));
  EXPECT_FALSE(a->addImages(second.study));  // a rereads b's write: the image is there already
  // Counts the images to make sure the refused merge did not store a second copy.
  EXPECT_EQ(Read(store).getSeries("1.2").numberOfImages(), 1);
}

// A sequence of one item holding one text element.
ElementPtr Sequence(const char* key, const char* itemKey, const char* text) {
  ElementPtr element(new SOS::Element(ACE_CString(key), -1));
  // Builds the nesting from the outside in: a multi value, one item in it, and the text element
  // inside that item.
  element->addMulti().addMultiElement().addElement(SOS::Element(ACE_CString(itemKey), ACE_CString(text), -1));
  return element;
}

TEST(StudyDocWriter, MultiFrameSequencesStepOnlyTheImageCursor) {
  // The first multi-frame image puts all its tags into the series template,
  // its sequence (0008,1140) included. The second has another sequence
  // (0008,1115) and not the first one: the walk steps past (0008,1115) on
  // the image side only, so the template's (0008,1140) is still met and
  // removed from the second image.
  TestSupport::LogCapture quiet;
  FakeStudyDocumentStore store;
  std::unique_ptr<StudyDocWriter> writer = Writer(store);
  Incoming incoming("1.1");
  // 00280008 is the DICOM number of frames; the value 2 makes both images multi-frame, which is
  // the case the walk treats differently.
  XmlImage& first = incoming.image("1.1.1", {{"00280008", "2"}, {"00200013", "1"}});
  ElementPtr referenced = Sequence("00081140", "00081155", "9.9.1");
  first.addTag(referenced);
  XmlImage& second = incoming.image("1.1.2", {{"00280008", "2"}, {"00200013", "2"}});
  ElementPtr series = Sequence("00081115", "0020000e", "9.9.2");
  second.addTag(series);
  ASSERT_TRUE(writer->addImages(incoming.study));

  XmlStudy read = Read(store);
  XmlImage& readFirst = read.getSeries("1.1").getImage("1.1.1");
  XmlImage& readSecond = read.getSeries("1.1").getImage("1.1.2");
  EXPECT_NE(readFirst.findTagElement(0x00081140u), nullptr);
  // If the walk also advanced the template cursor at (0008,1115), it would pass (0008,1140) unseen
  // and the second image would wrongly inherit the first image's sequence.
  EXPECT_EQ(readSecond.findTagElement(0x00081140u), nullptr);
  // (0020,0013) sorts after both sequences, so its value shows that the two cursors are in step
  // again once the sequences are behind them.
  ASSERT_NE(readSecond.findTagElement(0x00200013u), nullptr);
  EXPECT_EQ(readSecond.findTagElement(0x00200013u)->getSingle().value(), "2");
}

TEST(StudyDocWriter, ValuelessElementsAfterTheLastTemplateTagAreSkipped) {
  TestSupport::LogCapture quiet;
  FakeStudyDocumentStore store;
  std::unique_ptr<StudyDocWriter> writer = Writer(store);
  Incoming incoming("1.1");
  incoming.image("1.1.1", {{"00280010", "512"}});
  // Its only tag with a value differs from the first image's, so 256 must survive even though an
  // empty element follows it.
  XmlImage& second = incoming.image("1.1.2", {{"00280010", "256"}});
  ElementPtr empty(new SOS::Element(ACE_CString("7fe00010"), -1));  // beyond every template tag
  second.addTag(empty);
  EXPECT_TRUE(writer->addImages(incoming.study));
  XmlStudy read = Read(store);
  // Asserted and not just expected, since the next line goes on to use the image.
  ASSERT_TRUE(read.hasImage("1.1", "1.1.2"));
  EXPECT_EQ(read.getSeries("1.1").getImage("1.1.2").findTagElement(0x00280010u)->getSingle().value(), "256");
}

TEST(StudyDocWriter, AnotherPatientUnderTheStudyUidIsReportedAndMerged) {
  TestSupport::LogCapture log;
  FakeStudyDocumentStore store;
  std::unique_ptr<StudyDocWriter> writer = Writer(store);
  // The two studies share the UID but not the patient ID, P1 against P2. The merge must still go
  // through; the conflict is only logged.
  Incoming first("1.1", "P1");
  first.image("1.1.1", {});
  writer->addImages(first.study);
  Incoming other("1.2", "P2");
  // A recognisable accession number in the incoming study tags, so that the log can be searched
  // for it afterwards.
  ElementPtr accession = Single("00080050", "ACC-SECRET");
  other.study.addTag(accession);
  other.image("1.2.1", {});
  EXPECT_TRUE(writer->addImages(other.study));
  EXPECT_TRUE(log.Contains("Dup UID detected"));
  EXPECT_FALSE(log.Contains("ACC-SECRET"));  // patient data masked in the log
  EXPECT_TRUE(Read(store).hasImage("1.2", "1.2.1"));
}

// Makes a study that carries only tags and a last update time, the form updateStudy takes. The
// time decides whether the update is newer than what is stored.
XmlStudy Update(const char* time, std::map<std::string, std::string> tags) {
  XmlStudy update;
  for (const auto& tag : tags) {
    ElementPtr element = Single(tag.first, tag.second);
    update.addTag(element);
  }
  update.setLastUpdateTime(BDateTime(time));
  return update;
}

TEST(StudyDocWriter, StudyUpdatesMergeIntoOneDelta) {
  TestSupport::LogCapture quiet;
  FakeStudyDocumentStore store;
  std::unique_ptr<StudyDocWriter> writer = Writer(store);
  Incoming incoming("1.1");
  incoming.image("1.1.1", {});
  writer->addImages(incoming.study);
  EXPECT_TRUE(writer->updateStudy(Update("01/02/2021 10:00:00", {{"00100010", "Doe^John"}}), "u1"));
  // Same time and same value: nothing changes, so the result is false.
  EXPECT_FALSE(writer->updateStudy(Update("01/02/2021 10:00:00", {{"00100010", "Doe^John"}}), "u1"));
  // An older time loses against the stored one, which is why Doe^John is still expected at the
  // end.
  EXPECT_FALSE(writer->updateStudy(Update("01/01/2021 10:00:00", {{"00100010", "Old^Name"}}), "u1"));
  // A series-level tag is no study update: not counted as a change.
  EXPECT_FALSE(writer->updateStudy(Update("01/03/2021 10:00:00", {{"00080060", "MR"}}), "u2"));
  // Only 00080050 is given here, yet the name from the first update must remain: updates add to
  // the delta and do not replace it.
  EXPECT_TRUE(writer->updateStudy(Update("01/04/2021 10:00:00", {{"00080050", "ACC9"}}), "u3"));
  XmlStudy read = Read(store);
  EXPECT_EQ(read.findTagElement("00100010")->getSingle().value(), "Doe^John");
  EXPECT_EQ(read.findTagElement("00080050")->getSingle().value(), "ACC9");
  EXPECT_EQ(read.getLastUpdateTime(), BDateTime("01/04/2021 10:00:00"));
  // No .new component may be left behind once the updates are finished.
  EXPECT_FALSE(store.HasComponent(ACE_CString(UID) + "_Update.xml.new"));
}

// Runs op on a fresh writer, stopping the store at step 1, 2, ... until op
// completes; after every stop a new writer opens the file and the document
// must read, holding either the state before or the state after op.
template <class Prepare, class Op, class Check>
void StopAtEveryStep(Prepare prepare, Op op, Check check) {
  // The bound keeps an operation that never completes from looping for ever; the test then ends in
  // FAIL. Each round starts with a fresh store, so the stops do not build on each other.
  for (int stop = 1; stop < 500; ++stop) {
    FakeStudyDocumentStore store;
    prepare(store);
    // prepare has already used up steps. Counting restarts here so that stop 1 is the first step
    // of the writer under test.
    store.steps = 0;
    store.stopAt = stop;
    bool completed = false;
    try {
      // The writer is opened inside the try block, so the steps of open are interrupted too.
      // Leaving the block destroys it before the file is opened again.
      std::unique_ptr<StudyDocWriter> writer = Writer(store);
      op(*writer);
      completed = true;
    } catch (const FakeStudyDocumentStore::Stop&) {
    }
    // Stopping is switched off first, otherwise the repair and the check could be interrupted as
    // well.
    store.stopAt = -1;
    std::unique_ptr<StudyDocWriter> reopened = Writer(store);  // repairs an interrupted switch
    check(Read(store), stop);
    // The check comes before this return, so the round that ran to its end is verified like the
    // interrupted ones.
    if (completed) return;
  }
  FAIL() << "the operation never completed";
}

TEST(StudyDocWriter, StopsAtEveryDurableStepLeaveAReadableDocument) {
  TestSupport::LogCapture quiet;
  // The common starting state: one stored image plus one study update, so a stop can be seen to
  // damage either of them.
  auto withOneImage = [](FakeStudyDocumentStore& store) {
    std::unique_ptr<StudyDocWriter> writer = Writer(store);
    Incoming incoming("1.1");
    incoming.image("1.1.1", {{"00280010", "1"}});
    writer->addImages(incoming.study);
    writer->updateStudy(Update("01/02/2021 10:00:00", {{"00100010", "Before"}}), "u");
  };
  StopAtEveryStep(
      withOneImage,
      [](StudyDocWriter& writer) {
        Incoming more("1.2");
        more.image("1.2.1", {{"00280010", "2"}});
        writer.addImages(more.study);
      },
      [](const XmlStudy& read, int stop) {
        EXPECT_TRUE(read.hasImage("1.1", "1.1.1")) << stop;
        // The study entity is finished before the images entity, so a stop
        // between them leaves the new series without its image (the next
        // merge adds it), never an image of an unknown series.
        if (read.hasSeries("1.2") && read.getSeries("1.2").numberOfImages() > 0) {
          EXPECT_TRUE(read.hasImage("1.2", "1.2.1")) << stop;
        }
      });
  StopAtEveryStep(
      withOneImage,
      [](StudyDocWriter& writer) {
        writer.updateStudy(Update("01/03/2021 10:00:00", {{"00100010", "After"}}), "u");
      },
      [](const XmlStudy& read, int stop) {
        // A missing name would mean that the old update was dropped before the new one was in
        // place.
        const SOS::Element* name = read.findTagElement("00100010");
        ASSERT_NE(name, nullptr) << stop;
        EXPECT_TRUE(name->getSingle().value() == "Before" || name->getSingle().value() == "After") << stop;
        EXPECT_TRUE(read.hasImage("1.1", "1.1.1")) << stop;
      });
}

using StudyDocTest::Compressed;

// A "1.1" document of study 1.2.840.77 whose study tags hold an image-level tag.
void Version11(FakeStudyDocumentStore& store) {
  // Puts the entities into the store byte by byte, without a writer, since writers here produce
  // version "1.2".
  for (const auto& entity : StudyDocTest::Version11Document(UID)) {
    const std::string bytes = Compressed(entity.second);
    // The component gets 100 bytes more than the data needs, so allocated and used size differ.
    // The cast reaches the fake's byte buffer, which must hold at least bytes.size() bytes for the
    // copy below.
    auto component = std::static_pointer_cast<FakeStudyDocumentStore::Component>(
        store.CreateComponent(entity.first.c_str(), static_cast<uint32_t>(bytes.size() + 100)));
    std::copy(bytes.begin(), bytes.end(), component->m_Bytes.begin());
    // Marks where the compressed data ends; the spare bytes behind it are not part of the entity.
    component->m_Used = static_cast<uint32_t>(bytes.size());
  }
}

TEST(StudyDocWriter, Version11DocumentsAreRebuiltSafely) {
  TestSupport::LogCapture quiet;
  FakeStudyDocumentStore store;
  Version11(store);
  {
    // No image is added: opening the old document is enough to rebuild it. For the same reason the
    // operation passed to StopAtEveryStep below is empty.
    std::unique_ptr<StudyDocWriter> writer = Writer(store);
    EXPECT_TRUE(writer->hasSeries("1.1"));
  }
  XmlStudy read = Read(store);
  EXPECT_EQ(read.version(), "1.2");
  EXPECT_EQ(read.UID(), UID);
  // The image-level tag must be gone from the study tags, while the image itself still answers
  // with 64.
  EXPECT_EQ(read.findTagElement(0x00280010u), nullptr);
  EXPECT_EQ(const_cast<XmlStudy&>(read).getSeries("1.1").getImage("1.1.1").findTagElement(0x00280010u)
                ->getSingle().value(),
            "64");
  // A stop anywhere in the rebuild leaves the old or the new document.
  StopAtEveryStep(Version11, [](StudyDocWriter&) {},
                  [](const XmlStudy& after, int stop) {
                    EXPECT_TRUE(after.hasImage("1.1", "1.1.1")) << stop;
                    EXPECT_EQ(after.version(), "1.2") << stop;  // the reopening writer rebuilds it
                  });
}

TEST(StudyDocWriter, MetaFilesAndDump) {
  TestSupport::LogCapture quiet;
  FakeStudyDocumentStore store;
  std::unique_ptr<StudyDocWriter> writer = Writer(store);
  FakeStudyDocumentStore other;
  other.path = "/data/1.2.840.77.txt";
  StoreHandle otherHandle(other);
  try {
    writer->mergeMeta(otherHandle);
    // Reached only if mergeMeta did not throw. FAIL returns from the test, so the lines below run
    // only after a refusal.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Not a meta file!");
  }
  // The refusal has to come before any component is merged into the target.
  EXPECT_EQ(store.merges, 0);
  // A meta file: its components merged, its images added.
  FakeStudyDocumentStore meta;
  {
    // The inner block ends this writer before its file is handed to the merge.
    std::unique_ptr<StudyDocWriter> metaWriter = Writer(meta);
    Incoming incoming("1.5");
    incoming.image("1.5.1", {{"00280010", "5"}});
    metaWriter->addImages(incoming.study);
  }
  StoreHandle metaHandle(meta);
  writer->mergeMeta(metaHandle);
  EXPECT_EQ(store.merges, 1);
  EXPECT_TRUE(Read(store).hasImage("1.5", "1.5.1"));

  TestSupport::TempFolder dir;
  // The files written here are read at the end of the test, after the refused names have been
  // tried.
  writer->dump(dir.path().c_str());
  // Entity names come from the study UID: one that leaves the folder is refused.
  for (const char* uid : {"../1.2.3", "1.2/../../3", ".."}) {
    SCOPED_TRACE(uid);
    FakeStudyDocumentStore hostile;
    // Built directly because Writer always uses the fixed UID.
    StudyDocWriter named(uid, std::unique_ptr<IStudyDocumentStore>(new StoreHandle(hostile)), false);
    named.open(true);
    // A subfolder, so that a name climbing one level would land in the temporary folder, where it
    // can be seen: ../1.2.3 gives 1.2.3_Study.xml there, and 1.2/../../3 gives 3_Study.xml.
    const std::string inside = dir.Mkdir("inside");
    EXPECT_THROW(named.dump(inside.c_str()), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/1.2.3_Study.xml"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/3_Study.xml"));
    // Covers the name "..", whose file .._Study.xml would lie inside the folder and escape the two
    // checks above, and also shows that nothing was written before the throw.
    EXPECT_TRUE(std::filesystem::is_empty(inside));
  }
  const std::string study = TestSupport::ReadFile(dir.path() + "/" + UID + "_Study.xml");
  // Finding the tag as plain text shows that the dump is uncompressed; series 1.5 came in through
  // the meta file.
  EXPECT_NE(study.find("<series name=\"1.5\""), std::string::npos);
  EXPECT_NE(TestSupport::ReadFile(dir.path() + "/" + UID + ".xml").find("<!DOCTYPE CalpenoStudy"), std::string::npos);
}

// A value as text, element lists and their items spelled out in key order.
std::string Canonical(const SOS::ValueBase& value) {
  switch (value.type()) {
    case SOS::ValueBase::SINGLE:
      return "'" + std::string(value.valueAsString().c_str()) + "'";
    case SOS::ValueBase::MULTI: {
      std::string text = "[";
      // Recurses into each item, so nesting of any depth is compared. A sequence with one item
      // holding one text element becomes [{key='text';},].
      for (const SOS::ValueBase* item : static_cast<const SOS::MultiValue&>(value)) text += Canonical(*item) + ",";
      return text + "]";
    }
    case SOS::ValueBase::MULTI_ELEMENT: {
      std::string text = "{";
      const auto& list = static_cast<const SOS::MultiElementValue&>(value);
      // An element without a value is kept here as "key=;", unlike at the top level, where
      // CanonicalTags leaves it out. A lost empty element inside a sequence therefore shows as a
      // difference.
      for (auto it = list.begin(); it != list.end(); ++it)
        text += std::string((*it)->key().c_str()) + "=" + ((*it)->hasValue() ? Canonical((*it)->value()) : "") + ";";
      return text + "}";
    }
  }
  return "";
}

// Stricter than Effective: sequences are spelled out in full, and the Encode attribute is appended
// to the value, so a lost or changed encoding makes the maps differ.
std::map<std::string, std::string> CanonicalTags(const XmlImage& image) {
  std::map<std::string, std::string> tags;
  for (const_tagIterator it = image.beginTags(), end = image.endTags(); it != end; ++it) {
    // Set by getAttributeValue to tell whether the attribute is present; the returned text is used
    // only if it is.
    bool encoded = false;
    const ACE_CString& encoding = it->getAttributeValue("Encode", encoded);
    if (it->hasValue()) tags[it->key().c_str()] = Canonical(it->value()) + (encoded ? encoding.c_str() : "");
  }
  return tags;
}

// Real DICOM headers (Debian's pydicom test files, converted by
// tests/data/studydoc/make_dicom_fixture.py): every image written into a new
// study file reads back with exactly its tags, template plus delta.
TEST(StudyDocWriter, RealDicomHeadersReadBackAsWritten) {
  TestSupport::LogCapture quiet;
  const std::string text = TestSupport::ReadFile(std::string(CALPENO_TEST_DATA_DIR) + "/studydoc/dicom_headers.xml");
  ASSERT_FALSE(text.empty());
  XmlStudy input;
  {
    StudyBuilder builder(input);
    InputMemStream stream(text.data(), static_cast<unsigned long>(text.size()));
    builder.Build(stream);
  }
  ASSERT_EQ(input.numberOfSeries(), 6);
  FakeStudyDocumentStore store;
  std::unique_ptr<StudyDocWriter> writer = Writer(store);
  EXPECT_TRUE(writer->addImages(input));
  XmlStudy read = Read(store);
  int images = 0, sequences = 0, tags = 0;
  for (auto series = input.beginSeries(); series != input.endSeries(); ++series) {
    for (auto image = series->second->beginImages(); image != series->second->endImages(); ++image, ++images) {
      const std::map<std::string, std::string> expected = CanonicalTags(*image->second);
      // Counts tags and not items: a tag adds one if its canonical text holds a brace, however
      // many items it has.
      for (const auto& tag : expected) sequences += tag.second.find('{') != std::string::npos;
      const XmlImage& stored = read.getSeries(series->first).getImage(image->first);
      EXPECT_EQ(CanonicalTags(stored), expected) << image->first.c_str();
      tags += static_cast<int>(expected.size());
    }
  }
  // The totals guard against a test that passes because the loops had little or nothing to
  // compare.
  EXPECT_EQ(images, 6);
  EXPECT_GT(sequences, 3);  // the fixture does exercise sequences
  EXPECT_GT(tags, 300);
}

// The same headers merged by the in-memory writer into a document that holds
// the first series already.
TEST(StudyDocWriter, RealDicomHeadersThroughTheInMemoryWriter) {
  TestSupport::LogCapture quiet;
  const std::string text = TestSupport::ReadFile(std::string(CALPENO_TEST_DATA_DIR) + "/studydoc/dicom_headers.xml");
  XmlStudy input;
  {
    StudyBuilder builder(input);
    InputMemStream stream(text.data(), static_cast<unsigned long>(text.size()));
    builder.Build(stream);
  }
  const ACE_CString uid = input.UID();
  FakeStudyDocumentStore store;
  {
    // The UID comes from the fixture, so the Writer helper with its fixed UID does not fit.
    StudyDocWriter writer(uid, std::unique_ptr<IStudyDocumentStore>(new StoreHandle(store)), false);
    writer.open(true);
    // Only the first series is stored beforehand; the full input then brings it again together
    // with the others.
    writer.addImages(*input.createMFSingletonStudy(input.beginSeries()->first));
  }
  XmlZEntities stored;
  // The entities are copied inside the callback so that they remain usable after
  // ReadDocumentEntities returns.
  store.ReadDocumentEntities([&stored](const XmlZEntities& entities) {
    for (const XmlZEntity& entity : entities) stored.push_back(XmlZEntity::Copy(entity.name, entity.data, entity.length));
  });
  XmlStudyDoc::XmlStudyDocWriter memory(&stored, uid, false);
  EXPECT_TRUE(memory.addImages(input));
  // The vector and the entities it points to belong to the caller: unique_ptr frees the vector,
  // the loop further down frees the entities.
  std::unique_ptr<std::vector<XmlZEntity*>> out(memory.GetXmlZEntities());
  XmlZEntities entities;
  for (XmlZEntity* entity : *out) entities.push_back(*entity);
  XmlStudy read;
  StudyBuilder builder(read);
  builder.Build(entities);
  // Deleted only after Build, which reads from entities copied out of these objects.
  for (XmlZEntity* entity : *out) delete entity;
  int images = 0;
  for (auto series = input.beginSeries(); series != input.endSeries(); ++series)
    for (auto image = series->second->beginImages(); image != series->second->endImages(); ++image, ++images)
      EXPECT_EQ(CanonicalTags(read.getSeries(series->first).getImage(image->first)), CanonicalTags(*image->second))
          << image->first.c_str();
  // Six images are expected, those of the series stored beforehand included, so the merge must
  // keep them readable beside the new ones.
  EXPECT_EQ(images, 6);
}

}  // namespace
