// The coefficient-provider object: one study's coefficients for every viewer
// process that opens it (one object per study UID, through ProviderManager).
// Initialize names the study-transport objects to read from, by the keys
// under which CreateStudyTransport registered them; InitImage opens an image
// and answers its pixel-data object, the one registered for the image when
// there is one (PixelDataManager), so an image is initialised once however
// many viewers open it.
//
// Locations. A viewer is answered from the study transports it named, and
// from no other: the study may be open from several locations at once (a
// local folder and a copy of it, a disc beside a local folder), and each
// copy may become another version of the study (another one copied over
// it) while the others stay. So the provider reads each set of transports
// that a viewer's Initialize names (with those its earlier Initialize calls
// named) through a load-balancing provider of its own, a location, made at
// the first Initialize that names that set and kept while the provider
// lives; viewers that name the same set share the location, its images and
// their caches. Nothing of one location's file is compared with another's:
// copies share decoded levels through the images' shared sections, where a
// level is taken only when its samples are the ones the view composed, and
// part when one of them changes. A key that names no study-transport object
// is skipped and Initialize answers E_INVALIDARG (the others are read).
//
// Versions. An image's object is handed to a viewer only while every study
// folder of the viewer's location holds the version of the image the object
// was initialised with (the checksum stored with its bytes and their
// length), read from the folder's file at that InitImage; otherwise the
// object leaves the registry (its holders keep it) and the image is
// initialised anew from the file as it is.
//
// The provider holds a counted reference to each study-transport object its
// locations read from, and each pixel-data object it hands out holds one to
// the provider, so nothing they read from goes while they live.
//
// Each viewer reaches the study's provider through its own face
// (SAViewerCoeffProvider, one per CreateCoeffProvider), which keeps the
// viewer's location. The provider's own ISACoeffProvider methods keep one of
// their own the same way.
//
// Lifetime: the creator holds the first reference. The final release tells
// the registry (the callback), which removes the entry under the key it was
// registered with, then deletes the locations (their load-balancing
// providers) and lets go of the study-transport objects.
//
// Threads: free-threaded. Initialize holds the provider's lock (choosing or
// making a location reads no file); InitImage holds the lock of its
// location alone, so the viewers of one location never wait for an image of
// another. The quality factor and SetImageUIDToHosts hold the provider's
// lock while they reach every location; each load-balancing provider locks
// its own state.
#pragma once

#include <atomic>
#include <map>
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

  // One set of study transports the study is read from (defined in the
  // source); lives as long as the provider.
  struct Location;

  // Initialize and InitImage for the viewer whose location `place` keeps
  // (null before its first Initialize): Initialize binds `place` to the
  // location of the transports it read so far and those `pTransports`
  // name; InitImage opens the image there (SA_E_COMMUNICATION before any
  // Initialize: nothing to read from).
  HRESULT InitializeAt(std::atomic<Location*>& place, const VariantArray& pTransports);
  HRESULT InitImageAt(Location* place, PIXELINTERFACEATTRIB* pPIAttrib, IPixelData** pResponse);

  // The image's registered pixel-data object (of the provider's own
  // location), with a new reference, and the five fields its
  // initialisation completed copied into the record; S_OK, or E_FAIL when
  // the image is not open there or no longer the version its folders hold.
  virtual HRESULT InitImageFromCache(PIXELINTERFACEATTRIB* pPIAttrib, IPixelData** pResponse);

  void SetStudyTransportManager(StudyTransportManager* registry) { studyTransportManager.store(registry); }
  // The study's settings (quality factor, image-to-host table), which every
  // location takes; it reads no transport itself.
  SALoadBalancingProvider* GetProvider() const { return provider.get(); }
  // The load-balancing provider of a location (null for none).
  static SALoadBalancingProvider* ProviderOf(const Location* place);
  Callback* GetCallback() const { return callback.load(); }
  void SetCallback(Callback* registry) { callback.store(registry); }
  const std::string& GetRegistrationKey() const { return registrationKey; }
  void SetRegistrationKey(const std::string& key) { registrationKey = key; }

 private:
  ~SACoeffProvider() override;
  HRESULT InitImageFromCacheAt(Location& place, PIXELINTERFACEATTRIB* pPIAttrib, IPixelData** pResponse);

  std::unique_ptr<SALoadBalancingProvider> provider;
  std::atomic<StudyTransportManager*> studyTransportManager{nullptr};
  std::atomic<Callback*> callback{nullptr};
  // Guards the locations and the settings handed to them.
  std::mutex lock;
  // The locations, by the URLs of their transports (sorted, one a line).
  std::map<std::string, std::unique_ptr<Location>> locations;
  // The location of the provider's own Initialize calls.
  std::atomic<Location*> own{nullptr};
  std::string registrationKey;
  std::atomic<uint32_t> references_{1};
};

// A viewer's face of its study's provider (one per CreateCoeffProvider):
// every call goes to the study's provider, Initialize and InitImage with
// the viewer's location, which the face keeps. The face holds one reference
// to the provider. Threads: free-threaded; the location is one atomic
// pointer.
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
  // The load-balancing provider of the viewer's location (null before its
  // first Initialize).
  SALoadBalancingProvider* GetLocationProvider() const { return SACoeffProvider::ProviderOf(location_.load()); }

 private:
  ~SAViewerCoeffProvider() override;

  SACoeffProvider* const study_;
  std::atomic<SACoeffProvider::Location*> location_{nullptr};
  std::atomic<uint32_t> references_{1};
};
