// The dialog in which the user acknowledges the VIP status of the patients
// whose records are about to open: one row per patient, and the buttons Yes,
// No and, where allowed, Skip, which takes the selected patients out of the
// list. The dialog answers 1 (Yes; in skip mode also Skip) or anything else
// for No (the No button, Esc, or no host to show it), and leaves the keys of
// the patients still acknowledged and of those skipped in m_acknowledgedKeys
// and m_skippedKeys. It registers and audits nothing; its callers do.
//
// This is the dialog's model: its rows, key sets, button states and rules.
// The viewer draws it from the template data below and feeds the user's
// actions back (SelectItems, ClickButton, Esc as OnCancel) while DoModal
// runs it through the host user-interface layer. Rectangles are in dialog
// units, as the template places them; the host scales them.
//
// Callers build the dialog on their stack, add one row per distinct key, set
// the message, run it once, read the two key sets when it answered 1, and
// drop it. The acknowledged set is filled when the dialog opens. One thread
// (the user-interface thread) uses a dialog.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "addons/vipui/VipuiExport.h"
#include "platform/UiHost.h"

class VIPUI_EXPORT VIPWarningDlg : public Platform::ModalDialog {
 public:
  static constexpr int IDD = 2000;
  static constexpr int IDC_YES = 1;
  static constexpr int IDC_NO = 2;  // the cancel id
  static constexpr int IDC_SKIP = 2001;
  static constexpr int IDC_GROUP = 2000;
  static constexpr int IDC_PATIENT_LIST = 17162;
  static constexpr int IDC_MESSAGE = 17163;
  // The list's item-changed notification carries this bit when an item's
  // state (its selection) changed.
  static constexpr unsigned kStateChanged = 8;

  struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool operator==(const Rect& other) const {
      return left == other.left && top == other.top && right == other.right && bottom == other.bottom;
    }
  };

  // The template: caption, size, font and controls in template order.
  struct TemplateControl {
    int id;
    const char* className;
    const char* text;
    Rect rect;
    bool visible;
    bool enabled;
  };
  static constexpr const char* kCaption = "VIP Acknowledgement";
  static constexpr const char* kFontName = "MS Shell Dlg";
  static constexpr int kFontPoints = 8;
  static constexpr int kWidth = 598;
  static constexpr int kHeight = 189;
  static const std::vector<TemplateControl>& TemplateControls();

  // The list's columns, in order: the title's string id and the column's
  // share of the list's width. The patient key is no column.
  struct Column {
    uint32_t titleId;
    double widthFraction;
  };
  static const std::array<Column, 4>& Columns();

  struct ButtonState {
    Rect rect;
    bool visible = false;
    bool enabled = false;
  };

  // Yes, No and Skip in one row centred in the client area: Yes keeps its
  // size and top, the others keep their widths and take Yes's top and
  // height, each after the gap that lay between Yes and No.
  struct ButtonRow {
    Rect yes;
    Rect no;
    Rect skip;
  };
  static ButtonRow ArrangeThreeButtons(const Rect& client, const Rect& yes, const Rect& no, const Rect& skip);

  // Empty message, no skip mode.
  VIPWarningDlg();
  // In skip mode Skip stands in No's place and closes the dialog as Yes.
  VIPWarningDlg(const std::string& message, bool skipMode);

  void AddPatientRow(const std::string& patientName, const std::string& mrn, const std::string& organization,
                     const std::string& patientClass, const std::string& patientKey);

  // Runs the dialog modally (platform/UiHost.h) and answers its result.
  int DoModal();

  std::string m_message;
  std::set<std::string> m_acknowledgedKeys;
  std::set<std::string> m_skippedKeys;

  // What the host shows.
  bool IsSkipMode() const { return m_skipMode; }
  size_t GetItemCount() const { return items_.size(); }
  const std::string& GetItemText(size_t item, size_t column) const;
  const std::string& GetItemKey(size_t item) const;
  std::vector<size_t> GetSelectedItems() const;
  const ButtonState& GetButton(int id) const;
  // The template's text until the dialog opens, the caller's message after.
  const std::string& GetMessageText() const { return messageText_; }

  // What the user does. SelectItems replaces the selection (indices out of
  // range are ignored); a click on a hidden or disabled button does nothing.
  // Esc is OnCancel.
  void SelectItems(const std::vector<size_t>& items);
  void ClickButton(int id);

 protected:
  void OnInitDialog() override;

 private:
  using Row = std::array<std::string, 5>;  // name, MRN, organisation, class, key
  static constexpr size_t kKeyField = 4;
  struct ListItem {
    size_t row;  // into m_rows, which never shrinks
    bool selected = false;
  };

  void SelectItem(size_t item);
  // The list's item-changed notification; answers the notification result.
  int OnListItemChanged(unsigned changedMask);
  void OnSkip();

  std::vector<Row> m_rows;
  bool m_skipMode = false;
  std::vector<ListItem> items_;
  std::string messageText_;
  ButtonState yes_;
  ButtonState no_;
  ButtonState skip_;
};
