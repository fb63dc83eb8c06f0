// Upgrades of generated old-format files, interrupted ones included.
#include "vexelon/VqkFF/StudyUpgradeMgr.h"

#include <gtest/gtest.h>

#include "vexelon/tests/StudyFile/OldStudyFileFixture.h"
#include "vexelon/tests/StudyFile/StudyFileChecker.h"
#include "vexelon/tests/StudyFile/StudyFileTestSupport.h"
#include "platform/DurabilitySeam.h"
#include "platform/testing/LogCapture.h"
#include "vexelon/VqkFF/Crc32.h"
#include "vexelon/VqkFF/TransactionGuard.h"
#include "vexelon/VqkFF/VqkFF.h"

using namespace StudyFileTest;

namespace {

// One test asks StudyUpgradeMgr directly which files need an upgrade; the others reach it through
// VqkFF::Open. The fixture's Write puts generated old bytes in a temporary folder, and Read turns
// the live components into a map that a test can compare whole. The open mode decides the outcome:
// a read-only open (0) upgrades a vqk file only below 1.2, a read-write open (2) takes it to 1.4.
// Files are closed before StudyFileChecker examines them. The last test stops a child process at
// one step after another and lets the parent's open finish the upgrade.
typedef std::map<std::string, std::string> Contents;

class StudyUpgradeMgrTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& version, const std::vector<OldComponent>& c) {
    const std::string path = (tmp_ / name);
    WriteFileBytes(path, OldStudyFile(name, version, c));
    return path;
  }
  // The live components as this library reads them: name/type -> bytes.
  std::map<std::pair<std::string, int>, std::string> Read(VqkFF& file) {
    // Keyed by name and type, the pair that OpenComponent takes; the map sorts them, so the order
    // in which List returns ids does not matter.
    std::map<std::pair<std::string, int>, std::string> out;
    std::vector<uint64_t> ids;
    file.List(ids, -1, 0);
    for (uint64_t id : ids) {
      VqkComponentPtr c = file.OpenComponent(id);
      // Copies the used bytes, not the allocated ones, so a component with room but no content
      // reads as an empty string.
      out[{c->UID().c_str(), c->Type()}] = std::string(reinterpret_cast<char*>(c->MappedRegion()),
                                                       static_cast<size_t>(c->UsedSize()));
    }
    return out;
  }
  std::vector<OldComponent> Version1_0Components() {
    // a.xml and a.xml-b fold into one component, ##ps1 loses its prefix and goes from type 2 to 3,
    // and img keeps its name, type and bytes. The copy's 15 bytes do not fit the 5 of a.xml, so
    // folding also has to enlarge the base.
    return {{"a.xml", 2, "short", 5, 0},
            {"a.xml-b", 2, "the longer copy", 15, 0},
            {"##ps1", 2, "state", 5, 0},
            {"img", 1, "pixels", 6, 0}};
  }

  TestSupport::LogCapture log_;
  TempFolder tmp_;
};

TEST(StudyUpgradeMgrKeys, UpgradeKeyAndNeeds) {
  struct Key {
    const char* path;
    const char* key;
  } keys[] = {{"/s/a.VQK", "vqk"}, {"/s/1.2.840.5", ""}, {"/s/noext", ""}, {"x.dat", "dat"}, {"/s/a.1x", "1x"}};
  for (const Key& k : keys) EXPECT_EQ(StudyUpgradeMgr::UpgradeKey(k.path), k.key) << k.path;
  struct Need {
    const char* version;
    // A read-only open accepts 1.2 and later, a writable one only 1.4, so 1.3 needs no upgrade in
    // the first case and needs one in the second.
    bool writable, needs;
  } needs[] = {{"1.0", false, true}, {"1.1", false, true}, {"1.2", false, false}, {"1.3", false, false},
               {"1.2", true, true},  {"1.3", true, true},  {"1.4", true, false}};
  StudyUpgradeMgr* manager = StudyUpgradeMgr::instance();
  for (const Need& n : needs)
    EXPECT_EQ(manager->NeedsUpgrade("a.vqk", n.version, n.writable), n.needs) << n.version << n.writable;
  EXPECT_FALSE(manager->NeedsUpgrade("x.dat", "1.0", true));
  EXPECT_EQ(manager, StudyUpgradeMgr::instance());
}

TEST_F(StudyUpgradeMgrTest, From1_0FoldsRetypesAndAddsTheUpdateComponent) {
  const std::string path = Write("1.2.3.vqk", "1.0", Version1_0Components());
  VqkFF file;
  file.Open(path.c_str(), 0);  // a read-only open of 1.0 forces the upgrade
  EXPECT_STREQ(file.Version().c_str(), "1.4");
  // The open asked for mode 0, but the upgrade has to write, so the file ends up in mode 2.
  EXPECT_EQ(file.FileReference()->Mode(), 2);
  const auto live = Read(file);
  const std::map<std::pair<std::string, int>, std::string> expected{
      {{"a.xml", 2}, "the longer copy"},  // the base grew to take the longer copy
      {{"ps1", 3}, "state"},
      {{"img", 1}, "pixels"},  // a "1.0" component keeps all it holds
      {{"1.2.3_Update.xml", 2}, ""}};
  EXPECT_EQ(live, expected);
  VqkComponentPtr update = file.OpenComponent("1.2.3_Update.xml", 2);
  EXPECT_EQ(update->AllocatedSize(), 5120);
  VqkComponentPtr image = file.OpenComponent("img", 1);
  EXPECT_STREQ(image->Version().c_str(), "1.4");
  EXPECT_EQ(image->GetComponentCRC(), Calpeno::crc32("pixels", 6));
  file.Close();
  EXPECT_EQ(StudyFileChecker(path).Problems(), "");
}

