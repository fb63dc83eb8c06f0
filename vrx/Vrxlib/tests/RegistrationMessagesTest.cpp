/*
 * Checks how the messages that register, unregister and delete series and images lay out their
 * data in the element tree. Plain text fields are compared with tables of key and weight. Flags,
 * repeated groups and sequences do not fit such a table, so they have tests of their own, which
 * add entries, compare the first stored group as one line of text and then read the entries back
 * through the getters. Several of these tests also fix what a getter throws when its data is
 * absent or has the wrong shape.
 */
#include <gtest/gtest.h>

#include "FieldTable.h"
#include "vrx/Vrxlib/RegistrationMessages.h"

namespace {

using VrxTest::checkFields;
using VrxTest::groupForm;
using VrxTest::str;

TEST(RegistrationMessages, SeriesRegistrationTextFields) {
  using S = Vrx::SeriesRegistration;
  // Keys such as x100010 are DICOM tags in hex without the leading zeros: (0010,0010) is the
  // patient's name and (0020,000D) the study instance UID. The weights missing from the table
  // include 6, 7, 18, 29, 43 and 47, which belong to the groups and the flag tested further down.
  // A new plain field needs a row here with a weight that does not collide with those.
  checkFields<S>(
      "SERIESREGISTRATION", true,
      {{&S::setPatientName, &S::getPatientName, "x100010", 2},
       {&S::setPatientId, &S::getPatientId, "x100020", 3},
       {&S::setPatientBirthDate, &S::getPatientBirthDate, "x100030", 4},
       {&S::setPatientSex, &S::getPatientSex, "x100040", 5},
       {&S::setAdditionalPatientHistory, &S::getAdditionalPatientHistory, "x1021b0", 8},
       {&S::setPatientComments, &S::getPatientComments, "x104000", 9},
       {&S::setStudyInstanceUid, &S::getStudyInstanceUid, "x20000d", 10},
       {&S::setStudyId, &S::getStudyId, "x200010", 11},
       {&S::setStudyDate, &S::getStudyDate, "x80020", 12},
       {&S::setStudyTime, &S::getStudyTime, "x80030", 13},
       {&S::setAccessionNumber, &S::getAccessionNumber, "x80050", 14},
       {&S::setReferringPhysician, &S::getReferringPhysician, "x80090", 15},
       {&S::setRequestingPhysician, &S::getRequestingPhysician, "x321032", 16},
       {&S::setStudyDescription, &S::getStudyDescription, "x81030", 17},
       {&S::setPhysicianOfRecord, &S::getPhysicianOfRecord, "x81048", 19},
       {&S::setPhysicianReadingStudy, &S::getPhysicianReadingStudy, "x81060", 20},
       {&S::setAdmittingDiagnosisDescription, &S::getAdmittingDiagnosisDescription, "x81080", 21},
       {&S::setSeriesInstanceUid, &S::getSeriesInstanceUid, "x20000e", 22},
       {&S::setSeriesNumber, &S::getSeriesNumber, "x200011", 23},
       {&S::setBodyPartExamined, &S::getBodyPartExamined, "x180015", 24},
       {&S::setModality, &S::getModality, "x80060", 25},
       {&S::setStationName, &S::getStationName, "x81010", 26},
       {&S::setOperatorsName, &S::getOperatorsName, "x81070", 27},
       {&S::setAeTitle, &S::getAeTitle, "AETITLE", 28},
       {&S::setManufacturer, &S::getManufacturer, "x80070", 33},
       {&S::setModelNumber, &S::getModelNumber, "x81090", 34},
       {&S::setDeviceSerialNumber, &S::getDeviceSerialNumber, "x81000", 35},
       {&S::setSoftwareVersion, &S::getSoftwareVersion, "x81020", 36},
       {&S::setRemoteIp, &S::getRemoteIp, "REMOTEIP", 37},
       {&S::setDepartmentName, &S::getDepartmentName, "x81040", 38},
       {&S::setInstitutionName, &S::getInstitutionName, "x80080", 40},
       {&S::setFirstImageConsolidationDateTime, &S::getFirstImageConsolidationDateTime,
        "FIRSTIMAGETIMESTAMP", 41},
       {&S::setScpAeTitle, &S::getScpAeTitle, "SCPAETITLE", 42},
       {&S::setStudyDateTimeUTCOffset, &S::getStudyDateTimeUTCOffset, "STUDYDATETIMEUTCOFFSET", 44},
       {&S::setOrganizationId, &S::getOrganizationId, "OrganizationId", 45},
       {&S::setPriority, &S::getPriority, "Priority", 46},
       {&S::setFillerOrderId, &S::getFillerOrderId, "FillerOrderId", 48},
       {&S::setXdsStudyId, &S::getXdsStudyId, "XdsStudyId", 49},
       {&S::setExamCode, &S::getExamCode, "ExamCode", 50},
       {&S::setExamCodeDescription, &S::getExamCodeDescription, "ExamCodeDescription", 51},
       {&S::setSubspecialty, &S::getSubspecialty, "Subspecialty", 52},
       {&S::setReferringPhysicianId, &S::getReferringPhysicianId, "ReferringPhysicianId", 53},
       {&S::setRequestingPhysicianId, &S::getRequestingPhysicianId, "RequestingPhysicianId", 54}});
}

TEST(RegistrationMessages, OtherClassesTextFields) {
  using I = Vrx::ImageRegistration;
  // A null getter marks a field that can be set but not read through the class. The check then
  // skips the getter and looks at the stored element alone.
  checkFields<I>("IMAGEREGISTRATION", true,
                 {{&I::setStudyInstanceUid, &I::getStudyInstanceUid, "x20000d", 2},
                  {&I::setSeriesInstanceUid, &I::getSeriesInstanceUid, "x20000e", 3},
                  {&I::setImageInstanceUid, &I::getImageInstanceUid, "x80018", 4},
                  {&I::setModality, &I::getModality, "x80060", 5},
                  {&I::setSOPClassUid, &I::getSOPClassUid, "x80016", 6},
                  {&I::setMsgXML, nullptr, "xMSGXML", 7}});
  using M = Vrx::MPPSRegistration;
  // Weights belong to the class and not to the key: x20000d has weight 3 here, 10 in a series
  // registration and 1 in an unregistration. Rows cannot be copied from one table to another
  // without adapting them.
  checkFields<M>("MPPSREGISTRATION", true,
                 {{&M::setMPPSInstanceUID, &M::getMPPSInstanceUID, "x1000", 2},
                  {&M::setStudyInstanceUID, &M::getStudyInstanceUID, "x20000d", 3},
                  {&M::setStartDate, nullptr, "x400244", 4},
                  {&M::setStartTime, &M::getStartTime, "x400245", 5},
                  {&M::setEndDate, nullptr, "x400250", 6},
                  {&M::setEndTime, nullptr, "x400251", 7},
                  {&M::setStatus, &M::getStatus, "x400252", 8},
                  {&M::setMPPSStepId, &M::getMPPSStepId, "x400253", 9},
                  {&M::setPerformedAE, nullptr, "x400241", 10},
                  {&M::setPatientID, nullptr, "x100020", 11},
                  {&M::setPatientName, nullptr, "x100010", 12},
                  {&M::setPatientBirthDate, nullptr, "x100030", 13},
                  {&M::setModality, nullptr, "x80060", 14},
                  {&M::setLocation, nullptr, "location", 15},
                  {&M::setSeriesImageXml, nullptr, "seriesimagesxml", 16}});
  using U = Vrx::SeriesUnregistration;
  checkFields<U>("SERIESUNREGISTRATION", true,
                 {{&U::setStudyInstanceUid, &U::getStudyInstanceUid, "x20000d", 1},
                  {&U::setSeriesInstanceUid, &U::getSeriesInstanceUid, "x20000e", 2}});
  using D = Vrx::SeriesDeleted;
  // The gap between 3 and 9 leaves room for the series and location groups, whose children use 5,
  // 7 and 8.
  checkFields<D>("SERIESDELETED", true,
                 {{&D::setDeletedBy, &D::getDeletedBy, "DELETEDBY", 2},
                  {&D::setStudyInstanceUid, &D::getStudyInstanceUid, "x20000d", 3},
                  {&D::setVolumeUid, &D::getVolumeUid, "VOLUMEUID", 9}});
  using DI = Vrx::DeletedImages;
  // Unlike the other messages in this test, this one is not life critical, and its keys are words
  // instead of DICOM tags.
  checkFields<DI>("DELETEDIMAGES", false,
                  {{&DI::setStudyUid, &DI::getStudyUid, "STUDYUID", 1},
                   {&DI::setDeleted, &DI::getDeleted, "DELETED", 2},
                   {&DI::setSeriesUid, &DI::getSeriesUid, "SERIESUID", 3},
                   {&DI::setAccession, &DI::getAccession, "ACCESSION", 4},
                   {&DI::setMRN, &DI::getMRN, "MRN", 5},
                   {&DI::setModality, &DI::getModality, "MODALITY", 6}});
}

TEST(RegistrationMessages, SeriesRegistrationFlagsAndGroups) {
  Vrx::SeriesRegistration series;
  // An unset flag throws instead of reading as false, so a caller can tell a missing value from a
  // refusal.
  EXPECT_THROW(series.deleteExistingBeforeRegistration(), Vrx::UnsetKey);
  series.setDeleteExistingBeforeRegistration(true);
  EXPECT_TRUE(series.deleteExistingBeforeRegistration());
  const SOS::Element& flag = series.getTaggedValueList().getElement("DELETEEXISTINGBEFOREREGISTRATION");
  EXPECT_EQ(flag.weight(), 43);
  EXPECT_EQ(str(flag.getSingle().value()), "1");
  // The text 01 also counts as true, so the getter does not simply compare with the 1 that the
  // setter writes.
  series.set("DELETEEXISTINGBEFOREREGISTRATION", "01", 43);
  EXPECT_TRUE(series.deleteExistingBeforeRegistration());
  // The word true reads back as false. Whoever fills this field by key must write a number.
  series.set("DELETEEXISTINGBEFOREREGISTRATION", "true", 43);
  EXPECT_FALSE(series.deleteExistingBeforeRegistration());

  series.addOtherPatientIds("ID1");
  series.addOtherPatientIds("ID2");
  series.addOtherPatientNames("Doe^J");
  ASSERT_EQ(series.getOtherPatientIds().size(), 2u);
  EXPECT_EQ(str(series.getOtherPatientIds()[1]), "ID2");
  const SOS::Element& ids = series.getTaggedValueList().getElement("OTHERPATIENTIDS");
  EXPECT_EQ(ids.weight(), 6);
  // Each add creates a group of its own. The lookup by key gives the first one, which is why ID2
  // is missing here although the getter above returned both ids.
  EXPECT_EQ(groupForm(ids.getMultiElement()), "x101000:6=ID1,");
  EXPECT_EQ(groupForm(series.getTaggedValueList().getElement("OTHERPATIENTNAMES").getMultiElement()),
            "x101001:7=Doe^J,");

  series.addProcedureSequenceItem("C1", "Chest");
  const SOS::Element& procedure = series.getTaggedValueList().getElement("x81032");
  EXPECT_EQ(procedure.weight(), 18);
  // The code and its description are told apart by the suffixes _1 and _2 of the child keys. Both
  // have weight 0, so the weight says nothing about which is which.
  EXPECT_EQ(groupForm(procedure.getMultiElement()), "x81032_1:0=C1,x81032_2:0=Chest,");
  auto items = series.getProcedureSequenceItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(str(items[0].first) + "/" + str(items[0].second), "C1/Chest");
}

TEST(RegistrationMessages, StudyLocations) {
  Vrx::SeriesRegistration series;
  series.resetStudyLocation();  // nothing to remove
  series.addStudyLocation("store1", "p=1", false);
  series.addStudyLocation("store2", "p=2", true);
  const SOS::Element& location = series.getTaggedValueList().getElement("STUDYLOCATION");
  // The group has weight 29, while its children have 30, 31 and 39. In the expected text,
  // STUDYPARAMS:31=p=1 means weight 31 and the text p=1; the second equals sign is part of the
  // value.
  EXPECT_EQ(location.weight(), 29);
  EXPECT_EQ(groupForm(location.getMultiElement()),
            "STUDYHOST:30=store1,STUDYPARAMS:31=p=1,ISPERSISTENT:39=N,");
  auto locations = series.getStudyLocations();
  ASSERT_EQ(locations.size(), 2u);
  // The getter pairs host and parameters; the persistence mark is stored in the group but is not
  // part of the pair.
  EXPECT_EQ(str(locations[1].first) + "/" + str(locations[1].second), "store2/p=2");
  // One reset removes both locations. Afterwards the getter throws as on a fresh message and does
  // not return an empty list.
  series.resetStudyLocation();
  try {
    series.getStudyLocations();
    FAIL();
  } catch (const Vrx::UnsetKey& e) {
    EXPECT_EQ(str(e.getKey()), "STUDYLOCATION");
  }
}

TEST(RegistrationMessages, AlternatePatientIds) {
  Vrx::SeriesRegistration series;
  try {
    series.getAlternatePatientIdsSequenceItem();
    FAIL();
  } catch (const Vrx::UnsetKey& e) {
    EXPECT_EQ(str(e.getKey()), "AlternatePatientIdsSequence");
  }
  // The same patient id occurs under two issuers, so the collection must accept equal ids. A plain
  // map would lose one of them.
  Vrx::SeriesRegistration::AlternatePatientIds ids{{"P1", "HospitalA"}, {"P1", "HospitalB"}};
  series.addAlternatePatientIdsSequenceItem(ids);
  // Adding an empty collection must not change what is read: the first sequence still has two
  // items, and the getter below still returns two.
  series.addAlternatePatientIdsSequenceItem({});
  const SOS::Element& sequence =
      *(*series.getTaggedValueList().begin("AlternatePatientIdsSequence"));
  EXPECT_EQ(sequence.weight(), 47);
  EXPECT_EQ(sequence.getMultiElement().size(), 2);
  const SOS::Element& item = sequence.getMultiElement().getElement("PatientIdItem");
  // Each item holds the patient id and, under (0010,0021), its issuer.
  EXPECT_EQ(groupForm(item.getMultiElement()), "x100020:0=P1,x100021:0=HospitalA,");
  auto back = series.getAlternatePatientIdsSequenceItem();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back.count("P1"), 2u);
  // Entries with equal ids must come back in the order they were added, here A before B.
  EXPECT_EQ(str(back.begin()->second), "HospitalA");
  EXPECT_EQ(str(std::next(back.begin())->second), "HospitalB");

