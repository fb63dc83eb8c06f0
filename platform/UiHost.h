// The modal part of the host's user-interface layer: message boxes and the
// modal run of a dialog. The libraries hold their dialogs as models (their
// rows, keys, buttons and rules) and leave drawing and input to the host
// that shows them: the viewer installs a UiHost when it starts, and every
// message box and modal run of the process goes through it.
//
// Both calls block until the user has answered, on the user-interface
// thread, like any modal window. With no host installed (a service, a
// command-line tool) nothing can be shown: a message box answers the
// declining choice of its buttons (OK for a lone OK button, Cancel, No)
// and a modal run answers kModalNotShown; each logs a warning so that the
// unanswered question is not lost silently.
//
// Answers carry the values the host's windows give: kAnswerOk 1,
// kAnswerCancel 2, kAnswerYes 6, kAnswerNo 7.
#pragma once

#include <string>

#include "platform/Export.h"

namespace Platform {

enum DialogAnswer : int {
  kModalNotShown = -1,
  kAnswerOk = 1,
  kAnswerCancel = 2,
  kAnswerYes = 6,
  kAnswerNo = 7,
};

enum class MessageBoxButtons { Ok, OkCancel, YesNo, YesNoCancel };
enum class MessageBoxIcon { None, Information, Question, Warning, Error };

struct MessageBoxRequest {
  std::string text;
  std::string caption;  // empty: the host's own title
  MessageBoxButtons buttons = MessageBoxButtons::Ok;
  MessageBoxIcon icon = MessageBoxIcon::None;
};

// The answer a message box gives when it is closed without a choice (Esc,
// or no host to show it): Cancel where there is one, else No, else OK.
PLATFORM_EXPORT int DecliningAnswer(MessageBoxButtons buttons);

// A dialog as a model. The host opens it (Open runs OnInitDialog), feeds the
// user's actions to the model's own operations, and ends the run once the
// model has called EndDialog. OK and Cancel are the two ways every dialog
// knows; Esc is Cancel. A dialog is run once.
class PLATFORM_EXPORT ModalDialog {
 public:
  explicit ModalDialog(int templateId) : templateId_(templateId) {}
  virtual ~ModalDialog();
  ModalDialog(const ModalDialog&) = delete;
  ModalDialog& operator=(const ModalDialog&) = delete;

  // The resource the host draws the dialog from.
  int TemplateId() const { return templateId_; }

  // Called by the host once, when the dialog's window is up.
  void Open();
  bool IsOpen() const { return open_; }

  virtual void OnOK() { EndDialog(kAnswerOk); }
  virtual void OnCancel() { EndDialog(kAnswerCancel); }

  void EndDialog(int result);
  bool Ended() const { return ended_; }
  int Result() const { return result_; }

 protected:
  virtual void OnInitDialog() {}

 private:
  int templateId_;
  bool open_ = false;
  bool ended_ = false;
  int result_ = kModalNotShown;
};

// What the viewer implements to show the libraries' windows.
class PLATFORM_EXPORT UiHost {
 public:
  virtual ~UiHost();
  virtual int ShowMessageBox(const MessageBoxRequest& request) = 0;
  // Opens the dialog, runs until it has ended, and answers its result; a
  // dialog that cannot be shown answers kModalNotShown.
  virtual int RunModal(ModalDialog& dialog) = 0;
  // The width in pixels of one line of text in the dialog font, as the
  // host's device context measures it. The default counts 6 pixels a byte,
  // the average character width of the dialog font at 96 dpi.
  virtual int TextExtent(const std::string& text);
};

// Installs the process's host (null removes it); answers the previous one.
// The host must outlive its installation. Thread-safe.
PLATFORM_EXPORT UiHost* SetUiHost(UiHost* host);

PLATFORM_EXPORT int ShowMessageBox(const MessageBoxRequest& request);
PLATFORM_EXPORT int ShowMessageBox(const std::string& text, MessageBoxButtons buttons,
                                   MessageBoxIcon icon, const std::string& caption = {});
PLATFORM_EXPORT int RunModal(ModalDialog& dialog);
// Measured by the installed host; without one, the default estimate.
PLATFORM_EXPORT int TextExtent(const std::string& text);

// The number of a message registered by name, for the whole process: every
// module that registers the same name (case ignored) gets the same number,
// from 0xC000 up. An empty name answers 0 (not registered). Thread-safe.
PLATFORM_EXPORT unsigned RegisterUiMessage(const std::string& name);

}  // namespace Platform
