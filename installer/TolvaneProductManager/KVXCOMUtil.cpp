/*
 * Wraps the package-manager service behind plain C++ calls and turns its callbacks into observer
 * events. A service call goes through WithManager or WithExtension, which reconnect if the service
 * no longer answers, borrow an interface, run the call and give the interface back. Events travel
 * the other way: ForwardingSink packs them, the catcher moves them to its own thread, and
 * HandleEvent passes them through FireEvent to the On... methods, which update running_, restart
 * the timer and publish. cookie_ records whether the sink is advised, and registerMode_ decides
 * which event ends an activity. Initialize must supply a working catcher for the inactivity timer
 * to have any effect.
 */
#include "installer/TolvaneProductManager/KVXCOMUtil.h"

#include <ace/Reactor.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>

#include "installer/TolvaneProductManager/PackagePaths.h"
#include "platform/Log.h"
#include "platform/Modules.h"

using Platform::E_FAIL;
using Platform::E_NOINTERFACE;
using Platform::FAILED;
using Platform::S_OK;

namespace {

// Value of cookie_ while no sink is advised. SetupConnectionPoint and the destructor test for it,
// so it must be restored whenever a connection is closed.
constexpr uint32_t kNotAdvised = 0xFEFEFEFE;
constexpr const char* kComponentsContext = "KVXCOMUtil::CreatePackageManagerComponents";

// The cast to unsigned makes failure codes, which are negative, print as plain hex: -1 gives
// 0xFFFFFFFF. That is ten characters and a terminator, so 16 bytes are enough.
std::string Hex(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
  return text;
}

// VARIANT_TRUE is -1 in COM, not 1, so a bool must be mapped rather than cast.
VARIANT_BOOL Flag(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }

// Takes a list only when it is a one-dimensional array of strings and the
// target is still empty.
void TakeList(const StringArrayVariant& list, std::vector<std::string>& target) {
  // A list of another shape is skipped without an error, so the caller sees an empty vector, just
  // as for a list with no entries.
  if (list.vt != (VT_ARRAY | VT_BSTR) || !target.empty() || list.dimensions != 1) return;
  target.insert(target.end(), list.items.begin(), list.items.end());
}

// The index of each list is part of the contract with the service: swapping two lines would
// silently put, say, vendors into products. Each list is checked on its own, so a rejected one
// leaves its vector empty while the others are filled, and the vectors need not have equal
// lengths.
tagManifestMetaData TakeMetaData(const MetaDataLists& lists) {
  tagManifestMetaData data;
  TakeList(lists[0], data.manifestIds);
  TakeList(lists[1], data.types);
  TakeList(lists[2], data.vendors);
  TakeList(lists[3], data.products);
  TakeList(lists[4], data.versions);
  TakeList(lists[5], data.upgradeRules);
  return data;
}

}  // namespace

// The target of the activity timer: a reference-counted handler of its own,
// so that the reactor keeps it alive while its timeout runs, and the object
// may go on the user-interface thread while the reactor's thread is inside
// handle_timeout. After Detach the handler posts nothing more.
class ActivityTimer : public ACE_Event_Handler {
 public:
  ActivityTimer() : ACE_Event_Handler(ACE_Reactor::instance()) {
    // With counting enabled the reactor takes its own reference for a scheduled timer. The count
    // starts at one, and that first reference belongs to KVXCOMUtil, which drops it in its
    // destructor.
    reference_counting_policy().value(ACE_Event_Handler::Reference_Counting_Policy::ENABLED);
  }

  // Catcher and event number change together under the lock, so the reactor's thread cannot pair a
  // new catcher with an old number.
  void Attach(const std::shared_ptr<MessageCatcherBase>& catcher, unsigned eventNumber) {
    std::lock_guard<std::mutex> hold(lock_);
    catcher_ = catcher;
    eventNumber_ = eventNumber;
  }
  void Detach() { Attach(nullptr, 0); }

