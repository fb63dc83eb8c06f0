// The component directory: a fresh file as an outside reader sees it, the
// structural operations, repairs on open, and crash safety: every durable
// step of each operation is a point where a child process is stopped (as by
// kill -9, and in the power-loss mode that drops what was not flushed), after
// which a writable open must leave a file that an independent checker finds
// consistent, holding either the old or the new state.
#include "vexelon/VqkFF/ComponentDirectory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <tuple>

#include "vexelon/tests/StudyFile/StudyFileChecker.h"
#include "vexelon/tests/StudyFile/StudyFileTestSupport.h"
#include "platform/DurabilitySeam.h"
#include "platform/FileAccess.h"
#include "platform/testing/LogCapture.h"
#include "platform/testing/TestKit.h"
#include "vexelon/VqkFF/Crc32.h"
#include "vexelon/VqkFF/StudyFileErrors.h"
#include "vexelon/VqkFF/TransactionGuard.h"
#include "vexelon/VqkFF/VqkFF.h"

using namespace StudyFileTest;

namespace {

typedef std::map<std::string, std::string> Contents;

class ComponentDirectoryTest : public ::testing::Test {
 public:
  void SetUp() override { path_ = (tmp_ / "1.2.3.vqk"); }

  // Creates a live component holding `text`.
  VqkComponentPtr Put(ComponentDirectory& dir, const char* name, const std::string& text, long size = 64,
                      int type = 2) {
    VqkComponentPtr c = dir.Create(name, type, size, false);
    std::memcpy(c->MappedRegion(), text.data(), text.size());
    c->Sync(static_cast<long>(text.size()));
    return c;
  }
  Contents Live() { return StudyFileChecker(path_).LiveContents(); }
  std::string Problems() { return StudyFileChecker(path_).WithDataCrc().Problems(); }
  // Sets the file state word through the file itself.
  void SetStateWord(int32_t state) {
    const int fd = Platform::OpenFile(path_.c_str(), 2);
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(state >> (8 * i));
    Platform::WriteAt(fd, bytes, 4, 326);
    Platform::CloseFile(fd);
  }

  TestSupport::LogCapture log_;
  TempFolder tmp_;
  std::string path_;
};

TEST_F(ComponentDirectoryTest, FreshFileAsAnOutsideReaderSeesIt) {
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0x102);
  }
  ASSERT_FALSE(Python().empty());
  const std::string script =
      "import struct,sys,zlib\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "u=lambda o: struct.unpack_from('<I',d,o)[0]\n"
      "c=lambda a,b: zlib.crc32(d[a:b],0xFFFFFFFF)^0xFFFFFFFF\n"
      "print(len(d), d[0:8], d[8:208].rstrip(b'\\0'), u(216)*2**32+u(268), u(272), u(276),\n"
      "  u(280)==c(0,276), d[284:286], u(326))\n"
      "h=330\n"
      "print(d[h:h+8], hex(u(h+8)), u(h+12), u(h+16), u(h+20), d[h+24:h+152].rstrip(b'\\0'), u(h+152),\n"
      "  u(h+164), u(h+280)==c(h,h+276))\n";
  EXPECT_EQ(RunPython(tmp_, script, {path_}),
            "103014 b'QRNK1.4\\x00' b'1.2.3.vqk' 614 2 102400 True b'\\x00\\x00' 0\n"
            "b'QRNK1.4\\x00' 0x49494949 614 102400 0 b'Directory' 0 0 True\n");
  EXPECT_EQ(Problems(), "");
}

TEST_F(ComponentDirectoryTest, OpenModes) {
  ComponentDirectory dir;
  EXPECT_THROW(dir.Open(path_.c_str(), 0), OSError);  // missing
  Platform::CloseFile(Platform::OpenFile(path_.c_str(), 0x102));
  EXPECT_THROW(dir.Open(path_.c_str(), 0), BadFile);                  // no study for a plain reader
  EXPECT_THROW(dir.Open(path_.c_str(), 0x100), FilePermissionError);  // new file: the writable open starts it
  // A reader's writable open (after a file that needed a write) starts none.
  EXPECT_THROW(dir.Open(path_.c_str(), 2, 0, -1, false), BadFile);
  EXPECT_EQ(ReadFileBytes(path_).size(), 0u);
  dir.Open(path_.c_str(), 2, 250);
  EXPECT_EQ(dir.Header().DirCompSize(), 5000u);
  dir.Close();
  dir.Open(path_.c_str(), 0);  // a sound file opens read-only
  EXPECT_FALSE(dir.Writable());
}

TEST_F(ComponentDirectoryTest, CreateFindListAndDelete) {
  ComponentDirectory dir;
  dir.Open(path_.c_str(), 0x102);
  Put(dir, "a", "alpha");
  Put(dir, "b", "beta", 64, 1);
  EXPECT_THROW(dir.Create("a", 2, 10, false), ComponentAlreadyExists);
  EXPECT_EQ(dir.Create("a", 2, 10, true)->UsedSize(), 5);
  SDirInfo entry;
  EXPECT_EQ(dir.Find(entry, "A", 2, 0), -1);  // the hash is case-sensitive
  EXPECT_EQ(dir.Find(entry, "a", -1, 0), 0);
  EXPECT_EQ(dir.Find(entry, "a", 1, -1), -1);
  EXPECT_EQ(dir.DeleteComponent("a", 2), 0);
  EXPECT_EQ(dir.DeleteComponent("a", 2), -1);
  EXPECT_EQ(dir.Find(entry, "a", 2, 0), -1);
  Put(dir, "a", "again");  // a deleted component does not count as existing
  std::vector<uint64_t> ids;
  EXPECT_EQ(dir.List(ids, -1, -1), 3u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  std::vector<ACE_CString> names;
  dir.List(names, -1, 0);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_STREQ(names[0].c_str(), "b");
  EXPECT_STREQ(names[1].c_str(), "a");
  dir.Close();
  EXPECT_EQ(Problems(), "");
  EXPECT_EQ(Live(), (Contents{{"a", "again"}, {"b", "beta"}}));
}

// Fills the directory up to `entries` with copies of a deleted entry.
void FillDirectory(ComponentDirectory& dir, long entries) {
  VqkComponentPtr gone = dir.Create("gone", 2, 0, false);
  dir.DeleteComponent("gone", 2);
  VqkComponent directory(dir.FileReference(), dir.Header().DirOffset(), -1, true);
  directory.inTransaction(true);
  const uint8_t* first = directory.MappedRegion();
  const long used = directory.UsedSize();
  for (long i = used / 20; i < entries; ++i) std::memcpy(directory.MappedRegion() + i * 20, first + used - 20, 20);
  directory.Sync(entries * 20);
  (void)first;
}

TEST_F(ComponentDirectoryTest, The5121stEntryDoublesTheDirectory) {
  ComponentDirectory dir;
  dir.Open(path_.c_str(), 0x102);
  FillDirectory(dir, 5120);
  const uint64_t oldDirectory = dir.Header().DirOffset();
  Put(dir, "one-more", "x");
  EXPECT_EQ(dir.Header().DirCompSize(), 204800u);
  EXPECT_NE(dir.Header().DirOffset(), oldDirectory);
  EXPECT_EQ(VqkComponent(dir.FileReference(), oldDirectory, -1, true).Attribute(), 1);
  SDirInfo entry;
  EXPECT_EQ(dir.Find(entry, "one-more", 2, 0), 0);
  dir.Close();
  EXPECT_EQ(Problems(), "");
}

// Copies a stopped creation or growth leaves live without an entry (one
// after a gap of zeros an interrupted creation left) are retired by the
// rebuild an interrupted rename forces, never taken for committed: not over
// a committed append, not over a committed deletion, not as a new name.
TEST_F(ComponentDirectoryTest, RebuildPrefersWhatTheDirectoryCommitted) {
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0x102);
    Put(dir, "a", "committed append", 64);
    Put(dir, "d", "deleted");
    dir.DeleteComponent("d", 2);
    Put(dir, "after", "indexed after the gap");
    dir.FileReference()->AllocSpace(5000);
    for (const char* name : {"a", "d", "never-indexed"}) {
      VqkComponent orphan(dir.FileReference(), name, 2, 128);
      orphan.inTransaction(true);
      std::memcpy(orphan.MappedRegion(), "stale", 5);
      orphan.Sync(5);
    }
    Put(dir, "last", "indexed last");
  }
  SetStateWord(2);
  ComponentDirectory dir;
  dir.Open(path_.c_str(), 0x2);
  EXPECT_EQ(dir.Header().State(), 0);
  dir.Close();
  EXPECT_EQ(Problems(), "");
  EXPECT_EQ(Live(), (Contents{{"a", "committed append"}, {"after", "indexed after the gap"}, {"last", "indexed last"}}));
}

// Without a usable directory the headers alone decide: of two live copies
// the later wins and the earlier is retired, and the damaged directory copy
// is retired too.
TEST_F(ComponentDirectoryTest, DamagedDirectoryIsRebuiltElsewhereAndRetired) {
  uint64_t damaged = 0;
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0x102);
    Put(dir, "a", "first", 64);
    VqkComponent later(dir.FileReference(), "a", 2, 128);
    later.inTransaction(true);
    std::memcpy(later.MappedRegion(), "second", 6);
    later.Sync(6);
    damaged = dir.Header().DirOffset();
  }
  const int fd = Platform::OpenFile(path_.c_str(), 2);
  Platform::WriteAt(fd, "X", 1, damaged - 284 + 30);  // inside its name: the header CRC fails
  Platform::CloseFile(fd);
  ComponentDirectory dir;
  EXPECT_THROW(dir.Open(path_.c_str(), 0), BadFile);  // read-only: refused, not repaired
  dir.Open(path_.c_str(), 0x2);
  EXPECT_NE(dir.Header().DirOffset(), damaged);
  dir.Close();
  EXPECT_EQ(Problems(), "");
  EXPECT_EQ(Live(), (Contents{{"a", "second"}}));
  const std::vector<uint8_t> bytes = ReadFileBytes(path_);
  EXPECT_EQ(bytes[damaged - 284 + 164], 1) << "the damaged directory copy is still live";
}

TEST_F(ComponentDirectoryTest, RenameAndRetypeRefuseATakenName) {
  ComponentDirectory dir;
  dir.Open(path_.c_str(), 0x102);
  Put(dir, "a", "alpha");
  Put(dir, "b", "beta");
  Put(dir, "b", "beta3", 64, 3);
  EXPECT_THROW(dir.RenameComponent("a", "b", 2), ComponentAlreadyExists);
  EXPECT_THROW(dir.ChangeComponentType("b", 2, 3), ComponentAlreadyExists);
  EXPECT_EQ(dir.RenameComponent("missing", "c", 2), -1);
  EXPECT_EQ(dir.RenameComponent("a", "c", 2), 0);
  EXPECT_EQ(dir.ChangeComponentType("c", 2, 4), 0);
  SDirInfo entry;
  EXPECT_EQ(dir.Find(entry, "c", 4, 0), 0);
  EXPECT_EQ(dir.Find(entry, "a", -1, -1), -1);
  EXPECT_EQ(dir.Header().State(), 0);
  dir.Close();
  EXPECT_EQ(Problems(), "");
}

TEST_F(ComponentDirectoryTest, GrowCopiesAndMarksTheOldCopy) {
  ComponentDirectory dir;
  dir.Open(path_.c_str(), 0x102);
  VqkComponentPtr a = Put(dir, "a", "alpha", 8);
  VqkComponentPtr old = a;
  dir.Grow(a, 4096);
  EXPECT_EQ(a->AllocatedSize(), 4096);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(a->MappedRegion()), 5), "alpha");
  EXPECT_EQ(old->Attribute(), 1);
  dir.Close();
  EXPECT_EQ(Problems(), "");
  EXPECT_EQ(Live(), (Contents{{"a", "alpha"}}));
}

TEST_F(ComponentDirectoryTest, RecordedDirectorySizeMustAgree) {
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0x102);
    Put(dir, "a", "alpha");
    dir.Header().DirCompSize(999);  // outside the header CRC
    dir.SyncHeader();
  }
  ComponentDirectory dir;
  EXPECT_THROW(dir.Open(path_.c_str(), 0), BadFile);  // damage: a read-only open does not repair
  dir.Open(path_.c_str(), 0x102);
  dir.Close();
  EXPECT_EQ(Problems(), "");
  EXPECT_EQ(Live(), (Contents{{"a", "alpha"}}));
}

TEST_F(ComponentDirectoryTest, EntriesPointingOutsideTheFileAreNeverMapped) {
  ComponentDirectory dir;
  dir.Open(path_.c_str(), 0x102);
  Put(dir, "a", "alpha");
  VqkComponent directory(dir.FileReference(), dir.Header().DirOffset(), -1, true);
  directory.inTransaction(true);
  SDirInfo lying("b", 2, 0xFFFFFF00u, 0x7FFF, 0x7FFFFFFF, 0);
  std::memcpy(directory.MappedRegion() + 20, lying.bytes, 20);
  SDirInfo zero;  // what a torn append leaves
  std::memcpy(directory.MappedRegion() + 40, zero.bytes, 20);
  directory.Sync(60);
  // A live entry past the end is what a file cut by another program while
  // open shows: the look-ups answer an error naming the file, not a study
  // without the component.
  SDirInfo entry;
  EXPECT_THROW(dir.Find(entry, "b", 2, 0), BadFile);
  std::vector<uint64_t> ids;
  EXPECT_THROW(dir.List(ids, -1, -1), BadFile);
  EXPECT_EQ(dir.List(ids, -1, 1), 0u);
  const uint64_t length = dir.FileReference()->Length();
  EXPECT_THROW(VqkComponent(dir.FileReference(), lying.id(), lying.AllocatedSize(), false), InvalidComponent);
  EXPECT_EQ(dir.FileReference()->Length(), length);
}

// A file open read-only refuses every structural change before anything is
// written (its header and directory are mapped read-only).
TEST_F(ComponentDirectoryTest, StructuralChangesOnAReadOnlyOpenAreRefused) {
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0x102);
    Put(dir, "a", "alpha");
  }
  const std::vector<uint8_t> before = ReadFileBytes(path_);
  const std::function<void(ComponentDirectory&)> operations[] = {
      [](ComponentDirectory& d) { d.Create("new", 2, 8, false); },
      [](ComponentDirectory& d) { d.DeleteComponent("a", 2); },
      [](ComponentDirectory& d) { d.RenameComponent("a", "z", 2); },
      [](ComponentDirectory& d) { d.ChangeComponentType("a", 2, 4); },
      [](ComponentDirectory& d) {
        SDirInfo e;
        d.Find(e, "a", 2, 0);
        VqkComponentPtr a(new VqkComponent(d.FileReference(), e.id(), -1, true));
        d.Grow(a, 4096);
      },
  };
  for (const auto& operation : operations) {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0);
    EXPECT_THROW(operation(dir), FilePermissionError);
  }
  EXPECT_EQ(ReadFileBytes(path_), before);
  ComponentDirectory dir;
  dir.Open(path_.c_str(), 0);
  EXPECT_EQ(dir.Create("a", 2, 8, true)->UsedSize(), 5);  // opening an existing one needs no write
}

