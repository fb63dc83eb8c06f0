#include "serveraccess/TavioServerAccess/ServerAccess.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <vector>

#include "memory/memproxy/MemoryManager.h"
#include "platform/LocalObjects.h"
#include "platform/Log.h"
#include "platform/Process.h"
#include "platform/ProcessLiveness.h"
#include "serveraccess/TavioServerAccess/ProviderManager.h"
#include "serveraccess/TavioServerAccess/SACoeffProvider.h"
#include "serveraccess/TavioServerAccess/SAStudyTransport.h"
#include "serveraccess/TavioServerAccess/ServerAccessConventions.h"
#include "serveraccess/TavioServerAccess/ServerAccessSession.h"
#include "serveraccess/TavioServerAccess/StudyTransportManager.h"
#include "serveraccess/TavioServerAccess/TVSADataAdaptor.h"
#include "soloframe/Framework/Configuration.h"
#include "soloframe/Framework/Options.h"
#include "soloframe/Transport/Corba/SACORBATransport.h"
#include "soloframe/Transport/StudyAuthority/SADevivOroradezuTransport.h"

namespace SA = TavioServerAccessLib;
using Platform::E_FAIL;
using Platform::E_INVALIDARG;
using Platform::S_OK;
namespace Log = ServerAccessLog;

namespace {

constexpr int kCorbaModeOption = 46;
constexpr int kStudyReferenceOption = 34;
// How long a connection that has just opened keeps the host for a viewer
// that has not yet registered, once the last registered process has gone.
constexpr std::chrono::milliseconds kRegistrationGrace{3000};

std::string Narrow(const std::string& text) {
  const ACE_CString narrow = TVSADataAdaptor::FromCOM(text);
  return std::string(narrow.c_str(), narrow.length());
}

bool CorbaMode(const ServerAccessSession& session) {
  return Options::IsOptionSet(kCorbaModeOption) && session.GetCORBATransport();
}

}  // namespace

ServerAccess::ServerAccess() = default;

ServerAccess::~ServerAccess() {
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
    for (auto& watch : watches) watch.second->Cancel();
  }
  registered.notify_all();
  for (std::thread& monitor : monitors)
    if (monitor.joinable()) monitor.join();
  studyTransportManager.reset();
  providerManager.reset();
  if (memoryBudget) MemoryManager::Fini();
}

HRESULT ServerAccess::FinalConstructSA() {
  // Started here unless the host has started it (Init then answers false,
  // and the views use the host's). Every zoom-level view lives in a section
  // of the budget: without a usable budget (Init logs why) no view can be
  // made, and a viewer's pixel requests fail, saying so, rather than show an
  // image. The object itself starts either way.
  memoryBudget = MemoryManager::Init(L"QEN.ProcessMemoryManager.4.3", false);
  studyTransportManager = std::make_unique<StudyTransportManager>();
  providerManager = std::make_unique<ProviderManager>();
  return S_OK;
}

void ServerAccess::FinalReleaseSA() {
  CALPENO_LOG(LM_DEBUG, Log::kEnter, "ServerAccess::FinalReleaseSA");
  CALPENO_LOG(LM_DEBUG, Log::kExit, "ServerAccess::FinalReleaseSA");
}

StudyTransportManager& ServerAccess::GetStudyTransportManager() const { return *studyTransportManager; }
ProviderManager& ServerAccess::GetProviderManager() const { return *providerManager; }

void ServerAccess::LoadServerSetting(const TVSAConfiguration& configuration, ServerSetting& setting) const {
  CALPENO_LOG(LM_DEBUG, Log::kEnter, "ServerAccess::LoadServerSetting");
  const ServerSetting& given = configuration.GetServerSetting();
  setting.serverUrl = given.serverUrl;
  setting.serverName = given.serverName;
  setting.domain = given.domain;
  setting.encryption = given.encryption;
  CALPENO_LOG(LM_DEBUG, Log::kExit, "ServerAccess::LoadServerSetting");
}

