// The study-information and service resources: each body as golden bytes
// written and read back, the checked and strict reads of each, and the
// bodies they refuse (lying counts, a mislabelled last update, an audit
// reply of 13 other bytes, a migration status that does not parse).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"
#include "restclients/DevivOroradezuToolkit/RestLogMessage.h"
#include "restclients/DevivOroradezuToolkit/RestPingEntity.h"
#include "restclients/DevivOroradezuToolkit/RestStudyAuditMessage.h"
#include "restclients/DevivOroradezuToolkit/RestStudyFileSizeEntity.h"
#include "restclients/DevivOroradezuToolkit/RestStudyInformation.h"
#include "restclients/DevivOroradezuToolkit/RestStudyLastUpdate.h"
#include "restclients/DevivOroradezuToolkit/RestStudyMigrate.h"
#include "restclients/DevivOroradezuToolkit/RestStudyMigrateStat.h"
#include "restclients/DevivOroradezuToolkit/RestVolumesEntity.h"
#include "restclients/DevivOroradezuToolkit/tests/TestStreams.h"

namespace {

using namespace Tolvane::Qen::DevivOroradezu::Toolkit;
using namespace ResourceTesting;
namespace Common = Tolvane::Qen::DevivOroradezu::Common;
using R = Common::RepresentationConstants;
using Strings = std::vector<std::string>;

// The refusal tests compare what() in full, so these texts must match the library's wording
// exactly. A four-byte number cut short gives the first, string content cut short gives the
// second, and using a resource that holds no message or work item gives the third.
constexpr const char* kIntegerText = "Stream read exception: can not read an entire integer from the stream.";
constexpr const char* kBytesText = "Stream read exception: can not read bytes from the stream.";
constexpr const char* kHeldText = "TBasicSharedPtr< T >::operator->( void ): uninitialized pointer usage";

// Strings travel as an unsigned four-byte count followed by the bytes, with no terminator: "a"
// becomes 01 00 00 00 61. Returning the builder lets a number be chained straight after a string.
Body& Str(Body& b, const std::string& s) {
  return b.U32(static_cast<uint32_t>(s.size())).Raw(Bytes(s.begin(), s.end()));
}
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A call that returns normally yields an empty string, so comparing with an expected text fails
// both when the text differs and when nothing was thrown. The call's own bool result is dropped.
template <class F>
std::string Thrown(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::string();
}

// The second kind of stream is seekable here. Tests that need a forward-only body call Plain with
// false themselves, because several strict readers refuse such a stream.
TSharedPtr<IStream> BodyOn(bool memory, const Bytes& bytes) {
  return memory ? TSharedPtr<IStream>(Memory(bytes)) : Plain(bytes);
}

// Tests use this stream where a write has to be refused with false. The buffer is static so that
// it outlives the streams built over it.
TSharedPtr<IStream> ReadOnlyTarget() {
  static const unsigned char fixed[1] = {0};
  return TSharedPtr<IStream>(new MemoryStream(fixed, 1, true));
}

TEST(RestStudyFileSizeEntity, ReadsTwoSizesAndACount) {
  // Each size is a 64-bit value sent low half first: 0x89ABCDEF then 1 gives 0x189ABCDEF, and
  // 0xFFFFFFFE then 0xFFFFFFFF gives -2. With the four-byte count that makes 8 + 8 + 4 = 20 bytes.
  const Bytes body = Body().U32(0x89ABCDEF).U32(0x00000001).U32(0xFFFFFFFE).U32(0xFFFFFFFF).I32(42).bytes;
  ASSERT_EQ(body.size(), 20u);
  for (bool memory : {true, false}) {
    RestStudyFileSizeEntity resource;
    // The size is -1 until a body has been read. Afterwards it is 20 even for the unknown type
    // "x/any", so the type plays no part in that answer.
    EXPECT_EQ(resource.GetStreamSize(R::StudyFileSizeV1), -1);
    ASSERT_TRUE(resource.ReadDataFromStream(BodyOn(memory, body), R::StudyFileSizeV1));
    EXPECT_EQ(resource.GetPixelFileSize(), 0x189ABCDEFll);
    EXPECT_EQ(resource.GetMetaFileSize(), -2);
    EXPECT_EQ(resource.GetSopInstanceCount(), 42);
    EXPECT_EQ(resource.GetStreamSize("x/any"), 20);
  }
  // 19 bytes: the two sizes are stored, then the count cannot be read.
  RestStudyFileSizeEntity resource;
  const Bytes cut(body.begin(), body.end() - 1);
  EXPECT_EQ(Thrown([&] { resource.ReadDataFromStream(Memory(cut), R::OctetStream); }), kIntegerText);
  EXPECT_EQ(resource.GetPixelFileSize(), 0x189ABCDEFll);
  EXPECT_EQ(resource.GetMetaFileSize(), -2);
  EXPECT_EQ(resource.GetSopInstanceCount(), 0);
  // Here the body is complete, but the stream cannot seek. That is answered with false, as a null
  // stream is, while a short seekable body throws.
  EXPECT_FALSE(resource.ReadDataFromStream(Plain(body, false), R::OctetStream));
  EXPECT_FALSE(resource.ReadDataFromStream(TSharedPtr<IStream>(), R::OctetStream));
  EXPECT_FALSE(resource.WriteDataToStream(Memory({}), R::OctetStream));
}

TEST(RestStudyInformation, ReadsTheMetaFileSize) {
  RestStudyInformation resource;
  // The fifth byte is not part of the value. It is there to show that the reported size is the
  // length of the body, 5, and not the four bytes that were parsed.
  ASSERT_TRUE(resource.ReadDataFromStream(Memory(Body().I32(-7).U8(9).bytes), R::StudyInformationV1));
  EXPECT_EQ(resource.GetMetaFileSize(), -7);  // the wire field is signed
  EXPECT_EQ(resource.GetStreamSize(R::OctetStream), 5);
  // Three bytes on a seekable stream throw, while four good bytes on a forward-only stream return
  // false. Callers have to handle both kinds of failure.
  EXPECT_EQ(Thrown([&] { resource.ReadDataFromStream(Plain({1, 2, 3}), R::OctetStream); }), kIntegerText);
  EXPECT_FALSE(resource.ReadDataFromStream(Plain({1, 2, 3, 4}, false), R::OctetStream));
}

TEST(RestStudyLastUpdate, ReadsUnderTheComponentCrcTypeOnly) {
  const Bytes body = Body().U32(20240131).U32(235959).bytes;
  RestStudyLastUpdate resource;
  // The type is checked before anything is stored, so the date is still 0 afterwards. The same
  // eight bytes are accepted under the image component type.
  EXPECT_FALSE(resource.ReadDataFromStream(Memory(body), "application/vnd.tolvane.qen.devivororadezu.lastupdate.v1"));
  EXPECT_EQ(resource.GetDate(), 0u);
  ASSERT_TRUE(
      resource.ReadDataFromStream(Memory(body), "application/vnd.tolvane.qen.devivororadezu.imagecomponentcrc.v1"));
  EXPECT_EQ(resource.GetDate(), 20240131u);
  EXPECT_EQ(resource.GetTime(), 235959u);
  // Checked reads: a short time is false, the date read before it stays.
  EXPECT_FALSE(resource.ReadDataFromStream(Plain(Body().U32(1).U8(2).bytes, false), R::OctetStream));
  // The resource now mixes the new date 1 with the time 235959 of the earlier read, so after a
  // false result the pair does not belong together.
  EXPECT_EQ(resource.GetDate(), 1u);
  EXPECT_EQ(resource.GetTime(), 235959u);
  EXPECT_FALSE(resource.ReadDataFromStream(TSharedPtr<IStream>(), R::OctetStream));
  // The size is known only for a type a caller put into the accepted list.
  EXPECT_EQ(resource.GetStreamSize(R::ImageComponentCRCV1), -1);
  resource.AddAcceptedResourceRepresentation(R::ImageComponentCRCV1);
  EXPECT_EQ(resource.GetStreamSize(R::ImageComponentCRCV1), 8);
  // The size lookup follows the accepted list alone: octet stream was never added, so it gives -1
  // even though a read under that type gets as far as storing the date.
  EXPECT_EQ(resource.GetStreamSize(R::OctetStream), -1);
}

TEST(RestPingEntity, ReadsTheFirstFourBytesOnly) {
  struct Case {
    const char* name;
    Bytes body;
    bool read;
    int value;
  };
  // A value of 77 in the last column means the refused read left the earlier value alone. The
  // 8-byte case shows that bytes after the first four are ignored, not refused.
  const Case cases[] = {
      {"3 bytes", {1, 2, 3}, false, 77},
      {"4 bytes", Body().I32(-3).bytes, true, -3},
      {"8 bytes", Body().I32(5).I32(6).bytes, true, 5},
      {"empty", {}, false, 77},
  };
  for (const Case& c : cases) {
    for (bool memory : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (memory ? ", memory body" : ", forward-only body"));
      RestPingEntity resource;
      // Loads 77 first, so that a failed read which cleared or overwrote the value would be
      // noticed.
      ASSERT_TRUE(resource.ReadDataFromStream(Memory(Body().I32(77).bytes), R::PingV1));
      EXPECT_EQ(resource.ReadDataFromStream(memory ? TSharedPtr<IStream>(Memory(c.body)) : Plain(c.body, false),
                                            R::OctetStream),
                c.read);
      EXPECT_EQ(resource.GetPingValue(), c.value);
    }
  }
  RestPingEntity resource;
  // Unlike the file size resource, this one knows its size of 4 without any read, but only for its
  // own type.
  EXPECT_EQ(resource.GetStreamSize(R::PingV1), 4);
  EXPECT_EQ(resource.GetStreamSize(R::LogMessageV1), -1);
  EXPECT_FALSE(resource.ReadDataFromStream(TSharedPtr<IStream>(), R::PingV1));
}

