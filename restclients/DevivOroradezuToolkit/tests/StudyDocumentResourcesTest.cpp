// The study-document, DICOM and presentation-state resources: each body as
// golden bytes written and read back from a memory stream and from a stream
// that is not one, and the bodies they refuse (negative or lying counts and
// lengths, a foreign study UID, an empty SOP stream).
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "platform/testing/Samples.h"
#include "platform/testing/FileBytes.h"
#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/Internals/CommaLists.h"
#include "restclients/DevivOroradezuToolkit/RestDicomCommit.h"
#include "restclients/DevivOroradezuToolkit/RestDicomImport.h"
#include "restclients/DevivOroradezuToolkit/RestEditAncillaryComp.h"
#include "restclients/DevivOroradezuToolkit/RestMoveImagesInfo.h"
#include "restclients/DevivOroradezuToolkit/RestPresentationStateNames.h"
#include "restclients/DevivOroradezuToolkit/RestStudyDataEntity.h"
#include "restclients/DevivOroradezuToolkit/RestStudyDocEntity.h"
#include "restclients/DevivOroradezuToolkit/tests/TestStreams.h"

namespace {

using namespace Tolvane::Qen::DevivOroradezu::Toolkit;
using namespace ResourceTesting;
namespace Common = Tolvane::Qen::DevivOroradezu::Common;
using R = Common::RepresentationConstants;
using Strings = std::vector<std::string>;

// The exact texts of the errors the readers throw, compared whole: a field cut inside its four
// bytes gives the integer text, a text or block cut inside its bytes gives the bytes text.
// Rewording either one in the reading code breaks every test that names it here.
constexpr const char* kIntegerText = "Stream read exception: can not read an entire integer from the stream.";
constexpr const char* kBytesText = "Stream read exception: can not read bytes from the stream.";
// What the non-const operator-> of an empty shared pointer throws. The tests use it to show that
// an entity or info object was never set. The const operator has a text of its own, ending in
// "const", spelled out where it is expected.
constexpr const char* kHeldText = "TBasicSharedPtr< T >::operator->( void ): uninitialized pointer usage";

// Appends a text in the layout the bodies share: a 4-byte length in bytes, then the characters
// with no terminator. "bc" becomes the length 2 and two bytes, "" just the length 0. The body is
// returned so that further fields can be chained after the text.
Body& Str(Body& b, const std::string& s) {
  return b.U32(static_cast<uint32_t>(s.size())).Raw(Bytes(s.begin(), s.end()));
}

// The text of what a call throws, or "" when it returns.
template <class F>
std::string Thrown(F f) {
  // A call that returns false also ends in "", since its result is dropped. Comparing with a
  // non-empty text therefore tells a thrown error from a quiet refusal. Something thrown that does
  // not derive from std::exception passes through to the test framework.
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::string();
}

// Lets one test loop feed the same bytes through both kinds of stream. The explicit conversion
// gives the two arms of the conditional a common pointer type.
TSharedPtr<IStream> BodyOn(bool memory, const Bytes& bytes) {
  return memory ? TSharedPtr<IStream>(Memory(bytes)) : Plain(bytes);
}

// An entity without data and one holding zero bytes both come out empty here, so a test that needs
// to tell them apart asks GetData() for nullptr itself.
Bytes DataOf(const Common::XmlEntity& e) {
  return e.GetData() ? Bytes(e.GetData(), e.GetData() + e.GetDataLength()) : Bytes();
}

// One study-document record: reserved, version, compressed, URI, allocated
// size, CRC, data.
Body& DocRecord(Body& b, const std::string& version, uint8_t compressed, const std::string& uri, int32_t allocated,
                uint32_t crc, const Bytes& data) {
  // With both texts and the data empty this makes 4 + 4 + 1 + 4 + 4 + 4 + 4 = 25 bytes, the least
  // a record can take and the figure the count checks below rest on.
  b.I32(0);
  Str(b, version).U8(compressed);
  Str(b, uri).I32(allocated).U32(crc).I32(static_cast<int32_t>(data.size())).Raw(data);
  return b;
}

// Two records, one with every field filled and one as small as the layout allows. The body is 4
// bytes of count, 38 of the first record and 25 of the second, 67 in all.
TEST(RestStudyDocEntity, ReadsEveryRecordFromEitherStream) {
  Body body;
  body.I32(2);
  DocRecord(body, "3.1", 1, "doc/a", 4096, 0xCAFEF00D, Pattern(5));
  DocRecord(body, "", 0, "", 0, 7, {});
  for (bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "memory body" : "plain body");
    RestStudyDocEntity resource;
    // An empty list reports 0, without even the 4 bytes of its count. Once the two records are
    // read, the same call reports the whole body.
    EXPECT_EQ(resource.GetStreamSize(R::OctetStream), 0);
    // Three entries before: the list takes the body's count.
    for (int i = 0; i < 3; ++i) resource.AddXmlEntity(TSharedPtr<Common::XmlEntity>(new Common::XmlEntity()));
    ASSERT_TRUE(resource.ReadDataFromStream(BodyOn(memory, body.bytes), R::StudyAtomXmlV1));
    ASSERT_EQ(resource.GetXmlEntityCount(), 2);
    const auto first = resource.GetXmlEntity(0);
    EXPECT_EQ(first->GetVqkffVersion(), "3.1");
    EXPECT_EQ(first->GetIsCompressed(), 1);
    EXPECT_EQ(first->GetUri(), "doc/a");
    EXPECT_EQ(first->GetAllocatedSize(), 4096u);
    EXPECT_EQ(first->GetCrc(), 0xCAFEF00Du);
    EXPECT_EQ(DataOf(*first), Pattern(5));
    EXPECT_EQ(resource.GetXmlEntity(1)->GetCrc(), 7u);
    // A data length of 0 leaves the entity with no data pointer at all, not with a pointer to
    // nothing.
    EXPECT_EQ(resource.GetXmlEntity(1)->GetData(), nullptr);
    // One past the end gives a null pointer, not an exception.
    EXPECT_TRUE(resource.GetXmlEntity(2).IsNull());
    EXPECT_EQ(resource.GetStreamSize("x/any"), static_cast<int64_t>(body.bytes.size()));
  }

