// Folder list items against a fake of the host's folder page: the page's
// folder and its sub-items, their names, and icons built from the page's
// bit masks.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addons/extapi/CFolderListItem.h"
#include "addons/extapi/ExtendedFactory.h"
#include "addons/extapi/FolderTree.h"
#include "addons/extapi/tests/FakeHost.h"

// Kept at global scope because the overrides in FakeFolderPage take and return this very type. A
// class of the same name inside the unnamed namespace would be a different type and the overrides
// would not match.
class FolderTreeItem {
 public:
  std::string name;
  BrowserPage* page = nullptr;
  // Not owned. It points at another entry of FakeFolderPage::items and is null for the page's own
  // folder.
  FolderTreeItem* parent = nullptr;
  std::unique_ptr<FolderAttrib> data;
  int image = 0;
  std::optional<IconImage> icon;  // a copy, as the tree keeps its own
};

namespace {

using namespace Platform;

// One folder tree with the page's folder "Web" under "Root", and the
// outlook bar beside it.
class FakeFolderPage : public MainFolderPage, public CFolderTreeCtrl, public CGfxOutBarCtrl {
 public:
  // Web must be the first entry: Child and several tests reach it through items.front(). Its
  // parent stays null even though its path begins with Root, because Root has no item of its own
  // here. The inherited value 7 is a marker that SubItemNames looks for in added sub-items.
  explicit FakeFolderPage(BrowserPage* page) {
    FolderTreeItem& web = Add("Web", nullptr);
    web.page = page;
    web.data = std::make_unique<FolderAttrib>();
    web.data->path = "Root\\Web";
    web.data->inheritedValue = 7;
  }

  // One object plays the page, the tree and the outlook bar, so a test can look at the effect on
  // the three in one place.
  CFolderTreeCtrl& GetFolderTree() override { return *this; }
  CGfxOutBarCtrl& GetOutBar() override { return *this; }
  FolderTreeItem* AddPageUnderItem(BrowserPage* page, FolderTreeItem* parent, const std::string& name, int image,
                                   int selectedImage, std::unique_ptr<FolderAttrib> attrib) override {
    // Checked here because the item keeps no selected image. The normal image is stored and
    // compared by the test instead.
    EXPECT_EQ(selectedImage, 5);
    FolderTreeItem& item = Add(name, parent);
    item.page = page;
    item.image = image;
    // The item takes over the attributes, so they live until DeleteItem erases it.
    item.data = std::move(attrib);
    return &item;
  }

  FolderTreeItem* FindFolderByPage(BrowserPage* page) override {
    for (auto& item : items) {
      // Sub-items carry the same page pointer as their folder, so the null parent is what tells
      // the page's own folder from them.
      if (item->page == page && item->parent == nullptr) return item.get();
    }
    return nullptr;
  }
  // Compares byte for byte and trims nothing, so a lookup for " Reports" finds Reports only if the
  // code under test has trimmed the name first.
  FolderTreeItem* FindFolderByName(FolderTreeItem* parent, const std::string& name) override {
    for (auto& item : items) {
      if (item->parent == parent && item->name == name) return item.get();
    }
    return nullptr;
  }
  std::string GetSelectedItemFolderPath(FolderTreeItem* item) override { return item->data->path; }
  FolderAttrib* GetItemData(FolderTreeItem* item) override { return item->data.get(); }
  // Erasing destroys the item together with its attributes and icon, so pointers to it are invalid
  // afterwards. An item that is not in the list changes nothing and gives false.
  bool DeleteItem(FolderTreeItem* item) override {
    for (auto it = items.begin(); it != items.end(); ++it) {
      if (it->get() == item) {
        items.erase(it);
        return true;
      }
    }
    return false;
  }
  bool UpdateItemIcon(FolderTreeItem* item, const IconImage& icon) override {
    // With the switch off, the call reports failure and leaves the item's earlier icon in place.
    if (!treeIconsWork) return false;
    item->icon = icon;
    return true;
  }
  int UpdateIcons(FolderAttrib*, const IconImage& small, const IconImage& large) override {
    barIcons.push_back({small.width, large.width});
    // The index returned is the number of calls so far, hence 1 for the first icon pair and 2 for
    // the second. The tests expect to find it again in outBarIconIndex.
    return static_cast<int>(barIcons.size());
  }