TEST(RestLogMessage, SendsTheRecordAndReadsTheResult) {
  RestLogMessage resource(-2, 0xFFFFFFFEu, "disk", "");
  auto sent = Memory({});
  ASSERT_TRUE(resource.WriteDataToStream(sent, R::LogMessageV1));
  EXPECT_EQ(Drain(*sent), Body().I32(-2).U32(0xFFFFFFFE).U32(4).Raw(Text("disk")).U32(0).bytes);
  RestLogMessage blank;
  auto blankSent = Memory({});
  ASSERT_TRUE(blank.WriteDataToStream(blankSent, R::OctetStream));
  // A blank record still has all four fields: two zero numbers and two zero string lengths, 4 x 4
  // = 16 bytes.
  EXPECT_EQ(Drain(*blankSent), Bytes(16, 0));

  EXPECT_EQ(resource.GetLogResult(), 0);
  ASSERT_TRUE(resource.ReadDataFromStream(Memory(Body().I32(9).bytes), R::LogMessageV1));
  EXPECT_EQ(resource.GetLogResult(), 9);
  EXPECT_EQ(Thrown([&] { resource.ReadDataFromStream(Plain({1, 2}), R::LogMessageV1); }), kIntegerText);
  EXPECT_FALSE(resource.ReadDataFromStream(Plain(Body().I32(1).bytes, false), R::LogMessageV1));
  EXPECT_FALSE(resource.WriteDataToStream(ReadOnlyTarget(), R::LogMessageV1));
  // A null target throws because the writer dereferences the pointer, whereas a target that cannot
  // be written returns false.
  EXPECT_EQ(Thrown([&] { resource.WriteDataToStream(TSharedPtr<IStream>(), R::LogMessageV1); }),
            "TBasicSharedPtr< T >::operator*( void ): uninitialized pointer usage");
  EXPECT_EQ(resource.GetStreamSize(R::LogMessageV1), -1);
}

