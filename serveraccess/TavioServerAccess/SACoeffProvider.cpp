#include "serveraccess/TavioServerAccess/SACoeffProvider.h"

#include <exception>
#include <memory>

#include "platform/FileAccess.h"
#include "platform/Log.h"
#include "serveraccess/TavioServerAccess/PixelDataManager.h"
#include "serveraccess/TavioServerAccess/SAPixelData.h"
#include "serveraccess/TavioServerAccess/SAStudyTransport.h"
#include "serveraccess/TavioServerAccess/ServerAccessConventions.h"
#include "serveraccess/TavioServerAccess/StudyTransportManager.h"
#include "serveraccess/TavioServerAccess/TVSADataAdaptor.h"
#include "serveraccess/TavioServerAccess/TavioServerAccess.h"
#include "soloframe/CoeffEngine/PixelData.h"
#include "soloframe/Framework/ErrorManager.h"
#include "soloframe/Transport/LoadBalancing/SALoadBalancingProvider.h"
#include "soloframe/Transport/Folder/FSStudyTransport.h"
#include "soloframe/Transport/Folder/SAFSStudyTransport.h"
#include "soloframe/Transport/SACoeffTransport.h"
#include "soloframe/Transport/SAStudyTransportBase.h"

namespace SA = TavioServerAccessLib;
using Platform::E_FAIL;
using Platform::E_INVALIDARG;
using Platform::S_OK;
namespace Log = ServerAccessLog;

namespace {

// Serialises Initialize across all providers.
std::mutex& InitializeLock() {
  static std::mutex* const shared = new std::mutex;
  return *shared;
}

std::string Text(const ACE_CString& text) { return std::string(text.c_str(), text.length()); }

// The five fields an image's initialisation completes, into the caller's
// record.
void CopyCompletedFields(const PixelInterfaceParams& params, SA::PIXELINTERFACEATTRIB& record) {
  record.nBytesPerPixel = params.bytesPerPixel;
  record.niFormat = params.format;
  record.nInitImageDataLength = params.initImageDataLength;
  record.nCoeffBitDepth = params.coeffBitDepth;
  record.nQuantLevel = params.quantLevel;
}

// A std::exception or anything else around a cache lookup: logged, E_FAIL.
template <class Body>
HRESULT Guarded(const char* name, int line, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_WARNING, Log::kUnexpectedException, name, line, e.what());
  } catch (...) {
    CALPENO_LOG(LM_WARNING, Log::kUnknownException, name, line);
  }
  return E_FAIL;
}

// Whether two folder transports read one study file: the same file now at
// both paths (through any path or link), not another copy of the study.
bool SameStudyFile(const SAFSStudyTransport& held, const SAFSStudyTransport& asked) {
  Platform::FileVersion one, other;
  return Platform::PathVersionOf(
             FSStudyTransport::StudyFilePath(held.GetStudyUID(), held.GetFolderPath()).c_str(), one) &&
         Platform::PathVersionOf(
             FSStudyTransport::StudyFilePath(asked.GetStudyUID(), asked.GetFolderPath()).c_str(), other) &&
         one.device == other.device && one.inode == other.inode;
}

}  // namespace

SACoeffProvider::Callback::~Callback() = default;

SACoeffProvider::SACoeffProvider() : provider(new SALoadBalancingProvider) { TavioServerAccessModule::LockModule(); }

SACoeffProvider::~SACoeffProvider() {
  CALPENO_LOG(LM_DEBUG, Log::kEnterLine, "SACoeffProvider::FinalRelease", __LINE__);
  if (Callback* registry = callback.exchange(nullptr)) registry->OnRelease(this);
  provider.reset();
  for (SAStudyTransport* held : heldTransports) held->Release();
  studyTransportManager.store(nullptr);
  CALPENO_LOG(LM_DEBUG, Log::kExitLine, "SACoeffProvider::FinalRelease", __LINE__);
  TavioServerAccessModule::UnlockModule();
}