  FolderTreeItem* Child(const std::string& name) { return FindFolderByName(items.front().get(), name); }

  // Held by pointer so that item addresses survive growth of the vector. Parent links and the
  // pointers handed out by AddPageUnderItem and the Find methods depend on that.
  std::vector<std::unique_ptr<FolderTreeItem>> items;
  // One entry for each UpdateIcons call, holding the small width and then the large width, for
  // example {16, 32}.
  std::vector<std::vector<int32_t>> barIcons;
  bool treeIconsWork = true;

 private:
  FolderTreeItem& Add(const std::string& name, FolderTreeItem* parent) {
    items.push_back(std::make_unique<FolderTreeItem>());
    items.back()->name = name;
    items.back()->parent = parent;
    return *items.back();
  }
};

struct NoPage : BrowserPage {
  bool AddScriptObject(IDispatch*, const std::string&, const GUID&, const GUID&, int, int) override { return true; }
};

// Builds the array from 32-bit integer elements, one for each mask byte, as BuildIconImage expects
// only the low byte of an element to count.
Variant Bytes(size_t count, int32_t value = 0xA5) { return Variant(VariantArray(count, Variant(value))); }

class FolderListItemTest : public testing::Test {
 protected:
  void SetUp() override {
    adaptor->folderTree = true;
    adaptor->folderPage = &folders;
    IDispatch* made = nullptr;
    ASSERT_EQ(extapi::CreateFactory(adaptor, &page, &made), S_OK);
    // CreateFactory hands over a reference, and Attach adopts it without adding another.
    auto factory = ComPtr<IDispatch>::Attach(made);
    IDispatch* object = nullptr;
    ASSERT_EQ(static_cast<extapi::IExtendedFactory*>(factory.get())->CreateInstance("FolderListItem", "", &object),
              S_OK);
    ASSERT_NE(object, nullptr);
    // QueryInterface adds a second reference to the object. The one from CreateInstance is
    // released here, and the one from QueryInterface passes to the member, which leaves exactly
    // one to drop at the end of the test.
    void* raw = nullptr;
    ASSERT_EQ(object->QueryInterface(extapi::IID_IFolderListItem, &raw), S_OK);
    object->Release();
    item = ComPtr<extapi::IFolderListItem>::Attach(static_cast<extapi::IFolderListItem*>(raw));
  }

  bool Add(const std::string& name) {
    // Starts as true so that a method that returns S_OK without writing its result is noticed
    // wherever false is expected. A rejected name is reported through this value and the adaptor's
    // error code, not through the HRESULT.
    VARIANT_BOOL result = VARIANT_TRUE;
    EXPECT_EQ(item->AddSubItem(name, &result), S_OK);
    return result == VARIANT_TRUE;
  }
  bool Remove(const std::string& name) {
    VARIANT_BOOL result = VARIANT_TRUE;
    EXPECT_EQ(item->RemoveSubItem(name, &result), S_OK);
    return result == VARIANT_TRUE;
  }
  // A 16 × 16 small icon at 32 bits and a large one of the given size.
  bool Icons(const std::string& name, int32_t side = 32, uint8_t bits = 8) {
    // An AND mask has one bit for each pixel, 16 × 16 / 8 = 32 bytes. The XOR mask at 32 bits has
    // 16 × 16 × 32 / 8 = 1024.
    const Variant smallAnd = Bytes(32), smallXor = Bytes(1024);
    // With the default side of 32 and 8 bits this gives 128 AND and 1024 XOR elements. The size_t
    // cast comes first so that the multiplication is done in that type.
    const Variant largeAnd = Bytes(static_cast<size_t>(side) * side / 8);
    const Variant largeXor = Bytes(static_cast<size_t>(side) * side * bits / 8);
    VARIANT_BOOL result = VARIANT_TRUE;
    EXPECT_EQ(item->UpdateIcons(name, 16, 16, 1, 32, &smallAnd, &smallXor, side, side, 1, bits, &largeAnd, &largeXor,
                                &result),
              S_OK);
    return result == VARIANT_TRUE;
  }

