// The acknowledgement dialog's model, run through a fake host that acts as
// the user: the template's buttons per row count and mode, the centred
// three-button row, Skip's enabling and the key sets after Skip, Yes and No.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "addons/vipui/CvipuiApp.h"
#include "addons/vipui/VIPWarningDlg.h"
#include "platform/testing/FakeUiHost.h"

namespace {

using Rect = VIPWarningDlg::Rect;
using Keys = std::set<std::string>;

void AddRows(VIPWarningDlg& dialog, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    dialog.AddPatientRow("Doe, Pat" + n, "MRN" + n, "ORG", "IN", "key" + n);
  }
}

// Runs the dialog with `rows` rows and the user's actions; answers the result.
int RunWithRows(VIPWarningDlg& dialog, int rows, std::function<void(VIPWarningDlg&)> act) {
  TestSupport::FakeUiHost host;
  AddRows(dialog, rows);
  host.OnModal([&](Platform::ModalDialog& open) { act(static_cast<VIPWarningDlg&>(open)); });
  return dialog.DoModal();
}

TEST(VIPWarningDlg, ColumnsAreTheFourTitlesWithTheirShares) {
  std::vector<std::pair<std::string, double>> columns;
  for (const auto& column : VIPWarningDlg::Columns())
    columns.emplace_back(CvipuiApp::LoadString(column.titleId), column.widthFraction);
  const std::vector<std::pair<std::string, double>> expected = {
      {"Patient Name", 0.25}, {"MRN", 0.30}, {"Organization", 0.20}, {"Patient Class", 0.25}};
  EXPECT_EQ(columns, expected);  // the key ("Patient Key") is no column
  EXPECT_EQ(CvipuiApp::LoadString(CvipuiApp::IDS_PATIENT_KEY), "Patient Key");
}

TEST(VIPWarningDlg, ThreeButtonsAreCentredWithTheTemplateGap) {
  const struct {
    Rect client, yes, no, skip;
    VIPWarningDlg::ButtonRow expected;
  } cases[] = {
      // The template's own buttons in its client area.
      {{0, 0, 598, 189}, {246, 168, 296, 182}, {299, 168, 349, 182}, {353, 168, 403, 182},
       {{221, 168, 271, 182}, {274, 168, 324, 182}, {327, 168, 377, 182}}},
      // Odd halves truncate toward zero, also below zero; No and Skip keep
      // their widths and take Yes's top and height.
      {{-11, 0, 0, 50}, {-30, 10, -20, 20}, {-15, 12, -5, 30}, {-2, 0, 5, 9},
       {{-22, 10, -12, 20}, {-7, 10, 3, 20}, {8, 10, 15, 20}}},
  };
  for (const auto& c : cases) {
    const auto row = VIPWarningDlg::ArrangeThreeButtons(c.client, c.yes, c.no, c.skip);
    EXPECT_EQ(row.yes, c.expected.yes);
    EXPECT_EQ(row.no, c.expected.no);
    EXPECT_EQ(row.skip, c.expected.skip);
  }
}

TEST(VIPWarningDlg, ButtonsFollowTheRowCountAndSkipMode) {
  const Rect templateYes{246, 168, 296, 182};
  const Rect templateNo{299, 168, 349, 182};
  const Rect templateSkip{353, 168, 403, 182};
  const struct {
    int rows;
    bool skipMode;
    bool noVisible;
    Rect yesRect, noRect, skipRect;
    bool skipVisible, skipEnabled;
  } cases[] = {
      {1, false, true, templateYes, templateNo, templateSkip, false, false},
      {2, false, true, {221, 168, 271, 182}, {274, 168, 324, 182}, {327, 168, 377, 182}, true, false},
      {1, true, false, templateYes, templateNo, templateNo, true, true},
      // With more than one patient Skip waits for a selection.
      {2, true, false, templateYes, templateNo, templateNo, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + (c.skipMode ? " rows, skip mode" : " rows"));
    VIPWarningDlg dialog("", c.skipMode);
    RunWithRows(dialog, c.rows, [&](VIPWarningDlg& open) {
      EXPECT_EQ(open.GetButton(VIPWarningDlg::IDC_YES).rect, c.yesRect);
      EXPECT_EQ(open.GetButton(VIPWarningDlg::IDC_NO).visible, c.noVisible);
      EXPECT_EQ(open.GetButton(VIPWarningDlg::IDC_NO).rect, c.noRect);
      EXPECT_EQ(open.GetButton(VIPWarningDlg::IDC_SKIP).visible, c.skipVisible);
      EXPECT_EQ(open.GetButton(VIPWarningDlg::IDC_SKIP).enabled, c.skipEnabled);
      EXPECT_EQ(open.GetButton(VIPWarningDlg::IDC_SKIP).rect, c.skipRect);
    });
  }
}

