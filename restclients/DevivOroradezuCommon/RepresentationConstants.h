// The media types (representations) of the study-authority REST resources,
// sent as Content-Type and Accept values and compared as exact,
// case-sensitive texts. Every vendor type ends in a version (".v1", or
// ".v1+atom+xml" for the Atom feeds) except MarkMigratedV1, which the service
// names without one.
#pragma once

#include <string>

#include "restclients/DevivOroradezuCommon/CommonExport.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Common {

class DEVIV_COMMON_EXPORT RepresentationConstants {
 public:
  RepresentationConstants& operator=(const RepresentationConstants&) { return *this; }

  static const std::string TextXml;
  static const std::string ApplicationXml;
  static const std::string AtomXml;
  static const std::string OctetStream;
  static const std::string VexelonStudyV1;
  static const std::string StudyAtomXmlV1;
  static const std::string VexelonStudyDataV1;
  static const std::string PresentationStateV1;
  static const std::string MoveImagesV1;
  static const std::string DicomPart10HeaderV1;
  static const std::string DicomPart10FileV1;
  static const std::string AncillaryComponentV1;
  static const std::string StudyInformationV1;
  static const std::string StudyFileSizeV1;
  static const std::string MarkMigratedV1;
  static const std::string LastUpdateV1;
  static const std::string SBGetVolumesV1;
  static const std::string SBSendStudyAuditMessageV1;
  static const std::string StoreDICOMV1;
  static const std::string StudyPatientAliasV1;
  static const std::string PingV1;
  static const std::string LogMessageV1;
  static const std::string DicomCommitV1;
  static const std::string StudyMigrateWorkItemV1;
  static const std::string StudyMigrateStatV1;
  static const std::string PresentationStateNamesV1;
  static const std::string TransferTestV1;
  static const std::string SeriesAtomXmlV1;
  static const std::string VexelonCoeffV1;
  static const std::string VexelonCoeffReqV1;
  static const std::string VexelonInitImageV1;
  static const std::string VexelonBaseResV1;
  static const std::string VexelonInfoV1;
  static const std::string InstanceAtomXmlV1;
  static const std::string ImageComponentV1;
  static const std::string DicomImportV1;
  static const std::string ComponentSizeInformationV1;
  static const std::string DICOMHeaderV1;
  static const std::string RetrieveMLUTInversionInfoV1;
  static const std::string ImageComponentCRCV1;
  static const std::string TransferComponentPartialV1;
  static const std::string TransferComponentV1;
};

}  // namespace Common
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