  // The order of these members matters. The folder page takes the address of the page, and
  // destruction runs backwards, so the item is released while adaptor, folders and page still
  // exist.
  NoPage page;
  FakeFolderPage folders{&page};
  std::shared_ptr<FakeAdaptor> adaptor = std::make_shared<FakeAdaptor>();
  ComPtr<extapi::IFolderListItem> item;
};

// Surrounding blanks are removed before a name is judged, and the limit of 30 counts letters, not
// bytes. A name that is empty after trimming, is one or two dots, or contains a slash, backslash
// or control character gives 17.
TEST_F(FolderListItemTest, SubItemNames) {
  struct Case {
    const char* what;
    std::string name;
    bool added;
    int errorCode;
    std::string stored;
  } cases[] = {
      {"ThirtyWithBlanksAround", "  " + std::string(30, 'a') + "\t ", true, 0, std::string(30, 'a')},
      {"ThirtyOne", std::string(31, 'b'), false, 17, ""},
      {"ThirtyLettersOfTwoBytes", std::string(60, '\0'), true, 0, ""},  // filled below
      {"BlanksOnly", "   ", false, 17, ""},
      {"Backslash", "a\\b", false, 17, ""},
      {"Slash", "a/b", false, 17, ""},
      {"ControlCharacter", "a\nb", false, 17, ""},
      {"Dot", ".", false, 17, ""},
      {"DotDot", " .. ", false, 17, ""},
      {"DotsInside", "v1..2", true, 0, "v1..2"},
  };
  std::string umlauts;
  // Thirty letters of two bytes make 60 bytes, which must still pass the limit of 30.
  for (int i = 0; i < 30; ++i) umlauts += "\xC3\xBC";
  cases[2].name = cases[2].stored = umlauts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 42 is a value neither outcome produces, so the check below proves that success writes 0 and
    // rejection writes 17.
    adaptor->errorCode = 42;
    EXPECT_EQ(Add(c.name), c.added);
    EXPECT_EQ(adaptor->errorCode, c.errorCode);
    if (!c.added) continue;
    FolderTreeItem* child = folders.Child(c.stored);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->page, &page);
    EXPECT_EQ(child->image, 4);
    // The path is the folder's own path, a backslash and the trimmed name, and the inherited value
    // 7 comes from the folder's attributes.
    EXPECT_EQ(child->data->path, "Root\\Web\\" + c.stored);
    EXPECT_EQ(child->data->itemType, 26);
    EXPECT_EQ(child->data->inheritedValue, 7);
  }
}

TEST_F(FolderListItemTest, DuplicatesAndRemoval) {
  EXPECT_TRUE(Add("Reports"));
  adaptor->errorCode = 0;
  // The blank is trimmed before the comparison, so this collides with the existing Reports. A
  // collision gives 133, an absent name 125 and an unusable name 17, in adding and removing alike
  // where they apply.
  EXPECT_FALSE(Add(" Reports"));
  EXPECT_EQ(adaptor->errorCode, 133);
  EXPECT_FALSE(Remove("Missing"));
  EXPECT_EQ(adaptor->errorCode, 125);
  EXPECT_FALSE(Remove(" "));
  EXPECT_EQ(adaptor->errorCode, 17);
  EXPECT_TRUE(Remove("Reports "));
  EXPECT_EQ(adaptor->errorCode, 0);
  EXPECT_EQ(folders.Child("Reports"), nullptr);
  EXPECT_TRUE(Add("Reports"));  // the name is free again
}

TEST_F(FolderListItemTest, PageNameAndAPageWithoutFolder) {
  std::string path;
  EXPECT_EQ(item->get_PageName(&path), S_OK);
  EXPECT_EQ(path, "Root\\Web");
  folders.items.front()->page = nullptr;  // the page is no longer in the tree
  adaptor->errorCode = 42;
  EXPECT_EQ(item->get_PageName(&path), S_OK);
  EXPECT_EQ(path, "");
  // Reading the name of a page without a folder gives an empty path and leaves the error code
  // alone, whereas the changing calls below set 125.
  EXPECT_EQ(adaptor->errorCode, 42);
  EXPECT_FALSE(Add("A"));
  EXPECT_EQ(adaptor->errorCode, 125);
  EXPECT_FALSE(Icons(""));
  EXPECT_EQ(adaptor->errorCode, 125);
}