  int handle_timeout(const ACE_Time_Value&, const void*) override {
    // The local shared_ptr keeps the catcher alive through the post even if Detach runs meanwhile,
    // and posting after the lock is released means Detach never waits for it.
    std::shared_ptr<MessageCatcherBase> catcher;
    unsigned eventNumber = 0;
    {
      std::lock_guard<std::mutex> hold(lock_);
      catcher = catcher_;
      eventNumber = eventNumber_;
    }
    if (catcher) catcher->PostToOriginalThread(eventNumber);
    // Only -1 asks the reactor to cancel the handler. The timer is scheduled without an interval,
    // so it fires once and stays quiet until ResetTimer schedules it again.
    return 1;
  }

 private:
  std::mutex lock_;
  std::shared_ptr<MessageCatcherBase> catcher_;
  unsigned eventNumber_ = 0;
};

// Carries one service event from the connection's thread to the catcher's thread. Fields an event
// doesn't use keep their zero defaults; step and percent matter for number 2 alone.
struct KVXCOMUtil::ServiceEvent {
  int number = 0;  // the event's DISPID
  int32_t step = 0;
  int32_t percent = 0;
  std::string manifestId;
};

namespace {

// The sink advised on the service. Its events come on the connection's
// thread and are handed to the thread of the catcher.
class ForwardingSink : public _IPackageManagerEvents {
 public:
  using Deliver = std::function<void(int number, int32_t step, int32_t percent, const std::string& id)>;
  explicit ForwardingSink(Deliver deliver) : deliver_(std::move(deliver)) {}
  // The error code and text are dropped here, which is why FireEvent later calls OnError with 0
  // and an empty string. The numbers passed to deliver_ must match the cases in FireEvent.
  void OnError(int32_t, const std::string&, const std::string& id) override { deliver_(1, 0, 0, id); }
  void OnProgress(int32_t, int32_t step, int32_t percent, const std::string& id) override {
    deliver_(2, step, percent, id);
  }
  void OnCached(const std::string& id) override { deliver_(3, 0, 0, id); }
  void OnRegistered(const std::string& id) override { deliver_(5, 0, 0, id); }

 private:
  Deliver deliver_;
};

}  // namespace

KVXCOMUtil* KVXCOMUtil::Create() { return new KVXCOMUtil(); }

KVXCOMUtil::KVXCOMUtil()
    : Observable("KVXCOMUtil"), Observer("KVXCOMUtil"), cookie_(kNotAdvised), timer_(new ActivityTimer()) {}

KVXCOMUtil::~KVXCOMUtil() {
  // The service's events stop first, so nothing is handed to the catcher
  // while the rest goes.
  if (cookie_ != kNotAdvised) CloseConnectionPoint();
  // Has to follow CloseConnectionPoint, which needs packageManager_ to reach the service. During
  // destruction the virtual call runs this class's version, not an override in a derived class.
  ReleasePackageManagerComponents();
  running_.clear();
  // Detaching comes before cancelling because a timeout may already be running on the reactor's
  // thread, where cancelling can't stop it; from here on it finds no catcher to copy.
  timer_->Detach();
  // The 1 tells the reactor not to call handle_close on the handler.
  ACE_Reactor::instance()->cancel_timer(timer_, 1);
  // Gives up this object's own reference. If the reactor still holds one for a running timeout,
  // the handler is deleted when that one is dropped, so timer_ must not be used after this.
  timer_->remove_reference();
  catcher_.reset();
  sink_.reset();
}

HRESULT KVXCOMUtil::QueryInterface(Platform::REFIID iid, void** object) {
  if (!object) return Platform::E_POINTER;
  *object = nullptr;
  // The casts matter because the class has several bases: each interface can sit at a different
  // address inside the object, and a void pointer made from plain this would lose that.
  if (iid == Platform::IID_IUnknown) {
    *object = static_cast<Platform::IUnknown*>(this);
  } else if (iid == DIID__IPackageManagerEvents) {
    *object = static_cast<_IPackageManagerEvents*>(this);
  } else {
    return E_NOINTERFACE;
  }
  // The reference belongs to the caller, who must Release it. The failing branch returns earlier
  // and leaves both the count and the null pointer as they are.
  AddRef();
  return S_OK;
}

