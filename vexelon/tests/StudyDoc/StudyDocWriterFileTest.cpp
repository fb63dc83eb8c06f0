// The study document writer on a real study file (VqkFF through
// StudyFileDocumentStore): documents read back as written after the file is
// closed and opened again, a process killed at any durable step of a write
// leaves a document that reads with the old or the new content, and two
// processes writing one file lose nothing.
#include "vexelon/StudyDoc/StudyFileDocumentStore.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "basekit/iostreams/OutputZMemStream.h"
#include "platform/DurabilitySeam.h"
#include "platform/testing/LogCapture.h"
#include "vexelon/StudyDoc/AncillaryComponent.h"
#include "vexelon/StudyDoc/StudyBuilder.h"
#include "vexelon/StudyDoc/StudyDocUtils.h"
#include "vexelon/StudyDoc/StudyDocWriter.h"
#include "vexelon/VqkFF/TransactionGuard.h"
#include "vexelon/VqkFF/VqkFF.h"
#include "vexelon/tests/StudyDoc/StudyDocTestSupport.h"
#include "vexelon/tests/StudyFile/StudyFileChecker.h"
#include "vexelon/tests/StudyFile/StudyFileTestSupport.h"

namespace {

using namespace StudyDoc;
using StudyFileTest::InChild;
using StudyFileTest::ReadFileBytes;
using StudyFileTest::WriteFileBytes;

const char* const UID = "1.2.840.77";

struct Incoming : StudyDocTest::Incoming {
  explicit Incoming(const char* seriesUid) : StudyDocTest::Incoming(UID, seriesUid, "P1") {}
};

std::unique_ptr<StudyDocWriter> Writer(const std::string& path) {
  Calpeno::auto_ptr<VqkFF> file(new VqkFF());
  file->Open(path.c_str(), 0x102);
  std::unique_ptr<StudyDocWriter> writer(new StudyDocWriter(UID, file, false));
  writer->open(true);
  return writer;
}

XmlStudy Read(const std::string& path) {
  VqkFF file;
  file.Open(path.c_str(), 0);
  XmlStudy study;
  StudyBuilder builder(study);
  builder.Build(file);
  return study;
}

std::map<std::string, std::string> Effective(const XmlImage& image) {
  std::map<std::string, std::string> tags;
  for (const_tagIterator it = image.beginTags(), end = image.endTags(); it != end; ++it)
    if (it->hasValue()) tags[it->key().c_str()] = it->value().valueAsString().c_str();
  return tags;
}

// A study tag's value; empty when the study has no such tag.
std::string StudyTag(const XmlStudy& study, const char* key) {
  const SOS::Element* element = study.findTagElement(key);
  return element ? element->getSingle().value().c_str() : "";
}

XmlStudy Update(const char* time, const char* key, const char* value) {
  XmlStudy update;
  ElementPtr element = StudyDocTest::Single(key, value);
  update.addTag(element);
  update.setLastUpdateTime(BDateTime(time));
  return update;
}

using StudyDocTest::Compressed;

// A "1.1" document whose study tags hold an image-level tag (00280010).
void WriteVersion11(const std::string& path) {
  VqkFF file;
  file.Open(path.c_str(), 0x102);
  StudyFileDocumentStore store(file);
  std::unique_ptr<IDocumentTransaction> transaction = store.BeginTransaction(2);
  for (const auto& entity : StudyDocTest::Version11Document(UID)) {
    const std::string bytes = Compressed(entity.second);
    DocumentComponentPtr component =
        store.CreateComponent(entity.first.c_str(), static_cast<uint32_t>(bytes.size() + 100));
    transaction->Add(component);
    std::copy(bytes.begin(), bytes.end(), component->Data());
    component->SetUsedSize(static_cast<uint32_t>(bytes.size()));
  }
  transaction->Commit();
}

// A folder in memory where there is one: the crash tests flush often, and
// what survives a stop is decided by the file layer's power-loss mode, not
// by the disc.
class ScratchFolder {
 public:
  ScratchFolder() {
    const std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/studydocfile-XXXXXX";
    path_ = mkdtemp(&pattern[0]) ? pattern : std::string();
  }
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class StudyDocWriterFile : public ::testing::Test {
 protected:
  ScratchFolder folder_;
  std::string path_ = folder_.path() + "/" + UID;
  TestSupport::LogCapture quiet_;
};

TEST_F(StudyDocWriterFile, GrowLeavesTheOldComponentReadableWhileHeld) {
  VqkFF file;
  file.Open(path_.c_str(), 0x102);
  StudyFileDocumentStore store(file);
  std::unique_ptr<IDocumentTransaction> transaction = store.BeginTransaction(2);
  DocumentComponentPtr old = store.CreateComponent("a.xml", 64);
  transaction->Add(old);
  for (int i = 0; i < 64; ++i) old->Data()[i] = static_cast<char>(i + 1);
  old->SetUsedSize(10);  // bytes 10..63 are a stream's, not yet counted
  EXPECT_EQ(old->UsedSize(), 10u);
  DocumentComponentPtr grown = store.Grow(old, 128);
  transaction->Add(grown);
  EXPECT_EQ(grown->AllocatedSize(), 128u);
  EXPECT_EQ(grown->UsedSize(), 10u);  // the used size not yet committed moves along
  for (int i = 0; i < 64; ++i) ASSERT_EQ(old->Data()[i], static_cast<char>(i + 1)) << i;  // still mapped
  for (int i = 0; i < 64; ++i) ASSERT_EQ(grown->Data()[i], static_cast<char>(i + 1)) << i;  // every byte kept
  grown->SetUsedSize(64);
  transaction->Commit();
  transaction.reset();
  old.reset();
  grown.reset();
  file.Close();
  file.Open(path_.c_str(), 0);
  std::vector<ACE_CString> live;
  file.List(live, IStudyDocumentFile::TypeXmlStudyDoc, VqkComponent::AttribLive);
  ASSERT_EQ(live.size(), 1u);
  bool read = false;
  StudyFileDocumentStore reopened(file);
  EXPECT_TRUE(reopened.ReadComponent("a.xml", IStudyDocumentFile::TypeXmlStudyDoc, [&](const char* data, uint32_t used) {
    ASSERT_EQ(used, 64u);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(data[i], static_cast<char>(i + 1)) << i;
    read = true;
  }));
  EXPECT_TRUE(read);
  EXPECT_FALSE(reopened.ReadComponent("b.xml", IStudyDocumentFile::TypeXmlStudyDoc, [](const char*, uint32_t) {}));
}

TEST_F(StudyDocWriterFile, DocumentsReadBackAfterReopening) {
  Incoming first("1.1");
  const std::string long1024(1024, 'a'), long1023(1023, 'b');
  const XmlImage& a = first.image("1.1.1", {{"00280010", "512"}, {"00181030", long1024}, {"00181031", long1023}});
  const XmlImage& b = first.image("1.1.2", {{"00280010", "256"}});
  {
    std::unique_ptr<StudyDocWriter> writer = Writer(path_);
    EXPECT_TRUE(writer->isNew());
    EXPECT_TRUE(writer->addImages(first.study));
  }
  // Merge: a series far beyond the entities' first allocation, and the first study again.
  Incoming second("1.2");
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    std::string noise(2000, ' ');
    for (char& c : noise) c = static_cast<char>('a' + random() % 26);
    second.image("1.2." + std::to_string(i), {{"00204000", noise}, {"00200013", std::to_string(i)}});
  }
  {
    std::unique_ptr<StudyDocWriter> writer = Writer(path_);
    EXPECT_FALSE(writer->isNew());
    EXPECT_TRUE(writer->hasImage("1.1", "1.1.2"));
    EXPECT_TRUE(writer->addImages(second.study));
    EXPECT_FALSE(writer->addImages(first.study));
    EXPECT_TRUE(writer->updateStudy(Update("01/02/2021 10:00:00", "00100010", "Doe^John"), "u1"));
  }
  XmlStudy read = Read(path_);
  EXPECT_EQ(read.version(), "1.2");
  EXPECT_EQ(read.UID(), UID);
  EXPECT_EQ(StudyTag(read, "00100010"), "Doe^John");
  XmlSeries& series = read.getSeries("1.1");
  EXPECT_EQ(Effective(series.getImage("1.1.1")), Effective(a));
  EXPECT_EQ(Effective(series.getImage("1.1.2")), Effective(b));
  ASSERT_EQ(read.getSeries("1.2").numberOfImages(), 200);
  for (int i : {0, 99, 199}) {
    const std::string uid = "1.2." + std::to_string(i);
    EXPECT_EQ(Effective(read.getSeries("1.2").getImage(uid.c_str())),
              Effective(second.series->getImage(uid.c_str())))
        << uid;
  }
  // Only the four entities are live; the file is consistent for an outside checker.
  VqkFF file;
  file.Open(path_.c_str(), 0);
  EXPECT_EQ(file.NbComponents(IStudyDocumentFile::TypeXmlStudyDoc), 4u);
  file.Close();
  EXPECT_EQ(StudyFileTest::StudyFileChecker(path_).Problems(), "");
}

TEST_F(StudyDocWriterFile, MetaFileMergesAndAncillaryComponent) {
  // A file's UID is its last path element: a meta file and the study file it
  // merges into share their name, in different folders.
  const std::string metaPath = folder_.path() + "/meta/" + UID + ".vqk";
  const std::string studyPath = folder_.path() + "/study/" + UID + ".vqk";
  std::filesystem::create_directory(folder_.path() + "/meta");
  std::filesystem::create_directory(folder_.path() + "/study");
  {
    std::unique_ptr<StudyDocWriter> meta = Writer(metaPath);
    Incoming incoming("1.5");
    incoming.image("1.5.1", {{"00280010", "5"}});
    meta->addImages(incoming.study);
  }
  {
    std::unique_ptr<StudyDocWriter> writer = Writer(studyPath);
    Incoming incoming("1.1");
    incoming.image("1.1.1", {});
    writer->addImages(incoming.study);
    VqkFF meta;
    meta.Open(metaPath.c_str(), 0);
    writer->mergeMeta(meta);
    EXPECT_TRUE(writer->hasImage("1.5", "1.5.1"));
    { Writer(path_); }
    VqkFF other;
    other.Open(path_.c_str(), 0);
    EXPECT_THROW(writer->mergeMeta(other), std::runtime_error);  // "Not a meta file!"
  }
  XmlStudy read = Read(studyPath);
  EXPECT_TRUE(read.hasImage("1.1", "1.1.1"));
  EXPECT_TRUE(read.hasImage("1.5", "1.5.1"));

  // The ancillary component is read through the same adapter.
  VqkFF file;
  file.Open(studyPath.c_str(), 2);
  AncillaryComponent ancillary;
  EXPECT_FALSE(StudyDocUtils::GetAncillaryComponent(UID, file, ancillary));
  file.CreateComponent((std::string(UID) + "_Ancillary.xml").c_str(), IStudyDocumentFile::TypeXmlAncillaryData, 64,
                       false);
  EXPECT_TRUE(StudyDocUtils::GetAncillaryComponent(UID, file, ancillary));  // empty: left as it is
}

TEST_F(StudyDocWriterFile, Version11DocumentIsRebuilt) {
  WriteVersion11(path_);
  {
    std::unique_ptr<StudyDocWriter> writer = Writer(path_);
    EXPECT_TRUE(writer->hasImage("1.1", "1.1.1"));
  }
  XmlStudy read = Read(path_);
  EXPECT_EQ(read.version(), "1.2");
  EXPECT_EQ(read.UID(), UID);
  EXPECT_EQ(read.findTagElement(0x00280010u), nullptr);
  EXPECT_EQ(read.getSeries("1.1").getImage("1.1.1").findTagElement(0x00280010u)->getSingle().value(), "64");
  VqkFF file;
  file.Open(path_.c_str(), 0);
  EXPECT_EQ(file.NbComponents(IStudyDocumentFile::TypeXmlStudyDoc), 4u);  // no ".new" or marker left
}

// Runs op in a child process that stops (as kill -9) at its 1st, 2nd, ...
// durable point (counted from the writer's open when inOpen, else from op),
// from the same prepared file each time, until op completes.
// After every stop the file is opened by a writer (which completes or drops
// an interrupted rewrite) and check must find the old or the new document.
template <class Op, class Check>
int KillAtEveryPoint(const std::string& path, bool powerLoss, bool inOpen, Op op, Check check) {
  const std::vector<uint8_t> prepared = ReadFileBytes(path);
  for (int n = 1; n <= 400; ++n) {
    WriteFileBytes(path, prepared);
    const int rc = InChild([&] {
      try {
        Platform::DurabilitySeam::SetPowerLossMode(powerLoss);
        if (inOpen) Platform::DurabilitySeam::StopAt("*", n);
        std::unique_ptr<StudyDocWriter> writer = Writer(path);
        if (!inOpen) Platform::DurabilitySeam::StopAt("*", n);
        op(*writer);
        return 0;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 3;
      }
    });
    if (rc == 0) return n;
    EXPECT_EQ(rc, 137) << "stopped at point " << n;
    Writer(path);
    EXPECT_EQ(StudyFileTest::StudyFileChecker(path).Problems(), "") << n;
    check(Read(path), n);
    if (::testing::Test::HasFailure()) return -1;
  }
  ADD_FAILURE() << "the operation never completed";
  return -1;
}

class StudyDocWriterKill : public StudyDocWriterFile, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (!Platform::DurabilitySeam::Available()) GTEST_SKIP() << "built without the durability seam";
    std::unique_ptr<StudyDocWriter> writer = Writer(path_);
    Incoming incoming("1.1");
    incoming.image("1.1.1", {{"00280010", "1"}});
    writer->addImages(incoming.study);
    writer->updateStudy(Update("01/02/2021 10:00:00", "00100010", "Before"), "u");
  }
};

