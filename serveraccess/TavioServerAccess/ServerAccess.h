// The server-access object: the one object of the surrogate host that every
// viewer process reaches first. It configures the process and opens the
// server session (ServerAccessSession) from the viewer's XML configuration,
// hands out one study-transport object per study key and one coefficient
// provider per study UID (each kept in its registry, so viewer processes
// share them), forwards study deletion and DICOM storage to the session's
// transport, and watches the viewer processes that register with it: when
// the last of them has ended, the host ends.
//
// Registration. RegisterProcess watches a process of the host's own user
// through a pidfd; a process that cannot be opened (gone, or another user's)
// is not kept and the call answers E_INVALIDARG. When the call comes from a
// viewer over its connection, the connection's close also ends the
// registration (the viewer ended or let go of the host). Once no registered
// process is left, the host flushes its log and leaves with exit code 0 --
// after a client that connected within the last few seconds has had those
// seconds to register (it activated the host and is about to), or has gone.
//
// The registries and the memory budget are made once and live as long as
// the object, which the class factory keeps for the life of the host, so
// objects still held and later activations always find them. Neither the
// configuration XML nor the logon token is ever logged.
//
// Threads: free-threaded. One lock serialises Initialize (the session's
// set-up included), CreateStudyTransport, RegisterProcess, CreateCoeffProvider
// and the end of a watch; DeleteStudy and StoreDICOM run beside them on the
// session's transports.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/Automation.h"
#include "serveraccess/TavioServerAccess/TavioServerAccessExport.h"
#include "serveraccess/objbridge/ServerAccessInterfaces.h"

class ProviderManager;
class StudyTransportManager;
class TVSAConfiguration;
struct ServerSetting;
namespace Platform {
class ProcessWatch;
}

class TAVIOSERVERACCESS_EXPORT ServerAccess {
 public:
  using ByteString = TavioServerAccessLib::ByteString;
  using eTransportType = TavioServerAccessLib::eTransportType;
  using eHostLocation = TavioServerAccessLib::eHostLocation;

  ServerAccess();
  // Stops the watches (without ending the process) and waits for them.
  virtual ~ServerAccess();
  ServerAccess(const ServerAccess&) = delete;
  ServerAccess& operator=(const ServerAccess&) = delete;

  // The memory budget (once per process) and the two registries; S_OK.
  HRESULT FinalConstructSA();
  // Run when only the class factory's reference is left. The registries and
  // the memory budget stay: objects that viewers still hold release into
  // them, and the next activation uses them.
  void FinalReleaseSA();

  HRESULT Initialize(const std::string& bstrXML, std::string* pbstrError);
  HRESULT CreateStudyTransport(const std::string& studyUID, const std::string& studyURL, eTransportType transportType,
                               const std::string& patientName, const std::string& patientID,
                               const std::string& accessionNumber, const std::string& strVqkCoeffConnection,
                               eHostLocation hostLocation, int32_t nIsWAN, int32_t bEnableProxy,
                               TavioServerAccessLib::ISAStudyTransport** ppITransport);
  HRESULT RegisterProcess(int32_t processID);
  HRESULT CreateCoeffProvider(const std::string& bstrStudyUID,
                              TavioServerAccessLib::ISACoeffProvider** ppICoeffProvider);
  HRESULT DeleteStudy(const std::string& bstrStudyUID, const std::string& bstrKeyInfo);
  // E_INVALIDARG when dataSize is more than the bytes of pData.
  HRESULT StoreDICOM(const std::string& keyInfo, const ByteString& pData, uint32_t dataSize, int32_t bEnableProxy);

  // Waits until the registered process has ended (or its registration was
  // ended), then forgets it; the last one gone ends the host, once no client
  // that connected within the last few seconds is left to register.
  void MonitorProcess(int32_t processID);

  // How many processes are registered now.
  size_t RegisteredProcesses();

 protected:
  // Ends the host once its last registered process has gone: the log
  // flushed, then Platform::LeaveProcess(0) (_exit after the leak check of
  // an AddressSanitizer build).
  virtual void EndProcess();

 private:
  void LoadServerSetting(const TVSAConfiguration& configuration, ServerSetting& setting) const;
  StudyTransportManager& GetStudyTransportManager() const;
  ProviderManager& GetProviderManager() const;
  static void HoldUntilCallerCloses(const std::shared_ptr<Platform::ProcessWatch>& watch,
                                    const std::shared_ptr<std::atomic<int>>& holding);

  std::unique_ptr<StudyTransportManager> studyTransportManager;
  std::unique_ptr<ProviderManager> providerManager;
  std::set<int32_t> processIds;
  std::mutex lock;
  std::condition_variable registered;  // a process registered, or the object stops
  std::map<int32_t, std::shared_ptr<Platform::ProcessWatch>> watches;
  // Per registered process: how many callers hold its registration.
  std::map<int32_t, std::shared_ptr<std::atomic<int>>> holders;
  // One per registered process. A monitor whose process ended marks itself
  // ended, last and under the lock; the next registration, the host's end
  // and the destructor join the ended ones, so no finished thread is left
  // unjoined when the host ends by _exit.
  std::vector<std::thread> monitors;
  std::vector<std::thread::id> endedMonitors;
  void JoinEndedMonitors();  // with the lock held
  bool stopping = false;
  bool memoryBudget = false;
};

// The COM class of ServerAccess: IServerAccess forwarded to ServerAccess
// unchanged, and ISupportErrorInfo. Made once per host by the module's
// singleton class factory, which holds its first reference for the life of
// the host; a release that leaves only that reference runs FinalReleaseSA.
class TAVIOSERVERACCESS_EXPORT CServerAccess final : public ServerAccess,
                                                     public TavioServerAccessLib::IServerAccess,
                                                     public Platform::ISupportErrorInfo {
 public:
  // The object with its first reference, FinalConstructSA run; the failure
  // of that, the object then gone.
  static HRESULT CreateInstance(Platform::IUnknown** object);

  HRESULT QueryInterface(const Platform::IID& iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT InterfaceSupportsErrorInfo(const Platform::IID& iid) override;

  using eTransportType = TavioServerAccessLib::eTransportType;
  using eHostLocation = TavioServerAccessLib::eHostLocation;
  using ISAStudyTransport = TavioServerAccessLib::ISAStudyTransport;
  using ISACoeffProvider = TavioServerAccessLib::ISACoeffProvider;

#define SA_OVERRIDE_METHOD(id, name, params, args) HRESULT name params override;
  SA_METHODS_IServerAccess(SA_OVERRIDE_METHOD)
#undef SA_OVERRIDE_METHOD

      private : CServerAccess() = default;
  ~CServerAccess() override = default;

  std::atomic<uint32_t> references_{1};
};
