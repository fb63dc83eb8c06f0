/*
 * Opens the images of one study for many viewers, reading each set of study transports through a
 * location of its own. InitializeAt turns the named keys into a location, found or made under the
 * joined URLs, and stores it in the caller's pointer; InitImageAt reads through that pointer and
 * needs it set first. There an image comes from the process-wide pixel-data registry when its
 * version still fits, and is otherwise initialised, bound to its version and registered. The
 * quality factor and the host table sit in a separate settings provider and are copied to every
 * location.
 */
#include "serveraccess/TavioServerAccess/SACoeffProvider.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <vector>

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
#include "soloframe/Transport/SACoeffTransport.h"
#include "soloframe/Transport/SAStudyTransportBase.h"

namespace SA = TavioServerAccessLib;
using Platform::E_FAIL;
using Platform::E_INVALIDARG;
using Platform::S_OK;
namespace Log = ServerAccessLog;

namespace {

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
  // InitImageAt treats E_FAIL as a miss, so an exception during a lookup leads to a fresh
  // initialisation instead of ending the call.
  try {
    return body();
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_WARNING, Log::kUnexpectedException, name, line, e.what());
  } catch (...) {
    CALPENO_LOG(LM_WARNING, Log::kUnknownException, name, line);
  }
  return E_FAIL;
}

}  // namespace

SACoeffProvider::Callback::~Callback() = default;

struct SACoeffProvider::Location {
  Location() = default;
  Location(const Location&) = delete;
  Location& operator=(const Location&) = delete;
  // The provider goes before the study-transport objects its transports
  // belong to.
  ~Location() {
    provider.reset();
    for (auto& entry : held) entry.second->Release();
  }

  // The URLs of its transports, sorted, one a line: the location's name.
  std::string name;
  std::unique_ptr<SALoadBalancingProvider> provider;
  // The study-transport objects read, by URL, one reference each.
  std::map<std::string, SAStudyTransport*> held;
  // Held by InitImage: one image is initialised once in a location.
  std::mutex lock;
};

SALoadBalancingProvider* SACoeffProvider::ProviderOf(const Location* place) {
  return place ? place->provider.get() : nullptr;
}

SACoeffProvider::SACoeffProvider() : provider(new SALoadBalancingProvider) { TavioServerAccessModule::LockModule(); }

namespace {

// The interfaces the study's provider and a viewer's front over it answer.
template <class Provider>
HRESULT QueryCoeffProvider(Provider* self, const Platform::IID& iid, void** object) {
  if (!object) return Platform::E_POINTER;
  if (iid == Platform::IID_IUnknown || iid == SA::IID_ISACoeffProvider) {
    *object = static_cast<SA::ISACoeffProvider*>(self);
  } else if (iid == Platform::IID_ISupportErrorInfo) {
    *object = static_cast<Platform::ISupportErrorInfo*>(self);
  } else {
    *object = nullptr;
    return Platform::E_NOINTERFACE;
  }
  self->AddRef();
  return S_OK;
}

}  // namespace

// Runs from the Release that reaches zero. The registry is told first, while the registration key
// it looks up still exists; the exchange leaves no callback behind for a second notice. Clearing
// the locations then deletes their providers and drops the study-transport references, and the
// module is unlocked last, pairing the lock taken in the constructor.
SACoeffProvider::~SACoeffProvider() {
  CALPENO_LOG(LM_DEBUG, Log::kEnterLine, "SACoeffProvider::FinalRelease", __LINE__);
  if (Callback* registry = callback.exchange(nullptr)) registry->OnRelease(this);
  locations.clear();
  provider.reset();
  studyTransportManager.store(nullptr);
  CALPENO_LOG(LM_DEBUG, Log::kExitLine, "SACoeffProvider::FinalRelease", __LINE__);
  TavioServerAccessModule::UnlockModule();
}

HRESULT SACoeffProvider::QueryInterface(const Platform::IID& iid, void** object) {
  return QueryCoeffProvider(this, iid, object);
}

uint32_t SACoeffProvider::AddRef() { return ++references_; }

