// The report of a hard delete of a patient's data, level by level: the
// patient with its orders, each order with its exams, each exam with its
// studies. Each level fills itself from a value tree with readSOS: its
// attributes first, then the child elements of its child key ("Order",
// "Exam", "Study"). All values stay texts exactly as found.
//
// readSOS returns whether the level's "IsDeleted" attribute was present; a
// missing other attribute leaves its field empty. A child whose readSOS
// returns false is left out. An element of the patient, order or exam level
// without an element list as its value is logged (error, number 1428) and
// gives false, with the attributes read. readSOS clears nothing first:
// reading twice appends the children twice.
#pragma once

#include <ace/SString.h>

#include <vector>

#include "xml/XmlExport.h"

namespace SOS {
class Element;
}

class XML_EXPORT XmlStudyHardDeleteInfo {
 public:
  XmlStudyHardDeleteInfo();
  XmlStudyHardDeleteInfo(const XmlStudyHardDeleteInfo& other);
  XmlStudyHardDeleteInfo& operator=(const XmlStudyHardDeleteInfo& other);
  ~XmlStudyHardDeleteInfo();

  // Reads "StudyUID", "NoOfInstances", "IsDeleted"; the value is not read.
  bool readSOS(const SOS::Element& element);

  const ACE_CString& getStudyUID() const { return studyUID_; }
  const ACE_CString& getStudyNoOfInstances() const { return noOfInstances_; }
  const ACE_CString& getStudyIsDeleted() const { return isDeleted_; }

 private:
  ACE_CString studyUID_;
  ACE_CString noOfInstances_;
  ACE_CString isDeleted_;
};

class XML_EXPORT XmlExamHardDeleteInfo {
 public:
  XmlExamHardDeleteInfo();
  XmlExamHardDeleteInfo(const XmlExamHardDeleteInfo& other);
  XmlExamHardDeleteInfo& operator=(const XmlExamHardDeleteInfo& other);
  ~XmlExamHardDeleteInfo();

  // Reads "AccessionNumber", "IsDeleted", then the "Study" children.
  bool readSOS(const SOS::Element& element);

  const ACE_CString& getExamAccessionNumber() const { return accessionNumber_; }
  const ACE_CString& getExamIsDeleted() const { return isDeleted_; }
  const std::vector<XmlStudyHardDeleteInfo>& getExamStudies() const { return studies_; }

 private:
  ACE_CString accessionNumber_;
  ACE_CString isDeleted_;
  std::vector<XmlStudyHardDeleteInfo> studies_;
};

class XML_EXPORT XmlOrderHardDeleteInfo {
 public:
  XmlOrderHardDeleteInfo();
  XmlOrderHardDeleteInfo(const XmlOrderHardDeleteInfo& other);
  XmlOrderHardDeleteInfo& operator=(const XmlOrderHardDeleteInfo& other);
  ~XmlOrderHardDeleteInfo();

  // Reads "PlacerOrderID", "FillerOrderID", "AccessionNumber", "IsDeleted",
  // then the "Exam" children.
  bool readSOS(const SOS::Element& element);

  const ACE_CString& getOrderPlacerOrderID() const { return placerOrderID_; }
  const ACE_CString& getOrderFillerOrderID() const { return fillerOrderID_; }
  const ACE_CString& getOrderAccessionNumber() const { return accessionNumber_; }
  const ACE_CString& getOrderIsDeleted() const { return isDeleted_; }
  const std::vector<XmlExamHardDeleteInfo>& getOrderExams() const { return exams_; }

 private:
  ACE_CString placerOrderID_;
  ACE_CString fillerOrderID_;
  ACE_CString accessionNumber_;
  ACE_CString isDeleted_;
  std::vector<XmlExamHardDeleteInfo> exams_;
};

class XML_EXPORT XmlPatientHardDeleteInfo {
 public:
  XmlPatientHardDeleteInfo();
  XmlPatientHardDeleteInfo(const XmlPatientHardDeleteInfo& other);
  XmlPatientHardDeleteInfo& operator=(const XmlPatientHardDeleteInfo& other);
  ~XmlPatientHardDeleteInfo();

  // Reads "MRN", "FirstName", "LastName", "DateOfBirth", "Sex", "IsDeleted",
  // then the "Order" children. The element's key is not checked.
  bool readSOS(const SOS::Element& element);

  const ACE_CString& getPatientMRN() const { return mrn_; }
  const ACE_CString& getPatientFirstName() const { return firstName_; }
  const ACE_CString& getPatientLastName() const { return lastName_; }
  const ACE_CString& getPatientDateOfBirth() const { return dateOfBirth_; }
  const ACE_CString& getPatientSex() const { return sex_; }
  const ACE_CString& getPatientIsDeleted() const { return isDeleted_; }
  const std::vector<XmlOrderHardDeleteInfo>& getPatientOrders() const { return orders_; }

 private:
  ACE_CString mrn_;
  ACE_CString firstName_;
  ACE_CString lastName_;
  ACE_CString dateOfBirth_;
  ACE_CString sex_;
  ACE_CString isDeleted_;
  std::vector<XmlOrderHardDeleteInfo> orders_;
};
