/*
 * Keeps the rows and columns of the plug-in list and works out what to paint, what a click changes
 * and which tooltip applies. Create sets up the columns, AddProductRow turns a product's
 * CanInstall answer into texts and an install image, and Draw reads them back through the list.
 * The image in the install column holds the user's choice: OnClick flips it and tells the parent,
 * and GetTickedRows reads it. A cell shows its text or, when that is empty, its image.
 */
#include "installer/PluginTreeListCtrl.h"

#include "installer/PluginManager/InstallerStrings.h"
#include "installer/PluginManager/PluginProduct.h"
#include "platform/UiHost.h"

namespace PluginListMessages {
// These numbers are obtained at run time, so they cannot serve as case labels.
const unsigned ItemSelectionChanged =
    Platform::RegisterUiMessage("ITEM_SELECTION_CHANGED{39541511-7388-4e37-8D97-FEDB93F3A5C2}");
const unsigned ParentCollapsed = Platform::RegisterUiMessage("LVN_PARENTCOLLAPSED-{7E7D45A0-81B6-11d3-80BB-005004D3072C}");
const unsigned ParentDoubleClick = Platform::RegisterUiMessage("LVN_PARENTDBLCLK-{7F4DE4F0-9893-11d3-80C7-005004D3072C}");
const unsigned ChildDoubleClick = Platform::RegisterUiMessage("LVN_CHILDDBLCLK-{86950220-9A23-11d3-80C7-005004D3072C}");
const unsigned LeftButtonDown = Platform::RegisterUiMessage("LVN_LBUTTONDOWN-{1B8797A0-9C51-11d3-80CB-005004D3072C}");
const unsigned LeftButtonUp = Platform::RegisterUiMessage("LVN_LBUTTONUP-{E58FA090-EADD-11d3-80F3-005004D3072C}");
const unsigned PostMessage = Platform::RegisterUiMessage("RWM_POST_MSG-{1DB4FE68-69B5-4a96-B430-1FC434FFFBCB}");
}  // namespace PluginListMessages

namespace {

// The indices follow the order in which Create adds the columns: blank 0, product 1, current
// version 2, available version 3, mandatory 4, administrator 5, install 6. Changing that order
// means changing these too.
constexpr int kProductColumn = 1;
constexpr int kMandatoryColumn = 4;
constexpr int kAdministratorColumn = 5;
// Longest cell text the row drawing takes.
constexpr size_t kMaxCellText = 255;

// The icon resources of images 6 to 10.
constexpr int kIconResources[] = {6100, 6102, 6103, 6104, 6105};

}  // namespace

PluginTreeListParent::~PluginTreeListParent() = default;

// Selection wins over red. In an unselected row the text for yes is red in column 4 but normal in
// column 2. The comparison is with the localised string, so the cell must hold exactly that text.
CellTextColour PluginCellTextColour(int column, const std::string& text, bool selected) {
  if (selected) return CellTextColour::Highlighted;
  if ((column == kMandatoryColumn || column == kAdministratorColumn) && text == InstallerString(IDS_YES))
    return CellTextColour::Red;
  return CellTextColour::Normal;
}

RowPaint PluginTreeControlParentItemData::Draw(int row, bool selected) const {
  RowPaint paint;
  paint.fill = selected ? RowFill::Highlight : RowFill::ParentBackground;
  paint.glyph = list_->DetermineItemIconIndex(row);
  // Starts past the blank column 0. Before Create there are no columns, so no cells are produced.
  for (int column = 1; column < static_cast<int>(list_->GetColumns().size()); ++column) {
    CellPaint cell;
    cell.column = column;
    cell.text = list_->GetItemText(row, column).substr(0, kMaxCellText);
    if (!cell.text.empty()) {
      cell.colour = PluginCellTextColour(column, cell.text, selected);
    } else {
      const int value = list_->GetSubItemImageValue(row, column);
      // Undoes the shift of GetSubItemImageValue: a stored 6 comes back as 7 and is painted as 6.
      cell.image = value < 0 ? -1 : value - 1;
    }
    paint.cells.push_back(cell);
  }
  return paint;
}

