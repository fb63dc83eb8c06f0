// The host's dialogs that the file broker's dialog service ends in: the
// viewer's save-image and file dialogs and the report printer's selection
// dialog. The viewer (or the broker program) hands its implementation in
// once at start-up, before other threads call the services; the library
// borrows it. Without one, the dialogs answer as cancelled.
#pragma once

#include <cstdint>
#include <string>

#include "addons/fbroker/FBrokerExport.h"

namespace FileBroker {

// An owner window and a module instance as the host knows them.
using WindowHandle = uintptr_t;
using ModuleHandle = uintptr_t;

// The answer of a dialog the user left with Cancel.
constexpr int32_t kDialogCancelled = 2;

class FBROKER_EXPORT IDialogHost {
 public:
  virtual ~IDialogHost() = default;
  // The viewer's save-image dialog; its eleven parameters pass unchanged.
  virtual int32_t DoModalSaveImgDlg(const std::string& p1, const std::string& p2, int32_t p3,
                                    const std::string& p4, const std::string& p5, WindowHandle owner,
                                    ModuleHandle module, int32_t p8, std::string& result, uint32_t* p10,
                                    uint32_t* p11) = 0;
  // The viewer's file dialog.
  virtual int32_t DoModalCalpenoFileDlg(int32_t p1, const std::string& p2, const std::string& p3, uint32_t p4,
                                        const std::string& p5, WindowHandle owner, std::string& result) = 0;
  // The report printer's selection dialog.
  virtual uint32_t DoModalPrintSelDialog(WindowHandle owner, int32_t p2, const std::string& p3,
                                         std::string& result) = 0;
  // The language the broker is told to use (a Windows language identifier).
  virtual uint32_t LanguageID() const { return 1033; }
};

// Sets (or, with nullptr, clears) the host's dialogs; borrowed.
FBROKER_EXPORT void SetDialogHost(IDialogHost* host);
FBROKER_EXPORT IDialogHost* GetDialogHost();

}  // namespace FileBroker