TEST_F(StudyUpgradeMgrTest, Version1_3ReadOnlyStaysAndReadWriteMovesTo1_4) {
  const std::string path = Write("s.vqk", "1.3", {{"doc", 2, "document", 16, 0}, {"old", 2, "gone", 8, 1}});
  {
    VqkFF file;
    file.Open(path.c_str(), 0);
    EXPECT_STREQ(file.Version().c_str(), "1.3");
    EXPECT_EQ(file.FileReference()->Mode(), 0);
    VqkComponentPtr doc = file.OpenComponent("doc", 2);
    EXPECT_EQ(doc->Validate(), 0);  // the 280-byte range of its version
    EXPECT_EQ(doc->UsedSize(), 8);
  }
  VqkFF file;
  file.Open(path.c_str(), 2);
  EXPECT_STREQ(file.Version().c_str(), "1.4");
  VqkComponentPtr doc = file.OpenComponent("doc", 2);
  EXPECT_STREQ(doc->Version().c_str(), "1.4");
  EXPECT_EQ(doc->Validate(), 0);
  // In 1.4 the header checksum covers 276 bytes, not the 280 of 1.3, so the upgrade has to store a
  // new checksum together with the new version.
  EXPECT_EQ(doc->Header().StoredCRC(), Calpeno::crc32(doc->Header().bytes, 276));
  EXPECT_EQ(doc->GetComponentCRC(), Calpeno::crc32("document", 8));
  // The directory keeps its old version and stays valid as entries are added.
  file.CreateComponent("new", 2, 4, false);
  file.Close();
  EXPECT_EQ(StudyFileChecker(path).Problems(), "");
  VqkFF again;
  again.Open(path.c_str(), 0);
  EXPECT_TRUE(again.HasComponent("new", 2));
}

TEST_F(StudyUpgradeMgrTest, Version1_2ReadOnlyIsUsedAsItIs) {
  const std::string path = Write("s.vqk", "1.2", {{"doc", 2, "document", 16, 0}});
  VqkFF file;
  file.Open(path.c_str(), 0);
  EXPECT_STREQ(file.Version().c_str(), "1.2");
  EXPECT_TRUE(file.HasComponent("doc", 2));
}

TEST_F(StudyUpgradeMgrTest, OtherExtensionsAreNeverUpgraded) {
  const std::string path = Write("x.dat", "1.0", {{"a.xml-b", 2, "copy", 4, 0}});
  VqkFF file;
  file.Open(path.c_str(), 2);
  EXPECT_STREQ(file.Version().c_str(), "1.0");
  EXPECT_TRUE(file.HasComponent("a.xml-b", 2));
}

TEST_F(StudyUpgradeMgrTest, InterruptedUpgradeResumesOnTheNextOpen) {
  if (!Platform::DurabilitySeam::Available()) GTEST_SKIP() << "build without the durability seam";
  const std::string path = (tmp_ / "1.2.3.vqk");
  const std::vector<uint8_t> old = OldStudyFile("1.2.3.vqk", "1.0", Version1_0Components());
  const std::map<std::pair<std::string, int>, std::string> expected{{{"a.xml", 2}, "the longer copy"},
                                                                   {{"ps1", 3}, "state"},
                                                                   {{"img", 1}, "pixels"},
                                                                   {{"1.2.3_Update.xml", 2}, ""}};
  int n = 1;
  for (; n <= 200; ++n) {
    WriteFileBytes(path, old);
    const int rc = InChild([&] {
      Platform::DurabilitySeam::StopAt("*", n);
      VqkFF file;
      file.Open(path.c_str(), 2);
      return 0;
    });
    VqkFF file;
    // Whatever state the child left, this open has to reach the same final contents.
    file.Open(path.c_str(), 2);
    EXPECT_STREQ(file.Version().c_str(), "1.4") << "stopped at " << n;
    EXPECT_EQ(Read(file), expected) << "stopped at " << n;
    file.Close();
    EXPECT_EQ(StudyFileChecker(path).Problems(), "") << "stopped at " << n;
    // 0 means that the child finished before reaching stop n, so no later stop exists. The test
    // comes after the checks, so the uninterrupted run is verified too.
    if (rc == 0) break;
    ASSERT_EQ(rc, 137);
  }
  // Shows that the seam really stopped the child: above 10 means at least ten interrupted upgrades
  // were resumed.
  EXPECT_GT(n, 10);
}

}  // namespace
