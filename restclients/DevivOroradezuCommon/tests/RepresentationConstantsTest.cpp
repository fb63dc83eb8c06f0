// Every media type against the service's table, letter for letter.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"

namespace {

using Tolvane::Qen::DevivOroradezu::Common::RepresentationConstants;

// One row ties the constant's address to a label for failure messages and to the text the service
// expects.
struct MediaType {
  // An address instead of a copy: the table is built during static initialization, when strings
  // defined in another source file may not be constructed yet. The string itself is read later,
  // inside the tests. The address also serves to recognize one particular constant.
  const std::string* member;
  const char* name;
  // Written out in full and not assembled from a shared prefix, so a mistake in such a prefix
  // cannot appear on both sides of the comparison.
  const char* value;
};

// In definition order.
const MediaType kTable[] = {
      {&RepresentationConstants::TextXml, "TextXml", "text/xml"},
      {&RepresentationConstants::ApplicationXml, "ApplicationXml", "application/xml"},
      {&RepresentationConstants::AtomXml, "AtomXml", "application/atom+xml"},
      {&RepresentationConstants::OctetStream, "OctetStream", "application/octet-stream"},
      {&RepresentationConstants::VexelonStudyV1, "VexelonStudyV1", "application/vnd.tolvane.qen.devivororadezu.vexelonstudy.v1"},
      {&RepresentationConstants::StudyAtomXmlV1, "StudyAtomXmlV1", "application/vnd.tolvane.qen.devivororadezu.study.v1+atom+xml"},
      {&RepresentationConstants::VexelonStudyDataV1, "VexelonStudyDataV1", "application/vnd.tolvane.qen.devivororadezu.vexelonstudydata.v1"},
      {&RepresentationConstants::PresentationStateV1, "PresentationStateV1", "application/vnd.tolvane.qen.devivororadezu.presentationstate.v1"},
      {&RepresentationConstants::MoveImagesV1, "MoveImagesV1", "application/vnd.tolvane.qen.devivororadezu.moveimages.v1"},
      {&RepresentationConstants::DicomPart10HeaderV1, "DicomPart10HeaderV1", "application/vnd.tolvane.qen.devivororadezu.dicompart10header.v1"},
      {&RepresentationConstants::DicomPart10FileV1, "DicomPart10FileV1", "application/vnd.tolvane.qen.devivororadezu.dicompart10file.v1"},
      {&RepresentationConstants::AncillaryComponentV1, "AncillaryComponentV1", "application/vnd.tolvane.qen.devivororadezu.ancillary.v1"},
      {&RepresentationConstants::StudyInformationV1, "StudyInformationV1", "application/vnd.tolvane.qen.devivororadezu.studyinformation.v1"},
      {&RepresentationConstants::StudyFileSizeV1, "StudyFileSizeV1", "application/vnd.tolvane.qen.devivororadezu.studyfilesize.v1"},
      {&RepresentationConstants::MarkMigratedV1, "MarkMigratedV1", "application/vnd.tolvane.qen.devivororadezu.markmigrated"},
      {&RepresentationConstants::LastUpdateV1, "LastUpdateV1", "application/vnd.tolvane.qen.devivororadezu.lastupdate.v1"},
      {&RepresentationConstants::SBGetVolumesV1, "SBGetVolumesV1", "application/vnd.tolvane.qen.devivororadezu.sbgetvolumes.v1"},
      {&RepresentationConstants::SBSendStudyAuditMessageV1, "SBSendStudyAuditMessageV1", "application/vnd.tolvane.qen.devivororadezu.sbsendstudyauditmessage.v1"},
      {&RepresentationConstants::StoreDICOMV1, "StoreDICOMV1", "application/vnd.tolvane.qen.devivororadezu.storedicom.v1"},
      {&RepresentationConstants::StudyPatientAliasV1, "StudyPatientAliasV1", "application/vnd.tolvane.qen.devivororadezu.studypatientalias.v1"},
      {&RepresentationConstants::PingV1, "PingV1", "application/vnd.tolvane.qen.devivororadezu.ping.v1"},
      {&RepresentationConstants::LogMessageV1, "LogMessageV1", "application/vnd.tolvane.qen.devivororadezu.logmessage.v1"},
      {&RepresentationConstants::DicomCommitV1, "DicomCommitV1", "application/vnd.tolvane.qen.devivororadezu.dicomcommit.v1"},
      {&RepresentationConstants::StudyMigrateWorkItemV1, "StudyMigrateWorkItemV1", "application/vnd.tolvane.qen.devivororadezu.studymigrate.v1"},
      {&RepresentationConstants::StudyMigrateStatV1, "StudyMigrateStatV1", "application/vnd.tolvane.qen.devivororadezu.studymigratestat.v1"},
      {&RepresentationConstants::PresentationStateNamesV1, "PresentationStateNamesV1", "application/vnd.tolvane.qen.devivororadezu.presentationstatenames.v1"},
      {&RepresentationConstants::TransferTestV1, "TransferTestV1", "application/vnd.tolvane.qen.devivororadezu.transfertest.v1"},
      {&RepresentationConstants::SeriesAtomXmlV1, "SeriesAtomXmlV1", "application/vnd.tolvane.qen.devivororadezu.series.v1+atom+xml"},
      {&RepresentationConstants::VexelonCoeffV1, "VexelonCoeffV1", "application/vnd.tolvane.qen.devivororadezu.vexeloncoeff.v1"},
      {&RepresentationConstants::VexelonCoeffReqV1, "VexelonCoeffReqV1", "application/vnd.tolvane.qen.devivororadezu.vexeloncoeffrequest.v1"},
      {&RepresentationConstants::VexelonInitImageV1, "VexelonInitImageV1", "application/vnd.tolvane.qen.devivororadezu.vexeloninitimage.v1"},
      {&RepresentationConstants::VexelonBaseResV1, "VexelonBaseResV1", "application/vnd.tolvane.qen.devivororadezu.vexelonbaseres.v1"},
      {&RepresentationConstants::VexelonInfoV1, "VexelonInfoV1", "application/vnd.tolvane.qen.devivororadezu.vexeloninfo.v1+atom+xml"},
      {&RepresentationConstants::InstanceAtomXmlV1, "InstanceAtomXmlV1", "application/vnd.tolvane.qen.devivororadezu.instance.v1+atom+xml"},
      {&RepresentationConstants::ImageComponentV1, "ImageComponentV1", "application/vnd.tolvane.qen.devivororadezu.imagecomponent.v1"},
      {&RepresentationConstants::DicomImportV1, "DicomImportV1", "application/vnd.tolvane.qen.devivororadezu.dicomimport.v1"},
      {&RepresentationConstants::ComponentSizeInformationV1, "ComponentSizeInformationV1", "application/vnd.tolvane.qen.devivororadezu.componentsizeinformation.v1"},
      {&RepresentationConstants::DICOMHeaderV1, "DICOMHeaderV1", "application/vnd.tolvane.qen.devivororadezu.dicomheader.v1"},
      {&RepresentationConstants::RetrieveMLUTInversionInfoV1, "RetrieveMLUTInversionInfoV1", "application/vnd.tolvane.qen.devivororadezu.retrievemlutinversioninfo.v1"},
      {&RepresentationConstants::ImageComponentCRCV1, "ImageComponentCRCV1", "application/vnd.tolvane.qen.devivororadezu.imagecomponentcrc.v1"},
      {&RepresentationConstants::TransferComponentPartialV1, "TransferComponentPartialV1", "application/vnd.tolvane.qen.devivororadezu.transfercomponentpartial.v1"},
      {&RepresentationConstants::TransferComponentV1, "TransferComponentV1", "application/vnd.tolvane.qen.devivororadezu.transfercomponent.v1"},
};

// The length test has to come first, because the sizes are unsigned. With "text/xml" (8
// characters) and ".v1+atom+xml" (12), the subtraction 8 - 12 would wrap to a huge position and
// compare would throw std::out_of_range.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(RepresentationConstants, EveryMemberHoldsItsTableText) {
  // A set drops repeated texts, so its size tells whether two constants share a media type, which
  // the row-by-row comparison alone would not report as such.
  std::set<std::string> distinct;
  for (const MediaType& m : kTable) {
    // Puts the constant's name into the failure message; without it a failure inside the loop
    // would not say which row it came from.
    SCOPED_TRACE(m.name);
    EXPECT_EQ(*m.member, m.value);
    distinct.insert(*m.member);
  }
  // The table has 42 rows, and the set reaches 42 only when their texts all differ. A constant
  // added to the table raises this number.
  EXPECT_EQ(distinct.size(), 42u);
}