TEST_P(StudyDocWriterKill, AddImages) {
  const int points = KillAtEveryPoint(
      path_, GetParam(), false,
      [](StudyDocWriter& writer) {
        Incoming more("1.2");
        std::mt19937 random(3);
        for (int i = 0; i < 40; ++i) {  // enough to grow the study and images entities
          std::string noise(1200, ' ');
          for (char& c : noise) c = static_cast<char>('a' + random() % 26);
          more.image("1.2." + std::to_string(i), {{"00280010", std::to_string(i)}, {"00204000", noise}});
        }
        std::string description(40000, ' ');
        for (char& c : description) c = static_cast<char>('a' + random() % 26);
        ElementPtr tag = StudyDocTest::Single("0008103e", description);
        more.series->addTag(tag);
        writer.addImages(more.study);
      },
      [](const XmlStudy& read, int n) {
        EXPECT_TRUE(read.hasImage("1.1", "1.1.1")) << n;
        EXPECT_EQ(StudyTag(read, "00100010"), "Before") << n;
        if (read.hasSeries("1.2") && read.getSeries("1.2").numberOfImages() > 0) {
          EXPECT_EQ(read.getSeries("1.2").numberOfImages(), 40) << n;
        }
      });
  EXPECT_GT(points, 4);  // growth and commit each pass durable points
  std::printf("addImages: %d durable points\n", points);
}

