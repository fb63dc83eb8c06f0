#include "soloframe/Transport/Folder/FSStudyTransport.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "basekit/Base/ByteReader.h"
#include "basekit/Base/Crash/StackUtils.h"
#include "platform/FileAccess.h"
#include "platform/Log.h"
#include "soloframe/Framework/ErrorManager.h"
#include "soloframe/Transport/Internals/StudyFileWire.h"
#include "vexelon/StudyDoc/StudyBuilder.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/Transform/CodecMgr/CommonCodecMgr.h"
#include "vexelon/Transform/VexelonComponentIdl.h"
#include "vexelon/VqkFF/StudyFileErrors.h"
#include "vexelon/VqkFF/TransactionGuard.h"
#include "vexelon/VqkFF/VqkFF.h"

namespace {

using Framework::ErrorManager;
using Framework::MessageText;

// The stored bytes of a component, copied under the file's lock. The
// caller holds the lock since the component was looked up (InOneHolding):
// a component looked up in one holding and copied in another would be read
// where the file placed it before a copy passed over it in between.
std::vector<uint8_t> StoredBytes(const VqkComponentPtr& component) {
  TransactionGuard guard(component, 0);
  const uint8_t* data = component->MappedRegion();
  const long used = component->UsedSize();
  std::vector<uint8_t> bytes(data, data + used);
  guard.Commit();
  return bytes;
}

// Every request that reads components of the study (an image opened, the
// document, the sizes, a presentation state, all of them, the ancillary
// component) answers one version of it: everything, the look-up of each
// component by name included, is read in one holding of the file's lock, in
// which no writer of this library changes the file, and the answer is given
// only while the file still stands as the holding first found it (a copy
// over it by another program, which takes no lock, raises BadFile naming
// the file: FileRef::CheckUnchanged).
template <class Read>
auto InOneHolding(VqkFF& file, Read read) -> decltype(read()) {
  TransactionGuard guard(file, 0);
  // Any failure met meanwhile (a name not found, a header read as zeros) is
  // that copy, when the file changed.
  auto answer = CheckedRead(read, [&file] { file.FileReference()->CheckUnchanged(); });
  guard.Commit();
  return answer;
}

// The stored bytes of the component `name` of `type`, looked up and copied
// in one holding.
std::vector<uint8_t> ComponentBytes(VqkFF& file, const char* name, int type) {
  return InOneHolding(file, [&] { return StoredBytes(file.OpenComponent(name, type)); });
}

// The stored bytes of a held image, read once its layout still stands
// (VexelonComponent: a file changed since it was opened raises BadFile).
std::vector<uint8_t> StoredBytes(VexelonComponent& image) {
  Octets bytes;
  image.ProcessTransferComponent(0, bytes);
  return std::vector<uint8_t>(bytes.Data(), bytes.Data() + bytes.Length());
}

// A new[] copy for a caller that frees it with delete[]; null for none.
unsigned char* NewCopy(const std::vector<uint8_t>& bytes, unsigned long& length) {
  length = bytes.size();
  if (bytes.empty()) return nullptr;
  auto* copy = new unsigned char[bytes.size()];
  std::memcpy(copy, bytes.data(), bytes.size());
  return copy;
}

// The answer for an image whose stored data failed their checksum: the
// header's fields (the header has a checksum of its own, which the
// component service held it against), the damage and no data.
ImageInitResponse* DamagedImageInit(const VexelonComponent& component, short quality, const std::string& damage) {
  auto response = std::make_unique<ImageInitResponse>();
  const VqkImageHeader& header = component.Header();
  const bool jpeg = component.Format() >= CommonCodecMgr::COLOR_JPEG && component.Format() <= CommonCodecMgr::MONOCHROME_JPEG2000;
  response->version = header.m_version;
  response->format = static_cast<uint32_t>(jpeg ? component.Format() : component.EffectiveFormat());
  response->rows = static_cast<int16_t>(component.Rows());
  response->cols = static_cast<int16_t>(component.Cols());
  response->quantLevel = quality;
  response->xformLevels = static_cast<uint16_t>(std::clamp(component.Levels(), 0, 255));
  response->coeffBitDepth = header.m_version < 0x20001u ? 0 : static_cast<int16_t>(header.m_coeffBitDepth);
  response->damage = damage;
  return response.release();
}

// The block requests of a request whose asker takes the whole level as
// stored (PartitionRequest::TakesStoredLevel): first deliveries of a whole
// detail level at a step above 1.
std::vector<bool> StoredLevelsOffered(const Request& request) {
  std::vector<bool> offered(static_cast<size_t>(std::max(request.GetNumRequests(), 0)), false);
  for (int i = 0; i < request.GetNumRequests(); ++i) {
    const PartitionRequest& p = *request.GetRequest(i);
    offered[static_cast<size_t>(i)] =
        p.TakesStoredLevel() && p.IsFullLevel() && p.GetLevel() >= 1 && p.GetFrom() == 0 && p.GetTo() > 1;
  }
  return offered;
}

// The request as the component answers it, in `asked` when that differs
// (true): the whole levels offered as stored asked exactly (their stored
// bytes, as an exact first delivery is answered), when the image is kept
// exactly. A lossily kept image answers every block as asked, and no offer
// is taken (`offered` cleared).
bool AskStoredLevels(const CoefficientRequestEx& request, bool lossy, std::vector<bool>* offered,
                     CoefficientRequestEx& asked) {
  if (!offered) return false;
  if (lossy || offered->size() != request.Requests.size() ||
      std::find(offered->begin(), offered->end(), true) == offered->end()) {
    offered->assign(offered->size(), false);
    return false;
  }
  asked = request;
  for (size_t i = 0; i < offered->size(); ++i)
    if ((*offered)[i]) asked.Requests[i].ToQuant = 0;
  return true;
}

bool StartsWith(const ACE_CString& text, const ACE_CString& prefix) {
  return text.length() >= prefix.length() && std::memcmp(text.c_str(), prefix.c_str(), prefix.length()) == 0;
}

// Study files kept open from one transport to the next. A viewer makes a
// transport for every image it opens, and opening the study file anew (two
// opens, the header and directory read and mapped, the image component
// mapped again and its pages faulted in, all of it unmapped and closed at
// the end) cost it a good part of every request. A file opened read-only is
// kept, with the mappings its file reference keeps of the components read
// through it, and serves the next transport of the same path as long as the
// path still names the same file as it was (Platform::FileVersion): the
// same device, inode and mount, the same modification and inode change
// times, and that change longer than two seconds ago (the time moves in
// ticks of a coarse clock, so a change within the tick of the last one
// would go unseen). The inode change time is the one no caller can set:
// bytes changed in place with the modification time put back move it, and
// what the kept open read at its start (the header, the directory) would
// no longer be the file's. A file replaced, changed or just written is
// opened anew. The kept open reads the file as a transport's own long-lived
// open does: every read checks what it reads against the file under the
// lock.
//
// A file on a medium whose times and inode numbers come from the medium
// (a disc, a card, a FUSE file system) is kept only on a read-only mount of
// the kernel's own file system, whose number is known: nothing changes its
// bytes while that mount stands, and the kept descriptor holds the mount,
// so another disc put in the drive comes as another mount with another
// number, never as the kept one, however alike its files. On a writable
// one nothing tells an in-place change (a FAT file system sets its change
// time with its modification time), so such a file is opened anew for each
// transport.
//
// The newest kKept files are kept, and each only while transports use it
// or for kIdle after the last one let it go: a folder on a disc the user
// closed can then be ejected a few seconds later. A thread of the keep's
// own closes idle files; it runs only while files are kept. A child forked
// from this process (and not executed anew) neither takes a kept file (it
// would share the file's locks with its parent) nor keeps one (it starts no
// thread, as one forked from a process with threads must not).
const pid_t kLoadedIn = getpid();

class StudyFileKeep {
 public:
  static constexpr size_t kKept = 8;
  static constexpr int64_t kSettledNs = 2000000000;
  static constexpr std::chrono::seconds kIdle{5};

