// Placeholders for the photometric readers not yet in this library: each
// logs that its reader is missing and gives none. Each is replaced by the
// function beside its reader class as that class arrives.
#include "vexelon/Transform/Internals/DICOMReaderCreators.h"

#include <ace/Log_Priority.h>

#include "platform/Log.h"
#include "vexelon/Transform/DICOMFormatReaders.h"

namespace DICOMReaderCreators {

namespace {

std::unique_ptr<DICOMReader> Missing(const char* reader) {
  CALPENO_LOG_ID(2078, LM_ERROR, "FormatReaderFactory::CreateDICOMReader: %C is not available\n", reader);
  return nullptr;
}

}  // namespace

std::unique_ptr<DICOMReader> NewMonoDICOMReader(StudyDoc::XmlStudy&, EncodeMgr*, std::FILE*, TRANSFER_SYNTAX) {
  return Missing("MonoDICOMReader");
}
std::unique_ptr<DICOMReader> NewRGBDICOMReader(StudyDoc::XmlStudy&, EncodeMgr*, std::FILE*, TRANSFER_SYNTAX) {
  return Missing("RGBDICOMReader");
}
std::unique_ptr<DICOMReader> NewYBRFDICOMReader(StudyDoc::XmlStudy&, EncodeMgr*, std::FILE*, TRANSFER_SYNTAX) {
  return Missing("YBRFDICOMReader");
}
std::unique_ptr<DICOMReader> NewYBRF422DICOMReader(StudyDoc::XmlStudy&, EncodeMgr*, std::FILE*, TRANSFER_SYNTAX) {
  return Missing("YBRF422DICOMReader");
}
std::unique_ptr<DICOMReader> NewPaletteColorDICOMReader(StudyDoc::XmlStudy&, EncodeMgr*, std::FILE*,
                                                        TRANSFER_SYNTAX) {
  return Missing("PaletteColorDICOMReader");
}
std::unique_ptr<DICOMReader> NewYBRICTDICOMReader(StudyDoc::XmlStudy&, EncodeMgr*, std::FILE*, TRANSFER_SYNTAX) {
  return Missing("YBRICTDICOMReader");
}
std::unique_ptr<DICOMReader> NewYBRRCTDICOMReader(StudyDoc::XmlStudy&, EncodeMgr*, std::FILE*, TRANSFER_SYNTAX) {
  return Missing("YBRRCTDICOMReader");
}

}  // namespace DICOMReaderCreators
