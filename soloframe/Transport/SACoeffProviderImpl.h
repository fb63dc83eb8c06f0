// The coefficient provider of one study: what the pixel side of an image
// asks for coefficient blocks, image-initialisation responses and
// modality-LUT inversion data, without knowing how many servers hold the
// study. It keeps the study's coefficient transports (SACoeffTransport) and
// a default quality factor; its made form (the load-balancing provider)
// runs the requests on them.
//
// Ownership: the provider owns its entries and deletes them when cleared or
// destroyed; the study transports they point to belong to the
// study-transport registry and stay alive.
//
// Threads: several pixel threads use one provider at once. Every list
// operation takes the transports lock, which is recursive (the made form
// re-enters it); the made form calls the transports outside it.
#pragma once

#include <ace/SString.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "soloframe/Framework/ImageRecords.h"
#include "soloframe/Framework/Request.h"
#include "soloframe/SoloframeExport.h"
#include "soloframe/Transport/ImageUIDToHostPair.h"
#include "soloframe/Transport/SACoeffTransport.h"

class PixelData;

class SOLOFRAME_EXPORT SACoeffProviderImpl {
 public:
  enum ERROR_TYPE {
    ERROR_NONE = 0,       // no error
    ERROR_TRANSPORT = 1,  // a transport failed during the last command
  };
  typedef std::vector<SACoeffTransport*> Transports;

  SACoeffProviderImpl();
  // Deletes the entries (never the study transports).
  virtual ~SACoeffProviderImpl();
  SACoeffProviderImpl(const SACoeffProviderImpl&) = delete;
  SACoeffProviderImpl& operator=(const SACoeffProviderImpl&) = delete;

  virtual void GetCoefficients(unsigned long version, Request& request) = 0;
  virtual void BuildRemoteVolume(std::vector<ACE_CString> imageKeys) = 0;
  virtual void GetSlice(SliceRequest& request, ACE_CString& key) = 0;
  virtual ImageEntity*& GetImageComponent(const ACE_CString& imageKey, unsigned long component, bool flag) = 0;
  virtual void GetComponentSizeInformation(const ACE_CString& firstKey, const ACE_CString& secondKey,
                                           unsigned& componentLength, unsigned& headerLength,
                                           unsigned& frameLength) = 0;
  virtual Part10Header* GetPart10Header(const ACE_CString& firstKey, const ACE_CString& secondKey) = 0;
  virtual MLUTInversionInfo* RetrieveMLUTInversionInfo(ACE_CString& imageKey) = 0;
  virtual int ImageInit(PixelInterfaceParams* params, PixelData& pixelData) = 0;
  virtual ImageInitResponse* ImageInit(bool flag, const ACE_CString& imageKey, short quality) = 0;
  virtual ERROR_TYPE GetLastError() = 0;
  virtual void InitImageUIDToHost(const ImageUIDToHostPair& imageHosts) = 0;

  // The study UID of the first entry's study transport. A provider without
  // an entry (or whose first entry has no transport) names no study: that
  // is raised as a client error (Framework::Client).
  ACE_CString GetStudyUID();
  Transports& GetTransports() { return transports_; }
  std::recursive_mutex& GetTransportMutex() { return transportsLock_; }
  // Appends an entry; the provider owns it from now on.
  void AppendTransport(SACoeffTransport* transport);
  // The list becomes a copy of `transports` (the provider owns them); the
  // entries listed before are not deleted.
  void Init(const Transports& transports);
  // Deletes every entry and empties the list.
  void ClearTransports();

  int GetDefaultQualityFactor() const { return defaultQualityFactor_.load(std::memory_order_relaxed); }
  void SetDefaultQualityFactor(int factor) { defaultQualityFactor_.store(factor, std::memory_order_relaxed); }

 private:
  std::atomic<int> defaultQualityFactor_{0};
  Transports transports_;
  std::recursive_mutex transportsLock_;
};
