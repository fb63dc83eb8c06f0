// The study transports' public headers as a program that uses them includes
// them: the package test compiles this file against the installed headers
// with no more than their folder on the include path, and checks that
// neither the ORB's headers nor the interface's generated ones were read.
#include "soloframe/Transport/Corba/SACORBAStudyTransport.h"
#include "soloframe/Transport/Folder/FSStudyTransport.h"
#include "soloframe/Transport/Folder/SAFSStudyTransport.h"
#include "soloframe/Transport/LoadBalancing/SALoadBalancingProvider.h"
#include "soloframe/Transport/SAStudyTransportBase.h"
#include "soloframe/Transport/StudyAuthority/SADevivOroradezuStudyTransport.h"
#include "soloframe/Transport/StudyTransport.h"

long StudyFigure(SAStudyTransportBase& transport) {
  return transport.GetStudyInformation(StudyFileTypes::IMAGE_XMLENTITY_SIZE);
}

bool Audit(SAStudyTransportBase& transport) {
  return transport.SendStudyAuditMessage("", "", "", "", "", "", StudyFileTypes::MEDIA_EXPORT);
}