  static StudyFileKeep& Instance() {
    static StudyFileKeep* keep = new StudyFileKeep;  // used by transports until the process ends
    return *keep;
  }

  // The study file at `path`, opened read-only (or as VqkFF::Open turns
  // it); raises what VqkFF::Open raises.
  std::shared_ptr<VqkFF> Open(const std::string& path) {
    Platform::FileVersion before;
    // A forked child shares the kept files' open descriptions, and with them
    // their locks, with its parent: it opens its own.
    const bool known = getpid() == kLoadedIn && Identify(path, before);
    if (known) {
      std::lock_guard<std::mutex> guard(lock_);
      for (auto k = kept_.begin(); k != kept_.end(); ++k)
        if (k->path == path && k->version == before) {
          k->used = Clock::now();
          kept_.splice(kept_.begin(), kept_, k);
          return k->file;
        }
    }
    auto file = std::make_shared<VqkFF>();
    file->Open(path.c_str(), 0);
    // Kept only when the file opened is the one identified before, and open
    // for reading only.
    Platform::FileVersion opened;
    if (!known || file->FileReference()->Writable() ||
        !Platform::FileVersionOf(file->FileReference()->Handle(), opened) || opened != before)
      return file;
    std::vector<std::shared_ptr<VqkFF>> closed;  // closed outside the lock
    std::lock_guard<std::mutex> guard(lock_);
    for (auto k = kept_.begin(); k != kept_.end();)
      if (k->path == path) {
        closed.push_back(std::move(k->file));
        k = kept_.erase(k);
      } else {
        ++k;
      }
    if (!closer_.joinable()) {
      try {
        closer_ = std::thread([this] { CloseIdle(); });
      } catch (const std::exception&) {
        return file;  // no thread to close it once idle: not kept
      }
    }
    kept_.push_front(Kept{path, before, file, Clock::now()});
    if (kept_.size() > kKept) {
      closed.push_back(std::move(kept_.back().file));
      kept_.pop_back();
    }
    return file;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Kept {
    std::string path;
    Platform::FileVersion version;
    std::shared_ptr<VqkFF> file;
    Clock::time_point used;  // when a transport last took it or let it go
  };

  // The file at `path` as it stands, when it may be kept: it was last
  // changed long enough ago to be told from a later change, and its times
  // prove something or its mount does (see above).
  static bool Identify(const std::string& path, Platform::FileVersion& version) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return Platform::PathVersionOf(path.c_str(), version) && version.mount != 0 &&
           (!version.fromMedium || version.readOnlyMount) &&
           int64_t(now.tv_sec) * 1000000000 + now.tv_nsec - version.changed >= kSettledNs;
  }

