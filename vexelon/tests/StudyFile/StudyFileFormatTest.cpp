// The bytes of the study file headers and directory entries, held against
// an independent reader written in Python (struct and zlib).
#include "vexelon/VqkFF/StudyFileFormat.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "vexelon/tests/StudyFile/StudyFileTestSupport.h"
#include "vexelon/VqkFF/Crc32.h"

using namespace StudyFileTest;

namespace {

TEST(StudyFileCrc32, KnownVectors) {
  EXPECT_EQ(Calpeno::crc32("abc", 3), 0xCA6598D0u);
  EXPECT_EQ(Calpeno::crc32("", 0), 0u);
  EXPECT_EQ(Calpeno::crc32("123456789", 9), 0x2DFD2D88u);
  // Continuing a checksum equals one pass.
  EXPECT_EQ(Calpeno::crc32("456789", 6, Calpeno::crc32("123", 3)), 0x2DFD2D88u);
}

TEST(StudyFileNameHash, KnownVectors) {
  struct Case {
    const char* name;
    uint32_t hash;
  } cases[] = {
      {"", 0u},
      {"A", 65u * 13},
      {"AB", (65u * 13 << 4) + 66u * 13},
      {"\xE9", 0x0FFFFE25u},  // bytes count as signed: -299, top nibble folded
  };
  for (const Case& c : cases) EXPECT_EQ(ComponentNameHash(c.name), c.hash) << c.name;
  EXPECT_NE(ComponentNameHash("a.xml"), ComponentNameHash("A.XML"));  // case-sensitive
}

TEST(StudyFileNameHash, AgreesWithAnIndependentComputation) {
  if (Python().empty()) GTEST_SKIP() << "python3 not available";
  TempFolder tmp;
  const char* names[] = {"Directory", "1.2.840.113619.2.55.3.604688119.971.1300000000.123.xml",
                         "x\xff\x80yz-quite-a-long-name-to-fold-the-top-nibble-many-times"};
  const std::string script =
      "import sys\n"
      "for n in sys.argv[1:]:\n"
      "  h=0\n"
      "  for b in bytes.fromhex(n):\n"
      "    c=b-256 if b>127 else b\n"
      "    h=((h<<4)+c*13)&0xFFFFFFFF\n"
      "    g=h&0xF0000000\n"
      "    if g: h=h^(g>>24)^g\n"
      "  print(h)\n";
  std::vector<std::string> args;
  std::string expected;
  for (const char* name : names) {
    static const char hex[] = "0123456789abcdef";
    std::string arg;
    for (const char* p = name; *p; ++p) arg += std::string(1, hex[static_cast<uint8_t>(*p) >> 4]) + hex[*p & 15];
    args.push_back(arg);
    expected += std::to_string(ComponentNameHash(name)) + "\n";
  }
  EXPECT_EQ(RunPython(tmp, script, args), expected);
}

TEST(StudyFileHeader, FreshHeaderAsAnOutsideReaderSeesIt) {
  if (Python().empty()) GTEST_SKIP() << "python3 not available";
  TempFolder tmp;
  SHeader header("1.2.3.vqk");
  header.DirOffset(614);
  header.DirCompSize(102400);
  header.DirVersion(2);
  header.SetCRC();
  const std::string file = (tmp / "h.bin");
  WriteFileBytes(file, std::vector<uint8_t>(header.bytes, header.bytes + sizeof header.bytes));
  const std::string script =
      "import struct,sys,zlib\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "crc=zlib.crc32(d[0:276],0xFFFFFFFF)^0xFFFFFFFF\n"
      "print(len(d), d[0:8], d[8:208].rstrip(b'\\0'), hex(struct.unpack_from('<I',d,264)[0]),\n"
      "  struct.unpack_from('<I',d,216)[0]*2**32+struct.unpack_from('<I',d,268)[0],\n"
      "  struct.unpack_from('<I',d,272)[0], struct.unpack_from('<I',d,276)[0],\n"
      "  struct.unpack_from('<I',d,280)[0]==crc, d[284:286], struct.unpack_from('<i',d,326)[0],\n"
      "  d[208:264].count(0), d[286:326].count(0))\n";
  EXPECT_EQ(RunPython(tmp, script, {file}),
            "330 b'QRNK1.4\\x00' b'1.2.3.vqk' 0x49494949 614 2 102400 True b'\\x00\\x00' 0 56 40\n");
  EXPECT_EQ(header.Validate(), 0);
  EXPECT_EQ(header.GetMigrated(), SHeader::NotMigrated);  // byte 0 reads as 'N'
  EXPECT_FALSE(header.IsMigratedStateValid());
}

TEST(StudyFileHeader, UidIsCutAt199Characters) {
  const std::string uid(250, 'u');
  SHeader header(uid.c_str());
  EXPECT_EQ(header.UID(), std::string(199, 'u'));
}

TEST(StudyFileHeader, ValidationAndTheFieldsOutsideTheCrc) {
  SHeader header("a.vqk");
  EXPECT_EQ(header.Validate(), 0);  // CRC 0 switches the comparison off
  header.bytes[100] = 'x';
  EXPECT_EQ(header.Validate(), 0);
  header.SetCRC();
  header.SetMigrated(SHeader::Migrated);
  header.SetArchived(SHeader::Archived);
  header.State(SHeader::StateDeleting);
  header.DirCompSize(4242);  // offset 276: outside the CRC
  EXPECT_EQ(header.Validate(), 0);
  header.bytes[100] = 'y';
  EXPECT_EQ(header.Validate(), -3);
  header.bytes[264] = 0;
  EXPECT_EQ(header.Validate(), -2);
  header.bytes[0] = 'X';
  EXPECT_EQ(header.Validate(), -1);
}

TEST(StudyFileHeader, VersionSetterRule) {
  SHeader header("a.vqk");
  header.Version("1.2");
  EXPECT_EQ(header.Version(), "1.2");
  EXPECT_EQ(header.StoredCRC(), header.CRC());
  header.Version("12");  // neither 3 long nor '.' second: ignored
  EXPECT_EQ(header.Version(), "1.2");
  header.Version("2.50");  // '.' second: the first three characters
  EXPECT_EQ(header.Version(), "2.5");
}

TEST(StudyFileHeader, PendingComponentAndDirectoryOffsetsUseBothWords) {
  SHeader header("a.vqk");
  header.SetComp1(0x123456789ull, 77);
  header.DirOffset(0x200000266ull);
  uint64_t id = 0;
  int32_t size = 0;
  header.GetComp1(id, size);
  EXPECT_EQ(id, 0x123456789ull);
  EXPECT_EQ(size, 77);
  EXPECT_EQ(header.DirOffset(), 0x200000266ull);
  EXPECT_EQ(header.bytes[SHeader::kPendingIdHigh], 1);
  EXPECT_EQ(header.bytes[SHeader::kDirOffsetHigh], 2);
}

TEST(StudyFileComponentHeader, FreshHeaderLayout) {
  SComponentHeader header(0x100000266ull, 5000, 2, "study.xml");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(header.bytes), 8), std::string("QRNK1.4\0", 8));
  EXPECT_EQ(header.id(), 0x100000266ull);
  EXPECT_EQ(header.AllocatedSize(), 5000);
  EXPECT_EQ(header.Type(), 2);
  EXPECT_EQ(header.UID(), "study.xml");
  EXPECT_EQ(header.UsedSize(), 0);
  EXPECT_EQ(header.UpdateCount(), 0);
  EXPECT_EQ(header.GetComponentCRC(), 0u);
  EXPECT_EQ(header.StoredCRC(), Calpeno::crc32(header.bytes, 276));
  EXPECT_EQ(header.Validate(), 0);
}