uint32_t KVXCOMUtil::AddRef() { return references_.Add(); }

// The destructor is protected, so the deletion is passed in as a lambda, which has this member's
// access to it.
uint32_t KVXCOMUtil::Release() { return references_.Release([this] { delete this; }); }

// --- life cycle ---

void KVXCOMUtil::Initialize() { Initialize(std::make_shared<MessageCatcher>()); }

void KVXCOMUtil::Initialize(const std::shared_ptr<MessageCatcherBase>& catcher) {
  // Connecting comes first, so when it throws, no catcher has been initialised or observed and
  // there is nothing to undo.
  Connect();
  // With a null catcher, or one that fails to initialise, the object still works, but service
  // events go straight through Deliver and the inactivity timer has nowhere to post.
  if (catcher && catcher->Initialize()) {
    catcher_ = catcher;
    catcherEvent_ = catcher->RegisterEvent();
    serviceEvent_ = catcher->RegisterEvent();
    timer_->Attach(catcher_, catcherEvent_);
    {
      // The sink gets its own copy of catcher and number, guarded by sinkLock_, because it reads
      // them on the connection's thread while catcher_ is used without a lock.
      std::lock_guard<std::mutex> hold(sinkLock_);
      sinkCatcher_ = catcher_;
      sinkEvent_ = serviceEvent_;
    }
    // Both event numbers are combined into one mask, and HandleEvent tells them apart again by
    // comparing against each.
    Observe(catcher_.get(), catcherEvent_ | serviceEvent_);
  }
}

// Takes things down from the source outwards: first the service stops sending, then the interfaces
// go, then the observer link, and the catcher is destroyed last, once the sink and the timer no
// longer refer to it.
void KVXCOMUtil::Uninitialize() {
  CloseConnectionPoint();
  ReleasePackageManagerComponents();
  if (catcher_) {
    Observer::Detach();
    {
      std::lock_guard<std::mutex> hold(sinkLock_);
      sinkCatcher_.reset();
    }
    timer_->Detach();
    catcher_->Destroy();
    catcher_.reset();
  }
}

// --- connecting ---

void KVXCOMUtil::Throw(const char* operation, HRESULT result, const std::string& info) {
  // Throw("GetVersions", -1, "a/b") gives "KVXCOMUtil::GetVersions failed with hresult:
  // 0xFFFFFFFF", then a second line "Additional info: a/b". With empty info the second line is
  // left out.
  std::string text = std::string("KVXCOMUtil::") + operation + " failed with hresult: " + Hex(result) + "\n";
  if (!info.empty()) text += "Additional info: " + info + "\n";
  throw PMException(text);
}

HRESULT KVXCOMUtil::CreatePackageManager() {
  return CreatePackageManagerObject(kPackageManagerProgID, IID_IPackageManager,
                                    reinterpret_cast<void**>(&packageManager_));
}

HRESULT KVXCOMUtil::CreatePackageManagerExt() {
  return CreatePackageManagerObject(kPackageManagerExtProgID, IID_IPackageManagerExt,
                                    reinterpret_cast<void**>(&packageManagerExt_));
}

// Nulling the pointers makes a second call harmless and makes the two GetI... methods answer
// E_FAIL, which IsServerValid reads as not connected.
void KVXCOMUtil::ReleasePackageManagerComponents() {
  if (packageManager_) packageManager_->Release();
  if (packageManagerExt_) packageManagerExt_->Release();
  packageManager_ = nullptr;
  packageManagerExt_ = nullptr;
}