  // The closer: once a second, the files no transport has used for kIdle
  // are closed; it ends when none is kept (and is started again with the
  // next).
  void CloseIdle() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!kept_.empty()) {
      guard.unlock();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::vector<std::shared_ptr<VqkFF>> closed;
      guard.lock();
      const Clock::time_point now = Clock::now();
      for (auto k = kept_.begin(); k != kept_.end();) {
        if (k->file.use_count() > 1) k->used = now;  // a transport holds it
        if (now - k->used >= kIdle) {
          closed.push_back(std::move(k->file));
          k = kept_.erase(k);
        } else {
          ++k;
        }
      }
      guard.unlock();
      closed.clear();
      guard.lock();
    }
    closer_.detach();  // under the lock: the next file kept starts another
  }

  std::mutex lock_;
  std::list<Kept> kept_;  // the latest used first
  std::thread closer_;
};
}  // namespace

ACE_CString FSStudyTransport::StudyFilePath(const ACE_CString& studyUID, const ACE_CString& folder) {
  ACE_CString path = folder;
  if (path.length() == 0 || path[path.length() - 1] != '/') path += "/";
  return path + studyUID + ".vqk";
}

FSStudyTransport::FSStudyTransport(const ACE_CString& studyUID, const ACE_CString& folder)
    : studyUID_(studyUID), folder_(folder) {
  // The UID names the study file: anything but a UID could lead out of the
  // folder.
  if (!StackUtils::isValidStudyUid(studyUID))
    ErrorManager::Instance().ClientError(
        MessageText(Framework::MSG_CLIENT_ERROR, "not a study UID: \"" + std::string(studyUID.c_str()) + "\""),
        __FILE__, __LINE__);
  const ACE_CString path = StudyFilePath(studyUID, folder);
  Guarded(path, [&] { file_ = StudyFileKeep::Instance().Open(path.c_str()); });
}

FSStudyTransport::~FSStudyTransport() = default;

