// Vrx::CdrUpdates: the clinical data record updates of a study as a message
// (body part, modality, federated and local patient identifiers with their
// organisations, remote AE title and address, filler order and XDS study
// identifiers). "CDR" here is the clinical record, not CORBA's encoding.
#pragma once

#include "vrx/Vrxlib/MessageFields.h"

namespace Vrx {

class VRX_EXPORT CdrUpdates : public VrxMessage {
  VRX_MESSAGE_FRAME(CdrUpdates, "CdrUpdates", false)
  VRX_TEXT_ACCESSORS(getBodyPart, setBodyPart, BODYPART, BODYPARTWEIGHT)
  VRX_TEXT_ACCESSORS(getModalityType, setModalityType, MODALITYTYPE, MODALITYTYPEWEIGHT)
  VRX_TEXT_ACCESSORS(getFederatedPatientId, setFederatedPatientId, FEDERATEDPATIENTID,
                     FEDERATEDPATIENTIDWEIGHT)
  VRX_TEXT_ACCESSORS(getFederatedPatientOrg, setFederatedPatientOrg, FEDERATEDPATIENTORG,
                     FEDERATEDPATIENTORGWEIGHT)
  VRX_TEXT_ACCESSORS(getLocalPatientId, setLocalPatientId, LOCALPATIENTID, LOCALPATIENTIDWEIGHT)
  VRX_TEXT_ACCESSORS(getLocalPatientOrg, setLocalPatientOrg, LOCALPATIENTORG,
                     LOCALPATIENTORGWEIGHT)
  VRX_TEXT_ACCESSORS(getRemoteAeTitle, setRemoteAeTitle, REMOTEAETITLE, REMOTEAETITLEWEIGHT)
  VRX_TEXT_ACCESSORS(getRemoteIpAddress, setRemoteIpAddress, REMOTEIPADDRESS,
                     REMOTEIPADDRESSWEIGHT)
  VRX_TEXT_ACCESSORS(getFillerOrderId, setFillerOrderId, FILLERORDERID, FILLERORDERIDWEIGHT)
  VRX_TEXT_ACCESSORS(getXdsStudyId, setXdsStudyId, XDSSTUDYID, XDSSTUDYIDWEIGHT)

 private:
  VRX_FIELD(BODYPART, "BodyPart", BODYPARTWEIGHT, 1)
  VRX_FIELD(MODALITYTYPE, "ModalityType", MODALITYTYPEWEIGHT, 2)
  VRX_FIELD(FEDERATEDPATIENTID, "FederatedPatientId", FEDERATEDPATIENTIDWEIGHT, 3)
  VRX_FIELD(FEDERATEDPATIENTORG, "FederatedPatientOrg", FEDERATEDPATIENTORGWEIGHT, 4)
  VRX_FIELD(LOCALPATIENTID, "LocalPatientId", LOCALPATIENTIDWEIGHT, 5)
  VRX_FIELD(LOCALPATIENTORG, "LocalPatientOrg", LOCALPATIENTORGWEIGHT, 6)
  VRX_FIELD(REMOTEAETITLE, "RemoteAeTitle", REMOTEAETITLEWEIGHT, 7)
  VRX_FIELD(REMOTEIPADDRESS, "RemoteIpAddress", REMOTEIPADDRESSWEIGHT, 8)
  VRX_FIELD(FILLERORDERID, "FillerOrderId", FILLERORDERIDWEIGHT, 9)
  VRX_FIELD(XDSSTUDYID, "XdsStudyId", XDSSTUDYIDWEIGHT, 10)
};

}  // namespace Vrx
