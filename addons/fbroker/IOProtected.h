// The brokered set of a sandboxed viewer: its services go through the file
// broker (FileBrokerServer.h) over one connection that the set makes when
// it starts. The set only connects: it never starts the broker, which must
// run outside the sandbox and is started first by whatever starts the viewer
// sandboxed. When the broker cannot be reached the set has no file and no
// dialog service; a broker that ends later fails every call at once, and
// there is no reconnect.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "addons/fbroker/IOService.h"

namespace Platform {
class LocalCallConnection;
}

// The file service of the brokered set. Creating the folders above a path,
// the writable copy and relabelling stay in-process (they touch only the
// viewer's own folders); the other operations go to the broker, which acts
// only within the viewer's user-side folders. Their result is the broker's
// when that is not 0, else the HRESULT of a call that failed (E_FAIL when
// no answer came), else 0; a writability test or browser version whose
// call failed answers false.
class FBROKER_EXPORT FileIOProtected : public FileIOService {
 public:
  explicit FileIOProtected(std::shared_ptr<Platform::LocalCallConnection> broker);

  uint32_t MoveFileLI(const std::string& source, const std::string& destination) override;
  // A folder already there answers 0 without asking the broker.
  uint32_t CreateDir(const std::string& folder) override;
  uint32_t DeleteDirRecursively(const std::string& folder) override;
  uint32_t ReCreateFileLI(const std::string& file) override;
  uint32_t RegistryHKCUSetValueDWord(const std::string& key, const std::string& name, uint32_t value) override;
  bool IsDestinationWritable(const std::string& path) override;
  bool GetIEVersion(unsigned& major, unsigned& minor, unsigned& build) override;
  // The broker starts the help viewer; no process is kept here.
  uint32_t DisplayHelpFile(const std::string& helpFile, uintptr_t owner) override;

 protected:
  std::shared_ptr<Platform::LocalCallConnection> broker_;

 private:
  // Sends the tag, then `arguments` (values already in payload form); false
  // when no answer came.
  bool Send(uint16_t method, const std::vector<char>& arguments, std::vector<char>& response);
  // The same; the combined result.
  uint32_t CallForResult(uint16_t method, const std::vector<char>& arguments);
};

// Dialogs shown by the broker. The save-image and file dialogs answer the
// broker's answer, which is the cancel answer 2 unless the broker set
// another, whatever became of the call; the print selection answers the
// call's status. A result string the broker sent replaces the caller's.
class FBROKER_EXPORT FileDlgProtected : public FileDlgService {
 public:
  explicit FileDlgProtected(std::shared_ptr<Platform::LocalCallConnection> broker);

  int DoModalSaveImgDlg(const std::string& p1, const std::string& p2, int32_t p3, const std::string& p4,
                        const std::string& p5, FileBroker::WindowHandle owner, FileBroker::ModuleHandle module,
                        int32_t p8, std::string& result, uint32_t* p10, uint32_t* p11) override;
  int DoModalFileDlg(int32_t p1, const std::string& p2, const std::string& p3, uint32_t p4, const std::string& p5,
                     FileBroker::WindowHandle owner, std::string& result) override;
  int DoModalPrintSelDialog(FileBroker::WindowHandle owner, int32_t p2, const std::string& p3, std::string& result,
                            uint32_t p5, uint32_t* status) override;

 private:
  std::shared_ptr<Platform::LocalCallConnection> broker_;
};

namespace FileBroker {
class DiscEventChannel;
}

class FBROKER_EXPORT IOProtected : public IOService {
 public:
  IOProtected();
  ~IOProtected() override;
  // Connects to the broker (and tells it the caller tag and language), then
  // makes the file and dialog services. False, with no service made, when
  // the broker cannot be reached.
  bool Init(FileBrkSecurityAttributes* attributes) override;
  void Fini() override;
  // The brokered disc writer (CDWriteProtected.h), started against the
  // broker; without a broker it answers every query as failed.
  CDExpService* NewCDExpService() override;

 private:
  bool ConnectBroker();

  std::mutex connectLock_;
  std::shared_ptr<FileBroker::DiscEventChannel> discEvents_;
  std::shared_ptr<Platform::LocalCallConnection> broker_;
};
