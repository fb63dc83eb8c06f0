// VqkComponent: bounded access under the transaction mark, the used size and
// its checksum, and components opened from headers that do not hold.
#include "vexelon/VqkFF/VqkComponent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vexelon/tests/StudyFile/StudyFileTestSupport.h"
#include "platform/testing/LogCapture.h"
#include "vexelon/VqkFF/ComponentDirectory.h"
#include "vexelon/VqkFF/Crc32.h"
#include "vexelon/VqkFF/StudyFileErrors.h"

using namespace StudyFileTest;

namespace {

// Waits until the study file's last change is older than the two seconds
// within which a changed file is read each time (setting its times is a
// change too).
void SettleChangeTime() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

class VqkComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (tmp_ / "c.vqk");
    dir_.Open(path_.c_str(), 0x102);
    component_ = dir_.Create("c", VqkComponent::TypeXmlStudyDoc, 100, false);
  }
  TestSupport::LogCapture log_;
  TempFolder tmp_;
  std::string path_;
  ComponentDirectory dir_;
  VqkComponentPtr component_;
};

TEST_F(VqkComponentTest, BoundsOfSeekReadAndWrite) {
  VqkComponent& c = *component_;
  char buffer[200] = {};
  EXPECT_THROW(c.Read(buffer, 1), TransactionError);  // no mark yet
  EXPECT_THROW(c.Write(buffer, 1), TransactionError);
  c.inTransaction(true);
  c.SeekAbsolute(10);
  c.Seek(5);
  EXPECT_EQ(c.CurrentOffset(), 15);
  c.SeekAbsolute(10);
  EXPECT_THROW(c.Seek(-11), std::out_of_range);
  EXPECT_EQ(c.CurrentOffset(), 10);
  EXPECT_THROW(c.Seek(91), std::out_of_range);
  EXPECT_THROW(c.SeekAbsolute(-1), std::out_of_range);
  c.SeekAbsolute(100);  // the allocated size itself is a position
  c.Read(buffer, 0);
  EXPECT_THROW(c.Read(buffer, 1), std::out_of_range);
  EXPECT_THROW(c.Write(buffer, 1), std::out_of_range);
  EXPECT_EQ(c.CurrentOffset(), 100);
  c.SeekAbsolute(0);
  EXPECT_THROW(c.Read(buffer, -1), std::out_of_range);
  EXPECT_THROW(c.Write(buffer, 101), std::out_of_range);
  c.Write("hello", 5);
  EXPECT_EQ(c.CurrentOffset(), 5);
  EXPECT_EQ(c.UsedSize(), 0);  // Write leaves the used size alone
  c.SeekAbsolute(0);
  c.Read(buffer, 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_THROW(c.UsedSize(101), std::out_of_range);
}

TEST_F(VqkComponentTest, SyncWithASizeSetsUsedSizeCountAndChecksum) {
  VqkComponent& c = *component_;
  std::memcpy(c.MappedRegion(), "0123456789", 10);
  const int count = c.UpdateCount();
  c.Sync(7);
  EXPECT_EQ(c.UsedSize(), 7);
  EXPECT_EQ(c.UpdateCount(), count + 1);
  EXPECT_EQ(c.GetComponentCRC(), Calpeno::crc32("0123456", 7));
  EXPECT_EQ(c.Validate(), 0);
  // Reopened from the file, the same.
  VqkComponent again(dir_.FileReference(), c.Id(), -1, true);
  EXPECT_EQ(again.UsedSize(), 7);
  EXPECT_EQ(again.GetComponentCRC(), Calpeno::crc32("0123456", 7));
  EXPECT_STREQ(again.StringType(), "XML StudyDoc");
  EXPECT_STREQ(VqkComponent::StringType(9), "Unknown type");
}

TEST_F(VqkComponentTest, Version1_0ReportsItsAllocatedSizeAsUsed) {
  component_->Version("1.0");
  EXPECT_EQ(component_->UsedSize(), 100);
  EXPECT_EQ(component_->Validate(), 0);  // renewed over the old 280-byte range
}

TEST_F(VqkComponentTest, GarbageHeaderOpenedWithoutValidationMapsTheHeaderOnly) {
  const uint64_t id = component_->Id();
  std::memset(component_->Header().bytes, 0x5A, 284);
  VqkComponent garbage(dir_.FileReference(), id, -1, false);
  EXPECT_LT(garbage.Validate(), 0);
  EXPECT_TRUE(garbage.HeaderOnly());
  EXPECT_EQ(garbage.MappedRegion(), nullptr);
  garbage.inTransaction(true);
  char b;
  EXPECT_THROW(garbage.Read(&b, 1), std::out_of_range);
  EXPECT_THROW(VqkComponent(dir_.FileReference(), id, -1, true), InvalidComponent);
  EXPECT_TRUE(log_.Contains("VqkComponent::VqkComponent: Component Invalid in file"));
}

TEST_F(VqkComponentTest, RegionsOutsideTheFileAreRefusedBeforeMapping) {
  FileRefPtr file = dir_.FileReference();
  const uint64_t length = file->Length();
  struct Case {
    uint64_t id;
    long size;
  } cases[] = {{length - 10, 11}, {length + 284, 0}, {100, 10}, {component_->Id(), 0x7FFFFFFF}, {614, -5}};
  for (const Case& c : cases) {
    EXPECT_THROW(VqkComponent(file, c.id, c.size, false), InvalidComponent) << c.id << " " << c.size;
    EXPECT_THROW(VqkComponent(file, c.id, c.size, true), InvalidComponent) << c.id << " " << c.size;
  }
  EXPECT_EQ(file->Length(), length);  // nothing grew
}

TEST_F(VqkComponentTest, IsCorrupt) {
  EXPECT_FALSE(component_->isCorrupt());
  VqkComponentPtr next = dir_.Create("d", 2, 10, false);
  component_->Header().bytes[100] ^= 1;  // only the CRC is wrong now
  EXPECT_TRUE(component_->isCorrupt());  // the next header is sound: real damage
  std::memset(next->Header().bytes, 0, 284);
  EXPECT_TRUE(component_->isCorrupt());  // next has no magic
  std::memcpy(next->Header().bytes, "QRNK", 4);
  EXPECT_FALSE(component_->isCorrupt());  // next platform word wrong
  next->Header().bytes[0] = 0;
  component_->Header().bytes[0] = 'X';
  EXPECT_TRUE(component_->isCorrupt());
}

// The stored data checksum held against the used bytes: read once per
// process for a component of a settled file, whatever object asks; a byte
// changed in the file since (the checksum left stale) is found, with both
// checksums. A version "1.0" component has no checksum of its used bytes.
TEST_F(VqkComponentTest, DataChecksumIsHeldAgainstTheUsedBytesOncePerProcess) {
  component_->inTransaction(true);
  component_->Write("0123456789", 10);
  component_->Sync(10);
  const uint64_t id = component_->Id();
  std::filesystem::last_write_time(path_, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(30));
  SettleChangeTime();
  const auto passes = [&] {
    const std::string text = log_.Text();
    int n = 0;
    for (size_t at = text.find("CalculateComponentCRC: "); at != std::string::npos;
         at = text.find("CalculateComponentCRC: ", at + 1))
      ++n;
    return n;
  };
  VqkComponent::ForgetDataChecksums();
  const int before = passes();
  uint32_t stored = 0, computed = 0;
  EXPECT_TRUE(component_->DataChecksumHolds(stored, computed));
  EXPECT_EQ(stored, Calpeno::crc32("0123456789", 10));
  EXPECT_EQ(computed, stored);
  VqkComponent again(dir_.FileReference(), id, -1, true);
  EXPECT_TRUE(again.DataChecksumHolds(stored, computed));
  EXPECT_EQ(passes(), before + 1) << "the bytes were read again";

  {
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(id + 3));
    file.put('x');
  }
  VqkComponent changed(dir_.FileReference(), id, -1, true);
  EXPECT_FALSE(changed.DataChecksumHolds(stored, computed));
  EXPECT_EQ(stored, Calpeno::crc32("0123456789", 10));
  EXPECT_EQ(computed, Calpeno::crc32("012x456789", 10));

  changed.Version("1.0");
  EXPECT_TRUE(changed.DataChecksumHolds(stored, computed));
  EXPECT_EQ(computed, stored);
}