// A file cut inside its header or its first directory is refused in both
// modes and left as it is, never re-created as an empty study.
TEST_F(ComponentDirectoryTest, FileCutInsideItsHeaderOrFirstDirectoryIsRefused) {
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0x102);
    Put(dir, "a", "alpha");
  }
  const std::vector<uint8_t> whole = ReadFileBytes(path_);
  for (size_t cut : {size_t{1}, size_t{200}, size_t{330}, size_t{614}, size_t{5000}}) {
    const std::vector<uint8_t> bytes(whole.begin(), whole.begin() + static_cast<long>(cut));
    WriteFileBytes(path_, bytes);
    for (int mode : {0, 2}) {
      ComponentDirectory dir;
      EXPECT_THROW(dir.Open(path_.c_str(), mode), BadFile) << "cut at " << cut << ", mode " << mode;
      // A look-up after the failed open names the file.
      try {
        SDirInfo e;
        dir.Find(e, "a", -1, -1);
        ADD_FAILURE() << "cut at " << cut << ", mode " << mode << ": a look-up answered";
      } catch (const BadFile& e) {
        EXPECT_NE(std::string(e.what()).find(path_), std::string::npos) << e.what();
      }
      dir.Close();
      EXPECT_EQ(ReadFileBytes(path_), bytes) << "cut at " << cut << ", mode " << mode;
    }
  }
}

// A one-byte truncation or a damaged entry id: a read-only open fails with a
// clear error; a writable one repairs (the cut last component keeps its
// used bytes, the damaged entry is found again from the headers), and a
// component created afterwards overlaps nothing.
TEST_F(ComponentDirectoryTest, EntriesPastTheEndRefusedReadOnlyRepairedWritable) {
  struct Damage {
    const char* name;
    std::function<void(const std::string&, uint64_t dirId)> apply;
  } damages[] = {
      {"one byte cut", [](const std::string& path, uint64_t) {
         std::vector<uint8_t> bytes = ReadFileBytes(path);
         bytes.pop_back();
         WriteFileBytes(path, bytes);
       }},
      {"entry id damaged", [](const std::string& path, uint64_t dirId) {
         const int fd = Platform::OpenFile(path.c_str(), 2);
         const uint8_t high[2] = {0x00, 0x40};  // entry 0, id bits 32-47
         Platform::WriteAt(fd, high, 2, dirId + 18);
         Platform::CloseFile(fd);
       }},
  };
  for (const Damage& damage : damages) {
    uint64_t dirId = 0;
    {
      ComponentDirectory dir;
      dir.Open(path_.c_str(), 0x102);
      Put(dir, "a", "alpha", 16);
      Put(dir, "b", "beta", 4096);
      dirId = dir.Header().DirOffset();
    }
    damage.apply(path_, dirId);
    {
      ComponentDirectory dir;
      try {
        dir.Open(path_.c_str(), 0);
        ADD_FAILURE() << damage.name << ": read-only open succeeded";
      } catch (const BadFile& e) {
        EXPECT_NE(std::string(e.what()).find("past the end"), std::string::npos) << e.what();
      }
    }
    {
      ComponentDirectory dir;
      dir.Open(path_.c_str(), 0x2);
      VqkComponentPtr c = Put(dir, "c", std::string(64, 'c'), 64);
      SDirInfo entry;
      EXPECT_EQ(dir.Find(entry, "a", 2, 0), 0) << damage.name;
    }
    EXPECT_EQ(Problems(), "") << damage.name;
    EXPECT_EQ(Live(), (Contents{{"a", "alpha"}, {"b", "beta"}, {"c", std::string(64, 'c')}})) << damage.name;
    std::remove(path_.c_str());
  }
}

// The directory ends the file after it grew: cut by one byte it is refused
// read-only, and a writable open gives it its space back and keeps it, so
// what it committed still decides (an unindexed older copy stays out) and
// the next component goes after it, not inside it.
TEST_F(ComponentDirectoryTest, DirectoryCutAtTheEndGetsItsSpaceBack) {
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0x102);
    Put(dir, "a", "alpha");
    VqkComponent orphan(dir.FileReference(), "a", 2, 128);  // as an interrupted growth left it
    orphan.inTransaction(true);
    std::memcpy(orphan.MappedRegion(), "stale", 5);
    orphan.Sync(5);
    FillDirectory(dir, 5120);
    Put(dir, "c", "moved the directory");
    // A rebuild writes the directory at the end of the file.
    dir.Header().State(SHeader::StateRebuilding);
    dir.SyncHeader();
    dir.Close();
    dir.Open(path_.c_str(), 2);
    EXPECT_EQ(dir.Header().DirOffset() + dir.Header().DirCompSize(), dir.FileReference()->Length());
  }
  std::vector<uint8_t> bytes = ReadFileBytes(path_);
  bytes.pop_back();
  WriteFileBytes(path_, bytes);
  ComponentDirectory dir;
  EXPECT_THROW(dir.Open(path_.c_str(), 0), BadFile);
  dir.Open(path_.c_str(), 2);
  Put(dir, "b", "beta");
  dir.Close();
  EXPECT_EQ(Live(), (Contents{{"a", "alpha"}, {"b", "beta"}, {"c", "moved the directory"}}));
  EXPECT_EQ(Problems().find("overlaps"), std::string::npos) << Problems();
}

// A creation stopped as its entry is being added: the entries the directory
// counts are whole at that instant, so another open reading the directory
// before any repair meets no all-zero entry.
TEST_F(ComponentDirectoryTest, EntryIsInItsSlotBeforeTheDirectoryCountsIt) {
  if (!Platform::DurabilitySeam::Available()) GTEST_SKIP() << "build without the durability seam";
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0x102);
    Put(dir, "a", "alpha");
  }
  const int rc = InChild([&] {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 2);
    Platform::DurabilitySeam::StopAt("ComponentDirectory::Add.entryCopied", 1);
    dir.Create("b", 2, 8, false);
    return 0;
  });
  ASSERT_EQ(rc, 137);
  // The counted entries are whole; the new copy, not yet indexed, lies after
  // the creation mark, and the next writable open rolls it back.
  const std::string problems = Problems();
  EXPECT_EQ(problems.find("entry "), std::string::npos) << problems;
  {
    ComponentDirectory dir;
    EXPECT_THROW(dir.Open(path_.c_str(), 0), FilePermissionError);
    dir.Open(path_.c_str(), 2);
  }
  EXPECT_EQ(Problems(), "");
  EXPECT_EQ(Live(), (Contents{{"a", "alpha"}}));
}

// A second open that holds an older copy of the directory lists what the
// file holds now, without a lookup first.
TEST_F(ComponentDirectoryTest, ListFollowsADirectoryMovedByAnotherOpen) {
  ComponentDirectory first;
  first.Open(path_.c_str(), 0x102);
  Put(first, "a", "alpha");
  ComponentDirectory second;
  second.Open(path_.c_str(), 0x2);
  FillDirectory(first, 5120);
  Put(first, "moved", "x");
  std::vector<ACE_CString> names;
  second.List(names, -1, 0);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_STREQ(names[1].c_str(), "moved");
}

TEST_F(ComponentDirectoryTest, InterruptedDeleteWithATornHeaderStillCompletes) {
  uint64_t id = 0;
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0x102);
    id = Put(dir, "a", "alpha")->Id();
    Put(dir, "b", "beta");
    dir.Header().State(3);
    dir.Header().SetComp1(id, 64);
    dir.Header().SetCRC();
    dir.SyncHeader();
  }
  const int fd = Platform::OpenFile(path_.c_str(), 2);
  Platform::WriteAt(fd, "torn", 4, id - 284 + 100);  // the header's CRC no longer holds
  Platform::CloseFile(fd);
  ComponentDirectory dir;
  EXPECT_THROW(dir.Open(path_.c_str(), 0), FilePermissionError);
  dir.Open(path_.c_str(), 0x102);
  uint64_t pending = 1;
  int32_t size = 1;
  dir.Header().GetComp1(pending, size);
  EXPECT_EQ(pending, 0u);
  EXPECT_EQ(dir.Header().State(), 0);
  dir.Close();
  EXPECT_EQ(Live(), (Contents{{"b", "beta"}}));
}

// Puts a component of `size` bytes so that the next component's header
// starts `before` bytes ahead of a page boundary of the file.
void PadToPage(ComponentDirectoryTest& t, ComponentDirectory& d, long before, const char* name = "pad") {
  const uint64_t page = Platform::PageSize();
  const uint64_t id = d.FileReference()->Length() + 284;
  const uint64_t next = (id / page + 2) * page - static_cast<uint64_t>(before);
  t.Put(d, name, "", static_cast<long>(next - id));
}

// A header written across a page boundary and cut by a kill after its first
// page (used size and update count new, data checksum and header CRC old) is
// completed at the next writable open from the file header's write record;
// a read-only open asks for a writable one. Cut before its first byte it
// stays as it was. Either way the record is cleared, and an uncut write
// leaves none behind.
TEST_F(ComponentDirectoryTest, HeaderWriteCutBetweenPagesIsCompletedAtOpen) {
  auto recordClear = [this] {
    const std::vector<uint8_t> bytes = ReadFileBytes(path_);
    return std::all_of(&bytes[SHeaderWriteRecord::FILE_OFFSET],
                       &bytes[SHeaderWriteRecord::FILE_OFFSET + SHeaderWriteRecord::SIZE],
                       [](uint8_t b) { return b == 0; });
  };
  for (const bool cut : {true, false}) {
    std::remove(path_.c_str());
    uint64_t id = 0;
    {
      ComponentDirectory dir;
      dir.Open(path_.c_str(), 0x102, 100);
      PadToPage(*this, dir, 200);  // bytes 152-195 of the next header in one page, the CRCs in the next
      id = Put(dir, "b", "beta")->Id();
      ASSERT_TRUE(recordClear()) << "a write left its record";
    }
    std::vector<uint8_t> bytes = ReadFileBytes(path_);
    SComponentHeader after;
    std::memcpy(after.bytes, &bytes[id - 284], 284);
    std::memcpy(&bytes[id + 4], "-more", 5);
    after.UsedSize(9);
    after.SetComponentCRC(Calpeno::crc32(&bytes[id], 9));
    const SHeaderWriteRecord record(after);
    std::memcpy(&bytes[SHeaderWriteRecord::FILE_OFFSET], record.bytes, SHeaderWriteRecord::SIZE);
    if (cut) std::memcpy(&bytes[id - 284], after.bytes, 200);
    WriteFileBytes(path_, bytes);
    ComponentDirectory dir;
    if (cut) {
      EXPECT_THROW(dir.Open(path_.c_str(), 0), FilePermissionError);
    }
    dir.Open(path_.c_str(), 2);
    dir.Close();
    EXPECT_EQ(Problems(), "") << (cut ? "cut" : "not begun");
    EXPECT_EQ(Live(), (Contents{{"pad", ""}, {"b", cut ? "beta-more" : "beta"}}));
    EXPECT_TRUE(recordClear());
  }
}

// A header change without sync that crosses a page: its write record is
// durable, the header written and not flushed. A second process opens the
// file writable and closes it, which clears the record; a power cut then
// keeps one page of the header and loses the other (the first process's
// write that no flush covered). The header must have been made durable
// before its record went, or the committed component is torn and lost.
TEST_F(ComponentDirectoryTest, AWriteRecordAnotherOpenClearsLeavesItsHeaderDurable) {
  if (!Platform::DurabilitySeam::Available()) GTEST_SKIP() << "build without the durability seam";
  uint64_t id = 0;
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0x102, 100);
    PadToPage(*this, dir, 200);  // the used size in one page, the checksums in the next
    id = Put(dir, "b", "beta", 4096)->Id();
  }
  const std::vector<uint8_t> before = ReadFileBytes(path_);
  const std::string path = path_;
  const int written = InChild([&] {
    ComponentDirectory dir;
    dir.Open(path.c_str(), 2);
    VqkComponentPtr b(new VqkComponent(dir.FileReference(), id, -1, true));
    TransactionGuard guard(b, 0);
    b->SeekAbsolute(4);
    b->Write("-more", 5);
    b->UsedSize(9);
    guard.Commit();
    ::_exit(0);  // nothing flushed on the way out
    return 1;
  });
  ASSERT_EQ(written, 0);
  const std::vector<uint8_t> changed = ReadFileBytes(path_);
  ASSERT_FALSE(std::all_of(&changed[SHeaderWriteRecord::FILE_OFFSET],
                           &changed[SHeaderWriteRecord::FILE_OFFSET + SHeaderWriteRecord::SIZE],
                           [](uint8_t v) { return v == 0; }))
      << "the change was not announced";
  const uint64_t lostPage = (id - 1) / 4096 * 4096;  // the header's second page, with its checksums
  ASSERT_GT(lostPage, id - 284);
  const int cut = InChild([&] {
    Platform::DurabilitySeam::SetPowerLossMode(true);
    Platform::DurabilitySeam::NoteWrittenElsewhere(path.c_str(), lostPage, &before[lostPage], 4096);
    {
      ComponentDirectory dir;
      dir.Open(path.c_str(), 2);
    }
    Platform::DurabilitySeam::StopAt("test.powerCut", 1);
    Platform::DurabilitySeam::Reached("test.powerCut");
    return 1;
  });
  ASSERT_EQ(cut, 137);
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 2);
  }
  EXPECT_EQ(Problems(), "");
  const Contents live = Live();
  EXPECT_TRUE(live == (Contents{{"pad", ""}, {"b", "beta"}}) || live == (Contents{{"pad", ""}, {"b", "beta-more"}}))
      << live.size() << " live\n"
      << log_.Text();
}

// Whether the file holds `header` at `at` (a header copy past the end of
// what the file held before).
bool HoldsAt(const std::vector<uint8_t>& bytes, uint64_t at, const uint8_t* header) {
  return bytes.size() >= at + 284 && std::memcmp(&bytes[at], header, 284) == 0;
}

// The flushes `change` makes on the file as `prepared` holds it, counted by
// cutting power at each in turn in a child until the change completes; -1
// when it never does.
int FlushesOf(const std::string& path, const std::vector<uint8_t>& prepared,
              const std::function<void(ComponentDirectory&)>& change) {
  for (int n = 1; n <= 40; ++n) {
    WriteFileBytes(path, prepared);
    const int rc = InChild([&] {
      Platform::DurabilitySeam::SetPowerLossMode(true);
      ComponentDirectory dir;
      dir.Open(path.c_str(), 2);
      Platform::DurabilitySeam::StopAt("Platform::SyncFileData.before", n);
      change(dir);
      Platform::DurabilitySeam::Disarm();
      return 0;
    });
    if (rc == 0) return n - 1;
    if (rc != 137) return -1;
  }
  return -1;
}

// A rename costs its header's bytes and at most one flush more than one
// whose header lies in a sector, however large the component: a header
// whose name would be rewritten across a sector or a page is announced by
// a copy of itself, and the component's data stays where it is. The file
// does not grow.
TEST_F(ComponentDirectoryTest, ARenameCostsItsHeaderNotItsComponent) {
  if (!Platform::DurabilitySeam::Available()) GTEST_SKIP() << "build without the durability seam";
  struct Layout {
    const char* what;
    long before;  // the header of "a" starts this far before a page boundary
    bool crosses;
  };
  const Layout layouts[] = {
      {"in one sector", 1024, false},
      {"across a sector", 712, true},  // header bytes 0-199, then 200-283
      {"across a page", 100, true},
  };
  for (const Layout& layout : layouts) {
    for (const long size : {64L, 1L << 20}) {
      const std::string when = std::string(layout.what) + ", " + std::to_string(size) + " bytes";
      std::remove(path_.c_str());
      uint64_t id = 0;
      bool crosses = layout.crosses;
      {
        ComponentDirectory dir;
        dir.Open(path_.c_str(), 0x102, 100);
        PadToPage(*this, dir, layout.before);
        id = Put(dir, "a", "alpha", size)->Id();
        Put(dir, "b", "beta");
        // A device whose sectors are pages tears nothing inside a page.
        if (dir.FileReference()->SectorSize() != 512 && layout.before > 100) crosses = false;
      }
      ASSERT_EQ((id - 284) % Platform::PageSize(), Platform::PageSize() - static_cast<uint64_t>(layout.before));
      const std::vector<uint8_t> prepared = ReadFileBytes(path_);
      EXPECT_EQ(FlushesOf(path_, prepared, [](ComponentDirectory& d) { d.RenameComponent("a", "renamed", 2); }),
                crosses ? 6 : 5)
          << when;
      WriteFileBytes(path_, prepared);
      {
        ComponentDirectory dir;
        dir.Open(path_.c_str(), 2);
        ASSERT_EQ(dir.RenameComponent("a", "renamed", 2), 0);
        SDirInfo e;
        ASSERT_EQ(dir.Find(e, "renamed", 2, 0), 0);
        EXPECT_EQ(e.id(), id) << when << ": the component moved";
      }
      EXPECT_EQ(ReadFileBytes(path_).size(), prepared.size()) << when << ": the file grew";
      EXPECT_EQ(Problems(), "") << when;
      EXPECT_EQ(Live(), (Contents{{"pad", ""}, {"renamed", "alpha"}, {"b", "beta"}})) << when;
    }
  }
}

