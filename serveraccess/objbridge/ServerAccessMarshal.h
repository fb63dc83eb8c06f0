// How the four server-access interfaces cross processes: their proxies and
// stubs, made from the method tables of ServerAccessInterfaces.h and
// registered with the local-object layer (platform/LocalObjects.h).
//
// Wire form of the arguments: the local calls' payload form
// (basekit/Base/PayloadCodec.h): integers and enumerations at their width,
// float as its 32 bits; a text as u32 length and bytes; a byte string as u8
// present flag, then u32 length and bytes when present; an array as u32
// count and its byte strings; a record as its fields in order; an optional
// [in] pointer as u8 present flag and the value; an interface
// pointer as the u32 handle of the connection (0: null). The request holds
// the [in] and [in, out] arguments in parameter order, the response the
// [out] and [in, out] ones, also when the method failed.
#pragma once

#include "platform/LocalObjects.h"
#include "serveraccess/objbridge/ObjbridgeExport.h"
#include "serveraccess/objbridge/ServerAccessInterfaces.h"

namespace ServerAccessContract {

// Registers the four interfaces with the layer; any number of calls.
OBJBRIDGE_EXPORT void RegisterInterfaces();

// The stub of `iid`: decodes the arguments of `method` (a dispatch id),
// calls `object` (a pointer of that interface) and encodes the outs. A
// request that does not decode, or names no method, gives
// RPC_X_BAD_STUB_DATA without calling the object.
OBJBRIDGE_EXPORT HRESULT Serve(const Platform::IID& iid, void* object, uint16_t method,
                               const Platform::LocalCallBytes& args, Platform::LocalCallBytes& outs,
                               Platform::LocalObjectExporter& exporter);

// The number of methods of each interface (6, 28, 5, 11), for tests and the
// fuzz target.
OBJBRIDGE_EXPORT int MethodCount(const Platform::IID& iid);

// Beside the contract, for the bridge's GetPixelDataSectionName: the name of
// the section a pixel-data object's view of a level is read from now. The
// pixel-data object answers it as this interface (QueryInterface); through
// the host it travels as a call of the bridge's own on the IPixelData
// handle (kSectionNameMethod, no dispatch id of the contract: the level as
// i32 in, the name as a text out), which a stub of an object without the
// interface answers E_NOINTERFACE.
class IPixelDataSections : public Platform::IUnknown {
 public:
  // E_FAIL for a level without a view.
  virtual HRESULT SectionName(int32_t level, std::string* name) = 0;
};
constexpr Platform::IID IID_IPixelDataSections = {
    0x5B0E2C61, 0x9A4D, 0x4F2B, {0x8E, 0x37, 0x1C, 0x64, 0xD0, 0x93, 0xA2, 0x5F}};
constexpr uint16_t kSectionNameMethod = 0x7F01;

// The section name of `pixels` (a proxy of the host's object, or the object
// itself in process) for a level.
OBJBRIDGE_EXPORT HRESULT PixelDataSectionName(TavioServerAccessLib::IPixelData* pixels, int32_t level,
                                              std::string& name);

}  // namespace ServerAccessContract
