#include "platform/LocalObjects.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/LocalCall.h"
#include "platform/LocalServerActivation.h"
#include "platform/Log.h"
#include "platform/Modules.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/RuntimeFolder.h"

namespace Platform {

enum LocalObjectFrame : uint16_t { kActivate = 1, kInvoke = 2, kRelease = 3 };

namespace {

std::atomic<int> callTimeoutMs{120000};

// Little-endian framing of this layer's own fields; the arguments behind
// them are the marshallers' business.
void Put32(LocalCallBytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void Put16(LocalCallBytes& out, uint16_t v) {
  out.push_back(static_cast<char>(v));
  out.push_back(static_cast<char>(v >> 8));
}
bool Get32(const LocalCallBytes& in, size_t& at, uint32_t& v) {
  if (in.size() < at || in.size() - at < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  at += 4;
  return true;
}
bool Get16(const LocalCallBytes& in, size_t& at, uint16_t& v) {
  if (in.size() < at || in.size() - at < 2) return false;
  v = static_cast<uint16_t>(static_cast<uint8_t>(in[at]) | (static_cast<uint8_t>(in[at + 1]) << 8));
  at += 2;
  return true;
}
void PutGuid(LocalCallBytes& out, const GUID& g) {
  Put32(out, g.data1);
  Put16(out, g.data2);
  Put16(out, g.data3);
  for (uint8_t b : g.data4) out.push_back(static_cast<char>(b));
}
bool GetGuid(const LocalCallBytes& in, size_t& at, GUID& g) {
  if (!Get32(in, at, g.data1) || !Get16(in, at, g.data2) || !Get16(in, at, g.data3)) return false;
  if (in.size() - at < 8) return false;
  for (uint8_t& b : g.data4) b = static_cast<uint8_t>(in[at++]);
  return true;
}
LocalCallBytes Result(HRESULT hr) {
  LocalCallBytes out;
  Put32(out, static_cast<uint32_t>(hr));
  return out;
}

std::mutex& InterfacesLock() {
  static std::mutex lock;
  return lock;
}
std::vector<const LocalInterface*>& Interfaces() {
  static std::vector<const LocalInterface*> interfaces;
  return interfaces;
}

std::string SocketName(const std::string& clsidText) { return "com-" + RuntimeObjectName(clsidText); }

}  // namespace

std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

void RegisterLocalInterface(const LocalInterface* itf) {
  std::lock_guard<std::mutex> guard(InterfacesLock());
  for (const LocalInterface* known : Interfaces())
    if (known->iid == itf->iid) return;
  Interfaces().push_back(itf);
}

const LocalInterface* FindLocalInterface(REFIID iid) {
  std::lock_guard<std::mutex> guard(InterfacesLock());
  for (const LocalInterface* known : Interfaces())
    if (known->iid == iid) return known;
  return nullptr;
}

void SetLocalObjectCallTimeout(int timeoutMs) { callTimeoutMs = timeoutMs; }

// ---------------------------------------------------------------------------
// Client side

// One connection to a host and the proxies of its handles. Proxies hold it;
// the connection closes with the last of them.
class LocalObjectChannel : public std::enable_shared_from_this<LocalObjectChannel> {
 public:
  explicit LocalObjectChannel(std::unique_ptr<LocalCallConnection> connection)
      : connection_(std::move(connection)) {}

  bool Call(LocalObjectFrame frame, const LocalCallBytes& request, LocalCallBytes& response) {
    return connection_->Call(frame, request, response, callTimeoutMs);
  }
  bool IsOpen() const { return connection_->IsOpen(); }

  HRESULT Import(uint32_t handle, REFIID iid, void** object) {
    const LocalInterface* itf = FindLocalInterface(iid);
    if (!itf) return E_NOINTERFACE;
    std::lock_guard<std::mutex> guard(lock_);
    auto it = proxies_.find(handle);
    if (it != proxies_.end()) {
      // One more reference of the host's for the proxy this process has.
      it->second.core->local_++;
      it->second.core->remote_++;
      *object = it->second.proxy;
      return S_OK;
    }
    LocalProxyCore* core = nullptr;
    void* proxy = itf->makeProxy(shared_from_this(), handle, &core);
    if (!proxy || !core) return E_OUTOFMEMORY;
    proxies_[handle] = Entry{core, proxy};
    *object = proxy;
    return S_OK;
  }

  // The final local release: forgets the proxy and tells the host how many
  // references it held. 0 when the proxy is gone.
  uint32_t Release(LocalProxyCore* core) {
    uint32_t remote = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      const uint32_t left = --core->local_;
      if (left) return left;
      proxies_.erase(core->handle_);
      remote = core->remote_;
    }
    LocalCallBytes request, response;
    Put32(request, core->handle_);
    Put32(request, remote);
    Call(kRelease, request, response);  // a host that is gone has released it already
    return 0;
  }

  std::mutex lock_;  // the proxy map and every proxy's reference counts

 private:
  struct Entry {
    LocalProxyCore* core;
    void* proxy;
  };
  std::unique_ptr<LocalCallConnection> connection_;
  std::map<uint32_t, Entry> proxies_;
};

LocalProxyCore::LocalProxyCore(std::shared_ptr<LocalObjectChannel> channel, uint32_t handle)
    : channel_(std::move(channel)), handle_(handle) {}

HRESULT LocalProxyCore::Invoke(uint16_t method, const LocalCallBytes& args, LocalCallBytes& outs) {
  LocalCallBytes request;
  request.reserve(6 + args.size());
  Put32(request, handle_);
  Put16(request, method);
  request.insert(request.end(), args.begin(), args.end());
  LocalCallBytes response;
  uint32_t hr = 0;
  size_t at = 0;
  if (!channel_->Call(kInvoke, request, response) || !Get32(response, at, hr)) return RPC_E_DISCONNECTED;
  outs.assign(response.begin() + static_cast<std::ptrdiff_t>(at), response.end());
  return static_cast<HRESULT>(hr);
}

HRESULT LocalProxyCore::Import(uint32_t handle, REFIID iid, void** object) {
  return channel_->Import(handle, iid, object);
}

uint32_t LocalProxyCore::AddRef() { return ++local_; }

uint32_t LocalProxyCore::Release() { return channel_->Release(this); }

namespace {

// The process's connection to each class's host, shared by its activations.
std::mutex channelsLock;
std::map<std::string, std::weak_ptr<LocalObjectChannel>> channels;

std::shared_ptr<LocalObjectChannel> Connect(const std::string& clsidText) {
  std::unique_ptr<LocalCallConnection> connection =
      ConnectLocalCall(RuntimeScope::User, SocketName(clsidText), nullptr, nullptr);
  if (!connection) return nullptr;
  return std::make_shared<LocalObjectChannel>(std::move(connection));
}

// The module and surrogate of a registered class, from the user's classes
// subtree or else the machine's.
bool FindRegistration(const std::string& clsidText, std::string& modulePath) {
  for (const char* root : {"HKEY_CURRENT_USER\\Software\\Classes", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes"}) {
    const std::string classKey = std::string(root) + "\\CLSID\\" + clsidText;
    if (!Registry::KeyExists(classKey)) continue;
    const auto module = Registry::GetString(classKey + "\\InprocServer32", "");
    const auto appId = Registry::GetString(classKey, "AppID");
    if (!module || module->empty() || !appId) return false;
    // Only the default surrogate (an empty DllSurrogate) is offered.
    const auto surrogate = Registry::GetString(std::string(root) + "\\AppID\\" + *appId, "DllSurrogate");
    if (!surrogate || !surrogate->empty()) return false;
    modulePath = *module;
    return true;
  }
  return false;
}

// The surrogate host's command line for a class: comsurrogate beside this
// library, with the class and its module. Empty when the folder is unknown.
std::vector<std::string> HostCommand(const std::string& clsidText, const std::string& modulePath) {
  std::string error;
  const std::string folder = ModuleFolder(reinterpret_cast<const void*>(&CreateLocalServerInstance), error);
  if (folder.empty()) {
    CALPENO_LOG(LM_ERROR, "CreateLocalServerInstance: cannot find comsurrogate: %C\n", error.c_str());
    return {};
  }
  return {folder + "/comsurrogate", clsidText, modulePath};
}

std::shared_ptr<LocalObjectChannel> ConnectOrStart(const std::string& clsidText, const std::string& modulePath,
                                                   int startWaitMs) {
  {
    std::lock_guard<std::mutex> guard(channelsLock);
    std::shared_ptr<LocalObjectChannel> known = channels[clsidText].lock();
    if (known && known->IsOpen()) return known;
  }
  std::shared_ptr<LocalObjectChannel> channel = Connect(clsidText);
  if (!channel) {
    // Nobody listens: the layer's activation starts the host, one starter
    // at a time.
    const std::vector<std::string> argv = HostCommand(clsidText, modulePath);
    if (argv.empty()) return nullptr;
    std::string error;
    std::unique_ptr<LocalCallConnection> connection =
        ConnectStartingHost(RuntimeScope::User, SocketName(clsidText), argv, startWaitMs, nullptr, nullptr, error);
    if (!connection) {
      CALPENO_LOG(LM_ERROR, "CreateLocalServerInstance: %C\n", error.c_str());
      return nullptr;
    }
    channel = std::make_shared<LocalObjectChannel>(std::move(connection));
  }
  if (!channel) return nullptr;
  std::lock_guard<std::mutex> guard(channelsLock);
  std::shared_ptr<LocalObjectChannel> known = channels[clsidText].lock();
  if (known && known->IsOpen()) return known;  // another thread connected meanwhile
  channels[clsidText] = channel;
  return channel;
}

}  // namespace

HRESULT CreateLocalServerInstance(const GUID& clsid, REFIID iid, void** object, int startWaitMs) {
  if (!object) return E_POINTER;
  *object = nullptr;
  const std::string clsidText = GuidText(clsid);
  std::string modulePath;
  if (!FindRegistration(clsidText, modulePath)) return REGDB_E_CLASSNOTREG;
  if (!FindLocalInterface(iid)) return E_NOINTERFACE;
  LocalCallBytes request, response;
  PutGuid(request, iid);
  uint32_t hr = 0, handle = 0;
  size_t at = 0;
  std::shared_ptr<LocalObjectChannel> channel;
  // A host that has just seen its grace period run out may close the
  // connection this request came on: the second try starts a new one.
  for (int attempt = 0; attempt < 2 && !channel; ++attempt) {
    channel = ConnectOrStart(clsidText, modulePath, startWaitMs);
    if (!channel) return CO_E_SERVER_EXEC_FAILURE;
    if (!channel->Call(kActivate, request, response) || !Get32(response, at, hr)) channel.reset();
  }
  if (!channel) return CO_E_SERVER_EXEC_FAILURE;
  if (FAILED(static_cast<HRESULT>(hr))) return static_cast<HRESULT>(hr);
  if (!Get32(response, at, handle)) return CO_E_SERVER_EXEC_FAILURE;
  const HRESULT imported = channel->Import(handle, iid, object);
  return FAILED(imported) ? imported : static_cast<HRESULT>(hr);
}

// ---------------------------------------------------------------------------
// Host side

namespace {

// One client connection as the objects it calls may watch it: told once,
// when it has closed and its handles are released.
class CallerConnection {
 public:
  bool Watch(std::function<void()>& onClosed) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!closed_) {
        watchers_.push_back(std::move(onClosed));
        return true;
      }
    }
    onClosed();
    return true;
  }
  void Close() {
    std::vector<std::function<void()>> watchers;
    {
      std::lock_guard<std::mutex> guard(lock_);
      closed_ = true;
      watchers.swap(watchers_);
    }
    for (auto& watcher : watchers) watcher();
  }