template <class Call>
auto FSStudyTransport::Guarded(const ACE_CString& what, Call call) -> decltype(call()) {
  ErrorManager& errors = ErrorManager::Instance();
  try {
    return call();
  } catch (const VqkStudyFile::ComponentDoesNotExist&) {
    throw;
  } catch (const Framework::Exception&) {
    throw;
  } catch (const ComponentNotFound&) {
    throw VqkStudyFile::ComponentDoesNotExist(0);
  } catch (const BadFile& e) {
    // The study file was cut short or copied over under a read, or changed
    // since an image held open learnt its layout: the images held go (those
    // met by a cut read zeros of their own from then on); the next request
    // opens them anew, checks their bytes again and reads the file as it is
    // once it is whole again.
    {
      std::lock_guard<std::mutex> lock(componentsLock_);
      components_.clear();
    }
    errors.ServerError(MessageText(Framework::MSG_SERVER_INTERNAL_ERROR, std::string(what.c_str()) + ": " + e.what()),
                       __FILE__, __LINE__);
  } catch (const OSError& e) {
    // The folder or its study file cannot be reached (gone, unreadable,
    // locked by a writer that does not let go).
    IncrementErrorCount();
    errors.CommunicationError(
        MessageText(Framework::MSG_COMMUNICATION_FAILED, std::string(what.c_str()) + ": " + e.what()), __FILE__,
        __LINE__);
  } catch (const std::exception& e) {
    errors.ServerError(MessageText(Framework::MSG_SERVER_INTERNAL_ERROR, std::string(what.c_str()) + ": " + e.what()),
                       __FILE__, __LINE__);
  }
}

FSStudyTransport::OpenedImage FSStudyTransport::Image(const ACE_CString& imageKey) {
  {
    std::lock_guard<std::mutex> lock(componentsLock_);
    auto found = components_.find(imageKey);
    if (found != components_.end()) return found->second;
  }
  // Opened and checked outside the table lock (both take the file lock);
  // should two threads open one image, the first one kept serves both. The
  // image is looked up, learnt and checked in one holding of the file lock:
  // one looked up before a copy passed over the file and learnt after it
  // would describe bytes the file no longer places there.
  OpenedImage opened;
  // Nothing is decoded from bytes that are not the ones stored: no level is
  // composed of them, and no level check could tell every change (a level's
  // sum covers its first plane only).
  uint32_t stored = 0, computed = 0;
  bool holds = false, version1_0 = false;
  long used = 0;
  InOneHolding(*file_, [&] {
    opened.component =
        std::make_shared<VexelonComponent>(file_->OpenComponent(imageKey.c_str(), VqkComponent::TypeImage));
    VqkComponentPtr bytes = opened.component->GetComponent();
    TransactionGuard guard(bytes, 0);
    holds = bytes->DataChecksumHolds(stored, computed);
    used = bytes->UsedSize();
    // A version "1.0" component stores no checksum of its bytes (two codings
    // of one length would name one version): its version is the checksum
    // of the bytes themselves.
    version1_0 = bytes->Header().IsVersion1_0();
    if (version1_0) computed = bytes->CalculateComponentCRC(used);
    // Bytes that do not match their checksum because another program wrote
    // the file while they were read are not the image's damage: that
    // answers the error naming the file, and the next request reads again.
    if (!holds) bytes->CheckRead();
    guard.Commit();
    return 0;
  });
  opened.version = version1_0 ? "1.0 " + std::to_string(computed) + "/" + std::to_string(used)
                              : std::to_string(stored) + "/" + std::to_string(used);
  if (!holds) {
    char checksums[64];
    std::snprintf(checksums, sizeof checksums, " (stored %08x, computed %08x)", stored, computed);
    opened.damage = std::string("image ") + imageKey.c_str() + ": its coded component in " + file_->path().c_str() +
                    " does not match its stored checksum" + checksums;
    CALPENO_LOG(LM_ERROR, "FSStudyTransport: %C; nothing is decoded from it\n", opened.damage.c_str());
  }
  // A damaged image is judged again at the next request: its bytes may have
  // been read while another program was copying the file back.
  if (!opened.damage.empty()) return opened;
  std::lock_guard<std::mutex> lock(componentsLock_);
  return components_.emplace(imageKey, std::move(opened)).first->second;
}

std::shared_ptr<VexelonComponent> FSStudyTransport::Component(const ACE_CString& imageKey) {
  OpenedImage opened = Image(imageKey);
  if (!opened.damage.empty()) throw std::runtime_error(opened.damage);
  return opened.component;
}

