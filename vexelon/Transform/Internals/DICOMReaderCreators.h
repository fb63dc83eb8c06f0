// How FormatReaderFactory makes each photometric reader: one function per
// reader class, defined beside that class.
#pragma once

#include <cstdio>
#include <memory>

#include "vexelon/Transform/TransferSyntax.h"

namespace StudyDoc {
// Forward declarations are enough here, since the creators use these types only by reference,
// pointer or unique_ptr. Code that destroys a returned reader, even by letting the unique_ptr go
// out of scope, needs the full definition of DICOMReader in view.
class XmlStudy;
}
class EncodeMgr;
class DICOMReader;

namespace DICOMReaderCreators {

// The source name the readers' allocation failures carry.
constexpr const char* kSourceName = "Transform\\DICOMFormatReaders";

// Every creator below has exactly this signature, so its address can be held as a Creator; a
// parameter type changed here must change in all of them. The caller owns the returned reader.
typedef std::unique_ptr<DICOMReader> (*Creator)(StudyDoc::XmlStudy& study, EncodeMgr* encodeMgr,
                                                std::FILE* file, TRANSFER_SYNTAX transferSyntax);

std::unique_ptr<DICOMReader> NewMonoDICOMReader(StudyDoc::XmlStudy&, EncodeMgr*, std::FILE*, TRANSFER_SYNTAX);
std::unique_ptr<DICOMReader> NewRGBDICOMReader(StudyDoc::XmlStudy&, EncodeMgr*, std::FILE*, TRANSFER_SYNTAX);
std::unique_ptr<DICOMReader> NewYBRFDICOMReader(StudyDoc::XmlStudy&, EncodeMgr*, std::FILE*, TRANSFER_SYNTAX);
std::unique_ptr<DICOMReader> NewYBRF422DICOMReader(StudyDoc::XmlStudy&, EncodeMgr*, std::FILE*, TRANSFER_SYNTAX);
std::unique_ptr<DICOMReader> NewPaletteColorDICOMReader(StudyDoc::XmlStudy&, EncodeMgr*, std::FILE*, TRANSFER_SYNTAX);
std::unique_ptr<DICOMReader> NewYBRICTDICOMReader(StudyDoc::XmlStudy&, EncodeMgr*, std::FILE*, TRANSFER_SYNTAX);
std::unique_ptr<DICOMReader> NewYBRRCTDICOMReader(StudyDoc::XmlStudy&, EncodeMgr*, std::FILE*, TRANSFER_SYNTAX);

}  // namespace DICOMReaderCreators