// A rename killed while it writes its header across a page (its copy and
// record durable, the header's first page new, the rest old) is completed
// from the copy: by the next open, or by the next change of another open
// that stayed (before that change rebuilds the directory the stopped rename
// left under state 2). The copy is cut off and the record cleared; a
// read-only open asks for a writable one.
TEST_F(ComponentDirectoryTest, ARenameKilledInItsHeaderWriteIsCompletedFromItsCopy) {
  if (!Platform::DurabilitySeam::Available()) GTEST_SKIP() << "build without the durability seam";
  for (const bool byAnotherOpen : {false, true}) {
    const std::string when = byAnotherOpen ? "completed by another open's change" : "completed by the next open";
    std::remove(path_.c_str());
    uint64_t id = 0;
    {
      ComponentDirectory dir;
      dir.Open(path_.c_str(), 0x102, 100);
      PadToPage(*this, dir, 100);  // header bytes 0-99 in one page, the rest in the next
      id = Put(dir, "a", "alpha", 1 << 20)->Id();
      Put(dir, "b", "beta");
    }
    const size_t length = ReadFileBytes(path_).size();
    ComponentDirectory stays;
    if (byAnotherOpen) stays.Open(path_.c_str(), 2);
    const std::string path = path_;
    const int rc = InChild([&] {
      ComponentDirectory dir;
      dir.Open(path.c_str(), 2);
      Platform::DurabilitySeam::StopAt("VqkComponent::ChangeHeaderThroughCopy.announced", 1);
      dir.RenameComponent("a", "renamed", 2);
      return 0;
    });
    ASSERT_EQ(rc, 137) << when;
    std::vector<uint8_t> bytes = ReadFileBytes(path_);
    ASSERT_EQ(bytes.size(), length + 284) << when << ": no copy past the end";
    // The kill lands between the header's two pages.
    const uint64_t at = id - 284;
    std::memcpy(&bytes[at], &bytes[length], 100);
    WriteFileBytes(path_, bytes);
    SComponentHeader torn;
    std::memcpy(torn.bytes, &bytes[at], 284);
    ASSERT_NE(torn.ValidateUnremembered(), 0);
    if (byAnotherOpen) {
      Put(stays, "c", "gamma");
      stays.Close();
    } else {
      ComponentDirectory readOnly;
      EXPECT_THROW(readOnly.Open(path_.c_str(), 0), FilePermissionError) << when;
      ComponentDirectory dir;
      dir.Open(path_.c_str(), 2);
    }
    EXPECT_EQ(Problems(), "") << when;
    Contents expected{{"pad", ""}, {"renamed", "alpha"}, {"b", "beta"}};
    if (byAnotherOpen) expected["c"] = "gamma";
    EXPECT_EQ(Live(), expected) << when << "\n" << log_.Text();
    const auto copyStart = bytes.begin() + static_cast<long>(length);
    const std::vector<uint8_t> copy(copyStart, copyStart + 284);
    bytes = ReadFileBytes(path_);
    EXPECT_FALSE(HoldsAt(bytes, length, copy.data())) << when << ": the copy stayed";
    EXPECT_TRUE(std::all_of(&bytes[SHeaderWriteRecord::FILE_OFFSET],
                            &bytes[SHeaderWriteRecord::FILE_OFFSET + SHeaderWriteRecord::SIZE],
                            [](uint8_t b) { return b == 0; }))
        << when << ": the record stayed";
  }
}

// A header copy record owns only the whole copy it announced, ending the
// file: one that names bytes that are not that copy completes nothing and
// cuts nothing, and a read-only open reads the file as it is. A whole copy
// that passes every check of its own but is not a rename of the header in
// place (another field changed, or an id where no such header stands) is
// refused alike. The whole copy of a rename, as a control, is applied (the
// rename it announced completes).
TEST_F(ComponentDirectoryTest, ACopyRecordOwnsOnlyTheCopyItAnnounced) {
  uint64_t idA = 0, idB = 0, idPad = 0;
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0x102, 100);
    PadToPage(*this, dir, 100);
    idA = Put(dir, "a", "alpha")->Id();
    idB = Put(dir, "b", "beta")->Id();
    SDirInfo e;
    ASSERT_EQ(dir.Find(e, "pad", 2, 0), 0);
    idPad = e.id();
  }
  const std::vector<uint8_t> prepared = ReadFileBytes(path_);
  const uint64_t length = prepared.size();
  SComponentHeader a, b, directory;
  std::memcpy(a.bytes, &prepared[idA - 284], 284);
  std::memcpy(b.bytes, &prepared[idB - 284], 284);
  SHeader fileHeader;
  std::memcpy(fileHeader.bytes, prepared.data(), 330);
  std::memcpy(directory.bytes, &prepared[fileHeader.DirOffset() - 284], 284);
  // Whole copies that are no rename of the header in place.
  auto forge = [](SComponentHeader& h, const SComponentHeader& from,
                  const std::function<void(SComponentHeader&)>& change) {
    h = from;
    change(h);
    h.RenewCRC();
  };
  const SComponentHeader insidePad(idPad + 1000, 64, 2, "renamed");  // its place lies in the pad's data
  const SComponentHeader insideDirectory(fileHeader.DirOffset() + 400, 64, 2, "renamed");
  SComponentHeader emptyDirectory, emptied, deleted, shrunk, retyped;
  forge(emptyDirectory, directory, [](SComponentHeader& h) { h.UsedSize(0); });
  forge(emptied, a, [](SComponentHeader& h) {
    h.UID("renamed");
    h.UsedSize(0);
    h.SetComponentCRC(0);
  });
  forge(deleted, b, [](SComponentHeader& h) { h.Attribute(1); });
  forge(shrunk, a, [](SComponentHeader& h) { h.AllocatedSize(8); });
  forge(retyped, a, [](SComponentHeader& h) { h.Type(3); });
  SComponentHeader renamed;
  renamed = a;
  renamed.UID("renamed");
  SComponentHeader torn;
  torn = renamed;
  std::memcpy(torn.bytes + 100, a.bytes + 100, 184);
  SComponentHeader bRenamed;
  bRenamed = b;
  bRenamed.UID("renamed");
  struct Case {
    const char* what;
    SHeaderWriteRecord record;
    std::vector<uint8_t> appended;
    bool applied;
  };
  auto bytesOf = [](const SComponentHeader& h) { return std::vector<uint8_t>(h.bytes, h.bytes + 284); };
  std::vector<uint8_t> notLast = bytesOf(renamed);
  notLast.resize(284 + 64);
  const Case cases[] = {
      {"no copy there", SHeaderWriteRecord::HeaderCopy(renamed, length), {}, false},
      {"a torn copy", SHeaderWriteRecord::HeaderCopy(renamed, length), bytesOf(torn), false},
      {"another component's copy", SHeaderWriteRecord::HeaderCopy(renamed, length), bytesOf(bRenamed), false},
      {"a copy that does not end the file", SHeaderWriteRecord::HeaderCopy(renamed, length), notLast, false},
      {"the last component's header", SHeaderWriteRecord::HeaderCopy(b, idB - 284), {}, false},
      {"an id inside another component's data", SHeaderWriteRecord::HeaderCopy(insidePad, length),
       bytesOf(insidePad), false},
      {"an id inside the directory's entries", SHeaderWriteRecord::HeaderCopy(insideDirectory, length),
       bytesOf(insideDirectory), false},
      {"the directory with nothing used", SHeaderWriteRecord::HeaderCopy(emptyDirectory, length),
       bytesOf(emptyDirectory), false},
      {"a component renamed and emptied", SHeaderWriteRecord::HeaderCopy(emptied, length), bytesOf(emptied), false},
      {"a component deleted", SHeaderWriteRecord::HeaderCopy(deleted, length), bytesOf(deleted), false},
      {"a component cut short", SHeaderWriteRecord::HeaderCopy(shrunk, length), bytesOf(shrunk), false},
      {"a component retyped", SHeaderWriteRecord::HeaderCopy(retyped, length), bytesOf(retyped), false},
      {"the whole copy", SHeaderWriteRecord::HeaderCopy(renamed, length), bytesOf(renamed), true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image = prepared;
    std::memcpy(&image[SHeaderWriteRecord::FILE_OFFSET], c.record.bytes, SHeaderWriteRecord::SIZE);
    image.insert(image.end(), c.appended.begin(), c.appended.end());
    WriteFileBytes(path_, image);
    {
      ComponentDirectory dir;
      if (c.applied) {
        EXPECT_THROW(dir.Open(path_.c_str(), 0), FilePermissionError) << c.what;
      } else {
        bool opened = false;
        EXPECT_NO_THROW({
          dir.Open(path_.c_str(), 0);
          opened = true;
        }) << c.what;
        SDirInfo e;
        if (opened) {
          EXPECT_EQ(dir.Find(e, "a", 2, 0), 0) << c.what;
        }
      }
    }
    EXPECT_TRUE(ReadFileBytes(path_) == image) << c.what << ": a read-only open changed the file";
    {
      ComponentDirectory dir;
      ASSERT_NO_THROW(dir.Open(path_.c_str(), 2)) << c.what;
    }
    const std::vector<uint8_t> after = ReadFileBytes(path_);
    if (c.applied) {
      EXPECT_FALSE(HoldsAt(after, length, renamed.bytes)) << c.what << ": the copy stayed";
      EXPECT_EQ(Live(), (Contents{{"pad", ""}, {"renamed", "alpha"}, {"b", "beta"}})) << c.what;
    } else {
      // Nothing of the study changed, and nothing was cut.
      ASSERT_GE(after.size(), length) << c.what;
      EXPECT_TRUE(std::equal(after.begin() + 330, after.begin() + static_cast<long>(length), prepared.begin() + 330))
          << c.what << ": the study changed";
      EXPECT_EQ(Live(), (Contents{{"pad", ""}, {"a", "alpha"}, {"b", "beta"}})) << c.what;
    }
    EXPECT_TRUE(std::all_of(&after[SHeaderWriteRecord::FILE_OFFSET],
                            &after[SHeaderWriteRecord::FILE_OFFSET + SHeaderWriteRecord::SIZE],
                            [](uint8_t v) { return v == 0; }))
        << c.what << ": the record stayed";
  }
}

// A rename and a retype of a committed component whose header crosses a
// 512-byte sector inside one page (the name and type in the first sector,
// the header checksum in the next), or a page (its first 100 bytes in one
// page, the rest with the checksum in the next), cut by power at each
// durable step with a seeded choice of the unflushed sectors kept: a disk
// may keep one sector of the header's write and lose the other, and of a
// rename's header copy past the end of the file and its record either or
// both. Each image, opened read-only (which shows the component or asks
// for a writable open) and then writable, holds the component whole under
// its old or its new name and type, with the write record cleared and
// nothing of a header copy left past the study. The seeds are checked to
// have kept one side of the header and not the other at least once, and
// the renames to have left a copy record in some image; a pass with every
// write kept (a kill at each step) goes first.
TEST_F(ComponentDirectoryTest, RenameAndRetypeCutBetweenTheSectorsOfAHeaderKeepTheComponent) {
  if (!Platform::DurabilitySeam::Available()) GTEST_SKIP() << "build without the durability seam";
  struct Layout {
    const char* what;
    long before;   // the header starts this far before a page boundary
    size_t split;  // header bytes before the sector or page boundary
  };
  const Layout layouts[] = {
      {"across a sector", static_cast<long>(Platform::PageSize()) - 312, 200},
      {"across a page", 100, 100},
  };
  struct Row {
    const char* what;
    std::function<void(ComponentDirectory&)> change;
    Contents old, changed;
    int oldType, newType;
    const char* newName;
  };
  const Row rows[] = {
      {"rename", [](ComponentDirectory& d) { d.RenameComponent("a", "renamed-alpha", 2); },
       Contents{{"pad", ""}, {"a", "alpha"}, {"b", "beta"}},
       Contents{{"pad", ""}, {"renamed-alpha", "alpha"}, {"b", "beta"}}, 2, 2, "renamed-alpha"},
      {"retype", [](ComponentDirectory& d) { d.ChangeComponentType("a", 2, 3); },
       Contents{{"pad", ""}, {"a", "alpha"}, {"b", "beta"}}, Contents{{"pad", ""}, {"a", "alpha"}, {"b", "beta"}}, 2,
       3, "a"},
  };
  // Seed 0 kills. Power-cut seeds 1 and 2 tear no header in some rows; 3 and 4 together tear one in every row.
  const unsigned seeds[] = {0, 3, 4};
  int images = 0;
  for (const Layout& layout : layouts) {
    uint64_t id = 0;
    std::remove(path_.c_str());
    {
      ComponentDirectory dir;
      dir.Open(path_.c_str(), 0x102, 100);
      PadToPage(*this, dir, layout.before);
      id = Put(dir, "a", "alpha")->Id();
      Put(dir, "b", "beta");
    }
    const uint64_t at = id - StudyFileLayout::COMPONENT_HEADER_SIZE;
    const size_t split = layout.split;
    ASSERT_EQ((at + split) % 512, 0u);
    const std::vector<uint8_t> prepared = ReadFileBytes(path_);
    const std::string path = path_;
    for (const Row& row : rows) {
      int torn = 0, copies = 0;
      for (const unsigned seed : seeds) {
        int n = 1;
        for (; n <= 40; ++n) {
          WriteFileBytes(path_, prepared);
          const int rc = InChild([&] {
            // Seed 0: killed at each step, every write kept.
            Platform::DurabilitySeam::SetPowerLossMode(seed != 0);
            Platform::DurabilitySeam::SetPowerCutBlockSize(512);
            Platform::DurabilitySeam::SetPowerCutSeed(seed * 1000 + static_cast<unsigned>(n));
            Platform::DurabilitySeam::StopAt("*", n);
            try {
              ComponentDirectory dir;
              dir.Open(path.c_str(), 2);
              row.change(dir);
              dir.Close();
            } catch (const std::exception& e) {
              std::fprintf(stderr, "writer: %s\n", e.what());
              return 5;
            }
            return 0;
          });
          if (rc == 0) break;
          ASSERT_EQ(rc, 137) << row.what << ", seed " << seed << ", point " << n;
          ++images;
          const std::string when = std::string(row.what) + " " + layout.what +
                                   (seed ? ", seed " + std::to_string(seed) : ", killed") + ", cut at point " +
                                   std::to_string(n);
          const std::vector<uint8_t> image = ReadFileBytes(path_);
          // The header as the cut left it: the first sector's part changed and
          // the second's not, or the other way round.
          const bool firstOld = std::equal(&image[at], &image[at + split], &prepared[at]);
          const bool secondOld = std::equal(&image[at + split], &image[at + 284], &prepared[at + split]);
          if (firstOld != secondOld) ++torn;
          SHeaderWriteRecord record;
          std::memcpy(record.bytes, &image[SHeaderWriteRecord::FILE_OFFSET], SHeaderWriteRecord::SIZE);
          if (record.IsHeaderCopy()) ++copies;
          {
            ComponentDirectory dir;
            try {
              dir.Open(path_.c_str(), 0);
              SDirInfo e;
              EXPECT_TRUE(dir.Find(e, "a", row.oldType, 0) == 0 || dir.Find(e, row.newName, row.newType, 0) == 0)
                  << when << ": read-only open lost the component";
            } catch (const FilePermissionError&) {
              // asks for a writable open
            } catch (const std::exception& e) {
              ADD_FAILURE() << when << ": read-only open refused: " << e.what();
            }
          }
          log_.Clear();
          {
            ComponentDirectory dir;
            EXPECT_NO_THROW(dir.Open(path_.c_str(), 2)) << when;
            SDirInfo e;
            EXPECT_TRUE(dir.Find(e, "a", row.oldType, 0) == 0 || dir.Find(e, row.newName, row.newType, 0) == 0)
                << when << ": the component is gone\n"
                << log_.Text();
          }
          EXPECT_EQ(Problems(), "") << when;
          const Contents live = Live();
          EXPECT_TRUE(live == row.old || live == row.changed)
              << when << ": " << live.size() << " live\n"
              << log_.Text();
          const std::vector<uint8_t> after = ReadFileBytes(path_);
          if (image.size() >= prepared.size() + 284) {
            EXPECT_FALSE(HoldsAt(after, prepared.size(), &image[prepared.size()])) << when << ": the copy stayed";
          }
          EXPECT_TRUE(std::all_of(&after[SHeaderWriteRecord::FILE_OFFSET],
                                  &after[SHeaderWriteRecord::FILE_OFFSET + SHeaderWriteRecord::SIZE],
                                  [](uint8_t v) { return v == 0; }))
              << when << ": the record stayed";
        }
        EXPECT_LE(n, 40) << row.what << " " << layout.what << ", seed " << seed << ": the change never completed";
      }
      EXPECT_GT(torn, 0) << row.what << " " << layout.what
                         << ": no cut kept one sector of the header and lost the other";
      if (std::string(row.what) == "rename") {
        EXPECT_GT(copies, 0) << layout.what << ": no image held a copy record";
      }
    }
  }
  RecordProperty("images", images);
}