HRESULT SACoeffProvider::QueryInterface(const Platform::IID& iid, void** object) {
  if (!object) return Platform::E_POINTER;
  if (iid == Platform::IID_IUnknown || iid == SA::IID_ISACoeffProvider) {
    *object = static_cast<SA::ISACoeffProvider*>(this);
  } else if (iid == Platform::IID_ISupportErrorInfo) {
    *object = static_cast<Platform::ISupportErrorInfo*>(this);
  } else {
    *object = nullptr;
    return Platform::E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

uint32_t SACoeffProvider::AddRef() { return ++references_; }

bool SACoeffProvider::AddRefIfAlive() {
  uint32_t count = references_.load();
  while (count != 0)
    if (references_.compare_exchange_weak(count, count + 1)) return true;
  return false;
}

uint32_t SACoeffProvider::Release() {
  const uint32_t left = --references_;
  if (left == 0) delete this;
  return left;
}

HRESULT SACoeffProvider::InterfaceSupportsErrorInfo(const Platform::IID& iid) {
  constexpr const char* kName = "SACoeffProvider::InterfaceSupportsErrorInfo";
  CALPENO_LOG(LM_DEBUG, Log::kEnter, kName);
  if (iid == SA::IID_ISACoeffProvider) {
    CALPENO_LOG(LM_DEBUG, Log::kExit, kName);
    return S_OK;
  }
  CALPENO_LOG(LM_DEBUG, Log::kExitRefusedLine, kName, __LINE__);
  return Platform::S_FALSE;
}

HRESULT SACoeffProvider::Initialize(const VariantArray& pTransports) {
  constexpr const char* kName = "SACoeffProvider::Initialize";
  return ServerAccessBoundary(kName, __LINE__, [&] {
    CALPENO_LOG(LM_DEBUG, Log::kEnter, kName);
    CALPENO_LOG(LM_DEBUG, Log::kTrace, kName);
    std::lock_guard<std::mutex> guard(lock);
    std::lock_guard<std::mutex> shared(InitializeLock());
    StudyTransportManager* registry = studyTransportManager.load();
    bool unknown = false, refused = false;
    for (const auto& element : pTransports) {
      SAStudyTransport* object = registry && element ? registry->Find(TVSADataAdaptor::FromCOM(*element)) : nullptr;
      SAStudyTransportBase* transport = object ? object->GetTransport() : nullptr;
      if (!transport) {
        if (object) object->Release();
        CALPENO_LOG(LM_WARNING, "SACoeffProvider::Initialize: no study transport is registered under \"%C\"\n",
                    element ? element->c_str() : "");
        unknown = true;
        continue;
      }
      bool present = false;
      {
        std::lock_guard<std::recursive_mutex> transports(provider->GetTransportMutex());
        for (const SACoeffTransport* entry : provider->GetTransports())
          if (entry->GetpTransport() && entry->GetpTransport()->GetURL() == transport->GetURL()) present = true;
      }
      if (present) {
        object->Release();
        continue;
      }
      // Every viewer of the study shares this provider and its images: a
      // second copy of the study beside the folder it reads would be shown
      // that folder's samples (or, of another size, nothing). It is refused
      // until the viewers of the first have gone.
      if (const auto* folder = dynamic_cast<const SAFSStudyTransport*>(transport)) {
        const SAFSStudyTransport* other = nullptr;
        {
          std::lock_guard<std::recursive_mutex> transports(provider->GetTransportMutex());
          for (const SACoeffTransport* entry : provider->GetTransports())
            if (const auto* held = dynamic_cast<const SAFSStudyTransport*>(entry->GetpTransport()))
              if (!other && !SameStudyFile(*held, *folder)) other = held;
        }
        if (other) {
          CALPENO_LOG(LM_WARNING,
                      "SACoeffProvider::Initialize: study %C is open from the folder \"%C\"; the folder \"%C\" "
                      "holds another study file of it, which is not served while that one is open\n",
                      transport->GetStudyUID().c_str(), other->GetFolderPath().c_str(),
                      folder->GetFolderPath().c_str());
          object->Release();
          refused = true;
          continue;
        }
      }
      auto coefficients = std::make_unique<SACoeffTransport>(transport, true);
      provider->AppendTransport(coefficients.release());  // the provider owns its transports
      heldTransports.push_back(object);
    }
    CALPENO_LOG(LM_DEBUG, Log::kExitLine, kName, __LINE__);
    return refused ? E_FAIL : unknown ? E_INVALIDARG : S_OK;
  });
}

HRESULT SACoeffProvider::InitImageFromCache(PIXELINTERFACEATTRIB* pPIAttrib, IPixelData** pResponse) {
  constexpr const char* kName = "SACoeffProvider::InitImageFromCache";
  CALPENO_LOG(LM_DEBUG, Log::kEnter, kName);
  SAPixelData* found = PixelDataManager::Instance().Find(Text(provider->GetStudyUID()),
                                                         Text(TVSADataAdaptor::FromCOM(pPIAttrib->bstrImageKey)));
  if (!found) {
    CALPENO_LOG(LM_DEBUG, Log::kFailedExit, kName, __LINE__);
    return E_FAIL;
  }
  // Find took the reference that goes to the caller.
  *pResponse = found;
  CopyCompletedFields(*found->GetPixelData().GetPIParams(), *pPIAttrib);
  CALPENO_LOG(LM_DEBUG, Log::kExit, kName);
  return S_OK;
}

HRESULT SACoeffProvider::InitImage(PIXELINTERFACEATTRIB* pPIAttrib, IPixelData** pResponse) {
  constexpr const char* kName = "SACoeffProvider::InitImage";
  try {
    if (!pPIAttrib || !pResponse) return Platform::E_POINTER;
    *pResponse = nullptr;
    std::lock_guard<std::mutex> guard(lock);
    CALPENO_LOG(LM_DEBUG, Log::kEnter, kName);
    if (Guarded(kName, __LINE__, [&] { return InitImageFromCache(pPIAttrib, pResponse); }) == S_OK) {
      CALPENO_LOG(LM_DEBUG, Log::kExit, kName);
      return S_OK;
    }
    // Held for the rest of the call; dropped with it unless handed out.
    const auto made = Platform::ComPtr<SAPixelData>::Attach(new SAPixelData);
    PixelData& pixels = made->GetPixelData();
    auto params = std::make_unique<PixelInterfaceParams>(TVSADataAdaptor::FromCOM(*pPIAttrib));
    int result = -1;
    try {
      result = provider->ImageInit(params.get(), pixels);
    } catch (const Framework::Communication& e) {
      if (pixels.GetPIParams() == params.get()) params.release();
      CALPENO_LOG(LM_WARNING, "Function %C, Line %d - Communication error: %C\n", kName, __LINE__, e.what());
      return SA::SA_E_COMMUNICATION;
    }
    // The pixel data owns the parameters once ImageInit has handed them on.
    if (pixels.GetPIParams() == params.get()) params.release();
    if (result != 0) {
      CALPENO_LOG(LM_DEBUG, "Function %C, Line %d - Coeff Provider ImageInit call failed\n", kName, __LINE__);
      return E_FAIL;
    }
    // Another viewer may have opened the image meanwhile.
    if (Guarded(kName, __LINE__, [&] { return InitImageFromCache(pPIAttrib, pResponse); }) == S_OK) {
      CALPENO_LOG(LM_DEBUG, Log::kExit, kName);
      return S_OK;
    }
    CopyCompletedFields(*pixels.GetPIParams(), *pPIAttrib);
    made->HoldProvider(static_cast<SA::ISACoeffProvider*>(this));
    const HRESULT queried = made->QueryInterface(SA::IID_IPixelData, reinterpret_cast<void**>(pResponse));
    if (Platform::FAILED(queried)) {
      CALPENO_LOG(LM_DEBUG, "Function %C, Line %d - Query Interface failed\n", kName, __LINE__);
      return queried;
    }
    PixelDataManager::Instance().Add(made.get());
    CALPENO_LOG(LM_DEBUG, Log::kExit, kName);
    return S_OK;
  } catch (...) {
    CALPENO_LOG(LM_WARNING, Log::kUnknownExceptionOnThread, kName, __LINE__);
    if (pResponse && *pResponse) {
      (*pResponse)->Release();
      *pResponse = nullptr;
    }
    return E_FAIL;
  }
}

HRESULT SACoeffProvider::GetDefaultQualityFactor(int16_t* pQualityFactor) {
  if (!pQualityFactor) return Platform::E_POINTER;
  *pQualityFactor = static_cast<int16_t>(provider->GetDefaultQualityFactor());
  return S_OK;
}

HRESULT SACoeffProvider::SetDefaultQualityFactor(int16_t qualityFactor) {
  provider->SetDefaultQualityFactor(qualityFactor);
  return S_OK;
}

HRESULT SACoeffProvider::SetImageUIDToHosts(const IMAGEUID2HOSTIP* pvaUID2Hosts) {
  constexpr const char* kName = "SACoeffProvider::SetImageUIDToHosts";
  return ServerAccessBoundary(kName, __LINE__, [&] {
    CALPENO_LOG(LM_DEBUG, Log::kEnter, kName);
    if (!provider || !pvaUID2Hosts) {
      CALPENO_LOG(LM_DEBUG, Log::kExitRefusedLine, kName, __LINE__);
      return Platform::S_FALSE;
    }
    provider->InitImageUIDToHost(TVSADataAdaptor::FromCOM(*pvaUID2Hosts));
    CALPENO_LOG(LM_DEBUG, Log::kExit, kName);
    return S_OK;
  });
}