TEST_P(StudyDocWriterKill, UpdateStudy) {
  const int points = KillAtEveryPoint(
      path_, GetParam(), false,
      [](StudyDocWriter& writer) { writer.updateStudy(Update("01/03/2021 10:00:00", "00100010", "After"), "u"); },
      [](const XmlStudy& read, int n) {
        const SOS::Element* name = read.findTagElement("00100010");
        ASSERT_NE(name, nullptr) << n;
        EXPECT_TRUE(name->getSingle().value() == "Before" || name->getSingle().value() == "After") << n;
        EXPECT_TRUE(read.hasImage("1.1", "1.1.1")) << n;
      });
  EXPECT_GT(points, 4);
  std::printf("updateStudy: %d durable points\n", points);
}

TEST_P(StudyDocWriterKill, Version11Rebuild) {
  std::remove(path_.c_str());
  WriteVersion11(path_);
  const int points = KillAtEveryPoint(
      path_, GetParam(), true, [](StudyDocWriter&) {},
      [](const XmlStudy& read, int n) {
        EXPECT_TRUE(read.hasImage("1.1", "1.1.1")) << n;
        EXPECT_EQ(read.version(), "1.2") << n;  // the reopening writer rebuilt it
      });
  EXPECT_GT(points, 4);
  std::printf("rebuild: %d durable points\n", points);
}

