// The component identities of plugparts and the interfaces the host calls:
// the connector that joins one script plug-in to the host, and the
// wrapper's own interface. The library's member-name tables (what its type
// library says of these interfaces) are registered under LIBID_plugpartsLib
// version 1.0 when the first connector is made.
#pragma once

#include <string>

#include "addons/plugparts/PlugpartsExport.h"
#include "platform/Automation.h"

namespace plugparts {

using Platform::DISPID;
using Platform::GUID;
using Platform::HRESULT;
using Platform::IDispatch;
using Platform::IID;
using Platform::IUnknown;

// plugpartsLib, version 1.0.
constexpr GUID LIBID_plugpartsLib = {0x12121645, 0xD73C, 0x47A9, {0x8B, 0x82, 0x56, 0xCB, 0x47, 0xEA, 0xC0, 0x53}};
constexpr uint16_t plugpartsLibMajor = 1;
constexpr uint16_t plugpartsLibMinor = 0;
// The module's application id.
constexpr GUID APPID_plugparts = {0xDF07BB94, 0xEE0F, 0x478C, {0xBB, 0xBA, 0x4D, 0xCD, 0x77, 0x9D, 0x74, 0x86}};
constexpr GUID CLSID_DispExSinkConnector = {
    0x19BE031F, 0xD03E, 0x42C5, {0xAE, 0xC7, 0x58, 0xA6, 0x21, 0x6D, 0x4D, 0xA7}};
constexpr GUID CLSID_ConnectedObject = {0x6A44259C, 0x153C, 0x4940, {0xAC, 0x5A, 0xD0, 0x61, 0x22, 0x23, 0xC6, 0x6C}};
// Not in the module's class table: wrappers are made by the connector only.
constexpr GUID CLSID_DispatchWrapper = {0xF3144F79, 0xAB56, 0x4CD9, {0x9A, 0xEF, 0x1D, 0x41, 0x01, 0x2E, 0xF4, 0x29}};
constexpr IID IID_IDispExSinkConnector = {
    0x7B714DFC, 0xE750, 0x4DF4, {0x92, 0xA8, 0xAC, 0x9D, 0x25, 0x60, 0xB0, 0x37}};
constexpr IID IID_IConnectedObject = {0xA8A6584D, 0x0658, 0x47E3, {0x9E, 0x94, 0x37, 0x62, 0xEB, 0x16, 0x75, 0x40}};
constexpr IID IID_IDispatchWrapper = {0xDA894F68, 0xBB22, 0x4F58, {0x89, 0x5D, 0x7E, 0x3F, 0x1E, 0x62, 0xA5, 0x16}};

constexpr DISPID DISPID_SetScriptDispatch = 1;
constexpr DISPID DISPID_AddNamedObject = 2;
constexpr DISPID DISPID_ConnectObject = 3;
constexpr DISPID DISPID_ExposeEndpointToPlugin = 4;

PLUGPARTS_EXPORT const Platform::InterfaceInfo& IDispExSinkConnectorInfo();
PLUGPARTS_EXPORT const Platform::InterfaceInfo& IConnectedObjectInfo();
PLUGPARTS_EXPORT const Platform::InterfaceInfo& IDispatchWrapperInfo();

// One connector per plug-in. Strings are UTF-8; an empty string stands for
// a null one. The id pointers are read during the call only (what outlives
// it keeps copies).
class IDispExSinkConnector : public IDispatch {
 public:
  // Keeps the plug-in's script object and puts the connector itself into it
  // under the name "AC0B188C-6B55-408f-9E8C-821B9B5467CB" (moving that
  // member from a script object set before).
  virtual HRESULT SetScriptDispatch(Platform::ScriptObject* script) = 0;
  // Assigns `object` to the script's member `name`, made when missing.
  virtual HRESULT AddNamedObject(const std::string& name, IDispatch* object) = 0;
  // Delivers the events of `host`'s event interface `eventIid` to the
  // script's functions named `handlerPrefix` + event name. Answers 0 even
  // when the host would not take the connection (that is logged).
  virtual HRESULT ConnectObject(IUnknown* host, const std::string& handlerPrefix, const IID* eventIid,
                                const GUID* libraryId, const std::string& pluginName, uint16_t major,
                                uint16_t minor, uint32_t lcid) = 0;
  // A wrapper of `receiver` that logs each call of the plug-in by member
  // name, in *wrapper with one reference.
  virtual HRESULT ExposeEndpointToPlugin(IDispatch* receiver, const std::string& pluginName,
                                         const IID* receiverIid, const GUID* libraryId, IDispatch** wrapper,
                                         uint16_t major, uint16_t minor, uint32_t lcid) = 0;
};

// The wrapper's own interface: an IDispatch and nothing more.
class IDispatchWrapper : public IDispatch {};

}  // namespace plugparts