TEST(StudyFileComponentHeader, SettersCountUpdatesAndRenewTheCrc) {
  SComponentHeader header(614, 100, 1, "c");
  header.UsedSize(40);
  header.Attribute(1);
  header.UnCompressedSize(9);
  EXPECT_EQ(header.UpdateCount(), 3);
  EXPECT_EQ(header.Validate(), 0);
  header.Type(3);  // stored without a new CRC
  EXPECT_EQ(header.Validate(), -3);
  header.SetCRC();
  header.UpdateCount(10);
  EXPECT_EQ(header.Validate(), -3);
  header.UID("renamed");
  EXPECT_EQ(header.Validate(), 0);
  EXPECT_EQ(header.UID(), "renamed");
}

TEST(StudyFileComponentHeader, CrcRangeFollowsTheHeadersVersion) {
  SComponentHeader header(614, 100, 2, "old");
  std::memcpy(header.bytes + 4, "1.3", 4);
  header.SetComponentCRC(0xDEADBEEF);
  // An older header validates with the CRC over 280 bytes.
  const uint32_t crc280 = Calpeno::crc32(header.bytes, 280);
  std::memcpy(header.bytes + SComponentHeader::kCRC, &crc280, 4);
  EXPECT_EQ(header.Validate(), 0);
  // A change to an older header keeps it valid in its own range.
  header.UsedSize(10);
  EXPECT_EQ(header.Validate(), 0);
  EXPECT_EQ(header.StoredCRC(), Calpeno::crc32(header.bytes, 280));
  // Upgraded to 1.4 it validates over 276 bytes.
  header.Version("1.4");
  EXPECT_EQ(header.Validate(), 0);
  EXPECT_EQ(header.StoredCRC(), Calpeno::crc32(header.bytes, 276));
  EXPECT_TRUE(SComponentHeader::isComponentCRCEnabled("1.4"));
  EXPECT_TRUE(SComponentHeader::isComponentCRCEnabled("2.0"));
  EXPECT_FALSE(SComponentHeader::isComponentCRCEnabled("1.3"));
}

