// The coefficient provider of one study held by several servers and perhaps
// a local folder: it runs each request of the pixel side (coefficient
// blocks, an image's initialisation, modality-LUT inversion data) as a
// command on one study transport after another until one serves it.
//
// Order. The location levels are tried FILESYSTEM, LOCAL, REMOTE, DISTANT.
// Within a level the active transports of that level are tried at most once
// each, starting at the transport chosen for the image: the least-used of
// the servers known to hold it (InitImageUIDToHost), else round robin (each
// new image starts one transport further). After a failure the failed
// transport leaves the round and the try index moves one on, so with A, B,
// C and start 1 the tries run B, A, C.
//
// Failures. A missing component (VqkStudyFile::ComponentDoesNotExist) or a
// server error (Framework::Server) skips the transport for this request; a
// communication error (Framework::Communication, which also counts in the
// transport's error count) or any other std::exception sets it inactive
// until every level is exhausted. Then every transport is made active again
// and the request fails with Framework::Communication (message
// MSG_NO_TRANSPORT_LEFT). Exceptions that are neither pass at once. An image
// initialisation that names damage in a transport's copy of the image is
// passed over for a sound copy elsewhere, and is the answer only when no
// transport has one.
// GetLastError tells ERROR_TRANSPORT after a request in which a transport
// failed and none succeeded at the end.
//
// Threads: several pixel threads use one provider at once. The transports
// lock (the base's) guards the list, the image-to-host table and the usage
// counts; the image-map lock the start index of each image; the image-map
// lock is taken before the transports lock. Transport calls run outside
// both, on the caller's thread. Active flags, error counts and the last
// error are atomic.
#pragma once

#include <ace/SString.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "soloframe/SoloframeExport.h"
#include "soloframe/Transport/ImageUIDToHostPair.h"
#include "soloframe/Transport/LoadBalancing/SALoadBalancingCommand.h"
#include "soloframe/Transport/SACoeffProviderImpl.h"

class SOLOFRAME_EXPORT SALoadBalancingProvider : public SACoeffProviderImpl {
 public:
  typedef SACoeffTransport::HostLocation HostLocation;

  SALoadBalancingProvider();
  ~SALoadBalancingProvider() override;

  // The base's Init under the transports lock.
  virtual void Init(std::vector<SACoeffTransport*>& transports);

  void GetCoefficients(unsigned long version, Request& request) override;
  void BuildRemoteVolume(std::vector<ACE_CString>) override {}
  void GetSlice(SliceRequest&, ACE_CString&) override {}
  // Not served here: raised as Framework::Client.
  ImageEntity*& GetImageComponent(const ACE_CString& imageKey, unsigned long component, bool flag) override;
  void GetComponentSizeInformation(const ACE_CString&, const ACE_CString&, unsigned&, unsigned&,
                                   unsigned&) override {}
  Part10Header* GetPart10Header(const ACE_CString&, const ACE_CString&) override { return nullptr; }
  // The image's data; the caller owns them (null when no transport gave
  // any).
  MLUTInversionInfo* RetrieveMLUTInversionInfo(ACE_CString& imageKey) override;
  // Initialises the image the parameters name and hands parameters,
  // response (both owned by pixelData from then on) and this provider to
  // pixelData, with the format, the initial data length, the partition side
  // and the bytes per pixel completed from the response; 0, or -1 when no
  // transport gave a response. The partition side is the one the image is
  // coded in (the answer's, else the codec's for its version and larger
  // side), whatever the caller passed. Bytes per pixel is what one sample of
  // a zoom-level view takes: 4 for coefficients of more than 16 bits (after
  // the depth correction), else 2; for JPEG images the stream's sample size
  // (4 above 16 bits, 2 above 8, else 1).
  int ImageInit(PixelInterfaceParams* params, PixelData& pixelData) override;
  // The same, telling the version of the image the answer was read from
  // (ImageInitResponse::imageVersion; empty when the transport names none).
  int ImageInit(PixelInterfaceParams* params, PixelData& pixelData, std::string& imageVersion);
  ImageInitResponse* ImageInit(bool, const ACE_CString&, short) override { return nullptr; }
  ERROR_TYPE GetLastError() override { return lastError_.load(); }
  // Adds the images not yet known; an image already known keeps its list.
  void InitImageUIDToHost(const ImageUIDToHostPair& imageHosts) override;
  // The table InitImageUIDToHost built, a copy.
  ImageUIDToHostPair GetImageUIDToHost();
  // Whether every study folder among the transports holds `version` of the
  // image now (ImageInitResponse::imageVersion), read from each folder's
  // file at this call; false when one holds another version, or cannot
  // tell (the image gone, the file unreadable or changed since the image
  // was opened). A study server keeps one version of an image and is not
  // asked; with no folder among the transports, true.
  bool FoldersHoldVersion(const ACE_CString& imageKey, const std::string& version);

  bool HasFileSystemTransports();
  void ActivateFileSystemTransports();
  // Appends the active entries of `location`, in list order.
  void GetActiveTransports(std::vector<SACoeffTransport*>& out, HostLocation location);

 private:
  // Where an image's tries start: a position, and the transport found for
  // it among the known holders (null for a round-robin position).
  struct StartIndex {
    unsigned index = 0;
    SAStudyTransportBase* holder = nullptr;
  };

  static int32_t BytesPerPixel(int32_t format, int32_t coeffBitDepth);
  static void CompletePartitionDimension(PixelInterfaceParams& params, const ImageInitResponse& response);
  bool ExecuteLoadBalancing(SALoadBalancingCommand& command, const ACE_CString& imageKey);
  bool ExecuteCommand(SALoadBalancingCommand& command, const ACE_CString& imageKey, HostLocation level);
  StartIndex MapImageToIndex(const ACE_CString& imageKey);
  StartIndex MapImageToIndexBasedOnKnownSource(const ACE_CString& imageKey);
  size_t GetLeastUsedServer(const std::vector<std::pair<ACE_CString, ACE_CString>>& holders);

  std::map<ACE_CString, StartIndex> imageIndexMap_;
  ImageUIDToHostPair imageHosts_;
  std::map<ACE_CString, unsigned> hostUsage_;
  std::mutex imageMapLock_;
  std::atomic<ERROR_TYPE> lastError_{ERROR_NONE};
};