TEST(VIPWarningDlg, OpeningShowsTheCallersMessageAndAcknowledgesEveryRow) {
  VIPWarningDlg dialog;
  AddRows(dialog, 2);
  EXPECT_TRUE(dialog.m_acknowledgedKeys.empty());  // not yet opened
  EXPECT_EQ(dialog.GetMessageText(), "VIP Patient Warning.  Do you wish to continue (Y/N)?");
  TestSupport::FakeUiHost host;
  host.OnModal([](Platform::ModalDialog& open) {
    auto& vip = static_cast<VIPWarningDlg&>(open);
    EXPECT_EQ(vip.GetMessageText(), "");  // even an empty message replaces the template's
    ASSERT_EQ(vip.GetItemCount(), 2u);
    EXPECT_EQ(vip.GetItemText(1, 0), "Doe, Pat1");
    EXPECT_EQ(vip.GetItemText(1, 3), "IN");
    EXPECT_EQ(vip.GetItemKey(1), "key1");
    vip.ClickButton(VIPWarningDlg::IDC_YES);
  });
  EXPECT_EQ(dialog.DoModal(), 1);
  EXPECT_EQ(dialog.m_acknowledgedKeys, (Keys{"key0", "key1"}));
  EXPECT_TRUE(dialog.m_skippedKeys.empty());
}

TEST(VIPWarningDlg, SkippingRowsOneAndThreeOfFiveSelectsTheRowNowAtTwo) {
  VIPWarningDlg dialog;
  const int result = RunWithRows(dialog, 5, [](VIPWarningDlg& open) {
    open.ClickButton(VIPWarningDlg::IDC_SKIP);  // disabled: nothing selected
    EXPECT_EQ(open.GetItemCount(), 5u);
    open.SelectItems({1, 3});
    EXPECT_TRUE(open.GetButton(VIPWarningDlg::IDC_SKIP).enabled);
    open.ClickButton(VIPWarningDlg::IDC_SKIP);
    ASSERT_EQ(open.GetItemCount(), 3u);
    EXPECT_EQ(open.GetItemKey(0), "key0");
    EXPECT_EQ(open.GetItemKey(1), "key2");
    EXPECT_EQ(open.GetItemKey(2), "key4");
    EXPECT_EQ(open.GetSelectedItems(), std::vector<size_t>{2});
    EXPECT_FALSE(open.Ended());  // Skip does not close outside skip mode
    open.SelectItems({});
    EXPECT_FALSE(open.GetButton(VIPWarningDlg::IDC_SKIP).enabled);
    open.ClickButton(VIPWarningDlg::IDC_YES);
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(dialog.m_acknowledgedKeys, (Keys{"key0", "key2", "key4"}));
  EXPECT_EQ(dialog.m_skippedKeys, (Keys{"key1", "key3"}));
}

TEST(VIPWarningDlg, SkippingEveryRowThenYesLeavesNothingAcknowledged) {
  VIPWarningDlg dialog;
  const int result = RunWithRows(dialog, 2, [](VIPWarningDlg& open) {
    open.SelectItems({0, 1});
    open.ClickButton(VIPWarningDlg::IDC_SKIP);
    EXPECT_EQ(open.GetItemCount(), 0u);
    open.ClickButton(VIPWarningDlg::IDC_YES);
  });
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(dialog.m_acknowledgedKeys.empty());
  EXPECT_EQ(dialog.m_skippedKeys, (Keys{"key0", "key1"}));
}

TEST(VIPWarningDlg, NoAndEscAnswerOtherThanYes) {
  VIPWarningDlg pressedNo;
  EXPECT_EQ(RunWithRows(pressedNo, 2, [](VIPWarningDlg& open) { open.ClickButton(VIPWarningDlg::IDC_NO); }),
            Platform::kAnswerCancel);
  // In skip mode No is hidden; Esc still answers No.
  VIPWarningDlg escaped("", true);
  EXPECT_EQ(RunWithRows(escaped, 2,
                [](VIPWarningDlg& open) {
                  open.ClickButton(VIPWarningDlg::IDC_NO);  // hidden: nothing happens
                  EXPECT_FALSE(open.Ended());
                  open.OnCancel();
                }),
            Platform::kAnswerCancel);
}

TEST(VIPWarningDlg, SkipModeSkipsTheSelectionAndClosesAsYes) {
  // One row: Skip needs no selection.
  VIPWarningDlg single("", true);
  EXPECT_EQ(RunWithRows(single, 1, [](VIPWarningDlg& open) { open.ClickButton(VIPWarningDlg::IDC_SKIP); }), 1);
  EXPECT_EQ(single.m_skippedKeys, Keys{"key0"});
  EXPECT_TRUE(single.m_acknowledgedKeys.empty());

  // Two rows: Skip without a selection does not close with everyone
  // acknowledged; it waits for the row the user means.
  VIPWarningDlg two("", true);
  EXPECT_EQ(RunWithRows(two, 2,
                [](VIPWarningDlg& open) {
                  open.ClickButton(VIPWarningDlg::IDC_SKIP);
                  EXPECT_FALSE(open.Ended());
                  EXPECT_EQ(open.GetItemCount(), 2u);
                  open.SelectItems({1});
                  open.ClickButton(VIPWarningDlg::IDC_SKIP);
                }),
            1);
  EXPECT_EQ(two.m_skippedKeys, Keys{"key1"});
  EXPECT_EQ(two.m_acknowledgedKeys, Keys{"key0"});
}

}  // namespace