// Version texts are read in the format's notation: a process under a
// comma-decimal locale reads "1.4" as 1.4 like any other.
TEST(StudyFileComponentHeader, VersionTextsReadWhateverTheLocale) {
  const char* const german = "de_DE.UTF-8";
  TempFolder tmp;
  if (!std::setlocale(LC_NUMERIC, german)) {
    // Not installed: compile it into a folder of our own.
    TestSupport::Run({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", tmp / german}, 120000);
    setenv("LOCPATH", tmp.path().c_str(), 1);
    if (!std::setlocale(LC_NUMERIC, german)) GTEST_SKIP() << "no comma-decimal locale can be had here";
  }
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  struct Case {
    const char* text;
    bool crcEnabled;
  } cases[] = {{"1.4", true}, {"1.5", true}, {"2.0", true}, {"10.", true}, {"1.3", false}, {"1.10", false},
               {"1.", false}, {"1", false}, {"0.9", false}, {"", false}, {"x.4", false}, {"-1.4", false}};
  for (const Case& c : cases) EXPECT_EQ(SComponentHeader::isComponentCRCEnabled(c.text), c.crcEnabled) << c.text;
  SComponentHeader header(614, 100, 2, "c");
  header.UsedSize(10);
  EXPECT_EQ(header.Validate(), 0);
  EXPECT_EQ(header.StoredCRC(), Calpeno::crc32(header.bytes, 276));
  std::setlocale(LC_NUMERIC, "C");
}

// Validation remembers the headers it answered for: through fresh headers
// (versions 1.4 and 1.3) and copies of earlier ones with one bit changed,
// among them copies that keep the stored checksum (which share its slot),
// each validated again later in any order, it answers as a validation from
// the bytes does.
TEST(StudyFileComponentHeader, RememberedValidationAnswersAsTheBytesDo) {
  std::mt19937 random(5);
  std::vector<SComponentHeader> seen;
  for (int i = 0; i < 5000; ++i) {
    SComponentHeader h;
    const unsigned kind = seen.empty() ? 0 : random() % 4;
    if (kind == 0) {
      h = SComponentHeader(614 + random() % 100000, random() % 5000, static_cast<int>(random() % 5),
                           ("c" + std::to_string(random())).c_str());
      if (random() % 3 == 0) h.Version("1.3");
    } else {
      h = seen[random() % seen.size()];
      const size_t at = kind == 3 ? 280 + random() % 4 : random() % 280;  // the stored checksum, or any other byte
      h.bytes[at] = static_cast<uint8_t>(h.bytes[at] ^ (1u << (random() % 8)));
    }
    seen.push_back(h);
    ASSERT_EQ(h.Validate(), h.ValidateUnremembered()) << "header " << i;
    const SComponentHeader& again = seen[random() % seen.size()];
    ASSERT_EQ(again.Validate(), again.ValidateUnremembered()) << "header " << i;
  }
}

TEST(StudyFileComponentHeader, ZeroCrcHasNoSpecialMeaning) {
  SComponentHeader header(614, 100, 2, "c");
  std::memset(header.bytes + SComponentHeader::kCRC, 0, 4);
  EXPECT_EQ(header.Validate(), -3);
}

TEST(StudyFileComponentHeader, Version1_0HasNoSeparateUsedSize) {
  SComponentHeader header(614, 100, 2, "c");
  EXPECT_FALSE(header.IsVersion1_0());
  header.Version("1.0");
  EXPECT_TRUE(header.IsVersion1_0());
}

TEST(StudyFileComponentHeader, NamesMustFitTheirField) {
  const std::string longest(127, 'n');
  EXPECT_NO_THROW(SComponentHeader(614, 1, 2, longest.c_str()));
  const std::string tooLong(128, 'n');
  try {
    SComponentHeader header(614, 1, 2, tooLong.c_str());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "VqkFF: component uid too long: " + tooLong + ".\n");
  }
}

// A header written across a page boundary may reach the file part old, part
// new, cut at any byte (the first part new after a kill, either part after a
// power cut): its write record completes it to the new header, whatever the
// change, except a cut inside a changed name; a record of another component
// completes nothing.
TEST(StudyFileWriteRecord, CompletesAHeaderCutAtAnyByte) {
  SComponentHeader before(5000, 64, 2, "component");
  before.UsedSize(3);
  before.SetComponentCRC(0x77);
  struct Change {
    const char* what;
    std::function<void(SComponentHeader&)> apply;
  };
  const Change changes[] = {
      {"used size", [](SComponentHeader& h) {
         h.UsedSize(10);
         h.SetComponentCRC(0x12345678);
       }},
      {"attribute", [](SComponentHeader& h) { h.Attribute(1); }},
      {"type", [](SComponentHeader& h) {
         h.Type(4);
         h.RenewCRC();
       }},
      {"allocated size", [](SComponentHeader& h) { h.AllocatedSize(1 << 20); }},
      {"version", [](SComponentHeader& h) { h.Version("1.3"); }},
      {"name", [](SComponentHeader& h) { h.UID("renamed"); }},
  };
  for (const Change& change : changes) {
    SComponentHeader after;
    after = before;
    change.apply(after);
    const SHeaderWriteRecord record(after);
    EXPECT_EQ(record.id(), 5000u);
    const bool renamed = std::string(change.what) == "name";
    for (size_t cut = 0; cut <= sizeof after.bytes; ++cut) {
      for (bool newFirst : {true, false}) {
        SComponentHeader found;
        found = newFirst ? after : before;
        std::memcpy(found.bytes + cut, (newFirst ? before : after).bytes + cut, sizeof found.bytes - cut);
        const bool nameCut = std::memcmp(found.bytes + SComponentHeader::kName, after.bytes + SComponentHeader::kName,
                                         StudyFileLayout::NAME_FIELD_SIZE) != 0;
        const bool completed = record.Complete(found);
        if (renamed && nameCut) {
          EXPECT_FALSE(completed) << change.what << " cut at " << cut;
          continue;
        }
        ASSERT_TRUE(completed) << change.what << " cut at " << cut << (newFirst ? ", new first" : ", old first");
        EXPECT_EQ(std::memcmp(found.bytes, after.bytes, sizeof after.bytes), 0) << change.what << " cut at " << cut;
      }
    }
  }
  SComponentHeader other(6000, 64, 2, "component");
  EXPECT_FALSE(SHeaderWriteRecord(before).Complete(other));
  SComponentHeader found;
  found = before;
  EXPECT_FALSE(SHeaderWriteRecord().Complete(found));
}

// The header copy record: its bytes as laid out, told apart from a field
// record both ways (a field record whose header's version reads "HCPY" is
// still a field record; a copy record completes no header), damaged at any
// bit it is no copy record, and it owns only the whole copy it announced.
TEST(StudyFileWriteRecord, AHeaderCopyRecordIsToldFromAFieldRecordAndOwnsOnlyItsCopy) {
  SComponentHeader before(0x123456789ull, 1 << 20, 2, "component");
  SComponentHeader after;
  after = before;
  after.UID("renamed");
  const uint64_t copyAt = 0x2345678901ull;
  const SHeaderWriteRecord record = SHeaderWriteRecord::HeaderCopy(after, copyAt);
  auto u32 = [&record](size_t at) {
    return static_cast<uint32_t>(record.bytes[at]) | static_cast<uint32_t>(record.bytes[at + 1]) << 8 |
           static_cast<uint32_t>(record.bytes[at + 2]) << 16 | static_cast<uint32_t>(record.bytes[at + 3]) << 24;
  };
  EXPECT_EQ(u32(0), 0x23456789u);
  EXPECT_EQ(u32(4), 0x1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.bytes + 8), 4), "HCPY");
  EXPECT_EQ(u32(12), 0x45678901u);
  EXPECT_EQ(u32(16), 0x23u);
  EXPECT_EQ(u32(20), after.StoredCRC());
  for (size_t i = 24; i < 36; ++i) EXPECT_EQ(record.bytes[i], 0) << i;
  EXPECT_EQ(u32(36), Calpeno::crc32(record.bytes, 36));
  EXPECT_TRUE(record.IsHeaderCopy());
  EXPECT_EQ(record.id(), 0x123456789ull);
  EXPECT_EQ(record.CopyOffset(), copyAt);

  // Owns the whole new header and nothing else.
  EXPECT_TRUE(record.Owns(after));
  EXPECT_FALSE(record.Owns(before));
  SComponentHeader other(0x123456789ull + 4096, 1 << 20, 2, "renamed");
  EXPECT_FALSE(record.Owns(other));
  for (size_t at : {size_t{0}, size_t{30}, size_t{280}}) {
    SComponentHeader torn;
    torn = after;
    torn.bytes[at] ^= 0x10;
    EXPECT_FALSE(record.Owns(torn)) << "byte " << at << " changed";
  }
  // Completes no header, not even the one it announced.
  SComponentHeader found;
  found = before;
  EXPECT_FALSE(record.Complete(found));
  EXPECT_EQ(std::memcmp(found.bytes, before.bytes, sizeof found.bytes), 0);
  // Any bit damaged: no copy record.
  for (size_t bit = 0; bit < SHeaderWriteRecord::SIZE * 8; ++bit) {
    SHeaderWriteRecord damaged = record;
    damaged.bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(damaged.IsHeaderCopy()) << "bit " << bit;
  }
  // Field records are no copy records, also of a header whose version
  // bytes read "HCPY" (no version this library writes; a file may hold one).
  SComponentHeader odd;
  odd = before;
  std::memcpy(odd.bytes + SComponentHeader::kVersion, "HCPY", 4);
  odd.RenewCRC();
  ASSERT_EQ(odd.ValidateUnremembered(), 0);
  EXPECT_FALSE(SHeaderWriteRecord(odd).IsHeaderCopy());
  EXPECT_FALSE(SHeaderWriteRecord(after).IsHeaderCopy());
  EXPECT_FALSE(SHeaderWriteRecord().IsHeaderCopy());
  SComponentHeader cut;
  cut = odd;
  cut.bytes[SComponentHeader::kUsedSize] ^= 1;  // a field record of `odd` still completes it
  EXPECT_TRUE(SHeaderWriteRecord(odd).Complete(cut));
}

TEST(StudyFileDirectoryEntry, LayoutAndSlotCounts) {
  SDirInfo entry("x.xml", 2, 0x89ABCDEF, 0x12345678, 4096, 1);
  EXPECT_EQ(entry.Hash(), ComponentNameHash("x.xml"));
  EXPECT_EQ(entry.id(), 0x1234567889ABCDEFull);
  EXPECT_EQ(entry.bytes[6], 0x34);   // id bits 48-63
  EXPECT_EQ(entry.bytes[18], 0x78);  // id bits 32-47
  EXPECT_EQ(entry.AllocatedSize(), 4096u);
  EXPECT_EQ(entry.Type(), 2);
  EXPECT_EQ(entry.Attribute(), 1);
  struct Case {
    uint32_t asked, slots;
  } cases[] = {{0, 5120}, {1, 100}, {99, 100}, {100, 100}, {250, 250}};
  for (const Case& c : cases) EXPECT_EQ(DirectorySlotCount(c.asked), c.slots) << c.asked;
}

}  // namespace