TEST(RestVolumesEntity, ReadsTheNamesAndClearsTheListEachTime) {
  Body two;
  two.I32(2);
  Str(two, "a");
  Str(two, "bc");
  for (bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "memory body" : "forward-only body");
    const auto on = [&](const Bytes& b) { return memory ? TSharedPtr<IStream>(Memory(b)) : Plain(b, false); };
    RestVolumesEntity resource;
    ASSERT_TRUE(resource.ReadDataFromStream(on(two.bytes), R::SBGetVolumesV1));
    EXPECT_EQ(resource.GetVolumes(), (Strings{"a", "bc"}));
    ASSERT_TRUE(resource.ReadDataFromStream(on(Body().I32(0).bytes), R::OctetStream));
    EXPECT_TRUE(resource.GetVolumes().empty());
    // Puts a name in the list so that the empty result below proves the clearing. A negative count
    // is no error: it reads as a list without names and returns true.
    resource.GetVolumes() = {"x"};
    ASSERT_TRUE(resource.ReadDataFromStream(on(Body().I32(-4).bytes), R::OctetStream));
    EXPECT_TRUE(resource.GetVolumes().empty());

    // A negative name length: false, the names before it kept.
    Body negative;
    negative.I32(2);
    Str(negative, "v1").I32(-1);
    EXPECT_FALSE(resource.ReadDataFromStream(on(negative.bytes), R::OctetStream));
    // Only a lower bound is checked: how many entries the list has after a failed read is left
    // open, as long as the first holds the name already read.
    ASSERT_GE(resource.GetVolumes().size(), 1u);
    EXPECT_EQ(resource.GetVolumes()[0], "v1");
    // A body ending inside a name or a length.
    EXPECT_EQ(
        Thrown([&] { resource.ReadDataFromStream(on(Body().I32(1).I32(3).Raw(Text("ab")).bytes), R::OctetStream); }),
        kBytesText);
    // The first name is complete, then a single byte is left where the second length should start,
    // so the failure is that of an integer and not of the name bytes.
    EXPECT_EQ(Thrown([&] {
                resource.ReadDataFromStream(on(Body().I32(2).I32(4).Raw(Text("abcd")).U8(3).bytes), R::OctetStream);
              }),
              kIntegerText);
  }
  EXPECT_FALSE(RestVolumesEntity().ReadDataFromStream(TSharedPtr<IStream>(), R::OctetStream));
  EXPECT_EQ(RestVolumesEntity().GetStreamSize(R::SBGetVolumesV1), -1);
}

