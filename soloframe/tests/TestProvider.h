// A coefficient provider of the tests: answers nothing; its transport list
// and default quality factor are the base's.
#pragma once

#include "soloframe/Transport/SACoeffProviderImpl.h"

// Concrete stub that lets a SACoeffProviderImpl be constructed without a source of images.
// Requests return at once without filling their reference arguments, so a caller that reads those
// must set them beforehand; lookups give null, and ImageInit gives -1 or null while GetLastError
// still says ERROR_NONE.
class TestProvider : public SACoeffProviderImpl {
 public:
  void GetCoefficients(unsigned long, Request&) override {}
  void BuildRemoteVolume(std::vector<ACE_CString>) override {}
  void GetSlice(SliceRequest&, ACE_CString&) override {}
  // Every key gets the same slot by reference: it starts null, and a pointer assigned through it
  // is what later calls see.
  ImageEntity*& GetImageComponent(const ACE_CString&, unsigned long, bool) override { return entity_; }
  void GetComponentSizeInformation(const ACE_CString&, const ACE_CString&, unsigned&, unsigned&, unsigned&) override {}
  Part10Header* GetPart10Header(const ACE_CString&, const ACE_CString&) override { return nullptr; }
  MLUTInversionInfo* RetrieveMLUTInversionInfo(ACE_CString&) override { return nullptr; }
  int ImageInit(PixelInterfaceParams*, PixelData&) override { return -1; }
  ImageInitResponse* ImageInit(bool, const ACE_CString&, short) override { return nullptr; }
  ERROR_TYPE GetLastError() override { return ERROR_NONE; }
  void InitImageUIDToHost(const ImageUIDToHostPair&) override {}

 private:
  ImageEntity* entity_ = nullptr;
};