// Zero is final: a plain increment could raise a dying object from 0 to 1 just before its delete.
// With a count of 2 the loop tries 2 to 3; if a Release got in between, the failed exchange
// reloads count with 1 and 1 to 2 is tried, and on 0 it gives up.
bool SACoeffProvider::AddRefIfAlive() {
  uint32_t count = references_.load();
  while (count != 0)
    if (references_.compare_exchange_weak(count, count + 1)) return true;
  return false;
}

uint32_t SACoeffProvider::Release() {
  // The count is kept in a local because the object is gone after the delete.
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

HRESULT SACoeffProvider::Initialize(const VariantArray& pTransports) { return InitializeAt(own, pTransports); }

// A viewer's set of transports only grows: the new set is what its current location holds plus
// what this call names. A viewer that read URL A and now names B moves to the location of A and B,
// while others bound to A alone stay where they are, since a location's set is fixed once made.
HRESULT SACoeffProvider::InitializeAt(std::atomic<Location*>& place, const VariantArray& pTransports) {
  constexpr const char* kName = "SACoeffProvider::Initialize";
  return ServerAccessBoundary(kName, __LINE__, [&] {
    CALPENO_LOG(LM_DEBUG, Log::kEnter, kName);
    CALPENO_LOG(LM_DEBUG, Log::kTrace, kName);
    std::lock_guard<std::mutex> guard(lock);
    // The transports the viewer read so far and those named now, by URL,
    // one reference each until a location takes them.
    std::map<std::string, SAStudyTransport*> wanted;
    // Releases what is still in the map on every way out, exceptions included. When the location
    // already exists that is the whole set, because the location has references of its own; when
    // it is made here, the map has been emptied into it.
    struct Drop {
      std::map<std::string, SAStudyTransport*>& objects;
      ~Drop() {
        for (auto& entry : objects) entry.second->Release();
      }
    } drop{wanted};
    if (Location* current = place.load())
      for (const auto& [url, object] : current->held) {
        object->AddRef();
        wanted.emplace(url, object);
      }
    StudyTransportManager* registry = studyTransportManager.load();
    bool unknown = false;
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
      // A key named twice, or two keys of one URL, read it once.
      if (!wanted.emplace(Text(transport->GetURL()), object).second) object->Release();
    }
    // The map is sorted by URL, so the order in which keys were named does not matter: B then A
    // and A then B both give the lines A and B, and share a location.
    std::string name;
    for (const auto& entry : wanted) name += entry.first + "\n";
    auto known = locations.find(name);
    if (known == locations.end()) {
      auto made = std::make_unique<Location>();
      made->name = name;
      made->provider = std::make_unique<SALoadBalancingProvider>();
      // A new location starts with the settings in force. The provider's lock keeps a setter from
      // running between this copy and the insertion below, which would leave the location with old
      // values.
      made->provider->SetDefaultQualityFactor(provider->GetDefaultQualityFactor());
      made->provider->InitImageUIDToHost(provider->GetImageUIDToHost());
      // The location holds their references from here on, whatever follows.
      for (auto entry = wanted.begin(); entry != wanted.end(); entry = wanted.erase(entry))
        made->held.emplace(entry->first, entry->second);
      for (const auto& entry : made->held) {
        auto coefficients = std::make_unique<SACoeffTransport>(entry.second->GetTransport(), true);
        made->provider->AppendTransport(coefficients.release());  // the provider owns its transports
      }
      known = locations.emplace(name, std::move(made)).first;
    }
    // The raw pointer stays good because each location is a heap object of its own, erased only in
    // the provider's destructor. It is stored last, when the location is complete, since InitImage
    // loads it without taking the provider's lock.
    place.store(known->second.get());
    CALPENO_LOG(LM_DEBUG, Log::kExitLine, kName, __LINE__);
    return unknown ? E_INVALIDARG : S_OK;
  });
}

namespace {

// The place of a location's images in the pixel-data registry: the study and
// the transports read.
std::string RegistryPlace(SALoadBalancingProvider& provider, const std::string& locationName) {
  return Text(provider.GetStudyUID()) + "\n" + locationName;
}

}  // namespace

