// Test doubles of the two sides plugparts joins: a plug-in's script object
// that records every call, and a host object with class information, a
// connection point for one event interface and a "MessageBox" method. Both
// live on the test's stack and count their references, so a test can see
// that everything given out came back.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "addons/plugparts/PlugpartsInterfaces.h"
#include "platform/LogText.h"
#include "platform/testing/LogCapture.h"

namespace plugtest {

using namespace Platform;

// The host's event interface and its own interface, in a library of the
// tests registered as version 1.0.
constexpr GUID LIBID_HostLib = {0x5C1D7E20, 0x1111, 0x4A2B, {0x90, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
constexpr IID DIID_HostEvents = {0x5C1D7E21, 0x1111, 0x4A2B, {0x90, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
constexpr IID IID_IHostApi = {0x5C1D7E22, 0x1111, 0x4A2B, {0x90, 0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
constexpr DISPID DISPID_Ready = 1;
constexpr DISPID DISPID_Closed = 2;
constexpr DISPID DISPID_Unnamed = 3;
constexpr DISPID DISPID_OpenStudy = 10;
constexpr DISPID DISPID_Zoom = 11;
constexpr DISPID DISPID_MessageBox = 77;

inline const InterfaceInfo& HostEventsInfo() {
  static const InterfaceInfo info{DIID_HostEvents, "_IHostEvents",
                                  {{DISPID_Ready, "Ready"}, {DISPID_Closed, "Closed"}, {DISPID_Unnamed, ""}}};
  return info;
}
// What the host's class says of its API: a property (get and put share an
// id; the first entry names it) and a method. The registered library names
// the same ids differently, so a test sees which table was read.
inline const InterfaceInfo& HostApiClassInfo() {
  static const InterfaceInfo info{
      IID_IHostApi, "IHostApi", {{DISPID_OpenStudy, "OpenStudy"}, {DISPID_Zoom, "Zoom"}, {DISPID_Zoom, "ZoomPut"}}};
  return info;
}
inline const InterfaceInfo& HostApiRegisteredInfo() {
  static const InterfaceInfo info{IID_IHostApi, "IHostApi", {{DISPID_OpenStudy, "RegisteredOpen"}}};
  return info;
}
inline void RegisterHostLib() {
  RegisterTypeLibrary(LIBID_HostLib, 1, 0, {&HostEventsInfo(), &HostApiRegisteredInfo()});
}

// The thread id as ACE's %t writes it, followed by the library's tag.
inline std::string Tag() {
  TestSupport::LogCapture capture;
  CALPENO_LOG_TEXT(LM_ERROR, "%t");
  return capture.Text() + "PLUGIN@ ";
}

// Log text with the source line numbers the lines carry replaced by "N".
inline std::string WithoutLineNumbers(const std::string& text) {
  static const std::regex number("(Line:? |line )[0-9]+");
  return std::regex_replace(text, number, "$1N");
}

struct ScriptCall {
  DISPID id;
  uint32_t lcid;
  uint16_t flags;
  std::vector<Variant> args;
};

// A plug-in's script: named members (made on demand with the ensure flag),
// functions it defines, and every call it got.
class FakeScript : public ScriptObject {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_ScriptObject) return E_NOINTERFACE;
    *object = static_cast<ScriptObject*>(this);
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++references; }
  uint32_t Release() override { return --references; }

  HRESULT GetDispID(const std::string& name, uint32_t flags, DISPID* id) override {
    lookups.push_back({name, flags});
    auto forced = lookupAnswers.find(name);
    if (forced != lookupAnswers.end()) return forced->second;
    auto found = members.find(name);
    if (found == members.end()) {
      if ((flags & fdexNameEnsure) == 0) return DISP_E_UNKNOWNNAME;
      found = members.emplace(name, nextId++).first;
    }
    *id = found->second;
    return S_OK;
  }
  HRESULT InvokeEx(DISPID id, uint32_t lcid, uint16_t flags, std::vector<Variant>& args, Variant* result) override {
    calls.push_back({id, lcid, flags, args});
    if (onCall) onCall();
    if (flags == DISPATCH_PROPERTYPUT && args.size() == 1) values[id] = args[0];
    if (result != nullptr && callAnswer == S_OK) *result = Variant("handled");
    return callAnswer;
  }
  HRESULT DeleteMemberByName(const std::string& name, uint32_t flags) override {
    deletions.push_back({name, flags});
    values.erase(members[name]);
    members.erase(name);
    return S_OK;
  }

  // The value assigned to a member; empty when none.
  Variant ValueOf(const std::string& name) const {
    auto member = members.find(name);
    if (member == members.end()) return Variant();
    auto value = values.find(member->second);
    return value == values.end() ? Variant() : value->second;
  }

  // Lets go of every object the script holds (assigned members, recorded
  // arguments).
  void Forget() {
    values.clear();
    calls.clear();
  }

  uint32_t references = 0;
  DISPID nextId = 100;
  std::map<std::string, DISPID> members;
  std::map<DISPID, Variant> values;
  std::map<std::string, HRESULT> lookupAnswers;
  HRESULT callAnswer = S_OK;
  std::function<void()> onCall;
  std::vector<std::pair<std::string, uint32_t>> lookups;
  std::vector<std::pair<std::string, uint32_t>> deletions;
  std::vector<ScriptCall> calls;
};

// The host object: its API (IHostApi, reached by IDispatch), class
// information, and a connection point for _IHostEvents unless told to have
// none. Records every call of its API.
class FakeHost : public IDispatch, public IProvideClassInfo, public IConnectionPointContainer {
 public:
  explicit FakeHost(bool hasEvents = true, bool hasClassInfo = true)
      : hasEvents_(hasEvents), hasClassInfo_(hasClassInfo), point_(*this) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IHostApi) {
      *object = static_cast<IDispatch*>(this);
    } else if (iid == IID_IProvideClassInfo && hasClassInfo_) {
      *object = static_cast<IProvideClassInfo*>(this);
    } else if (iid == IID_IConnectionPointContainer) {
      *object = static_cast<IConnectionPointContainer*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return ++references; }
  uint32_t Release() override { return --references; }

  HRESULT GetIDsOfNames(const std::string& name, DISPID* id) override {
    if (name == "MessageBox") {
      *id = DISPID_MessageBox;
      return S_OK;
    }
    return HostApiClassInfo().IdOfName(name, id);
  }
  HRESULT Invoke(DISPID id, REFIID, uint32_t lcid, uint16_t flags, std::vector<Variant>& args,
                 Variant* result) override {
    calls.push_back({id, lcid, flags, args});
    if (result != nullptr) *result = Variant(int32_t{42});
    return S_OK;
  }
  HRESULT GetClassInfo(const InterfaceInfo** info) override {
    *info = &HostApiClassInfo();
    return S_OK;
  }
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
    *point = nullptr;
    if (!hasEvents_ || iid != DIID_HostEvents) return CONNECT_E_NOCONNECTION;
    *point = &point_;
    AddRef();
    return S_OK;
  }
  HRESULT EnumConnectionPoints(std::vector<ComPtr<IConnectionPoint>>& points) override {
    if (hasEvents_) points.push_back(ComPtr<IConnectionPoint>(&point_));
    return S_OK;
  }

  // Fires one event to every sink with the arguments in their written
  // order; the answer of each sink.
  std::vector<HRESULT> Fire(DISPID id, const std::vector<Variant>& written, std::vector<Variant>* passed = nullptr) {
    std::vector<HRESULT> answers;
    for (const ComPtr<IDispatch>& sink : sinks.Dispatches()) {
      std::vector<Variant> args(written.rbegin(), written.rend());
      Variant result;
      answers.push_back(sink->Invoke(id, IID_NULL, 0x0409, DISPATCH_METHOD, args, &result));
      if (passed) *passed = args;
    }
    return answers;
  }

  uint32_t references = 0;
  ConnectionSinks sinks;
  std::vector<ScriptCall> calls;

 private:
  class Point : public IConnectionPoint {
   public:
    explicit Point(FakeHost& host) : host_(host) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
      *object = nullptr;
      if (iid != IID_IUnknown && iid != IID_IConnectionPoint) return E_NOINTERFACE;
      *object = static_cast<IConnectionPoint*>(this);
      AddRef();
      return S_OK;
    }
    uint32_t AddRef() override { return host_.AddRef(); }
    uint32_t Release() override { return host_.Release(); }
    HRESULT GetConnectionInterface(IID* iid) override {
      *iid = DIID_HostEvents;
      return S_OK;
    }
    HRESULT Advise(IUnknown* sink, uint32_t* cookie) override { return host_.sinks.Advise(sink, DIID_HostEvents, cookie); }
    HRESULT Unadvise(uint32_t cookie) override { return host_.sinks.Unadvise(cookie); }
    HRESULT EnumConnections(std::vector<ConnectData>& connections) override {
      connections = host_.sinks.Connections();
      return S_OK;
    }

   private:
    FakeHost& host_;
  };

  bool hasEvents_;
  bool hasClassInfo_;
  Point point_;
};

}  // namespace plugtest
