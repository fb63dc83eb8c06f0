/*
 * Keeps the state of a modal warning dialog apart from its drawing. Rows are added before DoModal;
 * opening the dialog builds the visible items from them and marks every key as acknowledged. Items
 * refer to rows by index, so skipping a patient removes the item and moves its key to the skipped
 * set while the row stays. Selection changes and clicks go through the same few handlers, which
 * keep the Skip button's state in step with the selection.
 */
#include "addons/vipui/VIPWarningDlg.h"

#include <algorithm>
#include <stdexcept>

namespace {

// An id that is not in the template is a programming error and throws. The reference points into
// the static table and stays valid.
const VIPWarningDlg::TemplateControl& ControlOf(int id) {
  for (const auto& control : VIPWarningDlg::TemplateControls())
    if (control.id == id) return control;
  throw std::logic_error("VIPWarningDlg: no control " + std::to_string(id));
}

// Copies the template's values, so that moving or hiding a button in one dialog leaves the shared
// table unchanged.
VIPWarningDlg::ButtonState FromTemplate(int id) {
  const auto& control = ControlOf(id);
  return VIPWarningDlg::ButtonState{control.rect, control.visible, control.enabled};
}

}  // namespace

const std::vector<VIPWarningDlg::TemplateControl>& VIPWarningDlg::TemplateControls() {
  // x, y, width, height in the template become left, top, right, bottom.
  static const std::vector<TemplateControl> controls = {
      {IDC_NO, "button", "&No", {299, 168, 349, 182}, true, true},
      {IDC_YES, "button", "&Yes", {246, 168, 296, 182}, true, true},
      {IDC_SKIP, "button", "Skip", {353, 168, 403, 182}, false, false},
      {IDC_MESSAGE, "static", "VIP Patient Warning.  Do you wish to continue (Y/N)?", {18, 118, 576, 157}, true, true},
      {IDC_PATIENT_LIST, "list view", "", {18, 20, 576, 113}, true, true},
      {IDC_GROUP, "button", "Patients with VIP Status", {7, 7, 588, 164}, true, true},
  };
  return controls;
}

// The order must match the first four fields of Row, because GetItemText uses the column number as
// the field index. The fractions add up to 1.
const std::array<VIPWarningDlg::Column, 4>& VIPWarningDlg::Columns() {
  static const std::array<Column, 4> columns = {{
      {2001, 0.25},  // "Patient Name"
      {2002, 0.30},  // "MRN"
      {2003, 0.20},  // "Organization"
      {2004, 0.25},  // "Patient Class"
  }};
  return columns;
}

VIPWarningDlg::ButtonRow VIPWarningDlg::ArrangeThreeButtons(const Rect& client, const Rect& yes, const Rect& no,
                                                            const Rect& skip) {
  // With the template's values the gap is 299 - 296 = 3, the centre 299 and the half span (403 -
  // 246) / 2 = 78. Yes then spans 221 to 271, No 274 to 324 and Skip 327 to 377.
  const int gap = no.left - yes.right;
  const int centre = (client.left + client.right) / 2;
  const int halfSpan = (skip.right - yes.left) / 2;
  ButtonRow row;
  row.yes = {centre - halfSpan, yes.top, centre - halfSpan + yes.Width(), yes.bottom};
  row.no = {row.yes.right + gap, row.yes.top, row.yes.right + gap + no.Width(), row.yes.bottom};
  row.skip = {row.no.right + gap, row.yes.top, row.no.right + gap + skip.Width(), row.yes.bottom};
  return row;
}

VIPWarningDlg::VIPWarningDlg() : VIPWarningDlg(std::string(), false) {}

VIPWarningDlg::VIPWarningDlg(const std::string& message, bool skipMode)
    : ModalDialog(IDD),
      m_message(message),
      m_skipMode(skipMode),
      messageText_(ControlOf(IDC_MESSAGE).text),
      yes_(FromTemplate(IDC_YES)),
      no_(FromTemplate(IDC_NO)),
      skip_(FromTemplate(IDC_SKIP)) {}

// Rows added after the dialog has opened do not appear in the list. Two rows with the same key
// share one entry in the key sets, so skipping either withdraws the acknowledgement for both.
void VIPWarningDlg::AddPatientRow(const std::string& patientName, const std::string& mrn,
                                  const std::string& organization, const std::string& patientClass,
                                  const std::string& patientKey) {
  m_rows.push_back(Row{patientName, mrn, organization, patientClass, patientKey});
}

int VIPWarningDlg::DoModal() { return Platform::RunModal(*this); }