// Bytes changed in place with their modification time put back (what a
// second, damaged disc of the same image in the same drive shows) are read
// again, then and after the file has settled: the kept answer is tied to
// the inode change time, which no writer can put back.
TEST_F(VqkComponentTest, BytesChangedInPlaceWithTheirTimePutBackAreReadAgain) {
  component_->inTransaction(true);
  component_->Write("0123456789", 10);
  component_->Sync(10);
  const uint64_t id = component_->Id();
  const auto settled = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(30);
  std::filesystem::last_write_time(path_, settled);
  SettleChangeTime();
  VqkComponent::ForgetDataChecksums();
  uint32_t stored = 0, computed = 0;
  EXPECT_TRUE(component_->DataChecksumHolds(stored, computed));
  {
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(id + 3));
    file.put('x');
  }
  std::filesystem::last_write_time(path_, settled);
  ASSERT_EQ(std::filesystem::last_write_time(path_), settled);
  VqkComponent changed(dir_.FileReference(), id, -1, true);
  EXPECT_FALSE(changed.DataChecksumHolds(stored, computed));
  EXPECT_EQ(computed, Calpeno::crc32("012x456789", 10));
  SettleChangeTime();
  VqkComponent later(dir_.FileReference(), id, -1, true);
  EXPECT_FALSE(later.DataChecksumHolds(stored, computed));
  EXPECT_EQ(computed, Calpeno::crc32("012x456789", 10));
}

}  // namespace