HRESULT ServerAccess::Initialize(const std::string& bstrXML, std::string* pbstrError) {
  constexpr const char* kName = "ServerAccess::Initialize";
  return ServerAccessBoundary(kName, __LINE__, [&] {
    std::lock_guard<std::mutex> guard(lock);
    CALPENO_LOG(LM_DEBUG, Log::kEnter, kName);
    TVSAConfiguration configuration;
    if (configuration.DeSerialize(Narrow(bstrXML)) == -1) {
      CALPENO_LOG(LM_DEBUG, Log::kExitRefused, kName);
      return E_FAIL;
    }
    ServerAccessSession& session = ServerAccessSession::Instance();
    const ACE_CString user(configuration.GetUserName().c_str(), configuration.GetUserName().size());
    if (user == session.GetUserName() && session.GetCORBATransport()) {
      CALPENO_LOG(LM_DEBUG, Log::kExit, kName);
      return S_OK;
    }
    Options::SetOptions(configuration.GetOptions());
    Options::Instance().SetProductType(1);
    Options::Instance().SetApplicationVersion(configuration.GetApplicationVersion());
    Options::SetOption(kStudyReferenceOption, configuration.GetOption34());
    ServerSetting setting;
    LoadServerSetting(configuration, setting);
    const std::string& token = configuration.GetToken();
    const std::string& authority = configuration.GetStudyAuthorityUrl();
    ACE_CString error;
    if (session.Initialize(setting, user, ACE_CString(token.c_str(), token.size()),
                           ACE_CString(authority.c_str(), authority.size()), error) == 0) {
      CALPENO_LOG(LM_DEBUG, Log::kExit, kName);
      return S_OK;
    }
    if (pbstrError) *pbstrError = TVSADataAdaptor::ToCOM(error);
    CALPENO_LOG(LM_DEBUG, Log::kExitFail, kName);
    return E_FAIL;
  });
}

HRESULT ServerAccess::CreateStudyTransport(const std::string& studyUID, const std::string& studyURL,
                                           eTransportType transportType, const std::string& patientName,
                                           const std::string& patientID, const std::string& accessionNumber,
                                           const std::string& strVqkCoeffConnection, eHostLocation hostLocation,
                                           int32_t nIsWAN, int32_t bEnableProxy, SA::ISAStudyTransport** ppITransport) {
  constexpr const char* kName = "ServerAccess::CreateStudyTransport";
  return ServerAccessBoundary(kName, __LINE__, [&]() -> HRESULT {
    if (!ppITransport) return Platform::E_POINTER;
    *ppITransport = nullptr;
    CALPENO_LOG(LM_DEBUG, Log::kEnter, kName);
    ACE_CString key = TVSADataAdaptor::FromCOM(studyURL);
    if (transportType == SA::TRANSPORT_TYPE_FS) {
      key += "/";
      key += TVSADataAdaptor::FromCOM(studyUID);
    }
    // The transport registered under the key, handed out with a reference.
    const auto known = [&]() -> bool {
      SAStudyTransport* found = GetStudyTransportManager().Find(key);
      if (!found) return false;
      found->QueryInterface(SA::IID_ISAStudyTransport, reinterpret_cast<void**>(ppITransport));
      found->Release();  // Find's reference
      return true;
    };
    {
      std::lock_guard<std::mutex> guard(lock);
      if (known()) {
        CALPENO_LOG(LM_DEBUG, Log::kExit, kName);
        return S_OK;
      }
    }
    // Made outside the object's lock: opening a study (a large study file,
    // a slow disc, a server) holds up no other viewer's call. The creation
    // reference goes when the call ends; the caller's (and the registry's
    // address) stay.
    const auto made = Platform::ComPtr<SAStudyTransport>::Attach(new SAStudyTransport);
    CALPENO_LOG(LM_DEBUG, "[ServerAccess::CreateStudyTransport] StudyURL=%C\n", key.c_str());
    const HRESULT created = made->Create(studyUID, studyURL, transportType, patientName, patientID, accessionNumber,
                                         strVqkCoeffConnection, hostLocation, nIsWAN, bEnableProxy);
    if (Platform::FAILED(created)) {
      CALPENO_LOG(LM_DEBUG, Log::kExitLine, kName, __LINE__);
      return created;
    }
    std::lock_guard<std::mutex> guard(lock);
    // Another caller made the same one meanwhile: that one is the key's.
    if (known()) {
      CALPENO_LOG(LM_DEBUG, Log::kExit, kName);
      return S_OK;
    }
    const HRESULT queried = made->QueryInterface(SA::IID_ISAStudyTransport, reinterpret_cast<void**>(ppITransport));
    if (Platform::FAILED(queried)) {
      CALPENO_LOG(LM_DEBUG, Log::kExitLine, kName, __LINE__);
      return queried;
    }
    GetStudyTransportManager().Add(key, made.get());
    CALPENO_LOG(LM_DEBUG, Log::kExit, kName);
    return S_OK;
  });
}

