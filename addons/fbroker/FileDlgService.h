// The dialog service of the file broker: the save-image, file and
// print-selection dialogs, shown in-process (FileDlgNonProtected) or by the
// broker outside a sandbox (FileDlgProtected, IOProtected.h). Parameters
// keep their positions and pass unchanged to the host's dialogs
// (DialogHost.h).
#pragma once

#include <cstdint>
#include <string>

#include "addons/fbroker/DialogHost.h"
#include "addons/fbroker/FBrokerExport.h"

class FBROKER_EXPORT FileDlgService {
 public:
  FileDlgService() = default;
  virtual ~FileDlgService() = default;
  FileDlgService(const FileDlgService&) = delete;
  FileDlgService& operator=(const FileDlgService&) = delete;

  virtual int DoModalSaveImgDlg(const std::string& p1, const std::string& p2, int32_t p3, const std::string& p4,
                                const std::string& p5, FileBroker::WindowHandle owner,
                                FileBroker::ModuleHandle module, int32_t p8, std::string& result, uint32_t* p10,
                                uint32_t* p11) = 0;
  virtual int DoModalFileDlg(int32_t p1, const std::string& p2, const std::string& p3, uint32_t p4,
                             const std::string& p5, FileBroker::WindowHandle owner, std::string& result) = 0;
  // p5 is not used in-process; the dialog's answer goes through status.
  virtual int DoModalPrintSelDialog(FileBroker::WindowHandle owner, int32_t p2, const std::string& p3,
                                    std::string& result, uint32_t p5, uint32_t* status) = 0;
};

// The in-process dialogs: each ends in the host's dialog with its parameters
// unchanged. Without a host the save-image and file dialogs answer
// cancelled (2) and the print selection answers 0 with status cancelled.
class FBROKER_EXPORT FileDlgNonProtected : public FileDlgService {
 public:
  int DoModalSaveImgDlg(const std::string& p1, const std::string& p2, int32_t p3, const std::string& p4,
                        const std::string& p5, FileBroker::WindowHandle owner, FileBroker::ModuleHandle module,
                        int32_t p8, std::string& result, uint32_t* p10, uint32_t* p11) override;
  int DoModalFileDlg(int32_t p1, const std::string& p2, const std::string& p3, uint32_t p4, const std::string& p5,
                     FileBroker::WindowHandle owner, std::string& result) override;
  // Stores the dialog's answer through status and answers 0.
  int DoModalPrintSelDialog(FileBroker::WindowHandle owner, int32_t p2, const std::string& p3, std::string& result,
                            uint32_t p5, uint32_t* status) override;
};
