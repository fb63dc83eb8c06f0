// The VIP check of exception records over the framework stand-in's patient
// work list: no look-up for registered or skipped patients, one row per
// matched VIP patient across records, registration and audit per
// acknowledged match, No, skipped matches, work lists that fail, throw or
// answer with holes, and exam lists that start with an exception exam.
#include <gtest/gtest.h>

#include <type_traits>

#include "addons/vipui/tests/VipFixture.h"
#include "platform/testing/LogCapture.h"

namespace {

using VipTest::Patient;
using VipTest::Pointers;
using Mode = VipTest::Worklist::Mode;

// The suite's second record type, an SException that is no ExceptionQueryRecord, so the same cases
// also run through Validate with a list of SException pointers.
class WorklistException : public SException {
 public:
  WorklistException(std::string name, std::string id, std::string org)
      : name_(std::move(name)), id_(std::move(id)), org_(std::move(org)) {}
  BPersonName GetPatientName() const override { return BPersonName(name_.c_str()); }
  std::string GetPatientId() const override { return id_; }
  std::string GetOrganizationId() const override { return org_; }

 private:
  std::string name_, id_, org_;
};

// Each case runs once per record type. The base class depends on the template parameter, so the
// cases must reach the fixture's members through this->.
template <class Record>
class ExceptionCheck : public VipTest::Fixture {
 protected:
  // The check takes the work list's exceptions through their interface.
  using Base = std::conditional_t<std::is_same<Record, ExceptionQueryRecord>::value, ExceptionQueryRecord, SException>;
  using Allowed = std::vector<const Base*>;

  // The organisation texts on the records are mapped to keys here, and the work list request
  // carries the key, not the text. K1, K7a and K7b have VIP statuses; K8 has an empty one, so MRN8
  // is found but gives no row.
  void SetUp() override {
    VipTest::Fixture::SetUp();
    GetOrgs().SetOrganization("ORG1", "org-key-1");
    GetOrgs().SetOrganization("ORG2", "org-key-2");
    // Known patients: two share the id MRN7 in different organisations.
    Known(Patient("K1", "Doe^Jane", "E", "MRN1"));
    Known(Patient("K7a", "Poe^Ed", "S", "MRN7", "ORG1"));
    Known(Patient("K7b", "Poe^Ed", "ES", "MRN7", "ORG2"));
    Known(Patient("K8", "Roe^Rick", "", "MRN8"));
  }
  void Known(const PatientFields& p) { WorkList().AddPatient(PatientQueryRecord(p)); }
  // Passing an empty organisation makes a record that can match patients of more than one
  // organisation, as MRN7 does.
  static Record Make(const char* name, const char* id, const char* org = "ORG1") { return Record(name, id, org); }
  // The list points into the caller's vector, so the cases can compare allowed with addresses such
  // as &records[0]. The vector must therefore outlive allowed and must not grow in between.
  bool Check(const std::vector<Record>& records, Allowed& allowed) {
    std::vector<const Base*> list;
    for (const Record& record : records) list.push_back(&record);
    return vipui::Validate(list, allowed);
  }
  // Exception records carry no patient key, so the register is asked by name, id and organisation
  // together.
  bool Registered(const Record& r) {
    return Exceptions().IsRegistered(r.GetPatientName(), r.GetPatientId(), r.GetOrganizationId());
  }
  // One identity can hold several patient keys, one for each match that was acknowledged, hence a
  // set.
  std::set<std::string> Keys(const Record& r) {
    return Exceptions().GetRegisteredKeys(r.GetPatientName(), r.GetPatientId(), r.GetOrganizationId());
  }
};

using Records = ::testing::Types<ExceptionQueryRecord, WorklistException>;
// Supplies readable type names for the test output, where gtest would otherwise number the types 0
// and 1.
class RecordNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same<T, ExceptionQueryRecord>() ? "ExceptionQueryRecord" : "SException";
  }
};
TYPED_TEST_SUITE(ExceptionCheck, Records, RecordNames);