// A writer killed inside a rename again and again (a viewer that crashes
// in a loop), at each of its steps in turn: every writable open after a
// kill rebuilds the directory, in the space of a directory an earlier
// rebuild retired where one is free, so over any number of kills the file
// grows by one directory at most, and nothing is lost. The open that
// rebuilds is itself stopped first, at one of its durable steps in turn,
// by a kill or a power cut.
TEST_F(ComponentDirectoryTest, RenamesKilledInALoopGrowTheFileByOneDirectoryAtMost) {
  if (!Platform::DurabilitySeam::Available()) GTEST_SKIP() << "build without the durability seam";
  uint64_t directory = 0;
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0x102);
    PadToPage(*this, dir, 100);  // the header of "a" crosses a page: renamed through a copy
    Put(dir, "a", "alpha");
    Put(dir, "b", "beta");
    directory = 284 + dir.Header().DirCompSize();
  }
  const uint64_t length = ReadFileBytes(path_).size();
  const char* const stops[] = {"ComponentDirectory::SyncHeader", "VqkComponent::ChangeHeaderThroughCopy.announced",
                               "ComponentDirectory::CutHeaderCopy"};
  const std::string path = path_;
  std::string name = "a";
  for (int kill = 0; kill < 24 && !HasFailure(); ++kill) {
    const std::string next = "r" + std::to_string(kill);
    const std::string when = "kill " + std::to_string(kill) + " at " + stops[kill % 3];
    const int rc = InChild([&] {
      ComponentDirectory dir;
      dir.Open(path.c_str(), 2);
      Platform::DurabilitySeam::StopAt(stops[kill % 3], 1);
      dir.RenameComponent(name.c_str(), next.c_str(), 2);
      return 0;
    });
    ASSERT_EQ(rc, 137) << when;
    const int rebuild = InChild([&] {
      Platform::DurabilitySeam::SetPowerLossMode(kill % 2 != 0);
      Platform::DurabilitySeam::StopAt("*", 1 + kill % 7);
      ComponentDirectory dir;
      dir.Open(path.c_str(), 2);
      return 0;
    });
    ASSERT_TRUE(rebuild == 0 || rebuild == 137) << when << ": the rebuilding open ended with " << rebuild;
    {
      ComponentDirectory dir;
      ASSERT_NO_THROW(dir.Open(path_.c_str(), 2)) << when;
    }
    EXPECT_EQ(Problems(), "") << when;
    Contents live = Live();
    if (live.count(next)) name = next;
    EXPECT_EQ(live, (Contents{{"pad", ""}, {name, "alpha"}, {"b", "beta"}})) << when;
    EXPECT_LE(ReadFileBytes(path_).size(), length + directory) << when;
  }
}

// A copy made by a growth lies at the end of the file, where the creation
// mark stood after the writer's last creation. A retype
// or a rename of that copy by the same writer, killed at each step or cut
// there by a power cut, keeps the component under its old or its new name
// and type: the rebuild that follows never takes the copy's entry for a
// creation that was never flushed.
TEST_F(ComponentDirectoryTest, ARenameOrRetypeStoppedOnACopyKeepsTheComponent) {
  if (!Platform::DurabilitySeam::Available()) GTEST_SKIP() << "build without the durability seam";
  const long page = static_cast<long>(Platform::PageSize());
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0x102, 100);
    PadToPage(*this, dir, page - 312);  // the header of "a" crosses a sector inside a page
    Put(dir, "a", "alpha");
    Put(dir, "b", "beta");
    // "c" (284 + 64 bytes) follows, then the copy, whose header then lies
    // inside one sector.
    PadToPage(*this, dir, 348, "pad2");
  }
  const std::vector<uint8_t> prepared = ReadFileBytes(path_);
  const std::string path = path_;
  struct First {
    const char* what;
    std::function<void(ComponentDirectory&)> make;
    const char* name;  // the copy's name
  };
  const First firsts[] = {
      {"grown by copy",
       [](ComponentDirectory& d) {
         SDirInfo e;
         d.Find(e, "a", 2, 0);
         VqkComponentPtr a(new VqkComponent(d.FileReference(), e.id(), -1, true));
         d.Grow(a, 128);
       },
       "a"},
  };
  struct Second {
    const char* what;
    std::function<void(ComponentDirectory&, const char*)> change;
    const char* newName;  // null: the name stays
  };
  const Second seconds[] = {
      {"retyped", [](ComponentDirectory& d, const char* name) { d.ChangeComponentType(name, 2, 3); }, nullptr},
      {"renamed", [](ComponentDirectory& d, const char* name) { d.RenameComponent(name, "again", 2); }, "again"},
  };
  for (const First& first : firsts) {
    for (const Second& second : seconds) {
      for (const bool powerCut : {false, true}) {
        const std::string newName = second.newName ? second.newName : first.name;
        int n = 1;
        for (; n <= 40; ++n) {
          WriteFileBytes(path_, prepared);
          const int rc = InChild([&] {
            Platform::DurabilitySeam::SetPowerLossMode(powerCut);
            Platform::DurabilitySeam::SetPowerCutBlockSize(512);
            Platform::DurabilitySeam::SetPowerCutSeed(static_cast<unsigned>(n));
            ComponentDirectory dir;
            dir.Open(path.c_str(), 2);
            Put(dir, "c", "gamma");
            first.make(dir);
            SDirInfo e;
            if (dir.Find(e, first.name, 2, 0) != 0 ||
                (e.id() - StudyFileLayout::COMPONENT_HEADER_SIZE) % static_cast<uint64_t>(page) != 0)
              return 3;  // not the copy this test means
            Platform::DurabilitySeam::StopAt("*", n);
            second.change(dir, first.name);
            dir.Close();
            return 0;
          });
          if (rc == 0) break;
          ASSERT_EQ(rc, 137) << first.what;
          const std::string when = std::string(first.what) + ", then " + second.what +
                                   (powerCut ? ", cut at step " : ", killed at step ") + std::to_string(n);
          log_.Clear();
          {
            ComponentDirectory dir;
            ASSERT_NO_THROW(dir.Open(path_.c_str(), 2)) << when;
          }
          const std::string problems = Problems();
          Contents live = Live();
          const bool before = live.count(first.name) && live[first.name] == "alpha";
          const bool after = live.count(newName) && live[newName] == "alpha";
          live.erase(first.name);
          live.erase(newName);
          const bool others = live == Contents{{"pad", ""}, {"b", "beta"}, {"pad2", ""}, {"c", "gamma"}};
          EXPECT_EQ(problems, "") << when;
          EXPECT_TRUE(before || after) << when << ": the component is gone\n" << log_.Text();
          EXPECT_TRUE(others) << when << ": " << live.size() << " others live";
          if (!problems.empty() || !(before || after) || !others) break;  // one failure a row
        }
        EXPECT_LE(n, 40) << first.what << ", then " << second.what << ": the change never completed";
      }
    }
  }
}

TEST_F(ComponentDirectoryTest, TextDump) {
  ComponentDirectory dir;
  dir.Open(path_.c_str(), 0x102);
  Put(dir, "a", "alpha");
  std::ostringstream out;
  dir.Dump(out);
  EXPECT_NE(out.str().find("entry [0] hash = 1261 type = 2 offset = 103298 (0x19382) SComponentHeader = 0x19266 "
                           "size = 64 attribute = 0\n"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("\n\nRaw component list in file:\nUID: a Type: 2 Allocated: 64 Attrib: 0\n"),
            std::string::npos);
}

// --- crash safety ---

struct CrashCase {
  const char* name;
  // Prepares the file (in this process).
  std::function<void(ComponentDirectoryTest&, ComponentDirectory&)> prepare;
  // The operation, run after a writable open in the child.
  std::function<void(ComponentDirectory&)> operation;
  // The live contents allowed after recovery.
  std::vector<Contents> allowed;
  int32_t stateBefore;  // state word set after preparing (the open is the operation)
};

// How a child is stopped: killed (what it wrote stays), cut by power with
// everything unflushed lost, or cut by power keeping a seeded choice of the
// unflushed 4 KiB blocks (one seed per point), as a disk may.
enum StopKind { kKill, kPowerLoss, kPowerCut };

class ComponentDirectoryCrashTest : public ComponentDirectoryTest,
                                    public ::testing::WithParamInterface<int> {
 protected:
  // Stops a child at its 1st, 2nd, ... durable point until the operation
  // completes; after each stop a writable open repairs the file, which must
  // then be consistent and hold one of the allowed states. The number of
  // points the operation passes.
  int CrashEverywhere(const CrashCase& c) {
    if (!Platform::DurabilitySeam::Available()) return -1;
    {
      ComponentDirectory dir;
      dir.Open(path_.c_str(), 0x102);
      c.prepare(*this, dir);
    }
    if (c.stateBefore) SetStateWord(c.stateBefore);
    const std::vector<uint8_t> prepared = ReadFileBytes(path_);
    const int kind = GetParam();
    for (int n = 1; n <= 100; ++n) {
      WriteFileBytes(path_, prepared);
      const std::string path = path_;
      const int rc = InChild([&] {
        try {
          Platform::DurabilitySeam::SetPowerLossMode(kind != kKill);
          if (kind == kPowerCut) Platform::DurabilitySeam::SetPowerCutSeed(static_cast<unsigned>(n) * 7919u + 1u);
          Platform::DurabilitySeam::StopAt("*", n);
          ComponentDirectory dir;
          dir.Open(path.c_str(), 2);
          c.operation(dir);
          return 0;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "%s\n", e.what());
          return 3;
        }
      });
      if (rc == 0) return n;
      EXPECT_EQ(rc, 137) << c.name << " stopped at point " << n;
      {
        ComponentDirectory dir;
        dir.Open(path_.c_str(), 0x102);
      }
      EXPECT_EQ(Problems(), "") << c.name << " stopped at point " << n;
      const Contents live = Live();
      bool ok = false;
      for (const Contents& allowed : c.allowed) ok = ok || live == allowed;
      EXPECT_TRUE(ok) << c.name << " stopped at point " << n << ": " << live.size() << " live";
    }
    ADD_FAILURE() << c.name << " never completed";
    return 0;
  }
};