PluginTreeListCtrl::PluginTreeListCtrl()
    : yes_(InstallerString(IDS_YES)), no_(InstallerString(IDS_NO)), notApplicable_(InstallerString(IDS_NOT_APPLICABLE)) {}

PluginTreeListCtrl::~PluginTreeListCtrl() = default;

int PluginTreeListCtrl::Create(unsigned style, const ListRect& rect, PluginTreeListParent* parent, unsigned id) {
  if (!parent) return 0;
  parent_ = parent;
  style_ = style;
  rect_ = rect;
  id_ = id;

  struct Header {
    unsigned text;
    unsigned tooltip;
  };
  const Header measured[] = {
      {IDS_COLUMN_CURRENT_VERSION, IDS_TIP_CURRENT_VERSION}, {IDS_COLUMN_AVAILABLE_VERSION, IDS_TIP_AVAILABLE_VERSION},
      {IDS_COLUMN_MANDATORY, IDS_TIP_MANDATORY},             {IDS_COLUMN_ADMINISTRATOR, IDS_TIP_ADMINISTRATOR},
      {IDS_COLUMN_INSTALL, IDS_TIP_INSTALL},
  };
  columns_.clear();
  columns_.push_back({"", 20, ""});
  columns_.push_back({InstallerString(IDS_COLUMN_PRODUCT), 0, InstallerString(IDS_TIP_PRODUCT)});
  int measuredWidth = 0;
  for (const Header& header : measured) {
    const std::string text = InstallerString(header.text);
    const int width = Platform::TextExtent(text);
    measuredWidth += width;
    columns_.push_back({text, width, InstallerString(header.tooltip)});
  }
  // The product column takes what the others leave: a list 600 wide with 350 of measured headers
  // gives 600 - 350 - 20 = 230, the 20 being the blank first column.
  columns_[kProductColumn].width = rect.Width() - measuredWidth - 20;
  sortColumn_ = kProductColumn;
  return 1;
}

bool PluginTreeListCtrl::InitStateImageList() {
  // An image's number is its position here, so the order of kIconResources matters; -1 fills the
  // base positions, which get no icon resource.
  images_.assign(kBaseImageCount, -1);
  images_.insert(images_.end(), std::begin(kIconResources), std::end(kIconResources));
  return true;
}

int PluginTreeListCtrl::DetermineItemIconIndex(int row) const {
  const PluginTreeControlParentItemData* data = GetItemData(row);
  return data && data->GetKind() == PluginTreeControlParentItemData::kProductRowKind ? IMAGE_PRODUCT_ROW : -1;
}

bool PluginTreeListCtrl::ValidCell(int row, int column) const {
  return row >= 0 && row < GetItemCount() && column >= 0 && column < kColumnCount;
}

// Answers the stored image plus 1, or -1 for no image or a cell out of range, so callers compare
// with an image constant plus 1.
int PluginTreeListCtrl::GetSubItemImageValue(int row, int column) const {
  if (!ValidCell(row, column)) return -1;
  const int image = rows_[row].images[column];
  return image < 0 ? -1 : image + 1;
}

// The row and column must be valid. The text is cleared because Draw prefers a text to an image.
void PluginTreeListCtrl::SetSubItemImage(int row, int column, int image) {
  rows_[row].images[column] = image;
  rows_[row].texts[column].clear();
}

std::string PluginTreeListCtrl::GetItemText(int row, int column) const {
  return ValidCell(row, column) ? rows_[row].texts[column] : std::string();
}

PluginTreeControlParentItemData* PluginTreeListCtrl::GetItemData(int row) const {
  return row >= 0 && row < GetItemCount() ? rows_[row].data.get() : nullptr;
}

