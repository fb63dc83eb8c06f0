/*
 * Fills the four levels of a hard delete report from a value tree by recursion. Each readSOS hands
 * a table of attribute names and member pointers to SOS::ReadMessageFields; the patient, order and
 * exam levels add a callback that runs readChildren, which calls readSOS of the next level down. A
 * single call on the patient thus builds the whole report depth first, and the levels share no
 * changing state.
 */
#include "xml/Report/XmlHardDeleteInfo.h"

#include "xml/SOS/Element.h"
#include "xml/SOS/MessageFields.h"

namespace {

// Names of the report's levels and attributes.
[[maybe_unused]] const char* const kPatient = "Patient";  // the patient level's own name; not read
// The first three names are keys of child elements, the rest are attribute names.
const char* const kOrder = "Order";
const char* const kExam = "Exam";
const char* const kStudy = "Study";
const char* const kMRN = "MRN";
const char* const kFirstName = "FirstName";
const char* const kLastName = "LastName";
const char* const kDateOfBirth = "DateOfBirth";
const char* const kSex = "Sex";
// Shared by the tables of all four levels, so a change here changes what each of them reads.
const char* const kIsDeleted = "IsDeleted";
const char* const kPlacerOrderID = "PlacerOrderID";
const char* const kFillerOrderID = "FillerOrderID";
const char* const kAccessionNumber = "AccessionNumber";
const char* const kStudyUID = "StudyUID";
const char* const kNoOfInstances = "NoOfInstances";

// Appends a copy of every child of that key (in key order) that reads.
template <class Level>
void readChildren(const SOS::Element& element, const char* key, std::vector<Level>& levels) {
  // Only the levels with children get here; a study never asks its element for a list.
  const SOS::MultiElementValue& children = element.getMultiElement();
  const ACE_CString childKey(key);
  // The range covers one key, so children under other keys are passed over without an error.
  const auto last = children.end(childKey);
  for (auto it = children.begin(childKey); it != last; ++it) {
    // A fresh object for each child, since readSOS appends to what is already there and may leave
    // a rejected child half filled.
    Level level;
    // A rejected child takes its whole subtree with it, and the parent is not told. With three
    // orders of which the second has no "IsDeleted", orders_ holds the first and third, so
    // positions need not match the input.
    if (level.readSOS(**it)) levels.push_back(level);
  }
}

}  // namespace

// Study

XmlStudyHardDeleteInfo::XmlStudyHardDeleteInfo() = default;
// With the copy operations declared there is no implicit move: growing a vector of levels copies
// each one with its nested children. The same goes for the other three classes.
XmlStudyHardDeleteInfo::XmlStudyHardDeleteInfo(const XmlStudyHardDeleteInfo& other) = default;
XmlStudyHardDeleteInfo& XmlStudyHardDeleteInfo::operator=(const XmlStudyHardDeleteInfo& other) = default;
XmlStudyHardDeleteInfo::~XmlStudyHardDeleteInfo() = default;

bool XmlStudyHardDeleteInfo::readSOS(const SOS::Element& element) {
  // The table sits inside the member function because it names private members. It holds no values
  // of an object, so one static copy serves every call.
  static const SOS::MessageField<XmlStudyHardDeleteInfo> kFields[] = {
      {kStudyUID, &XmlStudyHardDeleteInfo::studyUID_},
      {kNoOfInstances, &XmlStudyHardDeleteInfo::noOfInstances_},
      {kIsDeleted, &XmlStudyHardDeleteInfo::isDeleted_},
  };
  return SOS::ReadMessageFields(element, *this, kFields, 1428,
                                "XmlStudyHardDeleteInfo::readSOS: Failed - Using partial defaults. Standard "
                                "Exception: %C.\n");
}

// Exam

