// Between the study transports' own values and the study-file interface's
// generated types: the enumerations by number, a coefficient request in the
// interface's form and an image-initialisation response in the framework's.
// For the transports that speak the interface (over CORBA, in a study
// folder); a consumer of the library never includes it.
#pragma once

#include "ifacestubs/VqkStudyFile.h"
#include "soloframe/Framework/ImageRecords.h"
#include "soloframe/Framework/Request.h"
#include "soloframe/Transport/StudyFileTypes.h"

namespace StudyFileWire {

// The same number in the interface's enumeration (the two are held equal
// member by member in StudyFileWire.cpp).
inline VqkStudyFile::StudyInformation ToWire(StudyFileTypes::StudyInformation item) {
  return static_cast<VqkStudyFile::StudyInformation>(item);
}
inline VqkStudyFile::AccessType ToWire(StudyFileTypes::AccessType accessType) {
  return static_cast<VqkStudyFile::AccessType>(accessType);
}

// The interface's form of a coefficient request (priority LOW, one block
// request per partition request, in order).
VqkStudyFile::CoefficientRequest ToCoefficientRequest(const Request& request);

// The framework's record of an image-initialisation response (new; the
// caller owns it).
ImageInitResponse* ToImageInitResponse(const VqkStudyFile::InitImageResponse& wire);

}  // namespace StudyFileWire
