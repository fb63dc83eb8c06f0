/*
 * Runs each pixel-side request as a command through ExecuteLoadBalancing, which walks the location
 * levels, and ExecuteCommand, which walks the active transports of one level until the command
 * reports success. MapImageToIndex remembers a starting point per image, so later requests for an
 * image begin at the same place. Transport calls work on unlocked snapshots of raw pointers, so
 * the list's entries and their transports must outlive every running request.
 */
#include "soloframe/Transport/LoadBalancing/SALoadBalancingProvider.h"

#include <algorithm>
#include <exception>

#include "basekit/Base/Ids/VqkStudyURL.h"
#include "ifacestubs/VqkStudyFile.h"
#include "platform/Log.h"
#include "soloframe/CoeffEngine/PixelData.h"
#include "soloframe/Framework/ErrorManager.h"
#include "soloframe/Transport/Folder/SAFSStudyTransport.h"
#include "vexelon/Transform/CodecMgr/CommonCodecMgr.h"

namespace {

typedef Configuration::LocationConfiguration Location;

// The levels in the order they are tried: a folder first, then the servers
// from the nearest on.
const Location::HostLocation kLevelOrder[] = {Location::FILESYSTEM, Location::LOCAL, Location::REMOTE,
                                              Location::DISTANT};

// The path parameter of a transport's study URL; empty when it has none.
ACE_CString StudyPathOf(const SAStudyTransportBase& transport) {
  // A URL that cannot be parsed is treated like one without a path, so one odd transport does not
  // end the search for an image's holder.
  try {
    return VqkStudyURL(transport.GetURL()).path();
  } catch (const std::exception&) {
    return ACE_CString();
  }
}

}  // namespace

SALoadBalancingProvider::SALoadBalancingProvider() = default;

SALoadBalancingProvider::~SALoadBalancingProvider() = default;

void SALoadBalancingProvider::Init(std::vector<SACoeffTransport*>& transports) {
  std::lock_guard<std::recursive_mutex> lock(GetTransportMutex());
  SACoeffProviderImpl::Init(transports);
}

// The start chosen at an image's first request is cached, so the table has to be filled before
// that request to influence where the image's tries begin.
void SALoadBalancingProvider::InitImageUIDToHost(const ImageUIDToHostPair& imageHosts) {
  std::lock_guard<std::recursive_mutex> lock(GetTransportMutex());
  for (const auto& entry : imageHosts.GetMap()) imageHosts_.GetMap().insert(entry);
}

ImageUIDToHostPair SALoadBalancingProvider::GetImageUIDToHost() {
  std::lock_guard<std::recursive_mutex> lock(GetTransportMutex());
  return imageHosts_;
}

bool SALoadBalancingProvider::FoldersHoldVersion(const ACE_CString& imageKey, const std::string& version) {
  std::vector<SAFSStudyTransport*> folders;
  {
    // The active flag is not looked at, so a folder that was set inactive is asked as well. An
    // entry without a transport fails the cast and is passed over.
    std::lock_guard<std::recursive_mutex> lock(GetTransportMutex());
    for (SACoeffTransport* entry : GetTransports())
      if (auto* folder = dynamic_cast<SAFSStudyTransport*>(entry->GetpTransport())) folders.push_back(folder);
  }
  // Read outside the lock: the requests of the study's other images go on.
  for (SAFSStudyTransport* folder : folders) {
    // A folder that raises counts as a mismatch, because an unknown version must not be reported
    // as the expected one. The last handler also covers exceptions outside std::exception, so a
    // failing read does not leave this method as an exception.
    try {
      if (folder->ImageVersion(imageKey) != version) return false;
    } catch (const std::exception& e) {
      CALPENO_LOG(LM_DEBUG, "SALoadBalancingProvider: the version of image %C in \"%C\" cannot be told: %C\n",
                  imageKey.c_str(), folder->GetFolderPath().c_str(), e.what());
      return false;
    } catch (...) {
      return false;
    }
  }
  return true;
}

void SALoadBalancingProvider::GetCoefficients(unsigned long version, Request& request) {
  SAGetCoefficientCommand command(version, request);
  ExecuteLoadBalancing(command, request.GetImageKey());
}

ImageEntity*& SALoadBalancingProvider::GetImageComponent(const ACE_CString& imageKey, unsigned long, bool) {
  // The function returns a reference and has nothing to refer to, so it relies on ClientError
  // raising and never coming back.
  Framework::ErrorManager::Instance().ClientError(
      Framework::MessageText(Framework::MSG_CLIENT_ERROR, "image components of " + std::string(imageKey.c_str()) +
                                                              " are not served by the load-balancing provider"),
      __FILE__, __LINE__);
}