TEST(RestVolumesEntity, RefusesACountTheBodyCannotHoldBeforeSizingTheList) {
  // Ten bytes follow the count, two names of 4 + 1 each. Every name needs at least its four-byte
  // length, so even 3 names would take 12 bytes and are refused. The two huge counts must fail in
  // the same way, without the list being sized from them.
  for (int32_t count : {1000000, 0x7FFFFFFF, 3}) {
    SCOPED_TRACE(count);
    RestVolumesEntity resource;
    Body body;
    body.I32(count);
    Str(body, "a");
    Str(body, "b");  // room for two names only
    EXPECT_FALSE(resource.ReadDataFromStream(Memory(body.bytes), R::SBGetVolumesV1));
    EXPECT_TRUE(resource.GetVolumes().empty());
  }
}

// The expected wire form of the audit record: seven strings, with the access type as a number
// between the address and the alternate user ID. Even with all strings empty it takes 8 x 4 = 32
// bytes, so a 13-byte reply can never be a record.
Body AuditBody() {
  Body b;
  Str(b, "u1");
  Str(b, "viewer");
  Str(b, "ward 3");
  Str(b, "10.0.0.7").U32(0x01000002);
  Str(b, "");
  Str(b, "PID7");
  Str(b, "ACC9");
  return b;
}

