#include "addons/fbroker/FileIOService.h"

#include "addons/fbroker/SFileIO.h"

FileIOService::FileIOService() = default;

FileIOService::~FileIOService() { FileIOService::Release(); }

bool FileIOService::Init(FileBrkSecurityAttributes* attributes) {
  attributes_ = attributes;
  if (!layout_) layout_ = std::make_unique<SFileIO>();
  return layout_->Init(attributes);
}

void FileIOService::Release() {
  attributes_ = nullptr;
  if (layout_) layout_->Clear();
  layout_.reset();
}

namespace {

std::string Field(const SFileIO* layout, std::string SFileIO::*field) {
  return layout ? layout->*field : std::string();
}

}  // namespace

std::string FileIOService::GetWritableDir() const { return Field(layout_.get(), &SFileIO::writableFolder); }
std::string FileIOService::GetLECacheDir() const { return Field(layout_.get(), &SFileIO::localCacheFolder); }
std::string FileIOService::GetLogDir() const { return Field(layout_.get(), &SFileIO::logFolder); }
std::string FileIOService::GetMachinePrefDir() const { return Field(layout_.get(), &SFileIO::machinePrefFolder); }
std::string FileIOService::GetUserMachinePrefDir() const {
  return Field(layout_.get(), &SFileIO::userMachinePrefFolder);
}
std::string FileIOService::GetTavioExportTemp() const { return Field(layout_.get(), &SFileIO::exportFolder); }
std::string FileIOService::GetUserDocDir() const { return Field(layout_.get(), &SFileIO::documentsFolder); }
std::string FileIOService::GetDumpDir() const { return Field(layout_.get(), &SFileIO::dumpFolder); }
std::string FileIOService::GetZipDir() const { return Field(layout_.get(), &SFileIO::crashArchiveFolder); }
std::string FileIOService::GetTolvaneDir() const { return Field(layout_.get(), &SFileIO::machineFolder); }
std::string FileIOService::GetLastSavedDir() const { return lastSavedFolder_; }
void FileIOService::SetLastSavedDir(const std::string& folder) { lastSavedFolder_ = folder; }