HRESULT KVXCOMUtil::GetIPackageManager(IPackageManager** manager) {
  if (!packageManager_) return E_FAIL;
  // Hands out a separate reference, so each caller must Release what it gets; packageManager_
  // keeps its own. With no manager held, the output pointer is left untouched, and callers
  // therefore start it at null.
  return packageManager_->QueryInterface(IID_IPackageManager, reinterpret_cast<void**>(manager));
}

HRESULT KVXCOMUtil::GetIPackageManagerExt(IPackageManagerExt** extension) {
  if (!packageManagerExt_) return E_FAIL;
  return packageManagerExt_->QueryInterface(IID_IPackageManagerExt, reinterpret_cast<void**>(extension));
}

void KVXCOMUtil::SetupConnectionPoint() {
  // A second Advise would overwrite cookie_ and lose the number needed to end the first
  // connection.
  if (cookie_ != kNotAdvised) Throw("SetupConnectionPoint", E_FAIL, "");
  IPackageManager* manager = nullptr;
  HRESULT result = GetIPackageManager(&manager);
  if (!FAILED(result)) {
    // The sink is made once and reused on every reconnect. It captures this, so the connection has
    // to be closed before the object goes, as the destructor does.
    if (!sink_) {
      sink_ =
          std::make_shared<ForwardingSink>([this](int number, int32_t step, int32_t percent, const std::string& id) {
            auto event = std::make_shared<ServiceEvent>();
            event->number = number;
            event->step = step;
            event->percent = percent;
            event->manifestId = id;
            std::shared_ptr<MessageCatcherBase> catcher;
            unsigned eventNumber = 0;
            {
              std::lock_guard<std::mutex> hold(sinkLock_);
              catcher = sinkCatcher_;
              eventNumber = sinkEvent_;
            }
            // The catcher is copied under sinkLock_ and used after the lock is released, so
            // delivering an event, which can run observers, never happens with the lock held.
            if (catcher)
              catcher->PostToOriginalThread(eventNumber, event);
            else
              Deliver(event);
          });
    }
    // Advise writes into a local, so a failed attempt leaves cookie_ at kNotAdvised and a later
    // attempt passes the check at the top.
    uint32_t cookie = kNotAdvised;
    result = manager->Advise(sink_.get(), cookie);
    manager->Release();
    if (!FAILED(result)) cookie_ = cookie;
  }
  if (FAILED(result)) Throw("SetupConnectionPoint", result, "");
}

void KVXCOMUtil::CloseConnectionPoint() {
  IPackageManager* manager = nullptr;
  HRESULT result = GetIPackageManager(&manager);
  if (!FAILED(result)) {
    result = manager->Unadvise(cookie_);
    manager->Release();
    // Reset even when Unadvise fails, as it may when the service has died. Otherwise the next
    // SetupConnectionPoint would refuse to run and reconnecting would be impossible.
    cookie_ = kNotAdvised;
  }
  if (FAILED(result))
    CALPENO_LOG(LM_ERROR, "KVXCOMUtil::CloseConnectionPoint, DispEventUnadvise failed 0x%08X\n",
                static_cast<unsigned>(result));
}

// Tries to create and connect everything; on a first failure it registers the service and calls
// itself once more. If that attempt fails too, the inner call finds registrationTried_ set, logs
// and rethrows, and the exception leaves the outer call as well. So the depth never exceeds two.
void KVXCOMUtil::CreatePackageManagerComponents() {
  try {
    ReleasePackageManagerComponents();
    HRESULT result = CreatePackageManager();
    if (FAILED(result)) Throw("CreatePackageManager", result, "");
    result = CreatePackageManagerExt();
    if (FAILED(result)) Throw("CreatePackageManagerExt", result, "");
    SetupConnectionPoint();
  } catch (const PMException&) {
    // Creation may have stopped halfway, for instance with the manager made but not the extension,
    // so whatever was obtained is released before retrying or giving up.
    ReleasePackageManagerComponents();
    if (registrationTried_) {
      CALPENO_LOG(LM_ERROR, "%C Registration of packagemanager doesn't solve creation problem.\n", kComponentsContext);
      throw;
    }
    const bool registered = EnsureRegisteredPackageManager();
    // Set whether or not registration worked and not cleared again, so the program is started at
    // most once in the object's life, later reconnects included. It must be set before the
    // recursive call, or repeated failures would recurse without end.
    registrationTried_ = true;
    if (!registered) {
      CALPENO_LOG(LM_ERROR, "%C Registration of packagemanager failed.\n", kComponentsContext);
      // Rethrows the creation error that led here; the registration failure itself shows up only
      // in the log.
      throw;
    }
    CreatePackageManagerComponents();
  }
}