TEST_P(ComponentDirectoryCrashTest, EveryDurableStep) {
  if (!Platform::DurabilitySeam::Available()) GTEST_SKIP() << "build without the durability seam";
  auto base = [](ComponentDirectoryTest& t, ComponentDirectory& d) {
    t.Put(d, "a", "alpha", 16);
    t.Put(d, "b", "beta", 16);
  };
  const Contents before{{"a", "alpha"}, {"b", "beta"}};
  // "b" after a component that ends 200 bytes before a page boundary: its
  // used size lies in one page, its checksums in the next.
  auto across = [](ComponentDirectoryTest& t, ComponentDirectory& d) {
    PadToPage(t, d, 200);
    t.Put(d, "b", "beta", 16);
    t.Put(d, "a", "alpha", 16);
  };
  const Contents acrossBefore{{"pad", ""}, {"a", "alpha"}, {"b", "beta"}};
  const Contents acrossAfter{{"pad", ""}, {"a", "alpha"}, {"b", "beta-more"}};
  const CrashCase cases[] = {
      {"Create",
       base,
       [](ComponentDirectory& d) {
         VqkComponentPtr c = d.Create("c", 2, 32, false);
         std::memcpy(c->MappedRegion(), "gamma", 5);
         c->Sync(5);
       },
       {before, {{"a", "alpha"}, {"b", "beta"}, {"c", ""}}, {{"a", "alpha"}, {"b", "beta"}, {"c", "gamma"}}},
       0},
      {"CreateInACommit",  // the creation, its data and its used size are made durable by the commit
       base,
       [](ComponentDirectory& d) {
         SDirInfo e;
         d.Find(e, "a", 2, 0);
         TransactionGuard guard(VqkComponentPtr(new VqkComponent(d.FileReference(), e.id(), -1, true)), 1);
         VqkComponentPtr c = d.Create("c", 2, 32, false);
         guard.Add(c);
         std::memcpy(c->MappedRegion(), "gamma", 5);
         c->Sync(5);
         guard.Commit();
       },
       {before, {{"a", "alpha"}, {"b", "beta"}, {"c", "gamma"}}},
       0},
      {"AppendInACommit",  // the data is flushed before the commit carries the header
       base,
       [](ComponentDirectory& d) {
         SDirInfo e;
         d.Find(e, "b", 2, 0);
         VqkComponentPtr b(new VqkComponent(d.FileReference(), e.id(), -1, true));
         TransactionGuard guard(b, 1);
         std::memcpy(b->MappedRegion() + 4, "-more", 5);
         b->Sync(9);
         guard.Commit();
       },
       {before, {{"a", "alpha"}, {"b", "beta-more"}}},
       0},
      {"AppendByUsedSizeInACommit",  // the data is flushed before the header that declares it
       base,
       [](ComponentDirectory& d) {
         SDirInfo e;
         d.Find(e, "b", 2, 0);
         VqkComponentPtr b(new VqkComponent(d.FileReference(), e.id(), -1, true));
         TransactionGuard guard(b, 1);
         b->SeekAbsolute(4);
         b->Write("-more", 5);
         b->UsedSize(9);
         guard.Commit();
       },
       {before, {{"a", "alpha"}, {"b", "beta-more"}}},
       0},
      {"Delete", base, [](ComponentDirectory& d) { d.DeleteComponent("a", 2); }, {before, {{"b", "beta"}}}, 0},
      {"Grow",
       base,
       [](ComponentDirectory& d) {
         VqkComponentPtr c(new VqkComponent(d.FileReference(), d.Header().DirOffset(), -1, true));
         SDirInfo e;
         d.Find(e, "a", 2, 0);
         VqkComponentPtr a(new VqkComponent(d.FileReference(), e.id(), -1, true));
         d.Grow(a, 8192);
       },
       {before},
       0},
      {"GrowInPlace",  // "b" ends the file: grown where it is, twice, with an append between
       base,
       [](ComponentDirectory& d) {
         SDirInfo e;
         d.Find(e, "b", 2, 0);
         VqkComponentPtr b(new VqkComponent(d.FileReference(), e.id(), -1, true));
         d.Grow(b, 8192);
         b->inTransaction(true);
         std::memcpy(b->MappedRegion() + 4, "-more", 5);
         b->Sync(9);
         d.Grow(b, 65536);
       },
       {before, {{"a", "alpha"}, {"b", "beta-more"}}},
       0},
      {"Rename", base, [](ComponentDirectory& d) { d.RenameComponent("a", "z", 2); },
       {before, {{"z", "alpha"}, {"b", "beta"}}}, 0},
      {"RenameAcrossAPage",  // the name of "a" crosses a page: its header is announced by a copy
       [](ComponentDirectoryTest& t, ComponentDirectory& d) {
         PadToPage(t, d, 100);
         t.Put(d, "a", "alpha", 16);
         t.Put(d, "b", "beta", 16);
       },
       [](ComponentDirectory& d) { d.RenameComponent("a", "z", 2); },
       {{{"pad", ""}, {"a", "alpha"}, {"b", "beta"}}, {{"pad", ""}, {"z", "alpha"}, {"b", "beta"}}},
       0},
      {"AllocateSlot",
       [](ComponentDirectoryTest& t, ComponentDirectory& d) {
         t.Put(d, "a", "alpha", 16);
         FillDirectory(d, 5120);
       },
       [](ComponentDirectory& d) { d.Create("c", 2, 8, false); },
       {{{"a", "alpha"}}, {{"a", "alpha"}, {"c", ""}}},
       0},
      {"Retype", base, [](ComponentDirectory& d) { d.ChangeComponentType("a", 2, 4); },
       {before, {{"a", "alpha"}, {"b", "beta"}}}, 0},
      {"Append",
       base,
       [](ComponentDirectory& d) {
         SDirInfo e;
         d.Find(e, "b", 2, 0);
         VqkComponent b(d.FileReference(), e.id(), -1, true);
         b.inTransaction(true);
         std::memcpy(b.MappedRegion() + 4, "-more", 5);
         b.Sync(9);
       },
       {before, {{"a", "alpha"}, {"b", "beta-more"}}},
       0},
      {"AppendAcrossAPage",  // the header of "b" crosses a page where Sync(n) changes it
       across,
       [](ComponentDirectory& d) {
         SDirInfo e;
         d.Find(e, "b", 2, 0);
         VqkComponentPtr b(new VqkComponent(d.FileReference(), e.id(), -1, true));
         TransactionGuard guard(b, 1);
         std::memcpy(b->MappedRegion() + 4, "-more", 5);
         b->Sync(9);
         guard.Commit();
       },
       {acrossBefore, acrossAfter},
       0},
      {"AppendByUsedSizeAcrossAPage",
       across,
       [](ComponentDirectory& d) {
         SDirInfo e;
         d.Find(e, "b", 2, 0);
         VqkComponentPtr b(new VqkComponent(d.FileReference(), e.id(), -1, true));
         TransactionGuard guard(b, 1);
         b->SeekAbsolute(4);
         b->Write("-more", 5);
         b->UsedSize(9);
         guard.Commit();
       },
       {acrossBefore, acrossAfter},
       0},
      {"AppendAcrossAPageWithoutACommit",
       across,
       [](ComponentDirectory& d) {
         SDirInfo e;
         d.Find(e, "b", 2, 0);
         VqkComponent b(d.FileReference(), e.id(), -1, true);
         b.inTransaction(true);
         std::memcpy(b.MappedRegion() + 4, "-more", 5);
         b.Sync(9);
       },
       {acrossBefore, acrossAfter},
       0},
      {"DeleteAcrossAPage", across, [](ComponentDirectory& d) { d.DeleteComponent("b", 2); },
       {acrossBefore, {{"pad", ""}, {"a", "alpha"}}}, 0},
      {"Rebuild", base, [](ComponentDirectory&) {}, {before}, 2},
      {"RepairCutFile",
       [base](ComponentDirectoryTest& t, ComponentDirectory& d) {
         base(t, d);
         Platform::SetFileLength(d.FileReference()->Handle(), d.FileReference()->Length() - 1);
       },
       [](ComponentDirectory&) {},
       {before},
       0},
      {"RepairDamagedEntryId",
       [base](ComponentDirectoryTest& t, ComponentDirectory& d) {
         base(t, d);
         const uint8_t high[2] = {0x00, 0x40};
         Platform::WriteAt(d.FileReference()->Handle(), high, 2, d.Header().DirOffset() + 18);
       },
       [](ComponentDirectory&) {},
       {before},
       0},
  };
  for (const CrashCase& c : cases) {
    // Under a sanitizer each child starts slowly: the seeded cuts keep to
    // the changes of headers that hold data (the others run in the other
    // two kinds), so the test stays inside its time.
    const std::string name = c.name;
    if (GetParam() == kPowerCut && *TestSupport::SanitizerName() && name.find("Append") == std::string::npos &&
        name.find("Across") == std::string::npos)
      continue;
    const int points = CrashEverywhere(c);
    EXPECT_GT(points, 1) << c.name;
    std::remove(path_.c_str());
  }
}

// Adding an entry checksums only its own bytes, yet the directory's stored
// data checksum stays the CRC of all its used entries, also after entries
// already counted were changed in place (rename, retype, delete).
TEST_F(ComponentDirectoryTest, DirectoryChecksumStaysTheCrcOfItsEntries) {
  const std::vector<std::function<void(ComponentDirectory&)>> changes = {
      [](ComponentDirectory& d) { d.RenameComponent("a", "z", 2); },
      [](ComponentDirectory& d) { d.ChangeComponentType("a", 2, 4); },
      [](ComponentDirectory& d) { d.DeleteComponent("a", 2); },
  };
  for (const auto& change : changes) {
    std::remove(path_.c_str());
    uint64_t directory = 0;
    {
      ComponentDirectory dir;
      dir.Open(path_.c_str(), 0x102);
      Put(dir, "a", "alpha");
      Put(dir, "b", "beta");
      change(dir);
      Put(dir, "c", "gamma");
      directory = dir.Header().DirOffset();
    }
    const std::vector<uint8_t> bytes = ReadFileBytes(path_);
    auto u32 = [&](uint64_t at) {
      return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
             (static_cast<uint32_t>(bytes[at + 2]) << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
    };
    const uint32_t used = u32(directory - 284 + 152);
    EXPECT_EQ(used, 60u);
    EXPECT_EQ(u32(directory - 284 + 276), Calpeno::crc32(&bytes[directory], used));
  }
}

// A writer committing one new component per transaction, in the power-loss
// mode (what was not flushed is lost, all of it or a seeded choice of
// blocks), stopped at each of its durable steps in turn: every commit whose
// Commit returned is there whole, and the one in flight is whole or absent.
TEST_F(ComponentDirectoryTest, AcknowledgedCommitsSurvivePowerLoss) {
  if (!Platform::DurabilitySeam::Available()) GTEST_SKIP() << "build without the durability seam";
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0x102);
    Put(dir, "a", "alpha");
  }
  const std::vector<uint8_t> prepared = ReadFileBytes(path_);
  const std::string journal = tmp_ / "acknowledged";
  const std::string path = path_;
  const int commits = 3;
  auto text = [](int k) { return "commit " + std::to_string(k); };
  const unsigned seeds = *TestSupport::SanitizerName() ? 2 : 4;
  for (unsigned seed = 0; seed < seeds; ++seed) {
  int n = 1;
  for (; n <= 100; ++n) {
    WriteFileBytes(path_, prepared);
    std::remove(journal.c_str());
    const int rc = InChild([&] {
      Platform::DurabilitySeam::SetPowerLossMode(true);
      Platform::DurabilitySeam::SetPowerCutSeed(seed ? seed * 1000 + static_cast<unsigned>(n) : 0);
      Platform::DurabilitySeam::StopAt("*", n);
      ComponentDirectory dir;
      dir.Open(path.c_str(), 2);
      SDirInfo e;
      dir.Find(e, "a", 2, 0);
      const VqkComponentPtr a(new VqkComponent(dir.FileReference(), e.id(), -1, true));
      const int out = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      for (int k = 0; k < commits; ++k) {
        TransactionGuard guard(a, 1);
        VqkComponentPtr c = dir.Create(("c" + std::to_string(k)).c_str(), 2, 64, false);
        guard.Add(c);
        std::memcpy(c->MappedRegion(), text(k).data(), text(k).size());
        c->Sync(static_cast<long>(text(k).size()));
        guard.Commit();
        if (::write(out, "+", 1) != 1) return 4;
      }
      return 0;
    });
    if (rc == 0) break;
    ASSERT_EQ(rc, 137) << "stopped at point " << n;
    const int acknowledged = static_cast<int>(TestSupport::ReadFile(journal).size());
    {
      ComponentDirectory dir;
      dir.Open(path_.c_str(), 2);
    }
    EXPECT_EQ(Problems(), "") << "stopped at point " << n;
    Contents committed{{"a", "alpha"}};
    for (int k = 0; k < acknowledged; ++k) committed["c" + std::to_string(k)] = text(k);
    Contents inFlight = committed;
    if (acknowledged < commits) inFlight["c" + std::to_string(acknowledged)] = text(acknowledged);
    const Contents live = Live();
    EXPECT_TRUE(live == committed || live == inFlight) << "seed " << seed << ", stopped at point " << n << " after "
                                                       << acknowledged << " commits: " << live.size() << " live";
  }
  EXPECT_GT(n, commits) << "the writer never passed a durable point";
  EXPECT_LE(n, 100) << "the writer never completed";
  }
}

// The pieces of a creation reach the disk in any order before its one
// flush. Each piece missing from a creation that the creation mark still
// precedes (as a power cut can leave it): a read-only open asks for a
// writable one, which rolls the creation back and keeps everything else; a
// creation whose pieces all arrived stays.
TEST_F(ComponentDirectoryTest, CreationNotFlushedWholeIsRolledBack) {
  struct Created {
    uint64_t mark, directory, id, slot;
    std::vector<uint8_t> directoryHeaderBefore;
  };
  struct Loss {
    const char* piece;
    std::function<void(std::vector<uint8_t>&, const Created&)> lose;
  };
  const Loss losses[] = {
      {"nothing", [](std::vector<uint8_t>&, const Created&) {}},
      {"the entry", [](std::vector<uint8_t>& b, const Created& c) { std::fill_n(&b[c.slot], 20, 0); }},
      {"the directory's used size",
       [](std::vector<uint8_t>& b, const Created& c) {
         std::copy(c.directoryHeaderBefore.begin(), c.directoryHeaderBefore.end(), &b[c.directory - 284]);
       }},
      {"the component's header", [](std::vector<uint8_t>& b, const Created& c) { std::fill_n(&b[c.id - 284], 284, 0); }},
      {"the component's data", [](std::vector<uint8_t>& b, const Created& c) { std::fill_n(&b[c.id], 5, 0); }},
      {"the file's new length", [](std::vector<uint8_t>& b, const Created& c) { b.resize(c.mark); }},
  };
  for (const Loss& loss : losses) {
    std::remove(path_.c_str());
    Created c;
    {
      ComponentDirectory dir;
      dir.Open(path_.c_str(), 0x102);
      Put(dir, "a", "alpha");
      c.mark = dir.FileReference()->Length();
      c.directory = dir.Header().DirOffset();
      const std::vector<uint8_t> before = ReadFileBytes(path_);
      c.directoryHeaderBefore.assign(&before[c.directory - 284], &before[c.directory]);
      const VqkComponentPtr created = Put(dir, "c", "gamma");
      c.id = created->Id();
      c.slot = c.directory + 20;
    }
    // The mark as the creation's flush found it (a close clears it).
    std::vector<uint8_t> bytes = ReadFileBytes(path_);
    {
      SHeader h;
      std::memcpy(h.bytes, bytes.data(), StudyFileLayout::FILE_HEADER_SIZE);
      h.SetComp1(c.mark, -1);
      h.SetCRC();
      std::memcpy(bytes.data(), h.bytes, StudyFileLayout::FILE_HEADER_SIZE);
    }
    loss.lose(bytes, c);
    WriteFileBytes(path_, bytes);
    const bool whole = std::string(loss.piece) == "nothing";
    ComponentDirectory dir;
    if (!whole) {
      EXPECT_THROW(dir.Open(path_.c_str(), 0), FilePermissionError) << loss.piece;
    }
    dir.Open(path_.c_str(), 2);
    dir.Close();
    EXPECT_EQ(Problems(), "") << "lost " << loss.piece;
    EXPECT_EQ(Live(), whole ? (Contents{{"a", "alpha"}, {"c", "gamma"}}) : (Contents{{"a", "alpha"}}))
        << "lost " << loss.piece;
  }
}

// A component that ends the file grows where it is: grown step by step, the
// file stays under twice its data and every byte written stays; an object
// still holding the smaller mapping reports itself superseded and never
// reaches past that mapping. One that no longer ends the file is copied.
TEST_F(ComponentDirectoryTest, GrowingTheLastComponentExtendsItInPlace) {
  ComponentDirectory dir;
  dir.Open(path_.c_str(), 0x102);
  const long step = 64 * 1024;
  const int steps = 64;
  VqkComponentPtr c = dir.Create("grown", 1, step, false);
  const uint64_t id = c->Id();
  VqkComponentPtr first = c;
  std::string expected;
  for (int i = 0; i < steps; ++i) {
    if (c->AllocatedSize() < (i + 1) * step) dir.Grow(c, (i + 1) * step);
    const std::string bytes(static_cast<size_t>(step), static_cast<char>('A' + i % 26));
    c->inTransaction(true);
    c->SeekAbsolute(i * step);
    c->Write(bytes.data(), step);
    c->Sync((i + 1) * step);
    expected += bytes;
  }
  EXPECT_EQ(c->Id(), id);
  EXPECT_LT(dir.FileReference()->Length(), 2u * static_cast<uint64_t>(steps * step));
  // The creation mark follows the end: never inside the grown component,
  // whose bytes the next open would otherwise read as headers.
  uint64_t mark = 0;
  int32_t pending = 0;
  dir.Header().GetComp1(mark, pending);
  EXPECT_EQ(mark, id + static_cast<uint64_t>(c->AllocatedSize()));
  EXPECT_EQ(first->AllocatedSize(), step);
  EXPECT_EQ(first->Attribute(), VqkComponent::AttribDeleted);
  first->Sync(-1);  // a commit still holding the old object flushes only what it maps
  first = VqkComponentPtr();
  // Another component after it: the next growth copies.
  dir.Create("after", 1, 16, false);
  dir.Grow(c, (steps + 1) * step);
  EXPECT_NE(c->Id(), id);
  dir.Close();
  dir.Open(path_.c_str(), 2);
  EXPECT_EQ(Problems(), "");
  SDirInfo e;
  ASSERT_EQ(dir.Find(e, "grown", 1, 0), 0);
  VqkComponent again(dir.FileReference(), e.id(), static_cast<long>(e.AllocatedSize()), true);
  ASSERT_EQ(again.UsedSize(), static_cast<long>(expected.size()));
  EXPECT_EQ(std::memcmp(again.MappedRegion(), expected.data(), expected.size()), 0);
}

