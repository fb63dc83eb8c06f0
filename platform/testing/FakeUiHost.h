// Test helper: a UiHost that stands in for the user. Installed for its own
// lifetime (the previous host comes back after it). Message boxes are
// recorded and answered from a queue of answers, falling back to the
// declining answer; modal runs open the dialog, hand it to the test's
// script, which acts as the user would (selects rows, presses buttons),
// and answer the dialog's result, or Cancel (Esc) when the script left it
// open. Header-only; tests include it from the root.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "platform/UiHost.h"

namespace TestSupport {

class FakeUiHost : public Platform::UiHost {
 public:
  using Script = std::function<void(Platform::ModalDialog&)>;

  FakeUiHost() : previous_(Platform::SetUiHost(this)) {}
  ~FakeUiHost() override { Platform::SetUiHost(previous_); }
  FakeUiHost(const FakeUiHost&) = delete;
  FakeUiHost& operator=(const FakeUiHost&) = delete;

  // Answers of the next message boxes, in order.
  void AnswerMessageBoxes(std::vector<int> answers) { answers_.assign(answers.begin(), answers.end()); }
  // What the user does in each modal dialog; the same script serves every run.
  void OnModal(Script script) { script_ = std::move(script); }

  const std::vector<Platform::MessageBoxRequest>& MessageBoxes() const { return boxes_; }
  int ModalRuns() const { return modalRuns_; }

  int ShowMessageBox(const Platform::MessageBoxRequest& request) override {
    boxes_.push_back(request);
    if (answers_.empty()) return Platform::DecliningAnswer(request.buttons);
    int answer = answers_.front();
    answers_.pop_front();
    return answer;
  }

  int RunModal(Platform::ModalDialog& dialog) override {
    ++modalRuns_;
    dialog.Open();
    if (script_) script_(dialog);
    if (!dialog.Ended()) dialog.OnCancel();
    return dialog.Result();
  }

 private:
  Platform::UiHost* previous_;
  std::deque<int> answers_;
  std::vector<Platform::MessageBoxRequest> boxes_;
  Script script_;
  int modalRuns_ = 0;
};

}  // namespace TestSupport