// The data checksum runs on from the last one only while nothing below it can
// have changed: every step of each sequence must leave the checksum of all
// used bytes, whichever way the bytes were written.
TEST_F(VqkComponentTest, RunningChecksumAlwaysCoversEveryUsedByte) {
  struct Step {
    const char* what;
    long at;    // where the bytes go
    const char* bytes;
    long used;  // the used size set after them
    int how;    // 0 Write, 1 through MappedRegion, 2 through a second object of the component
  };
  const std::vector<std::vector<Step>> sequences = {
      {{"append", 0, "abcd", 4, 0}, {"append", 4, "efgh", 8, 0}, {"append", 8, "ij", 10, 0}},
      {{"append", 0, "abcd", 4, 0}, {"rewrite below", 1, "XY", 8, 0}},
      {{"append", 0, "abcd", 4, 0}, {"rewrite in place", 0, "Z", 4, 1}, {"append", 4, "ef", 6, 0}},
      {{"append", 0, "abcd", 4, 0}, {"other writer", 2, "QQQQ", 6, 2}, {"append", 6, "gh", 8, 0}},
      {{"append", 0, "abcdefgh", 8, 0}, {"shrink", 8, "", 3, 0}, {"append", 3, "xyz", 6, 0}},
  };
  for (size_t s = 0; s < sequences.size(); ++s) {
    VqkComponentPtr c = dir_.Create(("run" + std::to_string(s)).c_str(), VqkComponent::TypeImage, 64, false);
    c->inTransaction(true);
    for (const Step& step : sequences[s]) {
      const long length = static_cast<long>(std::strlen(step.bytes));
      if (step.how == 0) {
        c->SeekAbsolute(step.at);
        c->Write(step.bytes, length);
        c->UsedSize(step.used);
      } else if (step.how == 1) {
        std::memcpy(c->MappedRegion() + step.at, step.bytes, static_cast<size_t>(length));
        c->UsedSize(step.used);
      } else {
        VqkComponent other(dir_.FileReference(), c->Id(), -1, true);
        other.inTransaction(true);
        other.SeekAbsolute(step.at);
        other.Write(step.bytes, length);
        other.UsedSize(step.used);
      }
      VqkComponent check(dir_.FileReference(), c->Id(), -1, true);
      std::vector<char> used(static_cast<size_t>(step.used));
      check.inTransaction(true);
      check.Read(used.data(), step.used);
      EXPECT_EQ(check.GetComponentCRC(), Calpeno::crc32(used.data(), used.size()))
          << "sequence " << s << ", step " << step.what;
    }
  }
}

// Reopened, a component's first checksum reads every byte (the stored one
// may be stale after an interrupted rewrite), later appends run on from it.
TEST_F(VqkComponentTest, ChecksumAfterReopenCoversTheBytesThatAreThere) {
  component_->inTransaction(true);
  component_->Write("0123456789", 10);
  component_->Sync(10);
  // An in-place change that never reached a checksum (a stop before it).
  std::memcpy(component_->MappedRegion(), "AB", 2);
  const uint64_t id = component_->Id();
  component_ = VqkComponentPtr();
  VqkComponent again(dir_.FileReference(), id, -1, true);
  again.inTransaction(true);
  again.SeekAbsolute(10);
  again.Write("xyz", 3);
  again.Sync(13);
  EXPECT_EQ(again.GetComponentCRC(), Calpeno::crc32("AB23456789xyz", 13));
  again.Write("!", 1);
  again.Sync(14);
  EXPECT_EQ(again.GetComponentCRC(), Calpeno::crc32("AB23456789xyz!", 14));
}