TEST(RestStudyAuditMessage, SendsTheRecordAndReadsEitherReply) {
  RestStudyAuditMessage resource;
  // The argument "ignored" has no place in AuditBody, which shows that it is not sent. The access
  // type comes first in this constructor but fifth on the wire.
  TSharedPtr<Common::StudyAuditMessage> message(
      new Common::StudyAuditMessage(0x01000002, "u1", "ignored", "viewer", "ward 3", "10.0.0.7", "", "PID7", "ACC9"));
  // The resource shares this object with the test, so whatever a reply changes is visible through
  // the message pointer.
  resource.SetStudyAuditMessage(message);
  auto sent = Memory({});
  ASSERT_TRUE(resource.WriteDataToStream(sent, R::SBSendStudyAuditMessageV1));
  EXPECT_EQ(Drain(*sent), AuditBody().bytes);

  // "METADATA ONLY": true, the held message untouched.
  for (bool memory : {true, false}) {
    ASSERT_TRUE(resource.ReadDataFromStream(BodyOn(memory, Text("METADATA ONLY")), R::OctetStream));
    EXPECT_EQ(message->GetUserId(), "u1");
    EXPECT_EQ(message->GetAccessionNumber(), "ACC9");
  }
  // Any other 13 bytes: false.
  EXPECT_FALSE(resource.ReadDataFromStream(Memory(Text("METADATA only")), R::OctetStream));
  Bytes withZero = Text("METADATA ONLY");
  // Replaces the final letter and keeps the length at 13, so the comparison has to cover the last
  // byte as well.
  withZero[12] = 0;
  EXPECT_FALSE(resource.ReadDataFromStream(Memory(withZero), R::OctetStream));

  // The record layout, with an empty user ID.
  Body reply;
  // A zero length is a valid empty string here, and it must replace the "u1" held before.
  Str(reply, "");
  Str(reply, "a");
  Str(reply, "l");
  Str(reply, "::1").U32(7);
  Str(reply, "alt");
  Str(reply, "p");
  Str(reply, "n");
  ASSERT_TRUE(resource.ReadDataFromStream(Plain(reply.bytes), R::SBSendStudyAuditMessageV1));
  EXPECT_EQ(message->GetUserId(), "");
  EXPECT_EQ(message->GetAppType(), "a");
  EXPECT_EQ(message->GetUserIPAddress(), "::1");
  EXPECT_EQ(message->GetAccessType(), 7u);
  EXPECT_EQ(message->GetAlternateUserId(), "alt");
  EXPECT_EQ(message->GetAccessionNumber(), "n");
}

TEST(RestStudyAuditMessage, RefusesShortRepliesAndMissingParts) {
  RestStudyAuditMessage resource;
  TSharedPtr<Common::StudyAuditMessage> message(new Common::StudyAuditMessage());
  resource.SetStudyAuditMessage(message);
  Bytes cut = AuditBody().bytes;
  // Drops the last two bytes of "ACC9". The length still says 4, so the read throws, but the
  // fields before it, such as the patient ID, are already in the message.
  cut.resize(cut.size() - 2);
  EXPECT_EQ(Thrown([&] { resource.ReadDataFromStream(Memory(cut), R::OctetStream); }), kBytesText);
  EXPECT_EQ(message->GetPatientId(), "PID7");
  EXPECT_FALSE(resource.ReadDataFromStream(Plain(AuditBody().bytes, false), R::OctetStream));
  EXPECT_FALSE(resource.ReadDataFromStream(TSharedPtr<IStream>(), R::OctetStream));
  EXPECT_FALSE(resource.WriteDataToStream(ReadOnlyTarget(), R::OctetStream));

  RestStudyAuditMessage none;
  // A record needs a message to fill, so a resource without one throws as soon as it is read or
  // written.
  EXPECT_EQ(Thrown([&] { none.ReadDataFromStream(Memory(AuditBody().bytes), R::OctetStream); }), kHeldText);
  EXPECT_EQ(Thrown([&] { none.WriteDataToStream(Memory({}), R::OctetStream); }), kHeldText);
  EXPECT_TRUE(none.ReadDataFromStream(Memory(Text("METADATA ONLY")), R::OctetStream));  // needs no message
}