  // A count of 0 (4 bytes) empties the list.
  RestStudyDocEntity resource;
  resource.AddXmlEntity(TSharedPtr<Common::XmlEntity>(new Common::XmlEntity()));
  ASSERT_TRUE(resource.ReadDataFromStream(Memory(Body().I32(0).bytes), R::OctetStream));
  EXPECT_EQ(resource.GetXmlEntityCount(), 0);
  // The same four bytes that were just accepted from memory are refused on a plain stream built
  // with false as its second argument. A missing stream and a write are refused too, each with
  // false and not with an exception.
  EXPECT_FALSE(resource.ReadDataFromStream(Plain(Body().I32(0).bytes, false), R::OctetStream));
  EXPECT_FALSE(resource.ReadDataFromStream(TSharedPtr<IStream>(), R::OctetStream));
  EXPECT_FALSE(resource.WriteDataToStream(Memory({}), R::OctetStream));
}

// The list is sized to the count before the first record is read. When the second of three records
// is refused, the list therefore has three entries: the first filled, the other two null.
TEST(RestStudyDocEntity, RefusesRecordsTheLayoutForbidsKeepingThoseBefore) {
  struct Case {
    const char* name;
    Body second;  // the second record, or what stands in its place
  };
  // Builds a record up to and including its data length, with no data behind it, so a case can
  // announce a length that its bytes do not match.
  const auto record = [](uint8_t compressed, int32_t allocated, int32_t dataLength) {
    Body b;
    b.I32(0);
    Str(b, "v").U8(compressed);
    Str(b, "u").I32(allocated).U32(1).I32(dataLength);
    return b;
  };
  // The flag bytes 0x80 and 0xFF have the top bit set, which makes them negative as signed 8-bit
  // values. The last two cases stop at a negative number early in the record, so the pattern bytes
  // behind it only stand in for the fields never reached.
  const Case cases[] = {
      {"compressed byte 0x80", record(0x80, 0, 0)},
      {"compressed byte 0xFF", record(0xFF, 0, 0)},
      {"negative allocated size", record(0, -1, 0)},
      {"negative data length", record(0, 0, -1)},
      {"data length beyond the body", record(0, 0, 1000).Raw(Pattern(20))},
      {"data length 2^31 - 1", record(0, 0, 0x7FFFFFFF).Raw(Pattern(20))},
      {"negative reserved value", Body().I32(-1).Raw(Pattern(30))},
      {"negative version length", Body().I32(0).I32(-2).Raw(Pattern(30))},
  };
  for (const Case& c : cases) {
    for (bool memory : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (memory ? ", memory body" : ", plain body"));
      Body body;
      body.I32(3);
      DocRecord(body, "1", 0, "first", 1, 2, Pattern(3));
      // The 40 bytes at the end keep the count of 3 plausible, as it needs at least 3 * 25 = 75
      // bytes. The first record takes 34 and the shortest second one 27, only 61 together. Without
      // the filler such a memory body would be refused for its count, before the list is sized,
      // and the record's own check would not be reached.
      body.Raw(c.second.bytes).Raw(Pattern(40));
      RestStudyDocEntity resource;
      EXPECT_FALSE(resource.ReadDataFromStream(BodyOn(memory, body.bytes), R::StudyAtomXmlV1));
      ASSERT_EQ(resource.GetXmlEntityCount(), 3);
      EXPECT_EQ(resource.GetXmlEntity(0)->GetUri(), "first");
      EXPECT_TRUE(resource.GetXmlEntity(1).IsNull());
      EXPECT_TRUE(resource.GetXmlEntity(2).IsNull());
    }
  }
}

TEST(RestStudyDocEntity, RefusesCountsTheBodyCannotHoldBeforeSizingTheList) {
  // A negative count, and counts beyond what a record of at least 25 bytes
  // per entry leaves room for: false, the list as it was.
  for (int32_t count : {-1, INT32_MIN, 1000000, 0x7FFFFFFF, 2}) {
    // After the count come 25 bytes, so even 2, which needs 50, is one too many. At 0x7FFFFFFF the
    // product with 25 no longer fits 32 bits, so a check that multiplies in 32 bits could let it
    // through.
    SCOPED_TRACE(count);
    RestStudyDocEntity resource;
    resource.AddXmlEntity(TSharedPtr<Common::XmlEntity>(new Common::XmlEntity()));
    Body body;
    body.I32(count);
    DocRecord(body, "", 0, "", 0, 0, {});  // 25 bytes: room for one record only
    EXPECT_FALSE(resource.ReadDataFromStream(Memory(body.bytes), R::OctetStream));
    // The entry added beforehand is still there: the refusal comes before the list is touched.
    EXPECT_EQ(resource.GetXmlEntityCount(), 1);
  }
}

