// The one place the viewer gets its file, dialog and disc-export services
// from. A viewer started in a sandbox (CALPENO_SANDBOXED set to a number
// other than 0 by whatever starts it so) gets the brokered set, whose
// services go through the file broker running outside the sandbox; every
// other process gets the direct set. Callers see one interface either way.
//
// One instance per process, made by the first GetIOManager (the mode is
// fixed then) and destroyed by ReleaseIOManager. GetIOManager takes no lock:
// the first call must come before other threads use the manager.
#pragma once

#include <memory>

#include "addons/fbroker/CDExpService.h"
#include "addons/fbroker/FBrokerExport.h"
#include "addons/fbroker/FileBrkSecurityAttributes.h"
#include "addons/fbroker/FileDlgService.h"
#include "addons/fbroker/FileIOService.h"

class IOService;

class FBROKER_EXPORT IOManager {
 public:
  static IOManager& GetIOManager();
  static void ReleaseIOManager();

  virtual ~IOManager();
  IOManager(const IOManager&) = delete;
  IOManager& operator=(const IOManager&) = delete;

  // True in a sandboxed viewer (the brokered set is in use).
  bool IsIEProtectedMode() const { return protectedMode_; }
  // Null when the set has none (a sandboxed viewer whose broker could not be
  // reached): callers test for null.
  FileIOService* GetFileIOService() const;
  FileDlgService* GetFileDlgService() const;
  // Destroys the disc-export service that an earlier call returned and
  // returns a new one: a caller must not use an earlier pointer after any
  // call of this function, its own or another caller's. Null when the disc
  // writer cannot be made.
  CDExpService* GetCDExpService() const;
  void ReleaseCDExpService();

  static IOManager* m_pIOMgr;

 private:
  IOManager();
  bool Init();
  // Reads the sandbox switch again; the service set stays.
  void CheckProtectedMode();

  bool protectedMode_ = false;
  std::unique_ptr<IOService> services_;
  std::unique_ptr<FileBrkSecurityAttributes> attributes_;
};
