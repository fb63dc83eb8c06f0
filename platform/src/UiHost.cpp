/*
 * Message boxes, modal runs and text measuring go to whichever host the shared atomic pointer
 * holds, with a fixed fallback when it is null. The host is not owned here, so it must outlive the
 * calls running in it. A dialog's open and ended flags each change once, so repeated calls do
 * nothing. Message numbers come from a separate locked table that needs no host.
 */
#include "platform/UiHost.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>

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
  // A value outside the enumerators also ends here.
  return kAnswerCancel;
}

ModalDialog::~ModalDialog() = default;

void ModalDialog::Open() {
  if (open_) return;
  // Set before OnInitDialog, so an Open made from inside it returns at once.
  open_ = true;
  OnInitDialog();
}

void ModalDialog::EndDialog(int result) {
  if (ended_) return;  // the first way out holds
  ended_ = true;
  result_ = result;
}

UiHost::~UiHost() = default;

int UiHost::TextExtent(const std::string& text) { return static_cast<int>(text.size()) * 6; }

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

int TextExtent(const std::string& text) {
  if (UiHost* host = installedHost.load()) return host->TextExtent(text);
  return static_cast<int>(text.size()) * 6;
}

unsigned RegisterUiMessage(const std::string& name) {
  if (name.empty()) return 0;
  std::string key(name);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  static std::mutex lock;
  static std::map<std::string, unsigned> numbers;
  std::lock_guard<std::mutex> guard(lock);
  // The first name gets 0xC000, the next new one 0xC001. An existing key keeps its entry, so
  // "Refresh" and "REFRESH" share a number.
  const auto found = numbers.emplace(key, 0xC000u + static_cast<unsigned>(numbers.size()));
  return found.first->second;
}

}  // namespace Platform
