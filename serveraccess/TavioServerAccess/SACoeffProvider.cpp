#include "serveraccess/TavioServerAccess/SACoeffProvider.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <vector>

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
#include "vexelon/VqkFF/TransactionGuard.h"
#include "vexelon/VqkFF/VqkComponent.h"
#include "vexelon/VqkFF/VqkFF.h"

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

// The live image components of a study file, by name.
std::map<std::string, VqkComponentPtr> ImagesOf(VqkFF& file) {
  std::vector<ACE_CString> names;
  file.List(names, VqkComponent::TypeImage, VqkComponent::AttribLive);
  std::map<std::string, VqkComponentPtr> images;
  for (const ACE_CString& name : names)
    images.emplace(Text(name), file.OpenComponent(name.c_str(), VqkComponent::TypeImage));
  return images;
}

// `length` bytes of `component` from `offset`, read under its file's lock.
void ReadAt(VqkComponentPtr component, long offset, char* into, long length) {
  TransactionGuard guard(component, 0);
  component->SeekAbsolute(offset);
  component->Read(into, length);
  guard.Commit();
}

// Whether the used bytes of two image components are the same. Their used
// sizes and stored checksums differing answers at once; equal ones only
// prompt the comparison of the bytes themselves, a chunk at a time (each
// read under its own file's lock alone).
bool SameImage(const VqkComponentPtr& one, const VqkComponentPtr& other) {
  const long used = one->UsedSize();
  if (used != other->UsedSize() || one->GetComponentCRC() != other->GetComponentCRC()) return false;
  constexpr long kChunk = 1 << 20;
  std::vector<char> mine(static_cast<size_t>(std::min(used, kChunk))), theirs(mine.size());
  for (long at = 0; at < used; at += kChunk) {
    const long length = std::min(kChunk, used - at);
    ReadAt(one, at, mine.data(), length);
    ReadAt(other, at, theirs.data(), length);
    if (std::memcmp(mine.data(), theirs.data(), static_cast<size_t>(length)) != 0) return false;
  }
  return true;
}

// Whether two study files serve the same images: one file reached by two
// paths or links, or two files whose live image components are the same,
// name for name and byte for byte. A file that cannot be read serves
// nothing the other does.
bool SameImages(const ACE_CString& heldPath, const ACE_CString& askedPath) {
  Platform::FileVersion one, other;
  if (Platform::PathVersionOf(heldPath.c_str(), one) && Platform::PathVersionOf(askedPath.c_str(), other) &&
      one.device == other.device && one.inode == other.inode)
    return true;
  try {
    VqkFF heldFile, askedFile;
    heldFile.Open(heldPath.c_str(), 0);
    askedFile.Open(askedPath.c_str(), 0);
    const auto heldImages = ImagesOf(heldFile), askedImages = ImagesOf(askedFile);
    if (heldImages.size() != askedImages.size()) return false;
    for (const auto& [name, component] : heldImages) {
      const auto found = askedImages.find(name);
      if (found == askedImages.end() || !SameImage(component, found->second)) return false;
    }
    return true;
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_WARNING, "SACoeffProvider::Initialize: comparing \"%C\" with \"%C\": %C\n", heldPath.c_str(),
                askedPath.c_str(), e.what());
  } catch (...) {
    CALPENO_LOG(LM_WARNING, "SACoeffProvider::Initialize: comparing \"%C\" with \"%C\" failed\n",
                heldPath.c_str(), askedPath.c_str());
  }
  return false;
}

}  // namespace

SACoeffProvider::Callback::~Callback() = default;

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
  return QueryCoeffProvider(this, iid, object);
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
  bool refused = false;
  return InitializeTelling(pTransports, refused);
}

HRESULT SACoeffProvider::InitializeTelling(const VariantArray& pTransports, bool& refused) {
  constexpr const char* kName = "SACoeffProvider::Initialize";
  refused = false;
  return ServerAccessBoundary(kName, __LINE__, [&] {
    CALPENO_LOG(LM_DEBUG, Log::kEnter, kName);
    CALPENO_LOG(LM_DEBUG, Log::kTrace, kName);
    std::lock_guard<std::mutex> guard(lock);
    std::lock_guard<std::mutex> shared(InitializeLock());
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
      // second copy of the study beside the folder it reads, whose images
      // are not the same, would be shown that folder's samples (or, of
      // another size, nothing). It is refused until the viewers of the
      // first have gone.
      if (const auto* folder = dynamic_cast<const SAFSStudyTransport*>(transport)) {
        // The folders read, named under the transports' lock; their files are
        // compared outside it, so that requests go on meanwhile.
        std::vector<std::pair<ACE_CString, ACE_CString>> heldFolders;
        {
          std::lock_guard<std::recursive_mutex> transports(provider->GetTransportMutex());
          for (const SACoeffTransport* entry : provider->GetTransports())
            if (const auto* held = dynamic_cast<const SAFSStudyTransport*>(entry->GetpTransport()))
              heldFolders.emplace_back(held->GetFolderPath(), held->GetStudyUID());
        }
        const ACE_CString asked = FSStudyTransport::StudyFilePath(folder->GetStudyUID(), folder->GetFolderPath());
        const auto differs = std::find_if(heldFolders.begin(), heldFolders.end(), [&](const auto& held) {
          return !SameImages(FSStudyTransport::StudyFilePath(held.second, held.first), asked);
        });
        if (differs != heldFolders.end()) {
          CALPENO_LOG(LM_WARNING,
                      "SACoeffProvider::Initialize: study %C is open from the folder \"%C\"; the folder \"%C\" "
                      "holds another copy of it whose images differ, which is not served while that one is open\n",
                      transport->GetStudyUID().c_str(), differs->first.c_str(), folder->GetFolderPath().c_str());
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

namespace {

// The answer of a call through a face whose Initialize had a folder
// refused.
HRESULT RefusedCall(const char* name) {
  CALPENO_LOG(LM_WARNING, "%C: a folder of this viewer's study was refused; the viewer is not served\n", name);
  return E_FAIL;
}

}  // namespace

HRESULT SAViewerCoeffProvider::Initialize(const VariantArray& pTransports) {
  if (refused_.load()) return RefusedCall("SACoeffProvider::Initialize");
  bool refused = false;
  const HRESULT result = study_->InitializeTelling(pTransports, refused);
  if (refused) refused_.store(true);
  return result;
}

HRESULT SAViewerCoeffProvider::InitImage(PIXELINTERFACEATTRIB* pPIAttrib, IPixelData** pResponse) {
  if (refused_.load()) {
    if (pResponse) *pResponse = nullptr;
    return RefusedCall("SACoeffProvider::InitImage");
  }
  return study_->InitImage(pPIAttrib, pResponse);
}

HRESULT SAViewerCoeffProvider::GetDefaultQualityFactor(int16_t* pQualityFactor) {
  if (refused_.load()) return RefusedCall("SACoeffProvider::GetDefaultQualityFactor");
  return study_->GetDefaultQualityFactor(pQualityFactor);
}

HRESULT SAViewerCoeffProvider::SetDefaultQualityFactor(int16_t qualityFactor) {
  if (refused_.load()) return RefusedCall("SACoeffProvider::SetDefaultQualityFactor");
  return study_->SetDefaultQualityFactor(qualityFactor);
}

HRESULT SAViewerCoeffProvider::SetImageUIDToHosts(const IMAGEUID2HOSTIP* pvaUID2Hosts) {
  if (refused_.load()) return RefusedCall("SACoeffProvider::SetImageUIDToHosts");
  return study_->SetImageUIDToHosts(pvaUID2Hosts);
}