// Values the layout forbids give false, but a body that simply stops inside a field throws.
// Callers of this resource have to be ready for both.
TEST(RestStudyDocEntity, ABodyEndingInsideAFieldThrowsTheStreamReadError) {
  // Texts of 40 bytes, so that a body cut inside the record still holds
  // the 25 bytes a record takes at least.
  Body full;
  full.I32(1);
  DocRecord(full, std::string(40, 'v'), 0, std::string(40, 'u'), 1, 2, {});
  struct Case {
    size_t keep;
    const char* text;
  };
  // count 0-4 | reserved 4-8 | version 8-52 | flag 52 | URI 53-97 | allocated 97-101
  const Case cases[] = {{2, kIntegerText},
                        {32, kBytesText},
                        {52, "Stream read exception: can not read a byte from the stream."},
                        {99, kIntegerText}};
  // Each cut is placed by the offsets above. Keeping 32 bytes leaves 28 after the count, enough
  // for the 25 of one record, so the count passes and the error comes from the version text, which
  // has only 20 of its 40 bytes. Keeping 52 ends just before the flag byte, and 99 halfway through
  // the allocated size.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    RestStudyDocEntity resource;
    const Bytes cut(full.bytes.begin(), full.bytes.begin() + static_cast<long>(c.keep));
    EXPECT_EQ(Thrown([&] { resource.ReadDataFromStream(Memory(cut), R::OctetStream); }), c.text);
  }
}

TEST(RestStudyDocEntity, AccessorsStayInsideTheList) {
  RestStudyDocEntity resource;
  TSharedPtr<Common::XmlEntity> a(new Common::XmlEntity()), b(new Common::XmlEntity());
  resource.AddXmlEntity(a);
  // Index 1 equals the count, and setting there does not append. Only AddXmlEntity makes the list
  // longer.
  resource.SetXmlEntity(b, 1);  // no entry 1: nothing changes
  resource.SetXmlEntity(b, -1);
  ASSERT_EQ(resource.GetXmlEntityCount(), 1);
  // Raw pointers are compared, so the list has to give back the very object it was given and not
  // an equal one.
  EXPECT_EQ(resource.GetXmlEntity(0).Get(), a.Get());
  resource.SetXmlEntity(b, 0);
  EXPECT_EQ(resource.GetXmlEntity(0).Get(), b.Get());
  EXPECT_TRUE(resource.GetXmlEntity(-1).IsNull());
  // Copying the resource copies the pointers, not the entities: the original and the copy share b,
  // and a change made through one is seen through the other.
  const RestStudyDocEntity copy(resource);
  EXPECT_EQ(copy.GetXmlEntity(0).Get(), b.Get());
}

// The body is a count of names, the names, then the length of the XML and its bytes. The XML goes
// into the entity the caller set beforehand, which is why the test can look at it through its own
// pointer.
TEST(RestStudyDataEntity, ReadsNamesAndTheStudyXml) {
  Body body;
  body.I32(2);
  Str(body, "a");
  Str(body, "bc").I32(3).Raw({'<', 'x', '>'});
  for (bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "memory body" : "plain body");
    RestStudyDataEntity resource;
    TSharedPtr<Common::XmlEntity> entity(new Common::XmlEntity());
    resource.SetXmlEntity(entity);
    ASSERT_TRUE(resource.ReadDataFromStream(BodyOn(memory, body.bytes), R::StudyAtomXmlV1));
    EXPECT_EQ(resource.GetPresentationStateNames(), (Strings{"a", "bc"}));
    EXPECT_EQ(DataOf(*entity), (Bytes{'<', 'x', '>'}));

    // A count of 0 keeps the names and still reads the XML.
    ASSERT_TRUE(
        resource.ReadDataFromStream(BodyOn(memory, Body().I32(0).I32(2).Raw({'<', '/'}).bytes), R::OctetStream));
    EXPECT_EQ(resource.GetPresentationStateNames(), (Strings{"a", "bc"}));
    EXPECT_EQ(DataOf(*entity), (Bytes{'<', '/'}));
    // An XML block the body does not hold whole is skipped.
    ASSERT_TRUE(resource.ReadDataFromStream(BodyOn(memory, Body().I32(0).I32(9).Raw({'z'}).bytes), R::OctetStream));
    // Nine bytes are announced and one is there, yet the read succeeds and the earlier XML stays.
    // A name that runs past the body is treated differently: it throws.
    EXPECT_EQ(DataOf(*entity), (Bytes{'<', '/'}));
  }
  EXPECT_EQ(RestStudyDataEntity().GetStreamSize(R::OctetStream), -1);
}

