// The plug-in list as a model: rows and their first tick state by the
// product's install answer, clicks on the tick boxes, tooltips, the columns
// measured by the host and the painting of a row.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "installer/PluginTreeListCtrl.h"
#include "installer/tests/FakePluginProduct.h"
#include "platform/UiHost.h"
#include "platform/testing/FakeUiHost.h"

namespace {

using TestSupport::FakePluginProduct;

constexpr int kInstall = PluginTreeListCtrl::kInstallColumn;

// The list's parent: counts the selection messages.
class CountingParent : public PluginTreeListParent {
 public:
  // The message number is kept and the two parameters are dropped, so the tests can check how many
  // notifications arrived and in which order, but not what they carried.
  intptr_t SendMessage(unsigned message, uintptr_t, intptr_t) override {
    messages.push_back(message);
    return 1;
  }
  std::vector<unsigned> messages;
};

// SetUp hands the address of parent to list. Members are destroyed in reverse order of
// declaration, so the list goes first and its parent outlives it; keep parent above list.
class PluginTreeList : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, so no test runs on a list that could not be created
  // or has no images. InitStateImageList comes after Create, as in the columns test.
  void SetUp() override {
    ASSERT_NE(list.Create(0x56000409, {0, 0, 800, 300}, &parent, 6301), 0);
    ASSERT_TRUE(list.InitStateImageList());
  }
  // The third field matters to a click: the same row and column with false is ignored in the
  // toggle test.
  ListHit Box(int row) const { return {row, kInstall, true}; }

  CountingParent parent;
  PluginTreeListCtrl list;
};

// The install answer decides the box: 8 where installing is refused, 11 ticked, 9 unticked. The
// mandatory flag has no say in it, as the two Installable rows differ in the flag and both start
// at 11. The flag decides the Mandatory text, except that NothingToInstall shows N/A although the
// flag is true.
TEST_F(PluginTreeList, RowsShowTheProductAndStartTickedByTheInstallAnswer) {
  const struct {
    PluginProduct::ProductInstallQueryResult answer;
    bool mandatory;
    const char* mandatoryText;
    const char* administratorText;
    int boxValue;  // image + 1
  } cases[] = {
      {PluginProduct::NothingToInstall, true, "N/A", "N/A", 8},
      {PluginProduct::NotInstallableAdministrator, true, "Yes", "Yes", 8},
      {PluginProduct::Installable, false, "No", "No", 11},
      {PluginProduct::Installable, true, "Yes", "No", 11},
      {PluginProduct::InstallableAsAdministrator, false, "No", "Yes", 9},
  };
  // Rows are given raw pointers, so each product has its own allocation: when the vector grows,
  // the unique_ptrs move and the products stay where they are.
  std::vector<std::unique_ptr<FakePluginProduct>> products;
  for (const auto& c : cases) {
    // The name is built before push_back enlarges the vector, so the first product is "Product 0"
    // and the number equals the row that AddProductRow returns.
    products.push_back(std::make_unique<FakePluginProduct>("Product " + std::to_string(products.size()), c.answer));
    products.back()->mandatory = c.mandatory;
    const int row = list.AddProductRow(products.back().get());
    SCOPED_TRACE(row);
    EXPECT_EQ(row, static_cast<int>(products.size()) - 1);
    EXPECT_EQ(list.GetItemText(row, 1), "Product " + std::to_string(row));
    EXPECT_EQ(list.GetItemText(row, 2), "1.0");
    EXPECT_EQ(list.GetItemText(row, 3), "2.0");
    EXPECT_EQ(list.GetItemText(row, 4), c.mandatoryText);
    EXPECT_EQ(list.GetItemText(row, 5), c.administratorText);
    EXPECT_EQ(list.GetItemText(row, kInstall), "");
    EXPECT_EQ(list.GetSubItemImageValue(row, kInstall), c.boxValue);
    EXPECT_EQ(list.DetermineItemIconIndex(row), PluginTreeListCtrl::IMAGE_PRODUCT_ROW);
  }
  // -1 means no image, both for a column that has none and for a row that does not exist.
  EXPECT_EQ(list.GetSubItemImageValue(0, 1), -1);
  EXPECT_EQ(list.GetSubItemImageValue(99, kInstall), -1);

  // The 42 shows that GetTickedRows replaces the content instead of appending to it. Rows 2 and 3
  // are the Installable ones; row 4 can be installed as administrator but starts unticked.
  std::vector<int> rows = {42};
  EXPECT_EQ(list.GetTickedRows(rows), 2);
  EXPECT_EQ(rows, (std::vector<int>{2, 3}));
  std::vector<PluginProduct*> ticked;
  list.GetTickedProducts(ticked);
  EXPECT_EQ(ticked, (std::vector<PluginProduct*>{products[2].get(), products[3].get()}));
}