bool KVXCOMUtil::EnsureRegisteredPackageManager() {
  std::string error;
  // The function's address selects the module whose folder is passed on to the service program's
  // start. An empty folder means the lookup failed, with the reason in error.
  const std::string folder = Platform::ModuleFolder(reinterpret_cast<const void*>(&CreatePackageManagerObject), error);
  if (folder.empty()) {
    CALPENO_LOG(LM_ERROR, "%C: Error= %d Cannot find module handle %C\n", "KVXCOMUtil::EnsureRegisteredPackageManager",
                errno, error.c_str());
    return false;
  }
  return StartPackageManagerProgram(folder, "");
}

void KVXCOMUtil::Connect() { CreatePackageManagerComponents(); }

// Asks the manager for an interface it is expected not to have. E_NOINTERFACE shows that something
// answered the question; any other result, even success, counts as not valid. A pointer that does
// come back is released so that no reference leaks.
bool KVXCOMUtil::IsServerValid() {
  IPackageManager* manager = nullptr;
  if (FAILED(GetIPackageManager(&manager))) return false;
  void* probe = nullptr;
  const HRESULT answer = manager->QueryInterface(IID_PackageManagerProbe, &probe);
  if (probe) static_cast<Platform::IUnknown*>(probe)->Release();
  manager->Release();
  return answer == E_NOINTERFACE;
}

// The old connection is closed while its manager is still held, because releasing first would
// leave cookie_ set and block the new Advise. Connect can throw PMException, and that passes
// through every service call, including the Start... methods that otherwise answer false.
void KVXCOMUtil::EnsureConnected() {
  if (IsServerValid()) return;
  CloseConnectionPoint();
  ReleasePackageManagerComponents();
  Connect();
}

// --- service calls ---

template <class Call>
HRESULT KVXCOMUtil::WithManager(Call call) {
  // Runs before each call, so a service that has restarted is picked up here. The interface given
  // to the call is valid only until the call returns and must not be kept.
  EnsureConnected();
  IPackageManager* manager = nullptr;
  HRESULT result = GetIPackageManager(&manager);
  if (FAILED(result)) return result;
  result = call(*manager);
  manager->Release();
  return result;
}

template <class Call>
HRESULT KVXCOMUtil::WithExtension(Call call) {
  // Validity is judged by the manager interface alone, but a reconnect replaces both interfaces,
  // so the extension is fetched only afterwards.
  EnsureConnected();
  IPackageManagerExt* extension = nullptr;
  HRESULT result = GetIPackageManagerExt(&extension);
  if (FAILED(result)) return result;
  result = call(*extension);
  extension->Release();
  return result;
}

// The format must take the hex result first and the id second. Always answers false so that
// callers can log and return in one statement.
bool KVXCOMUtil::LogStartFailure(const char* format, HRESULT result, const std::string& manifestId) {
  CALPENO_LOG(LM_ERROR, format, static_cast<unsigned>(result), manifestId.c_str());
  return false;
}

std::string KVXCOMUtil::IsVersionActive(const std::string& manifestId) {
  std::string versions;
  HRESULT result = WithManager([&](IPackageManager& manager) { return manager.IsVersionActive(manifestId, versions); });
  if (FAILED(result)) Throw("IsVersionActive", result, manifestId);
  return versions;
}

