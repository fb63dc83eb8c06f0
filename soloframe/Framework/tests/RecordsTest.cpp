// The record conversions the add-ons rely on: patient-key forms, exam query
// records filled from a page's pairs and turned into exams, exception
// records made from exams, the exception indicator, items choosing their
// patient, and patient rows kept once each.
#include <gtest/gtest.h>

#include <set>

#include "soloframe/Framework/DataAdaptor.h"
#include "soloframe/Framework/Records.h"

namespace {

TEST(DataAdaptor, PatientKeyForms) {
  struct Case {
    std::string key;
    bool composite;
    std::string first;
    std::string plain;
  };
  // The key is split at its first '|', so "A|B|C" gives "A" and "B|C". It counts as composite only
  // with text on both sides of that '|'; otherwise the whole key is the plain key and the first
  // part is empty.
  const Case cases[] = {
      {"P1", false, "", "P1"},
      {"ORG7|P1", true, "ORG7", "P1"},
      {"A|B|C", true, "A", "B|C"},
      {"|P1", false, "", "|P1"},  // no first part: not composite, and never an empty plain key
      {"ORG7|", false, "", "ORG7|"},
      {"|", false, "", "|"},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(DataAdaptor::IsPatientKeyComposite(c.key), c.composite);
    EXPECT_EQ(DataAdaptor::PatientKeyFromCompositeKey(c.key), c.plain);
    // The stale values show that both outputs are written, even when the key has no first part.
    std::string first = "stale", second = "stale";
    DataAdaptor::KeysFromExamPatientKey(c.key, first, second);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(second, c.plain);
  }
}

TEST(DataAdaptor, PairsFillARecordThatBecomesAnExam) {
  ExamQueryRecord record;
  EXPECT_FALSE(CalpenoParamMapper::MapToExamRecord({}, record));
  // A pair with an empty name sets no field, and a call that sets none returns false, just as one
  // without pairs does.
  EXPECT_FALSE(CalpenoParamMapper::MapToExamRecord({{"", "ignored"}}, record));
  EXPECT_TRUE(record.GetFields().empty());
  // PatientClass appears twice on purpose, so the pairs must keep duplicates and their order. The
  // StudyIds literal stands for 1.2.3, two backslashes and 1.2.4; each backslash separates, which
  // leaves an empty id in the middle.
  ASSERT_TRUE(CalpenoParamMapper::MapToExamRecord({{"ExamKey", "E1"},
                                                   {"PatientKey", "ORG7|P1"},
                                                   {"PatientName", "Doe^Jane"},
                                                   {"PatientId", "MRN1"},
                                                   {"OrganizationId", "ORG7"},
                                                   {"PatientClass", "I"},
                                                   {"VIPStatus", "ES"},
                                                   {"ExceptionIndicator", "y"},
                                                   {"StudyIds", "1.2.3\\\\1.2.4"},
                                                   {"AccessionNumber", "A9"},
                                                   {"PatientClass", "O"}},
                                                  record));
  EXPECT_EQ(record.GetField("AccessionNumber"), "A9");
  EXPECT_EQ(record.GetPatientClass(), "O");  // the later pair wins
  EXPECT_EQ(record.GetField("Unset"), "");

  // The exam keeps the composite patient key as it came and derives the plain key from it:
  // "ORG7|P1" gives "P1".
  const Exam exam = DataAdaptor::ExamQueryRecordToExam(record);
  EXPECT_EQ(exam.GetExamKey(), "E1");
  EXPECT_EQ(exam.GetPatientKey(), "ORG7|P1");
  EXPECT_EQ(exam.GetPlainPatientKey(), "P1");
  EXPECT_EQ(exam.GetPatientName(), "Doe^Jane");
  EXPECT_EQ(exam.GetPatientId(), "MRN1");
  EXPECT_EQ(exam.GetOrganizationId(), "ORG7");
  EXPECT_EQ(exam.GetPatientClass(), "O");
  EXPECT_EQ(exam.GetVIPStatus(), "ES");
  EXPECT_TRUE(Exam::IsException(exam.GetExceptionIndicator()));
  ASSERT_EQ(exam.GetStudyRefs().size(), 2u);  // the empty id between the separators names no study
  EXPECT_EQ(exam.GetStudyRefs()[0].GetStudyID(), "1.2.3");
  EXPECT_EQ(exam.GetStudyRefs()[1].GetStudyID(), "1.2.4");

  // The name is carried over as text and also read as a person name: '^' parts "Doe^Jane" into the
  // family name Doe and the given name Jane.
  ExceptionQueryRecord exception;
  DataAdaptor::ExamToExceptionQueryRecord(exam, exception);
  EXPECT_EQ(exception.GetPatientNameText(), "Doe^Jane");
  EXPECT_EQ(std::string(exception.GetPatientName().GetFamilyName().c_str()), "Doe");
  EXPECT_EQ(std::string(exception.GetPatientName().GetGivenName().c_str()), "Jane");
  EXPECT_EQ(exception.GetPatientId(), "MRN1");
  EXPECT_EQ(exception.GetOrganizationId(), "ORG7");
}

TEST(Exam, ExceptionIndicator) {
  // Case and outer blanks do not matter, but the whole word must match: "YY", "Y1" and "10" are
  // refused although each begins with an accepted form.
  for (const char* yes : {"Y", "y", "YES", "true", "T", "1", " Y "}) EXPECT_TRUE(Exam::IsException(yes)) << yes;
  for (const char* no : {"", "N", "0", "false", "YY", "Y1", "10"}) EXPECT_FALSE(Exam::IsException(no)) << no;
}

TEST(Records, ItemShowsThePatientOfItsKindAndRowsAreKeptOnce) {
  // As the getters below show, the values are patient key, name, patient id and organisation id,
  // with the VIP status last. Every value checked differs between the two patients, so a mix-up
  // would show.
  PatientFields ordered{"K1", "Ord^A", "M1", "O1", "", "E"};
  PatientFields performed{"K2", "Perf^B", "M2", "O2", "", "S"};
  // Both items get the same two patients in the same order; the kind alone decides which one the
  // getters show.
  const Item orderedItem(Item::kOrdered, ordered, performed);
  const Item performedItem(Item::kPerformed, ordered, performed);
  EXPECT_EQ(orderedItem.GetPatientKey(), "K1");
  EXPECT_EQ(orderedItem.GetPatientName(), "Ord^A");
  EXPECT_EQ(orderedItem.GetVIPStatus(), "E");
  EXPECT_EQ(performedItem.GetPatientKey(), "K2");
  EXPECT_EQ(performedItem.GetPatientId(), "M2");
  EXPECT_EQ(performedItem.GetOrganizationId(), "O2");

  // The second row equals the first and is dropped. The third differs only in organisation and the
  // fourth only in patient key, so three remain; an ordering that ignored either field would keep
  // fewer.
  std::set<VIPPatientInfo> rows;
  rows.insert({"Doe^Jane", "M1", "O1", "", "K1"});
  rows.insert({"Doe^Jane", "M1", "O1", "", "K1"});
  rows.insert({"Doe^Jane", "M1", "O2", "", "K1"});
  rows.insert({"Doe^Jane", "M1", "O1", "", "K3"});
  EXPECT_EQ(rows.size(), 3u);

  // Without any keys the first key is empty text, so callers need not test for an empty list.
  const StudyKeys none;
  EXPECT_EQ(none.GetFirstKey(), "");
  EXPECT_EQ(StudyKeys({"1.2.3", "x"}).GetFirstKey(), "1.2.3");
}

}  // namespace