HRESULT SACoeffProvider::InitImageFromCache(PIXELINTERFACEATTRIB* pPIAttrib, IPixelData** pResponse) {
  Location* place = own.load();
  if (!place) {
    CALPENO_LOG(LM_DEBUG, Log::kFailedExit, "SACoeffProvider::InitImageFromCache", __LINE__);
    return E_FAIL;
  }
  return InitImageFromCacheAt(*place, pPIAttrib, pResponse);
}

// Looks the image up under the location's place, and writes the caller's record and response only
// on a hit that passes the version check. A miss and an outdated object both answer E_FAIL, which
// makes InitImageAt initialise the image.
HRESULT SACoeffProvider::InitImageFromCacheAt(Location& place, PIXELINTERFACEATTRIB* pPIAttrib,
                                              IPixelData** pResponse) {
  constexpr const char* kName = "SACoeffProvider::InitImageFromCache";
  CALPENO_LOG(LM_DEBUG, Log::kEnter, kName);
  const ACE_CString imageKey = TVSADataAdaptor::FromCOM(pPIAttrib->bstrImageKey);
  SAPixelData* found =
      PixelDataManager::Instance().Find(RegistryPlace(*place.provider, place.name), Text(imageKey));
  if (!found) {
    CALPENO_LOG(LM_DEBUG, Log::kFailedExit, kName, __LINE__);
    return E_FAIL;
  }
  // Find took the reference that goes to the caller: it goes only while the
  // location's folders hold the version the object was initialised with,
  // as their files say now.
  if (!place.provider->FoldersHoldVersion(imageKey, found->GetImageVersion())) {
    CALPENO_LOG(LM_INFO,
                "%C: image %C is no longer the version %C in its study folder; it is initialised anew\n", kName,
                imageKey.c_str(), found->GetImageVersion().c_str());
    // Leaving frees the registry key, so that the object initialised next can be added under it.
    // Find's reference is dropped after that, because this call needs the object until then.
    found->LeaveRegistry();
    found->Release();
    return E_FAIL;
  }
  *pResponse = found;
  CopyCompletedFields(*found->GetPixelData().GetPIParams(), *pPIAttrib);
  CALPENO_LOG(LM_DEBUG, Log::kExit, kName);
  return S_OK;
}

HRESULT SACoeffProvider::InitImage(PIXELINTERFACEATTRIB* pPIAttrib, IPixelData** pResponse) {
  return InitImageAt(own.load(), pPIAttrib, pResponse);
}

