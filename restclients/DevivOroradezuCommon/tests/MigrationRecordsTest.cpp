// The migration records' one-line text forms: the written texts, their
// round trips, what a malformed text changes, numbers held to 32 bits, and
// the separator check writers use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "restclients/DevivOroradezuCommon/CdrUpdates.h"
#include "restclients/DevivOroradezuCommon/StudyMigrateStat.h"
#include "restclients/DevivOroradezuCommon/StudyMigrateWorkItem.h"

namespace {

using namespace Tolvane::Qen::DevivOroradezu::Common;
using Strings = std::vector<std::string>;

// The arguments stand in the order of the text's six fields, so Stat("W1", 1, 10, 3, 2, "ok") is
// the record that writes "W1,1,10,3,2,ok,".
StudyMigrateStat Stat(const std::string& id, int32_t a, int32_t t, int32_t c, int32_t s, const std::string& msg) {
  StudyMigrateStat stat;
  stat.SetWorkItemId(id);
  stat.SetAttemptNumber(a);
  stat.SetTotalComponentCount(t);
  stat.SetCompletedComponentCount(c);
  stat.SetItemState(s);
  stat.SetItemMessage(msg);
  return stat;
}

// Turning the record into a list of strings lets one EXPECT_EQ compare two records and print the
// differing values when it fails.
Strings StatFields(const StudyMigrateStat& s) {
  return {s.GetWorkItemId(),
          std::to_string(s.GetAttemptNumber()),
          std::to_string(s.GetTotalComponentCount()),
          std::to_string(s.GetCompletedComponentCount()),
          std::to_string(s.GetItemState()),
          s.GetItemMessage()};
}

TEST(CdrUpdates, TenSeparatorTerminatedFields) {
  CdrUpdates cdr;
  cdr.SetBodyPart("CHEST");
  EXPECT_EQ(cdr.ToCommaSeperatedString(), "CHEST,,,,,,,,,,");
  cdr.SetXdsStudyId("x");
  cdr.SetRemoteAeTitle("AE");
  // The AE title is the seventh value and the XDS study id the tenth, so six hashes stand between
  // CHEST and AE and three between AE and x. An unset value still takes its place, because a
  // separator follows it.
  EXPECT_EQ(cdr.ToString("#"), "CHEST######AE###x#");
  EXPECT_EQ(cdr.GetFields().size(), 10u);
}

TEST(StudyMigrateStat, RoundTripsAndRefusals) {
  const StudyMigrateStat stat = Stat("W1", 1, 10, 3, 2, "ok");
  EXPECT_EQ(stat.ToCommaSeperatedString(), "W1,1,10,3,2,ok,");
  // The second record has six empty or zero values and the third has both ends of the 32-bit
  // range, so neither an empty field nor a minus sign may upset the reader.
  for (const StudyMigrateStat& s :
       {stat, Stat("", 0, 0, 0, 0, ""), Stat("id", INT32_MIN, INT32_MAX, -1, 0, "done with spaces")}) {
    SCOPED_TRACE(s.ToCommaSeperatedString());
    EXPECT_TRUE(s.CanWriteAsText());
    StudyMigrateStat back;
    ASSERT_TRUE(back.ParseString(s.ToCommaSeperatedString()));
    EXPECT_EQ(StatFields(back), StatFields(s));
  }

  // A comma inside a field gives seven fields: refused, nothing changed.
  const StudyMigrateStat withComma = Stat("W1", 1, 10, 3, 2, "failed, retry");
  EXPECT_FALSE(withComma.CanWriteAsText());
  EXPECT_FALSE(Stat("W,1", 1, 1, 1, 1, "").CanWriteAsText());
  // The target starts out filled, so a refused text that wrote even one field would show up in the
  // comparison below.
  StudyMigrateStat target = stat;
  // The three texts split into seven, no and five fields, and six are required.
  for (const std::string& text : {withComma.ToCommaSeperatedString(), std::string(), std::string("a,b,c,d,e,")}) {
    EXPECT_FALSE(target.ParseString(text)) << text;
    EXPECT_EQ(StatFields(target), StatFields(stat));
  }
}

// The field count decides whether a text is taken; the content of a number field does not. A field
// such as "abc" is therefore read as 0 and ParseString still succeeds.
TEST(StudyMigrateStat, NumbersReadAsLeadingDecimalsHeldTo32Bits) {
  struct Case {
    const char* text;
    int32_t value;
  };
  // Reading stops at the first character that is not a digit, so "0x10" gives 0 and "12abc" gives
  // 12. The 24-digit case exceeds 64 bits too, so the value has to be held at the limit while it
  // is read, not just narrowed afterwards.
  const Case cases[] = {
      {"42", 42},
      {"  -7", -7},
      {"+8", 8},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"0x10", 0},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", INT32_MAX},
      {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN},
      {"999999999999999999999999", INT32_MAX},
  };
  for (const Case& c : cases) {
    StudyMigrateStat s;
    // The number under test goes into the second and the fourth field, as in "W,42,1,42,0,m,", so
    // two different members are checked with one text.
    ASSERT_TRUE(s.ParseString(std::string("W,") + c.text + ",1," + c.text + ",0,m,"));
    EXPECT_EQ(s.GetAttemptNumber(), c.value) << c.text;
    EXPECT_EQ(s.GetCompletedComponentCount(), c.value) << c.text;
  }
}

