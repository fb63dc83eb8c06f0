/*
 * Answers a viewer's calls on one opened image by passing them, once checked, to the pixel
 * interface inside its pixel data. Most methods need that interface initialised and refuse with
 * E_FAIL before. ProcessIssueApply brings in a region's coefficients, ExecuteRequest reconstructs
 * the region in the level's view, and SectionName names the section behind that view. When the
 * image turns out changed, damaged or impossible to compose, the object leaves the registry, so
 * later viewers get a fresh one while present holders keep theirs.
 */
#include "serveraccess/TavioServerAccess/SAPixelData.h"

#include <ace/Guard_T.h>

#include <cstdint>
#include <memory>

#include "ifacestubs/VqkStudyFile.h"
#include "platform/Log.h"
#include "serveraccess/TavioServerAccess/ServerAccessConventions.h"
#include "serveraccess/TavioServerAccess/TVSADataAdaptor.h"
#include "serveraccess/TavioServerAccess/TavioServerAccess.h"
#include "soloframe/CoeffEngine/PixelData.h"
#include "soloframe/CoeffEngine/ReconstructionTarget.h"
#include "memory/memproxy/MemoryAllocation.h"
#include "soloframe/CoeffEngine/SAJPEGPixelInterface.h"
#include "soloframe/CoeffEngine/SAPixelInterface.h"
#include "soloframe/CoeffEngine/SAVexelonPixelInterface.h"
#include "soloframe/CoeffEngine/SAZoomLevelView.h"
#include "soloframe/Framework/ErrorManager.h"
#include "soloframe/Transport/SACoeffProviderImpl.h"

namespace SA = TavioServerAccessLib;
using Platform::E_FAIL;
using Platform::S_OK;
namespace Log = ServerAccessLog;

namespace {

// Whether the image changed under its wavelet interface (an answer of
// another version of it came), and why.
bool Changed(SAPixelInterface& image, ACE_CString& why) {
  // Only the wavelet interface can be outdated; for another kind the cast gives null, the answer
  // is false and why stays as it was.
  auto* wavelet = dynamic_cast<SAVexelonPixelInterface*>(&image);
  return wavelet && wavelet->Outdated(why);
}

}  // namespace

SAPixelData::Callback::~Callback() = default;

SAPixelData::SAPixelData() : pixelData(new PixelData) {
  TavioServerAccessModule::LockModule();
  CALPENO_LOG(LM_DEBUG, Log::kEnter, "SAPixelData::FinalConstruct");
  CALPENO_LOG(LM_DEBUG, Log::kExit, "SAPixelData::FinalConstruct");
}

SAPixelData::~SAPixelData() {
  CALPENO_LOG(LM_DEBUG, Log::kEnter, "SAPixelData::FinalRelease");
  // The registry hears first, while the object is still whole. The exchange yields null if the
  // object has already left, so the registry is not told a second time.
  if (Callback* registry = callback.exchange(nullptr)) registry->OnRelease(this);
  CALPENO_LOG(LM_DEBUG, Log::kExit, "SAPixelData::FinalRelease");
  // The pixel interface reads from the provider's load-balancing provider:
  // it goes first.
  pixelData.reset();
  // This may be the provider's last reference, and then its locations go with it, so nothing here
  // may read through them any more.
  if (provider) provider->Release();
  TavioServerAccessModule::UnlockModule();
}