// Both answers must come from the registers alone. Roe^Rick has no VIP status in the work list, so
// a look-up would have opened the record; it stays closed because the skipped register is asked
// first.
TYPED_TEST(ExceptionCheck, RegisteredAndSkippedPatientsCostNoQuery) {
  const std::vector<TypeParam> records = {this->Make("Doe^Jane", "MRN1"), this->Make("Roe^Rick", "MRN8")};
  this->Exceptions().Register(BPersonName("Doe^Jane"), "MRN1", "ORG1", "K1");
  this->Exceptions().RegisterSkipped(BPersonName("Roe^Rick"), "MRN8", "ORG1");
  typename TestFixture::Allowed allowed;
  EXPECT_TRUE(this->Check(records, allowed));
  EXPECT_EQ(allowed, typename TestFixture::Allowed{&records[0]});
  EXPECT_TRUE(this->WorkList().requests.empty());
  EXPECT_EQ(this->DialogRuns(), 0);
}

// Records 0 and 1 differ only in the case of the name and both match K1. No answer is set, so the
// fixture's dialog closes with Yes and all four records open.
TYPED_TEST(ExceptionCheck, TwoRecordsOfOneVIPPatientGiveOneRowAndTwoAudits) {
  const std::vector<TypeParam> records = {this->Make("Doe^Jane", "MRN1"), this->Make("DOE^JANE", "MRN1"),
                                          this->Make("Roe^Rick", "MRN8"), this->Make("Noid^Nat", "")};
  typename TestFixture::Allowed allowed;
  EXPECT_TRUE(this->Check(records, allowed));
  // Rows are collected by patient key across the records, so the second match of K1 adds none.
  EXPECT_EQ(this->shownKeys, std::vector<std::string>{"K1"});
  EXPECT_EQ(this->shownRows[0], (std::vector<std::string>{"Doe^Jane", "MRN1", "ORG1", ""}));
  EXPECT_EQ(allowed.size(), 4u);
  EXPECT_EQ(this->Keys(records[0]), std::set<std::string>{"K1"});
  EXPECT_EQ(this->Keys(records[1]), std::set<std::string>{"K1"});
  // Audits follow the matches of each record, not the rows: two records with one match each give
  // K1 twice.
  EXPECT_EQ(this->AuditedKeys(), (std::vector<std::string>{"K1", "K1"}));
  // The patient without an id is never looked up.
  EXPECT_EQ(this->WorkList().requests.size(), 3u);
  for (const auto& request : this->WorkList().requests) EXPECT_FALSE(request.GetPatientId().empty());
}

// Without an organisation, MRN7 matches both K7a and K7b. That gives two rows, two registered keys
// and two audits, yet the record may enter allowed just once.
TYPED_TEST(ExceptionCheck, ARecordWithTwoAcknowledgedMatchesOpensOnceAndIsAuditedForEach) {
  const std::vector<TypeParam> records = {this->Make("Poe^Ed", "MRN7", "")};
  typename TestFixture::Allowed allowed;
  EXPECT_TRUE(this->Check(records, allowed));
  EXPECT_EQ(this->shownKeys, (std::vector<std::string>{"K7a", "K7b"}));
  EXPECT_EQ(allowed, typename TestFixture::Allowed{&records[0]});
  EXPECT_EQ(this->Keys(records[0]), (std::set<std::string>{"K7a", "K7b"}));
  EXPECT_EQ(this->AuditedKeys(), (std::vector<std::string>{"K7a", "K7b"}));
}