std::string KVXCOMUtil::GetPMVersion() {
  std::string version;
  HRESULT result = WithManager([&](IPackageManager& manager) { return manager.GetPMVersion(version); });
  if (FAILED(result)) Throw("GetPMVersion", result, "");
  return version;
}

bool KVXCOMUtil::StartCache(const std::string& url, const std::string& manifestId) {
  HRESULT result = WithManager([&](IPackageManager& manager) { return manager.StartCache(url, manifestId); });
  if (FAILED(result)) return LogStartFailure("KVXCOMUtil::StartCache failed with 0x%08X for %C\n", result, manifestId);
  // Makes OnCached the event that ends the activity; StartCacheAndRegister sets the flag so that
  // the id stays listed until OnRegistered.
  registerMode_ = false;
  AddRunningActivity(manifestId);
  ResetTimer();
  return true;
}

bool KVXCOMUtil::StartCacheAndRegister(const std::string& url, const std::string& manifestId) {
  HRESULT result =
      WithManager([&](IPackageManager& manager) { return manager.StartCacheAndRegister(url, manifestId); });
  if (FAILED(result))
    return LogStartFailure("KVXCOMUtil::StartCacheAndRegister failed 0x%08X for %C\n", result, manifestId);
  registerMode_ = true;
  AddRunningActivity(manifestId);
  ResetTimer();
  return true;
}

// Adds no running activity and starts no timer, so while nothing else is running, progress for
// this id is logged and dropped by OnProgress.
bool KVXCOMUtil::StartCacheAndRun(const std::string& first, const std::string& manifestId, const std::string& third) {
  HRESULT result =
      WithManager([&](IPackageManager& manager) { return manager.StartCacheAndRun(first, manifestId, third); });
  if (FAILED(result)) return LogStartFailure("KVXCOMUtil::StartCacheAndRun failed 0x%08X for %C\n", result, manifestId);
  return true;
}

bool KVXCOMUtil::AddPrestagingURL(const std::string& url, const std::string& relativePath) {
  HRESULT result = WithManager([&](IPackageManager& manager) { return manager.AddPrestagingURL(url, relativePath); });
  if (FAILED(result)) {
    CALPENO_LOG(LM_ERROR, "KVXCOMUtil::AddPrestagingURL failed 0x%08X\n", static_cast<unsigned>(result));
    return false;
  }
  return true;
}

bool KVXCOMUtil::RemovePrestagingURL(const std::string& url, const std::string& relativePath) {
  HRESULT result =
      WithManager([&](IPackageManager& manager) { return manager.RemovePrestagingURL(url, relativePath); });
  if (FAILED(result)) {
    CALPENO_LOG(LM_ERROR, "KVXCOMUtil::RemovePrestagingURL failed 0x%08X\n", static_cast<unsigned>(result));
    return false;
  }
  return true;
}

std::vector<std::string> KVXCOMUtil::GetManifestIDs(const std::string& url) {
  StringArrayVariant ids;
  HRESULT result = WithExtension([&](IPackageManagerExt& extension) { return extension.GetManifestIDs(url, ids); });
  if (FAILED(result)) Throw("GetManifestIDs", result, url);
  std::vector<std::string> list;
  // A result that isn't a string array yields an empty list here, not an exception; only a failed
  // call throws.
  TakeList(ids, list);
  return list;
}

tagManifestMetaData KVXCOMUtil::GetManifestIDsDependOn(bool local, const std::string& url, const std::string& vendor,
                                                       const std::string& product, const std::string& version) {
  MetaDataLists lists;
  HRESULT result = WithExtension([&](IPackageManagerExt& extension) {
    return extension.GetManifestIDsDependOn(Flag(local), url, vendor, product, version, lists);
  });
  if (FAILED(result)) Throw("GetManifestIDsDependOn", result, vendor + "/" + product + "/" + version);
  return TakeMetaData(lists);
}