VqkStudyFile::CoefficientResponse* FSStudyTransport::GetCoeffs(unsigned long,
                                                              const VqkStudyFile::CoefficientRequest& request) {
  // The blocks of the request road, copied into the interface's sequences.
  const CoefficientResponseEx blocks = Blocks(VexelonIdl::ToPlain(request));
  auto response = std::make_unique<VqkStudyFile::CoefficientResponse>();
  response->Responses.length(request.Requests.length());
  VexelonIdl::CopyAnswered(blocks, std::vector<bool>(blocks.Responses.size(), true), *response);
  return response.release();
}

CoefficientResponseEx FSStudyTransport::Blocks(const CoefficientRequestEx& request, std::string* version,
                                               std::vector<bool>* storedLevels) {
  const ACE_CString imageKey(request.ImageUID.c_str());
  return Guarded(imageKey, [&] {
    const OpenedImage opened = Image(imageKey);
    if (!opened.damage.empty()) throw std::runtime_error(opened.damage);
    const std::shared_ptr<VexelonComponent>& component = opened.component;
    if (version) *version = opened.version;
    CoefficientResponseEx answers;
    answers.Responses.resize(request.Requests.size());
    const bool lossy = component->ComponentIsLossy();
    CoefficientRequestEx storedAsked;
    const CoefficientRequestEx& asked =
        AskStoredLevels(request, lossy, storedLevels, storedAsked) ? storedAsked : request;
    for (size_t i = 0; i < request.Requests.size(); ++i) {
      const int result = lossy ? component->ProcessLossyComponentRequest(asked, answers, i)
                               : component->ProcessRequest(asked, answers, i);
      if (result != 0)
        throw std::invalid_argument("block request " + std::to_string(i) + " of " + imageKey.c_str() +
                                    " lies outside the image");
    }
    return answers;
  });
}

void FSStudyTransport::GetCoefficients(unsigned long, Request& request) {
  // The blocks as GetCoeffs answers them, in the component service's own
  // types: the buffer the bytes were read into from the study file, under
  // its lock, is the one the request keeps (not copied into the
  // interface's sequences and out again).
  const CoefficientRequestEx plain = VexelonIdl::ToPlain(StudyFileWire::ToCoefficientRequest(request));
  const int count = request.GetNumRequests();
  ++numRequests_;
  std::string version;
  // The asker is in this process: the whole levels it takes as stored are
  // answered so (see AskStoredLevels).
  std::vector<bool> storedLevels = StoredLevelsOffered(request);
  CoefficientResponseEx blocks = Blocks(plain, &version, &storedLevels);
  request.SetAnsweredVersion(version);
  for (int i = 0; i < count; ++i) {
    Octets& block = blocks.Responses[static_cast<size_t>(i)];
    const uint32_t length = block.Length();
    PartitionRequest& partition = *request.GetRequest(i);
    partition.SetData(block.TakeBuffer().release(), length, KeptBuffers::GiveBack);
    if (storedLevels[static_cast<size_t>(i)]) partition.MarkStoredLevel();
  }
}

ImageInitResponse* FSStudyTransport::ImageInit(const ACE_CString& imageKey, short quality) {
  ++numImageInitRequests_;
  return Guarded(imageKey, [&] {
    OpenedImage opened = Image(imageKey);
    if (!opened.damage.empty()) return DamagedImageInit(*opened.component, quality, opened.damage);
    const std::shared_ptr<VexelonComponent>& component = opened.component;
    VqkStudyFile::InitImageResponse wire;
    const int result = component->ComponentIsLossy() ? component->ProcessLossyComponentInitImage(quality, wire)
                                                     : component->ProcessInitImage(quality, wire);
    if (result != 0)
      throw std::invalid_argument(std::string(imageKey.c_str()) + " is stored at another quality than " +
                                  std::to_string(quality));
    ImageInitResponse* response = StudyFileWire::ToImageInitResponse(wire);
    response->imageVersion = opened.version;
    return response;
  });
}

Part10Header* FSStudyTransport::GetCompressedDICOMHeader(const ACE_CString&, const ACE_CString& secondKey, bool) {
  return Guarded(secondKey, [&] {
    const std::vector<uint8_t> stored = StoredBytes(*Component(secondKey));
    uint32_t length = 0;
    const uint8_t* block =
        VqkImageHeader::GetTaggedComponent(length, 1, stored.data(), static_cast<uint32_t>(stored.size()));
    return new Part10Header(block ? std::vector<uint8_t>(block, block + length) : std::vector<uint8_t>());
  });
}

