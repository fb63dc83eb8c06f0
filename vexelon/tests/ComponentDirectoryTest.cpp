// The component directory: a fresh file as an outside reader sees it, the
// structural operations, repairs on open, and crash safety: every durable
// step of each operation is a point where a child process is stopped (as by
// kill -9, and in the power-loss mode that drops what was not flushed), after
// which a writable open must leave a file that an independent checker finds
// consistent, holding either the old or the new state.
#include "vexelon/VqkFF/ComponentDirectory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "StudyFileChecker.h"
#include "StudyFileTestSupport.h"
#include "platform/DurabilitySeam.h"
#include "platform/FileAccess.h"
#include "platform/testing/LogCapture.h"
#include "vexelon/VqkFF/StudyFileErrors.h"

using namespace StudyFileTest;

namespace {

// Maps a component name to its text. The type is not part of the key, so tests that compare
// contents use different names for their live components.
typedef std::map<std::string, std::string> Contents;

// Members are public because the crash cases prepare their files through a reference to the
// fixture, from lambdas outside the class.
class ComponentDirectoryTest : public ::testing::Test {
 public:
  void SetUp() override { path_ = (tmp_ / "1.2.3.vqk"); }

  // Creates a live component holding `text`.
  VqkComponentPtr Put(ComponentDirectory& dir, const char* name, const std::string& text, long size = 64,
                      int type = 2) {
    // Creation is not allowed to reuse an existing component, so a live one with the same name and
    // type makes this throw. The text must fit in size, as the copy below does not check it.
    VqkComponentPtr c = dir.Create(name, type, size, false);
    std::memcpy(c->MappedRegion(), text.data(), text.size());
    // Sync also records how many bytes are in use; until then the component counts as empty
    // whatever its region holds.
    c->Sync(static_cast<long>(text.size()));
    return c;
  }
  Contents Live() { return StudyFileChecker(path_).LiveContents(); }
  std::string Problems() { return StudyFileChecker(path_).Problems(); }
  // Sets the file state word through the file itself.
  void SetStateWord(int32_t state) {
    const int fd = Platform::OpenFile(path_.c_str(), 2);
    uint8_t bytes[4];
    // Written byte by byte, lowest first, so the stored order does not depend on the machine.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(state >> (8 * i));
    // The state word lies at 326, past the 276 bytes covered by the file header's CRC, so changing
    // it leaves that CRC valid.
    Platform::WriteAt(fd, bytes, 4, 326);
    Platform::CloseFile(fd);
  }

  // Members are destroyed in reverse order, so log capture is still active while the temporary
  // folder goes away.
  TestSupport::LogCapture log_;
  TempFolder tmp_;
  std::string path_;
};

TEST_F(ComponentDirectoryTest, FreshFileAsAnOutsideReaderSeesIt) {
  {
    // The inner scope destroys the directory object before the script reads the file.
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0x102);
  }
  ASSERT_FALSE(Python().empty());
  // zlib.crc32 inverts its start value and its result. Passing 0xFFFFFFFF and inverting again
  // yields a CRC that starts from zero and has no final inversion. The directory offset is stored
  // in two separate halves, the high word at 216 and the low one at 268.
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
  // The file header takes 330 bytes and the component header 284, so the directory's data starts
  // at 614. Adding 102400 bytes for 5120 entries of 20 bytes gives the file length of 103014.
  EXPECT_EQ(RunPython(tmp_, script, {path_}),
            "103014 b'QRNK1.4\\x00' b'1.2.3.vqk' 614 2 102400 True b'\\x00\\x00' 0\n"
            "b'QRNK1.4\\x00' 0x49494949 614 102400 0 b'Directory' 0 0 True\n");
  EXPECT_EQ(Problems(), "");
}

