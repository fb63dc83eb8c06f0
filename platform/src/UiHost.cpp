#include "platform/UiHost.h"

#include <atomic>

#include "platform/Log.h"

namespace Platform {

namespace {
std::atomic<UiHost*> installedHost{nullptr};
}  // namespace

int DecliningAnswer(MessageBoxButtons buttons) {
  switch (buttons) {
    case MessageBoxButtons::Ok: return kAnswerOk;
    case MessageBoxButtons::YesNo: return kAnswerNo;
    case MessageBoxButtons::OkCancel:
    case MessageBoxButtons::YesNoCancel: break;
  }
  return kAnswerCancel;
}

ModalDialog::~ModalDialog() = default;

void ModalDialog::Open() {
  if (open_) return;
  open_ = true;
  OnInitDialog();
}

void ModalDialog::EndDialog(int result) {
  if (ended_) return;  // the first way out holds
  ended_ = true;
  result_ = result;
}

UiHost::~UiHost() = default;

UiHost* SetUiHost(UiHost* host) { return installedHost.exchange(host); }

int ShowMessageBox(const MessageBoxRequest& request) {
  if (UiHost* host = installedHost.load()) return host->ShowMessageBox(request);
  CALPENO_LOG(LM_WARNING, "Platform::ShowMessageBox: no host to show \"%C\"\n", request.text.c_str());
  return DecliningAnswer(request.buttons);
}

int ShowMessageBox(const std::string& text, MessageBoxButtons buttons, MessageBoxIcon icon,
                   const std::string& caption) {
  return ShowMessageBox(MessageBoxRequest{text, caption, buttons, icon});
}

int RunModal(ModalDialog& dialog) {
  if (UiHost* host = installedHost.load()) return host->RunModal(dialog);
  CALPENO_LOG(LM_WARNING, "Platform::RunModal: no host to show dialog %d\n", dialog.TemplateId());
  return kModalNotShown;
}

}  // namespace Platform