HRESULT SAPixelData::QueryInterface(const Platform::IID& iid, void** object) {
  if (!object) return Platform::E_POINTER;
  if (iid == Platform::IID_IUnknown || iid == SA::IID_IPixelData) {
    *object = static_cast<SA::IPixelData*>(this);
  } else if (iid == Platform::IID_ISupportErrorInfo) {
    *object = static_cast<Platform::ISupportErrorInfo*>(this);
  } else if (iid == ServerAccessContract::IID_IPixelDataSections) {
    *object = static_cast<ServerAccessContract::IPixelDataSections*>(this);
  } else {
    *object = nullptr;
    return Platform::E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

uint32_t SAPixelData::AddRef() { return ++references_; }

// A count of zero is never raised again, as the delete is already on its way. A failed exchange
// reloads the count, so a concurrent Release is seen before the next try.
bool SAPixelData::AddRefIfAlive() {
  uint32_t count = references_.load();
  while (count != 0)
    if (references_.compare_exchange_weak(count, count + 1)) return true;
  return false;
}

uint32_t SAPixelData::Release() {
  const uint32_t left = --references_;
  if (left == 0) delete this;
  return left;
}

HRESULT SAPixelData::InterfaceSupportsErrorInfo(const Platform::IID& iid) {
  if (iid == SA::IID_IPixelData) {
    CALPENO_LOG(LM_DEBUG, Log::kExit, "SAPixelData::InterfaceSupportsErrorInfo");
    return S_OK;
  }
  CALPENO_LOG(LM_DEBUG, Log::kExitRefusedLine, "SAPixelData::InterfaceSupportsErrorInfo", __LINE__);
  return Platform::S_FALSE;
}

// Ends only the sharing: the object works on for those who hold it, and its key is free for a new
// one. Clearing the callback makes further calls, and the destructor's notice, do nothing.
void SAPixelData::LeaveRegistry() {
  if (Callback* registry = callback.exchange(nullptr)) registry->OnRelease(this);
}

void SAPixelData::HoldProvider(Platform::IUnknown* held) {
  // The new reference is taken before the old one is dropped, so passing the provider already held
  // cannot bring its count to zero. Null simply lets go of the old one.
  if (held) held->AddRef();
  if (provider) provider->Release();
  provider = held;
}

bool SAPixelData::Ready() const { return pixelData->IsInitialized(); }

// Both ends count: with 5 transform levels, 0 to 5 are valid and 6 is not. It reads the pixel
// interface, so callers test Ready() first.
bool SAPixelData::ValidLevel(int level) const { return level >= 0 && level <= pixelData->Impl().GetXformLevels(); }

// --- Accessors ---------------------------------------------------------------------

HRESULT SAPixelData::GetCurrentQuantLevel(int16_t* pnLevel) {
  return ServerAccessBoundary("SAPixelData::GetCurrentQuantLevel", __LINE__, [&] {
    // A null pointer or an uninitialised image is refused before anything is written, here and in
    // the accessors that follow, so such a refusal leaves the caller's variable as it was.
    if (!pnLevel || !Ready()) return E_FAIL;
    *pnLevel = pixelData->Impl().GetCurrentQuantLevel();
    return S_OK;
  });
}

HRESULT SAPixelData::GetDefaultQuantLevel(int16_t* pnLevel) {
  return ServerAccessBoundary("SAPixelData::GetDefaultQuantLevel", __LINE__, [&] {
    if (!pnLevel || !Ready()) return E_FAIL;
    *pnLevel = pixelData->Impl().GetDefaultQuantLevel();
    return S_OK;
  });
}

HRESULT SAPixelData::Decache() {
  return ServerAccessBoundary("SAPixelData::Decache", __LINE__, [&] {
    if (!Ready()) return E_FAIL;
    pixelData->Impl().Decache();
    return S_OK;
  });
}

HRESULT SAPixelData::Lossy(int16_t* pnLossy) {
  return ServerAccessBoundary("SAPixelData::Lossy", __LINE__, [&] {
    if (!pnLossy || !Ready()) return E_FAIL;
    *pnLossy = pixelData->Impl().Lossy() ? 1 : 0;
    return S_OK;
  });
}

HRESULT SAPixelData::Corrupted(int16_t* pnCorrupted, std::string* pbstrError) {
  return ServerAccessBoundary("SAPixelData::Corrupted", __LINE__, [&] {
    if (!pnCorrupted || !pbstrError || !Ready()) return E_FAIL;
    ACE_CString text;
    *pnCorrupted = pixelData->Impl().Corrupted(text) ? 1 : 0;
    *pbstrError = TVSADataAdaptor::ToCOM(text);
    return S_OK;
  });
}

HRESULT SAPixelData::GetCompressionRatio(float* pfRatio) {
  return ServerAccessBoundary("SAPixelData::GetCompressionRatio", __LINE__, [&] {
    if (!pfRatio || !Ready()) return E_FAIL;
    *pfRatio = pixelData->Impl().GetCompressionRatio();
    return S_OK;
  });
}

HRESULT SAPixelData::GetExpectedMinMax(int32_t* pnMin, int32_t* pnMax) {
  constexpr const char* kName = "SAPixelData::GetExpectedMinMax";
  return ServerAccessBoundary(kName, __LINE__, [&] {
    CALPENO_LOG(LM_DEBUG, Log::kEnter, kName);
    if (!pnMin || !pnMax || !Ready()) {
      CALPENO_LOG(LM_DEBUG, Log::kExitRefusedLine, kName, __LINE__);
      return E_FAIL;
    }
    *pnMin = pixelData->Impl().GetExpectedMin();
    *pnMax = pixelData->Impl().GetExpectedMax();
    CALPENO_LOG(LM_DEBUG, Log::kExit, kName);
    return S_OK;
  });
}

// --- Initialisation and requests ---------------------------------------------------

HRESULT SAPixelData::Initialize(int32_t* pnVersion) {
  constexpr const char* kName = "SAPixelData::Initialize";
  return ServerAccessBoundary(kName, __LINE__, [&] {
    CALPENO_LOG(LM_DEBUG, Log::kEnter, kName);
    if (!pnVersion || pixelData->Initialize() != 0) {
      CALPENO_LOG(LM_DEBUG, Log::kExitRefusedLine, kName, __LINE__);
      return E_FAIL;
    }
    *pnVersion = static_cast<int32_t>(pixelData->Impl().GetVersion());
    CALPENO_LOG(LM_DEBUG, Log::kExit, kName);
    return S_OK;
  });
}

// Fetches and applies the coefficients of a region given in full-image coordinates, after mapping
// it to the level's own. It handles exceptions itself instead of through ServerAccessBoundary;
// they answer E_FAIL but leave the object registered, whereas a negative result from the pixel
// interface also takes it out.
HRESULT SAPixelData::ProcessIssueApply(const SAREQUEST* pRequest) {
  constexpr const char* kName = "SAPixelData::ProcessIssueApply";
  try {
    CALPENO_LOG(LM_DEBUG, Log::kEnter, kName);
    // The level comes from the viewer: it is one of the image's levels
    // before anything is shifted by it, and the region is not negative.
    if (!pRequest || !Ready() || !ValidLevel(pRequest->nLevel) || pRequest->nFromRow < 0 || pRequest->nRows < 0 ||
        pRequest->nFromCol < 0 || pRequest->nCols < 0) {
      CALPENO_LOG(LM_DEBUG, Log::kExitRefusedLine, kName, __LINE__);
      return E_FAIL;
    }
    const int level = pRequest->nLevel;
    std::unique_ptr<Request> request = TVSADataAdaptor::FromCOM(*pRequest);
    // Every pixel of the level the region touches (a whole image of 257
    // rows is all 65 rows of level 2).
    int r0, rows, c0, cols;
    SAVexelonPixelInterface::RegionAtLevel(pRequest->nFromRow, pRequest->nRows, level, r0, rows);
    SAVexelonPixelInterface::RegionAtLevel(pRequest->nFromCol, pRequest->nCols, level, c0, cols);
    const int sent =
        pixelData->Impl().ProcessIssueApply(*request, r0, rows, c0, cols, level, pRequest->nDesiredQuantLevel);
    // A view the image needed could not be made, or the servers' answers
    // could not be applied (the pixel interface logged why): the viewer
    // would find no pixels.
    if (sent < 0) {
      LeaveRegistry();
      ACE_CString why;
      // Kept in a variable because Corrupted below is asked only for an unchanged image; that way
      // why carries the reason that applies.
      const bool changed = Changed(pixelData->Impl(), why);
      if (changed || pixelData->Impl().Corrupted(why))
        CALPENO_LOG(LM_ERROR, "%C: level %d is not composed: %C\n", kName, level, why.c_str());
      else
        CALPENO_LOG(LM_ERROR, "%C: level %d has no view: no section for it, or its blocks could not be applied\n",
                    kName, level);
      return E_FAIL;
    }
    CALPENO_LOG(LM_DEBUG, Log::kExit, kName);
    return S_OK;
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_ERROR, Log::kUnexpectedException, kName, __LINE__, e.what());
    return E_FAIL;
  } catch (...) {
    CALPENO_LOG(LM_DEBUG, "Process Issue apply failed with Unknown functions %C\n", kName);
    return E_FAIL;
  }
}

// Reconstructs a region, given in the level's own coordinates, into the level's view and reports
// its quality. Refusals come in two kinds: bad arguments throw to the handler at the end and leave
// the object registered, since the fault is the viewer's; a changed, damaged or uncomposable image
// leaves the registry before E_FAIL is answered.
HRESULT SAPixelData::ExecuteRequest(RECONSTRUCTIONTARGET* pReconstructionTarget, int32_t* pnMaxQuantLevel,
                                    int32_t* pnFullyComposed) {
  constexpr const char* kName = "SAPixelData::ExecuteRequest";
  CALPENO_LOG(LM_DEBUG, Log::kEnter, kName);
  try {
    if (!pReconstructionTarget || !pnMaxQuantLevel || !pnFullyComposed || !Ready())
      throw std::invalid_argument("no pixel interface or no record");
    const RECONSTRUCTIONTARGET& record = *pReconstructionTarget;
    SAPixelInterface& image = pixelData->Impl();
    // The level and the region come from the viewer: the region lies inside
    // the level's view, or nothing is reconstructed.
    if (!ValidLevel(record.nPixelLevel)) throw std::out_of_range("pixel level");
    int levelRows = image.GetRows(), levelCols = image.GetCols();
    image.GetSizeAtLevel(levelRows, levelCols, record.nPixelLevel);
    // The end may touch the level's edge but not pass it: on a level of 65 rows, 5 rows from row
    // 60 end at 65 and pass, 6 are refused. The sums are taken in 64 bits because row 2147483647
    // plus 1 would overflow 32 and could slip under the limit. Unlike in ProcessIssueApply, an
    // empty region is refused.
    if (record.nr0 < 0 || record.nc0 < 0 || record.nRows <= 0 || record.nCols <= 0 ||
        int64_t(record.nr0) + record.nRows > levelRows || int64_t(record.nc0) + record.nCols > levelCols)
      throw std::out_of_range("region");
    // Without its level's view (never made, or refused a section by the
    // memory budget) there is nothing for the viewer to read.
    ACE_CString why;
    // Any other level in the answer means that this one has no view; a neighbouring level is not
    // accepted in its place.
    if (image.ClosestResLevelAvailable(record.nPixelLevel) != record.nPixelLevel) {
      // An image that changed under its views, or was found damaged, is
      // not handed to the next viewer; a level merely never asked for is
      // the asking viewer's slip.
      if (Changed(image, why) || image.Corrupted(why)) {
        LeaveRegistry();
        CALPENO_LOG(LM_ERROR, "%C: level %d has no view: %C\n", kName, static_cast<int>(record.nPixelLevel),
                    why.c_str());
      } else {
        CALPENO_LOG(LM_ERROR,
                    "%C: level %d has no view (the memory budget gave it no section, or it was never asked for)\n",
                    kName, static_cast<int>(record.nPixelLevel));
      }
      return E_FAIL;
    }
    ReconstructionTarget target;
    target.firstRow = record.nr0;
    target.rows = record.nRows;
    target.firstCol = record.nc0;
    target.cols = record.nCols;
    target.level = record.nPixelLevel;
    target.quantLevel = static_cast<int16_t>(record.nQuantLevel);
    // No buffer of the viewer's is passed: the samples go to the level's view, where the viewer
    // reads them.
    target.destination = nullptr;
    target.bytesPerSample = record.sBytesPerSample;
    target.destinationStride = record.nCols;
    // A region that could not be reconstructed is not in the view: the
    // viewer would read zeros or old samples. A static image (a JPEG stream,
    // which the viewer decodes itself) reconstructs nothing and fails
    // nothing here, unless its stream was refused (Corrupted).
    const int answered = image.ExecuteRequest(target, nullptr);
    if (answered < 0 && (!image.Static() || image.Corrupted(why))) {
      LeaveRegistry();
      // Either call may fill in the reason; the general wording is used when the image is neither
      // changed nor corrupted.
      if (!Changed(image, why) && !image.Corrupted(why))
        why = "its coefficients are missing or it could not be composed";
      CALPENO_LOG(LM_ERROR, "%C: level %d, rows %d+%d, columns %d+%d could not be reconstructed: %C\n", kName,
                  static_cast<int>(record.nPixelLevel), static_cast<int>(record.nr0),
                  static_cast<int>(record.nRows), static_cast<int>(record.nc0), static_cast<int>(record.nCols),
                  why.c_str());
      return E_FAIL;
    }
    const auto level = static_cast<short>(record.nPixelLevel);
    // The quality of the region answered, which its samples hold (the
    // level's worst may lie elsewhere, or the region be finer than the
    // rest); a static image reconstructs nothing and answers its own.
    *pnMaxQuantLevel = image.Static() ? image.GetMaxQuantLevelAt(level) : answered;
    *pnFullyComposed = image.GetFullyComposedAt(level) ? 1 : 0;
    CALPENO_LOG(LM_DEBUG, Log::kExit, kName);
    return S_OK;
  } catch (...) {
    CALPENO_LOG(LM_DEBUG, Log::kExitingWithFailure, kName, __LINE__);
    CALPENO_LOG(LM_DEBUG, Log::kExit, kName);
    return E_FAIL;
  }
}

HRESULT SAPixelData::SectionName(int32_t level, std::string* name) {
  return ServerAccessBoundary("SAPixelData::SectionName", __LINE__, [&] {
    if (!name || !Ready() || !ValidLevel(level)) return E_FAIL;
    // Emptied first, because at the end an empty name is what tells that the level has no section.
    name->clear();
    SAPixelInterface& image = pixelData->Impl();
    if (auto* wavelet = dynamic_cast<SAVexelonPixelInterface*>(&image)) {
      // The view and its allocation could be replaced by another thread, so the mutex is held from
      // the lookup until the name has been copied.
      ACE_Guard<ACE_Recursive_Thread_Mutex> lock(wavelet->GetMutex());
      const SAZoomLevelView* view = wavelet->GetZoomLevelViewAt(level);
      if (view && view->GetAllocation()) *name = view->GetAllocation()->Name();
    } else if (auto* jpeg = dynamic_cast<SAJPEGPixelInterface*>(&image)) {
      // A JPEG image is asked for its one section, so the name is the same for each valid level.
      if (jpeg->GetSection()) *name = jpeg->GetSection()->Name();
    }
    return name->empty() ? E_FAIL : S_OK;
  });
}

HRESULT SAPixelData::RetrieveMLUTInversionInfo(const std::string& bstrImageKey, ByteString* bstrMLUTInversionInfo) {
  return ServerAccessBoundary("SAPixelData::RetrieveMLUTInversionInfo", __LINE__, [&] {
    // Needs the provider alone, not an initialised pixel interface, so Ready() is not tested.
    SACoeffProviderImpl* source = pixelData->GetProvider();
    if (!bstrMLUTInversionInfo || !source) return E_FAIL;
    // A missing component, a communication failure and a server failure are expected here and
    // become E_FAIL below; other exceptions go on to ServerAccessBoundary.
    try {
      ACE_CString key = TVSADataAdaptor::FromCOM(bstrImageKey);
      std::unique_ptr<MLUTInversionInfo> info(source->RetrieveMLUTInversionInfo(key));
      if (!info) return E_FAIL;
      // No bytes is still S_OK, with the caller's string left as it was. Bytes are copied by
      // length, so zeros among them survive.
      if (!info->data.empty())
        *bstrMLUTInversionInfo = std::string(reinterpret_cast<const char*>(info->data.data()), info->data.size());
      return S_OK;
    } catch (const VqkStudyFile::ComponentDoesNotExist&) {
    } catch (const Framework::Communication&) {
    } catch (const Framework::Server&) {
    }
    return E_FAIL;
  });
}
