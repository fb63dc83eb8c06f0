// The modal part of the host user-interface layer: without a host nothing is
// shown and the declining answer comes back (logged); with one, message boxes
// and modal runs go to it, and a dialog's first way out holds.
#include <gtest/gtest.h>

#include "platform/UiHost.h"
#include "platform/testing/FakeUiHost.h"
#include "platform/testing/LogCapture.h"

namespace {

using Platform::MessageBoxButtons;
using Platform::MessageBoxIcon;

class CountingDialog : public Platform::ModalDialog {
 public:
  CountingDialog() : ModalDialog(2000) {}
  int inits = 0;

 protected:
  void OnInitDialog() override { ++inits; }
};

TEST(UiHost, WithoutAHostNothingIsShownAndTheDecliningAnswerIsLogged) {
  TestSupport::LogCapture log;
  const struct {
    MessageBoxButtons buttons;
    int answer;
  } cases[] = {
      {MessageBoxButtons::Ok, Platform::kAnswerOk},
      {MessageBoxButtons::OkCancel, Platform::kAnswerCancel},
      {MessageBoxButtons::YesNo, Platform::kAnswerNo},
      {MessageBoxButtons::YesNoCancel, Platform::kAnswerCancel},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Platform::ShowMessageBox("Remove the exam?", c.buttons, MessageBoxIcon::Question), c.answer);
  EXPECT_TRUE(log.Contains("no host to show \"Remove the exam?\""));

  CountingDialog dialog;
  EXPECT_EQ(Platform::RunModal(dialog), Platform::kModalNotShown);
  EXPECT_EQ(dialog.inits, 0);
  EXPECT_TRUE(log.Contains("no host to show dialog 2000"));
}

TEST(UiHost, TheInstalledHostAnswersAndIsRemovedWithItsScope) {
  {
    TestSupport::FakeUiHost host;
    host.AnswerMessageBoxes({Platform::kAnswerOk});
    EXPECT_EQ(Platform::ShowMessageBox("Install now?", MessageBoxButtons::OkCancel, MessageBoxIcon::Question,
                                       "Plug-ins"),
              Platform::kAnswerOk);
    // Answers used up: the box is closed as with Esc.
    EXPECT_EQ(Platform::ShowMessageBox("No download", MessageBoxButtons::OkCancel, MessageBoxIcon::Warning),
              Platform::kAnswerCancel);
    ASSERT_EQ(host.MessageBoxes().size(), 2u);
    EXPECT_EQ(host.MessageBoxes()[0].caption, "Plug-ins");
    EXPECT_EQ(host.MessageBoxes()[0].icon, MessageBoxIcon::Question);
    EXPECT_EQ(host.MessageBoxes()[1].text, "No download");

    // The script acts in the open dialog; the first way out holds.
    CountingDialog pressed;
    host.OnModal([](Platform::ModalDialog& dialog) {
      EXPECT_TRUE(dialog.IsOpen());
      dialog.OnOK();
      dialog.OnCancel();
    });
    EXPECT_EQ(Platform::RunModal(pressed), Platform::kAnswerOk);
    EXPECT_EQ(pressed.inits, 1);

    // A dialog the script leaves open is closed with Esc.
    CountingDialog left;
    host.OnModal([](Platform::ModalDialog&) {});
    EXPECT_EQ(Platform::RunModal(left), Platform::kAnswerCancel);
    EXPECT_EQ(host.ModalRuns(), 2);
  }
  EXPECT_EQ(Platform::SetUiHost(nullptr), nullptr);
}

TEST(UiHost, TextIsMeasuredByTheHostOrEstimatedWithoutOne) {
  EXPECT_EQ(Platform::TextExtent("Install"), 42);
  struct WideHost : TestSupport::FakeUiHost {
    int TextExtent(const std::string& text) override { return 10 * static_cast<int>(text.size()) + 1; }
  };
  {
    WideHost host;
    EXPECT_EQ(Platform::TextExtent("Install"), 71);
    EXPECT_EQ(Platform::TextExtent(""), 1);
  }
  EXPECT_EQ(Platform::TextExtent(""), 0);
}

TEST(UiHost, RegisteredMessageNumbersAreSharedByNameIgnoringCase) {
  const unsigned first = Platform::RegisterUiMessage("UiHostTest-Refresh-{5A0C}");
  const unsigned second = Platform::RegisterUiMessage("UiHostTest-Close-{5A0C}");
  EXPECT_GE(first, 0xC000u);
  EXPECT_NE(first, second);
  EXPECT_EQ(Platform::RegisterUiMessage("uihosttest-refresh-{5a0c}"), first);
  EXPECT_EQ(Platform::RegisterUiMessage(""), 0u);
}

}  // namespace