// The item number counts what is still listed: once the first of three patients is skipped, item 0
// shows row 1. Numbers out of range throw.
const std::string& VIPWarningDlg::GetItemText(size_t item, size_t column) const {
  return m_rows.at(items_.at(item).row).at(column);
}

const std::string& VIPWarningDlg::GetItemKey(size_t item) const { return m_rows.at(items_.at(item).row)[kKeyField]; }

std::vector<size_t> VIPWarningDlg::GetSelectedItems() const {
  std::vector<size_t> selected;
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].selected) selected.push_back(i);
  return selected;
}

const VIPWarningDlg::ButtonState& VIPWarningDlg::GetButton(int id) const {
  switch (id) {
    case IDC_YES: return yes_;
    case IDC_NO: return no_;
    case IDC_SKIP: return skip_;
    default: throw std::out_of_range("VIPWarningDlg: no button " + std::to_string(id));
  }
}

void VIPWarningDlg::OnInitDialog() {
  // Rows: the list shows the first four texts; the key stays with the row.
  items_.clear();
  for (size_t i = 0; i < m_rows.size(); ++i) {
    items_.push_back(ListItem{i});
    // Everyone starts as acknowledged and Skip takes keys out again. The keys also remain after
    // No, so callers must look at the answer first.
    m_acknowledgedKeys.insert(m_rows[i][kKeyField]);
  }
  messageText_ = m_message;

  // A single patient outside skip mode matches neither branch and keeps the template's layout,
  // with Skip hidden.
  if (m_skipMode) {
    // Skip stands in No's place. With more than one patient it waits for a
    // selection, so that closing as Yes never happens unasked for every
    // patient at once; Esc still answers No.
    skip_.rect = no_.rect;
    no_.visible = false;
    no_.enabled = false;
    skip_.visible = true;
    skip_.enabled = m_rows.size() == 1;
  } else if (m_rows.size() > 1) {
    const ButtonRow row = ArrangeThreeButtons(Rect{0, 0, kWidth, kHeight}, yes_.rect, no_.rect, skip_.rect);
    yes_.rect = row.yes;
    no_.rect = row.no;
    skip_.rect = row.skip;
    skip_.visible = true;
    skip_.enabled = false;
  }
}

void VIPWarningDlg::SelectItems(const std::vector<size_t>& items) {
  for (auto& item : items_) item.selected = false;
  for (size_t index : items)
    if (index < items_.size()) items_[index].selected = true;
  OnListItemChanged(kStateChanged);
}

// Adds to the selection instead of replacing it, and throws for an index out of range.
void VIPWarningDlg::SelectItem(size_t item) {
  items_.at(item).selected = true;
  OnListItemChanged(kStateChanged);
}

void VIPWarningDlg::ClickButton(int id) {
  // An id that is none of the three buttons throws here.
  const ButtonState& button = GetButton(id);
  if (!button.visible || !button.enabled) return;
  switch (id) {
    case IDC_YES: OnOK(); break;
    case IDC_NO: OnCancel(); break;
    case IDC_SKIP: OnSkip(); break;
    default: break;
  }
}

int VIPWarningDlg::OnListItemChanged(unsigned changedMask) {
  if ((changedMask & kStateChanged) != 0 && skip_.visible) skip_.enabled = !GetSelectedItems().empty();
  return 1;
}

// Takes the selected patients off the list. With items 0 and 2 of three selected, 2 goes first,
// then 0; the remaining one becomes item 0 and is selected, since min(2, 0) is 0.
void VIPWarningDlg::OnSkip() {
  // A lone patient in skip mode need not be selected first, as Skip is enabled from the start.
  if (m_skipMode && items_.size() == 1) SelectItem(0);
  const std::vector<size_t> selected = GetSelectedItems();
  // From the last to the first, so that the indices still to come stay valid.
  for (auto it = selected.rbegin(); it != selected.rend(); ++it) {
    const std::string& key = m_rows[items_[*it].row][kKeyField];
    m_skippedKeys.insert(key);
    m_acknowledgedKeys.erase(key);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(*it));
  }
  if (!selected.empty()) {
    OnListItemChanged(kStateChanged);  // the selected items are gone
    // Selecting the neighbour enables Skip again, so that repeated clicks step through the list.
    if (!items_.empty()) SelectItem(std::min(selected.back(), items_.size() - 1));
  }
  // Patients still listed keep their acknowledgement when skip mode closes as Yes; outside it the
  // dialog stays open.
  if (m_skipMode) OnOK();
}