TEST_F(ComponentDirectoryTest, OpenModes) {
  ComponentDirectory dir;
  EXPECT_THROW(dir.Open(path_.c_str(), 0), OSError);  // missing
  // Leaves an empty file behind. Opening it needs the headers to be written first, which is why
  // read-only is refused and the writable open succeeds.
  Platform::CloseFile(Platform::OpenFile(path_.c_str(), 0x102));
  EXPECT_THROW(dir.Open(path_.c_str(), 0), FilePermissionError);  // new file, read-only
  dir.Open(path_.c_str(), 2, 250);
  // 250 entries of 20 bytes.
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
  // With the last argument true, the existing component is returned with its five bytes intact
  // instead of an error.
  EXPECT_EQ(dir.Create("a", 2, 10, true)->UsedSize(), 5);
  SDirInfo entry;
  EXPECT_EQ(dir.Find(entry, "A", 2, 0), -1);  // the hash is case-sensitive
  // Find returns 0 when it finds a match and -1 when not; the 0 is not a position. A type of -1
  // matches any type. For the attribute, 0 selects live entries and -1 accepts deleted ones as
  // well.
  EXPECT_EQ(dir.Find(entry, "a", -1, 0), 0);
  EXPECT_EQ(dir.Find(entry, "a", 1, -1), -1);
  EXPECT_EQ(dir.DeleteComponent("a", 2), 0);
  EXPECT_EQ(dir.DeleteComponent("a", 2), -1);
  EXPECT_EQ(dir.Find(entry, "a", 2, 0), -1);
  Put(dir, "a", "again");  // a deleted component does not count as existing
  std::vector<uint64_t> ids;
  // The deleted a keeps its entry, so asking for any attribute gives three while live entries
  // alone give two.
  EXPECT_EQ(dir.List(ids, -1, -1), 3u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  std::vector<ACE_CString> names;
  dir.List(names, -1, 0);
  ASSERT_EQ(names.size(), 2u);
  // Names come in directory order. The new a follows b, so it was appended and did not take over
  // the slot of the deleted one.
  EXPECT_STREQ(names[0].c_str(), "b");
  EXPECT_STREQ(names[1].c_str(), "a");
  dir.Close();
  EXPECT_EQ(Problems(), "");
  EXPECT_EQ(Live(), (Contents{{"a", "again"}, {"b", "beta"}}));
}

// Fills the directory up to `entries` with copies of a deleted entry.
void FillDirectory(ComponentDirectory& dir, long entries) {
  // The copied entry has to be a deleted one: copies of a live entry would make the directory name
  // the same component many times.
  VqkComponentPtr gone = dir.Create("gone", 2, 0, false);
  dir.DeleteComponent("gone", 2);
  VqkComponent directory(dir.FileReference(), dir.Header().DirOffset(), -1, true);
  directory.inTransaction(true);
  const uint8_t* first = directory.MappedRegion();
  const long used = directory.UsedSize();
  // Entries take 20 bytes, so used / 20 is the first free slot and used - 20 the start of the last
  // entry, the one being copied. With 5120 entries the used size becomes 102400, exactly the
  // default capacity.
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
  // The directory moves to a new place when it grows, and the old copy stays in the file marked as
  // deleted.
  EXPECT_EQ(VqkComponent(dir.FileReference(), oldDirectory, -1, true).Attribute(), 1);
  SDirInfo entry;
  EXPECT_EQ(dir.Find(entry, "one-more", 2, 0), 0);
  dir.Close();
  EXPECT_EQ(Problems(), "");
}

TEST_F(ComponentDirectoryTest, RebuildKeepsTheLaterOfTwoLiveCopies) {
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0x102);
    Put(dir, "a", "first", 64);
    // A second live copy the directory does not know, after a gap of zeros
    // left by an interrupted creation.
    dir.FileReference()->AllocSpace(5000);
    // Building the component directly, not through dir.Create, puts it in the file without a
    // directory entry.
    VqkComponent later(dir.FileReference(), "a", 2, 128);
    later.inTransaction(true);
    std::memcpy(later.MappedRegion(), "second", 6);
    later.Sync(6);
  }
  // State 2 makes the next writable open rebuild the directory from the components found in the
  // file.
  SetStateWord(2);
  ComponentDirectory dir;
  dir.Open(path_.c_str(), 0x2);
  SDirInfo entry;
  ASSERT_EQ(dir.Find(entry, "a", 2, 0), 0);
  // The allocated size tells the copies apart: 64 for the first, 128 for the later one.
  EXPECT_EQ(entry.AllocatedSize(), 128u);
  EXPECT_EQ(dir.Header().State(), 0);
  dir.Close();
  EXPECT_EQ(Live(), (Contents{{"a", "second"}}));
}

