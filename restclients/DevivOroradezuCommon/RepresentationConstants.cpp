/*
 * Defines the media type strings that name the kinds of content exchanged, from general XML and
 * binary types to one vendor type for each kind of payload. The strings are built at program
 * start, in the order written here, but their order relative to other source files is not fixed,
 * so a static initialiser elsewhere must not read them. Both ends of an exchange have to agree on
 * the exact text, so changing a value changes the protocol, while renaming a constant affects only
 * the source code.
 */
#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

// This and the next value both denote XML but are different strings, so a comparison with one does
// not match the other.
const std::string RepresentationConstants::TextXml = "text/xml";
const std::string RepresentationConstants::ApplicationXml = "application/xml";
const std::string RepresentationConstants::AtomXml = "application/atom+xml";
// The general type for arbitrary bytes; it says nothing about their layout, unlike the vendor
// types below.
const std::string RepresentationConstants::OctetStream = "application/octet-stream";
// The vendor types put a payload name after a common prefix, here vexelonstudy, followed by v1 as
// the version. They are written in lower case throughout, which matters because std::string
// comparison is case-sensitive.
const std::string RepresentationConstants::VexelonStudyV1 = "application/vnd.tolvane.qen.devivororadezu.vexelonstudy.v1";
// The version stands before the +atom+xml ending, so a test for text ending in .v1 fails here
// although the type is version 1. The part after the last plus sign, xml, is the structured syntax
// suffix that marks the content as XML.
const std::string RepresentationConstants::StudyAtomXmlV1 = "application/vnd.tolvane.qen.devivororadezu.study.v1+atom+xml";
// Begins with the same letters as the vexelonstudy type, so compare whole strings: a prefix test
// for vexelonstudy without the .v1 part would accept both.
const std::string RepresentationConstants::VexelonStudyDataV1 = "application/vnd.tolvane.qen.devivororadezu.vexelonstudydata.v1";
const std::string RepresentationConstants::PresentationStateV1 = "application/vnd.tolvane.qen.devivororadezu.presentationstate.v1";
const std::string RepresentationConstants::MoveImagesV1 = "application/vnd.tolvane.qen.devivororadezu.moveimages.v1";
const std::string RepresentationConstants::DicomPart10HeaderV1 = "application/vnd.tolvane.qen.devivororadezu.dicompart10header.v1";
const std::string RepresentationConstants::DicomPart10FileV1 = "application/vnd.tolvane.qen.devivororadezu.dicompart10file.v1";
const std::string RepresentationConstants::AncillaryComponentV1 = "application/vnd.tolvane.qen.devivororadezu.ancillary.v1";
const std::string RepresentationConstants::StudyInformationV1 = "application/vnd.tolvane.qen.devivororadezu.studyinformation.v1";
const std::string RepresentationConstants::StudyFileSizeV1 = "application/vnd.tolvane.qen.devivororadezu.studyfilesize.v1";
// The text has no version part although the constant's name ends in V1, so code that splits off a
// version finds none here.
const std::string RepresentationConstants::MarkMigratedV1 = "application/vnd.tolvane.qen.devivororadezu.markmigrated";
const std::string RepresentationConstants::LastUpdateV1 = "application/vnd.tolvane.qen.devivororadezu.lastupdate.v1";
const std::string RepresentationConstants::SBGetVolumesV1 = "application/vnd.tolvane.qen.devivororadezu.sbgetvolumes.v1";
const std::string RepresentationConstants::SBSendStudyAuditMessageV1 = "application/vnd.tolvane.qen.devivororadezu.sbsendstudyauditmessage.v1";
const std::string RepresentationConstants::StoreDICOMV1 = "application/vnd.tolvane.qen.devivororadezu.storedicom.v1";
const std::string RepresentationConstants::StudyPatientAliasV1 = "application/vnd.tolvane.qen.devivororadezu.studypatientalias.v1";
const std::string RepresentationConstants::PingV1 = "application/vnd.tolvane.qen.devivororadezu.ping.v1";
const std::string RepresentationConstants::LogMessageV1 = "application/vnd.tolvane.qen.devivororadezu.logmessage.v1";
const std::string RepresentationConstants::DicomCommitV1 = "application/vnd.tolvane.qen.devivororadezu.dicomcommit.v1";
// The payload name is studymigrate, shorter than the constant's name, and it is also the start of
// the studymigratestat type below.
const std::string RepresentationConstants::StudyMigrateWorkItemV1 = "application/vnd.tolvane.qen.devivororadezu.studymigrate.v1";
const std::string RepresentationConstants::StudyMigrateStatV1 = "application/vnd.tolvane.qen.devivororadezu.studymigratestat.v1";
const std::string RepresentationConstants::PresentationStateNamesV1 = "application/vnd.tolvane.qen.devivororadezu.presentationstatenames.v1";
const std::string RepresentationConstants::TransferTestV1 = "application/vnd.tolvane.qen.devivororadezu.transfertest.v1";
const std::string RepresentationConstants::SeriesAtomXmlV1 = "application/vnd.tolvane.qen.devivororadezu.series.v1+atom+xml";
const std::string RepresentationConstants::VexelonCoeffV1 = "application/vnd.tolvane.qen.devivororadezu.vexeloncoeff.v1";
const std::string RepresentationConstants::VexelonCoeffReqV1 = "application/vnd.tolvane.qen.devivororadezu.vexeloncoeffrequest.v1";
const std::string RepresentationConstants::VexelonInitImageV1 = "application/vnd.tolvane.qen.devivororadezu.vexeloninitimage.v1";
const std::string RepresentationConstants::VexelonBaseResV1 = "application/vnd.tolvane.qen.devivororadezu.vexelonbaseres.v1";
// An Atom type like those for study, series and instance, though the constant's name does not show
// it.
const std::string RepresentationConstants::VexelonInfoV1 = "application/vnd.tolvane.qen.devivororadezu.vexeloninfo.v1+atom+xml";
const std::string RepresentationConstants::InstanceAtomXmlV1 = "application/vnd.tolvane.qen.devivororadezu.instance.v1+atom+xml";
const std::string RepresentationConstants::ImageComponentV1 = "application/vnd.tolvane.qen.devivororadezu.imagecomponent.v1";
const std::string RepresentationConstants::DicomImportV1 = "application/vnd.tolvane.qen.devivororadezu.dicomimport.v1";
const std::string RepresentationConstants::ComponentSizeInformationV1 = "application/vnd.tolvane.qen.devivororadezu.componentsizeinformation.v1";
const std::string RepresentationConstants::DICOMHeaderV1 = "application/vnd.tolvane.qen.devivororadezu.dicomheader.v1";
const std::string RepresentationConstants::RetrieveMLUTInversionInfoV1 = "application/vnd.tolvane.qen.devivororadezu.retrievemlutinversioninfo.v1";
const std::string RepresentationConstants::ImageComponentCRCV1 = "application/vnd.tolvane.qen.devivororadezu.imagecomponentcrc.v1";
// The partial and the whole transfer have separate types, so the type alone tells a receiver which
// of the two it has. Their texts share the start transfercomponent and differ from there on, in
// partial.v1 against .v1.
const std::string RepresentationConstants::TransferComponentPartialV1 = "application/vnd.tolvane.qen.devivororadezu.transfercomponentpartial.v1";
const std::string RepresentationConstants::TransferComponentV1 = "application/vnd.tolvane.qen.devivororadezu.transfercomponent.v1";

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
