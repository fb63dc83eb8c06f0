// The page's folder object ("FolderListItem"): reads the path of the page's
// own folder in the host's folder tree, adds and removes sub-items under it
// (each showing the same page) and gives the folder or a sub-item its own
// icons. Results go to the page as TRUE or FALSE, the reason through the
// host's error code; with no folder tree at hand every member but PageName
// answers FALSE and leaves the error code alone.
//
// Sub-item names come from the page's script: they are trimmed, at most 30
// characters, and never hold a path separator, a control character or name
// "." or "..", since they become part of the folder's path.
//
// Shares the adaptor with its factory; the page is the host's. Keeps the
// icons it set last. Single-threaded.
#pragma once

#include <memory>
#include <string>

#include "addons/extapi/ExtapiInterfaces.h"
#include "addons/extapi/ExtapiModule.h"
#include "addons/extapi/ExtendedAdaptor.h"
#include "addons/extapi/IconImage.h"

class CFolderTreeCtrl;
class FolderTreeItem;
class MainFolderPage;

namespace extapi {

// The size of one icon and its two masks, as a script passes them.
struct IconBits {
  int32_t width;
  int32_t height;
  uint8_t planes;
  uint8_t bitsPerPixel;
  const Platform::Variant* andBits;
  const Platform::Variant* xorBits;
};

class EXTAPI_EXPORT CFolderListItem : public IFolderListItem, public Platform::ISupportErrorInfo {
 public:
  // Characters a sub-item name may have.
  static constexpr size_t kLongestSubItemName = 30;

  // A new object with one reference.
  static CFolderListItem* Create();
  void SetAdaptor(std::shared_ptr<ExtendedAdaptor> adaptor) { adaptor_ = std::move(adaptor); }
  void SetBrowserPage(BrowserPage* page) { page_ = page; }

  HRESULT QueryInterface(Platform::REFIID iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  HRESULT GetIDsOfNames(const std::string& name, DISPID* id) override;
  HRESULT Invoke(DISPID id, Platform::REFIID reserved, uint32_t lcid, uint16_t flags,
                 std::vector<Platform::Variant>& args, Platform::Variant* result) override;

  HRESULT get_PageName(std::string* pVal) override;
  HRESULT AddSubItem(const std::string& subItemName, VARIANT_BOOL* pResult) override;
  HRESULT RemoveSubItem(const std::string& subItemName, VARIANT_BOOL* pResult) override;
  HRESULT UpdateIcons(const std::string& subItemName, int32_t nSmallWidth, int32_t nSmallHeight,
                      uint8_t cSmallPlanes, uint8_t cSmallBitsPixel, const Platform::Variant* SmallANDBits,
                      const Platform::Variant* SmallXORBits, int32_t nLargeWidth, int32_t nLargeHeight,
                      uint8_t cLargePlanes, uint8_t cLargeBitsPixel, const Platform::Variant* LargeANDBits,
                      const Platform::Variant* LargeXORBits, VARIANT_BOOL* pResult) override;
  HRESULT UpdateIcons(const std::string& subItemName, const IconBits& small, const IconBits& large,
                      VARIANT_BOOL* pResult);

  HRESULT InterfaceSupportsErrorInfo(Platform::REFIID iid) override;

 private:
  CFolderListItem();
  ~CFolderListItem() override = default;

  struct PageFolder {
    MainFolderPage* page = nullptr;
    CFolderTreeCtrl* tree = nullptr;
    FolderTreeItem* folder = nullptr;  // the item that shows this object's page
  };
  PageFolder FindPageFolder();
  // Records the error code; the result is TRUE when it is 0.
  HRESULT Answer(VARIANT_BOOL* pResult, int errorCode);

  Platform::ModuleLock moduleLock_;  // first made, last gone
  Platform::ReferenceCount<uint32_t> references_;
  std::shared_ptr<ExtendedAdaptor> adaptor_;
  BrowserPage* page_ = nullptr;
  std::unique_ptr<IconImage> smallIcon_;
  std::unique_ptr<IconImage> largeIcon_;
};

}  // namespace extapi