MLUTInversionInfo* SALoadBalancingProvider::RetrieveMLUTInversionInfo(ACE_CString& imageKey) {
  SARetrieveMLUTInversionInfoCommand command(imageKey);
  ExecuteLoadBalancing(command, imageKey);
  // Releases the data from the command before the command is destroyed, which would otherwise
  // delete them.
  return command.TakeResult();
}

int SALoadBalancingProvider::ImageInit(PixelInterfaceParams* params, PixelData& pixelData) {
  std::string imageVersion;
  return ImageInit(params, pixelData, imageVersion);
}

int SALoadBalancingProvider::ImageInit(PixelInterfaceParams* params, PixelData& pixelData, std::string& imageVersion) {
  // Cleared first, so that a failed initialisation does not leave the version of an earlier image
  // in the caller's string.
  imageVersion.clear();
  SAImageInitCommand command(params);
  ImageInitResponse* response = nullptr;
  // A damaged answer makes Execute return false, so the search goes on through all levels and ends
  // in Communication when no sound copy turns up. Only then is the damaged answer used, and by
  // that time every transport has been made active again. Without a damaged answer the exception
  // passes on unchanged.
  try {
    if (!ExecuteLoadBalancing(command, params->imageKey)) return -1;
    response = command.TakeResponse();
  } catch (const Framework::Communication&) {
    // No transport had a sound copy: an answer naming the damage of one
    // is the answer (the pixel side marks the image corrupt with it).
    response = command.TakeDamagedResponse();
    if (!response) throw;
  }
  // Copied while the response still belongs to this method; further down pixelData takes it over.
  imageVersion = response->imageVersion;
  params->format = static_cast<int32_t>(response->format);
  params->initImageDataLength = static_cast<int32_t>(response->GetDataLength());
  CompletePartitionDimension(*params, *response);
  pixelData.SetPIParams(params);
  pixelData.SetImageInitResponse(response);
  pixelData.SetProvider(this);
  pixelData.CoeffBitDepthCorrection();
  // Taken after the correction: a corrected depth of 32 makes 4-byte views.
  params->bytesPerPixel = BytesPerPixel(params->format, params->coeffBitDepth);
  return 0;
}

// Formats 5 to 8 can have one-byte samples, the others take at least two. A depth of 8 gives 1
// byte for format 5 but 2 for format 4; a depth of 12 gives 2 for both, and 17 gives 4 for both.
int32_t SALoadBalancingProvider::BytesPerPixel(int32_t format, int32_t coeffBitDepth) {
  if (format >= 5 && format <= 8) return coeffBitDepth > 16 ? 4 : coeffBitDepth > 8 ? 2 : 1;
  return coeffBitDepth > 16 ? 4 : 2;
}

void SALoadBalancingProvider::CompletePartitionDimension(PixelInterfaceParams& params,
                                                         const ImageInitResponse& response) {
  // The answer's own partition side wins when it is positive; otherwise the codec derives it from
  // the version and the larger image side. The casts read rows and columns as unsigned 16-bit
  // numbers, so a stored -25536 counts as 40000 and not as the smaller side.
  const int32_t side = response.partitionDimension > 0
                           ? response.partitionDimension
                           : CommonCodecMgr::GetPartitionDimension(
                                 response.version, std::max<int>(static_cast<uint16_t>(response.rows),
                                                                 static_cast<uint16_t>(response.cols)));
  // A differing request is only logged, since the coefficients can be addressed only in the
  // partitions they were coded in.
  if (params.partitionDimension > 0 && params.partitionDimension != side)
    CALPENO_LOG(LM_DEBUG,
                "SALoadBalancingProvider::ImageInit - image %C is coded in partitions of %d, not the %d asked; "
                "%d is used\n",
                params.imageKey.c_str(), side, params.partitionDimension, side);
  params.partitionDimension = side;
}

bool SALoadBalancingProvider::HasFileSystemTransports() {
  std::lock_guard<std::recursive_mutex> lock(GetTransportMutex());
  const Transports& transports = GetTransports();
  return std::any_of(transports.begin(), transports.end(),
                     [](const SACoeffTransport* entry) { return entry->GetLocation() == Location::FILESYSTEM; });
}

void SALoadBalancingProvider::ActivateFileSystemTransports() {
  std::lock_guard<std::recursive_mutex> lock(GetTransportMutex());
  for (SACoeffTransport* entry : GetTransports())
    if (entry->GetLocation() == Location::FILESYSTEM) entry->SetActive(true);
}