// The CDR updates are passed on as a shared pointer, so items built with the same pointer share
// one object. The key is set in each item to let the tests show that it stays out of the text.
StudyMigrateWorkItem Item(const std::string& study, const Strings& sops, const std::string& endpoint,
                          const StudyMigrateWorkItem::CdrUpdatesPtr& cdr) {
  StudyMigrateWorkItem item;
  item.AddStudyUid(study);
  for (const std::string& sop : sops) item.AddSopUid(sop);
  item.SetFederatedLayerEndpoint(endpoint);
  item.SetCdrUpdates(cdr);
  item.SetWorkItemKey("key-not-in-text");
  return item;
}

TEST(StudyMigrateWorkItem, TextFormAndRoundTrips) {
  StudyMigrateWorkItem::CdrUpdatesPtr empty(new CdrUpdates());
  const StudyMigrateWorkItem item = Item("1.2", {"a", "b"}, "ep", empty);
  // Commas end the four outer fields and hashes end the entries nested in the second and fourth.
  // Two SOP UIDs give "a#b#", and ten empty CDR values give ten hashes.
  EXPECT_EQ(item.ToString(), "1.2,a#b#,ep,##########,");

  StudyMigrateWorkItem::CdrUpdatesPtr full(new CdrUpdates());
  full->SetFields({"b", "m", "fp", "fo", "lp", "lo", "ae", "10.0.0.1", "fill", "xds"});
  // The third item has an empty SOP UID before "x". As an entry is ended by its hash, the list is
  // written "#x#" and the empty entry survives the round trip.
  const StudyMigrateWorkItem items[] = {item, Item("1.2", {}, "ep", empty), Item("", {"", "x"}, "", full),
                                        Item("1.3", {"1.3.1"}, "http://h:80/p", full)};
  for (const StudyMigrateWorkItem& original : items) {
    SCOPED_TRACE(original.ToString());
    EXPECT_TRUE(original.CanWriteAsText());
    StudyMigrateWorkItem back;
    ASSERT_TRUE(back.ParseString(original.ToString()));
    EXPECT_EQ(back.GetStudyUid(), original.GetStudyUid());
    EXPECT_EQ(back.GetSopUids(), original.GetSopUids());
    EXPECT_EQ(back.GetFederatedLayerEndpoint(), original.GetFederatedLayerEndpoint());
    ASSERT_FALSE(back.GetCdrUpdates().IsNull());
    EXPECT_NE(back.GetCdrUpdates().Get(), original.GetCdrUpdates().Get());  // a new one
    EXPECT_EQ(back.GetCdrUpdates()->GetFields(), original.GetCdrUpdates()->GetFields());
    EXPECT_EQ(back.GetWorkItemKey(), "");
  }
  EXPECT_EQ(Item("1.2", {}, "ep", empty).ToString(), "1.2,,ep,##########,");
}