TEST_F(FolderListItemTest, WithoutFolderTreeNothingChanges) {
  // Runs once with a folder page and once with none, to show that the folderTree flag alone
  // decides. The calls then fail quietly: the 42 stays and the tree still holds just Web.
  for (MainFolderPage* folderPage : {static_cast<MainFolderPage*>(&folders), static_cast<MainFolderPage*>(nullptr)}) {
    adaptor->folderTree = false;
    adaptor->folderPage = folderPage;
    adaptor->errorCode = 42;
    EXPECT_FALSE(Add("A"));
    EXPECT_FALSE(Remove("A"));
    EXPECT_FALSE(Icons(""));
    EXPECT_EQ(adaptor->errorCode, 42);
    EXPECT_EQ(folders.items.size(), 1u);
  }
  // A tree said to be there, but no folder page: the page's folder is not found.
  adaptor->folderTree = true;
  EXPECT_FALSE(Add("A"));
  EXPECT_EQ(adaptor->errorCode, 125);
  // The preset text shows that the getter clears its output instead of leaving it untouched.
  std::string path = "unset";
  EXPECT_EQ(item->get_PageName(&path), S_OK);
  EXPECT_EQ(path, "");
}

TEST_F(FolderListItemTest, IconsOfTheFolderAndOfASubItem) {
  EXPECT_TRUE(Icons(""));
  EXPECT_EQ(adaptor->errorCode, 0);
  FolderTreeItem& web = *folders.items.front();
  ASSERT_TRUE(web.icon.has_value());
  EXPECT_EQ(web.icon->width, 16);
  EXPECT_EQ(web.icon->xorMask.size(), 1024u);
  // The index comes from the return value of the fake bar's UpdateIcons, 1 for its first call. The
  // tree receives only the small icon, while the bar receives both sizes.
  EXPECT_EQ(web.data->outBarIconIndex, 1);
  EXPECT_EQ(folders.barIcons.back(), (std::vector<int32_t>{16, 32}));

  // An unknown sub-item is turned down before the bar is reached. That is visible below, where the
  // next successful call gets index 2 and not 3.
  EXPECT_FALSE(Icons("Sub"));
  EXPECT_EQ(adaptor->errorCode, 125);
  ASSERT_TRUE(Add("Sub"));
  // A 48 × 48 icon at 4 bits needs 288 AND and 1152 XOR elements, and the name is trimmed here
  // too.
  EXPECT_TRUE(Icons(" Sub ", 48, 4));
  EXPECT_EQ(folders.Child("Sub")->data->outBarIconIndex, 2);
  EXPECT_EQ(folders.barIcons.back(), (std::vector<int32_t>{16, 48}));

  // A tree that does not take the icon makes the whole call fail with 1000.
  folders.treeIconsWork = false;
  EXPECT_FALSE(Icons(""));
  EXPECT_EQ(adaptor->errorCode, 1000);
}