// Only record 0 depends on the dialog. Record 1 has no VIP match, record 2 has no id to look up,
// and record 3 was registered beforehand, so No closes none of these three.
TYPED_TEST(ExceptionCheck, NoOpensOnlyRecordsWithoutVIPMatchesAndRegisteredOnes) {
  const std::vector<TypeParam> records = {this->Make("Doe^Jane", "MRN1"), this->Make("Roe^Rick", "MRN8"),
                                          this->Make("Noid^Nat", ""), this->Make("Poe^Ed", "MRN7", "ORG2")};
  this->Exceptions().Register(BPersonName("Poe^Ed"), "MRN7", "ORG2", "K7b");
  typename TestFixture::Allowed allowed;
  this->AnswerNo();
  EXPECT_TRUE(this->Check(records, allowed));
  EXPECT_EQ(allowed, (typename TestFixture::Allowed{&records[1], &records[2], &records[3]}));
  // No must leave no trace: a registration here would open the record unasked the next time.
  EXPECT_FALSE(this->Registered(records[0]));
  EXPECT_TRUE(this->audits.empty());

  // With the VIP record alone, No leaves nothing to open, and the result turns false.
  const std::vector<TypeParam> onlyVIP = {this->Make("Doe^Jane", "MRN1")};
  allowed.clear();
  EXPECT_FALSE(this->Check(onlyVIP, allowed));
}

// K1 is skipped and K7a acknowledged in the same dialog, so the outcome has to be decided record
// by record.
TYPED_TEST(ExceptionCheck, ASkippedMatchNeitherRegistersNorOpensItsRecord) {
  const std::vector<TypeParam> records = {this->Make("Doe^Jane", "MRN1"), this->Make("Poe^Ed", "MRN7", "ORG1")};
  typename TestFixture::Allowed allowed;
  this->SkipThenYes("K1");
  EXPECT_TRUE(this->Check(records, allowed));
  EXPECT_EQ(allowed, typename TestFixture::Allowed{&records[1]});
  EXPECT_FALSE(this->Registered(records[0]));
  // The skip is not remembered for exception records: neither register knows the patient
  // afterwards, so a later check looks the record up again.
  EXPECT_FALSE(this->Exceptions().IsRegisteredSkipped(records[0].GetPatientName(), "MRN1", "ORG1"));
  EXPECT_EQ(this->AuditedKeys(), std::vector<std::string>{"K7a"});
}

