// The VIP check of records that carry a patient key (exams, exam and patient
// query records, work-list items) over the framework stand-in: the switches,
// the status texts, one row per patient, No, Yes with a skipped patient,
// composite keys, the exam check's register refusals and skip mode, and
// audits that fail.
#include <gtest/gtest.h>

#include <algorithm>

#include "addons/vipui/VIPUtil.h"
#include "addons/vipui/tests/VipFixture.h"
#include "platform/testing/LogCapture.h"
#include "soloframe/Framework/DataAdaptor.h"
#include "soloframe/Framework/Preferences.h"

namespace {

using VipTest::Patient;
using VipTest::Pointers;

// One of four traits types that let the same cases run over different records. Each builds a
// record from the patient fields, tells which key the dialog row carries, and states whether skips
// are registered and whether each record or each patient is audited.
struct ExamKind {
  using Record = Exam;
  static Exam Make(const PatientFields& p) { return Exam("exam-" + p.patientKey, p); }
  // Exam rows carry the patient part alone: SITE7|P1 is shown and registered as P1, so exams of
  // one patient from two sites share a row.
  static std::string RowKey(const std::string& key) { return DataAdaptor::PatientKeyFromCompositeKey(key); }
  // A patient skipped in the exam check goes into the skipped register, which skip mode consults
  // later.
  static constexpr bool kRegistersSkips = true;
  // Two exams of P1 give two audits, where the other kinds give one for the patient.
  static constexpr bool kAuditsEveryRecord = true;
};

// Query records are filled field by field. Their rows keep the key as it stands, so SITE7|P1 is
// also the key in the register.
struct ExamQueryKind {
  using Record = ExamQueryRecord;
  static ExamQueryRecord Make(const PatientFields& p) {
    ExamQueryRecord record;
    record.SetField(ExamQueryRecord::kPatientKey, p.patientKey);
    record.SetField(ExamQueryRecord::kPatientName, p.patientName);
    record.SetField(ExamQueryRecord::kPatientId, p.patientId);
    record.SetField(ExamQueryRecord::kOrganizationId, p.organizationId);
    record.SetField(ExamQueryRecord::kPatientClass, p.patientClass);
    record.SetField(ExamQueryRecord::kVIPStatus, p.vipStatus);
    return record;
  }
  static std::string RowKey(const std::string& key) { return key; }
  static constexpr bool kRegistersSkips = false;
  static constexpr bool kAuditsEveryRecord = false;
};

// Follows the same rules as the exam query records: whole key, no registered skips, one audit per
// patient.
struct PatientQueryKind {
  using Record = PatientQueryRecord;
  static PatientQueryRecord Make(const PatientFields& p) { return PatientQueryRecord(p); }
  static std::string RowKey(const std::string& key) { return key; }
  static constexpr bool kRegistersSkips = false;
  static constexpr bool kAuditsEveryRecord = false;
};

// Items show their performed patient here; the ordered one is never VIP.
struct ItemKind {
  using Record = Item;
  // The ordered patient has a key, a name and status E of its own, so a check that read it in
  // place of the performed one would show a row such as ordered-P1 and fail the case.
  static Item Make(const PatientFields& p) {
    return Item(Item::kPerformed, Patient("ordered-" + p.patientKey, "Other^Ann", "E"), p);
  }
  // Items shorten composite keys as exams do, but share the audit and skip rules of the query
  // records.
  static std::string RowKey(const std::string& key) { return DataAdaptor::PatientKeyFromCompositeKey(key); }
  static constexpr bool kRegistersSkips = false;
  static constexpr bool kAuditsEveryRecord = false;
};

// Holds the cases that must come out alike for the four kinds; where they differ, the expectation
// is taken from the kind's constants.
template <class Kind>
class VipRecordCheck : public VipTest::Fixture {
 protected:
  using Record = typename Kind::Record;
  // Keeps the order of the patients, so records[i] belongs to patients[i] and allowed can be
  // checked by address.
  static std::vector<Record> Make(const std::vector<PatientFields>& patients) {
    std::vector<Record> records;
    for (const auto& p : patients) records.push_back(Kind::Make(p));
    return records;
  }
  // The four records most cases use: two of P1 (VIP), one of P2 (not VIP)
  // between them, one of P3 (VIP).
  static std::vector<Record> Mixed() {
    // P1 stands at 0 and 2 with different VIP statuses, P2 at 1 and P3 at 3. The gap between P1's
    // records shows that rows are merged by key and not just for neighbours.
    return Make({Patient("P1", "Doe^Jane", "E"), Patient("P2", "Roe^Rick", ""), Patient("P1", "Doe^Jane", "S"),
                 Patient("P3", "Poe^Ed", "ES")});
  }
};

using Kinds = ::testing::Types<ExamKind, ExamQueryKind, PatientQueryKind, ItemKind>;
class KindNames {
 public:
  template <class T>
  static std::string GetName(int) {
    // The last return catches whatever the tests above it let through, so a new kind needs its own
    // line here or it is reported as Item.
    if (std::is_same<T, ExamKind>()) return "Exam";
    if (std::is_same<T, ExamQueryKind>()) return "ExamQueryRecord";
    if (std::is_same<T, PatientQueryKind>()) return "PatientQueryRecord";
    return "Item";
  }
};
TYPED_TEST_SUITE(VipRecordCheck, Kinds, KindNames);

// P1 and P3 get rows and are refused together. The result is still true, because P2's record
// opens.
TYPED_TEST(VipRecordCheck, NoOpensOnlyTheRecordsOutsideTheDialog) {
  const auto records = this->Mixed();
  std::vector<const typename TestFixture::Record*> allowed;
  this->AnswerNo();
  EXPECT_TRUE(vipui::Validate(Pointers(records), allowed));
  EXPECT_EQ(this->shownKeys, (std::vector<std::string>{"P1", "P3"}));  // one row per patient
  EXPECT_EQ(allowed, (std::vector<const typename TestFixture::Record*>{&records[1]}));
  // After No the patient is in neither register, so the next opening asks again.
  EXPECT_FALSE(this->Patients().IsRegistered("P1"));
  EXPECT_FALSE(this->Patients().IsRegisteredSkipped("P1"));
  EXPECT_TRUE(this->audits.empty());

  const auto onlyVIP = this->Make({Patient("P4", "Loe^Al", "E")});
  allowed.clear();
  // A list with nothing but a refused patient opens nothing, and the caller learns it from false.
  EXPECT_FALSE(vipui::Validate(Pointers(onlyVIP), allowed));
  EXPECT_TRUE(allowed.empty());
}

// P3 is skipped before Yes, so record 3 stays out while both of P1's records and P2's open.
TYPED_TEST(VipRecordCheck, YesWithASkippedPatientKeepsThatPatientClosed) {
  const auto records = this->Mixed();
  std::vector<const typename TestFixture::Record*> allowed;
  this->SkipThenYes("P3");
  EXPECT_TRUE(vipui::Validate(Pointers(records), allowed));
  EXPECT_EQ(allowed, (std::vector<const typename TestFixture::Record*>{&records[0], &records[1], &records[2]}));
  EXPECT_TRUE(this->Patients().IsRegistered("P1"));
  EXPECT_FALSE(this->Patients().IsRegistered("P3"));
  // A skipped patient is never registered as acknowledged; whether the skip itself is remembered
  // depends on the kind.
  EXPECT_EQ(this->Patients().IsRegisteredSkipped("P3"), TypeParam::kRegistersSkips);
  // P1 has two records in the list, so the exam check audits twice and the others once.
  const std::vector<std::string> expected =
      TypeParam::kAuditsEveryRecord ? std::vector<std::string>{"P1", "P1"} : std::vector<std::string>{"P1"};
  EXPECT_EQ(this->AuditedKeys(), expected);
}

// Three keys have to be told apart: the row and the register use the kind's row key, the audit is
// filed under P1 for each kind, and its message names the whole SITE7|P1.
TYPED_TEST(VipRecordCheck, CompositeKeysAreAcknowledgedOnceAndAudited) {
  const auto records = this->Make({Patient("SITE7|P1", "Doe^Jane", "E"), Patient("P2", "Roe^Rick", "")});
  std::vector<const typename TestFixture::Record*> allowed;
  EXPECT_TRUE(vipui::Validate(Pointers(records), allowed));
  const std::string rowKey = TypeParam::RowKey("SITE7|P1");
  EXPECT_EQ(this->shownKeys, std::vector<std::string>{rowKey});
  EXPECT_EQ(allowed.size(), 2u);
  // Registering under the same key as the row is what lets the second check below find the patient
  // again.
  EXPECT_TRUE(this->Patients().IsRegistered(rowKey));
  ASSERT_EQ(this->audits.size(), 1u);
  EXPECT_EQ(this->audits[0].key, "P1");
  EXPECT_EQ(this->audits[0].message, "User jdoe: Acknowledgement of VIP status for Patient SITE7|P1");

  // Acknowledged once: the next opening asks no more.
  allowed.clear();
  EXPECT_TRUE(vipui::Validate(Pointers(records), allowed));
  // The count is still 1 from the first check, while both records open again.
  EXPECT_EQ(this->DialogRuns(), 1);
  EXPECT_EQ(allowed.size(), 2u);
}

// Status E alone would raise the dialog; the entry in the register prevents it. No audit follows,
// since nothing is acknowledged in this check.
TYPED_TEST(VipRecordCheck, AnAcknowledgedPatientIsNotAskedFor) {
  this->Patients().Register(BPersonName("Doe^Jane"), "MRN-P1", "ORG1", "IN", "P1");
  const auto records = this->Make({Patient("P1", "Doe^Jane", "E")});
  std::vector<const typename TestFixture::Record*> allowed;
  EXPECT_TRUE(vipui::Validate(Pointers(records), allowed));
  EXPECT_EQ(this->DialogRuns(), 0);
  EXPECT_EQ(allowed.size(), 1u);
  EXPECT_TRUE(this->audits.empty());
}

// The untyped cases, for behaviour that belongs to one record type or needs a particular list.
class VipCheck : public VipTest::Fixture {};

// Either option ends the check before a status is read, a dialog shown or the work list asked.
// What the caller gets back then depends on the record type.
TEST_F(VipCheck, TheSwitchesEndTheCheckPerRecordType) {
  for (int option : {25, 1}) {
    SCOPED_TRACE(option);
    Options::SetOptions(std::to_string(option));
    const std::vector<Exam> exams = {ExamKind::Make(Patient("P1", "Doe^Jane", "E"))};
    // An entry that was in the list before the call must survive it: with the check switched off,
    // the list is neither emptied nor filled.
    const Exam earlier = ExamKind::Make(Patient("P9", "Earl^Ier", ""));
    std::vector<const Exam*> allowedExams = {&earlier};
    EXPECT_TRUE(vipui::Validate(Pointers(exams), allowedExams));
    EXPECT_EQ(allowedExams, std::vector<const Exam*>{&earlier});
    // True with an empty list is the answer here, so for exams, items and exceptions the result
    // alone does not tell that the list was filled.
    std::vector<const Exam*> noExams;
    EXPECT_TRUE(vipui::Validate(Pointers(exams), noExams));
    EXPECT_TRUE(noExams.empty());

    const std::vector<Item> items = {ItemKind::Make(Patient("P1", "Doe^Jane", "E"))};
    std::vector<const Item*> allowedItems;
    EXPECT_TRUE(vipui::Validate(Pointers(items), allowedItems));
    EXPECT_TRUE(allowedItems.empty());

    const std::vector<ExceptionQueryRecord> exceptions = {ExceptionQueryRecord("Doe^Jane", "MRN-P1", "ORG1")};
    std::vector<const ExceptionQueryRecord*> allowedExceptions;
    EXPECT_TRUE(vipui::Validate(Pointers(exceptions), allowedExceptions));
    EXPECT_TRUE(allowedExceptions.empty());

    // Query records answer whether the list as passed holds anything.
    const std::vector<ExamQueryRecord> queried = {ExamQueryKind::Make(Patient("P1", "Doe^Jane", ""))};
    // P1 is not VIP, yet the answer is false: it depends on the list being empty at the call, not
    // on the records.
    std::vector<const ExamQueryRecord*> allowedQueried;
    EXPECT_FALSE(vipui::Validate(Pointers(queried), allowedQueried));
    EXPECT_TRUE(allowedQueried.empty());
    const std::vector<PatientQueryRecord> patients = {PatientQueryKind::Make(Patient("P1", "Doe^Jane", ""))};
    // The same call with one entry already in the list answers true and leaves that entry alone.
    std::vector<const PatientQueryRecord*> allowedPatients = {&patients[0]};
    EXPECT_TRUE(vipui::Validate(Pointers(patients), allowedPatients));
    EXPECT_EQ(allowedPatients.size(), 1u);
  }
  EXPECT_EQ(DialogRuns(), 0);
  EXPECT_TRUE(WorkList().requests.empty());
}

// P1's status E counts for nothing under this option and opens without a dialog. P2 tells the two
// modes apart: skip mode consults the skipped register and leaves the exam out, the ordinary mode
// opens both.
TEST_F(VipCheck, OptionFortyNineMakesNoRecordVIPButSkippedPatientsStayOut) {
  TestSupport::LogCapture log;
  Options::SetOptions("49");
  Patients().RegisterSkipped(BPersonName("Roe^Rick"), "MRN-P2", "ORG1", "IN", "P2");
  // The status bogus is there as a probe: had the check converted it, the log would hold the
  // invalid-code line that the last expectation rules out.
  const std::vector<Exam> exams = {ExamKind::Make(Patient("P1", "Doe^Jane", "E")),
                                   ExamKind::Make(Patient("P2", "Roe^Rick", "bogus"))};
  std::vector<const Exam*> allowed;
  EXPECT_TRUE(vipuiSkipMode::Validate(Pointers(exams), allowed));
  EXPECT_EQ(allowed, std::vector<const Exam*>{&exams[0]});
  allowed.clear();
  EXPECT_TRUE(vipui::Validate(Pointers(exams), allowed));
  EXPECT_EQ(allowed.size(), 2u);
  EXPECT_EQ(DialogRuns(), 0);
  EXPECT_FALSE(log.Contains("Invalid VIP status code"));  // no status looked at
}

// The comparison is exact: lower case, a blank on either side or swapped letters make a text
// unknown and log it. UNK is unknown too, but a recognised text, so nothing is logged.
TEST_F(VipCheck, OnlyTheExactStatusTextsAreVIP) {
  const struct {
    const char* text;
    VIPStatusCode code;
    bool logged;
  } cases[] = {
      {"E", VIP_STATUS_E, false},         {"ES", VIP_STATUS_ES, false},      {"S", VIP_STATUS_S, false},
      {"UNK", VIP_STATUS_UNKNOWN, false}, {"es", VIP_STATUS_UNKNOWN, true},  {" E", VIP_STATUS_UNKNOWN, true},
      {"E ", VIP_STATUS_UNKNOWN, true},   {"SE", VIP_STATUS_UNKNOWN, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    TestSupport::LogCapture log;
    const std::vector<ExamQueryRecord> records = {ExamQueryKind::Make(Patient("P1", "Doe^Jane", c.text)),
                                                  ExamQueryKind::Make(Patient("P2", "Roe^Rick", c.text))};
    // Runs add up over the table, so each row is judged by the difference.
    const int runsBefore = DialogRuns();
    std::vector<const ExamQueryRecord*> allowed;
    // Answering No keeps P1 and P2 out of the register. After a Yes, the later rows of the table
    // would open them without a dialog, whatever their status.
    AnswerNo();
    vipui::Validate(Pointers(records), allowed);
    const bool vip = c.code != VIP_STATUS_UNKNOWN;
    EXPECT_EQ(DialogRuns() - runsBefore, vip ? 1 : 0);
    // With a VIP status both records are in the dialog and No closes them; otherwise both open.
    EXPECT_EQ(allowed.size(), vip ? 0u : 2u);
    // Logged once for each record scanned.
    const std::string line = std::string("(VIPUtil:62) Function: VIPUtil::StringToVIPStatusCode, Line: 62 "
                                         "Invalid VIP status code - ") + c.text + "\n";
    // The log is read before the direct conversion below, which would add a line of its own to the
    // count.
    const std::string text = log.Text();
    size_t count = 0;
    // Searching again from one past each hit counts each occurrence: two records with a bad text
    // must give two lines.
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    EXPECT_EQ(count, c.logged ? 2u : 0u);
    EXPECT_EQ(VIPUtil::StringToVIPStatusCode(c.text), c.code);
  }
  // An empty text is never converted.
  TestSupport::LogCapture log;
  // An empty status is simply not VIP and must not leave an invalid-code line in the log.
  EXPECT_FALSE(VIPUtil::IsVIPStatus(""));
  EXPECT_EQ(log.Text(), "");
}

// SITE7|P1 and SITE8|P1 both shorten to P1, so the three exams share a row and a registration,
// while each gets its own audit.
TEST_F(VipCheck, ThreeExamsOfOnePatientGiveOneRowAndThreeAudits) {
  const std::vector<Exam> exams = {ExamKind::Make(Patient("SITE7|P1", "Doe^Jane", "E", "MRN1", "ORG1", "OUT")),
                                   ExamKind::Make(Patient("SITE7|P1", "Doe^Jane", "E", "MRN1", "ORG1", "OUT")),
                                   ExamKind::Make(Patient("SITE8|P1", "Doe^Jane", "S", "MRN1", "ORG1", "OUT"))};
  std::vector<const Exam*> allowed;
  EXPECT_TRUE(vipui::Validate(Pointers(exams), allowed));
  ASSERT_EQ(shownRows.size(), 1u);
  // The expected name is formed by BPersonName itself, so the case does not depend on how a
  // display name is laid out.
  const std::string shownName = BPersonName("Doe^Jane").GetDisplayName().c_str();
  EXPECT_EQ(shownRows[0], (std::vector<std::string>{shownName, "MRN1", "ORG1", "OUT"}));
  EXPECT_EQ(shownKeys, std::vector<std::string>{"P1"});
  EXPECT_EQ(shownMessage, Preferences::Instance().GetVIPWarningText());
  EXPECT_EQ(allowed.size(), 3u);
  const auto entry = Patients().GetRegistered("P1");
  ASSERT_TRUE(entry.has_value());
  // OUT is passed on purpose in place of the usual class, to show that the register takes it from
  // the exam.
  EXPECT_EQ(entry->patientClass, "OUT");
  ASSERT_EQ(audits.size(), 3u);
  for (const auto& audit : audits) {
    EXPECT_EQ(audit.key, "P1");
    EXPECT_EQ(audit.category, 31);
    EXPECT_EQ(audit.flags, 0x10000u);
    EXPECT_EQ(audit.eventId, 7730u);
  }
  // The audit key is P1 for the three exams; only the message still tells which site's exam was
  // opened.
  EXPECT_EQ(audits[2].message, "User jdoe: Acknowledgement of VIP status for Patient SITE8|P1");
}

// Registering stops at the first refusal, so the order of the exams matters here: the one with the
// empty key must come first.
TEST_F(VipCheck, ARefusedRegistrationEndsRegisteringButNotOpeningOrAuditing) {
  // The register refuses an empty key; the exams after it are still opened
  // and audited, but no longer offered to the register.
  const std::vector<Exam> exams = {ExamKind::Make(Patient("", "Noe^Key", "E", "MRN0")),
                                   ExamKind::Make(Patient("P2", "Roe^Rick", "E")),
                                   ExamKind::Make(Patient("P3", "Poe^Ed", "E"))};
  std::vector<const Exam*> allowed;
  // P3 is skipped so that the case also covers the skipped register, which must get nothing after
  // the refusal either.
  SkipThenYes("P3");
  EXPECT_TRUE(vipui::Validate(Pointers(exams), allowed));
  // Opening rests on the answer in the dialog and not on the register, so P2 opens although it was
  // not registered.
  EXPECT_EQ(allowed, (std::vector<const Exam*>{&exams[0], &exams[1]}));
  EXPECT_EQ(AuditedKeys(), (std::vector<std::string>{"", "P2"}));
  // P2 was acknowledged but not recorded, so a later check would ask for this patient again.
  EXPECT_FALSE(Patients().IsRegistered("P2"));
  EXPECT_FALSE(Patients().IsRegisteredSkipped("P3"));
}

// Walks through skip mode in three steps that share the registers: only a skipped patient, a
// skipped patient beside a new one, and a skip made in the dialog.
TEST_F(VipCheck, SkipModeLeavesPatientsSkippedEarlierOut) {
  Patients().RegisterSkipped(BPersonName("Roe^Rick"), "MRN-P2", "ORG1", "IN", "P2");
  // The skip was registered for P2 and the exam says SITE|P2, so the key has to be shortened
  // before the register is asked.
  const std::vector<Exam> skippedOnly = {ExamKind::Make(Patient("SITE|P2", "Roe^Rick", "E"))};
  std::vector<const Exam*> allowed;
  // With the only exam left out there is nothing to show and nothing to open, hence false without
  // a dialog.
  EXPECT_FALSE(vipuiSkipMode::Validate(Pointers(skippedOnly), allowed));
  EXPECT_EQ(DialogRuns(), 0);

  // When the dialog runs for another patient, the skipped patient's exams
  // are like any outside it.
  const std::vector<Exam> exams = {ExamKind::Make(Patient("P2", "Roe^Rick", "E")),
                                   ExamKind::Make(Patient("P3", "Poe^Ed", "E"))};
  allowed.clear();
  EXPECT_TRUE(vipuiSkipMode::Validate(Pointers(exams), allowed));
  EXPECT_EQ(shownKeys, std::vector<std::string>{"P3"});
  // P2 has no row, so the answer for P3 does not touch it: both exams open, unlike in the first
  // step.
  EXPECT_EQ(allowed.size(), 2u);

  // Skip on the one row closes as Yes and registers the skip.
  const std::vector<Exam> another = {ExamKind::Make(Patient("P4", "Loe^Al", "E")),
                                     ExamKind::Make(Patient("P5", "Moe^Bo", ""))};
  allowed.clear();
  // Skip is enabled without a selection because there is a single row. The dialog then ends as Yes
  // with P4 skipped and nobody acknowledged.
  Answer([](VIPWarningDlg& dialog) { dialog.ClickButton(VIPWarningDlg::IDC_SKIP); });
  EXPECT_TRUE(vipuiSkipMode::Validate(Pointers(another), allowed));
  // P5 is not VIP and opens as usual; the skipped P4 stays closed.
  EXPECT_EQ(allowed, std::vector<const Exam*>{&another[1]});
  EXPECT_TRUE(Patients().IsRegisteredSkipped("P4"));
  EXPECT_FALSE(Patients().IsRegistered("P4"));
}

// An audit that cannot be written does not close the exam: the exception is caught, logged with
// the whole message and the cause, and the result stays true.
TEST_F(VipCheck, AFailedAuditIsLoggedAsAnError) {
  TestSupport::LogCapture log;
  auditThrows = true;
  const std::vector<Exam> exams = {ExamKind::Make(Patient("P1", "Doe^Jane", "E"))};
  std::vector<const Exam*> allowed;
  EXPECT_TRUE(vipui::Validate(Pointers(exams), allowed));
  EXPECT_TRUE(log.Contains("vipui::SendAuditMessage: the audit of \"User jdoe: Acknowledgement of VIP status for "
                           "Patient P1\" failed: audit trail full"));

  // Without a client session there is no one to audit for.
  Session::SetInstance(nullptr);
  // A new patient is needed: P1 was acknowledged above, so its exam would open from the register
  // without reaching the audit step.
  const std::vector<Exam> other = {ExamKind::Make(Patient("P2", "Roe^Rick", "E"))};
  allowed.clear();
  EXPECT_TRUE(vipui::Validate(Pointers(other), allowed));
  EXPECT_TRUE(log.Contains("no session; the acknowledgement for patient P2 is not audited"));
}

// The patients here have an empty status and would normally open without a question, so false
// shows that the missing session alone stops exams and items alike.
TEST_F(VipCheck, WithoutAServerSessionNothingOpens) {
  TestSupport::LogCapture log;
  Session::SetSServerInstance(nullptr);
  const std::vector<Exam> exams = {ExamKind::Make(Patient("P1", "Doe^Jane", ""))};
  std::vector<const Exam*> allowed;
  EXPECT_FALSE(vipui::Validate(Pointers(exams), allowed));
  const std::vector<Item> items = {ItemKind::Make(Patient("P1", "Doe^Jane", ""))};
  std::vector<const Item*> allowedItems;
  EXPECT_FALSE(vipui::Validate(Pointers(items), allowedItems));
  EXPECT_TRUE(log.Contains("vipui::Validate: no server session"));

  // An empty exam list opens nothing either.
  EXPECT_FALSE(vipui::Validate(std::vector<const Exam*>{}, allowed));
}

}  // namespace