HRESULT SACoeffProvider::InitImageAt(Location* place, PIXELINTERFACEATTRIB* pPIAttrib, IPixelData** pResponse) {
  constexpr const char* kName = "SACoeffProvider::InitImage";
  try {
    if (!pPIAttrib || !pResponse) return Platform::E_POINTER;
    *pResponse = nullptr;
    if (!place) {
      CALPENO_LOG(LM_WARNING, "Function %C, Line %d - Communication error: %C\n", kName, __LINE__,
                  "no study transport was named (Initialize)");
      return SA::SA_E_COMMUNICATION;
    }
    // Held through ImageInit and the registration, so a second viewer asking for the same image in
    // this location waits and then finds it registered.
    std::lock_guard<std::mutex> guard(place->lock);
    CALPENO_LOG(LM_DEBUG, Log::kEnter, kName);
    if (Guarded(kName, __LINE__, [&] { return InitImageFromCacheAt(*place, pPIAttrib, pResponse); }) == S_OK) {
      CALPENO_LOG(LM_DEBUG, Log::kExit, kName);
      return S_OK;
    }
    SALoadBalancingProvider& source = *place->provider;
    // Held for the rest of the call; dropped with it unless handed out.
    const auto made = Platform::ComPtr<SAPixelData>::Attach(new SAPixelData);
    PixelData& pixels = made->GetPixelData();
    // ImageInit gets a raw pointer and may pass ownership to the pixel data. The unique_ptr covers
    // the record until then, and lets go only if the pixel data turns out to hold the same
    // pointer; otherwise the record would be freed twice or leaked.
    auto params = std::make_unique<PixelInterfaceParams>(TVSADataAdaptor::FromCOM(*pPIAttrib));
    int result = -1;
    std::string version;
    try {
      result = source.ImageInit(params.get(), pixels, version);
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
    // The version the object is bound to: the one its answer was read from.
    made->SetImageVersion(version);
    // Another viewer may have opened the image meanwhile.
    if (Guarded(kName, __LINE__, [&] { return InitImageFromCacheAt(*place, pPIAttrib, pResponse); }) == S_OK) {
      // The registered object wins, and the one made here is dropped without ever having been
      // registered.
      CALPENO_LOG(LM_DEBUG, Log::kExit, kName);
      return S_OK;
    }
    CopyCompletedFields(*pixels.GetPIParams(), *pPIAttrib);
    // The pixels are read through the location's load-balancing provider, which this provider
    // owns, so the object must keep it alive before a viewer gets hold of it.
    made->HoldProvider(static_cast<SA::ISACoeffProvider*>(this));
    // Adds the viewer's reference. The one in made ends with this call and the registry takes
    // none, so afterwards the object lives only as long as its viewers hold it.
    const HRESULT queried = made->QueryInterface(SA::IID_IPixelData, reinterpret_cast<void**>(pResponse));
    if (Platform::FAILED(queried)) {
      CALPENO_LOG(LM_DEBUG, "Function %C, Line %d - Query Interface failed\n", kName, __LINE__);
      return queried;
    }
    // Comes last because another thread can find the object as soon as it is added, and by now its
    // version and provider are set.
    PixelDataManager::Instance().Add(made.get(), RegistryPlace(source, place->name));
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

// The settings provider is updated as well as the existing locations, because locations made later
// copy their value from it.
HRESULT SACoeffProvider::SetDefaultQualityFactor(int16_t qualityFactor) {
  std::lock_guard<std::mutex> guard(lock);
  provider->SetDefaultQualityFactor(qualityFactor);
  for (const auto& entry : locations) entry.second->provider->SetDefaultQualityFactor(qualityFactor);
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
    const ImageUIDToHostPair hosts = TVSADataAdaptor::FromCOM(*pvaUID2Hosts);
    std::lock_guard<std::mutex> guard(lock);
    provider->InitImageUIDToHost(hosts);
    for (const auto& entry : locations) entry.second->provider->InitImageUIDToHost(hosts);
    CALPENO_LOG(LM_DEBUG, Log::kExit, kName);
    return S_OK;
  });
}

// The face's location pointer leads to memory the study's provider owns, and this reference keeps
// it alive until the face goes.
SAViewerCoeffProvider::SAViewerCoeffProvider(SACoeffProvider* study) : study_(study) { study_->AddRef(); }

SAViewerCoeffProvider::~SAViewerCoeffProvider() { study_->Release(); }

HRESULT SAViewerCoeffProvider::QueryInterface(const Platform::IID& iid, void** object) {
  return QueryCoeffProvider(this, iid, object);
}

uint32_t SAViewerCoeffProvider::AddRef() { return ++references_; }

uint32_t SAViewerCoeffProvider::Release() {
  const uint32_t left = --references_;
  if (left == 0) delete this;
  return left;
}

HRESULT SAViewerCoeffProvider::InterfaceSupportsErrorInfo(const Platform::IID& iid) {
  return study_->InterfaceSupportsErrorInfo(iid);
}

// Passing the face's own pointer is what keeps viewers apart: two faces of one study may be bound
// to different locations.
HRESULT SAViewerCoeffProvider::Initialize(const VariantArray& pTransports) {
  return study_->InitializeAt(location_, pTransports);
}

HRESULT SAViewerCoeffProvider::InitImage(PIXELINTERFACEATTRIB* pPIAttrib, IPixelData** pResponse) {
  return study_->InitImageAt(location_.load(), pPIAttrib, pResponse);
}

HRESULT SAViewerCoeffProvider::GetDefaultQualityFactor(int16_t* pQualityFactor) {
  return study_->GetDefaultQualityFactor(pQualityFactor);
}

HRESULT SAViewerCoeffProvider::SetDefaultQualityFactor(int16_t qualityFactor) {
  return study_->SetDefaultQualityFactor(qualityFactor);
}

HRESULT SAViewerCoeffProvider::SetImageUIDToHosts(const IMAGEUID2HOSTIP* pvaUID2Hosts) {
  return study_->SetImageUIDToHosts(pvaUID2Hosts);
}