std::string KVXCOMUtil::GetManifest(const std::string& url, const std::string& manifestId) {
  std::string path;
  HRESULT result =
      WithExtension([&](IPackageManagerExt& extension) { return extension.GetManifest(url, manifestId, path); });
  if (FAILED(result)) Throw("GetManifest", result, manifestId);
  return path;
}

std::vector<std::string> KVXCOMUtil::GetVersions(bool local, const std::string& url, const std::string& vendor,
                                                 const std::string& product) {
  StringArrayVariant versions;
  HRESULT result = WithExtension([&](IPackageManagerExt& extension) {
    return extension.GetVersions(Flag(local), url, vendor, product, versions);
  });
  if (FAILED(result)) Throw("GetVersions", result, vendor + "/" + product);
  std::vector<std::string> list;
  TakeList(versions, list);
  return list;
}

void KVXCOMUtil::IsSourceCached(const std::string& url, const std::string& manifestId, bool& cached) {
  // Cleared first, so the caller's variable reads false if the call throws.
  cached = false;
  VARIANT_BOOL answer = VARIANT_FALSE;
  HRESULT result =
      WithExtension([&](IPackageManagerExt& extension) { return extension.IsSourceCached(url, manifestId, answer); });
  if (FAILED(result)) Throw("IsSourceCached", result, manifestId);
  // Any value other than VARIANT_FALSE counts as true, so an answer of 1 works as well as -1.
  cached = answer != VARIANT_FALSE;
}

bool KVXCOMUtil::StartUnregister(const std::string& url, const std::string& manifestId) {
  HRESULT result =
      WithExtension([&](IPackageManagerExt& extension) { return extension.StartUnregister(url, manifestId); });
  if (FAILED(result)) return LogStartFailure("KVXCOMUtil::StartUnregister failed 0x%08X for %C\n", result, manifestId);
  // Listed only after the service has accepted the start, so a refused one leaves no entry that no
  // event would ever remove.
  AddRunningActivity(manifestId);
  return true;
}

tagManifestMetaData KVXCOMUtil::GetManifestIDsHostableOn(bool local, const std::string& url,
                                                         const std::string& hostName, const std::string& hostVersion) {
  MetaDataLists lists;
  HRESULT result = WithExtension([&](IPackageManagerExt& extension) {
    return extension.GetManifestIDsHostableOn(Flag(local), url, hostName, hostVersion, lists);
  });
  if (FAILED(result)) Throw("GetManifestIDsHostableOn", result, hostName + "/" + hostVersion);
  return TakeMetaData(lists);
}

// --- running activities ---

void KVXCOMUtil::AddRunningActivity(const std::string& manifestId) { running_.push_back(manifestId); }

void KVXCOMUtil::RemoveManifestFromRunningActivities(const std::string& manifestId) {
  static const char* const context = "KVXCOMUtil::RemoveManifestFromRunningActivities";
  if (manifestId.empty()) {
    CALPENO_LOG(LM_ERROR, "%C Event received without manifestID\n", context);
    // Without an id there is no telling which activity ended, so the oldest is dropped; otherwise
    // the list might never empty and the timer would keep being scheduled.
    if (!running_.empty()) running_.pop_front();
    return;
  }
  for (auto it = running_.begin(); it != running_.end(); ++it) {
    if (*it == manifestId) {
      // Removes one entry per event. An id started twice is listed twice and needs two ending
      // events.
      running_.erase(it);
      return;
    }
  }
  CALPENO_LOG(LM_DEBUG, "%C %C not found\n", context, manifestId.c_str());
}

// Cancelling before scheduling keeps at most one timer pending, and an empty list leaves none.
// With 30 s, an event 20 s after the start moves the expiry to 50 s. A changed timeout applies
// from the next reset.
void KVXCOMUtil::ResetTimer() {
  ACE_Reactor* reactor = ACE_Reactor::instance();
  reactor->cancel_timer(timer_, 1);
  if (!running_.empty()) reactor->schedule_timer(timer_, nullptr, activityTimeout_);
}