INSTANTIATE_TEST_SUITE_P(KillAndPowerLoss, StudyDocWriterKill, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& tested) {
                           return std::string(tested.param ? "PowerLoss" : "Kill");
                         });

// A series whose images do not compress well: its entities grow.
Incoming Bulky(const std::string& uid, int images, unsigned seed) {
  Incoming incoming(uid.c_str());
  std::mt19937 random(seed);
  for (int i = 0; i < images; ++i) {
    std::string noise(1500, ' ');
    for (char& c : noise) c = static_cast<char>('a' + random() % 26);
    incoming.image(uid + "." + std::to_string(i), {{"00200013", std::to_string(i)}, {"00204000", noise}});
  }
  return incoming;
}

TEST_F(StudyDocWriterFile, AWriterNoticesThatAnotherGrewTheImagesEntity) {
  std::unique_ptr<StudyDocWriter> a = Writer(path_);
  std::unique_ptr<StudyDocWriter> b = Writer(path_);  // a second open of the file
  Incoming small("1.1");
  small.image("1.1.1", {});
  EXPECT_TRUE(b->addImages(small.study));
  EXPECT_TRUE(a->addImages(Bulky("1.2", 80, 1).study));  // rereads, then grows the images entity
  {
    VqkFF file;
    file.Open(path_.c_str(), 0);
    ASSERT_GT(file.OpenComponent((std::string(UID) + "_Images.xml").c_str(), 2)->AllocatedSize(), 40960);
  }
  Incoming other("1.3");
  other.image("1.3.1", {});
  EXPECT_TRUE(b->addImages(other.study));  // b's images component is no longer the live one
  XmlStudy read = Read(path_);
  EXPECT_TRUE(read.hasImage("1.1", "1.1.1"));
  EXPECT_EQ(read.getSeries("1.2").numberOfImages(), 80);
  EXPECT_TRUE(read.hasImage("1.3", "1.3.1"));
  // Updates: b's update entity was replaced by a's; b's update keeps a's tag.
  EXPECT_TRUE(a->updateStudy(Update("01/02/2021 10:00:00", "00100010", "Doe^John"), "a"));
  EXPECT_TRUE(b->updateStudy(Update("01/03/2021 10:00:00", "00080050", "ACC9"), "b"));
  read = Read(path_);
  EXPECT_EQ(StudyTag(read, "00100010"), "Doe^John");
  EXPECT_EQ(StudyTag(read, "00080050"), "ACC9");
}

TEST_F(StudyDocWriterFile, TwoProcessesWritingOneFileLoseNothing) {
  { Writer(path_); }  // the four entities exist
  const int series = 12;
  // Each process writes every other series, one addImages call per series.
  auto writeSeries = [&](int first) {
    try {
      std::unique_ptr<StudyDocWriter> writer = Writer(path_);
      for (int s = first; s < series; s += 2)  // grows the entities while the other process writes
        writer->addImages(Bulky("1." + std::to_string(s), 15, static_cast<unsigned>(s)).study);
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 3;
    }
  };
  std::fflush(nullptr);
  pid_t children[2];
  for (int k = 0; k < 2; ++k) {
    children[k] = fork();
    if (children[k] == 0) _exit(writeSeries(k));
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  XmlStudy read = Read(path_);
  EXPECT_EQ(read.numberOfSeries(), series);
  for (int s = 0; s < series; ++s) {
    const std::string uid = "1." + std::to_string(s);
    ASSERT_TRUE(read.hasSeries(uid.c_str())) << uid;
    EXPECT_EQ(read.getSeries(uid.c_str()).numberOfImages(), 15) << uid;
  }
  EXPECT_EQ(StudyFileTest::StudyFileChecker(path_).Problems(), "");
}

}  // namespace