 private:
  std::mutex lock_;
  bool closed_ = false;
  std::vector<std::function<void()>> watchers_;
};

// The connection whose call this thread serves, while it serves it.
thread_local CallerConnection* servedCaller = nullptr;

class ServingCall {
 public:
  explicit ServingCall(CallerConnection* caller) : previous_(servedCaller) { servedCaller = caller; }
  ~ServingCall() { servedCaller = previous_; }
  ServingCall(const ServingCall&) = delete;
  ServingCall& operator=(const ServingCall&) = delete;

 private:
  CallerConnection* previous_;
};

// The handles of one connection. Its requests come one after another, but
// its close is reported on another thread: a lock keeps the two apart.
class HandleTable final : public LocalObjectExporter {
 public:
  ~HandleTable() { ReleaseAll(); }

  uint32_t Export(IUnknown* object, REFIID iid) override {
    if (!object) return 0;
    IUnknown* identity = nullptr;
    if (FAILED(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) || !identity) {
      object->Release();
      return 0;
    }
    identity->Release();  // kept only as a key; the entry holds `object`
    std::lock_guard<std::mutex> guard(lock_);
    const std::string key = std::string(reinterpret_cast<const char*>(&identity), sizeof identity) +
                            std::string(reinterpret_cast<const char*>(&iid), sizeof iid);
    auto known = byObject_.find(key);
    if (known != byObject_.end()) {
      entries_[known->second].references++;
      object->Release();  // the entry holds one already
      return known->second;
    }
    const uint32_t handle = ++lastHandle_;
    entries_[handle] = Entry{object, FindLocalInterface(iid), key, 1};
    byObject_[key] = handle;
    return handle;
  }