TEST(RestStudyDataEntity, RefusesNegativeLengthsAndCountsTheBodyCannotHold) {
  RestStudyDataEntity resource;
  resource.SetXmlEntity(TSharedPtr<Common::XmlEntity>(new Common::XmlEntity()));
  // The accessor hands out a reference to the list itself, so the test can plant a name and see
  // whether a refused read leaves it.
  resource.GetPresentationStateNames() = {"kept"};
  // A count of names the body cannot carry: false before the list is sized.
  EXPECT_FALSE(resource.ReadDataFromStream(Memory(Body().I32(1000000).I32(0).I32(0).bytes), R::OctetStream));
  // A name takes at least the 4 bytes of its length, so a million of them need 4,000,000 bytes,
  // and only 8 follow the count.
  EXPECT_EQ(resource.GetPresentationStateNames(), Strings{"kept"});
  // A negative name length: false, the names before it stored.
  Body negative;
  // Behind the count stand 5 bytes for "p", 4 for the bad length and 8 of filler, 17 in all. That
  // covers the 12 bytes three lengths need, so it is the -1 that is refused and not the count.
  negative.I32(3);
  Str(negative, "p").I32(-1).Raw(Pattern(8));
  EXPECT_FALSE(resource.ReadDataFromStream(Memory(negative.bytes), R::OctetStream));
  // The list was replaced and sized to 3 before the names were read. "kept" is gone and the two
  // names never reached are empty.
  EXPECT_EQ(resource.GetPresentationStateNames(), (Strings{"p", "", ""}));
  // A name beyond the body, a body ending inside the XML length.
  EXPECT_EQ(
      Thrown([&] { resource.ReadDataFromStream(Memory(Body().I32(1).I32(50).Raw({'a'}).bytes), R::OctetStream); }),
      kBytesText);
  // The name list is complete with its count of 0. Just one of the four bytes of the XML length
  // follows, so the integer error comes from there.
  EXPECT_EQ(Thrown([&] { resource.ReadDataFromStream(Memory(Body().I32(0).U8(1).bytes), R::OctetStream); }),
            kIntegerText);
  // XML with no entity held.
  RestStudyDataEntity noEntity;
  EXPECT_EQ(Thrown([&] { noEntity.ReadDataFromStream(Memory(Body().I32(0).I32(1).U8('x').bytes), R::OctetStream); }),
            kHeldText);
  EXPECT_FALSE(noEntity.ReadDataFromStream(Plain(Body().I32(0).I32(0).bytes, false), R::OctetStream));
}

// The fields are the CRC, flag, allocated size, version, URI and data. That is not the order of a
// study-document record, which starts with a reserved value and the version and has its CRC just
// before the data.
TEST(RestEditAncillaryComp, WritesTheEntityCrcFirstAndReadsNothing) {
  RestEditAncillaryComp resource;
  const Bytes data = Pattern(4);
  TSharedPtr<Common::XmlEntity> entity(
      new Common::XmlEntity(0x01020304, 1, 300, "4.2", "anc/7", data.data(), static_cast<uint32_t>(data.size())));
  resource.SetXmlEntity(entity);
  resource.SetXmlVersion("1.0");  // not part of the body
  auto sent = Memory({});
  ASSERT_TRUE(resource.WriteDataToStream(sent, R::AncillaryComponentV1));
  // Numbers go out with the lowest byte first: the CRC 0x01020304 as 4, 3, 2, 1 and the allocated
  // size 300, which is 256 + 44, as 44, 1, 0, 0. The 3, 5 and 4 further on are the lengths of the
  // version, the URI and the data.
  EXPECT_EQ(Drain(*sent),
            (Bytes{0x04, 0x03, 0x02, 0x01, 1,   44,  1,   0,   0, 3, 0, 0, 0,       '4',     '.',     '2',    5,
                   0,    0,    0,    'a',  'n', 'c', '/', '7', 4, 0, 0, 0, data[0], data[1], data[2], data[3]}));
  EXPECT_EQ(resource.GetXmlVersion(), "1.0");

  // A target that cannot be written, a foreign type: false, nothing written.
  const unsigned char fixed[1] = {0};
  TSharedPtr<IStream> readOnly(new MemoryStream(fixed, 1, true));
  EXPECT_FALSE(resource.WriteDataToStream(readOnly, R::AncillaryComponentV1));
  EXPECT_FALSE(resource.WriteDataToStream(sent, R::StudyAtomXmlV1));
  // Reading takes nothing and succeeds.
  EXPECT_TRUE(resource.ReadDataFromStream(TSharedPtr<IStream>(), "x/any"));
  EXPECT_EQ(resource.GetStreamSize(R::AncillaryComponentV1), -1);

  RestEditAncillaryComp empty;
  // With no entity set, writing throws and does not return false, so the entity has to be set
  // before the first write.
  EXPECT_EQ(Thrown([&] { empty.WriteDataToStream(Memory({}), R::OctetStream); }), kHeldText);
}

