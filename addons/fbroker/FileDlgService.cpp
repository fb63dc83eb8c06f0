/*
 * Holds one process-wide dialog host and forwards the in-process dialogs to it. SetDialogHost
 * stores the pointer in an atomic, and a dialog call loads it once into a local, so the null test
 * and the call use the same host even if another thread changes it in between. The host is
 * borrowed: nothing here deletes it, so it must outlive the dialogs running on it.
 */
#include "addons/fbroker/FileDlgService.h"

#include <atomic>

namespace FileBroker {

namespace {
std::atomic<IDialogHost*> dialogHost{nullptr};
}  // namespace

void SetDialogHost(IDialogHost* host) { dialogHost = host; }
IDialogHost* GetDialogHost() { return dialogHost; }

}  // namespace FileBroker

int FileDlgNonProtected::DoModalSaveImgDlg(const std::string& p1, const std::string& p2, int32_t p3,
                                           const std::string& p4, const std::string& p5,
                                           FileBroker::WindowHandle owner, FileBroker::ModuleHandle module,
                                           int32_t p8, std::string& result, uint32_t* p10, uint32_t* p11) {
  FileBroker::IDialogHost* host = FileBroker::GetDialogHost();
  if (!host) return FileBroker::kDialogCancelled;
  return host->DoModalSaveImgDlg(p1, p2, p3, p4, p5, owner, module, p8, result, p10, p11);
}

int FileDlgNonProtected::DoModalFileDlg(int32_t p1, const std::string& p2, const std::string& p3, uint32_t p4,
                                        const std::string& p5, FileBroker::WindowHandle owner,
                                        std::string& result) {
  FileBroker::IDialogHost* host = FileBroker::GetDialogHost();
  if (!host) return FileBroker::kDialogCancelled;
  return host->DoModalCalpenoFileDlg(p1, p2, p3, p4, p5, owner, result);
}

int FileDlgNonProtected::DoModalPrintSelDialog(FileBroker::WindowHandle owner, int32_t p2, const std::string& p3,
                                               std::string& result, uint32_t /*p5*/, uint32_t* status) {
  FileBroker::IDialogHost* host = FileBroker::GetDialogHost();
  const uint32_t answer = host ? host->DoModalPrintSelDialog(owner, p2, p3, result) : FileBroker::kDialogCancelled;
  // Without a host, status gets 2 while the function still returns 0, so only status tells a
  // cancel; result is then left as the caller passed it.
  if (status) *status = answer;
  return 0;
}