void FSStudyTransport::GetComponentSizeInformation(const ACE_CString&, const ACE_CString& secondKey,
                                                   unsigned& componentLength, unsigned& headerLength,
                                                   unsigned& frameLength) {
  Guarded(secondKey, [&] {
    std::shared_ptr<VexelonComponent> component = Component(secondKey);
    const std::vector<uint8_t> stored = StoredBytes(*component);
    uint32_t length = 0;
    const uint8_t* block =
        VqkImageHeader::GetTaggedComponent(length, 1, stored.data(), static_cast<uint32_t>(stored.size()));
    componentLength = static_cast<unsigned>(stored.size());
    // The header block is the header's length (32-bit little-endian) and
    // its zlib data.
    headerLength = block && length >= 4 ? Calpeno::LittleEndian::Load32(block) : 0;
    frameLength = static_cast<unsigned>(component->EstimatePart10FileFrameSize());
  });
}

MLUTInversionInfo* FSStudyTransport::RetrieveMLUTInversionInfo(const ACE_CString& imageKey) {
  return Guarded(imageKey, [&] {
    Octets record;
    Component(imageKey)->RetrieveMLUTInversionInfo(record);
    auto info = std::make_unique<MLUTInversionInfo>();
    if (record.Data()) info->data.assign(record.Data(), record.Data() + record.Length());
    return info.release();
  });
}

void FSStudyTransport::TransferComponent(unsigned int, const ACE_CString& imageKey, RequestPriority, short quality,
                                         ImageEntity*& entity) {
  entity = Guarded(imageKey, [&] {
    VqkStudyFile::BlockResponse block;
    Component(imageKey)->ProcessTransferComponent(quality, block);
    auto made = std::make_unique<ImageEntity>();
    made->imageUID = imageKey;
    made->data.assign(block.Data.get_buffer(), block.Data.get_buffer() + block.Data.length());
    made->sentSize = made->usedSize = made->allocatedSize = static_cast<uint32_t>(made->data.size());
    return made.release();
  });
}

void FSStudyTransport::GetStudySize(uint64_t& pixelBytes, uint64_t& metaDataBytes) {
  const std::pair<uint64_t, uint64_t> sizes = Guarded(studyUID_, [&] {
    return InOneHolding(*file_, [&] {
      std::pair<uint64_t, uint64_t> bytes(0, 0);
      std::vector<ACE_CString> names;
      file_->List(names, VqkComponent::TypeImage, VqkComponent::AttribLive);
      for (const ACE_CString& name : names)
        bytes.first += static_cast<uint64_t>(file_->OpenComponent(name.c_str(), VqkComponent::TypeImage)->UsedSize());
      names.clear();
      file_->List(names, VqkComponent::TypeXmlStudyDoc, VqkComponent::AttribLive);
      for (const ACE_CString& name : names)
        bytes.second +=
            static_cast<uint64_t>(file_->OpenComponent(name.c_str(), VqkComponent::TypeXmlStudyDoc)->UsedSize());
      return bytes;
    });
  });
  pixelBytes = sizes.first;
  metaDataBytes = sizes.second;
}

VqkStudyFile::XmlEntities* FSStudyTransport::GetStudyDoc(const ACE_CString& key, const ACE_CString&) {
  return Guarded(studyUID_, [&] {
    return InOneHolding(*file_, [&] {
      std::vector<ACE_CString> names;
      file_->List(names, VqkComponent::TypeXmlStudyDoc, VqkComponent::AttribLive);
      auto entities = std::make_unique<VqkStudyFile::XmlEntities>();
      for (const ACE_CString& name : names) {
        if (!StartsWith(name, key)) continue;
        const std::vector<uint8_t> bytes =
            StoredBytes(file_->OpenComponent(name.c_str(), VqkComponent::TypeXmlStudyDoc));
        const CORBA::ULong at = entities->length();
        entities->length(at + 1);
        VqkStudyFile::XmlEntity& entity = (*entities)[at];
        entity.isCompressed = true;
        entity.Uri = name.c_str();
        entity.allocatedSize = static_cast<CORBA::ULong>(bytes.size());
        entity.Data.length(static_cast<CORBA::ULong>(bytes.size()));
        if (!bytes.empty()) std::memcpy(entity.Data.get_buffer(), bytes.data(), bytes.size());
        entity.crc = 0;
        entity.VqkFFVersion = "";
      }
      return entities;
    });
  }).release();
}

