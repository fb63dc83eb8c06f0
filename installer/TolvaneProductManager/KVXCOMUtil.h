// The installer's one connection to the package-manager service: creates
// its two objects (running the service program once to register it when
// creation fails), checks before every call that the service is alive and
// connects again when it is not, turns the service's lists and flags into
// strings and bools, and republishes the service's events on the observer
// bus as this object's events:
//
//   1 EV_ERROR       the manifest id (std::string*)
//   2 EV_PROGRESS    a ProgressInfo*
//   4 EV_CACHED      the manifest id (std::string*)
//   8 EV_REGISTERED  the number of running activities left (int32_t*)
//
// It keeps the manifest ids whose caching or registration it started
// (running activities, oldest first) under an inactivity timer on the
// process-wide reactor (30 s unless SetActivityTimeout says otherwise): when
// it expires and the service is gone, each running id ends with EV_ERROR,
// oldest first. The host runs the reactor's event loop; the timer only posts
// to the message catcher, so the list and the observers are touched on the
// thread that initialised the object alone, which is also where the
// service's events are republished (they arrive on the connection's thread
// and go through the catcher). Without a catcher the events are published
// on the connection's thread.
//
// Failed queries throw PMException; failed starts are logged and answer
// false. Use the object on the thread that initialised it. Created with
// Create() holding one reference; Release() destroys it.
#pragma once

#include <ace/Event_Handler.h>
#include <ace/Time_Value.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basekit/Base/Tasks/Observer.h"
#include "installer/InstallerExport.h"
#include "installer/TolvaneProductManager/ManifestMetaData.h"
#include "installer/TolvaneProductManager/MessageCatcher.h"
#include "installer/TolvaneProductManager/PMException.h"
#include "installer/TolvaneProductManager/PackageManager.h"

class ActivityTimer;

class TAVIOINSTALLER_EXPORT KVXCOMUtil : public Platform::IUnknown,
                                         public _IPackageManagerEvents,
                                         public Observable,
                                         public Observer {
 public:
  enum OBSERVABLEEVENTS { EV_ERROR = 1, EV_PROGRESS = 2, EV_CACHED = 4, EV_REGISTERED = 8 };

  // A new object with one reference.
  static KVXCOMUtil* Create();

  HRESULT QueryInterface(Platform::REFIID iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  // Creates a MessageCatcher on this thread and connects; throws PMException
  // when the service cannot be reached.
  void Initialize();
  void Initialize(const std::shared_ptr<MessageCatcherBase>& catcher);
  void Uninitialize();

  virtual std::string IsVersionActive(const std::string& manifestId);
  virtual std::string GetPMVersion();
  virtual bool StartCache(const std::string& url, const std::string& manifestId);
  virtual bool StartCacheAndRegister(const std::string& url, const std::string& manifestId);
  virtual bool StartCacheAndRun(const std::string& first, const std::string& manifestId, const std::string& third);
  virtual bool AddPrestagingURL(const std::string& url, const std::string& relativePath);
  virtual bool RemovePrestagingURL(const std::string& url, const std::string& relativePath);
  virtual std::vector<std::string> GetManifestIDs(const std::string& url);
  virtual tagManifestMetaData GetManifestIDsDependOn(bool local, const std::string& url, const std::string& vendor,
                                                     const std::string& product, const std::string& version);
  virtual std::string GetManifest(const std::string& url, const std::string& manifestId);
  virtual std::vector<std::string> GetVersions(bool local, const std::string& url, const std::string& vendor,
                                               const std::string& product);
  virtual void IsSourceCached(const std::string& url, const std::string& manifestId, bool& cached);
  virtual bool StartUnregister(const std::string& url, const std::string& manifestId);
  virtual tagManifestMetaData GetManifestIDsHostableOn(bool local, const std::string& url,
                                                       const std::string& hostName, const std::string& hostVersion);

  // Applies a service event by its number (1 error, 2 progress, 3 cached,
  // 5 registered) on the calling thread.
  void FireEvent(int eventNumber, const std::string& manifestId, int32_t step = 0, int32_t percent = 0);

  // The service's events (the sink).
  void OnError(int32_t code, const std::string& text, const std::string& manifestId) override;
  void OnProgress(int32_t number, int32_t step, int32_t percent, const std::string& manifestId) override;
  void OnCached(const std::string& manifestId) override;
  void OnRegistered(const std::string& manifestId) override;

  void HandleEvent(Observable* observable, unsigned eventId, void* data) override;

  // The inactivity time of running activities (30 s by default).
  void SetActivityTimeout(const ACE_Time_Value& timeout) { activityTimeout_ = timeout; }
  // The running activities, oldest first.
  std::vector<std::string> RunningActivities() const { return {running_.begin(), running_.end()}; }
  bool RegistrationTried() const { return registrationTried_; }

 protected:
  KVXCOMUtil();
  ~KVXCOMUtil() override;

  virtual HRESULT CreatePackageManager();
  virtual HRESULT CreatePackageManagerExt();
  virtual void ReleasePackageManagerComponents();
  virtual HRESULT GetIPackageManager(IPackageManager** manager);
  virtual HRESULT GetIPackageManagerExt(IPackageManagerExt** extension);

  // The two interfaces held (one reference each), or none.
  IPackageManager* packageManager_ = nullptr;
  IPackageManagerExt* packageManagerExt_ = nullptr;

 private:
  struct ServiceEvent;

  void Connect();
  void CreatePackageManagerComponents();
  bool EnsureRegisteredPackageManager();
  void SetupConnectionPoint();
  void CloseConnectionPoint();
  bool IsServerValid();
  void EnsureConnected();
  // Connects when needed and calls `call` with the interface from its hook.
  template <class Call>
  HRESULT WithManager(Call call);
  template <class Call>
  HRESULT WithExtension(Call call);
  void AddRunningActivity(const std::string& manifestId);
  void RemoveManifestFromRunningActivities(const std::string& manifestId);
  void ResetTimer();
  void OnTimerEvent();
  void Deliver(const std::shared_ptr<ServiceEvent>& event);
  [[noreturn]] void Throw(const char* operation, HRESULT result, const std::string& info);
  bool LogStartFailure(const char* format, HRESULT result, const std::string& manifestId);

  Platform::ReferenceCount<> references_{1};
  uint32_t cookie_;
  std::list<std::string> running_;
  bool registerMode_ = false;
  bool registrationTried_ = false;
  std::shared_ptr<MessageCatcherBase> catcher_;
  unsigned catcherEvent_ = 0;
  unsigned serviceEvent_ = 0;
  ACE_Time_Value activityTimeout_{30, 0};
  ActivityTimer* timer_;  // reference-counted by the reactor's rules
  // The sink advised on the service, and where it hands the events (read on
  // the connection's thread).
  std::shared_ptr<_IPackageManagerEvents> sink_;
  std::mutex sinkLock_;
  std::shared_ptr<MessageCatcherBase> sinkCatcher_;
  unsigned sinkEvent_ = 0;
};