// A viewer that lets go of the host has ended for it as well: each caller
// that registered the process holds its registration until its connection
// closes, and the watch ends once the last of them has closed. A caller
// without a connection holds it for as long as the process lives.
void ServerAccess::HoldUntilCallerCloses(const std::shared_ptr<Platform::ProcessWatch>& watch,
                                         const std::shared_ptr<std::atomic<int>>& holding) {
  ++*holding;
  Platform::OnCallerConnectionClosed([watch, holding] {
    if (--*holding == 0) watch->Cancel();
  });
}

HRESULT ServerAccess::RegisterProcess(int32_t processID) {
  constexpr const char* kName = "ServerAccess::RegisterProcess";
  return ServerAccessBoundary(kName, __LINE__, [&] {
    std::lock_guard<std::mutex> guard(lock);
    CALPENO_LOG(LM_DEBUG, Log::kEnterLine, kName, __LINE__);
    if (processIds.count(processID)) {
      // This caller holds the registration as well.
      HoldUntilCallerCloses(watches[processID], holders[processID]);
      CALPENO_LOG(LM_DEBUG, Log::kExitLine, kName, __LINE__);
      return S_OK;
    }
    auto watch = std::make_shared<Platform::ProcessWatch>(processID);
    if (!watch->Watching()) {
      CALPENO_LOG(LM_WARNING, "ServerAccess::RegisterProcess: process %d is not one of this user's running processes\n",
                  processID);
      return E_INVALIDARG;
    }
    processIds.insert(processID);
    watches[processID] = watch;
    HoldUntilCallerCloses(watch, holders[processID] = std::make_shared<std::atomic<int>>(0));
    JoinEndedMonitors();
    monitors.emplace_back([this, processID] { MonitorProcess(processID); });
    registered.notify_all();
    CALPENO_LOG(LM_DEBUG, Log::kExitLine, kName, __LINE__);
    return S_OK;
  });
}

void ServerAccess::MonitorProcess(int32_t processID) {
  constexpr const char* kName = "ServerAccess::MonitorProcess";
  CALPENO_LOG(LM_DEBUG, Log::kEnterLine, kName, __LINE__);
  std::shared_ptr<Platform::ProcessWatch> watch;
  {
    std::lock_guard<std::mutex> guard(lock);
    const auto found = watches.find(processID);
    if (found == watches.end()) return;
    watch = found->second;
  }
  watch->Wait();
  std::unique_lock<std::mutex> guard(lock);
  if (stopping) return;
  watches.erase(processID);
  holders.erase(processID);
  processIds.erase(processID);
  // A viewer that has just activated the host registers moments later: the
  // host waits while a connection that opened within the grace is open, and
  // ends unless a process has registered meanwhile. Once it has chosen to
  // end, a viewer that activates it then is sent to a new host.
  while (processIds.empty() && !stopping && !Platform::StopActivationsUnlessRecentCallers(kRegistrationGrace))
    registered.wait_for(guard, std::chrono::milliseconds(20));
  CALPENO_LOG(LM_DEBUG, Log::kExitLine, kName, __LINE__);
  if (processIds.empty() && !stopping) {
    JoinEndedMonitors();
    EndProcess();
  }
  // Nothing after this but leaving: whoever holds the lock next may join it.
  endedMonitors.push_back(std::this_thread::get_id());
}

void ServerAccess::JoinEndedMonitors() {
  // An ended monitor released the lock for good before the caller took it,
  // so joining it here cannot wait on the caller.
  for (auto monitor = monitors.begin(); monitor != monitors.end();) {
    const bool ended =
        std::find(endedMonitors.begin(), endedMonitors.end(), monitor->get_id()) != endedMonitors.end();
    if (ended) {
      monitor->join();
      monitor = monitors.erase(monitor);
    } else {
      ++monitor;
    }
  }
  endedMonitors.clear();
}

size_t ServerAccess::RegisteredProcesses() {
  std::lock_guard<std::mutex> guard(lock);
  return processIds.size();
}

void ServerAccess::EndProcess() {
  if (ACE_Log_Msg* log = ACE_Log_Msg::instance())
    if (std::ostream* stream = log->msg_ostream()) stream->flush();
  Platform::LeaveProcess(0);
}