TEST_F(ComponentDirectoryTest, RenameAndRetypeRefuseATakenName) {
  ComponentDirectory dir;
  dir.Open(path_.c_str(), 0x102);
  Put(dir, "a", "alpha");
  Put(dir, "b", "beta");
  // The same name with another type is allowed, since name and type together identify a component.
  // It also makes the retype of b from 2 to 3 below collide.
  Put(dir, "b", "beta3", 64, 3);
  EXPECT_THROW(dir.RenameComponent("a", "b", 2), ComponentAlreadyExists);
  EXPECT_THROW(dir.ChangeComponentType("b", 2, 3), ComponentAlreadyExists);
  EXPECT_EQ(dir.RenameComponent("missing", "c", 2), -1);
  EXPECT_EQ(dir.RenameComponent("a", "c", 2), 0);
  EXPECT_EQ(dir.ChangeComponentType("c", 2, 4), 0);
  SDirInfo entry;
  EXPECT_EQ(dir.Find(entry, "c", 4, 0), 0);
  EXPECT_EQ(dir.Find(entry, "a", -1, -1), -1);
  // The refused operations must not leave a pending state behind, or the next open would try to
  // finish them.
  EXPECT_EQ(dir.Header().State(), 0);
  dir.Close();
  EXPECT_EQ(Problems(), "");
}

TEST_F(ComponentDirectoryTest, GrowCopiesAndMarksTheOldCopy) {
  ComponentDirectory dir;
  dir.Open(path_.c_str(), 0x102);
  VqkComponentPtr a = Put(dir, "a", "alpha", 8);
  // Grow replaces the pointer it is given, so a second one is kept to look at the old component
  // afterwards.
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
    // The size lies at offset 276, directly after the bytes the CRC covers. The CRC still matches,
    // and opening has to notice the wrong value by other means.
    dir.Header().DirCompSize(999);  // outside the header CRC
    dir.SyncHeader();
  }
  ComponentDirectory dir;
  // Repair needs write access, so a read-only open refuses the file and the writable one below
  // fixes it.
  EXPECT_THROW(dir.Open(path_.c_str(), 0), FilePermissionError);
  dir.Open(path_.c_str(), 0x102);
  dir.Close();
  EXPECT_EQ(Problems(), "");
  EXPECT_EQ(Live(), (Contents{{"a", "alpha"}}));
}

TEST_F(ComponentDirectoryTest, EntriesPointingOutsideTheFileNameNothing) {
  ComponentDirectory dir;
  dir.Open(path_.c_str(), 0x102);
  Put(dir, "a", "alpha");
  VqkComponent directory(dir.FileReference(), dir.Header().DirOffset(), -1, true);
  directory.inTransaction(true);
  SDirInfo lying("b", 2, 0xFFFFFF00u, 0x7FFF, 0x7FFFFFFF, 0);
  // Entry 0 belongs to a, so the false entry goes to byte 20 and the zero entry to byte 40.
  // Syncing 60 bytes makes all three count as used.
  std::memcpy(directory.MappedRegion() + 20, lying.bytes, 20);
  SDirInfo zero;  // what a torn append leaves
  std::memcpy(directory.MappedRegion() + 40, zero.bytes, 20);
  directory.Sync(60);
  SDirInfo entry;
  EXPECT_EQ(dir.Find(entry, "b", 2, 0), -1);
  std::vector<uint64_t> ids;
  EXPECT_EQ(dir.List(ids, -1, -1), 1u);
  const uint64_t length = dir.FileReference()->Length();
  EXPECT_THROW(VqkComponent(dir.FileReference(), lying.id(), lying.AllocatedSize(), false), InvalidComponent);
  // The rejected component must not have extended the file to reach the offset it claimed.
  EXPECT_EQ(dir.FileReference()->Length(), length);
}

TEST_F(ComponentDirectoryTest, InterruptedDeleteWithATornHeaderStillCompletes) {
  uint64_t id = 0;
  {
    ComponentDirectory dir;
    dir.Open(path_.c_str(), 0x102);
    id = Put(dir, "a", "alpha")->Id();
    Put(dir, "b", "beta");
    // State 3 with the component recorded as the first operand is what a delete leaves when it
    // stops midway. The file header gets a valid CRC, so opening can rely on the record.
    dir.Header().State(3);
    dir.Header().SetComp1(id, 64);
    dir.Header().SetCRC();
    dir.SyncHeader();
  }
  const int fd = Platform::OpenFile(path_.c_str(), 2);
  // The id is the offset of the data, and the component header starts 284 bytes before it. Byte
  // 100 of that header is in the name field, which the component's own CRC covers.
  Platform::WriteAt(fd, "torn", 4, id - 284 + 100);  // the header's CRC no longer holds
  Platform::CloseFile(fd);
  ComponentDirectory dir;
  EXPECT_THROW(dir.Open(path_.c_str(), 0), FilePermissionError);
  dir.Open(path_.c_str(), 0x102);
  // Starts at 1, so the zero expected below must really have been read from the header.
  uint64_t pending = 1;
  int32_t size = 1;
  dir.Header().GetComp1(pending, size);
  EXPECT_EQ(pending, 0u);
  EXPECT_EQ(dir.Header().State(), 0);
  dir.Close();
  EXPECT_EQ(Live(), (Contents{{"b", "beta"}}));
}

