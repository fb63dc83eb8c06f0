#include "soloframe/Transport/Folder/SAFSStudyTransport.h"

SAFSStudyTransport::SAFSStudyTransport(const ACE_CString& studyUID, const ACE_CString& folder)
    : SAForwardingStudyTransport(studyUID, folder, false, Configuration::LocationConfiguration::FILESYSTEM),
      folderPath_(folder + "/"),
      impl_(std::make_unique<FSStudyTransport>(studyUID, folder)) {
  ShareErrorCount(*impl_);
}

SAFSStudyTransport::SAFSStudyTransport(const ACE_CString& studyUID, const FSSetting& setting)
    : SAFSStudyTransport(studyUID, ACE_CString(setting.path.c_str(), setting.path.size())) {}

SAFSStudyTransport::~SAFSStudyTransport() = default;

VqkStudyFile::CoefficientResponse* SAFSStudyTransport::GetCoeffs(unsigned long version,
                                                                 const VqkStudyFile::CoefficientRequest& request) {
  return GetTransport().GetCoeffs(version, request);
}

VqkStudyFile::XmlEntities* SAFSStudyTransport::GetStudyDoc(const ACE_CString& key, const ACE_CString& text) {
  return GetTransport().GetStudyDoc(key, text);
}

ImageInitResponse* SAFSStudyTransport::ImageInit(const ACE_CString& imageKey, short quality) {
  return GetTransport().ImageInit(imageKey, quality);
}


void SAFSStudyTransport::MoveImages(SUIDMapper* mapper, ACE_CString& result) {
  GetTransport().MoveImages(mapper, result);
}

PixelData* SAFSStudyTransport::ImageInit(PixelInterfaceAttrib, CoeffTransportsParam) { return nullptr; }

bool SAFSStudyTransport::OpenStudyDoc(StudyDoc::XmlStudy* study, std::vector<StudyDoc::XmlZEntity>& entities) {
  bool changed = false;
  return GetTransport().OpenStudyDoc(study, entities, changed);
}

// One empty list for every folder transport, made on first use; it is handed
// out read-only.
const std::vector<ACE_CString>& SAFSStudyTransport::GetPSNames() {
  static const std::vector<ACE_CString> noNames;
  return noNames;
}

// The pointer goes out by writable reference, so each transport hands out its
// own: what one caller writes there reaches no other transport or thread.
SAFSStudyTransport::AncillaryComponentPtr& SAFSStudyTransport::GetAncillaryComponentPtr() { return noComponent_; }