void KVXCOMUtil::OnTimerEvent() {
  // A service that still answers is merely slow, so the wait starts over and no activity is ended.
  if (IsServerValid()) {
    ResetTimer();
    return;
  }
  // Works on a copy because the loop erases from running_, and an observer of EV_ERROR may start
  // new activities. With a and b running, a is removed, the timer restarts for b and a is
  // published; then b is removed, no timer is left and b is published.
  const std::list<std::string> ids = running_;
  for (const std::string& id : ids) {
    RemoveManifestFromRunningActivities(id);
    ResetTimer();
    std::string published = id;
    PostEvent(EV_ERROR, &published);
  }
}

// --- events ---

void KVXCOMUtil::HandleEvent(Observable* observable, unsigned eventId, void* data) {
  // Also drops whatever arrives after Uninitialize, when catcher_ is null.
  if (!catcher_ || observable != catcher_.get()) return;
  if (eventId == catcherEvent_) {
    OnTimerEvent();
  } else if (eventId == serviceEvent_ && data) {
    const auto* event = static_cast<const ServiceEvent*>(data);
    FireEvent(event->number, event->manifestId, event->step, event->percent);
  }
}

void KVXCOMUtil::Deliver(const std::shared_ptr<ServiceEvent>& event) {
  FireEvent(event->number, event->manifestId, event->step, event->percent);
}

void KVXCOMUtil::OnError(int32_t, const std::string&, const std::string& manifestId) {
  // Removal comes before publishing, so an observer that reads RunningActivities in response no
  // longer finds the id there.
  RemoveManifestFromRunningActivities(manifestId);
  ResetTimer();
  std::string published = manifestId;
  PostEvent(EV_ERROR, &published);
}

void KVXCOMUtil::OnProgress(int32_t, int32_t step, int32_t percent, const std::string& manifestId) {
  ProgressInfo info;
  info.step = step;
  info.percent = percent;
  info.manifestId = manifestId;
  // Progress that arrives when nothing is running is not published. Otherwise the id isn't
  // compared with the list, so progress for any id restarts the timer.
  if (running_.empty()) {
    CALPENO_LOG(LM_WARNING, "%C No activities and still progress...\n", "KVXCOMUtil::FireEvent");
    return;
  }
  ResetTimer();
  PostEvent(EV_PROGRESS, &info);
}

void KVXCOMUtil::OnCached(const std::string& manifestId) {
  // The final 100 percent has to be sent before the removal: if this were the only running id, the
  // list would then be empty and OnProgress would drop it.
  OnProgress(1, 1, 100, manifestId);
  if (!registerMode_) RemoveManifestFromRunningActivities(manifestId);
  ResetTimer();
  std::string published = manifestId;
  PostEvent(EV_CACHED, &published);
}

void KVXCOMUtil::OnRegistered(const std::string& manifestId) {
  if (registerMode_) RemoveManifestFromRunningActivities(manifestId);
  ResetTimer();
  // Counted after the removal: with two ids running in register mode, the first registration
  // publishes 1 and the second 0.
  int32_t left = static_cast<int32_t>(running_.size());
  PostEvent(EV_REGISTERED, &left);
}

// Service numbers differ from the published event values: 3 leads to EV_CACHED, which is 4, and 5
// to EV_REGISTERED, which is 8. A number without a case, such as 4, is logged and changes nothing.
void KVXCOMUtil::FireEvent(int eventNumber, const std::string& manifestId, int32_t step, int32_t percent) {
  switch (eventNumber) {
    case 1:
      OnError(0, std::string(), manifestId);
      break;
    case 2:
      OnProgress(0, step, percent, manifestId);
      break;
    case 3:
      OnCached(manifestId);
      break;
    case 5:
      OnRegistered(manifestId);
      break;
    default:
      CALPENO_LOG(LM_ERROR, "%C Unhandled eventType\n", "KVXCOMUtil::FireEvent");
      break;
  }
}