HRESULT ServerAccess::CreateCoeffProvider(const std::string& bstrStudyUID, SA::ISACoeffProvider** ppICoeffProvider) {
  constexpr const char* kName = "ServerAccess::CreateCoeffProvider";
  return ServerAccessBoundary(kName, __LINE__, [&]() -> HRESULT {
    if (!ppICoeffProvider) return Platform::E_POINTER;
    *ppICoeffProvider = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    CALPENO_LOG(LM_DEBUG, Log::kEnterLine, kName, __LINE__);
    const std::string key = Narrow(bstrStudyUID);
    // The study's one provider, reached through a face of this viewer's own.
    Platform::ComPtr<SACoeffProvider> study;
    if (SA::ISACoeffProvider* found = GetProviderManager().Find(key)) {
      study = Platform::ComPtr<SACoeffProvider>::Attach(static_cast<SACoeffProvider*>(found));
    } else {
      study = Platform::ComPtr<SACoeffProvider>::Attach(new SACoeffProvider);
      study->SetStudyTransportManager(&GetStudyTransportManager());
      GetProviderManager().Add(key, study.get());
    }
    const auto face = Platform::ComPtr<SAViewerCoeffProvider>::Attach(new SAViewerCoeffProvider(study.get()));
    const HRESULT queried = face->QueryInterface(SA::IID_ISACoeffProvider, reinterpret_cast<void**>(ppICoeffProvider));
    CALPENO_LOG(LM_DEBUG, Log::kExitLine, kName, __LINE__);
    return queried;
  });
}

HRESULT ServerAccess::DeleteStudy(const std::string& bstrStudyUID, const std::string& bstrKeyInfo) {
  return ServerAccessBoundary("ServerAccess::DeleteStudy", __LINE__, [&] {
    ServerAccessSession& session = ServerAccessSession::Instance();
    if (!CorbaMode(session)) return E_FAIL;
    return session.GetCORBATransport()->DeleteStudy(TVSADataAdaptor::FromCOM(bstrStudyUID),
                                                    TVSADataAdaptor::FromCOM(bstrKeyInfo))
               ? S_OK
               : E_FAIL;
  });
}

HRESULT ServerAccess::StoreDICOM(const std::string& keyInfo, const ByteString& pData, uint32_t dataSize,
                                 int32_t bEnableProxy) {
  return ServerAccessBoundary("ServerAccess::StoreDICOM", __LINE__, [&] {
    // Never more than the bytes that came.
    if (dataSize > (pData ? pData->size() : 0)) return E_INVALIDARG;
    const std::vector<unsigned char> buffer(pData ? pData->begin() : std::string::const_iterator(),
                                            pData ? pData->end() : std::string::const_iterator());
    ServerAccessSession& session = ServerAccessSession::Instance();
    const ACE_CString key = TVSADataAdaptor::FromCOM(keyInfo);
    bool stored = false;
    if (CorbaMode(session))
      stored = session.GetCORBATransport()->StoreDICOM(key, buffer.data(), dataSize);
    else if (SADevivOroradezuTransport* transport = session.GetDevivOroradezuTransport())
      stored = transport->StoreDICOM(key, buffer.data(), dataSize, session.GetServerUrl(), bEnableProxy != 0);
    else
      return E_FAIL;
    return stored ? S_OK : E_FAIL;
  });
}

// --- The COM class ---------------------------------------------------------------------

HRESULT CServerAccess::CreateInstance(Platform::IUnknown** object) {
  if (!object) return Platform::E_POINTER;
  *object = nullptr;
  CServerAccess* made = new CServerAccess;
  const HRESULT constructed = made->FinalConstructSA();
  if (Platform::FAILED(constructed)) {
    delete made;
    return constructed;
  }
  *object = static_cast<SA::IServerAccess*>(made);
  return S_OK;
}

HRESULT CServerAccess::QueryInterface(const Platform::IID& iid, void** object) {
  if (!object) return Platform::E_POINTER;
  if (iid == Platform::IID_IUnknown || iid == SA::IID_IServerAccess) {
    *object = static_cast<SA::IServerAccess*>(this);
  } else if (iid == Platform::IID_ISupportErrorInfo) {
    *object = static_cast<Platform::ISupportErrorInfo*>(this);
  } else {
    *object = nullptr;
    return Platform::E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

uint32_t CServerAccess::AddRef() { return ++references_; }

uint32_t CServerAccess::Release() {
  const uint32_t left = --references_;
  if (left == 1) FinalReleaseSA();
  if (left == 0) delete this;
  return left;
}

HRESULT CServerAccess::InterfaceSupportsErrorInfo(const Platform::IID& iid) {
  return iid == SA::IID_IServerAccess ? S_OK : Platform::S_FALSE;
}

#define SA_FORWARD_METHOD(id, name, params, args) \
  HRESULT CServerAccess::name params { return ServerAccess::name args; }
SA_METHODS_IServerAccess(SA_FORWARD_METHOD)
#undef SA_FORWARD_METHOD