  LocalCallBytes Invoke(const LocalCallBytes& payload) {
    size_t at = 0;
    uint32_t handle = 0;
    uint16_t method = 0;
    if (!Get32(payload, at, handle) || !Get16(payload, at, method)) return Result(RPC_X_BAD_STUB_DATA);
    IUnknown* object = nullptr;
    const LocalInterface* itf = nullptr;
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto it = entries_.find(handle);
      if (it == entries_.end() || !it->second.itf) return Result(RPC_E_DISCONNECTED);
      object = it->second.object;
      object->AddRef();  // for the call, whatever a close does meanwhile
      itf = it->second.itf;
    }
    const LocalCallBytes args(payload.begin() + static_cast<std::ptrdiff_t>(at), payload.end());
    LocalCallBytes outs;
    HRESULT hr = E_FAIL;
    try {
      hr = itf->serve(object, method, args, outs, *this);
    } catch (const std::exception& e) {
      CALPENO_LOG(LM_WARNING, "LocalObjects: %C method %u: %C\n", itf->name, unsigned(method), e.what());
      outs.clear();
    } catch (...) {
      CALPENO_LOG(LM_WARNING, "LocalObjects: %C method %u: Unknown exception\n", itf->name, unsigned(method));
      outs.clear();
    }
    object->Release();
    LocalCallBytes response = Result(hr);
    response.insert(response.end(), outs.begin(), outs.end());
    return response;
  }

