/*
 * Answers folder queries from a folder layout and does the file operations in this process through
 * the FileBroker functions. Init stores the borrowed attributes and fills the layout; the getters
 * read the layout, while the operations that create files or folders take their mode bits from the
 * attributes. The attributes must therefore stay alive until Release. The last saved folder
 * depends on neither and survives Release.
 */
#include "addons/fbroker/FileIOService.h"

#include <fcntl.h>

#include "addons/fbroker/DirectoryCreation.h"
#include "addons/fbroker/FileBrkSecurityAttributes.h"
#include "addons/fbroker/FileBrokerErrors.h"
#include "addons/fbroker/FileOperations.h"
#include "addons/fbroker/SFileIO.h"
#include "basekit/OS/SystemInfo.h"
#include "platform/Registry.h"

// Defined here because the unique_ptr member needs the full SFileIO type, which the header only
// declares.
FileIOService::FileIOService() = default;

// Virtual dispatch no longer reaches a derived class at this point, so an override of Release does
// not run from here; a derived class must let go of its own state itself.
FileIOService::~FileIOService() { FileIOService::Release(); }

bool FileIOService::Init(FileBrkSecurityAttributes* attributes) {
  attributes_ = attributes;
  // A second Init keeps the layout object and runs its Init again with the new attributes.
  if (!layout_) layout_ = std::make_unique<SFileIO>();
  return layout_->Init(attributes);
}

void FileIOService::Release() {
  attributes_ = nullptr;
  if (layout_) layout_->Clear();
  layout_.reset();
}

namespace {

// The member pointer picks the folder, so the getters share one null test: with no layout they
// return an empty string.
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

namespace {

mode_t UserFolderMode(const FileBrkSecurityAttributes* attributes) {
  return attributes && attributes->ready ? attributes->userFolderMode : 0;
}

// The fallback is 0600 and not 0 because RecreateFileAt turns a mode of 0 into 0666, which could
// let other users read the new file.
mode_t UserFileMode(const FileBrkSecurityAttributes* attributes) {
  return attributes && attributes->ready ? attributes->userFileMode : 0600;
}

}  // namespace

uint32_t FileIOService::MoveFileLI(const std::string& source, const std::string& destination) {
  return FileBroker::MoveFileReplacing(source, destination);
}

uint32_t FileIOService::CreateDir(const std::string& folder) {
  return FileBroker::AsCode(FileBroker::CreateLabelledDirectory(folder, UserFolderMode(attributes_)));
}

uint32_t FileIOService::CreateDirRecursively(const std::string& path) {
  return FileBroker::AsCode(FileBroker::CreateMissingAncestors(path, UserFolderMode(attributes_)));
}

uint32_t FileIOService::DeleteDirRecursively(const std::string& folder) {
  // AT_FDCWD makes a relative path count from the working folder; an absolute path is used as it
  // stands.
  return FileBroker::DeleteFolderTreeAt(AT_FDCWD, folder);
}

uint32_t FileIOService::GetWritableFile(const std::string& file, std::string& writable) {
  // Both separators count, so "a/b\c.txt" gives "c.txt", and a name without any is taken whole.
  // Init must have succeeded first: with an empty writable folder the result would be "/c.txt".
  const size_t separator = file.find_last_of("/\\");
  const std::string name = separator == std::string::npos ? file : file.substr(separator + 1);
  writable = GetWritableDir() + "/" + name;
  return FileBroker::RecreateFileAt(AT_FDCWD, writable, UserFileMode(attributes_));
}

uint32_t FileIOService::SetFileSecurityLI(const std::string&) { return 0; }

uint32_t FileIOService::ReCreateFileLI(const std::string& file) {
  return FileBroker::RecreateFileAt(AT_FDCWD, file, UserFileMode(attributes_));
}

uint32_t FileIOService::RegistryHKCUSetValueDWord(const std::string& key, const std::string& name, uint32_t value) {
  // The caller's key is relative to the user's hive and must not name it again. A failed write
  // gives the same general code whatever the cause.
  return Platform::Registry::SetDWord("HKEY_CURRENT_USER\\" + key, name, value)
             ? 0
             : FileBroker::AsCode(FileBroker::kErrorFailure);
}

bool FileIOService::IsDestinationWritable(const std::string& path) { return FileBroker::IsWritableAt(AT_FDCWD, path); }

bool FileIOService::GetIEVersion(unsigned& major, unsigned& minor, unsigned& build) {
  return SystemInfo().IEVersion(major, minor, build);
}

uint32_t FileIOService::DisplayHelpFile(const std::string& helpFile, uintptr_t) {
  return FileBroker::ShowHelpFile(helpFile);
}
