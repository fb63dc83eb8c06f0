// The plug-in list of the application information page: one row per plug-in
// product with its name, installed version, available version, whether the
// update is mandatory, whether administrator rights are needed, and a tick
// box that chooses the product for installation.
//
// The list is held as a model; the viewer's list window draws it and feeds
// it the user's clicks and mouse moves as hit-test results. Columns:
//
//   0  the row glyph          3  "Available version"   6  the tick box
//   1  "Product"              4  "Mandatory"
//   2  "Current version"      5  "Administrator"
//
// Images of the state image list: the base list's six (0 to 5), then the
// library's icons as images 6 (row glyph), 7 (greyed empty box: cannot be
// installed), 8 (empty box), 9 (greyed ticked box) and 10 (ticked box).
// GetSubItemImageValue reports an image as its number plus one, -1 for none.
//
// A click on the box of an installable product toggles it between 8 and 10
// and sends ItemSelectionChanged to the parent window; every other click
// changes nothing. Tooltips: the description in column 1, the reason in a
// greyed box; their texts are shown as they are, never used as a format.
//
// The products are not owned and must outlive their rows. User-interface
// thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installer/InstallerExport.h"

class PluginProduct;
class PluginTreeListCtrl;

// The messages the library registers when it is loaded; any module that
// registers the same name gets the same number.
namespace PluginListMessages {
// Sent to the list's parent when a tick box changes (both parameters 0).
TAVIOINSTALLER_EXPORT extern const unsigned ItemSelectionChanged;
TAVIOINSTALLER_EXPORT extern const unsigned ParentCollapsed;
TAVIOINSTALLER_EXPORT extern const unsigned ParentDoubleClick;
TAVIOINSTALLER_EXPORT extern const unsigned ChildDoubleClick;
TAVIOINSTALLER_EXPORT extern const unsigned LeftButtonDown;
TAVIOINSTALLER_EXPORT extern const unsigned LeftButtonUp;
TAVIOINSTALLER_EXPORT extern const unsigned PostMessage;
}  // namespace PluginListMessages

struct ListRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool operator==(const ListRect& other) const {
    return left == other.left && top == other.top && right == other.right && bottom == other.bottom;
  }
};

// The window the list tells about its tick boxes.
class TAVIOINSTALLER_EXPORT PluginTreeListParent {
 public:
  virtual ~PluginTreeListParent();
  virtual intptr_t SendMessage(unsigned message, uintptr_t wParam, intptr_t lParam) = 0;
};

// Where a point of the list lies, as the list window's hit test finds it.
struct ListHit {
  int row = -1;
  int column = -1;
  bool onItemLabel = false;
};

// How a cell's text is drawn: the selected row's highlight text colour,
// the colour scheme's red, or the window text colour.
enum class CellTextColour { Normal, Red, Highlighted };
// The fill of a product row: the highlight colour when selected, else the
// colour scheme's parent-row background.
enum class RowFill { ParentBackground, Highlight };

// "Yes" in the Mandatory and Administrator columns is red; a selected row is
// all in the highlight text colour.
TAVIOINSTALLER_EXPORT CellTextColour PluginCellTextColour(int column, const std::string& text, bool selected);

// One cell of a row as the list window paints it: a text (single line,
// centred vertically, ellipsis when too long, inset by the text offset), or,
// for a cell without text, its image at the cell's top-left corner.
struct CellPaint {
  int column = 0;
  std::string text;
  CellTextColour colour = CellTextColour::Normal;
  int image = -1;  // image index, -1 none
};

struct RowPaint {
  RowFill fill = RowFill::ParentBackground;
  int glyph = -1;  // column 0: the row's image
  std::vector<CellPaint> cells;  // columns 1 onwards
};

// The item data of a product row: the product (not owned) and the list.
class TAVIOINSTALLER_EXPORT PluginTreeControlParentItemData {
 public:
  static constexpr int kProductRowKind = 1;

  PluginTreeControlParentItemData(PluginProduct* product, PluginTreeListCtrl* list)
      : product_(product), list_(list) {}

