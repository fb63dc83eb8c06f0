// The file service of the file broker: the base of the direct set's
// FileIONonProtected and the brokered set's FileIOProtected. It owns one
// folder layout (SFileIO) and borrows the manager's security attributes.
// The folder getters return copies and do not check that the layout is
// ready: before Init, after a failed Init and after Release they answer "".
#pragma once

#include <memory>
#include <string>

#include "addons/fbroker/FBrokerExport.h"

class FileBrkSecurityAttributes;
class SFileIO;

class FBROKER_EXPORT FileIOService {
 public:
  FileIOService();
  // Does what Release does.
  virtual ~FileIOService();
  FileIOService(const FileIOService&) = delete;
  FileIOService& operator=(const FileIOService&) = delete;

  // Stores the attributes, creates the layout and works it out; true when
  // the layout is ready.
  virtual bool Init(FileBrkSecurityAttributes* attributes);
  // Forgets the attributes, clears the layout and detaches it; a help viewer
  // started earlier keeps running.
  virtual void Release();

  std::string GetWritableDir() const;
  std::string GetLECacheDir() const;
  std::string GetLogDir() const;
  std::string GetMachinePrefDir() const;
  std::string GetUserMachinePrefDir() const;
  std::string GetTavioExportTemp() const;
  std::string GetUserDocDir() const;
  std::string GetDumpDir() const;
  std::string GetZipDir() const;
  std::string GetTolvaneDir() const;
  // Kept in memory only, empty at start.
  std::string GetLastSavedDir() const;
  void SetLastSavedDir(const std::string& folder);

 protected:
  SFileIO* GetSFileIO() const { return layout_.get(); }
  FileBrkSecurityAttributes* GetFileBrkSecurityAttr() const { return attributes_; }

 private:
  std::unique_ptr<SFileIO> layout_;
  FileBrkSecurityAttributes* attributes_ = nullptr;
  std::string lastSavedFolder_;
};