TEST_F(PluginTreeList, OnlyTheBoxOfAnInstallableProductToggles) {
  FakePluginProduct nothing("Nothing", PluginProduct::NothingToInstall);
  FakePluginProduct notAdministrator("Locked", PluginProduct::NotInstallableAdministrator);
  FakePluginProduct installable("Viewer", PluginProduct::InstallableAsAdministrator);
  list.AddProductRow(&nothing);
  list.AddProductRow(&notAdministrator);
  const int row = list.AddProductRow(&installable);

  // Greyed boxes, other columns, a click beside the label, no row.
  const ListHit ignored[] = {Box(0), Box(1), {row, 1, true}, {row, kInstall, false}, {-1, kInstall, true},
                             {7, kInstall, true}};
  // Two of these hits name the installable row. If both toggled it, the box would go 9, 11, 9 and
  // look untouched, which is why the empty message list is checked as well.
  for (const ListHit& hit : ignored) EXPECT_EQ(list.OnClick(hit), 0);
  EXPECT_EQ(list.GetSubItemImageValue(0, kInstall), 8);
  EXPECT_EQ(list.GetSubItemImageValue(1, kInstall), 8);
  EXPECT_EQ(list.GetSubItemImageValue(row, kInstall), 9);
  EXPECT_TRUE(parent.messages.empty());

  list.OnClick(Box(row));
  EXPECT_EQ(list.GetSubItemImageValue(row, kInstall), 11);
  list.OnClick(Box(row));
  EXPECT_EQ(list.GetSubItemImageValue(row, kInstall), 9);
  // One message for each real change: two clicks give two entries.
  EXPECT_EQ(parent.messages,
            (std::vector<unsigned>{PluginListMessages::ItemSelectionChanged, PluginListMessages::ItemSelectionChanged}));
}

TEST_F(PluginTreeList, TooltipsShowTheDescriptionAndTheReasonAsTheyAre) {
  FakePluginProduct sameVersion("Same", PluginProduct::NothingToInstall);
  sameVersion.reason = "There is no product update available.";
  FakePluginProduct percent("Percent");
  // If this text were used as a printf format, %s and %d would ask for arguments nobody passes, so
  // it has to travel as plain data.
  percent.description = "Loads 100% of %s series %d%n";
  list.AddProductRow(&sameVersion);
  list.AddProductRow(&percent);

  list.OnMouseMove(Box(0));
  EXPECT_EQ(list.CurrentTooltip(), std::optional<std::string>("There is no product update available."));
  list.OnMouseMove({1, 1, true});
  EXPECT_EQ(list.CurrentTooltip(), std::optional<std::string>("Loads 100% of %s series %d%n"));
  // An installable box, another column, outside any row: no tooltip.
  const ListHit silent[] = {Box(1), {0, 3, true}, {-1, -1, false}};
  // The first of these moves follows a visible tooltip, so it has to clear the old text and not
  // merely avoid setting a new one.
  for (const ListHit& hit : silent) {
    list.OnMouseMove(hit);
    EXPECT_FALSE(list.CurrentTooltip().has_value());
  }
}

// Widths from a host that measures 7 pixels a byte.
class MeasuringHost : public TestSupport::FakeUiHost {
 public:
  int TextExtent(const std::string& text) override { return 7 * static_cast<int>(text.size()); }
};

