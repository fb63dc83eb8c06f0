/*
 * Works out the folder layout from three bases: the user's data folder, the machine base and the
 * documents folder. Init clears an earlier layout, then joins base, product folder and leaf for
 * the user-side and machine-side folders and creates them. An unknown user base undoes everything,
 * while a missing machine base or documents folder just leaves its paths empty. The product
 * folders must be set before Init.
 */
#include "addons/fbroker/SFileIO.h"

#include <sys/stat.h>

#include <ace/Log_Priority.h>

#include "addons/fbroker/DirectoryCreation.h"
#include "addons/fbroker/FileBrkSecurityAttributes.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Registry.h"

namespace {

constexpr const char* kSettingsKey = "HKLM\\SOFTWARE\\Calpeno\\FileBroker";
constexpr const char* kMachineFolderValue = "MachineFolder";
constexpr const char* kDefaultMachineBase = "/var/lib/calpeno";

void StripTrailingSeparator(std::string& path) {
  // Takes off one separator and keeps a lone "/": "/data/" gives "/data".
  if (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
}

// The user's data folder; false when it cannot be told.
bool LookUpUserBase(std::string& target) {
  std::string base = Platform::UserDataFolder();
  StripTrailingSeparator(base);
  if (base.empty()) return false;
  target = base;
  return true;
}

// The configured machine base; false when it is not an existing folder.
bool LookUpMachineBase(std::string& target) {
  // The default stands in only for an absent value; an empty one is refused below.
  std::string base = Platform::Registry::GetString(kSettingsKey, kMachineFolderValue).value_or(kDefaultMachineBase);
  StripTrailingSeparator(base);
  struct stat status {};
  if (base.empty() || base[0] != '/' || ::stat(base.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  target = base;
  return true;
}

bool LookUpDocuments(std::string& target) {
  std::string documents = Platform::UserDocumentsFolder();
  StripTrailingSeparator(documents);
  if (documents.empty()) return false;
  target = documents;
  return true;
}

}  // namespace

SFileIO::SFileIO() : machineProductFolder("/Tolvane/4.4"), userProductFolder("/Tavio/4.4") {}

std::string SFileIO::UserBase() {
  std::string base;
  return LookUpUserBase(base) ? base : std::string();
}

const std::string& SFileIO::MachineFolder() {
  // Empty means not worked out yet, so a failed look-up is tried again on the next call.
  if (machineFolder.empty()) {
    std::string base;
    if (LookUpMachineBase(base)) machineFolder = base + machineProductFolder;
  }
  return machineFolder;
}

void SFileIO::Clear() {
  writableFolder.clear();
  localCacheFolder.clear();
  logFolder.clear();
  machinePrefFolder.clear();
  userMachinePrefFolder.clear();
  exportFolder.clear();
  documentsFolder.clear();
  dumpFolder.clear();
  crashArchiveFolder.clear();
  machineFolder.clear();
  ready = false;
  attributes = nullptr;
}

bool SFileIO::Init(FileBrkSecurityAttributes* securityAttributes) {
  // Has to come before the next line, since Clear() also forgets the attributes.
  if (ready) Clear();
  attributes = securityAttributes;
  const mode_t userMode = attributes && attributes->ready ? attributes->userFolderMode : 0;
  const mode_t machineMode = attributes && attributes->ready ? attributes->machineFolderMode : 0;

  // A user-side folder: user base + product folder + leaf.
  auto userFolder = [&](std::string& target, const char* leaf) {
    std::string base;
    if (!LookUpUserBase(base)) return false;
    // With the base "/data" and the leaf "/Temp" this is "/data/Tavio/4.4/Temp".
    target = base + userProductFolder + leaf;
    FileBroker::CreateLabelledDirectory(target, userMode);
    return true;
  };
  // A machine-side folder: left empty when the machine base is missing.
  auto machineSide = [&](std::string& target, const char* leaf) {
    // The call also fills machineFolder, which the next line reads directly.
    if (MachineFolder().empty()) return;
    target = machineFolder + leaf;
    FileBroker::CreateLabelledDirectory(target, machineMode);
  };

  if (!userFolder(writableFolder, "/Temp") || !userFolder(localCacheFolder, "/Local Cache")) {
    // Drops the paths already set, so a failed Init leaves none behind.
    Clear();
    return false;
  }
  machineSide(logFolder, "/TavioLogs");
  machineSide(machinePrefFolder, "/MachinePref");
  if (!userFolder(userMachinePrefFolder, "/MachinePref") || !userFolder(exportFolder, "/My YmediaExport")) {
    Clear();
    return false;
  }
  machineSide(dumpFolder, "/TavioErrors");
  machineSide(crashArchiveFolder, "/TavioErrors/CrashFiles_Zipped");
  // Not a failure: documentsFolder stays empty and Init still succeeds.
  if (!LookUpDocuments(documentsFolder))
    CALPENO_LOG(LM_DEBUG, "Could not initialize document directory. Possibly hosted in a service\n");
  ready = true;
  return true;
}
