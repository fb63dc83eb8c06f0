/*
 * Tests when two records with one study UID count as a conflict at a given compare level, and what
 * subscribers hear of it. A Subscription puts its Recorder on the verifier's static subscriber
 * list, so checkForDuplicatedUID reaches the test through receiveEvent before it returns, and the
 * events can be inspected right after the call. The list holds plain pointers, so a recorder has
 * to be taken off it before it goes out of scope. The remaining tests pin down how ids and names
 * are normalised, which tags a study needs per level, and how repeated registration counts.
 */
#include "vexelon/StudyDoc/StudyDataVerifier.h"

#include <gtest/gtest.h>

#include <vector>

#include <ace/Log_Msg.h>

#include "platform/testing/LogCapture.h"
#include "vexelon/StudyDoc/XmlStudy.h"

namespace {

using StudyDoc::StudyDataVerifier;

struct Recorder : StudyDataVerifier::DuplicateSubscriber {
  std::vector<StudyDataVerifier::DuplicateStudyEvent> events;
  void receiveEvent(const ACE_CString& key, const StudyDataVerifier::DuplicateStudyEvent& event) override {
    EXPECT_EQ(key, "StudyDuplicateUIDEventName");
    events.push_back(event);
  }
};

// Subscribes for the test's lifetime.
struct Subscription {
  // Built before the constructor body registers it and destroyed after the destructor body
  // unregisters it, so the list never points at a dead recorder.
  Recorder recorder;
  Subscription() { StudyDataVerifier::registerForDuplicateUIDNotification(&recorder); }
  ~Subscription() { StudyDataVerifier::unregisterFromDuplicateUIDNotification(&recorder); }
};

TEST(StudyDataVerifier, DuplicateDecisionsByLevel) {
  TestSupport::LogCapture log;
  // At level 1 a pair is a duplicate only if the ids differ and so does the name or the birth
  // date; at level 2 the ids alone decide, so "A"/"1" against "A"/"2" conflicts despite equal
  // names. Levels 0 and 3 report nothing, even for different patients.
  const struct {
    const char *name1, *id1, *birth1, *name2, *id2, *birth2;
    int level;
    bool duplicate;
  } cases[] = {
      {"Doe^John", "123", "19700101", "Roe^Jane", "0123", "19800101", 1, false},   // normalised ids
      {"DOE^JOHN", "123", "19700101", "Doe^John", "456", "19700101", 1, false},    // normalised names
      {"Doe^John^Q", "123", "19700101", "DOE^JOHN", "456", "19700101", 1, false},  // middle name ignored
      {"Doe^John", "123", "19700101", "Doe^John", "456", "19700102", 1, true},     // a day apart
      {"Doe^John", "", "19700101", "Roe^Jane", "", "19800101", 1, false},          // both ids empty
      {"Doe^John", "", "", "Doe^John", "7", "", 1, false},                         // equal names, both dates invalid
      {"A", "A-1", "", "B", "a1", "", 2, false},
      {"A", "000", "", "B", "0", "", 2, false},
      {"A", "1", "", "A", "2", "", 2, true},
      {"A", "1", "", "B", "2", "", 3, false},
      {"A", "1", "", "B", "2", "", 0, false},
  };
  for (const auto& c : cases) {
    // A fresh recorder per row, so the expected count is 0 or 1 and no event carries over from the
    // row before.
    Subscription subscription;
    const bool duplicate = StudyDataVerifier::checkForDuplicatedUID(
        c.name1, c.id1, BDate("20200101"), BDate(c.birth1), "ACC1", c.name2, c.id2, BDate("20200202"),
        BDate(c.birth2), "ACC2", "1.2.3", c.level);
    EXPECT_EQ(duplicate, c.duplicate) << c.id1 << " " << c.id2 << " level " << c.level;
    // Has to be an ASSERT: events[0] is read below and would be out of range if the event were
    // missing.
    ASSERT_EQ(subscription.recorder.events.size(), c.duplicate ? 1u : 0u);
    if (!c.duplicate) continue;
    const auto& event = subscription.recorder.events[0];
    EXPECT_EQ(event.studyUid, "1.2.3");
    EXPECT_EQ(event.compareLevel, c.level);
    EXPECT_EQ(event.patient1.GetMrn(), c.id1);
    EXPECT_EQ(event.patient1.GetAccession(), "ACC1");
    EXPECT_EQ(event.patient1.GetStudyDate(), "20200101");
    // The event carries the name as passed in, "Doe^John", not the normalised form used for
    // comparing.
    EXPECT_EQ(event.patient2.GetPatientName(), c.name2);
    EXPECT_EQ(event.patient2.GetStudyDate(), "20200202");
    EXPECT_EQ(event.patient2.GetAliasDate(), "");
  }
}

TEST(StudyDataVerifier, NormalisedIds) {
  // The blank and the hyphen go, the leading zeros go, and the rest is lowercased: " 00A-12b"
  // becomes "a12b".
  EXPECT_EQ(StudyDataVerifier::normalizePatientId(" 00A-12b"), "a12b");
  // An id made of zeros shrinks to nothing, which is why "000" and "0" match in the table above.
  EXPECT_EQ(StudyDataVerifier::normalizePatientId("000"), "");
  EXPECT_EQ(StudyDataVerifier::normalizePatientId(""), "");
  // Just the first two name components count, joined without the caret.
  EXPECT_EQ(StudyDataVerifier::normalizePatientName("DOE^JOHN^Q^Dr"), "doejohn");
}

// A null argument leaves the tag out, while "" adds it with an empty value. The UID is fixed, so
// two studies built here share it.
StudyDoc::XmlStudy StudyWith(const char* id, const char* name, const char* birth) {
  StudyDoc::XmlStudy study;
  if (id) study.addSingletonTag("00100020", id, true);
  if (name) study.addSingletonTag("00100010", name, true);
  if (birth) study.addSingletonTag("00100030", birth, true);
  study.addSingletonTag("0020000d", "1.2.3", true);
  return study;
}

TEST(StudyDataVerifier, RequiredTagsAndStudyForm) {
  TestSupport::LogCapture log;
  // The missing-tags message has a priority above ACE's own; let it through.
  const unsigned long mask = ACE_LOG_MSG->priority_mask(ACE_Log_Msg::PROCESS);
  // Adds one bit to the process-wide mask and keeps those already set; the saved mask is put back
  // below so that later tests are not affected.
  ACE_LOG_MSG->priority_mask(mask | 0x4000, ACE_Log_Msg::PROCESS);
  EXPECT_TRUE(StudyDataVerifier::hasRequiredTags(StudyWith("7", nullptr, nullptr), 1));
  EXPECT_TRUE(StudyDataVerifier::hasRequiredTags(StudyWith(nullptr, "Doe^John", "19700101"), 1));
  // 30 February is no valid date, and without an id a name needs a valid birth date beside it.
  EXPECT_FALSE(StudyDataVerifier::hasRequiredTags(StudyWith(nullptr, "Doe^John", "19700230"), 1));
  // Level 2 needs an id, and an empty one counts as missing even with a good name and birth date.
  EXPECT_FALSE(StudyDataVerifier::hasRequiredTags(StudyWith("", "Doe^John", "19700101"), 2));
  // Patient data is masked in the log unless asked for.
  EXPECT_FALSE(log.Contains("Doe^John"));
  EXPECT_TRUE(log.Contains("Patient-PN=***,PID=***"));
  ACE_LOG_MSG->priority_mask(mask, ACE_Log_Msg::PROCESS);
  // An unknown level is logged but passes, even for a study with no patient tags.
  EXPECT_TRUE(StudyDataVerifier::hasRequiredTags(StudyWith(nullptr, nullptr, nullptr), 3));
  EXPECT_TRUE(log.Contains("Invalid Compare level"));

  Subscription subscription;
  EXPECT_TRUE(StudyDataVerifier::checkForDuplicatedUID(StudyWith("1", "A^B", "19700101"),
                                                       StudyWith("2", "C^D", "19700101"), 1));
  // "1" and "01" normalise to the same id, so this call adds no event and the count below stays at
  // 1.
  EXPECT_FALSE(StudyDataVerifier::checkForDuplicatedUID(StudyWith("1", "A^B", "19700101"),
                                                        StudyWith("01", "C^D", "19700101"), 1));
  ASSERT_EQ(subscription.recorder.events.size(), 1u);
  EXPECT_EQ(subscription.recorder.events[0].patient1.GetPatientBirthDate(), "19700101");
}

// Registrations are counted, not merged: two give 2 events for one conflict, removing one leaves a
// single further event (3), and after the second removal the total stays at 3.
TEST(StudyDataVerifier, DoubleSubscriptionHearsTwice) {
  TestSupport::LogCapture log;
  Recorder recorder;
  StudyDataVerifier::registerForDuplicateUIDNotification(&recorder);
  StudyDataVerifier::registerForDuplicateUIDNotification(&recorder);
  StudyDataVerifier::checkForDuplicatedUID("A", "1", BDate(), BDate(), "", "B", "2", BDate(), BDate(), "", "u", 2);
  EXPECT_EQ(recorder.events.size(), 2u);
  StudyDataVerifier::unregisterFromDuplicateUIDNotification(&recorder);
  StudyDataVerifier::checkForDuplicatedUID("A", "1", BDate(), BDate(), "", "B", "2", BDate(), BDate(), "", "u", 2);
  EXPECT_EQ(recorder.events.size(), 3u);
  StudyDataVerifier::unregisterFromDuplicateUIDNotification(&recorder);
  StudyDataVerifier::unregisterFromDuplicateUIDNotification(&recorder);  // not registered: warning
  EXPECT_TRUE(log.Contains("Cannot unsubscribe from event StudyDuplicateUIDEventName"));
  StudyDataVerifier::checkForDuplicatedUID("A", "1", BDate(), BDate(), "", "B", "2", BDate(), BDate(), "", "u", 2);
  EXPECT_EQ(recorder.events.size(), 3u);
}

}  // namespace
