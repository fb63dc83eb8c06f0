// A set of file-broker services: the file service, the dialog service and at
// most one disc-export service, all owned by the set. IONonProtected is the
// direct set, whose services work in-process; IOProtected (IOProtected.h)
// is the brokered set of a sandboxed viewer.
#pragma once

#include <memory>

#include "addons/fbroker/CDExpService.h"
#include "addons/fbroker/FBrokerExport.h"
#include "addons/fbroker/FileDlgService.h"
#include "addons/fbroker/FileIOService.h"

class FileBrkSecurityAttributes;

class FBROKER_EXPORT IOService {
 public:
  IOService() = default;
  virtual ~IOService();
  IOService(const IOService&) = delete;
  IOService& operator=(const IOService&) = delete;

  // Stores the attributes (borrowed) and makes the services.
  virtual bool Init(FileBrkSecurityAttributes* attributes);
  // Destroys the services and forgets the attributes.
  virtual void Fini();
  // Destroys the disc-export service made before, if any, and makes a new
  // one; every earlier pointer is dangling afterwards.
  virtual CDExpService* NewCDExpService() = 0;
  virtual void ReleaseCDExpService();

  // Null when the set did not make one.
  FileIOService* GetFileIOService() const { return fileService_.get(); }
  FileDlgService* GetFileDlgService() const { return dialogService_.get(); }

 protected:
  FileBrkSecurityAttributes* attributes_ = nullptr;
  std::unique_ptr<FileIOService> fileService_;
  std::unique_ptr<FileDlgService> dialogService_;
  std::unique_ptr<CDExpService> discService_;
};

// The direct set.
class FBROKER_EXPORT FileIONonProtected : public FileIOService {};

class FBROKER_EXPORT IONonProtected : public IOService {
 public:
  ~IONonProtected() override;
  // Makes the file service (its Init's answer is the set's) and the dialogs.
  bool Init(FileBrkSecurityAttributes* attributes) override;
  // The host's disc writer (SetDiscWriterFactory); null when it cannot be made.
  CDExpService* NewCDExpService() override;
};