TEST(IconImage, SizesAndMasks) {
  // The counts must be exactly W × H / 8 and W × H × bits / 8. Several rejected cases have
  // matching counts, so that only one other rule can stop them: 264 × 8 at 1 bit needs 264
  // elements and fails on the side limit of 256, -16 × -16 multiplies to a positive 256 and fails
  // on the sign, and 12 × 12 gives 18 and 144 but a row of 12 bits is no whole number of bytes.
  struct Case {
    const char* what;
    int32_t width, height;
    uint8_t bits;
    size_t andCount, xorCount;
    bool built;
  } cases[] = {
      {"Small32Bit", 16, 16, 32, 32, 1024, true},
      {"OneAndTooMany", 16, 16, 32, 33, 1024, false},
      {"OneXorTooFew", 16, 16, 32, 32, 1023, false},
      {"Monochrome", 8, 1, 1, 1, 1, true},
      {"Largest", 256, 256, 32, 8192, 262144, true},
      {"TooWide", 264, 8, 1, 264, 264, false},
      {"ZeroWidth", 0, 16, 8, 0, 0, false},
      {"NegativeSides", -16, -16, 8, 32, 256, false},
      // W × H would wrap to 0 in 32 bits: refused before any size is used.
      {"Wrapping", 65536, 65536, 8, 0, 0, false},
      {"OddBitsPerPixel", 16, 16, 2, 32, 64, false},
      {"RowsNotWholeBytes", 12, 12, 8, 18, 144, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both 0x1FF and -1 have the low byte 0xFF, so values outside 0 to 255 are cut down, not
    // rejected.
    const Variant andBits = Bytes(c.andCount, 0x1FF), xorBits = Bytes(c.xorCount, -1);
    const std::optional<IconImage> icon =
        extapi::BuildIconImage(c.width, c.height, 1, c.bits, &andBits, &xorBits);
    ASSERT_EQ(icon.has_value(), c.built);
    if (!c.built) continue;
    EXPECT_EQ(icon->andMask, std::vector<uint8_t>(c.andCount, 0xFF));  // each element's low byte
    EXPECT_EQ(icon->xorMask, std::vector<uint8_t>(c.xorCount, 0xFF));
  }
  // At 16 × 16 and 1 bit both masks need 32 elements, so the same array can serve as either one.
  // Each call below then has a single thing wrong with it.
  const Variant good = Bytes(32), text = Variant("not an array");
  VariantArray mixed(32, Variant(int32_t{1}));
  // One text element among 32 is enough for rejection, even though its text reads as a number.
  mixed[5] = Variant("1");
  const Variant withText(mixed);
  EXPECT_FALSE(extapi::BuildIconImage(16, 16, 1, 1, &text, &good).has_value());
  EXPECT_FALSE(extapi::BuildIconImage(16, 16, 1, 1, &good, &withText).has_value());
  EXPECT_FALSE(extapi::BuildIconImage(16, 16, 1, 1, nullptr, &good).has_value());
}

TEST_F(FolderListItemTest, ScriptCallsByName) {
  DISPID id = 0;
  // The lower-case spelling has to find UpdateIcons, because scripts may write member names in any
  // case.
  ASSERT_EQ(item->GetIDsOfNames("updateicons", &id), S_OK);
  // Written order: name, the small icon's six values, the large icon's six.
  std::vector<Variant> written{Variant(""),          Variant(int32_t{16}), Variant(int32_t{16}), Variant(int32_t{1}),
                               Variant(int32_t{32}), Bytes(32),            Bytes(1024),          Variant(int32_t{16}),
                               Variant(int32_t{16}), Variant(int32_t{1}),  Variant(int32_t{32}), Bytes(33),
                               Bytes(1024)};
  // IDispatch takes arguments last to first, so the written order is reversed.
  std::vector<Variant> args(written.rbegin(), written.rend());
  Variant result;
  ASSERT_EQ(item->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, args, &result), S_OK);
  ASSERT_NE(result.Bool(), nullptr);
  EXPECT_EQ(result.Bool()->value, VARIANT_FALSE);
  EXPECT_EQ(adaptor->errorCode, 17);  // 33 AND elements for the large icon
  // Index 11 is the large icon's AND mask: the name is at 0, the small icon at 1 to 6 and the
  // large icon at 7 to 12. The arguments are a copy, so they have to be rebuilt after the change.
  written[11] = Bytes(32);
  args.assign(written.rbegin(), written.rend());
  ASSERT_EQ(item->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, args, &result), S_OK);
  EXPECT_EQ(result.Bool()->value, VARIANT_TRUE);
  // Index 4 is the small icon's bits per pixel. 300 does not fit the uint8_t parameter, so Invoke
  // itself fails, unlike the wrong mask count above, which returned S_OK with a false result.
  written[4] = Variant(int32_t{300});  // no byte
  args.assign(written.rbegin(), written.rend());
  EXPECT_EQ(item->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, args, &result), DISP_E_TYPEMISMATCH);

  ASSERT_EQ(item->GetIDsOfNames("AddSubItem", &id), S_OK);
  std::vector<Variant> name{Variant("Sub")};
  ASSERT_EQ(item->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, name, &result), S_OK);
  EXPECT_EQ(result.Bool()->value, VARIANT_TRUE);
  ASSERT_EQ(item->GetIDsOfNames("PageName", &id), S_OK);
  std::vector<Variant> none;
  ASSERT_EQ(item->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, none, &result), S_OK);
  EXPECT_EQ(*result.Text(), "Root\\Web");
}

}  // namespace