TEST(PluginTreeListColumns, AreMeasuredByTheHostAndFillTheRectangle) {
  // The host is passed to nobody: being alive while Create runs is enough for the list to measure
  // with it. Declared first, it also outlives the list.
  MeasuringHost host;
  CountingParent parent;
  PluginTreeListCtrl list;
  // Without a parent Create returns 0, and the same object can still be created afterwards.
  EXPECT_EQ(list.Create(0, {0, 0, 700, 200}, nullptr, 6301), 0);
  // The left edge of 10 tells the width from the right edge: 710 - 10 leaves 700 pixels to fill.
  ASSERT_NE(list.Create(0x56000409, {10, 0, 710, 200}, &parent, 6301), 0);

  const std::vector<ListColumn>& columns = list.GetColumns();
  ASSERT_EQ(columns.size(), 7u);
  // Product takes what the others leave. The five measured headers have 15 + 17 + 9 + 13 + 7 = 61
  // bytes, so 427 pixels, and with the fixed 20 that leaves 700 - 427 - 20 = 253. Lengthening
  // another header narrows Product.
  const struct {
    const char* header;
    int width;
    const char* tooltip;
  } expected[] = {
      {"", 20, ""},
      {"Product", 700 - 7 * (15 + 17 + 9 + 13 + 7) - 20, "Name of the product"},
      {"Current version", 7 * 15, "The installed version of the product"},
      {"Available version", 7 * 17, "The version of the product available for installation"},
      {"Mandatory", 7 * 9, "Mandatoriness of installing the available version"},
      {"Administrator", 7 * 13, "Administrator privileges required to install product"},
      {"Install", 7 * 7, "Select the products to install."},
  };
  for (size_t i = 0; i < columns.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(columns[i].header, expected[i].header);
    EXPECT_EQ(columns[i].width, expected[i].width);
    EXPECT_EQ(columns[i].tooltip, expected[i].tooltip);
  }
  EXPECT_EQ(list.GetSortColumn(), 1);

  ASSERT_TRUE(list.InitStateImageList());
  // The ids skip 6101, so an id cannot be computed by adding an index to 6100.
  EXPECT_EQ(list.GetImageList(), (std::vector<int>{-1, -1, -1, -1, -1, -1, 6100, 6102, 6103, 6104, 6105}));
}

// Selection wins over red, and red needs both the column, 4 or 5, and the text "Yes".
TEST(PluginCellTextColour, YesIsRedInTheMandatoryAndAdministratorColumns) {
  const struct {
    int column;
    const char* text;
    bool selected;
    CellTextColour colour;
  } cases[] = {
      {4, "Yes", false, CellTextColour::Red},        {5, "Yes", false, CellTextColour::Red},
      {4, "No", false, CellTextColour::Normal},      {5, "N/A", false, CellTextColour::Normal},
      {1, "Yes", false, CellTextColour::Normal},     {3, "Yes", false, CellTextColour::Normal},
      {4, "Yes", true, CellTextColour::Highlighted}, {1, "Viewer", true, CellTextColour::Highlighted},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PluginCellTextColour(c.column, c.text, c.selected), c.colour) << c.column << " " << c.text;
}

TEST_F(PluginTreeList, ARowPaintsItsTextsAndTheBox) {
  FakePluginProduct product("Long", PluginProduct::InstallableAsAdministrator);
  product.mandatory = true;
  // Longer than a cell may show: the painted text is cut to 255 bytes.
  product.current = std::string(300, 'v');
  list.AddProductRow(&product);

  const RowPaint idle = list.GetItemData(0)->Draw(0, false);
  EXPECT_EQ(idle.fill, RowFill::ParentBackground);
  EXPECT_EQ(idle.glyph, PluginTreeListCtrl::IMAGE_PRODUCT_ROW);
  // Six cells for seven columns: cell i belongs to column i + 1, so cells[3] is Mandatory (4) and
  // cells[5] is Install (6).
  ASSERT_EQ(idle.cells.size(), 6u);
  EXPECT_EQ(idle.cells[1].text, std::string(255, 'v'));
  EXPECT_EQ(idle.cells[3].text, "Yes");
  EXPECT_EQ(idle.cells[3].colour, CellTextColour::Red);
  EXPECT_EQ(idle.cells[4].colour, CellTextColour::Red);
  EXPECT_EQ(idle.cells[5].text, "");
  EXPECT_EQ(idle.cells[5].image, PluginTreeListCtrl::IMAGE_UNTICKED);

  const RowPaint selected = list.GetItemData(0)->Draw(0, true);
  EXPECT_EQ(selected.fill, RowFill::Highlight);
  EXPECT_EQ(selected.cells[3].colour, CellTextColour::Highlighted);
}

TEST(PluginListMessages, AreRegisteredByNameForTheWholeProcess) {
  // Registering the same name again yields the same number, which lets separate modules agree on a
  // message by its name.
  EXPECT_EQ(PluginListMessages::ItemSelectionChanged,
            Platform::RegisterUiMessage("item_selection_changed{39541511-7388-4E37-8d97-fedb93f3a5c2}"));
  const unsigned all[] = {PluginListMessages::ItemSelectionChanged, PluginListMessages::ParentCollapsed,
                          PluginListMessages::ParentDoubleClick,    PluginListMessages::ChildDoubleClick,
                          PluginListMessages::LeftButtonDown,       PluginListMessages::LeftButtonUp,
                          PluginListMessages::PostMessage};
  // Windows hands out registered messages from 0xC000 upwards; a lower number could collide with
  // system or control messages.
  for (unsigned message : all) EXPECT_GE(message, 0xC000u);
  EXPECT_EQ(std::set<unsigned>(std::begin(all), std::end(all)).size(), 7u);
}

}  // namespace
