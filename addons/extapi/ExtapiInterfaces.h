// The automation interfaces that a browser page's script sees: their ids,
// member ids and member-name tables (what the library's type library says
// of them), and the host's page that shows objects to the scripts.
#pragma once

#include <cstdint>
#include <string>

#include "addons/extapi/ExtapiExport.h"
#include "platform/Automation.h"

namespace extapi {

using Platform::DISPID;
using Platform::HRESULT;
using Platform::IDispatch;
using Platform::IID;
using Platform::VARIANT_BOOL;

// extapiLib {DCFFA170-306B-4343-9E7D-C1808F210615}, version 1.0.
constexpr Platform::GUID LIBID_extapiLib = {0xDCFFA170, 0x306B, 0x4343, {0x9E, 0x7D, 0xC1, 0x80, 0x8F, 0x21, 0x06, 0x15}};
constexpr IID IID_IExtendedFactory = {0xDF3003AA, 0xB4AB, 0x4BF7, {0xA7, 0x58, 0x0F, 0xF1, 0xE9, 0xDA, 0x22, 0xB7}};
constexpr IID IID_IApplicationLaunch = {0x180499AF, 0x0415, 0x456E, {0xB6, 0x53, 0x18, 0x8B, 0x94, 0x5C, 0xBD, 0xCA}};
constexpr IID DIID__IApplicationLaunchEvents = {
    0x1945DF6E, 0x48E2, 0x4095, {0x8E, 0x5F, 0x2B, 0x81, 0x7E, 0x15, 0x60, 0x40}};
constexpr IID IID_IDelegateAction = {0x408B134E, 0x4098, 0x4E3D, {0xB3, 0x98, 0x54, 0xE5, 0x7E, 0x1C, 0x5E, 0x1C}};
constexpr IID DIID__IDelegateActionEvents = {
    0x192AEC55, 0x7681, 0x4611, {0xA0, 0x67, 0x01, 0x7C, 0xCA, 0x8E, 0x58, 0x1B}};
constexpr IID IID_IFolderListItem = {0x957E72CA, 0x038E, 0x424D, {0x89, 0x69, 0x00, 0xCE, 0x42, 0xF6, 0x41, 0x4D}};
constexpr IID IID_IExamMenuDelegation = {0xB7FAE0FE, 0xA3DE, 0x4836, {0x90, 0x21, 0x10, 0xA0, 0x28, 0x30, 0xB3, 0x5C}};

constexpr DISPID DISPID_CreateInstance = 1;
constexpr DISPID DISPID_RegisterApplications = 1;
constexpr DISPID DISPID_GetRegisteredApplications = 2;
constexpr DISPID DISPID_RequestApplicationLaunch = 3;
constexpr DISPID DISPID_EventLaunchApplication = 1;
constexpr DISPID DISPID_EventAutoLaunch = 2;
constexpr DISPID DISPID_EnsureAllViewed = 1;
constexpr DISPID DISPID_EventDelegateActionRequested = 1;
constexpr DISPID DISPID_EventQueryLockExamAllowed = 2;
constexpr DISPID DISPID_GetExamMenuItems = 1;
constexpr DISPID DISPID_ActivateExamMenuItem = 2;
constexpr DISPID DISPID_PageName = 1;
constexpr DISPID DISPID_AddSubItem = 2;
constexpr DISPID DISPID_RemoveSubItem = 3;
constexpr DISPID DISPID_UpdateIcons = 4;

EXTAPI_EXPORT const Platform::InterfaceInfo& IExtendedFactoryInfo();
EXTAPI_EXPORT const Platform::InterfaceInfo& IApplicationLaunchInfo();
EXTAPI_EXPORT const Platform::InterfaceInfo& IApplicationLaunchEventsInfo();
EXTAPI_EXPORT const Platform::InterfaceInfo& IDelegateActionInfo();
EXTAPI_EXPORT const Platform::InterfaceInfo& IDelegateActionEventsInfo();
EXTAPI_EXPORT const Platform::InterfaceInfo& IExamMenuDelegationInfo();
EXTAPI_EXPORT const Platform::InterfaceInfo& IFolderListItemInfo();

class IExtendedFactory : public IDispatch {
 public:
  // The API object of the name; what came of it the page reads from *ppDisp
  // and from the host's error code.
  virtual HRESULT CreateInstance(const std::string& apiName, const std::string& reserved, IDispatch** ppDisp) = 0;
};

class IApplicationLaunch : public IDispatch {
 public:
  virtual HRESULT RegisterApplications(const std::string& registerXml, VARIANT_BOOL* pSuccess) = 0;
  virtual HRESULT GetRegisteredApplications(std::string* pResult) = 0;
  virtual HRESULT RequestApplicationLaunch(const std::string& applicationID, const std::string& taskID,
                                           const std::string& dataContextXml, VARIANT_BOOL* pSuccess) = 0;
};

class IDelegateAction : public IDispatch {
 public:
  // The host's answer whether everything on the canvas page was viewed.
  virtual HRESULT EnsureAllViewed(const std::string& canvasPageID, const std::string& readValue,
                                  VARIANT_BOOL* pResult) = 0;
};

class IExamMenuDelegation : public IDispatch {
 public:
  // The client's context menu for the selected exams, as JSON.
  virtual HRESULT GetExamMenuItems(const std::string& selectedExamsJSON, std::string* pResult) = 0;
  // Carries out one command of that menu; S_OK when it succeeded.
  virtual HRESULT ActivateExamMenuItem(const std::string& menuID, const std::string& selectedExamsJSON) = 0;
};

class IFolderListItem : public IDispatch {
 public:
  virtual HRESULT get_PageName(std::string* pVal) = 0;
  virtual HRESULT AddSubItem(const std::string& subItemName, VARIANT_BOOL* pResult) = 0;
  virtual HRESULT RemoveSubItem(const std::string& subItemName, VARIANT_BOOL* pResult) = 0;
  // The masks are arrays of one variant per byte of the icon's bit mask.
  virtual HRESULT UpdateIcons(const std::string& subItemName, int32_t nSmallWidth, int32_t nSmallHeight,
                              uint8_t cSmallPlanes, uint8_t cSmallBitsPixel, const Platform::Variant* SmallANDBits,
                              const Platform::Variant* SmallXORBits, int32_t nLargeWidth, int32_t nLargeHeight,
                              uint8_t cLargePlanes, uint8_t cLargeBitsPixel, const Platform::Variant* LargeANDBits,
                              const Platform::Variant* LargeXORBits, VARIANT_BOOL* pResult) = 0;
};

}  // namespace extapi

// The host's browser page, which shows objects to its scripts.
class BrowserPage {
 public:
  virtual ~BrowserPage() = default;
  // Makes the object visible to the page's scripts under the API name and
  // connects their event handlers through the event interface (GUID_NULL
  // when the object has no events). False when it could not.
  virtual bool AddScriptObject(Platform::IDispatch* object, const std::string& apiName,
                               const Platform::GUID& eventInterface, const Platform::GUID& libraryID,
                               int majorVersion, int minorVersion) = 0;
};