// --- killed at random times ---

// One step of the writer below, as a journal line: "create n text",
// "append n text" (the whole new contents), "grow n", "rename n m",
// "retype n", "delete n".
std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

void ApplyStep(Contents& model, const std::string& line) {
  const std::vector<std::string> w = Words(line);
  if (w[0] == "create" || w[0] == "append") model[w[1]] = w.size() > 2 ? w[2] : "";
  if (w[0] == "rename") {
    model[w[2]] = model[w[1]];
    model.erase(w[1]);
  }
  if (w[0] == "delete") model.erase(w[1]);
}

// Runs random steps over the live components of `model` until killed,
// writing "B step" before and "D" after each one to the journal.
[[noreturn]] void RandomWriter(const std::string& path, const std::string& journal, Contents model, unsigned seed) {
  std::mt19937 random(seed);
  const int out = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  auto note = [&](const std::string& text) {
    if (::write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(4);
  };
  ComponentDirectory dir;
  dir.Open(path.c_str(), 2);
  for (unsigned step = 0;; ++step) {
    const int kind = model.empty() ? 0 : static_cast<int>(random() % 6);
    auto pick = model.begin();
    std::advance(pick, model.empty() ? 0 : static_cast<long>(random() % model.size()));
    const std::string name = model.empty() ? "" : pick->first;
    SDirInfo entry;
    if (!name.empty() && dir.Find(entry, name.c_str(), -1, 0) != 0) _exit(5);
    const std::string fresh = "s" + std::to_string(seed) + "x" + std::to_string(step);
    std::string line;
    if (kind == 0) {
      const std::string text(random() % 40, static_cast<char>('a' + random() % 26));
      line = "create " + fresh + " " + text;
      note("B " + line + "\n");
      VqkComponentPtr c = dir.Create(fresh.c_str(), 2, 64, false);
      std::memcpy(c->MappedRegion(), text.data(), text.size());
      c->Sync(static_cast<long>(text.size()));
    } else if (kind == 1) {
      VqkComponentPtr c(new VqkComponent(dir.FileReference(), entry.id(), -1, true));
      const std::string more(1 + random() % 30, static_cast<char>('a' + random() % 26));
      if (c->UsedSize() + static_cast<long>(more.size()) > c->AllocatedSize()) {
        line = "grow " + name;
        note("B " + line + "\n");
        dir.Grow(c, c->AllocatedSize() * 2);
      } else {
        line = "append " + name + " " + pick->second + more;
        note("B " + line + "\n");
        c->inTransaction(true);
        std::memcpy(c->MappedRegion() + c->UsedSize(), more.data(), more.size());
        c->Sync(c->UsedSize() + static_cast<long>(more.size()));
      }
    } else if (kind == 2) {
      line = "rename " + name + " " + fresh;
      note("B " + line + "\n");
      dir.RenameComponent(name.c_str(), fresh.c_str(), entry.Type());
    } else if (kind == 3) {
      line = "retype " + name;
      note("B " + line + "\n");
      dir.ChangeComponentType(name.c_str(), entry.Type(), entry.Type() == 2 ? 4 : 2);
    } else {
      line = "delete " + name;
      note("B " + line + "\n");
      dir.DeleteComponent(name.c_str(), entry.Type());
    }
    note("D\n");
    ApplyStep(model, line);
  }
}

// A writer killed at random times over every kind of change; each recovery
// is followed by a rename stopped halfway, which forces a rebuild. After
// each open the file is consistent and holds what the journal says was
// committed, with at most the one step in flight added: nothing lost, torn
// or brought back.
TEST_F(ComponentDirectoryTest, KilledAtRandomTimesNothingLostTornOrResurrected) {
  if (!Platform::DurabilitySeam::Available()) GTEST_SKIP() << "build without the durability seam";
  const std::string journal = tmp_ / "journal";
  Contents model;
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0x102, 100);
  }
  std::mt19937 random(2026);
  // The file as an open leaves it must equal one of the two states.
  auto check = [&](const std::vector<Contents>& allowed, const std::string& when) {
    {
      ComponentDirectory dir;
      dir.Open(path_.c_str(), 2);
    }
    EXPECT_EQ(Problems(), "") << when;
    const Contents live = Live();
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), live), allowed.end())
        << when << ": " << live.size() << " live, " << allowed[0].size() << " committed";
    model = live;
  };
  for (int cycle = 0; cycle < 40 && !HasFailure(); ++cycle) {
    std::remove(journal.c_str());
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      try {
        RandomWriter(path_, journal, model, static_cast<unsigned>(cycle));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "writer: %s\n", e.what());
        _exit(6);
      }
    }
    usleep(static_cast<useconds_t>(random() % 40000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended by itself: " << status;
    Contents committed = model;
    std::string pending;
    std::istringstream lines(TestSupport::ReadFile(journal));
    for (std::string line; std::getline(lines, line);) {
      if (line == "D") {
        ApplyStep(committed, pending);
        pending.clear();
      } else {
        pending = line.substr(2);
      }
    }
    std::vector<Contents> allowed{committed};
    if (!pending.empty()) {
      allowed.push_back(committed);
      ApplyStep(allowed.back(), pending);
      // A creation commits the empty component before its contents.
      if (Words(pending)[0] == "create") {
        allowed.push_back(committed);
        allowed.back()[Words(pending)[1]] = "";
      }
    }
    check(allowed, "cycle " + std::to_string(cycle) + " after " + pending);
    if (model.empty()) continue;
    // A rename stopped halfway: state 2 is set, so the next open rebuilds.
    auto pick = model.begin();
    std::advance(pick, static_cast<long>(random() % model.size()));
    const std::string from = pick->first, to = "q" + std::to_string(cycle);
    const int stop = 1 + static_cast<int>(random() % 3);
    const int rc = InChild([&] {
      Platform::DurabilitySeam::StopAt("*", stop);
      ComponentDirectory dir;
      dir.Open(path_.c_str(), 2);
      SDirInfo entry;
      dir.Find(entry, from.c_str(), -1, 0);
      Platform::DurabilitySeam::StopAt("*", stop);
      dir.RenameComponent(from.c_str(), to.c_str(), entry.Type());
      return 0;
    });
    EXPECT_EQ(rc, 137);
    Contents renamed = model;
    ApplyStep(renamed, "rename " + from + " " + to);
    check({model, renamed}, "cycle " + std::to_string(cycle) + " after the stopped rename");
  }
}

// A writer stopped at any durable step of a change while another writer of
// the file stays open: the one that stays completes or rolls back what the
// stopped one left before its own next change, so it never writes its own
// state over a change half-done (an entry deleted with its component live, a
// creation never checked).
TEST_F(ComponentDirectoryTest, AWriterThatStaysFinishesWhatAStoppedOneLeft) {
  if (!Platform::DurabilitySeam::Available()) GTEST_SKIP() << "build without the durability seam";
  const std::vector<std::pair<std::string, std::function<void(ComponentDirectory&)>>> changes = {
      {"delete", [](ComponentDirectory& dir) { dir.DeleteComponent("a", 2); }},
      {"rename", [](ComponentDirectory& dir) { dir.RenameComponent("a", "renamed", 2); }},
      {"retype", [](ComponentDirectory& dir) { dir.ChangeComponentType("a", 2, 4); }},
      {"grow",
       [](ComponentDirectory& dir) {
         SDirInfo e;
         dir.Find(e, "a", 2, 0);
         VqkComponentPtr a(new VqkComponent(dir.FileReference(), e.id(), -1, true));
         dir.Grow(a, 4000);
       }},
      {"create",
       [](ComponentDirectory& dir) {
         VqkComponentPtr c = dir.Create("new", 2, 64, false);
         TransactionGuard guard(c, 1);
         std::memcpy(c->MappedRegion(), "fresh", 5);
         c->Sync(5);
         guard.Commit();
       }},
  };
  for (const auto& change : changes) {
    for (int stop = 1; stop < 40 && !HasFailure(); ++stop) {
      std::remove(path_.c_str());
      {
        ComponentDirectory dir;
        dir.Open(path_.c_str(), 0x102);
        Put(dir, "a", "alpha");
        Put(dir, "b", "beta");
      }
      ComponentDirectory stays;
      stays.Open(path_.c_str(), 2);
      const int rc = InChild([&] {
        ComponentDirectory dir;
        dir.Open(path_.c_str(), 2);
        Platform::DurabilitySeam::StopAt("*", stop);
        change.second(dir);
        return 0;
      });
      ASSERT_TRUE(rc == 0 || rc == 137) << rc;
      Put(stays, "c", "gamma");
      stays.DeleteComponent("b", 2);
      stays.Close();
      const std::string when = change.first + " stopped at step " + std::to_string(stop);
      EXPECT_EQ(Problems(), "") << when;
      // The stopped change is whole or absent, the later ones are all there.
      Contents live = Live();
      if (live.count("renamed")) live["a"] = live["renamed"];
      const std::string created = live.count("new") ? live["new"] : "absent";
      EXPECT_TRUE(created == "absent" || created == "" || created == "fresh") << when << ": " << created;
      live.erase("renamed");
      live.erase("new");
      Contents unchanged{{"a", "alpha"}, {"c", "gamma"}}, deleted{{"c", "gamma"}};
      EXPECT_TRUE(live == unchanged || (change.first == "delete" && live == deleted)) << when;
      if (rc == 0) break;
    }
  }
}

// A deleted component that ended the file, cut by a power cut: a writable
// open gives its space back, so what is created next lies after it, and a
// rebuild's walk over the headers still finds the new component.
TEST_F(ComponentDirectoryTest, ACutDeletedComponentGetsItsSpaceBackBeforeAnythingIsPlaced) {
  uint64_t cut = 0;
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0x102);
    Put(dir, "a", "alpha");
    cut = Put(dir, "b", "beta", 8192)->Id() + 100;
    dir.DeleteComponent("b", 2);
  }
  std::vector<uint8_t> bytes = ReadFileBytes(path_);
  bytes.resize(cut);
  WriteFileBytes(path_, bytes);
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 2);
    Put(dir, "c", "gamma", 16384);  // reaching past where "b" claims to end
  }
  EXPECT_EQ(Problems(), "");
  SetStateWord(2);  // a rebuild at the next open
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 2);
  }
  EXPECT_EQ(Problems(), "");
  EXPECT_EQ(Live(), (Contents{{"a", "alpha"}, {"c", "gamma"}}));
}