bool FSStudyTransport::OpenStudyDoc(StudyDoc::XmlStudy* study, std::vector<StudyDoc::XmlZEntity>& entities,
                                    bool& changed) {
  changed = false;
  std::vector<StudyDoc::XmlZEntity> read;
  const bool found = Guarded(studyUID_, [&] {
    return InOneHolding(*file_, [&] {
      std::vector<ACE_CString> names;
      file_->List(names, VqkComponent::TypeXmlStudyDoc, VqkComponent::AttribLive);
      if (names.empty()) return false;
      if (study) StudyDoc::StudyBuilder(*study).Build(*file_);
      for (const ACE_CString& name : names) {
        const std::vector<uint8_t> bytes =
            StoredBytes(file_->OpenComponent(name.c_str(), VqkComponent::TypeXmlStudyDoc));
        read.push_back(StudyDoc::XmlZEntity::Copy(name, bytes.data(), static_cast<uint32_t>(bytes.size())));
      }
      return true;
    });
  });
  entities.insert(entities.end(), read.begin(), read.end());
  return found;
}

void FSStudyTransport::ListPresentationStates(std::vector<ACE_CString>& names) {
  names.clear();
  Guarded(studyUID_, [&] { file_->List(names, VqkComponent::TypeXmlPresentationState, VqkComponent::AttribLive); });
}

void FSStudyTransport::GetPresentationState(const ACE_CString& name, unsigned char*& data, unsigned long& length) {
  data = Guarded(name, [&] {
    return NewCopy(ComponentBytes(*file_, name.c_str(), VqkComponent::TypeXmlPresentationState), length);
  });
}

int FSStudyTransport::GetPresentationStateEntities(std::vector<StudyDoc::XmlZEntity>& entities) {
  // The states of one version: listed and read in one holding (a writer of
  // this library may rewrite several in one transaction), added to the
  // caller's list only once all were read.
  std::vector<StudyDoc::XmlZEntity> read;
  Guarded(studyUID_, [&] {
    InOneHolding(*file_, [&] {
      std::vector<ACE_CString> names;
      file_->List(names, VqkComponent::TypeXmlPresentationState, VqkComponent::AttribLive);
      for (const ACE_CString& name : names) {
        const std::vector<uint8_t> bytes =
            StoredBytes(file_->OpenComponent(name.c_str(), VqkComponent::TypeXmlPresentationState));
        read.push_back(StudyDoc::XmlZEntity::Copy(name, bytes.data(), static_cast<uint32_t>(bytes.size())));
      }
      return 0;
    });
  });
  entities.insert(entities.end(), read.begin(), read.end());
  return static_cast<int>(read.size());
}

void FSStudyTransport::RefuseStudyChange(const char* operation) {
  ErrorManager::Instance().ClientError(
      MessageText(Framework::MSG_CLIENT_ERROR,
                  std::string(operation) + ": the study in " + folder_.c_str() + " is read only"),
      __FILE__, __LINE__);
}

void FSStudyTransport::CreatePresentationState(const ACE_CString&, const unsigned char*, unsigned long,
                                               const ACE_CString*) {
  RefuseStudyChange("CreatePresentationState");
}

void FSStudyTransport::UpdatePresentationState(const ACE_CString&, const ACE_CString&, const unsigned char*,
                                               unsigned long, const ACE_CString*) {
  RefuseStudyChange("UpdatePresentationState");
}

void FSStudyTransport::DeletePresentationState(const ACE_CString&, const ACE_CString*) {
  RefuseStudyChange("DeletePresentationState");
}

void FSStudyTransport::MoveImages(SUIDMapper*, ACE_CString&) { RefuseStudyChange("MoveImages"); }

int FSStudyTransport::GetAncillaryComponent(unsigned char*& data, unsigned long& length) {
  const ACE_CString name = studyUID_ + StudyDoc::ANCILLARY_ENTITY_SUFFIX;
  data = Guarded(name, [&] {
    return NewCopy(ComponentBytes(*file_, name.c_str(), VqkComponent::TypeXmlAncillaryData), length);
  });
  return 0;
}

std::string FSStudyTransport::ImageVersion(const ACE_CString& imageKey) {
  return Guarded(imageKey, [&] {
    OpenedImage opened = Image(imageKey);
    opened.component->StillStands();
    return opened.version;
  });
}