  LocalCallBytes Release(const LocalCallBytes& payload) {
    size_t at = 0;
    uint32_t handle = 0, count = 0;
    if (!Get32(payload, at, handle) || !Get32(payload, at, count)) return Result(RPC_X_BAD_STUB_DATA);
    IUnknown* gone = nullptr;
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto it = entries_.find(handle);
      if (it == entries_.end()) return Result(RPC_E_DISCONNECTED);
      if (count >= it->second.references) {
        gone = it->second.object;
        byObject_.erase(it->second.key);
        entries_.erase(it);
      } else {
        it->second.references -= count;
      }
    }
    if (gone) gone->Release();  // outside the lock: a final release may call anything
    return Result(S_OK);
  }

  void ReleaseAll() {
    std::map<uint32_t, Entry> entries;
    {
      std::lock_guard<std::mutex> guard(lock_);
      entries.swap(entries_);
      byObject_.clear();
    }
    for (auto& [handle, entry] : entries) entry.object->Release();
  }

 private:
  struct Entry {
    IUnknown* object;  // the exported interface pointer, one reference
    const LocalInterface* itf;
    std::string key;
    uint32_t references;  // held by the client
  };
  std::mutex lock_;
  std::map<uint32_t, Entry> entries_;
  std::unordered_map<std::string, uint32_t> byObject_;
  uint32_t lastHandle_ = 0;
};

}  // namespace

bool OnCallerConnectionClosed(std::function<void()> onClosed) {
  if (!servedCaller || !onClosed) return false;
  return servedCaller->Watch(onClosed);
}