// The same with a damaged directory: the rebuild's own walk meets the cut
// component and gives its space back before the rebuilt directory is
// placed, so a later walk steps over neither the directory nor what follows
// it. A live component keeps its place when its used bytes survived the cut
// and is retired when they did not.
TEST_F(ComponentDirectoryTest, ARebuildGivesACutComponentItsSpaceBackFirst) {
  const std::string beta(5000, 'b');
  struct Case {
    const char* what;
    bool deleted;
    uint64_t cutAfter;  // bytes of "b" left
    Contents live;
  };
  const Case cases[] = {
      {"deleted", true, 100, {{"a", "alpha"}, {"c", "gamma"}}},
      {"live, used bytes whole", false, 6000, {{"a", "alpha"}, {"b", beta}, {"c", "gamma"}}},
      {"live, used bytes cut", false, 100, {{"a", "alpha"}, {"c", "gamma"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(path_.c_str());
    uint64_t b = 0, damaged = 0;
    {
      ComponentDirectory dir;
      dir.Open(path_.c_str(), 0x102);
      Put(dir, "a", "alpha");
      b = Put(dir, "b", beta, 65536)->Id();
      if (c.deleted) dir.DeleteComponent("b", 2);
      damaged = dir.Header().DirOffset();
    }
    std::vector<uint8_t> bytes = ReadFileBytes(path_);
    bytes.resize(b + c.cutAfter);
    bytes[damaged - 284 + 30] ^= 0x55;  // inside the directory's name: its header CRC fails
    WriteFileBytes(path_, bytes);
    {
      ComponentDirectory dir;
      dir.Open(path_.c_str(), 2);
      EXPECT_GE(dir.Header().DirOffset(), b + 65536) << "the rebuilt directory lies in the space of \"b\"";
      Put(dir, "c", "gamma");
    }
    EXPECT_EQ(Problems(), "");
    SetStateWord(2);  // a rebuild at the next open walks the headers again
    {
      ComponentDirectory dir;
      dir.Open(path_.c_str(), 2);
    }
    EXPECT_EQ(Problems(), "");
    EXPECT_EQ(Live(), c.live);
  }
}

// Names that share one hash make every look-up walk their entries; the
// warning says so once per open, not once per look-up.
TEST_F(ComponentDirectoryTest, ManyNamesOfOneHashAreReportedOncePerOpen) {
  const char* names[] = {"ab", "bR", "cB", "d2"};  // 16 * first + second is 1650 for each
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0x102);
    for (const char* name : names) Put(dir, name, name);
  }
  auto warnings = [&] {
    const std::string text = log_.Text();
    size_t n = 0;
    for (size_t at = text.find("Performance Warning"); at != std::string::npos;
         at = text.find("Performance Warning", at + 1))
      ++n;
    return n;
  };
  log_.Clear();
  ComponentDirectory dir;
  dir.Open(path_.c_str(), 2);
  SDirInfo e;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(dir.Find(e, "d2", 2, 0), 0);
  EXPECT_EQ(warnings(), 1u);
  dir.Close();
  dir.Open(path_.c_str(), 2);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(dir.Find(e, "d2", 2, 0), 0);
  EXPECT_EQ(warnings(), 2u);
}

// Another program cuts the file while a writer has it open (nothing stops
// it): the writer's close fails cleanly instead of dying on the mapped
// header (SIGBUS), writes nothing into what was cut, and says why.
TEST_F(ComponentDirectoryTest, FileCutByAnotherProgramBeforeCloseFailsCleanly) {
  for (const uint64_t left : {uint64_t{0}, uint64_t{100}}) {
    std::remove(path_.c_str());
    const std::string path = path_;
    const int rc = InChild([&] {
      ComponentDirectory dir;
      dir.Open(path.c_str(), 0x102);
      Put(dir, "a", "alpha");  // a creation: the close would clear its mark
      Put(dir, "b", std::string(20000, 'b'), 30000);
      const int other = Platform::OpenFile(path.c_str(), Platform::OpenMode::ReadWrite);
      if (!Platform::ResizeFile(other, left)) return 4;
      Platform::CloseFile(other);
      dir.Close();
      return 0;
    });
    EXPECT_EQ(rc, 0) << "cut to " << left;
    uint64_t length = 1;
    const int fd = Platform::OpenFile(path_.c_str(), Platform::OpenMode::ReadOnly);
    Platform::FileLength(fd, length);
    Platform::CloseFile(fd);
    EXPECT_EQ(length, left) << "the close wrote into the cut file";
  }
}

// A power cut during a creation can leave the new component's header torn
// (one page of it zeros) at the recorded end, with the writer's zeros ahead
// after it. The next writable open cuts it, so the file ends where the last
// whole component does and a walk over the headers by their sizes reaches
// the end. A read-only open reads the study up to the recorded end and
// changes nothing.
TEST_F(ComponentDirectoryTest, TornCreationHeaderAtTheRecordedEndIsCut) {
  for (const bool firstPageKept : {true, false}) {
    std::remove(path_.c_str());
    uint64_t end = 0;
    {
      ComponentDirectory dir;
      dir.Open(path_.c_str(), 0x102);
      Put(dir, "a", "alpha");
      PadToPage(*this, dir, 100);  // the next header crosses a page 100 bytes in
      end = dir.FileReference()->Length();
    }
    std::vector<uint8_t> bytes = ReadFileBytes(path_);
    const SComponentHeader created(end + 284, 64, 2, "c");
    bytes.resize(end + 64 * 1024, 0);  // the zeros written ahead
    if (firstPageKept)
      std::memcpy(&bytes[end], created.bytes, 100);
    else
      std::memcpy(&bytes[end + 100], created.bytes + 100, 184);
    SHeader h;
    std::memcpy(h.bytes, bytes.data(), StudyFileLayout::FILE_HEADER_SIZE);
    h.FileSize(end);          // the recorded end the creation did not move yet
    h.SetComp1(end, -1);      // the creation mark before it
    h.SetCRC();
    std::memcpy(bytes.data(), h.bytes, StudyFileLayout::FILE_HEADER_SIZE);
    WriteFileBytes(path_, bytes);
    {
      ComponentDirectory dir;
      dir.Open(path_.c_str(), 0);
    }
    EXPECT_TRUE(ReadFileBytes(path_) == bytes) << "a read-only open changed the file";
    {
      ComponentDirectory dir;
      dir.Open(path_.c_str(), 2);
      Put(dir, "d", "delta");
    }
    EXPECT_EQ(StudyFileChecker(path_).WithDataCrc().WithWalk().Problems(), "") << firstPageKept;
    EXPECT_EQ(Live(), (Contents{{"a", "alpha"}, {"pad", ""}, {"d", "delta"}}));
  }
}

// Damage that would hide or cut off committed components, on a file at rest
// and on one a stopped writer left (a creation mark, zeros written ahead of
// its recorded end). A read-only open refuses the file and leaves it as it
// was, byte for byte (the facade opens a stopped writer's file read-write,
// so there the directory is opened read-only itself); a writable one
// repairs it with every intact component kept, nothing overlapping, a walk
// over the headers by their sizes passing every one, and the file grown by
// no more than a rebuilt directory; a component the damage took is named
// in the log (by its name, or where the name did not survive, its id).
// The rows come in four groups (fields and forged sizes, flipped size bits,
// cuts inside the last header, entry ids past the end), each a test of its
// own per kind of file.
class DamagedFileTest : public ComponentDirectoryTest, public ::testing::WithParamInterface<std::tuple<bool, int>> {};

TEST_P(DamagedFileTest, RefusedReadOnlyAndRepairedWritable) {
  const bool stopped = std::get<0>(GetParam());
  const int group = std::get<1>(GetParam());
  struct Layout {
    uint64_t directory, first, middle, last, end;  // end: where the study ends
  };
  struct Damage {
    std::string name;
    std::function<void(std::vector<uint8_t>&, const Layout&)> apply;
    const char* lost;  // the component the damage takes (named in the log), or null
    int group = 0;
  };
  auto put32 = [](std::vector<uint8_t>& b, uint64_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  auto changeHeader = [](std::vector<uint8_t>& b, const std::function<void(SHeader&)>& change) {
    SHeader h;
    std::memcpy(h.bytes, b.data(), StudyFileLayout::FILE_HEADER_SIZE);
    change(h);
    h.SetCRC();
    std::memcpy(b.data(), h.bytes, StudyFileLayout::FILE_HEADER_SIZE);
  };
  // A change to the component header at `id` with its CRC renewed: a
  // consistent lie no checksum shows.
  auto forge = [](std::vector<uint8_t>& b, uint64_t id, const std::function<void(SComponentHeader&)>& change) {
    SComponentHeader h;
    std::memcpy(h.bytes, &b[id - 284], 284);
    change(h);
    h.RenewCRC();
    std::memcpy(&b[id - 284], h.bytes, 284);
  };
  auto setSize = [forge](std::vector<uint8_t>& b, uint64_t id, uint64_t size) {
    forge(b, id, [size](SComponentHeader& h) { h.AllocatedSize(static_cast<int32_t>(size)); });
  };
  auto flipSizeBit = [](std::vector<uint8_t>& b, uint64_t id) { b[id - 284 + 16 + 1] ^= 0x20; };  // bit 13: 4096 -> 12288
  auto growBy4096 = [forge](std::vector<uint8_t>& b, uint64_t id) {
    forge(b, id, [](SComponentHeader& h) { h.AllocatedSize(h.AllocatedSize() + 4096); });
  };
  const uint64_t entry = 20;
  std::vector<Damage> damages = {
      {"last entry's id below the first component",
       [&](std::vector<uint8_t>& b, const Layout& l) { put32(b, l.directory + 2 * entry + 8, 100); }, nullptr},
      {"last entry's id far past the mark",
       [&](std::vector<uint8_t>& b, const Layout& l) { b[l.directory + 2 * entry + 19] = 0x40; }, nullptr},
      {"last entry's id inside a component's data",
       [&](std::vector<uint8_t>& b, const Layout& l) { put32(b, l.directory + 2 * entry + 8, static_cast<uint32_t>(l.last + 8)); },
       nullptr},
      {"lying end and damaged directory header",
       [&](std::vector<uint8_t>& b, const Layout& l) {
         // The zeros a writer leaves ahead, an end recorded inside the data
         // of the last but one component, and a directory header that
         // cannot vouch for it.
         b.resize(std::max<size_t>(b.size(), l.end + 65536), 0);
         changeHeader(b, [&](SHeader& h) { h.FileSize(l.middle + 100); });
         b[l.directory - 284 + 40] ^= 0x5A;
       },
       nullptr},
      {"entry naming another live component",
       [&](std::vector<uint8_t>& b, const Layout& l) {
         std::memcpy(&b[l.directory + entry + 8], &b[l.directory + 8], 4);  // "middle" names "first"'s id
       },
       nullptr},
      {"unknown state word", [&](std::vector<uint8_t>& b, const Layout&) { put32(b, 326, 7); }, nullptr},
      // A damaged allocated size: a walk by it would land inside a neighbour
      // and pass over what follows.
      {"first size, one bit flipped", [&](std::vector<uint8_t>& b, const Layout& l) { flipSizeBit(b, l.first); }, nullptr},
      {"middle size, one bit flipped", [&](std::vector<uint8_t>& b, const Layout& l) { flipSizeBit(b, l.middle); }, nullptr},
      {"last size, one bit flipped", [&](std::vector<uint8_t>& b, const Layout& l) { flipSizeBit(b, l.last); }, nullptr},
      {"first size 4096 more, CRC renewed", [&](std::vector<uint8_t>& b, const Layout& l) { growBy4096(b, l.first); }, nullptr},
      {"middle size 4096 more, CRC renewed", [&](std::vector<uint8_t>& b, const Layout& l) { growBy4096(b, l.middle); }, nullptr},
      {"last size 4096 more, CRC renewed", [&](std::vector<uint8_t>& b, const Layout& l) { growBy4096(b, l.last); }, nullptr},
      // A forged size that swallows neighbours: the headers inside the claim
      // (and the size the entry committed) win over it.
      {"first size renewed to the end", [&](std::vector<uint8_t>& b, const Layout& l) { setSize(b, l.first, l.end - l.first); },
       nullptr},
      {"middle size renewed to the end",
       [&](std::vector<uint8_t>& b, const Layout& l) { setSize(b, l.middle, l.end - l.middle); }, nullptr},
      {"first size renewed to the last header",
       [&](std::vector<uint8_t>& b, const Layout& l) { setSize(b, l.first, l.last - 284 - l.first); }, nullptr},
      {"first size renewed to the end, directory header damaged",
       [&](std::vector<uint8_t>& b, const Layout& l) {
         setSize(b, l.first, l.end - l.first);
         b[l.directory - 284 + 40] ^= 0x5A;
       },
       nullptr},
      // Header and entry forged alike: the open compares the claim with the
      // header after it.
      {"middle size and entry 4096 more",
       [&](std::vector<uint8_t>& b, const Layout& l) {
         growBy4096(b, l.middle);
         put32(b, l.directory + entry + 12, 8192);
       },
       nullptr},
      {"first size and entry renewed to the end",
       [&](std::vector<uint8_t>& b, const Layout& l) {
         setSize(b, l.first, l.end - l.first);
         put32(b, l.directory + 12, static_cast<uint32_t>(l.end - l.first));
       },
       nullptr},
      // A stale checksum over a size with one bit flipped, and bytes in the
      // unused data area that make a sound (retired) header of their own id.
      {"middle size, one bit flipped, a header in its unused data",
       [&](std::vector<uint8_t>& b, const Layout& l) {
         flipSizeBit(b, l.middle);
         const uint64_t at = l.middle + 1000;
         SComponentHeader ghost(at + 284, 100, 2, "ghost.xml");
         ghost.Attribute(1);
         std::memcpy(&b[at], ghost.bytes, 284);
       },
       nullptr},
      // An entry whose damaged id names a creation past the creation mark
      // (whose own entry never arrived): not a rename.
      {"middle entry's id naming a creation never committed",
       [&](std::vector<uint8_t>& b, const Layout& l) {
         const SComponentHeader made(l.end + 284, 4096, 2, "made.xml");
         b.resize(std::max<size_t>(b.size(), l.end + 284 + 4096), 0);
         std::memcpy(&b[l.end], made.bytes, 284);
         changeHeader(b, [&](SHeader& h) {
           h.SetComp1(l.end, -1);
           if (h.FileSize()) h.FileSize(l.end + 284 + 4096);
         });
         put32(b, l.directory + entry + 8, static_cast<uint32_t>(l.end + 284));
       },
       nullptr},
      // A whole last component whose header and entry claim alike far more
      // than the file holds: its claim is not restored by growing the file.
      {"last size and entry 0x7FFFFF00, CRC renewed",
       [&](std::vector<uint8_t>& b, const Layout& l) {
         setSize(b, l.last, 0x7FFFFF00);
         put32(b, l.directory + 2 * entry + 12, 0x7FFFFF00);
       },
       nullptr},
      {"file cut inside the last header, its size damaged",
       [&](std::vector<uint8_t>& b, const Layout& l) {
         put32(b, l.last - 284 + 16, 0x7FFFFF00);
         b.resize(l.last - 284 + 100);
       },
       "last.xml"},
      // Fields the open compares with the entry: a header that says deleted
      // under a live entry, a used size its data area cannot hold.
      {"middle header says deleted, CRC renewed",
       [&](std::vector<uint8_t>& b, const Layout& l) { forge(b, l.middle, [](SComponentHeader& h) { h.Attribute(1); }); },
       "middle.xml"},
      {"middle used size past its allocation, CRC renewed",
       [&](std::vector<uint8_t>& b, const Layout& l) { forge(b, l.middle, [](SComponentHeader& h) { h.UsedSize(5000); }); },
       "middle.xml"},
  };
  const std::pair<const char*, uint64_t Layout::*> components[] = {
      {"first", &Layout::first}, {"middle", &Layout::middle}, {"last", &Layout::last}};
  for (const auto& c : components)
    for (int bit = 16; bit <= 22; ++bit)
      damages.push_back({std::string(c.first) + " size bit " + std::to_string(bit) + " flipped, CRC renewed",
                         [&, c, bit](std::vector<uint8_t>& b, const Layout& l) {
                           forge(b, l.*c.second, [bit](SComponentHeader& h) { h.AllocatedSize(h.AllocatedSize() ^ (1 << bit)); });
                         },
                         nullptr, 1});
  for (uint64_t kept = 1; kept < 284; ++kept)
    damages.push_back({"file cut " + std::to_string(kept) + " bytes into the last header",
                       [kept](std::vector<uint8_t>& b, const Layout& l) { b.resize(l.last - 284 + kept); }, "last.xml", 2});
  for (uint32_t past = 1; past <= 132; ++past)
    damages.push_back({"middle entry's id " + std::to_string(past) + " past the end",
                       [&, past](std::vector<uint8_t>& b, const Layout& l) {
                         put32(b, l.directory + entry + 8, static_cast<uint32_t>(l.end + past));
                       },
                       nullptr, 3});

  const Contents committed{{"first.xml", "alpha"}, {"middle.xml", "beta"}, {"last.xml", "gamma"}};
  Layout l;
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0x102);
    l.first = Put(dir, "first.xml", "alpha", 4096)->Id();
    l.middle = Put(dir, "middle.xml", "beta", 4096)->Id();
    l.last = Put(dir, "last.xml", "gamma", 4096)->Id();
    l.directory = dir.Header().DirOffset();
    l.end = dir.FileReference()->Length();
  }
  const std::vector<uint8_t> pristine = ReadFileBytes(path_);
  {
    for (const Damage& damage : damages) {
      if (damage.group != group) continue;
      const std::string row = (stopped ? "stopped writer, " : "at rest, ") + damage.name;
      std::vector<uint8_t> bytes = pristine;
      if (stopped) {
        bytes.resize(l.end + 65536, 0);
        changeHeader(bytes, [&](SHeader& h) {
          h.SetComp1(l.end, -1);
          h.FileSize(l.end);
        });
      }
      damage.apply(bytes, l);
      WriteFileBytes(path_, bytes);
      {
        ComponentDirectory dir;
        EXPECT_ANY_THROW(dir.Open(path_.c_str(), 0)) << row;
      }
      if (!stopped) {
        VqkFF file;
        EXPECT_THROW(file.Open(path_.c_str(), 0), BadFile) << row;
      }
      EXPECT_TRUE(ReadFileBytes(path_) == bytes) << row << ": a read-only open changed the file";
      log_.Clear();
      {
        VqkFF file;
        if (stopped) {
          try {
            file.Open(path_.c_str(), 0);
          } catch (const BadFile&) {
            EXPECT_NO_THROW(file.Open(path_.c_str(), 2)) << row;
          }
        } else {
          EXPECT_NO_THROW(file.Open(path_.c_str(), 2)) << row;
        }
      }
      // Grown by no more than a directory the rebuild placed at the end.
      uint64_t length = 0;
      {
        const int fd = Platform::OpenFile(path_.c_str(), Platform::OpenMode::ReadOnly);
        Platform::FileLength(fd, length);
        Platform::CloseFile(fd);
      }
      const std::vector<uint8_t> damaged = bytes;
      const uint64_t damagedEnd = std::max<uint64_t>(l.end, std::min<uint64_t>(damaged.size(), [&] {
        SHeader h;
        std::memcpy(h.bytes, damaged.data(), StudyFileLayout::FILE_HEADER_SIZE);
        return h.FileSize() ? h.FileSize() : damaged.size();
      }()));
      ASSERT_LE(length, damagedEnd + 284 + (1u << 20)) << row << ": the file grew to a forged end";
      bytes = ReadFileBytes(path_);
      SHeader after;
      std::memcpy(after.bytes, bytes.data(), StudyFileLayout::FILE_HEADER_SIZE);
      EXPECT_LE(length, damagedEnd + 284 + after.DirCompSize()) << row << ": the file grew past its claims";
      EXPECT_EQ(StudyFileChecker(path_).WithDataCrc().WithWalk().Problems(), "") << row;
      Contents kept = committed;
      if (damage.lost) {
        kept.erase(damage.lost);
        const uint64_t id = std::string(damage.lost) == "last.xml" ? l.last : l.middle;
        EXPECT_TRUE(log_.Contains(damage.lost) || log_.Contains(std::to_string(id)))
            << row << ": the lost component is not named\n"
            << log_.Text();
      }
      EXPECT_EQ(Live(), kept) << row << "\n" << log_.Text();
      if (HasFailure()) return;
    }
  }
}