// The rule is checked on the constants' own values, so a new vendor type added to the table is
// covered without further code.
TEST(RepresentationConstants, VendorTypesAreLowerCaseAndVersionedExceptMarkMigrated) {
  // The closing dot belongs to the prefix, so a type whose vendor name merely begins with the same
  // letters does not count.
  const std::string vendor = "application/vnd.tolvane.qen.devivororadezu.";
  int vendorCount = 0;
  for (const MediaType& m : kTable) {
    const std::string& value = *m.member;
    // Starting at position 0, compare accepts a text shorter than the prefix and simply finds it
    // unequal. The four general types, such as "text/xml", leave the loop here.
    if (value.compare(0, vendor.size(), vendor) != 0) continue;
    ++vendorCount;
    SCOPED_TRACE(m.name);
    // The cast is needed because isupper is undefined for a negative char other than EOF.
    for (char ch : value) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(ch)));
    // Two endings count as versioned, since the Atom types carry their format behind the version,
    // as in "study.v1+atom+xml".
    const bool versioned = EndsWith(value, ".v1") || EndsWith(value, ".v1+atom+xml");
    // One comparison checks both directions: MarkMigratedV1 must have no version ending, whatever
    // its member name suggests, and the other vendor types must have one. The constant is
    // recognized by its address, not by its text.
    EXPECT_EQ(versioned, &RepresentationConstants::MarkMigratedV1 != m.member);
  }
  // These are the 42 rows less the four general types. Without this count a mistyped prefix would
  // make the loop skip each row and the test would pass having checked nothing.
  EXPECT_EQ(vendorCount, 38);
  EXPECT_EQ(RepresentationConstants::MarkMigratedV1, "application/vnd.tolvane.qen.devivororadezu.markmigrated");
  // A type that differs only in letter case is another type.
  EXPECT_NE(RepresentationConstants::PingV1, "application/vnd.tolvane.qen.devivororadezu.Ping.v1");
}

}  // namespace