// The output is appended to and not cleared, so a caller wanting only this level passes an empty
// vector. The copy lets the caller run slow transport calls after the lock is released.
void SALoadBalancingProvider::GetActiveTransports(std::vector<SACoeffTransport*>& out, HostLocation location) {
  std::lock_guard<std::recursive_mutex> lock(GetTransportMutex());
  for (SACoeffTransport* entry : GetTransports())
    if (entry->GetLocation() == location && entry->GetActive()) out.push_back(entry);
}

// Returns true or raises, since CommunicationError does not return. Each level is tried once; the
// reset at the end helps later requests and does not repeat this one.
bool SALoadBalancingProvider::ExecuteLoadBalancing(SALoadBalancingCommand& command, const ACE_CString& imageKey) {
  for (Location::HostLocation level : kLevelOrder)
    if (ExecuteCommand(command, imageKey, level)) return true;
  CALPENO_LOG(LM_DEBUG, "No more active transports, resetting all transports to active\n");
  {
    std::lock_guard<std::recursive_mutex> lock(GetTransportMutex());
    // Without this reset, transports that failed once would stay out for good and every later
    // request would find empty levels. It covers all entries, including those other threads have
    // just set inactive.
    for (SACoeffTransport* entry : GetTransports()) entry->SetActive(true);
  }
  Framework::ErrorManager::Instance().CommunicationError(
      Framework::MessageText(Framework::MSG_NO_TRANSPORT_LEFT, imageKey.c_str()), __FILE__, __LINE__);
}

bool SALoadBalancingProvider::ExecuteCommand(SALoadBalancingCommand& command, const ACE_CString& imageKey,
                                             HostLocation level) {
  std::vector<SACoeffTransport*> snapshot;
  // The snapshot is taken before the start is looked up, so the transports lock is free again when
  // MapImageToIndex takes the image-map lock.
  GetActiveTransports(snapshot, level);
  if (snapshot.empty()) return false;
  const StartIndex start = MapImageToIndex(imageKey);
  // The holder chosen for the image is found in this level's snapshot by
  // identity; a round-robin position counts within the snapshot.
  size_t i = start.index;
  // The holder's index counts in the full list, while this snapshot has only one level's active
  // entries, hence the search by pointer. When the holder is at another level or inactive, the
  // full-list index is kept and wrapped below: index 4 in a snapshot of 3 starts at position 1.
  if (start.holder) {
    auto held = std::find_if(snapshot.begin(), snapshot.end(), [&](const SACoeffTransport* entry) {
      return entry->GetpTransport() == start.holder;
    });
    if (held != snapshot.end()) i = static_cast<size_t>(held - snapshot.begin());
  }
  while (!snapshot.empty()) {
    // Wrapping is needed on every turn, because the snapshot shrinks while the index grows.
    i %= snapshot.size();
    SACoeffTransport* entry = snapshot[i];
    SAStudyTransportBase* transport = entry->GetpTransport();
    try {
      if (command.Execute(transport)) {
        // Clears the error left by transports that failed earlier in the same request. The field
        // is shared by all threads, so it tells about whichever attempt finished last.
        lastError_ = ERROR_NONE;
        return true;
      }
      lastError_ = ERROR_TRANSPORT;  // answered nothing: left like a server error
    } catch (const VqkStudyFile::ComponentDoesNotExist&) {
      lastError_ = ERROR_TRANSPORT;
    } catch (const Framework::Server&) {
      lastError_ = ERROR_TRANSPORT;
    } catch (const Framework::Communication&) {
      CALPENO_LOG(LM_DEBUG, "Transport to server [%C] deactivated due to comm error getting coefficients.\n",
                  entry->GetHost().c_str());
      // Changes the shared entry, so requests on other threads also avoid this transport from
      // their next snapshot on.
      entry->SetActive(false);
      lastError_ = ERROR_TRANSPORT;
      if (transport) transport->IncrementErrorCount();
    } catch (const std::exception&) {
      CALPENO_LOG(LM_DEBUG, "Transport to server [%C] deactivated due to an error reading coefficients.\n",
                  entry->GetHost().c_str());
      entry->SetActive(false);
      lastError_ = ERROR_TRANSPORT;
    }
    CALPENO_LOG(LM_DEBUG, "Skipping use of transport to server [%C] due to server error getting coefficients.\n",
                entry->GetHost().c_str());
    // Removes the entry from the local copy only. The erase already moves the next entry into
    // position i, so the increment passes over it for now: with A, B, C, D and start 1 the tries
    // run B, D, C, A.
    snapshot.erase(snapshot.begin() + static_cast<std::ptrdiff_t>(i));
    ++i;
  }
  return false;
}