// A failed parse can leave the target half updated, so a caller must not go on using a record
// after ParseString has returned false.
TEST(StudyMigrateWorkItem, MalformedTextsChangeOnlyWhatTheyReached) {
  StudyMigrateWorkItem::CdrUpdatesPtr kept(new CdrUpdates());
  kept->SetBodyPart("kept");
  StudyMigrateWorkItem target = Item("old", {"s"}, "oldep", kept);

  EXPECT_FALSE(target.ParseString("1.2,a#,ep"));  // three fields: nothing changes
  EXPECT_EQ(target.GetStudyUid(), "old");
  EXPECT_EQ(target.GetSopUids(), Strings{"s"});

  // Four fields but nine CDR values: the first three are taken, the CDR
  // updates stay.
  EXPECT_FALSE(target.ParseString("new,x#y#,newep,#########,"));
  EXPECT_EQ(target.GetStudyUid(), "new");
  EXPECT_EQ(target.GetSopUids(), (Strings{"x", "y"}));
  EXPECT_EQ(target.GetFederatedLayerEndpoint(), "newep");
  // Comparing the pointers shows that the item still holds the very object it had before, not an
  // equal new one.
  EXPECT_EQ(target.GetCdrUpdates().Get(), kept.Get());
}

TEST(StudyMigrateWorkItem, SeparatorInsideAFieldIsRefusedByTheWriterCheck) {
  struct Case {
    const char* name;
    StudyMigrateWorkItem item;
  };
  // A fresh object is made on each call, because items share what they are given and one common
  // object would carry the same value into both CDR cases.
  auto cdrWith = [](const std::string& value) {
    StudyMigrateWorkItem::CdrUpdatesPtr cdr(new CdrUpdates());
    cdr->SetFillerOrderId(value);
    return cdr;
  };
  StudyMigrateWorkItem::CdrUpdatesPtr plain(new CdrUpdates());
  const Case cases[] = {
      {"hash in a CDR value", Item("1", {"a"}, "ep", cdrWith("ord#1"))},
      {"comma in a CDR value", Item("1", {"a"}, "ep", cdrWith("ord,1"))},
      {"hash in a SOP UID", Item("1", {"a#b"}, "ep", plain)},
      {"comma in a SOP UID", Item("1", {"a,b"}, "ep", plain)},
      {"comma in the study UID", Item("1,2", {"a"}, "ep", plain)},
      {"comma in the endpoint", Item("1", {"a"}, "e,p", plain)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.item.CanWriteAsText());
    // Written anyway, the text does not read back to the same record.
    StudyMigrateWorkItem back;
    // Some of these texts do parse: the SOP UID "a#b" is written "a#b#" and comes back as two
    // UIDs. The check is therefore for a different record, not for a refusal. Testing parsed first
    // also keeps the arrow below off a record whose CDR pointer may still be empty.
    const bool parsed = back.ParseString(c.item.ToString());
    const bool same = parsed && back.GetStudyUid() == c.item.GetStudyUid() &&
                      back.GetSopUids() == c.item.GetSopUids() &&
                      back.GetFederatedLayerEndpoint() == c.item.GetFederatedLayerEndpoint() &&
                      back.GetCdrUpdates()->GetFields() == c.item.GetCdrUpdates()->GetFields();
    EXPECT_FALSE(same);
  }
  // A CDR field holding a hash or comma makes the work-item text unparsable.
  StudyMigrateWorkItem back;
  // "ord#1" makes eleven CDR values instead of ten, and "ord,1" makes five outer fields instead of
  // four.
  EXPECT_FALSE(back.ParseString(cases[0].item.ToString()));
  EXPECT_FALSE(back.ParseString(cases[1].item.ToString()));

  // A default item has no CDR object. The writer check answers false for it, while ToString goes
  // through the empty pointer and throws, so writers should ask first.
  const StudyMigrateWorkItem noCdr;
  EXPECT_FALSE(noCdr.CanWriteAsText());
  try {
    (void)noCdr.ToString();
    FAIL() << "no throw";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "TBasicSharedPtr< T >::operator->( void ) const: uninitialized pointer usage");
  }
}

}  // namespace