// The body is the file's length and bytes followed by the length and text of the CDR updates. Both
// parts come from the one DicomPart10File the test shares with the resource, and the reply's file
// name is stored back into it.
TEST(RestDicomImport, SendsTheExactPart10FileThenTheCdrUpdates) {
  // A real Part 10 file nobody here wrote.
  const Bytes file = TestSupport::ReadFileBytes(TestSupport::PydicomSample("CT_small.dcm"));
  ASSERT_GT(file.size(), 1024u * 4);
  TSharedPtr<Common::DicomPart10File> part10(new Common::DicomPart10File());
  auto source = Memory(file);
  part10->SetSopStream(*source);
  TSharedPtr<Common::CdrUpdates> updates(new Common::CdrUpdates());
  updates->SetBodyPart("CHEST");
  updates->SetRemoteAeTitle("STORESCU");
  part10->SetCdrUpdates(updates);
  // A field is known by its position, so unset ones keep their commas: the body part stands first
  // and the remote AE title seventh. Dropping an empty field would shift all those after it.
  const std::string cdr = "CHEST,,,,,,STORESCU,,,,";
  ASSERT_EQ(updates->ToCommaSeperatedString(), cdr);

  RestDicomImport resource;
  resource.SetDicomPart10File(part10);
  // The size given for the import type is that of the file alone. The two lengths and the 23
  // characters of CDR text are not counted. For the commit type the answer is -1.
  EXPECT_EQ(resource.GetStreamSize(R::DicomImportV1), static_cast<int64_t>(file.size()));
  EXPECT_EQ(resource.GetStreamSize(R::DicomCommitV1), -1);
  part10->GetSopStream()->Seek(100, IStream::Begin);  // the file is sent from its start all the same
  // The first round starts with the stream at byte 100, the second wherever the first send left
  // it. Both must give the whole file, so each write has to go back to the start itself.
  for (int round = 0; round < 2; ++round) {
    auto sent = Memory({});
    ASSERT_TRUE(resource.WriteDataToStream(sent, R::DicomImportV1));
    Body expected;
    expected.U32(static_cast<uint32_t>(file.size())).Raw(file);
    Str(expected, cdr);
    EXPECT_EQ(Drain(*sent), expected.bytes);
  }

  // The reply names the stored file.
  for (bool memory : {true, false}) {
    ASSERT_TRUE(resource.ReadDataFromStream(
        BodyOn(memory, Body().U32(8).Raw({'s', 't', 'o', 'r', 'e', 'd', 0, 'x'}).bytes), R::OctetStream));
    // The name length is 8, but the name ends at its zero byte: "stored" is kept, the zero and the
    // "x" behind it are dropped.
    EXPECT_EQ(part10->GetSopFilename(), "stored");
  }
}

TEST(RestDicomImport, RefusesWhatItCannotSendAndRepliesWithoutAName) {
  RestDicomImport resource;
  auto sent = Memory({});
  EXPECT_FALSE(resource.WriteDataToStream(sent, R::DicomImportV1));  // no file
  TSharedPtr<Common::DicomPart10File> part10(new Common::DicomPart10File());
  resource.SetDicomPart10File(part10);
  EXPECT_FALSE(resource.WriteDataToStream(sent, R::DicomImportV1));  // no SOP stream
  auto empty = Memory({});
  part10->SetSopStream(*empty);
  EXPECT_FALSE(resource.WriteDataToStream(sent, R::DicomImportV1));  // an empty one
  // Three refused writes have gone to the same stream, and not one left even a length prefix in
  // it.
  EXPECT_EQ(sent->GetLength(), 0);

  // No CDR updates: the usage error of the const pointer.
  auto one = Memory({7});
  part10->SetSopStream(*one);
  EXPECT_EQ(Thrown([&] { resource.WriteDataToStream(Memory({}), R::DicomImportV1); }),
            "TBasicSharedPtr< T >::operator->( void ) const: uninitialized pointer usage");

  // Replies: empty name, short name, no body, empty body, no file held.
  EXPECT_FALSE(resource.ReadDataFromStream(Memory(Body().U32(0).bytes), R::DicomImportV1));
  EXPECT_FALSE(resource.ReadDataFromStream(Memory(Body().U32(5).Raw({'a', 'b'}).bytes), R::DicomImportV1));
  EXPECT_FALSE(resource.ReadDataFromStream(Plain(Body().U32(0x7FFFFFFF).Raw({'a', 'b'}).bytes, false), R::OctetStream));
  EXPECT_FALSE(resource.ReadDataFromStream(TSharedPtr<IStream>(), R::DicomImportV1));
  EXPECT_FALSE(resource.ReadDataFromStream(Memory({}), R::DicomImportV1));
  RestDicomImport noFile;
  // Reading a reply with no file held gives false, while asking for the size, just below, throws.
  // The file has to be set before GetStreamSize is called with a type such as OctetStream.
  EXPECT_FALSE(noFile.ReadDataFromStream(Memory(Body().U32(1).U8('n').bytes), R::DicomImportV1));
  EXPECT_EQ(Thrown([&] { (void)noFile.GetStreamSize(R::OctetStream); }),
            "TBasicSharedPtr< T >::operator->( void ) const: uninitialized pointer usage");
}

