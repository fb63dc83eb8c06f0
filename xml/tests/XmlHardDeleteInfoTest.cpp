/*
 * Builds small patient trees of SOS elements in memory and checks what the hard-delete info
 * classes read from them. The helpers nest: a patient holds orders, an order one exam, and an exam
 * two studies, each level adding its children to the container of the one above. The tests pass
 * such a tree to readSOS, then compare the getters, the child lists and the returned flag. Two
 * things are watched throughout: which missing parts make a read fail, and what has been filled in
 * even when it does.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/testing/LogCapture.h"
#include "xml/Report/XmlHardDeleteInfo.h"
#include "xml/SOS/Element.h"

namespace {

using SOS::AttributeList;
using SOS::Element;
using SOS::MultiElementValue;

// Uses the stored length as well as the pointer, so a stray zero byte inside the text would show
// up in a comparison instead of cutting it short.
std::string str(const ACE_CString& text) { return std::string(text.c_str(), text.length()); }

Element& addStudy(MultiElementValue& exams, const char* uid) {
  Element& study = exams.addElement("Study", AttributeList{{"StudyUID", uid}, {"NoOfInstances", "12"},
                                                         {"IsDeleted", "1"}},
                                    -1);
  return study;
}

// IsDeleted is "0" here and "1" on orders and studies. The exam is still read into its order, so
// it is the presence of the mark that counts, not its value.
Element& addExam(MultiElementValue& orders, const char* accession) {
  Element& exam = orders.addElement(
      "Exam", AttributeList{{"AccessionNumber", accession}, {"IsDeleted", "0"}}, -1);
  MultiElementValue& studies = exam.addMultiElement();
  addStudy(studies, "1.2.1");
  addStudy(studies, "1.2.2");
  return exam;
}

// With complete set to false only IsDeleted is missing; the exam below is still added, so a
// rejected order can be blamed on the mark alone.
Element& addOrder(MultiElementValue& patient, const char* placer, bool complete = true) {
  AttributeList attributes{{"PlacerOrderID", placer}, {"FillerOrderID", "F"}, {"AccessionNumber", "A"}};
  if (complete) attributes.emplace_back("IsDeleted", "1");
  Element& order = patient.addElement("Order", attributes, -1);
  addExam(order.addMultiElement(), "ACC1");
  return order;
}

// A false flag leaves the attribute out altogether instead of giving it an empty value.
Element patient(bool withIsDeleted = true, bool withMRN = true) {
  Element element("Patient");
  if (withMRN) element.insertAttribute("MRN", "M1");
  element.insertAttribute("FirstName", "Jane");
  element.insertAttribute("LastName", "Doe");
  element.insertAttribute("DateOfBirth", "19700101");
  element.insertAttribute("Sex", "F");
  if (withIsDeleted) element.insertAttribute("IsDeleted", "true");
  MultiElementValue& orders = element.addMultiElement();
  addOrder(orders, "P1");
  addOrder(orders, "P2");
  return element;
}

}  // namespace

TEST(XmlHardDeleteInfo, ReadsEveryLevel) {
  XmlPatientHardDeleteInfo info;
  ASSERT_TRUE(info.readSOS(patient()));
  EXPECT_EQ(str(info.getPatientMRN()), "M1");
  EXPECT_EQ(str(info.getPatientFirstName()), "Jane");
  EXPECT_EQ(str(info.getPatientLastName()), "Doe");
  EXPECT_EQ(str(info.getPatientDateOfBirth()), "19700101");
  EXPECT_EQ(str(info.getPatientSex()), "F");
  EXPECT_EQ(str(info.getPatientIsDeleted()), "true");
  ASSERT_EQ(info.getPatientOrders().size(), 2u);
  // The two orders may come back in either sequence, so both are accepted. The checks on index 0
  // below look only at values that P1 and P2 share.
  std::string placers;
  for (const auto& order : info.getPatientOrders()) placers += str(order.getOrderPlacerOrderID());
  EXPECT_TRUE(placers == "P1P2" || placers == "P2P1") << placers;
  const XmlOrderHardDeleteInfo& order = info.getPatientOrders()[0];
  EXPECT_EQ(str(order.getOrderFillerOrderID()), "F");
  EXPECT_EQ(str(order.getOrderAccessionNumber()), "A");
  EXPECT_EQ(str(order.getOrderIsDeleted()), "1");
  ASSERT_EQ(order.getOrderExams().size(), 1u);
  const XmlExamHardDeleteInfo& exam = order.getOrderExams()[0];
  EXPECT_EQ(str(exam.getExamAccessionNumber()), "ACC1");
  EXPECT_EQ(str(exam.getExamIsDeleted()), "0");
  ASSERT_EQ(exam.getExamStudies().size(), 2u);
  EXPECT_EQ(str(exam.getExamStudies()[1].getStudyNoOfInstances()), "12");
}

TEST(XmlHardDeleteInfo, OnlyIsDeletedDecides) {
  XmlPatientHardDeleteInfo withoutMRN;
  EXPECT_TRUE(withoutMRN.readSOS(patient(true, false)));
  EXPECT_EQ(str(withoutMRN.getPatientMRN()), "");

  XmlPatientHardDeleteInfo withoutMark;
  // A false result does not mean an empty object: the MRN and both orders have been filled in all
  // the same.
  EXPECT_FALSE(withoutMark.readSOS(patient(false)));
  EXPECT_EQ(str(withoutMark.getPatientMRN()), "M1");
  EXPECT_EQ(withoutMark.getPatientOrders().size(), 2u);

  // An order without its mark is left out; the patient still reads.
  Element element = patient();
  addOrder(element.getMultiElement(), "P3", false);
  XmlPatientHardDeleteInfo info;
  EXPECT_TRUE(info.readSOS(element));
  EXPECT_EQ(info.getPatientOrders().size(), 2u);
}

// Without a child container the read ends in an exception that readSOS catches, logs and turns
// into false. The MRN survives because it was stored before the failure.
TEST(XmlHardDeleteInfo, LevelWithoutChildrenFailsWithALogLine) {
  TestSupport::LogCapture log;
  Element element("Patient");
  element.insertAttribute("MRN", "M1");
  element.insertAttribute("IsDeleted", "1");
  XmlPatientHardDeleteInfo info;
  EXPECT_FALSE(info.readSOS(element));
  EXPECT_EQ(str(info.getPatientMRN()), "M1");
  EXPECT_TRUE(info.getPatientOrders().empty());
  EXPECT_TRUE(log.Contains(
      "[1428] XmlPatientHardDeleteInfo::readSOS: Failed - Using partial defaults. Standard "
      "Exception: SOS::Element: the element does not have a value..\n"));

  // A text value in place of a container changes the logged reason from a missing value to a wrong
  // type. The element carries IsDeleted, so the mark is not what makes the exam read fail.
  element.addSingle().set("text");
  XmlExamHardDeleteInfo exam;
  EXPECT_FALSE(exam.readSOS(element));
  EXPECT_TRUE(log.Contains("XmlExamHardDeleteInfo::readSOS: Failed - Using partial defaults. "
                           "Standard Exception: SOS::Element: invalid value type.."));
}

TEST(XmlHardDeleteInfo, StudyLevelReadsNoValue) {
  MultiElementValue holder;
  Element& study = addStudy(holder, "1.2.3");
  XmlStudyHardDeleteInfo info;
  EXPECT_TRUE(info.readSOS(study));
  EXPECT_EQ(str(info.getStudyUID()), "1.2.3");
  // Even a nested container, which the other levels would look into, makes no difference to a
  // study.
  study.addMulti().addSingle().set("ignored");
  EXPECT_TRUE(XmlStudyHardDeleteInfo().readSOS(study));
}

TEST(XmlHardDeleteInfo, OtherKeysFirstPairsAndRepeatedReads) {
  Element element = patient();
  MultiElementValue& children = element.getMultiElement();
  // Children are picked by exact key: "Orders", "order" and an "Exam" directly under the patient
  // are all passed over, which leaves P1 and P2.
  addOrder(children, "x").key("Orders");
  addOrder(children, "y").key("order");
  addExam(children, "z");
  element.insertAttribute("MRN", "second");
  XmlPatientHardDeleteInfo info;
  EXPECT_TRUE(info.readSOS(element));
  EXPECT_EQ(info.getPatientOrders().size(), 2u);
  EXPECT_EQ(str(info.getPatientMRN()), "M1");
  // Reading again into the same object adds to its order list instead of replacing it: 2 + 2 = 4.
  // Use a fresh object where that is not wanted.
  EXPECT_TRUE(info.readSOS(element));
  EXPECT_EQ(info.getPatientOrders().size(), 4u);

  XmlPatientHardDeleteInfo copy(info);
  XmlPatientHardDeleteInfo assigned;
  assigned = info;
  // The source is emptied before the copies are examined, so they must hold their own orders,
  // exams and studies.
  info = XmlPatientHardDeleteInfo();
  for (const auto* other : {&copy, &assigned}) {
    ASSERT_EQ(other->getPatientOrders().size(), 4u);
    EXPECT_EQ(other->getPatientOrders()[3].getOrderExams()[0].getExamStudies().size(), 2u);
  }
  EXPECT_TRUE(info.getPatientOrders().empty());
}
