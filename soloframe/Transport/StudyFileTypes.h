// The study-file interface's values as the study transports' public
// signatures name them, so that a program using the transports compiles
// without the ORB or the interface's generated code.
//
// The two enumerations keep the interface's enumerators and numbers: a
// transport hands them to the wire as they are (Internals/StudyFileWire.h
// converts; StudyFileWire.cpp checks every member of the interface's
// enumerations here, by name and number, against omniidl's output at build
// time). Each takes any
// 32-bit number, since an access type or a study figure is passed on as its
// number without a check against the members.
//
// The interface's structures that the folder transport hands out or takes
// by pointer and reference are only declared here; a caller that reads them
// includes the generated "ifacestubs/VqkStudyFile.h" itself.
#pragma once

#include <cstdint>

namespace StudyFileTypes {

// The figure GetStudyInformation returns: the size of the study's image XML
// entity.
enum StudyInformation : uint32_t { IMAGE_XMLENTITY_SIZE = 0 };

// Whether a study is opened for viewing or for export to media (the audit
// record's access type).
enum AccessType : uint32_t { VIEWING = 0, MEDIA_EXPORT = 1 };

}  // namespace StudyFileTypes

namespace VqkStudyFile {
struct CoefficientRequest;
struct CoefficientResponse;
class XmlEntities;
}  // namespace VqkStudyFile