namespace {

// When each open client connection of this host opened, by a number of its
// own; an entry goes when its connection closes.
std::mutex openedLock;
std::map<uint64_t, std::chrono::steady_clock::time_point> openedAt;
uint64_t lastOpened = 0;
// Set once a hosted object has chosen to end the host: a connection opened
// after that is noted too late to hold the host, so its activation is never
// answered (see StopActivationsUnlessRecentCallers).
bool activationsStopped = false;

uint64_t NoteOpened() {
  std::lock_guard<std::mutex> guard(openedLock);
  openedAt.emplace(++lastOpened, std::chrono::steady_clock::now());
  return lastOpened;
}

// Holds an activation of a host that is ending until the process ends.
void HoldIfActivationsStopped() {
  {
    std::lock_guard<std::mutex> guard(openedLock);
    if (!activationsStopped) return;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void NoteClosed(uint64_t number) {
  std::lock_guard<std::mutex> guard(openedLock);
  openedAt.erase(number);
}

}  // namespace

bool StopActivationsUnlessRecentCallers(std::chrono::milliseconds window) {
  const auto since = std::chrono::steady_clock::now() - window;
  std::lock_guard<std::mutex> guard(openedLock);
  for (const auto& opened : openedAt)
    if (opened.second > since) return false;
  activationsStopped = true;
  return true;
}

namespace {

// How long a host whose module gave no factory stays to refuse activations
// once no connection is open.
constexpr int kRefusingHostMs = 1000;
// How long an activation waits for the module to load: what a client gives
// a host to start by default, as when the host listened only once loaded.
constexpr int kModuleWaitMs = 5000;

// The class id from its registry form; false when the text is none.
bool ParseGuid(const std::string& text, GUID& guid) {
  unsigned parts[11];
  if (std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &parts[0], &parts[1], &parts[2], &parts[3],
                  &parts[4], &parts[5], &parts[6], &parts[7], &parts[8], &parts[9], &parts[10]) != 11)
    return false;
  guid.data1 = parts[0];
  guid.data2 = static_cast<uint16_t>(parts[1]);
  guid.data3 = static_cast<uint16_t>(parts[2]);
  for (int i = 0; i < 8; ++i) guid.data4[i] = static_cast<uint8_t>(parts[3 + i]);
  return true;
}

// The class factory of the host's module, set once the module has loaded
// (or failed to). The host listens before it loads the module, so that the
// client's connection and its activation request travel while the module
// loads; an activation waits here for the outcome.
class HostedFactory {
 public:
  ~HostedFactory() {
    if (factory_) factory_->Release();
  }
  // Takes over the factory's reference; null when the module gave none.
  // The first outcome holds.
  void Set(IClassFactory* factory) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (settled_) {
        if (factory) factory->Release();
        return;
      }
      factory_ = factory;
      settled_ = true;
    }
    settledChanged_.notify_all();
  }
  // The factory once the module has loaded; null when it could not be, or
  // when it is still loading after `waitMs`.
  IClassFactory* Wait(int waitMs) {
    std::unique_lock<std::mutex> guard(lock_);
    settledChanged_.wait_for(guard, std::chrono::milliseconds(waitMs), [&] { return settled_; });
    return factory_;
  }

 private:
  std::mutex lock_;
  std::condition_variable settledChanged_;
  bool settled_ = false;
  IClassFactory* factory_ = nullptr;
};

// Loads the module and takes the class's factory; null (said why) when it
// cannot.
IClassFactory* LoadClassFactory(const std::string& clsidText, const GUID& clsid, const std::string& modulePath) {
  void* module = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    CALPENO_LOG(LM_ERROR, "comsurrogate: cannot load %C: %C\n", modulePath.c_str(), dlerror());
    return nullptr;
  }
  auto getClassObject = reinterpret_cast<DllGetClassObjectFunction>(dlsym(module, "DllGetClassObject"));
  if (!getClassObject) {
    CALPENO_LOG(LM_ERROR, "comsurrogate: %C has no DllGetClassObject\n", modulePath.c_str());
    return nullptr;
  }
  IClassFactory* factory = nullptr;
  const HRESULT got = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(got) || !factory) {
    CALPENO_LOG(LM_ERROR, "comsurrogate: no class factory for %C (0x%x)\n", clsidText.c_str(), unsigned(got));
    if (factory) factory->Release();
    return nullptr;
  }
  return factory;
}

