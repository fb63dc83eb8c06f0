// The pixel-data object: one open image of one study, shared by every
// viewer process that opens the same image from the same location, while
// the image there stays the version it was initialised with (through
// PixelDataManager). It
// answers IPixelData over the image's PixelData and the pixel interface
// that its Initialize makes. Reconstructed pixels never travel through it:
// the pixel interface keeps its zoom-level views in named shared memory,
// where the viewers read them.
//
// What a viewer sends is checked before it reaches the pixel interface: a
// pixel level outside the image's levels, or a region that is negative or
// (for a reconstruction) reaches past the level's view, gives E_FAIL, and so
// does every method but Initialize before Initialize has succeeded. What the
// pixel interface could not do fails the call too, logged with the reason:
// a request whose answers could not be applied (ProcessIssueApply), a
// region it could not reconstruct (ExecuteRequest; a damaged image, blocks
// that never arrived). The fully-composed flag ExecuteRequest answers is 1
// only once the level's view holds the whole level.
//
// Lifetime: the creator (the coefficient provider) holds the first
// reference and gives the object a counted reference to itself, so that the
// load-balancing provider that initialised the pixel data lives as long as
// the object. The final release tells the registry (the callback), deletes
// the pixel data with its interface, caches and views, then lets go of the
// provider.
//
// Threads: free-threaded; no lock of its own, the pixel interface locks.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "platform/Automation.h"
#include "serveraccess/TavioServerAccess/TavioServerAccessExport.h"
#include "serveraccess/objbridge/ServerAccessInterfaces.h"
#include "serveraccess/objbridge/ServerAccessMarshal.h"

class PixelData;

class TAVIOSERVERACCESS_EXPORT SAPixelData final : public TavioServerAccessLib::IPixelData,
                                                   public Platform::ISupportErrorInfo,
                                                   public ServerAccessContract::IPixelDataSections {
 public:
  // Told when a registered object's last reference goes. The registry is
  // the one implementation.
  class TAVIOSERVERACCESS_EXPORT Callback {
   public:
    virtual bool OnRelease(SAPixelData* object) = 0;
    virtual ~Callback();
  };
  // (place: the study and the location it was initialised from, image
  // key): where the registry keeps an object.
  using Key = std::pair<std::string, std::string>;

  // A new object with an empty PixelData; the caller holds its one
  // reference.
  SAPixelData();
  SAPixelData(const SAPixelData&) = delete;
  SAPixelData& operator=(const SAPixelData&) = delete;

  HRESULT QueryInterface(const Platform::IID& iid, void** object) override;
  uint32_t AddRef() override;
  uint32_t Release() override;
  // Adds a reference only while the object is alive; false once its final
  // release has begun.
  bool AddRefIfAlive();

  HRESULT InterfaceSupportsErrorInfo(const Platform::IID& iid) override;

  using SAREQUEST = TavioServerAccessLib::SAREQUEST;
  using RECONSTRUCTIONTARGET = TavioServerAccessLib::RECONSTRUCTIONTARGET;
  using ByteString = TavioServerAccessLib::ByteString;

#define SA_OVERRIDE_METHOD(id, name, params, args) HRESULT name params override;
  SA_METHODS_IPixelData(SA_OVERRIDE_METHOD)
#undef SA_OVERRIDE_METHOD

  // The section a viewer reads the level's view from now (the bridge's
  // GetPixelDataSectionName): the image's shared name once the level is
  // there, else the view's own section; a JPEG image's stream section.
  // E_FAIL for a level without a view.
  HRESULT SectionName(int32_t level, std::string* name) override;

  PixelData& GetPixelData() const {
    return *pixelData;
  }
  // Keeps a counted reference to the provider whose load-balancing provider
  // fills the pixel data, for the object's life (the one given before is
  // let go).
  void HoldProvider(Platform::IUnknown* provider);

  // The object leaves the registry (when it is there): the next viewer that
  // opens the image gets an object of its own. Every failure of a request
  // but a viewer's own slip (a level or region outside the image) does it,
  // so that no viewer is handed an object that failed (its image changed,
  // damaged, its file gone); its holders keep it until they let it go.
  void LeaveRegistry();
  // The version of the image the object was initialised with (the
  // checksum stored with its bytes and their length, as its folder named
  // it; empty from a server), which a viewer's folder must still hold for
  // the object to be handed to it.
  const std::string& GetImageVersion() const { return imageVersion_; }
  void SetImageVersion(const std::string& version) { imageVersion_ = version; }

  Callback* GetCallback() const { return callback.load(); }
  void SetCallback(Callback* registry) { callback.store(registry); }
  const Key& GetRegistrationKey() const { return registrationKey; }
  void SetRegistrationKey(Key key) { registrationKey = std::move(key); }

 private:
  ~SAPixelData() override;
  // Whether the pixel interface is there (Initialize succeeded).
  bool Ready() const;
  // Whether `level` is one of the image's levels (0 to its transform
  // levels).
  bool ValidLevel(int level) const;

  std::unique_ptr<PixelData> pixelData;
  std::atomic<Callback*> callback{nullptr};
  Key registrationKey;
  std::string imageVersion_;
  Platform::IUnknown* provider = nullptr;
  std::atomic<uint32_t> references_{1};
};
