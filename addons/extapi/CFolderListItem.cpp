/*
 * Lets a page's script work on its own folder in the host's tree. Script calls arrive by dispatch
 * id in Invoke, which unpacks the arguments and hands them to the typed methods. The methods that
 * touch the tree look the folder up afresh through the adaptor, so no tree pointer outlives a
 * call, and those that change it report through one shared helper. The adaptor and the page must
 * be set beforehand: without an adaptor the methods return S_OK with an empty or FALSE result.
 */
#include "addons/extapi/CFolderListItem.h"

#include <new>

#include "addons/extapi/FolderTree.h"
#include "addons/extapi/Internals/ScriptCall.h"
#include "addons/extapi/Internals/Trimmed.h"

namespace extapi {

using namespace Platform;
using namespace ExtendedErrorCode;

namespace {

// The tree's images of a page's sub-item, closed and open.
constexpr int kSubItemImage = 4;
constexpr int kSubItemSelectedImage = 5;

// Characters of UTF-8 text: the bytes that start one.
size_t Characters(const std::string& text) {
  // Continuation bytes have the form 10xxxxxx and are skipped, so the two bytes C3 A9 count as one
  // character. Malformed text is not rejected here.
  size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// A name that can stand as one part of a folder path.
bool IsPathPartName(const std::string& name) {
  // Only the whole names are refused; "a..b" passes. An empty name passes too, so the caller has
  // to test for that itself.
  if (name == "." || name == "..") return false;
  // The bytes are read as unsigned: as negative chars, the bytes of non-ASCII letters would fall
  // below 0x20 and be refused as control characters.
  for (unsigned char c : name) {
    if (c == '\\' || c == '/' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The argument as a byte (the script passes numbers); null when it is none.
bool ByteArgument(const Variant& arg, uint8_t* value) {
  const int32_t* number = arg.Integer();
  // The range is tested before the cast, which would otherwise turn 256 into 0 without notice.
  if (number == nullptr || *number < 0 || *number > 0xFF) return false;
  *value = static_cast<uint8_t>(*number);
  return true;
}

}  // namespace

const InterfaceInfo& IFolderListItemInfo() {
  static const InterfaceInfo info{IID_IFolderListItem,
                                  "IFolderListItem",
                                  {{DISPID_PageName, "PageName"},
                                   {DISPID_AddSubItem, "AddSubItem"},
                                   {DISPID_RemoveSubItem, "RemoveSubItem"},
                                   {DISPID_UpdateIcons, "UpdateIcons"}}};
  return info;
}

CFolderListItem::CFolderListItem() : moduleLock_(ModuleLocks()) {}

CFolderListItem* CFolderListItem::Create() {
  CFolderListItem* object = new CFolderListItem();
  object->AddRef();
  return object;
}

HRESULT CFolderListItem::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // Both base interfaces bring their own IUnknown, so the identity request must get the same base
  // pointer each time for COM's comparison of objects to work. The casts matter because a void
  // pointer cannot be adjusted to another base later.
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IFolderListItem) {
    *object = static_cast<IFolderListItem*>(this);
  } else if (iid == IID_ISupportErrorInfo) {
    *object = static_cast<ISupportErrorInfo*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

uint32_t CFolderListItem::AddRef() { return references_.Add(); }

uint32_t CFolderListItem::Release() { return references_.Release([this] { delete this; }); }

HRESULT CFolderListItem::GetIDsOfNames(const std::string& name, DISPID* id) {
  return IFolderListItemInfo().IdOfName(name, id);
}

// Unpacks script arguments, which arrive in reverse order, and forwards to the typed methods. A
// wrong count or type ends the call before the result is touched; a null result means that the
// caller does not want the value.
HRESULT CFolderListItem::Invoke(DISPID id, REFIID, uint32_t, uint16_t, std::vector<Variant>& args,
                                Variant* result) {
  VARIANT_BOOL done = VARIANT_FALSE;
  HRESULT answer;
  switch (id) {
    case DISPID_PageName: {
      if (!args.empty()) return DISP_E_BADPARAMCOUNT;
      std::string path;
      answer = get_PageName(&path);
      if (result) *result = Variant(std::move(path));
      return answer;
    }
    case DISPID_AddSubItem:
    case DISPID_RemoveSubItem: {
      const std::string* name = TextArgument(args, 0, 1);
      if (name == nullptr) return DISP_E_TYPEMISMATCH;
      answer = id == DISPID_AddSubItem ? AddSubItem(*name, &done) : RemoveSubItem(*name, &done);
      break;
    }
    case DISPID_UpdateIcons: {
      // Thirteen arguments, the last written first.
      const std::string* name = TextArgument(args, 0, 13);
      if (name == nullptr) return DISP_E_TYPEMISMATCH;
      IconBits sizes[2];
      for (int i = 0; i < 2; ++i) {
        // For the small icon this gives 11 and for the large one 5. The small icon thus takes
        // width to XOR mask from indexes 11 down to 6, the large one from 5 down to 0, and the
        // name, written first, sits at 12.
        const size_t first = 12 - 6 * static_cast<size_t>(i) - 1;  // width of this icon
        const int32_t* width = args[first].Integer();
        const int32_t* height = args[first - 1].Integer();
        if (width == nullptr || height == nullptr || !ByteArgument(args[first - 2], &sizes[i].planes) ||
            !ByteArgument(args[first - 3], &sizes[i].bitsPerPixel))
          return DISP_E_TYPEMISMATCH;
        sizes[i].width = *width;
        sizes[i].height = *height;
        // The masks are not copied: these pointers lead into args, which must stay unchanged until
        // UpdateIcons returns.
        sizes[i].andBits = &args[first - 4];
        sizes[i].xorBits = &args[first - 5];
      }
      answer = UpdateIcons(*name, sizes[0], sizes[1], &done);
      break;
    }
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
  if (result) *result = Variant(AutomationBool{done});
  return answer;
}

// Failures are reported as FALSE with S_OK, so a refused request does not become a failed call.
// Uses the adaptor unchecked; callers test it first.
HRESULT CFolderListItem::Answer(VARIANT_BOOL* pResult, int errorCode) {
  adaptor_->SetErrorCode(errorCode);
  *pResult = errorCode == None ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// A folder that is not null implies that page and tree are set as well, so callers need to test
// only the folder. It is null both when the host has no folder page and when no item shows this
// page. The adaptor must be set.
CFolderListItem::PageFolder CFolderListItem::FindPageFolder() {
  PageFolder found;
  found.page = adaptor_->GetFolderPage();
  if (found.page == nullptr) return found;
  found.tree = &found.page->GetFolderTree();
  found.folder = found.tree->FindFolderByPage(page_);
  return found;
}

HRESULT CFolderListItem::get_PageName(std::string* pVal) {
  if (pVal == nullptr) return E_POINTER;
  // Cleared first, so an empty path with S_OK stands for a missing adaptor, folder page or folder.
  pVal->clear();
  if (!adaptor_) return S_OK;
  const PageFolder found = FindPageFolder();
  if (found.folder != nullptr) *pVal = found.tree->GetSelectedItemFolderPath(found.folder);
  return S_OK;
}

HRESULT CFolderListItem::AddSubItem(const std::string& subItemName, VARIANT_BOOL* pResult) {
  if (pResult == nullptr) return E_POINTER;
  *pResult = VARIANT_FALSE;
  if (!adaptor_ || !adaptor_->HasFolderTree()) return S_OK;
  const PageFolder found = FindPageFolder();
  if (found.folder == nullptr) return Answer(pResult, NotFound);
  CFolderTreeCtrl* tree = found.tree;
  // Trimming comes before the checks, so surrounding blanks neither count towards the limit nor
  // hide a name that is really empty or a duplicate.
  const std::string name = Trimmed(subItemName);
  if (name.empty() || Characters(name) > kLongestSubItemName || !IsPathPartName(name))
    return Answer(pResult, InvalidInput);
  // Sub-items are later removed and given icons by name alone, so a second one with the same name
  // could not be told apart.
  if (tree->FindFolderByName(found.folder, name) != nullptr) return Answer(pResult, AlreadyExists);
  auto attrib = std::make_unique<FolderAttrib>();
  const FolderAttrib* parent = tree->GetItemData(found.folder);
  // With a parent path of Main and the name Today this gives Main\Today; a parent without
  // attributes gives \Today.
  attrib->path = (parent ? parent->path : std::string()) + "\\" + name;
  attrib->itemType = FolderAttrib::kPageSubItem;
  attrib->inheritedValue = parent ? parent->inheritedValue : 0;
  // Passes the object's own page along with the new item, and gives up ownership of the
  // attributes, which must not be used afterwards.
  FolderTreeItem* added = found.page->AddPageUnderItem(page_, found.folder, name, kSubItemImage,
                                                       kSubItemSelectedImage, std::move(attrib));
  if (added == nullptr) return Answer(pResult, Failed);
  return Answer(pResult, None);
}

HRESULT CFolderListItem::RemoveSubItem(const std::string& subItemName, VARIANT_BOOL* pResult) {
  if (pResult == nullptr) return E_POINTER;
  *pResult = VARIANT_FALSE;
  if (!adaptor_ || !adaptor_->HasFolderTree()) return S_OK;
  const PageFolder found = FindPageFolder();
  if (found.folder == nullptr) return Answer(pResult, NotFound);
  CFolderTreeCtrl* tree = found.tree;
  const std::string name = Trimmed(subItemName);
  // An empty name is refused here, whereas UpdateIcons takes it to mean the page's own folder;
  // this method removes sub-items only. Length and characters are not checked, since the name is
  // only looked up.
  if (name.empty()) return Answer(pResult, InvalidInput);
  FolderTreeItem* child = tree->FindFolderByName(found.folder, name);
  if (child == nullptr) return Answer(pResult, NotFound);
  tree->DeleteItem(child);
  return Answer(pResult, None);
}

HRESULT CFolderListItem::UpdateIcons(const std::string& subItemName, int32_t nSmallWidth, int32_t nSmallHeight,
                                     uint8_t cSmallPlanes, uint8_t cSmallBitsPixel, const Variant* SmallANDBits,
                                     const Variant* SmallXORBits, int32_t nLargeWidth, int32_t nLargeHeight,
                                     uint8_t cLargePlanes, uint8_t cLargeBitsPixel, const Variant* LargeANDBits,
                                     const Variant* LargeXORBits, VARIANT_BOOL* pResult) {
  // Groups the flat argument list by icon; the mask pointers are passed on as they are.
  return UpdateIcons(subItemName,
                     IconBits{nSmallWidth, nSmallHeight, cSmallPlanes, cSmallBitsPixel, SmallANDBits, SmallXORBits},
                     IconBits{nLargeWidth, nLargeHeight, cLargePlanes, cLargeBitsPixel, LargeANDBits, LargeXORBits},
                     pResult);
}

// Finds the target, builds both icons, then changes the tree, the bar and the kept copies in that
// order. An icon that cannot be built therefore leaves everything as it was, and a refusal by the
// tree leaves the bar and the kept icons alone.
HRESULT CFolderListItem::UpdateIcons(const std::string& subItemName, const IconBits& small, const IconBits& large,
                                     VARIANT_BOOL* pResult) {
  if (pResult == nullptr) return E_POINTER;
  *pResult = VARIANT_FALSE;
  if (!adaptor_ || !adaptor_->HasFolderTree()) return S_OK;
  const PageFolder found = FindPageFolder();
  CFolderTreeCtrl* tree = found.tree;
  FolderTreeItem* target = found.folder;
  const std::string name = Trimmed(subItemName);
  // An empty name keeps the page's own folder as the target. The null test comes first because the
  // tree may be null when no folder was found.
  if (target != nullptr && !name.empty()) target = tree->FindFolderByName(target, name);
  if (target == nullptr) return Answer(pResult, NotFound);
  std::optional<IconImage> smallIcon = BuildIconImage(small.width, small.height, small.planes, small.bitsPerPixel,
                                                      small.andBits, small.xorBits);
  std::optional<IconImage> largeIcon = BuildIconImage(large.width, large.height, large.planes, large.bitsPerPixel,
                                                      large.andBits, large.xorBits);
  if (!smallIcon || !largeIcon) return Answer(pResult, InvalidInput);
  if (!tree->UpdateItemIcon(target, *smallIcon)) return Answer(pResult, Failed);
  FolderAttrib* data = tree->GetItemData(target);
  const int index = found.page->GetOutBar().UpdateIcons(data, *smallIcon, *largeIcon);
  // An item without attributes has no place to keep the index, yet the update still counts as
  // done.
  if (data != nullptr) data->outBarIconIndex = index;
  // The move comes last because the tree and the bar read these images above. Icons kept from an
  // earlier call are freed only at this point.
  smallIcon_ = std::make_unique<IconImage>(std::move(*smallIcon));
  largeIcon_ = std::make_unique<IconImage>(std::move(*largeIcon));
  return Answer(pResult, None);
}

HRESULT CFolderListItem::InterfaceSupportsErrorInfo(REFIID iid) {
  return iid == IID_IFolderListItem ? S_OK : S_FALSE;
}

}  // namespace extapi
