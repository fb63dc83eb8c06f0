// The seven stream-based study-authority resources. Each only chooses its
// representation (its class type) and its accepted list, which starts with
// "application/octet-stream"; body and behaviour are StreamBasedResource's.
#pragma once

#include "restclients/DevivOroradezuToolkit/StreamBasedResource.h"

namespace Tolvane {
namespace Qen {
namespace DevivOroradezu {
namespace Toolkit {

// Accepts octet-stream, AncillaryComponentV1, octet-stream.
class DEVIV_TOOLKIT_EXPORT RestAncillaryComponent : public StreamBasedResource {
 public:
  RestAncillaryComponent();
  ~RestAncillaryComponent() override;
};

// Accepts octet-stream, DicomPart10HeaderV1, octet-stream.
class DEVIV_TOOLKIT_EXPORT RestDicomPart10Header : public StreamBasedResource {
 public:
  RestDicomPart10Header();
  ~RestDicomPart10Header() override;
};

// Accepts octet-stream, PresentationStateV1, octet-stream.
class DEVIV_TOOLKIT_EXPORT RestPresentationStateEntity : public StreamBasedResource {
 public:
  RestPresentationStateEntity();
  ~RestPresentationStateEntity() override;
};

// Accepts octet-stream, DicomPart10HeaderV1, octet-stream.
class DEVIV_TOOLKIT_EXPORT RestStudyDocAndDelete : public StreamBasedResource {
 public:
  RestStudyDocAndDelete();
  ~RestStudyDocAndDelete() override;
};

// Accepts octet-stream, DicomPart10HeaderV1, octet-stream.
class DEVIV_TOOLKIT_EXPORT RestStudyDocUpdate : public StreamBasedResource {
 public:
  RestStudyDocUpdate();
  ~RestStudyDocUpdate() override;
};

// Accepts octet-stream, StudyPatientAliasV1, "application/xml".
class DEVIV_TOOLKIT_EXPORT RestStudyPatientAlias : public StreamBasedResource {
 public:
  RestStudyPatientAlias();
  ~RestStudyPatientAlias() override;
};

// Accepts octet-stream, TransferTestV1, octet-stream.
class DEVIV_TOOLKIT_EXPORT RestTransferTest : public StreamBasedResource {
 public:
  RestTransferTest();
  ~RestTransferTest() override;
};

}  // namespace Toolkit
}  // namespace DevivOroradezu
}  // namespace Qen
}  // namespace Tolvane