TSharedPtr<Common::StudyMigrateWorkItem> WorkItem() {
  TSharedPtr<Common::StudyMigrateWorkItem> item(new Common::StudyMigrateWorkItem());
  item->AddStudyUid("1.2");
  item->AddSopUid("1.2.3");
  item->SetFederatedLayerEndpoint("fl");
  TSharedPtr<Common::CdrUpdates> updates(new Common::CdrUpdates());
  updates->SetBodyPart("HEAD");
  item->SetCdrUpdates(updates);
  return item;
}

TEST(RestStudyMigrate, SendsTheWorkItemTextAndReadsItsKey) {
  RestStudyMigrate resource;
  auto item = WorkItem();
  resource.SetStudyMigrateWorkItem(item);
  // Commas end the four fields and a # ends the SOP UID inside the second one. The # marks after
  // HEAD stay in the text although only the body part was set.
  const std::string text = "1.2,1.2.3#,fl,HEAD##########,";
  ASSERT_EQ(item->ToString(), text);
  auto sent = Memory({});
  ASSERT_TRUE(resource.WriteDataToStream(sent, R::StudyMigrateWorkItemV1));
  EXPECT_EQ(Drain(*sent), Body().U32(static_cast<uint32_t>(text.size())).Raw(Text(text)).bytes);

  for (bool memory : {true, false}) {
    // The length covers all four bytes, but the key ends at the first zero byte, so the "z" behind
    // it is dropped and "k1" remains.
    ASSERT_TRUE(
        resource.ReadDataFromStream(BodyOn(memory, Body().U32(4).Raw({'k', '1', 0, 'z'}).bytes), R::OctetStream));
    EXPECT_EQ(item->GetWorkItemKey(), "k1");
  }
  EXPECT_EQ(resource.GetStreamSize(R::OctetStream), -1);
}

TEST(RestStudyMigrate, RefusesRecordsThatWouldNotReadBackAndShortReplies) {
  RestStudyMigrate resource;
  auto item = WorkItem();
  resource.SetStudyMigrateWorkItem(item);
  item->AddSopUid("4#5");  // a separator inside a field
  auto sent = Memory({});
  EXPECT_FALSE(resource.WriteDataToStream(sent, R::StudyMigrateWorkItemV1));
  // The refusal has to come before the first byte goes out. Otherwise the target would be left
  // with a length and no usable text.
  EXPECT_EQ(sent->GetLength(), 0);
  EXPECT_FALSE(resource.WriteDataToStream(ReadOnlyTarget(), R::StudyMigrateWorkItemV1));
  EXPECT_EQ(Thrown([&] { resource.WriteDataToStream(TSharedPtr<IStream>(), R::OctetStream); }),
            "TBasicSharedPtr< T >::operator*( void ): uninitialized pointer usage");
  RestStudyMigrate none;
  EXPECT_EQ(Thrown([&] { none.WriteDataToStream(Memory({}), R::OctetStream); }), kHeldText);

  // Gives the key a known value, so that the check after the loop shows that none of the refused
  // bodies changed it.
  item->SetWorkItemKey("kept");
  // In order: a zero length, a length of 5 with two bytes behind it, half a length, nothing at
  // all, and the largest length with no text. All must give false on both kinds of stream, where
  // the audit reader would throw on a short body.
  for (const Bytes& body :
       {Body().U32(0).bytes, Body().U32(5).Raw(Text("ab")).bytes, Bytes{1, 0}, Bytes{}, Body().U32(0xFFFFFFFF).bytes}) {
    EXPECT_FALSE(resource.ReadDataFromStream(Memory(body), R::OctetStream));
    EXPECT_FALSE(resource.ReadDataFromStream(Plain(body, false), R::OctetStream));
  }
  EXPECT_EQ(item->GetWorkItemKey(), "kept");
  // The body is valid, but there is no work item to take the key. Reading then returns false,
  // while writing without an item throws.
  EXPECT_FALSE(none.ReadDataFromStream(Memory(Body().U32(1).U8('k').bytes), R::OctetStream));
  EXPECT_FALSE(resource.ReadDataFromStream(TSharedPtr<IStream>(), R::OctetStream));
}