  int GetKind() const { return kProductRowKind; }
  PluginProduct* GetProduct() const { return product_; }
  // What the list window paints for the row.
  RowPaint Draw(int row, bool selected) const;

 private:
  PluginProduct* product_;
  PluginTreeListCtrl* list_;
};

struct ListColumn {
  std::string header;
  int width = 0;
  std::string tooltip;
};

class TAVIOINSTALLER_EXPORT PluginTreeListCtrl {
 public:
  static constexpr int kColumnCount = 7;
  static constexpr int kInstallColumn = 6;
  // Images appended after the base list's six, and the icon resources they
  // come from.
  enum Image {
    IMAGE_PRODUCT_ROW = 6,
    IMAGE_NOT_INSTALLABLE = 7,
    IMAGE_UNTICKED = 8,
    IMAGE_GREYED_TICKED = 9,
    IMAGE_TICKED = 10,
  };
  static constexpr int kBaseImageCount = 6;

  PluginTreeListCtrl();
  virtual ~PluginTreeListCtrl();
  PluginTreeListCtrl(const PluginTreeListCtrl&) = delete;
  PluginTreeListCtrl& operator=(const PluginTreeListCtrl&) = delete;

  // Creates the list in the rectangle with its seven columns, the header
  // texts measured by the host's user-interface layer; non-zero on success
  // (0 without a parent).
  virtual int Create(unsigned style, const ListRect& rect, PluginTreeListParent* parent, unsigned id);
  // The base list's six images, then the five icons as images 6 to 10.
  virtual bool InitStateImageList();
  // Image 6 for a product row, -1 otherwise.
  virtual int DetermineItemIconIndex(int row) const;
  virtual int GetSubItemImageValue(int row, int column) const;

  int AddProductRow(PluginProduct* product);
  // The rows whose box is ticked (image 10); the list is emptied first.
  int GetTickedRows(std::vector<int>& rows) const;
  void GetTickedProducts(std::vector<PluginProduct*>& products) const;

  // The list's own click notification; answers 0.
  intptr_t OnClick(const ListHit& hit);
  // Mouse moves: the tooltip of the hovered cell.
  void OnMouseMove(const ListHit& hit);
  // The text the own tooltip control shows, none when it is off.
  std::optional<std::string> CurrentTooltip() const;

  int GetItemCount() const { return static_cast<int>(rows_.size()); }
  std::string GetItemText(int row, int column) const;
  PluginTreeControlParentItemData* GetItemData(int row) const;
  const std::vector<ListColumn>& GetColumns() const { return columns_; }
  // The image list's icon resources by image (-1 for the base's own).
  const std::vector<int>& GetImageList() const { return images_; }
  int GetSortColumn() const { return sortColumn_; }
  unsigned GetStyle() const { return style_; }
  unsigned GetId() const { return id_; }
  void AddExtendedStyle(unsigned style) { extendedStyle_ |= style; }
  unsigned GetExtendedStyle() const { return extendedStyle_; }

  const ListRect& GetRect() const { return rect_; }
  void MoveWindow(const ListRect& rect) { rect_ = rect; }
  void EnableWindow(bool enable) { enabled_ = enable; }
  bool IsWindowEnabled() const { return enabled_; }

 private:
  struct Row {
    std::unique_ptr<PluginTreeControlParentItemData> data;
    std::string texts[kColumnCount];
    int images[kColumnCount] = {-1, -1, -1, -1, -1, -1, -1};
  };

  bool ValidCell(int row, int column) const;
  void SetSubItemImage(int row, int column, int image);

  std::vector<Row> rows_;
  std::vector<ListColumn> columns_;
  std::vector<int> images_;
  PluginTreeListParent* parent_ = nullptr;
  ListRect rect_;
  unsigned style_ = 0;
  unsigned extendedStyle_ = 0;
  unsigned id_ = 0;
  int sortColumn_ = -1;
  bool enabled_ = true;
  int hoveredRow_ = -1;
  int hoveredColumn_ = -1;
  std::optional<std::string> tooltip_;
  std::string yes_;
  std::string no_;
  std::string notApplicable_;
};