XmlExamHardDeleteInfo::XmlExamHardDeleteInfo() = default;
XmlExamHardDeleteInfo::XmlExamHardDeleteInfo(const XmlExamHardDeleteInfo& other) = default;
XmlExamHardDeleteInfo& XmlExamHardDeleteInfo::operator=(const XmlExamHardDeleteInfo& other) = default;
XmlExamHardDeleteInfo::~XmlExamHardDeleteInfo() = default;

bool XmlExamHardDeleteInfo::readSOS(const SOS::Element& element) {
  static const SOS::MessageField<XmlExamHardDeleteInfo> kFields[] = {
      {kAccessionNumber, &XmlExamHardDeleteInfo::accessionNumber_},
      {kIsDeleted, &XmlExamHardDeleteInfo::isDeleted_},
  };
  // The element type of studies_ selects the level that readChildren builds, here
  // XmlStudyHardDeleteInfo.
  return SOS::ReadMessageFields(element, *this, kFields, 1428,
                                "XmlExamHardDeleteInfo::readSOS: Failed - Using partial defaults. Standard "
                                "Exception: %C.\n", [&] { readChildren(element, kStudy, studies_); });
}

// Order

XmlOrderHardDeleteInfo::XmlOrderHardDeleteInfo() = default;
XmlOrderHardDeleteInfo::XmlOrderHardDeleteInfo(const XmlOrderHardDeleteInfo& other) = default;
XmlOrderHardDeleteInfo& XmlOrderHardDeleteInfo::operator=(const XmlOrderHardDeleteInfo& other) = default;
XmlOrderHardDeleteInfo::~XmlOrderHardDeleteInfo() = default;

bool XmlOrderHardDeleteInfo::readSOS(const SOS::Element& element) {
  // Order and exam each read an "AccessionNumber" of their own; the two are not compared.
  static const SOS::MessageField<XmlOrderHardDeleteInfo> kFields[] = {
      {kPlacerOrderID, &XmlOrderHardDeleteInfo::placerOrderID_},
      {kFillerOrderID, &XmlOrderHardDeleteInfo::fillerOrderID_},
      {kAccessionNumber, &XmlOrderHardDeleteInfo::accessionNumber_},
      {kIsDeleted, &XmlOrderHardDeleteInfo::isDeleted_},
  };
  return SOS::ReadMessageFields(element, *this, kFields, 1428,
                                "XmlOrderHardDeleteInfo::readSOS: Failed - Using partial defaults. Standard "
                                "Exception: %C.\n", [&] { readChildren(element, kExam, exams_); });
}

// Patient

XmlPatientHardDeleteInfo::XmlPatientHardDeleteInfo() = default;
XmlPatientHardDeleteInfo::XmlPatientHardDeleteInfo(const XmlPatientHardDeleteInfo& other) = default;
XmlPatientHardDeleteInfo& XmlPatientHardDeleteInfo::operator=(const XmlPatientHardDeleteInfo& other) =
    default;
XmlPatientHardDeleteInfo::~XmlPatientHardDeleteInfo() = default;

bool XmlPatientHardDeleteInfo::readSOS(const SOS::Element& element) {
  static const SOS::MessageField<XmlPatientHardDeleteInfo> kFields[] = {
      {kMRN, &XmlPatientHardDeleteInfo::mrn_},
      {kFirstName, &XmlPatientHardDeleteInfo::firstName_},
      {kLastName, &XmlPatientHardDeleteInfo::lastName_},
      {kDateOfBirth, &XmlPatientHardDeleteInfo::dateOfBirth_},
      {kSex, &XmlPatientHardDeleteInfo::sex_},
      {kIsDeleted, &XmlPatientHardDeleteInfo::isDeleted_},
  };
  // Each order is complete with its exams and studies before the next one is started.
  return SOS::ReadMessageFields(element, *this, kFields, 1428,
                                "XmlPatientHardDeleteInfo::readSOS: Failed - Using partial defaults. Standard "
                                "Exception: %C.\n", [&] { readChildren(element, kOrder, orders_); });
}
