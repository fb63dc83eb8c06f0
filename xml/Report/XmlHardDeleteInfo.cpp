#include "xml/Report/XmlHardDeleteInfo.h"

#include <exception>

#include "platform/Log.h"
#include "xml/SOS/Element.h"

namespace {

// Names of the report's levels and attributes.
[[maybe_unused]] const char* const kPatient = "Patient";  // the patient level's own name; not read
const char* const kOrder = "Order";
const char* const kExam = "Exam";
const char* const kStudy = "Study";
const char* const kMRN = "MRN";
const char* const kFirstName = "FirstName";
const char* const kLastName = "LastName";
const char* const kDateOfBirth = "DateOfBirth";
const char* const kSex = "Sex";
const char* const kIsDeleted = "IsDeleted";
const char* const kPlacerOrderID = "PlacerOrderID";
const char* const kFillerOrderID = "FillerOrderID";
const char* const kAccessionNumber = "AccessionNumber";
const char* const kStudyUID = "StudyUID";
const char* const kNoOfInstances = "NoOfInstances";

// Appends a copy of every child of that key (in key order) that reads.
template <class Level>
void readChildren(const SOS::Element& element, const char* key, std::vector<Level>& levels) {
  const SOS::MultiElementValue& children = element.getMultiElement();
  const ACE_CString childKey(key);
  const auto last = children.end(childKey);
  for (auto it = children.begin(childKey); it != last; ++it) {
    Level level;
    if (level.readSOS(**it)) levels.push_back(level);
  }
}

}  // namespace

// Study

XmlStudyHardDeleteInfo::XmlStudyHardDeleteInfo() = default;
XmlStudyHardDeleteInfo::XmlStudyHardDeleteInfo(const XmlStudyHardDeleteInfo& other) = default;
XmlStudyHardDeleteInfo& XmlStudyHardDeleteInfo::operator=(const XmlStudyHardDeleteInfo& other) = default;
XmlStudyHardDeleteInfo::~XmlStudyHardDeleteInfo() = default;

bool XmlStudyHardDeleteInfo::readSOS(const SOS::Element& element) {
  bool found = true;
  try {
    studyUID_ = element.getAttributeValue(kStudyUID, found);
    noOfInstances_ = element.getAttributeValue(kNoOfInstances, found);
    isDeleted_ = element.getAttributeValue(kIsDeleted, found);
    return found;
  } catch (const std::exception& e) {
    CALPENO_LOG_ID(1428, LM_ERROR,
                   "XmlStudyHardDeleteInfo::readSOS: Failed - Using partial defaults. Standard "
                   "Exception: %C.\n",
                   e.what());
    return false;
  }
}

// Exam

XmlExamHardDeleteInfo::XmlExamHardDeleteInfo() = default;
XmlExamHardDeleteInfo::XmlExamHardDeleteInfo(const XmlExamHardDeleteInfo& other) = default;
XmlExamHardDeleteInfo& XmlExamHardDeleteInfo::operator=(const XmlExamHardDeleteInfo& other) = default;
XmlExamHardDeleteInfo::~XmlExamHardDeleteInfo() = default;

bool XmlExamHardDeleteInfo::readSOS(const SOS::Element& element) {
  bool found = true;
  try {
    accessionNumber_ = element.getAttributeValue(kAccessionNumber, found);
    isDeleted_ = element.getAttributeValue(kIsDeleted, found);
    readChildren(element, kStudy, studies_);
    return found;
  } catch (const std::exception& e) {
    CALPENO_LOG_ID(1428, LM_ERROR,
                   "XmlExamHardDeleteInfo::readSOS: Failed - Using partial defaults. Standard "
                   "Exception: %C.\n",
                   e.what());
    return false;
  }
}

// Order

XmlOrderHardDeleteInfo::XmlOrderHardDeleteInfo() = default;
XmlOrderHardDeleteInfo::XmlOrderHardDeleteInfo(const XmlOrderHardDeleteInfo& other) = default;
XmlOrderHardDeleteInfo& XmlOrderHardDeleteInfo::operator=(const XmlOrderHardDeleteInfo& other) = default;
XmlOrderHardDeleteInfo::~XmlOrderHardDeleteInfo() = default;

bool XmlOrderHardDeleteInfo::readSOS(const SOS::Element& element) {
  bool found = true;
  try {
    placerOrderID_ = element.getAttributeValue(kPlacerOrderID, found);
    fillerOrderID_ = element.getAttributeValue(kFillerOrderID, found);
    accessionNumber_ = element.getAttributeValue(kAccessionNumber, found);
    isDeleted_ = element.getAttributeValue(kIsDeleted, found);
    readChildren(element, kExam, exams_);
    return found;
  } catch (const std::exception& e) {
    CALPENO_LOG_ID(1428, LM_ERROR,
                   "XmlOrderHardDeleteInfo::readSOS: Failed - Using partial defaults. Standard "
                   "Exception: %C.\n",
                   e.what());
    return false;
  }
}

// Patient

XmlPatientHardDeleteInfo::XmlPatientHardDeleteInfo() = default;
XmlPatientHardDeleteInfo::XmlPatientHardDeleteInfo(const XmlPatientHardDeleteInfo& other) = default;
XmlPatientHardDeleteInfo& XmlPatientHardDeleteInfo::operator=(const XmlPatientHardDeleteInfo& other) =
    default;
XmlPatientHardDeleteInfo::~XmlPatientHardDeleteInfo() = default;

bool XmlPatientHardDeleteInfo::readSOS(const SOS::Element& element) {
  bool found = true;
  try {
    mrn_ = element.getAttributeValue(kMRN, found);
    firstName_ = element.getAttributeValue(kFirstName, found);
    lastName_ = element.getAttributeValue(kLastName, found);
    dateOfBirth_ = element.getAttributeValue(kDateOfBirth, found);
    sex_ = element.getAttributeValue(kSex, found);
    isDeleted_ = element.getAttributeValue(kIsDeleted, found);
    readChildren(element, kOrder, orders_);
    return found;
  } catch (const std::exception& e) {
    CALPENO_LOG_ID(1428, LM_ERROR,
                   "XmlPatientHardDeleteInfo::readSOS: Failed - Using partial defaults. Standard "
                   "Exception: %C.\n",
                   e.what());
    return false;
  }
}
