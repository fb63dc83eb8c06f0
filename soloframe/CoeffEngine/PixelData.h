// The pixel access of one image: the holder that the coefficient provider
// fills when it has run the image's initialisation (parameters, response,
// provider, then the bit-depth correction), and from which the pixel-data
// object reaches the image's pixel interface once Initialize has made it.
//
// Initialize picks the interface from the pending response:
//  - coding types 5 to 8 (JPEG streams): SAJPEGPixelInterface, whatever the
//    coefficient depth;
//  - wavelet coefficients of 16 bits or less: SAsVexelonPixelInterface;
//  - wider ones: SAzVexelonPixelInterface.
// CoeffBitDepthCorrection forces the 32-bit interface for images served by
// server versions known to report too small a depth.
//
// Ownership: the holder owns the parameters (for its whole life), the
// pending response (until a successful Initialize drops it) and the
// interface; the provider is not owned.
//
// Threads: Initialize runs under the holder's mutex, so two callers never
// make two interfaces. The provider fills the holder before anyone else
// sees it; the other operations take no lock.
#pragma once

#include <ace/Thread_Mutex.h>

#include <memory>

#include "soloframe/Framework/ImageRecords.h"
#include "soloframe/SoloframeExport.h"

class SACoeffProviderImpl;
class SAPixelInterface;

class SOLOFRAME_EXPORT PixelData {
 public:
  PixelData();
  // Deletes the parameters, a pending response and the interface; the
  // provider stays.
  virtual ~PixelData();
  PixelData(const PixelData&) = delete;
  PixelData& operator=(const PixelData&) = delete;

  // Takes the parameters over.
  void SetPIParams(PixelInterfaceParams* params);
  PixelInterfaceParams* GetPIParams() const { return params_.get(); }
  void SetProvider(SACoeffProviderImpl* provider) { provider_ = provider; }
  SACoeffProviderImpl* GetProvider() const { return provider_; }
  // Takes the response over; it stays pending until Initialize succeeds.
  void SetImageInitResponse(ImageInitResponse* response);

  // Makes and initialises the image's pixel interface from the pending
  // response. 0 on success or when already initialised; -1 when there is
  // nothing to initialise from or the interface could not be made (the
  // response then stays pending and a later call tries again).
  int Initialize();
  bool IsInitialized() const { return initialized_; }
  // The interface. Only after a successful Initialize: before it,
  // std::logic_error (never a null reference).
  SAPixelInterface& Impl();

  // Sets the response's coefficient bit depth to 32 for the affected
  // server versions, then copies the depth into the parameters.
  void CoeffBitDepthCorrection();

 private:
  ImageInitResponse* GetIIR() const { return response_.get(); }

  std::unique_ptr<SAPixelInterface> interface_;
  bool initialized_ = false;
  std::unique_ptr<ImageInitResponse> response_;
  std::unique_ptr<PixelInterfaceParams> params_;
  SACoeffProviderImpl* provider_ = nullptr;
  ACE_Thread_Mutex mutex_;
};
