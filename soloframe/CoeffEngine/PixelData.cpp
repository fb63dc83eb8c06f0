/*
 * Holds what one image's pixel interface is made from, and makes that interface once. The setters
 * fill the holder, CoeffBitDepthCorrection adjusts the pending response, and Initialize then
 * chooses a class by coding format and coefficient depth. The correction has to come before
 * Initialize, which reads the depth and drops the response on success.
 */
#include "soloframe/CoeffEngine/PixelData.h"

#include <ace/Guard_T.h>

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "platform/Log.h"
#include "soloframe/CoeffEngine/SAJPEGPixelInterface.h"
#include "soloframe/CoeffEngine/SAszVexelonPixelInterface.h"

namespace {

bool IsJPEGFormat(uint32_t format) { return format >= 5 && format <= 8; }

}  // namespace

PixelData::PixelData() = default;

PixelData::~PixelData() {
  params_.reset();
  response_.reset();
  interface_.reset();
  provider_ = nullptr;
}

void PixelData::SetPIParams(PixelInterfaceParams* params) { params_.reset(params); }

void PixelData::SetImageInitResponse(ImageInitResponse* response) { response_.reset(response); }

SAPixelInterface& PixelData::Impl() {
  if (!initialized_ || !interface_) throw std::logic_error("PixelData::Impl called before Initialize");
  return *interface_;
}

int PixelData::Initialize() {
  ACE_Guard<ACE_Thread_Mutex> guard(mutex_);
  if (initialized_) return 0;
  ImageInitResponse* response = GetIIR();
  if (!response || !params_) {
    CALPENO_LOG(LM_ERROR, "PixelData::Initialize: no image-initialisation response or parameters\n");
    return -1;
  }
  try {
    // Built in a local, so an exception from a constructor or PostConstructorInitialize leaves
    // interface_ unset and the response in place for another try.
    std::unique_ptr<SAPixelInterface> made;
    if (IsJPEGFormat(response->format)) {
      auto jpeg = std::make_unique<SAJPEGPixelInterface>(provider_, *params_);
      jpeg->PostConstructorInitialize(response);
      made = std::move(jpeg);
    } else {
      std::unique_ptr<SAVexelonPixelInterface> wavelet;
      if (response->coeffBitDepth <= 16)
        wavelet = std::make_unique<SAsVexelonPixelInterface>(provider_, *params_);
      else
        wavelet = std::make_unique<SAzVexelonPixelInterface>(provider_, *params_);
      wavelet->PostConstructorInitialize(response);
      made = std::move(wavelet);
    }
    interface_ = std::move(made);
    // Frees the record that `response` points to, so nothing after this may read it.
    response_.reset();
    initialized_ = true;
    return 0;
  } catch (const std::exception& e) {
    CALPENO_LOG(LM_WARNING, "Function %s, Line %d - Unexpected error: %s\n", "PixelData::Initialize", __LINE__,
                e.what());
    return -1;
  }
}

void PixelData::CoeffBitDepthCorrection() {
  ImageInitResponse* response = GetIIR();
  if (!response || !params_) return;
  const char* version = params_->consolidatedSWVersion.c_str();
  int a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(version, "%d,%d,%d,%d", &a, &b, &c, &d) == 4) {
    if ((a == 3 && b == 5 && c >= 39 && c <= 53) || (a == 4 && b == 0 && c >= 31 && c <= 53))
      response->coeffBitDepth = 32;
  } else if (std::sscanf(version, "%d.%d.%d.%d", &a, &b, &c, &d) == 4) {
    if (a == 4 && b == 0 && c >= 629 && c <= 758) response->coeffBitDepth = 32;
  }
  // Copied for unaffected versions too, so parameters and response agree on the depth.
  params_->coeffBitDepth = response->coeffBitDepth;
}