// A refused answer and a communication error are treated alike: the failure is logged, the record
// stays closed, and the other records are still checked.
TYPED_TEST(ExceptionCheck, ARecordWhoseWorkListFailedStaysClosed) {
  const struct {
    Mode mode;
    const char* logged;
  } cases[] = {
      {Mode::Refuse, "work list offline"},
      {Mode::ThrowCommunication, "connection reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    TestSupport::LogCapture log;
    this->WorkList().mode = c.mode;
    // The failure is limited to this id, so the look-up for MRN1 can still succeed.
    this->WorkList().failFor = "MRN8";
    // MRN8 has no VIP patient, but the check cannot know that.
    const std::vector<TypeParam> records = {this->Make("Roe^Rick", "MRN8"), this->Make("Doe^Jane", "MRN1")};
    typename TestFixture::Allowed allowed;
    EXPECT_TRUE(this->Check(records, allowed));
    EXPECT_EQ(allowed, typename TestFixture::Allowed{&records[1]});
    EXPECT_TRUE(log.Contains(c.logged));
    EXPECT_TRUE(log.Contains("ExceptionCheck.cpp:803"));

    // Alone, it opens nothing, after No too, and no dialog has anything to show.
    const std::vector<TypeParam> alone = {this->Make("Roe^Rick", "MRN8")};
    allowed.clear();
    // The run counter covers the whole test, so the value before the call is what the check must
    // leave unchanged.
    const int runs = this->DialogRuns();
    EXPECT_FALSE(this->Check(alone, allowed));
    EXPECT_EQ(this->DialogRuns(), runs);
  }
}

// Only the failures of the case above are absorbed. Another exception passes through Validate
// before a dialog is shown or a record is allowed.
TYPED_TEST(ExceptionCheck, OtherWorkListFailuresReachTheCaller) {
  this->WorkList().mode = Mode::ThrowOther;
  const std::vector<TypeParam> records = {this->Make("Doe^Jane", "MRN1")};
  typename TestFixture::Allowed allowed;
  EXPECT_THROW(this->Check(records, allowed), std::runtime_error);
  EXPECT_TRUE(allowed.empty());
  EXPECT_EQ(this->DialogRuns(), 0);
}

// A gap in the answer must neither stop the search nor hide the real match, so K1 still gets its
// row and the record opens.
TYPED_TEST(ExceptionCheck, HolesInTheWorkListAnswerAreSkipped) {
  this->WorkList().mode = Mode::AnswerWithHole;
  const std::vector<TypeParam> records = {this->Make("Doe^Jane", "MRN1")};
  typename TestFixture::Allowed allowed;
  EXPECT_TRUE(this->Check(records, allowed));
  EXPECT_EQ(this->shownKeys, std::vector<std::string>{"K1"});
  EXPECT_EQ(allowed.size(), 1u);
}

class ExceptionExams : public VipTest::Fixture {};

// X2 has status E of its own but no patient in the work list, so it gives no row and opens. Had
// the check gone by the exams' own statuses, P2 would have been shown instead of K1.
TEST_F(ExceptionExams, TheFirstExamDecidesAndTheAnswerReplacesTheCallersList) {
  GetOrgs().SetOrganization("ORG1", "org-key-1");
  // The work list's name has a further part that the exams' names lack, and the patient must still
  // match.
  WorkList().AddPatient(PatientQueryRecord(Patient("K1", "Doe^Jane^Q", "E", "MRN1", "ORG1")));
  std::vector<Exam> exams = {Exam("X1", Patient("", "Doe^Jane", "", "MRN1", "ORG1")),
                             Exam("X2", Patient("P2", "Roe^Rick", "E", "MRN2", "ORG1")),
                             Exam("X3", Patient("", "Doe^Jane", "", "MRN1", "ORG1"))};
  // The surrounding blanks and the lower case are deliberate: the indicator must count in this
  // form as well as in the plain Y used further down.
  exams[0].SetExceptionIndicator(" yes ");
  const Exam stale("OLD", Patient("P0", "Old^Al", ""));
  // Four old entries against three results: neither appending to the list nor overwriting it slot
  // by slot would give the expected three.
  std::vector<const Exam*> allowed = {&stale, &stale, &stale, &stale};
  EXPECT_TRUE(vipui::Validate(Pointers(exams), allowed));
  // The second exam, no exception exam and VIP by its own status, went
  // through the work list like the others.
  EXPECT_EQ(shownKeys, std::vector<std::string>{"K1"});
  EXPECT_EQ(allowed, (std::vector<const Exam*>{&exams[0], &exams[1], &exams[2]}));
  // X3 is looked up too, although it names the same patient as X1, because nobody is registered
  // until the dialog has been answered.
  ASSERT_EQ(WorkList().requests.size(), 3u);
  const PatientQueryRequest& request = WorkList().requests[0];
  EXPECT_EQ(request.GetQueryKind(), 1);
  EXPECT_EQ(request.GetPatientId(), "MRN1");
  EXPECT_EQ(request.GetPatientLastName(), "Doe");
  EXPECT_EQ(request.GetPatientFirstName(), "Jane");
  EXPECT_EQ(request.GetOrganizationKeys(), std::vector<std::string>{"org-key-1"});
  // X3 names the patient X1 registered a moment before: it opens as a
  // registered patient's record, without a second audit.
  EXPECT_EQ(AuditedKeys(), std::vector<std::string>{"K1"});

  // Nothing allowed: the caller's list is emptied, not left stale.
  AnswerNo();
  allowed = {&stale};
  // Poe^Ed shares MRN1 and ORG1 with the registered Doe^Jane. The name is part of the register's
  // identity, so this exam is asked about again and No can close it.
  std::vector<Exam> unregistered = {Exam("X4", Patient("", "Poe^Ed", "", "MRN1", "ORG1"))};
  unregistered[0].SetExceptionIndicator("Y");
  WorkList().AddPatient(PatientQueryRecord(Patient("K9", "Poe^Ed", "S", "MRN1", "ORG1")));
  EXPECT_FALSE(vipui::Validate(Pointers(unregistered), allowed));
  EXPECT_TRUE(allowed.empty());
}

}  // namespace