  series.getTaggedValueList().addSingle("AlternatePatientIdsSequence", {}, 47).set("flat");
  // The key is present but holds text where a group is expected, hence UnsetValue and not
  // UnsetKey. One such element fails the whole read, although the sequence stored before it is
  // well formed.
  EXPECT_THROW(series.getAlternatePatientIdsSequenceItem(), Vrx::UnsetValue);
}

TEST(RegistrationMessages, SeriesDeletedAndDeletedImages) {
  Vrx::SeriesDeleted deleted;
  EXPECT_THROW(deleted.isFromCalpeno(), Vrx::UnsetKey);
  deleted.setIsFromCalpeno(false);
  EXPECT_FALSE(deleted.isFromCalpeno());
  EXPECT_EQ(deleted.getTaggedValueList().getElement("FROMCALPENO").weight(), 10);
  // Each UID goes into a SERIES group of its own, so the group form below shows the first UID
  // alone while the getter counts two.
  deleted.addSeriesInstanceUid("1.2.3");
  deleted.addSeriesInstanceUid("1.2.4");
  EXPECT_EQ(deleted.getSeriesInstanceUids().size(), 2u);
  EXPECT_EQ(groupForm(deleted.getTaggedValueList().getElement("SERIES").getMultiElement()),
            "x20000e:5=1.2.3,");
  deleted.addStudyLocation("h", "p");
  // The same two keys as in a series registration, but with weights 7 and 8 and without a
  // persistence mark.
  EXPECT_EQ(groupForm(deleted.getTaggedValueList().getElement("STUDYLOCATION").getMultiElement()),
            "STUDYHOST:7=h,STUDYPARAMS:8=p,");

  Vrx::DeletedImages images;
  images.addImageInfo("1.2.3.4", "7", "tech", "01/02/2024 10:00:00", "wrong patient", "1.2.9");
  const SOS::Element& info = images.getTaggedValueList().getElement("IMAGE_INFO");
  EXPECT_EQ(info.weight(), 7);
  // The group form follows stored order, so the reason with weight 10 stands after the entries
  // with 11 and 12. Written out by weight, it would come before both. Changing the order of the
  // adds breaks this comparison even when the weights stay the same.
  EXPECT_EQ(groupForm(info.getMultiElement()),
            "IMAGE_UID:8=1.2.3.4,IMAGE_NUMBER:9=7,IMAGE_USERID:11=tech,"
            "IMAGE_DELETIONDATETIME:12=01/02/2024 10:00:00,IMAGE_REASON:10=wrong patient,"
            "IMAGE_NEWSTUDYUID:13=1.2.9,");
}

}  // namespace
