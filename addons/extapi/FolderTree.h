// The host's folder page as the folder-list items use it: the folder tree,
// in which each browser page is an item, and the outlook bar, which shows a
// button per folder. The viewer implements them; ExtendedAdaptor's
// GetFolderPage hands out its page. Items are the tree's own, named by
// opaque pointers that stay valid while the item is in the tree.
#pragma once

#include <memory>
#include <string>

#include "addons/extapi/IconImage.h"

class BrowserPage;
class FolderTreeItem;

// What the tree keeps for each folder item.
struct FolderAttrib {
  // The folder's path, its names joined with "\".
  std::string path;
  // The kind of item: kPageSubItem for a page's own sub-item.
  int itemType = 0;
  // Taken over from the parent folder by a sub-item.
  int inheritedValue = 0;
  // What the outlook bar answered for the item's icons; -1 before.
  int outBarIconIndex = -1;

  static constexpr int kPageSubItem = 26;
};

class CFolderTreeCtrl {
 public:
  virtual ~CFolderTreeCtrl() = default;
  // The item that shows the page; null when none does.
  virtual FolderTreeItem* FindFolderByPage(BrowserPage* page) = 0;
  // The child of the item with that name (exact); null when none.
  virtual FolderTreeItem* FindFolderByName(FolderTreeItem* parent, const std::string& name) = 0;
  // The folder path of the item.
  virtual std::string GetSelectedItemFolderPath(FolderTreeItem* item) = 0;
  // The item's data; null when it has none.
  virtual FolderAttrib* GetItemData(FolderTreeItem* item) = 0;
  // Removes the item (and what is below it) from the tree.
  virtual bool DeleteItem(FolderTreeItem* item) = 0;
  // Shows the icon for the item; false when it could not.
  virtual bool UpdateItemIcon(FolderTreeItem* item, const IconImage& icon) = 0;
};

class CGfxOutBarCtrl {
 public:
  virtual ~CGfxOutBarCtrl() = default;
  // Gives the folder's button both icons; answers the index they got.
  virtual int UpdateIcons(FolderAttrib* folder, const IconImage& small, const IconImage& large) = 0;
};

class MainFolderPage {
 public:
  virtual ~MainFolderPage() = default;
  virtual CFolderTreeCtrl& GetFolderTree() = 0;
  virtual CGfxOutBarCtrl& GetOutBar() = 0;
  // Adds an item that shows the page under parent, with the tree's images
  // image and selectedImage; the tree keeps the attributes. Null when it
  // could not.
  virtual FolderTreeItem* AddPageUnderItem(BrowserPage* page, FolderTreeItem* parent, const std::string& name,
                                           int image, int selectedImage, std::unique_ptr<FolderAttrib> attrib) = 0;
};
