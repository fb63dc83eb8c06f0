/*
 * Checks the mapping between study message classes and the tagged list they store their fields in.
 * A setter writes text under a key with a weight; the tests read it back through the getter and
 * also straight from the list, so a wrong key or weight shows up even where setter and getter
 * agree with each other. Repeated data goes into nested groups, compared through their printed
 * form of key, weight and value. Within a test the statements build on one message, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include "FieldTable.h"
#include "vrx/Vrxlib/StudyEventMessages.h"

namespace {

using VrxTest::checkFields;
using VrxTest::groupForm;
using VrxTest::str;

TEST(StudyEventMessages, TextFieldTables) {
  using U = Vrx::StudyUpdate;
  checkFields<U>(
      "STUDYUPDATE", true,
      {{&U::setPatientName, &U::getPatientName, "x100010", 3},
       {&U::setPatientId, &U::getPatientId, "x100020", 4},
       {&U::setPatientBirthDate, &U::getPatientBirthDate, "x100030", 5},
       {&U::setPatientSex, &U::getPatientSex, "x100040", 6},
       {&U::setAccessionNumber, &U::getAccessionNumber, "x80050", 7},
       {&U::setReferringPhysician, &U::getReferringPhysician, "x80090", 8},
       {&U::setRequestingPhysician, &U::getRequestingPhysician, "x321032", 9},
       {&U::setOriginalPatientId, &U::getOriginalPatientId, "ORIGINALPATIENTID", 16},
       {&U::setOriginalPatientName, &U::getOriginalPatientName, "ORIGINALPATIENTNAME", 17},
       {&U::setOriginalPatientBirthDate, &U::getOriginalPatientBirthDate, "ORIGINALPATIENTDOB", 18},
       {&U::setOriginalAccessionNumber, &U::getOriginalAccessionNumber, "ORIGINALACCESSION", 19}});
  using S = Vrx::StudyStatus;
  checkFields<S>("STUDYSTATUS", false,
                 {{&S::setStudyInstanceUid, &S::getStudyInstanceUid, "x20000d", 2},
                  {&S::setStatus, &S::getStatus, "STATUS", 3},
                  {&S::setAction, &S::getAction, "ACTION", 4}});
  using M = Vrx::StudyMigrate;
  // The same key x20000d goes with 2 in StudyStatus and 0 here, so the number belongs to the
  // message class and not to the key.
  checkFields<M>("STUDYMIGRATE", false,
                 {{&M::setStudyInstanceUid, &M::getStudyInstanceUid, "x20000d", 0}});
  using A = Vrx::StudyAudit;
  // The patient id sits under PATIENTID here but under x100020 in StudyUpdate and PrefetchStudy,
  // so a key can't be carried over from one class to another.
  checkFields<A>("STUDYAUDIT", false,
                 {{&A::setViewedBy, &A::getViewedBy, "VIEWEDBY", 2},
                  {&A::setViewedDateTime, &A::getViewedDateTime, "VIEWEDDTTM", 3},
                  {&A::setApplicationType, &A::getApplicationType, "APPLICATION", 7},
                  {&A::setAlternateUserId, &A::getAlternateUserId, "ALTERNATEUSERID", 11},
                  {&A::setPatientId, &A::getPatientId, "PATIENTID", 13}});
  using P = Vrx::PrefetchStudy;
  // The numbers skipped here, 3, 4, 6 and 7, are the weights of the groups checked in
  // AuditAndPrefetchGroups.
  checkFields<P>("PREFETCHSTUDY", false,
                 {{&P::setPatientId, &P::getPatientId, "x100020", 2},
                  {&P::setStudyDate, &P::getStudyDate, "x80020", 5},
                  {&P::setRetrieveByDate, &P::getRetrieveByDate, "RETRIEVEBYDATE", 8}});
  EXPECT_EQ(str(Vrx::StudyStatus::STATUS_COMPLETED), "COMPLETED");
  EXPECT_EQ(str(Vrx::StudyStatus::ACTION_REMOVE), "REMOVE");
  EXPECT_EQ(str(Vrx::StudyAudit::VIEWED_AS_PRIOR), "PRIOR");
}

// The text and weight stored under key.
std::string stored(const Vrx::VrxMessage& message, const char* key) {
  // Goes to the list itself, so a check sees the stored text and not what a getter converts it to:
  // a count of 0 with weight 8 gives "0@8".
  const SOS::Element& element = message.getTaggedValueList().getElement(key);
  return str(element.getSingle().value()) + "@" + std::to_string(element.weight());
}

TEST(StudyEventMessages, TypedFields) {
  Vrx::StudyStatus status;
  // Zero is a real value: it is stored as the text "0" and must not be taken for an unset field.
  status.setNumberOfImages(0);
  EXPECT_EQ(stored(status, "NUMBEROFIMAGES"), "0@8");
  EXPECT_EQ(status.getNumberOfImages(), 0);
  // The largest 32-bit int has ten digits, so with its terminator it takes eleven characters.
  status.setNumberOfImages(2147483647);  // wider than the old 10-character buffer
  EXPECT_EQ(status.getNumberOfImages(), 2147483647);
  status.setDicomInstanceIncrementalCount(5);
  status.setDicomInstanceDeletedCount(6);
  status.setReregistration(1);
  EXPECT_EQ(stored(status, "DICOMINSTANCEINCREMENTALCOUNT"), "5@11");
  EXPECT_EQ(stored(status, "DICOMINSTANCEDELETEDCOUNT"), "6@13");
  EXPECT_EQ(stored(status, "REREGISTRATION"), "1@15");
  // Needs more than 32 bits, whose unsigned maximum is 4294967295; a narrower step on the way in
  // or out would change it.
  status.setStudySize(5000000000ull);
  EXPECT_EQ(stored(status, "STUDYSIZE"), "5000000000@9");
  EXPECT_EQ(status.getStudySize(), 5000000000ull);
  status.setStudySize(18446744073709551615ull);  // above the signed range: reads back whole
  EXPECT_EQ(status.getStudySize(), 18446744073709551615ull);

  Vrx::StudyMigrate migrate;
  migrate.setGoldTransfer(true);
  EXPECT_EQ(stored(migrate, "SETGOLD"), "1@4");
  // Stores raw text past the typed setter, which writes "1". The getter must accept "2" as true
  // too, so it can't just compare with "1".
  migrate.set("SETGOLD", "2", 4);
  EXPECT_TRUE(migrate.getGoldTransfer());
  migrate.setReceiverCanMarkMigrated(65535);
  EXPECT_EQ(stored(migrate, "CANMARKMIGRATED"), "65535@5");
  // The getter narrows to 16 bits: 70000 - 65536 = 4464.
  migrate.set("CANMARKMIGRATED", "70000", 5);
  EXPECT_EQ(migrate.getReceiverCanMarkMigrated(), 4464);
  // Two flags, two rules for a missing key: this one reads as false, while getTerminator throws
  // UnsetKey.
  EXPECT_FALSE(migrate.useLowPriorityRegistrationTarget());
  EXPECT_THROW(migrate.getTerminator(), Vrx::UnsetKey);
  migrate.setTerminator(true);
  migrate.setUseLowPriorityRegistrationTarget(true);
  EXPECT_EQ(stored(migrate, "TERMINATOR"), "1@7");
  EXPECT_TRUE(migrate.useLowPriorityRegistrationTarget());
  EXPECT_EQ(stored(migrate, "LOWPRIORITYREG"), "1@9");
  // Links come back in the order they were added, so index 2 holds "c".
  for (const char* link : {"a", "b", "c"}) migrate.addChainLink(link);
  ASSERT_EQ(migrate.getChain().size(), 3u);
  EXPECT_EQ(str(migrate.getChain()[2]), "c");
  EXPECT_EQ(migrate.getTaggedValueList().getElement("MIGRATIONCHAIN").weight(), 6);

  // Day and month differ so that swapping them would fail: 5 November must be written month first,
  // with one-digit parts padded to two.
  const BDateTime when(BDate(2023, 11, 5), BTime(7, 8, 9));
  migrate.setStudyModificationTime(when);
  EXPECT_EQ(stored(migrate, "STUDYMODTIME"), "11/05/2023 07:08:09@8");
  EXPECT_EQ(migrate.getStudyModificationTime().GetTime().GetMinute(), 8u);
  Vrx::StudyUpdate update;
  update.setUpdateTime(when);
  EXPECT_EQ(stored(update, "UPDATETIME"), "11/05/2023 07:08:09@15");
  EXPECT_EQ(update.getUpdateTime().GetDate().GetMonth(), 11u);
}

TEST(StudyEventMessages, SeriesListSharesOneContainer) {
  Vrx::StudyStatus status;
  status.addSeriesDicomInstanceCount("1.2.1", 10, 0);
  status.addSeriesDicomInstanceCount("1.2.2", -3, 4);
  const SOS::MultiElementValue& top = status.getTaggedValueList();
  // Still one top-level element after two calls: the second call must find the existing SERIESLIST
  // and add its SERIES group there.
  ASSERT_EQ(top.size(), 1);
  const SOS::Element& list = top.getElement("SERIESLIST");
  EXPECT_EQ(list.weight(), 10);
  ASSERT_EQ(list.getMultiElement().size(), 2);
  // Walks in insertion order, so the next element is the series added by the second call.
  const SOS::Element& second = **std::next(list.getMultiElement().beginNoSort());
  EXPECT_EQ(str(second.key()), "SERIES");
  EXPECT_EQ(second.weight(), 14);
  // The fields appear with weights 12, 11, 13, so the form is not ordered by weight. The increment
  // may be negative and keeps its sign.
  EXPECT_EQ(groupForm(second.getMultiElement()),
            "SERIESUID:12=1.2.2,DICOMINSTANCEINCREMENTALCOUNT:11=-3,DICOMINSTANCEDELETEDCOUNT:13=4,");
  // A location in StudyStatus has just host and parameters; the one in StudyUpdate also holds a
  // study UID and uses other weights.
  status.addStudyLocation("h", "p");
  EXPECT_EQ(groupForm(status.getTaggedValueList().getElement("STUDYLOCATION").getMultiElement()),
            "STUDYHOST:6=h,STUDYPARAMS:7=p,");
}

TEST(StudyEventMessages, UpdateLocationsAppendToTheCallersVector) {
  Vrx::StudyUpdate update;
  std::vector<Vrx::StudyUpdate::StudyLocation> locations;
  EXPECT_THROW(update.getStudyLocations(locations), Vrx::UnsetKey);
  update.addStudyLocation("1.2.3", "host", "params");
  EXPECT_EQ(groupForm(update.getTaggedValueList().getElement("STUDYLOCATION").getMultiElement()),
            "x20000d:2=1.2.3,STUDYHOST:13=host,STUDYPARAMS:14=params,");
  // The reader appends and does not clear: one stored location read twice leaves two entries. A
  // caller that reuses a vector must empty it first.
  update.getStudyLocations(locations);
  update.getStudyLocations(locations);
  ASSERT_EQ(locations.size(), 2u);
  // An entry nests as UID, then a pair of host and parameters, so second.second is the parameters.
  EXPECT_EQ(str(locations[1].second.second), "params");

  // A partial group: what was appended stays, the reader throws the inner key.
  SOS::MultiElementValue& partial =
      update.getTaggedValueList().addMultiElement("STUDYLOCATION", {}, 12);
  // This second location has a UID but no host, so reading it fails midway.
  partial.addSingle("x20000d", {}, 2).set("1.2.4");
  try {
    // The first, whole location is appended again before the second one throws: 2 + 1 = 3 entries.
    // After an exception the vector may therefore hold part of the result.
    update.getStudyLocations(locations);
    FAIL();
  } catch (const Vrx::UnsetKey& e) {
    EXPECT_EQ(str(e.getKey()), "STUDYHOST");
  }
  EXPECT_EQ(locations.size(), 3u);

  // One call makes two items with the same weight, told apart by the suffix _1 or _2 in their
  // keys.
  update.addProcedureSequenceItem("C", "D");
  EXPECT_EQ(groupForm(update.getTaggedValueList().getElement("x81032").getMultiElement()),
            "x81032_1:11=C,x81032_2:11=D,");
}

TEST(StudyEventMessages, AuditAndPrefetchGroups) {
  Vrx::StudyAudit audit;
  // With no study added the reader throws instead of returning an empty vector.
  EXPECT_THROW(audit.getViewedStudies(), Vrx::UnsetKey);
  audit.addViewedStudy("1.2.3", Vrx::StudyAudit::VIEWED_AS_CURRENT, "ER", "10.0.0.1", 3, "ACC1");
  audit.addViewedStudy("1.2.4", Vrx::StudyAudit::VIEWED_AS_PRIOR, "ER", "10.0.0.1", -1, "ACC2");
  // Each call adds its own STUDY group, and the lookup by key returns the first, so ACC2 is absent
  // here and appears in getViewedStudies below.
  EXPECT_EQ(groupForm(audit.getTaggedValueList().getElement("STUDY").getMultiElement()),
            "x20000d:5=1.2.3,VIEWEDAS:6=CURRENT,USERLOCATION:8=ER,USERIPADDRESS:9=10.0.0.1,"
            "ACCESSTYPE:10=3,ACCESSIONNUMBER:12=ACC1,");
  auto studies = audit.getViewedStudies();
  ASSERT_EQ(studies.size(), 2u);
  EXPECT_EQ(str(studies[1].viewedAs), "PRIOR");
  EXPECT_EQ(studies[1].accessType, -1);
  EXPECT_EQ(str(studies[1].accessionNumber), "ACC2");

  Vrx::PrefetchStudy prefetch;
  // Each value is wrapped in a group of its own, where the outer and the inner element carry the
  // same weight.
  prefetch.addOtherPatientIds("O1");
  prefetch.addStudyInstanceUid("1.2");
  prefetch.addBodyPartExamined("CHEST");
  prefetch.addModality("CT");
  prefetch.addModality("MR");
  struct Group {
    const char* key;
    const char* form;
    int weight;
  } groups[] = {{"OTHERPATIENTIDS", "x101000:3=O1,", 3},
                {"STUDYINSTANCEUID", "x20000d:4=1.2,", 4},
                {"BODYPARTEXAMINED", "x180015:6=CHEST,", 6},
                {"MODALITY", "x80060:7=CT,", 7}};
  // Two modalities were added, but the lookup finds the first group, so the expected form holds CT
  // alone.
  for (const auto& g : groups) {
    const SOS::Element& element = prefetch.getTaggedValueList().getElement(g.key);
    EXPECT_EQ(element.weight(), g.weight) << g.key;
    EXPECT_EQ(groupForm(element.getMultiElement()), g.form);
  }
  // Unlike the lookup by key, the list readers gather the values of repeated groups, so both
  // modalities count.
  EXPECT_EQ(prefetch.getModalities().size(), 2u);
  EXPECT_EQ(str(prefetch.getStudyInstanceUids()[0]), "1.2");
  EXPECT_EQ(str(prefetch.getBodyPartsExamined()[0]), "CHEST");
  EXPECT_EQ(str(prefetch.getOtherPatientIds()[0]), "O1");
}

}  // namespace