Bytes StatusBody(const std::string& text) {
  return Body().U32(static_cast<uint32_t>(text.size())).Raw(Text(text)).bytes;
}

TEST(RestStudyMigrateStat, EachReadHoldsANewStatus) {
  RestStudyMigrateStat resource;
  EXPECT_TRUE(resource.GetStudyMigrateStat().IsNull());
  auto sent = Memory({});
  // Nothing is sent for this resource: the write succeeds for any type given and leaves the target
  // empty.
  EXPECT_TRUE(resource.WriteDataToStream(sent, "x/any"));
  EXPECT_EQ(sent->GetLength(), 0);

  // Six fields, each ended by a comma: work item ID, attempt, total components, completed
  // components, state and message. Here 4 of 10 components are completed and the state is 3.
  ASSERT_TRUE(resource.ReadDataFromStream(Memory(StatusBody("W1,2,10,4,3,copying,")), R::StudyMigrateStatV1));
  const auto first = resource.GetStudyMigrateStat();
  ASSERT_FALSE(first.IsNull());
  EXPECT_EQ(first->GetWorkItemId(), "W1");
  EXPECT_EQ(first->GetAttemptNumber(), 2);
  EXPECT_EQ(first->GetTotalComponentCount(), 10);
  EXPECT_EQ(first->GetCompletedComponentCount(), 4);
  EXPECT_EQ(first->GetItemState(), 3);
  EXPECT_EQ(first->GetItemMessage(), "copying");

  ASSERT_TRUE(resource.ReadDataFromStream(Plain(StatusBody("W1,2,10,10,4,done,"), false), R::OctetStream));
  // A read must build a new object instead of refilling the old one, or a caller still holding the
  // first status would see it change.
  EXPECT_NE(resource.GetStudyMigrateStat().Get(), first.Get());
  EXPECT_EQ(resource.GetStudyMigrateStat()->GetItemMessage(), "done");
  EXPECT_EQ(first->GetItemMessage(), "copying");  // the pointer obtained before keeps its status
}

TEST(RestStudyMigrateStat, RefusedRepliesKeepTheStatusHeldBefore) {
  struct Case {
    const char* name;
    Bytes body;
  };
  // In the last case the explicit length 13 keeps the zero byte and what follows it in the body.
  // Taken whole, the text would have six fields, but reading stops at the zero and leaves "W,1,2",
  // which is too few.
  const Case cases[] = {
      {"length 0 (4 bytes)", Body().U32(0).bytes},
      {"text shorter than its length", Body().U32(30).Raw(Text("W,1,")).bytes},
      {"no length", {7}},
      {"empty body", {}},
      // Texts that are not a status: a failure, not an empty status.
      {"five fields", StatusBody("W,1,2,3,4,")},
      {"no separator", StatusBody("migrating")},
      {"seven fields", StatusBody("W,1,2,3,4,m,x,")},
      {"cut at a zero byte", StatusBody(std::string("W,1,2\0,3,4,m,", 13))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestStudyMigrateStat resource;
    ASSERT_TRUE(resource.ReadDataFromStream(Memory(StatusBody("W,1,2,3,4,m,")), R::OctetStream));
    const auto held = resource.GetStudyMigrateStat();
    EXPECT_FALSE(resource.ReadDataFromStream(Memory(c.body), R::OctetStream));
    // The same pointer shows that the status was not replaced, and the message check after it that
    // it was not altered in place.
    EXPECT_EQ(resource.GetStudyMigrateStat().Get(), held.Get());
    EXPECT_EQ(held->GetItemMessage(), "m");
  }
  EXPECT_FALSE(RestStudyMigrateStat().ReadDataFromStream(TSharedPtr<IStream>(), R::OctetStream));
}

}  // namespace