SALoadBalancingProvider::StartIndex SALoadBalancingProvider::MapImageToIndex(const ACE_CString& imageKey) {
  // Held across the lookup and the choice, so two threads asking for the same new image cannot
  // each pick a server and count it twice.
  std::lock_guard<std::mutex> lock(imageMapLock_);
  auto found = imageIndexMap_.find(imageKey);
  if (found != imageIndexMap_.end()) return found->second;
  return MapImageToIndexBasedOnKnownSource(imageKey);
}

// Runs under the image-map lock.
SALoadBalancingProvider::StartIndex SALoadBalancingProvider::MapImageToIndexBasedOnKnownSource(
    const ACE_CString& imageKey) {
  // Taken while the image-map lock is held. Code that already holds the transports lock must not
  // call in here from another path, as the opposite order can deadlock.
  std::lock_guard<std::recursive_mutex> lock(GetTransportMutex());
  auto known = imageHosts_.GetMap().find(imageKey);
  if (known == imageHosts_.GetMap().end() || known->second.empty()) {
    StartIndex start;
    // The map's size counts all images placed so far, those with known holders included. In an
    // empty map the first image gets 1 and the next 2; over three active transports a third image
    // gets 3, which wraps to position 0.
    start.index = static_cast<unsigned>(imageIndexMap_.size()) + 1;
    imageIndexMap_[imageKey] = start;
    return start;
  }
  const auto& holders = known->second;
  size_t pick = 0;
  // A sole holder is taken without touching the usage counts, so these reflect only images for
  // which there was a choice.
  if (holders.size() > 1) {
    pick = GetLeastUsedServer(holders);
    CALPENO_LOG(LM_DEBUG, "SALoadBalancingProvider::MapImageToIndexBasedOnKnownSource picked %d (%C) of %d\n",
                static_cast<int>(pick), holders[pick].first.c_str(), static_cast<int>(holders.size()));
  }
  const Transports& transports = GetTransports();
  for (size_t k = 0; k < transports.size(); ++k) {
    SAStudyTransportBase* transport = transports[k]->GetpTransport();
    // Host and path must both match, because one host can appear in several transports that differ
    // only in their study path.
    if (!transport || transport->GetHost() != holders[pick].first) continue;
    if (StudyPathOf(*transport) != holders[pick].second) continue;
    StartIndex start;
    start.index = static_cast<unsigned>(k);
    // The pointer serves only for comparison with snapshot entries and is not dereferenced through
    // the cached start.
    start.holder = transport;
    imageIndexMap_[imageKey] = start;
    return start;
  }
  CALPENO_LOG(LM_ERROR, "SALoadBalancingProvider::MapImageToIndexBasedOnKnownSource Line:%d It should never come here\n",
              __LINE__);
  // No start is stored here, so this request begins at position 0 of each level and the next one
  // for the image looks for its holder again.
  return StartIndex();
}

// Runs under the transports lock.
size_t SALoadBalancingProvider::GetLeastUsedServer(const std::vector<std::pair<ACE_CString, ACE_CString>>& holders) {
  // A host never picked before is taken at once, in list order, and starts with a count of 1.
  // Counts are kept per host name, whatever the study path.
  for (size_t p = 0; p < holders.size(); ++p) {
    if (hostUsage_.count(holders[p].first) == 0) {
      hostUsage_[holders[p].first] = 1;
      return p;
    }
  }
  size_t best = 0;
  for (size_t p = 0; p < holders.size(); ++p) {
    const unsigned used = hostUsage_[holders[p].first];
    CALPENO_LOG(LM_DEBUG, "SALoadBalancingProvider::GetLeastUsedServer Line:%d Server(%C) used %d times\n", __LINE__,
                holders[p].first.c_str(), static_cast<int>(used));
    // Equal counts go to the later holder: with counts 2, 1, 1 the choice moves from 0 to 1 and
    // then to 2, and the last host's count becomes 2.
    if (p > 0 && used <= hostUsage_[holders[best].first]) best = p;
  }
  const unsigned used = ++hostUsage_[holders[best].first];
  CALPENO_LOG(LM_DEBUG, "SALoadBalancingProvider::GetLeastUsedServer Line:%d Server picked(%C) used %d times\n",
              __LINE__, holders[best].first.c_str(), static_cast<int>(used));
  return best;
}