// Set by SIGTERM or SIGINT: the host ends as when it is idle (rather than
// die of the signal with a sanitizer's checks at exit unmade).
std::atomic<bool> hostEndAsked{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void AskHostEnd(int) { hostEndAsked = true; }

}  // namespace

int RunLocalServerHost(const std::string& clsidText, const std::string& modulePath, int graceMs) {
  signal(SIGPIPE, SIG_IGN);
  struct sigaction endAction {};
  endAction.sa_handler = AskHostEnd;
  sigemptyset(&endAction.sa_mask);
  sigaction(SIGTERM, &endAction, nullptr);
  sigaction(SIGINT, &endAction, nullptr);
  GUID clsid{};
  if (!ParseGuid(clsidText, clsid)) {
    CALPENO_LOG(LM_ERROR, "comsurrogate: %C is no class id\n", clsidText.c_str());
    return 1;
  }
  const auto hosted = std::make_shared<HostedFactory>();
  const uid_t self = geteuid();
  try {
    LocalCallServer server(
        RuntimeScope::User, SocketName(clsidText),
        [&](const PeerCredentials& peer, LocalCallServer::Handlers& handlers) {
          if (peer.uid != self) return false;
          auto table = std::make_shared<HandleTable>();
          auto caller = std::make_shared<CallerConnection>();
          const uint64_t opened = NoteOpened();
          handlers.onRequest = [table, caller, hosted](uint16_t frame, const LocalCallBytes& payload) {
            ServingCall serving(caller.get());
            switch (frame) {
              case kActivate: {
                HoldIfActivationsStopped();
                size_t at = 0;
                IID iid{};
                if (!GetGuid(payload, at, iid)) return Result(RPC_X_BAD_STUB_DATA);
                // The module registers its interfaces as it gives its factory.
                IClassFactory* factory = hosted->Wait(kModuleWaitMs);
                if (!factory) return Result(CO_E_SERVER_EXEC_FAILURE);
                if (!FindLocalInterface(iid)) return Result(E_NOINTERFACE);
                void* object = nullptr;
                const HRESULT hr = factory->CreateInstance(nullptr, iid, &object);
                if (FAILED(hr) || !object) return Result(FAILED(hr) ? hr : E_FAIL);
                LocalCallBytes response = Result(hr);
                Put32(response, table->Export(static_cast<IUnknown*>(object), iid));
                return response;
              }
              case kInvoke:
                return table->Invoke(payload);
              case kRelease:
                return table->Release(payload);
              default:
                return Result(RPC_X_BAD_STUB_DATA);
            }
          };
          handlers.onClosed = [table, caller, opened](const PeerCredentials&) {
            NoteClosed(opened);
            table->ReleaseAll();
            caller->Close();
          };
          return true;
        });
    // Settled before the server goes, whatever happens: the server waits
    // for its handlers, and an activation waits for this.
    struct Settle {
      HostedFactory& hosted;
      ~Settle() { hosted.Set(nullptr); }
    } settle{*hosted};
    // An activation that came meanwhile is answered once this is settled.
    // Without a factory the host refuses activations for a moment, so that
    // the client that started it (trying to connect every few milliseconds)
    // hears why, and ends.
    hosted->Set(LoadClassFactory(clsidText, clsid, modulePath));
    const bool loaded = hosted->Wait(0) != nullptr;
    const auto idleFor = std::chrono::milliseconds(loaded ? graceMs : kRefusingHostMs);
    auto idleSince = std::chrono::steady_clock::now();
    while (!hostEndAsked) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (server.OpenConnections() > 0)
        idleSince = std::chrono::steady_clock::now();
      else if (std::chrono::steady_clock::now() - idleSince >= idleFor)
        break;
    }
    if (!loaded) return 1;
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, "comsurrogate: %C\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace Platform