int PluginTreeListCtrl::AddProductRow(PluginProduct* product) {
  std::string reason;
  const PluginProduct::ProductInstallQueryResult answer = product->CanInstall(reason);

  const int row = GetItemCount();
  Row added;
  added.data = std::make_unique<PluginTreeControlParentItemData>(product, this);
  added.texts[1] = product->GetProductDisplayName();
  added.texts[2] = product->GetCurrentDisplayVersion();
  added.texts[3] = product->GetAvailableDisplayVersion();
  const std::string& mandatory = product->GetIsMandatoryUpdate() ? yes_ : no_;
  // Stays for the two answers that allow no installation, NothingToInstall and
  // NotInstallableAdministrator.
  int image = IMAGE_NOT_INSTALLABLE;
  switch (answer) {
    case PluginProduct::NothingToInstall:
      added.texts[kAdministratorColumn] = notApplicable_;
      added.texts[kMandatoryColumn] = notApplicable_;
      break;
    case PluginProduct::NotInstallableAdministrator:
      added.texts[kAdministratorColumn] = yes_;
      added.texts[kMandatoryColumn] = mandatory;
      break;
    case PluginProduct::Installable:
      added.texts[kAdministratorColumn] = no_;
      added.texts[kMandatoryColumn] = mandatory;
      // Ticked in advance, as no administrator is needed; InstallableAsAdministrator starts
      // unticked and waits for a click.
      image = IMAGE_TICKED;
      break;
    case PluginProduct::InstallableAsAdministrator:
      added.texts[kAdministratorColumn] = yes_;
      added.texts[kMandatoryColumn] = mandatory;
      image = IMAGE_UNTICKED;
      break;
  }
  rows_.push_back(std::move(added));
  // Must follow push_back, because it indexes rows_ with the new row's number.
  SetSubItemImage(row, kInstallColumn, image);
  return row;
}

int PluginTreeListCtrl::GetTickedRows(std::vector<int>& rows) const {
  rows.clear();
  for (int row = 0; row < GetItemCount(); ++row)
    if (GetSubItemImageValue(row, kInstallColumn) == IMAGE_TICKED + 1) rows.push_back(row);
  return static_cast<int>(rows.size());
}

void PluginTreeListCtrl::GetTickedProducts(std::vector<PluginProduct*>& products) const {
  products.clear();
  std::vector<int> rows;
  GetTickedRows(rows);
  for (int row : rows) products.push_back(rows_[row].data->GetProduct());
}

intptr_t PluginTreeListCtrl::OnClick(const ListHit& hit) {
  if (!hit.onItemLabel || hit.column != kInstallColumn || !ValidCell(hit.row, hit.column)) return 0;
  PluginProduct* product = rows_[hit.row].data->GetProduct();
  if (!product || !product->CanInstall()) return 0;
  const int value = GetSubItemImageValue(hit.row, kInstallColumn);
  // Ticked and unticked change places; a cell with another image stays as it is and sends no
  // message.
  if (value == IMAGE_UNTICKED + 1) {
    SetSubItemImage(hit.row, kInstallColumn, IMAGE_TICKED);
  } else if (value == IMAGE_TICKED + 1) {
    SetSubItemImage(hit.row, kInstallColumn, IMAGE_UNTICKED);
  } else {
    return 0;
  }
  // Sent after the image has changed, so a parent that calls GetTickedRows in response gets the
  // new choice.
  if (parent_) parent_->SendMessage(PluginListMessages::ItemSelectionChanged, 0, 0);
  return 0;
}

void PluginTreeListCtrl::OnMouseMove(const ListHit& hit) {
  // Leaving a cell drops its tooltip, also when the pointer moves off the rows, as this comes
  // before the validity check. Within one cell the tooltip is kept.
  if (hit.row != hoveredRow_ || hit.column != hoveredColumn_) {
    hoveredRow_ = hit.row;
    hoveredColumn_ = hit.column;
    tooltip_.reset();
  }
  if (!ValidCell(hit.row, hit.column)) return;
  const PluginProduct* product = rows_[hit.row].data->GetProduct();
  if (!product) return;

  std::string text;
  if (hit.column == kProductColumn) {
    text = product->GetProductDisplayDescription();
  } else if (hit.column == kInstallColumn) {
    const int value = GetSubItemImageValue(hit.row, hit.column);
    // Called for the reason it writes into `text`; the answer itself is not used.
    if (value == IMAGE_NOT_INSTALLABLE + 1 || value == IMAGE_GREYED_TICKED + 1) product->CanInstall(text);
  }
  // The text is shown as it is: a "%" in a description is no format.
  if (!text.empty()) tooltip_ = text;
}

// Holds no value until OnMouseMove finds a text for the cell under the pointer.
std::optional<std::string> PluginTreeListCtrl::CurrentTooltip() const { return tooltip_; }
