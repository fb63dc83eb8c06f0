// The coefficient-provider object: one study's coefficients for every viewer
// process that opens it (one object per study UID, through ProviderManager),
// over a load-balancing provider that spreads each request over the study's
// transports. Initialize names the study-transport objects to read from, by
// the keys under which CreateStudyTransport registered them; InitImage opens
// an image and answers its pixel-data object, the one registered for the
// image when there is one (PixelDataManager), so an image is initialised
// against a server once however many viewers open it.
//
// A key that names no study-transport object is skipped and Initialize
// answers E_INVALIDARG (the others are still appended). A study folder
// whose images are not those of a folder the provider already reads
// (another copy of the study whose image components differ in name, size or
// bytes) is refused, logged naming both folders, and Initialize answers
// E_FAIL: the provider's images are those of the folder it reads, and a
// viewer of the other copy would be shown them. The same file reached
// through another path or link, and a copy whose image components are the
// held ones byte for byte (a copy made for a second reader, a disc and a
// local copy of one study), are read as well. Once the provider is gone
// (the viewers of the first folder have let go of it and its images), the
// next one reads whichever folder comes first. The provider holds a
// counted reference to each study-transport object it reads from, and each
// pixel-data object it hands out holds one to the provider, so nothing it
// reads from goes while it or its images live.
//
// Each viewer reaches the study's provider through its own face
// (SAViewerCoeffProvider, one per CreateCoeffProvider): a face whose
// Initialize had a folder refused answers E_FAIL to every later call, so a
// viewer that goes on after the refusal is never served the held folder's
// images.
//
// Lifetime: the creator holds the first reference. The final release tells
// the registry (the callback), which removes the entry under the key it was
// registered with, then deletes the load-balancing provider and lets go of
// the study-transport objects.
//
// Threads: free-threaded. Initialize and InitImage hold the provider's lock;
// Initialize also one lock shared by all providers, always taken after it.
// The quality factor and SetImageUIDToHosts rely on the load-balancing
// provider's own locks.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Automation.h"
#include "serveraccess/TavioServerAccess/TavioServerAccessExport.h"
#include "serveraccess/objbridge/ServerAccessInterfaces.h"

class SALoadBalancingProvider;
class SAStudyTransport;
class StudyTransportManager;

class TAVIOSERVERACCESS_EXPORT SACoeffProvider final : public TavioServerAccessLib::ISACoeffProvider,
                                                       public Platform::ISupportErrorInfo {
 public:
  class TAVIOSERVERACCESS_EXPORT Callback {
   public:
    virtual bool OnRelease(SACoeffProvider* object) = 0;
    virtual ~Callback();
  };

  // A new provider without transports; the caller holds its one reference.
  SACoeffProvider();
  SACoeffProvider(const SACoeffProvider&) = delete;
  SACoeffProvider& operator=(const SACoeffProvider&) = delete;

  HRESULT QueryInterface(const Platform::IID& iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  bool AddRefIfAlive();

  HRESULT InterfaceSupportsErrorInfo(const Platform::IID& iid) override;

  using PIXELINTERFACEATTRIB = TavioServerAccessLib::PIXELINTERFACEATTRIB;
  using IMAGEUID2HOSTIP = TavioServerAccessLib::IMAGEUID2HOSTIP;
  using VariantArray = TavioServerAccessLib::VariantArray;
  using IPixelData = TavioServerAccessLib::IPixelData;

#define SA_OVERRIDE_METHOD(id, name, params, args) HRESULT name params override;
  SA_METHODS_ISACoeffProvider(SA_OVERRIDE_METHOD)
#undef SA_OVERRIDE_METHOD

  // Initialize, telling whether a folder was refused (another copy of the
  // study beside the one read).
  HRESULT InitializeTelling(const VariantArray& pTransports, bool& refused);

      // The image's registered pixel-data object, with a new reference, and the
      // five fields its initialisation completed copied into the record; S_OK,
      // or E_FAIL when the image is not open.
      virtual HRESULT InitImageFromCache(PIXELINTERFACEATTRIB* pPIAttrib, IPixelData** pResponse);

  void SetStudyTransportManager(StudyTransportManager* registry) { studyTransportManager.store(registry); }
  SALoadBalancingProvider* GetProvider() const { return provider.get(); }
  Callback* GetCallback() const { return callback.load(); }
  void SetCallback(Callback* registry) { callback.store(registry); }
  const std::string& GetRegistrationKey() const { return registrationKey; }
  void SetRegistrationKey(const std::string& key) { registrationKey = key; }

 private:
  ~SACoeffProvider() override;

  std::unique_ptr<SALoadBalancingProvider> provider;
  std::atomic<StudyTransportManager*> studyTransportManager{nullptr};
  std::atomic<Callback*> callback{nullptr};
  std::mutex lock;
  // The study-transport objects the provider's transports belong to, one
  // reference each.
  std::vector<SAStudyTransport*> heldTransports;
  std::string registrationKey;
  std::atomic<uint32_t> references_{1};
};

// A viewer's face of its study's provider (one per CreateCoeffProvider):
// every call goes to the study's provider until an Initialize through this
// face has a folder refused; from then on every call through it answers
// E_FAIL, whatever it asks. The face holds one reference to the provider.
// Threads: free-threaded; the refusal is one atomic flag.
class TAVIOSERVERACCESS_EXPORT SAViewerCoeffProvider final : public TavioServerAccessLib::ISACoeffProvider,
                                                             public Platform::ISupportErrorInfo {
 public:
  // A face of `study` (not null) with one reference, the caller's.
  explicit SAViewerCoeffProvider(SACoeffProvider* study);
  SAViewerCoeffProvider(const SAViewerCoeffProvider&) = delete;
  SAViewerCoeffProvider& operator=(const SAViewerCoeffProvider&) = delete;

  HRESULT QueryInterface(const Platform::IID& iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  HRESULT InterfaceSupportsErrorInfo(const Platform::IID& iid) override;

  using PIXELINTERFACEATTRIB = TavioServerAccessLib::PIXELINTERFACEATTRIB;
  using IMAGEUID2HOSTIP = TavioServerAccessLib::IMAGEUID2HOSTIP;
  using VariantArray = TavioServerAccessLib::VariantArray;
  using IPixelData = TavioServerAccessLib::IPixelData;

#define SA_OVERRIDE_METHOD(id, name, params, args) HRESULT name params override;
  SA_METHODS_ISACoeffProvider(SA_OVERRIDE_METHOD)
#undef SA_OVERRIDE_METHOD

  SACoeffProvider* GetStudyProvider() const { return study_; }
  bool Refused() const { return refused_.load(); }

 private:
  ~SAViewerCoeffProvider() override;

  SACoeffProvider* const study_;
  std::atomic<bool> refused_{false};
  std::atomic<uint32_t> references_{1};
};