// The request is a single text: the study UID first, then the SOP UIDs, separated by commas. SOP
// UIDs alone are not enough to send.
TEST(RestDicomCommit, AsksWithOneCommaSeparatedText) {
  RestDicomCommit resource;
  auto sent = Memory({});
  EXPECT_FALSE(resource.WriteDataToStream(sent, R::DicomCommitV1));  // no study UID
  EXPECT_EQ(sent->GetLength(), 0);
  resource.AddSopUid("3");
  EXPECT_FALSE(resource.WriteDataToStream(sent, R::DicomCommitV1));
  resource.AddStudyUid("9.9");
  resource.AddStudyUid("1.2");  // replaces
  resource.AddSopUids({"4"});   // appends
  ASSERT_TRUE(resource.WriteDataToStream(sent, R::OctetStream));
  // "9.9" was replaced by "1.2", and "4" was added behind "3", which gives "1.2,3,4", 7 bytes.
  EXPECT_EQ(Drain(*sent), Body().U32(7).Raw({'1', '.', '2', ',', '3', ',', '4'}).bytes);
}

// Each comma closes an entry, and what follows the last comma counts only if it is not empty.
// "a,,b," thus gives a, an empty entry and b, and "," gives one empty entry.
TEST(RestDicomCommit, ParsedListsKeepEmptyEntriesButNoTrailingOne) {
  struct Case {
    const char* text;
    Strings entries;
  };
  const Case cases[] = {
      {"", {}},    {"a", {"a"}},     {"a,", {"a"}}, {",a", {"", "a"}}, {"a,,b,", {"a", "", "b"}},
      {",", {""}}, {",,", {"", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(Internals::ParseCommaList(c.text), c.entries) << c.text;
  // Without a leading UID the result is empty even when there are entries to list. With a UID and
  // no entries it is the UID alone, with no comma behind it.
  EXPECT_EQ(Internals::FormatCommaList("", {"3"}), "");
  EXPECT_EQ(Internals::FormatCommaList("1.2", {}), "1.2");
}

// Two length-prefixed texts back to back, the shape of a commit reply. The presentation-state
// tests use it for a pair of names as well.
Bytes Texts(const std::string& first, const std::string& second) {
  Body b;
  Str(b, first);
  Str(b, second);
  return b.bytes;
}

// Each of the two texts starts with the study UID, which is checked and left out of the list. The
// flag follows the second text: true when it brings entries, false when it holds only the UID or
// nothing before its zero byte.
TEST(RestDicomCommit, ReadsBothResultListsAgainstTheStudyUid) {
  struct Result {
    Strings first, second;
    bool flag;
  };
  const auto resultOf = [](const RestDicomCommit& r) {
    std::string study;
    Result out;
    r.GetCommitResult(study, out.first, out.second, out.flag);
    return out;
  };
  for (bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "memory body" : "plain body");
    // Results carry over from one read to the next and the steps below depend on that, so each
    // kind of stream starts with a new resource.
    RestDicomCommit resource;
    resource.AddStudyUid("1.2");
    ASSERT_TRUE(resource.ReadDataFromStream(BodyOn(memory, Texts("1.2,a,,b,", "1.2,c")), R::DicomCommitV1));
    Result r = resultOf(resource);
    EXPECT_EQ(r.first, (Strings{"a", "", "b"}));
    EXPECT_EQ(r.second, Strings{"c"});
    EXPECT_TRUE(r.flag);

    // Both lengths 0 (8 bytes): true, nothing changes.
    ASSERT_TRUE(resource.ReadDataFromStream(BodyOn(memory, Body().U32(0).U32(0).bytes), R::OctetStream));
    r = resultOf(resource);
    EXPECT_EQ(r.first, (Strings{"a", "", "b"}));
    EXPECT_TRUE(r.flag);
    // A first text of 0 bytes, a second that is the study UID alone: the
    // flag goes false, the first list stays.
    ASSERT_TRUE(
        resource.ReadDataFromStream(BodyOn(memory, Body().U32(0).U32(3).Raw({'1', '.', '2'}).bytes), R::OctetStream));
    r = resultOf(resource);
    EXPECT_EQ(r.first, (Strings{"a", "", "b"}));
    EXPECT_TRUE(r.second.empty());
    EXPECT_FALSE(r.flag);
    // A second text that is empty once cut at its zero byte: flag false.
    ASSERT_TRUE(resource.ReadDataFromStream(BodyOn(memory, Texts("1.2", "1.2,x")), R::OctetStream));
    // The read just before set the flag back to true, so the false seen below comes from this
    // body. Its second text has length 1 and holds only a zero byte, which is not the same as
    // length 0: two zero lengths would have left the flag alone.
    ASSERT_TRUE(resource.ReadDataFromStream(BodyOn(memory, Body().U32(0).U32(1).U8(0).bytes), R::OctetStream));
    EXPECT_FALSE(resultOf(resource).flag);
  }
}

TEST(RestDicomCommit, RefusesAnotherStudyAndTextsTheBodyDoesNotHold) {
  RestDicomCommit resource;
  resource.AddStudyUid("1.2");
  // A first text naming another study: false; its list replaced all the same.
  EXPECT_FALSE(resource.ReadDataFromStream(Memory(Texts("1.3,a", "1.2,b")), R::DicomCommitV1));
  // A second one naming another study: false, the first list read.
  EXPECT_FALSE(resource.ReadDataFromStream(Memory(Texts("1.2,a", "1.20,b")), R::DicomCommitV1));
  // "1.20" begins with "1.2", so the first entry has to be compared whole; a prefix test would
  // accept the wrong study. The flag starts out true here to show that GetCommitResult really
  // writes it.
  std::string study;
  Strings first, second;
  bool flag = true;
  resource.GetCommitResult(study, first, second, flag);
  EXPECT_EQ(study, "1.2");
  EXPECT_EQ(first, Strings{"a"});
  EXPECT_FALSE(flag);
  // Lengths beyond the body, from either stream; no body; an empty one.
  EXPECT_FALSE(resource.ReadDataFromStream(Memory(Body().U32(50).Raw({'1'}).bytes), R::DicomCommitV1));
  EXPECT_FALSE(resource.ReadDataFromStream(Plain(Body().U32(0xFFFFFFFF).Raw({'1'}).bytes, false), R::DicomCommitV1));
  EXPECT_FALSE(resource.ReadDataFromStream(Memory(Body().U32(0).U32(9).bytes), R::DicomCommitV1));
  EXPECT_FALSE(resource.ReadDataFromStream(TSharedPtr<IStream>(), R::DicomCommitV1));
  EXPECT_FALSE(resource.ReadDataFromStream(Memory({}), R::DicomCommitV1));
  EXPECT_EQ(resource.GetStreamSize(R::DicomCommitV1), -1);
}

// Names are added to the object the caller set, behind those already in it, so each pass needs a
// new one. The count includes empty names: here 2 are announced and only "ps2" is added.
TEST(RestPresentationStateNames, AppendsTheNamesSkippingEmptyOnes) {
  for (bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "memory body" : "plain body");
    RestPresentationStateNames resource;
    TSharedPtr<Common::PresentationStateNames> names(new Common::PresentationStateNames());
    names->AddPresentationStateName("earlier");
    resource.SetPresentationStateNames(names);
    Body body;
    body.I32(2).U32(0);
    Str(body, "ps2");
    ASSERT_TRUE(resource.ReadDataFromStream(BodyOn(memory, body.bytes), R::PresentationStateNamesV1));
    EXPECT_EQ(names->GetPresentationStateNames(), (Strings{"earlier", "ps2"}));
    // A count below 1 adds nothing.
    ASSERT_TRUE(resource.ReadDataFromStream(BodyOn(memory, Body().I32(-5).bytes), R::OctetStream));
    ASSERT_TRUE(resource.ReadDataFromStream(BodyOn(memory, Body().I32(0).bytes), R::OctetStream));
    EXPECT_EQ(names->GetPresentationStateNames().size(), 2u);
  }
  // Writing succeeds for any type and with no names object set, and puts nothing in the stream.
  RestPresentationStateNames writer;
  auto sent = Memory({});
  EXPECT_TRUE(writer.WriteDataToStream(sent, "x/any"));
  EXPECT_EQ(sent->GetLength(), 0);
}

// Here a body that ends too early gives false, where the study resources throw, and the names read
// before the break stay added.
TEST(RestPresentationStateNames, EveryShortReadIsFalseNeverAnException) {
  const Bytes fine = Texts("a", "b");
  struct Case {
    const char* name;
    Bytes body;
    Strings kept;
  };
  // The count is not weighed against the body first: with 0x7FFFFFFF announced, "a" is still read
  // and kept, and the read fails at the second name. The length 2^32 - 1 has one byte behind it
  // and must fail without adding a name.
  const Case cases[] = {
      {"count cut short", {2, 0}, {}},
      {"name length cut short", Body().I32(3).Raw(fine).U8(1).bytes, {"a", "b"}},
      {"name cut short", Body().I32(2).U32(1).U8('a').U32(9).U8('b').bytes, {"a"}},
      {"count far beyond the body", Body().I32(0x7FFFFFFF).U32(1).U8('a').bytes, {"a"}},
      {"name length 2^32 - 1", Body().I32(1).U32(0xFFFFFFFF).U8('a').bytes, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestPresentationStateNames resource;
    TSharedPtr<Common::PresentationStateNames> names(new Common::PresentationStateNames());
    resource.SetPresentationStateNames(names);
    EXPECT_FALSE(resource.ReadDataFromStream(Memory(c.body), R::OctetStream));
    EXPECT_EQ(names->GetPresentationStateNames(), c.kept);
  }
  // With no names object set, a name to store gives false and not an exception. A body with only
  // empty names succeeds, since nothing has to be stored.
  RestPresentationStateNames none;
  EXPECT_FALSE(none.ReadDataFromStream(Memory(Body().I32(1).Raw(Texts("a", "")).bytes), R::OctetStream));
  EXPECT_TRUE(none.ReadDataFromStream(Memory(Body().I32(1).U32(0).bytes), R::OctetStream));  // nothing to add
  EXPECT_FALSE(none.ReadDataFromStream(Plain(Body().I32(0).bytes, false), R::OctetStream));
  EXPECT_FALSE(none.ReadDataFromStream(Memory({}), R::OctetStream));
  EXPECT_FALSE(none.ReadDataFromStream(TSharedPtr<IStream>(), R::OctetStream));
}

// The seven new values in the order the reply carries them: study UID, patient id, name, birth
// date, sex, accession, study date. The last text takes 4 + 8 bytes, which the short-reply test
// counts on for its cuts.
Bytes MoveReply() {
  Body b;
  for (const char* s : {"2.25.9", "P9", "Doe^Jane", "19700101", "F", "A77", "20240131"}) Str(b, s);
  return b.bytes;
}

// The request carries the number, the user and the reason, two counted lists of URLs, then seven
// texts in the same order as the reply. The reply fills only the new values of the same info
// object.
TEST(RestMoveImagesInfo, SendsTheMoveAndReadsTheNewValues) {
  RestMoveImagesInfo resource;
  TSharedPtr<Common::MoveImagesInfo> info(new Common::MoveImagesInfo(0x0A0B0C0D, "dr", "wrong patient", {"s/1", "s/2"},
                                                                     {"i/1"}, "2.25.1", "P1", "Doe^John", "19600101",
                                                                     "M", "A1", "20240130"));
  resource.SetMoveImagesInfo(info);
  auto sent = Memory({});
  ASSERT_TRUE(resource.WriteDataToStream(sent, R::MoveImagesV1));
  Body expected;
  expected.U32(0x0A0B0C0D);
  Str(expected, "dr");
  Str(expected, "wrong patient").U32(2);
  Str(expected, "s/1");
  Str(expected, "s/2").U32(1);
  Str(expected, "i/1");
  for (const char* s : {"2.25.1", "P1", "Doe^John", "19600101", "M", "A1", "20240130"}) Str(expected, s);
  EXPECT_EQ(Drain(*sent), expected.bytes);

  // No study URLs and no images: both counts still written, as 0.
  RestMoveImagesInfo bare;
  bare.SetMoveImagesInfo(TSharedPtr<Common::MoveImagesInfo>(new Common::MoveImagesInfo()));
  auto bareSent = Memory({});
  ASSERT_TRUE(bare.WriteDataToStream(bareSent, R::OctetStream));
  const Bytes zeros(48, 0);  // twelve 4-byte fields
  // One number, two texts, two list counts and seven texts make the twelve fields. Each is written
  // even when empty, so the reader can rely on the positions.
  EXPECT_EQ(Drain(*bareSent), zeros);

  for (bool memory : {true, false}) {
    ASSERT_TRUE(resource.ReadDataFromStream(BodyOn(memory, MoveReply()), R::MoveImagesV1));
    EXPECT_EQ(info->GetNewStudyUid(), "2.25.9");
    EXPECT_EQ(info->GetNewPatientId(), "P9");
    EXPECT_EQ(info->GetNewPatientName(), "Doe^Jane");
    EXPECT_EQ(info->GetNewPatientBirthDate(), "19700101");
    EXPECT_EQ(info->GetNewPatientSex(), "F");
    EXPECT_EQ(info->GetNewAccession(), "A77");
    EXPECT_EQ(info->GetNewStudyDate(), "20240131");
    EXPECT_EQ(info->GetUser(), "dr");  // the request's fields are not in the reply
  }
}

TEST(RestMoveImagesInfo, RefusesShortRepliesAndMissingObjects) {
  RestMoveImagesInfo resource;
  TSharedPtr<Common::MoveImagesInfo> info(new Common::MoveImagesInfo());
  resource.SetMoveImagesInfo(info);
  Bytes cut = MoveReply();
  // Leaves 5 of the 8 bytes of the study date, so its length is read whole and the text itself
  // comes up short.
  cut.resize(cut.size() - 3);
  EXPECT_EQ(Thrown([&] { resource.ReadDataFromStream(Memory(cut), R::MoveImagesV1); }), kBytesText);
  EXPECT_EQ(info->GetNewAccession(), "A77");  // the six before it stored
  cut.resize(cut.size() - 7);                 // into the last text's length
  // Ten bytes are gone by now out of the last text's 12, which leaves 2 of the 4 length bytes. The
  // error changes from the bytes text to the integer text.
  EXPECT_EQ(Thrown([&] { resource.ReadDataFromStream(Memory(cut), R::MoveImagesV1); }), kIntegerText);
  // A text length far beyond the body: the same error, nothing allocated.
  EXPECT_EQ(Thrown([&] { resource.ReadDataFromStream(Memory(Body().U32(0xFFFFFFF0).bytes), R::MoveImagesV1); }),
            kBytesText);
  EXPECT_FALSE(resource.ReadDataFromStream(Plain(MoveReply(), false), R::MoveImagesV1));
  EXPECT_FALSE(resource.ReadDataFromStream(TSharedPtr<IStream>(), R::MoveImagesV1));

  RestMoveImagesInfo none;
  // A missing info object throws on both reading and writing. A target that cannot be written,
  // tried below with the object set, only gives false.
  EXPECT_EQ(Thrown([&] { none.ReadDataFromStream(Memory(MoveReply()), R::MoveImagesV1); }), kHeldText);
  EXPECT_EQ(Thrown([&] { none.WriteDataToStream(Memory({}), R::MoveImagesV1); }), kHeldText);
  const unsigned char fixed[1] = {0};
  EXPECT_FALSE(resource.WriteDataToStream(TSharedPtr<IStream>(new MemoryStream(fixed, 1, true)), R::MoveImagesV1));
}

}  // namespace