TEST_F(ComponentDirectoryTest, TextDump) {
  ComponentDirectory dir;
  dir.Open(path_.c_str(), 0x102);
  Put(dir, "a", "alpha");
  std::ostringstream out;
  dir.Dump(out);
  // The component header follows the directory's data at 103014 (0x19266), and the data comes 284
  // bytes later at 103298.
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
  // Zero means the state word is left alone.
  int32_t stateBefore;  // state word set after preparing (the open is the operation)
};

class ComponentDirectoryCrashTest : public ComponentDirectoryTest,
                                    public ::testing::WithParamInterface<bool> {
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
    // Each round starts again from this copy, so the repairs of one round cannot influence the
    // next.
    const std::vector<uint8_t> prepared = ReadFileBytes(path_);
    const bool powerLoss = GetParam();
    for (int n = 1; n <= 100; ++n) {
      WriteFileBytes(path_, prepared);
      const std::string path = path_;
      const int rc = InChild([&] {
        try {
          Platform::DurabilitySeam::SetPowerLossMode(powerLoss);
          // Set before the open, so durable points passed while opening count along with those of
          // the operation.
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
      // A clean exit means point n was never reached, so the result is one more than the number of
      // points passed. The caller's check for more than 1 therefore demands at least one actual
      // stop.
      if (rc == 0) return n;
      // 137 is 128 + 9, the status of a process ended by SIGKILL. An exception in the child gives
      // 3 and fails here.
      EXPECT_EQ(rc, 137) << c.name << " stopped at point " << n;
      {
        // This open does the recovery, and the scope closes the file before the checker reads it.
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
  const CrashCase cases[] = {
      {"Create",
       base,
       [](ComponentDirectory& d) {
         // Create and Sync are separate durable steps, so a stop between them may leave c present
         // but empty. That is why three states are allowed.
         VqkComponentPtr c = d.Create("c", 2, 32, false);
         std::memcpy(c->MappedRegion(), "gamma", 5);
         c->Sync(5);
       },
       {before, {{"a", "alpha"}, {"b", "beta"}, {"c", ""}}, {{"a", "alpha"}, {"b", "beta"}, {"c", "gamma"}}},
       0},
      {"Delete", base, [](ComponentDirectory& d) { d.DeleteComponent("a", 2); }, {before, {{"b", "beta"}}}, 0},
      {"Grow",
       base,
       [](ComponentDirectory& d) {
         VqkComponentPtr c(new VqkComponent(d.FileReference(), d.Header().DirOffset(), -1, true));
         SDirInfo e;
         d.Find(e, "a", 2, 0);
         // Find fills the entry, and its id is the offset from which the component is opened.
         // Growing changes no contents, so the state before is the only one allowed.
         VqkComponentPtr a(new VqkComponent(d.FileReference(), e.id(), -1, true));
         d.Grow(a, 8192);
       },
       {before},
       0},
      {"Rename", base, [](ComponentDirectory& d) { d.RenameComponent("a", "z", 2); },
       {before, {{"z", "alpha"}, {"b", "beta"}}}, 0},
      {"AllocateSlot",
       [](ComponentDirectoryTest& t, ComponentDirectory& d) {
         // Together with this component the directory is filled to its 5120 entries, so the Create
         // under test has to enlarge it first.
         t.Put(d, "a", "alpha", 16);
         FillDirectory(d, 5120);
       },
       [](ComponentDirectory& d) { d.Create("c", 2, 8, false); },
       {{{"a", "alpha"}}, {{"a", "alpha"}, {"c", ""}}},
       0},
      {"Rebuild", base, [](ComponentDirectory&) {}, {before}, 2},
  };
  for (const CrashCase& c : cases) {
    const int points = CrashEverywhere(c);
    EXPECT_GT(points, 1) << c.name;
    // The cases share one path. Without removing the file, the next case would find a and b
    // already there and its Put would throw.
    std::remove(path_.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(KillAndPowerLoss, ComponentDirectoryCrashTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("PowerLoss") : std::string("Kill");
                         });

}  // namespace
