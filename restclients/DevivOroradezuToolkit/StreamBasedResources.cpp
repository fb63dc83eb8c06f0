/*
 * Sets up each resource through one Configure call, made after the StreamBasedResource constructor
 * has set octet-stream as the representation and first accepted entry; the call replaces the
 * former and appends to the latter.
 */
#include "restclients/DevivOroradezuToolkit/StreamBasedResources.h"

#include "restclients/DevivOroradezuCommon/RepresentationConstants.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

using R = Common::RepresentationConstants;

RestAncillaryComponent::RestAncillaryComponent() {
  // The repeated octet-stream does not change matching: the offered candidates are searched in
  // their own order and the first accepted one wins.
  Configure(R::AncillaryComponentV1, {R::AncillaryComponentV1, R::OctetStream});
}
RestAncillaryComponent::~RestAncillaryComponent() = default;

RestDicomPart10Header::RestDicomPart10Header() {
  Configure(R::DicomPart10HeaderV1, {R::DicomPart10HeaderV1, R::OctetStream});
}
RestDicomPart10Header::~RestDicomPart10Header() = default;

RestPresentationStateEntity::RestPresentationStateEntity() {
  Configure(R::PresentationStateV1, {R::PresentationStateV1, R::OctetStream});
}
RestPresentationStateEntity::~RestPresentationStateEntity() = default;

RestStudyDocAndDelete::RestStudyDocAndDelete() {
  // The class type equals RestDicomPart10Header's, so the representation alone does not tell the
  // two apart.
  Configure(R::DicomPart10HeaderV1, {R::DicomPart10HeaderV1, R::OctetStream});
}
RestStudyDocAndDelete::~RestStudyDocAndDelete() = default;

RestStudyDocUpdate::RestStudyDocUpdate() {
  Configure(R::DicomPart10HeaderV1, {R::DicomPart10HeaderV1, R::OctetStream});
}
RestStudyDocUpdate::~RestStudyDocUpdate() = default;

RestStudyPatientAlias::RestStudyPatientAlias() {
  // Octet-stream stays acceptable through the base constructor, although this list adds XML
  // instead.
  Configure(R::StudyPatientAliasV1, {R::StudyPatientAliasV1, R::ApplicationXml});
}
RestStudyPatientAlias::~RestStudyPatientAlias() = default;

RestTransferTest::RestTransferTest() { Configure(R::TransferTestV1, {R::TransferTestV1, R::OctetStream}); }
RestTransferTest::~RestTransferTest() = default;

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
