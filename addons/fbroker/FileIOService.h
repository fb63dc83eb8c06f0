// The file service of the file broker: the base of the direct set's
// FileIONonProtected and the brokered set's FileIOProtected. It owns one
// folder layout (SFileIO) and borrows the manager's security attributes.
// The folder getters return copies and do not check that the layout is
// ready: before Init, after a failed Init and after Release they answer "".
//
// The file operations answer a system error code (FileBrokerErrors.h; -1 is
// 0xFFFFFFFF), 0 for success; the brokered service's can also be the
// HRESULT of a failed call to the broker. The operations of this class work
// in-process (FileOperations.h); FileIOProtected sends most to the broker.
#pragma once

#include <cstdint>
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

  // Moves a file, replacing the destination, also across file systems.
  virtual uint32_t MoveFileLI(const std::string& source, const std::string& destination);
  // Creates the folder and any missing one above it (user folder mode); 0
  // when it was there already.
  virtual uint32_t CreateDir(const std::string& folder);
  // Creates the folders above the last component of the path (not the last
  // component itself); 183 when the last of them was there already.
  virtual uint32_t CreateDirRecursively(const std::string& path);
  // Deletes a folder with what it holds (FileBroker::DeleteFolderTreeAt):
  // folders whose names begin with "." stay, and so then does the folder
  // (-1); a link is left as it is (0).
  virtual uint32_t DeleteDirRecursively(const std::string& folder);
  // Makes an empty file of the same name (and extension) in the writable
  // folder, replacing one there, and writes its path to `writable` whether
  // or not that worked.
  virtual uint32_t GetWritableFile(const std::string& file, std::string& writable);
  // There are no integrity labels to set here: 0.
  virtual uint32_t SetFileSecurityLI(const std::string& path);
  // Creates the file anew (truncating one there; a link is not followed)
  // and closes it; a new file gets the user file mode.
  virtual uint32_t ReCreateFileLI(const std::string& file);
  // Writes a 32-bit value under the key path in the current user's settings,
  // creating the key when missing.
  virtual uint32_t RegistryHKCUSetValueDWord(const std::string& key, const std::string& name, uint32_t value);
  // Whether this user may write there (the file or folder itself, or the
  // folder it would be made in).
  virtual bool IsDestinationWritable(const std::string& path);
  // The browser's version as the system information knows it (normally
  // none: false).
  virtual bool GetIEVersion(unsigned& major, unsigned& minor, unsigned& build);
  // Shows a help file in the configured help viewer
  // (FileBroker::ShowHelpFile); the owner window is not used here.
  virtual uint32_t DisplayHelpFile(const std::string& helpFile, uintptr_t owner);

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