// A transaction of three creations (one flush at its commit) cut by power at
// 512-byte sectors, at each flush, keeping a seeded choice of the unflushed
// sectors: the first directory's header (bytes 330-613) crosses a sector, and
// its used size and checksums change at every creation. Each image opened
// read-only shows the study as acknowledged or asks for a writable open (a
// viewer's open then repairs it), never refuses it as damaged; opened
// writable, it holds the acknowledged commits, of the transaction in flight
// each creation whole or absent, and nothing torn.
TEST_F(ComponentDirectoryTest, ThreeCreationsInOneTransactionCutBySectors) {
  if (!Platform::DurabilitySeam::Available()) GTEST_SKIP() << "build without the durability seam";
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0x102);
    Put(dir, "base", "base");
  }
  const std::vector<uint8_t> prepared = ReadFileBytes(path_);
  const std::string journal = tmp_ / "acknowledged";
  const std::string path = path_;
  const Contents before{{"base", "base"}};
  Contents all = before;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 3; ++i) all["r" + std::to_string(round) + "c" + std::to_string(i)] = "made " + std::to_string(i);
  auto writer = [&]() {
    VqkFF file;
    file.Open(path.c_str(), 2);
    const int out = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    for (int round = 0; round < 2; ++round) {
      TransactionGuard guard(file, 1);
      for (int i = 0; i < 3; ++i) {
        VqkComponentPtr c = file.CreateComponent(("r" + std::to_string(round) + "c" + std::to_string(i)).c_str(), 2, 64, false);
        guard.Add(c);
        const std::string text = "made " + std::to_string(i);
        c->Write(text.data(), static_cast<long>(text.size()));
        c->UsedSize(static_cast<long>(text.size()));
      }
      guard.Commit();
      if (::write(out, "+", 1) != 1) return 4;
    }
    return 0;
  };
  auto expected = [&](size_t acknowledged) {
    Contents c = before;
    for (size_t round = 0; round < acknowledged; ++round)
      for (int i = 0; i < 3; ++i) c["r" + std::to_string(round) + "c" + std::to_string(i)] = "made " + std::to_string(i);
    return c;
  };
  const unsigned seeds = *TestSupport::SanitizerName() ? 3 : 24;
  for (unsigned seed = 0; seed < seeds && !HasFailure(); ++seed) {
    int n = 1;
    for (; n <= 40 && !HasFailure(); ++n) {
      WriteFileBytes(path_, prepared);
      std::remove(journal.c_str());
      const int rc = InChild([&] {
        Platform::DurabilitySeam::SetPowerLossMode(true);
        Platform::DurabilitySeam::SetPowerCutBlockSize(512);
        Platform::DurabilitySeam::SetPowerCutSeed(seed ? seed * 1000 + static_cast<unsigned>(n) : 0);
        Platform::DurabilitySeam::StopAt("Platform::SyncFileData.before", n);
        try {
          return writer();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "writer: %s\n", e.what());
          return 5;
        }
      });
      if (rc == 0) break;
      ASSERT_EQ(rc, 137) << "seed " << seed << ", cut at flush " << n;
      const size_t acknowledged = TestSupport::ReadFile(journal).size();
      const std::string when = "seed " + std::to_string(seed) + ", cut at flush " + std::to_string(n) + " after " +
                               std::to_string(acknowledged) + " commits";
      const std::vector<uint8_t> image = ReadFileBytes(path_);
      {
        ComponentDirectory dir;
        try {
          dir.Open(path_.c_str(), 0);
          std::vector<ACE_CString> names;
          const size_t live = dir.List(names, 2, 0);
          EXPECT_TRUE(live >= expected(acknowledged).size() && live <= expected(acknowledged + 1).size())
              << when << ": read-only open lists " << live;
        } catch (const FilePermissionError&) {
          // asks for a writable open
        } catch (const std::exception& e) {
          ADD_FAILURE() << when << ": read-only open refused: " << e.what();
        }
      }
      EXPECT_TRUE(ReadFileBytes(path_) == image) << when << ": a read-only open changed the file";
      log_.Clear();
      {
        ComponentDirectory dir;
        EXPECT_NO_THROW(dir.Open(path_.c_str(), 2)) << when;
      }
      EXPECT_EQ(Problems(), "") << when;
      // Every acknowledged creation, and of the transaction in flight each
      // creation whole (its own bytes) or absent: none with zeros for its
      // bytes, none listed and unopenable.
      const Contents live = Live();
      const Contents must = expected(acknowledged), may = expected(acknowledged + 1);
      bool sound = true;
      for (const auto& c : must) sound = sound && live.count(c.first) && live.at(c.first) == c.second;
      for (const auto& c : live) sound = sound && may.count(c.first) && may.at(c.first) == c.second;
      EXPECT_TRUE(sound) << when << ": " << live.size() << " live\n" << log_.Text();
    }
    EXPECT_LE(n, 40) << "seed " << seed << ": the writer never completed";
  }
}

// A rebuild (here of a damaged directory) after a writer stopped before the
// flush of its creations logs what it keeps live; a creation past the
// creation mark whose bytes never arrived (zeros under the checksum of what
// it declares), or whose header still carries the mark of an unflushed
// creation, is rolled back and named, not kept live.
TEST_F(ComponentDirectoryTest, RebuildLogsWhatItKeepsAndRollsBackCreationsNeverFlushedWhole) {
  uint64_t end = 0, directory = 0;
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0x102);
    Put(dir, "a", "alpha");
    end = dir.FileReference()->Length();
    directory = dir.Header().DirOffset();
  }
  std::vector<uint8_t> bytes = ReadFileBytes(path_);
  // Two creations after the mark: "zeros" declares "hello" over zeros,
  // "unsettled" still has the unflushed creation's checksum.
  SComponentHeader zeros(end + 284, 64, 2, "zeros");
  zeros.UsedSize(5);
  zeros.SetComponentCRC(Calpeno::crc32("hello", 5));
  zeros.RenewCRC();
  SComponentHeader unsettled(end + 2 * 284 + 64, 64, 2, "unsettled");
  unsettled.SetComponentCRC(0xFFFFFFFFu);
  unsettled.RenewCRC();
  bytes.resize(end + 2 * (284 + 64), 0);
  std::memcpy(&bytes[end], zeros.bytes, 284);
  std::memcpy(&bytes[end + 284 + 64], unsettled.bytes, 284);
  SHeader h;
  std::memcpy(h.bytes, bytes.data(), StudyFileLayout::FILE_HEADER_SIZE);
  h.SetComp1(end, -1);
  h.SetCRC();
  std::memcpy(bytes.data(), h.bytes, StudyFileLayout::FILE_HEADER_SIZE);
  bytes[directory - 284 + 60] ^= 0x5A;  // the directory's name: damaged, rebuilt
  WriteFileBytes(path_, bytes);
  log_.Clear();
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 2);
  }
  EXPECT_EQ(Problems(), "");
  EXPECT_EQ(Live(), (Contents{{"a", "alpha"}})) << log_.Text();
  EXPECT_TRUE(log_.Contains("zeros") && log_.Contains("unsettled")) << log_.Text();
  EXPECT_TRUE(log_.Contains("component a (type 2)")) << log_.Text();
}

std::string DamagedFileRows(const ::testing::TestParamInfo<std::tuple<bool, int>>& tested) {
  static const char* const kGroups[] = {"FieldsAndForgedSizes", "SizeBits", "CutsInTheLastHeader",
                                        "EntryIdsPastTheEnd"};
  return std::string(std::get<0>(tested.param) ? "StoppedWriter" : "AtRest") + kGroups[std::get<1>(tested.param)];
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedFileTest, ::testing::Combine(::testing::Bool(), ::testing::Range(0, 4)),
                         DamagedFileRows);

// A writer appending and creating through commits of each kind, cut by
// power at each of its flushes in turn (everything, or a seeded choice of
// blocks, that no flush covered is lost): the journal of acknowledged
// commits says what must be there. Nothing acknowledged is lost, nothing is
// torn (every data checksum holds) and nothing deleted comes back; the
// commit in flight is whole or absent. Twice: with every header inside one
// page, and with the headers of "a", "b" and the directory each crossing a
// page boundary between the used size and the checksums (a cut that keeps
// one page of such a header and not the other must find its write record).
// And a third time with those headers crossing a 512-byte sector boundary
// inside one page, cut by sectors (a disk may keep one sector of a page and
// not the next): a commit that declares data announces such a header too.
class PowerCutTest : public ComponentDirectoryTest, public ::testing::WithParamInterface<int> {};

TEST_P(PowerCutTest, BetweenFlushesLoseNothingCommitted) {
  if (!Platform::DurabilitySeam::Available()) GTEST_SKIP() << "build without the durability seam";
  const bool across = GetParam() != 0;
  const bool sectors = GetParam() == 2;
  const long before = sectors ? 712 : 200;  // header bytes 152-283 on both sides of a page, or of a sector
  // "a" holds more than a disk block before its appends, so that they lie in
  // other blocks than its header.
  const std::string aFirst = std::string(6000, 'x') + "a:";
  Contents base;
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0x102);
    if (across) {
      // A rebuild places the new directory after "pad", 200 bytes before a page.
      PadToPage(*this, dir, before);
      dir.Header().State(2);
      dir.SyncHeader();
      dir.Close();
      dir.Open(path_.c_str(), 2);
      const uint64_t directory = dir.Header().DirOffset() - 284;
      EXPECT_EQ(directory % Platform::PageSize(), Platform::PageSize() - before);
      dir.Close();
      dir.Open(path_.c_str(), 2);
      PadToPage(*this, dir, before, "pad2");
      base["pad"] = "";
      base["pad2"] = "";
    }
    // Five pages less one header: "b" starts as far before a page as "a".
    Put(dir, "a", aFirst, across ? static_cast<long>(5 * Platform::PageSize() - 284) : 16384);
    const VqkComponentPtr b = Put(dir, "b", std::string(6000, 'y') + "b:", 16384);
    if (across) {
      EXPECT_EQ((b->Id() - 284) % Platform::PageSize(), Platform::PageSize() - before);
    }
    Put(dir, "old", "old", 64);
  }
  base["a"] = aFirst;
  base["b"] = std::string(6000, 'y') + "b:";
  base["old"] = "old";
  const std::vector<uint8_t> prepared = ReadFileBytes(path_);
  const std::string journal = tmp_ / "acknowledged";
  const std::string path = path_;
  // The commits in order, and the contents after the first k of them.
  const std::vector<std::string> steps = {"append a 1",  "create c0", "append b 2", "delete old",
                                          "append a 3",  "create c1", "append b 4", "append a 5"};
  auto after = [&](size_t k) {
    Contents c = base;
    for (size_t i = 0; i < k; ++i) {
      const std::vector<std::string> w = Words(steps[i]);
      if (w[0] == "append") c[w[1]] += w[2];
      if (w[0] == "create") c[w[1]] = "made " + w[1];
      if (w[0] == "delete") c.erase(w[1]);
    }
    return c;
  };
  auto writer = [&]() {
    ComponentDirectory dir;
    dir.Open(path.c_str(), 2);
    const int out = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    auto open = [&](const std::string& name) {
      SDirInfo e;
      dir.Find(e, name.c_str(), 2, 0);
      return VqkComponentPtr(new VqkComponent(dir.FileReference(), e.id(), -1, true));
    };
    for (const std::string& step : steps) {
      const std::vector<std::string> w = Words(step);
      if (w[0] == "append" && w[1] == "a") {  // written, then declared by UsedSize(n) and the commit
        VqkComponentPtr a = open("a");
        TransactionGuard guard(a, 1);
        a->SeekAbsolute(a->UsedSize());
        a->Write(w[2].data(), static_cast<long>(w[2].size()));
        a->UsedSize(a->UsedSize() + static_cast<long>(w[2].size()));
        guard.Commit();
      } else if (w[0] == "append") {  // through Sync(n)
        VqkComponentPtr b = open("b");
        TransactionGuard guard(b, 1);
        const long used = b->UsedSize();
        b->SeekAbsolute(used);
        b->Write(w[2].data(), static_cast<long>(w[2].size()));
        b->Sync(used + static_cast<long>(w[2].size()));
        guard.Commit();
      } else if (w[0] == "create") {
        TransactionGuard guard(open("a"), 1);
        VqkComponentPtr c = dir.Create(w[1].c_str(), 2, 64, false);
        guard.Add(c);
        const std::string text = "made " + w[1];
        std::memcpy(c->MappedRegion(), text.data(), text.size());
        c->Sync(static_cast<long>(text.size()));
        guard.Commit();
      } else {
        dir.DeleteComponent(w[1].c_str(), 2);
      }
      if (::write(out, "+", 1) != 1) return 4;
    }
    return 0;
  };
  // Seed 0 loses every unflushed block; the others keep a different choice
  // of them at each flush. Under a sanitizer each child starts slowly, so
  // fewer seeds keep the test inside its time.
  const unsigned seeds = *TestSupport::SanitizerName() ? 2 : 8;
  for (unsigned seed = 0; seed < seeds; ++seed) {
    int n = 1;
    for (; n <= 300 && !HasFailure(); ++n) {
      WriteFileBytes(path_, prepared);
      std::remove(journal.c_str());
      const int rc = InChild([&] {
        Platform::DurabilitySeam::SetPowerLossMode(true);
        if (sectors) Platform::DurabilitySeam::SetPowerCutBlockSize(512);
        Platform::DurabilitySeam::SetPowerCutSeed(seed ? seed * 1000 + static_cast<unsigned>(n) : 0);
        Platform::DurabilitySeam::StopAt("Platform::SyncFileData.before", n);
        try {
          return writer();
        } catch (const std::exception& e) {
          std::fprintf(stderr, "writer: %s\n", e.what());
          return 5;
        }
      });
      if (rc == 0) break;
      ASSERT_EQ(rc, 137) << "seed " << seed << ", cut at flush " << n;
      const size_t acknowledged = TestSupport::ReadFile(journal).size();
      {
        ComponentDirectory dir;
        dir.Open(path_.c_str(), 2);
      }
      const std::string when = "seed " + std::to_string(seed) + ", cut at flush " + std::to_string(n) + " after " +
                               std::to_string(acknowledged) + " commits";
      EXPECT_EQ(Problems(), "") << when;
      const Contents live = Live();
      const bool whole = live == after(acknowledged) ||
                         (acknowledged < steps.size() &&
                          (live == after(acknowledged + 1) ||
                           // a creation commits the empty component before its contents
                           (Words(steps[acknowledged])[0] == "create" && [&] {
                             Contents empty = after(acknowledged);
                             empty[Words(steps[acknowledged])[1]] = "";
                             return live == empty;
                           }())));
      EXPECT_TRUE(whole) << when << ": " << live.size() << " live";
    }
    EXPECT_GT(n, static_cast<int>(steps.size())) << "seed " << seed;
    EXPECT_LE(n, 300) << "seed " << seed << ": the writer never completed";
  }
}

INSTANTIATE_TEST_SUITE_P(Headers, PowerCutTest, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& tested) {
                           return tested.param == 2   ? std::string("AcrossSectors")
                                  : tested.param == 1 ? std::string("AcrossPages")
                                                      : std::string("InOnePage");
                         });

INSTANTIATE_TEST_SUITE_P(KillAndPowerLoss, ComponentDirectoryCrashTest, ::testing::Values(kKill, kPowerLoss, kPowerCut),
                         [](const ::testing::TestParamInfo<int>& tested) {
                           return tested.param == kKill ? std::string("Kill")
                                  : tested.param == kPowerLoss ? std::string("PowerLoss")
                                                               : std::string("PowerCut");
                         });

}  // namespace
