// The base of the framework's study transports (over CORBA, through the
// study authority, in a study folder): one object stands for one study on
// one server or in one folder. It does no wire work itself; it keeps what
// every transport shares and leaves the 31 study operations to its forms,
// which forward them to a StudyTransport of the framework.
//
// What it keeps: the study's identity and place (study UID, host, URL, host
// location, whether a server is behind it); the study document's entities as
// two arrays of byte strings (MetaData); the study's one error count, which
// a form shares with the implementation it forwards to (ShareErrorCount), so
// that the load balancer's count and the implementation's failures meet
// whatever type the caller holds the transport by; image-pull throughput; and a cache of compressed DICOM Part-10 headers held in the
// memory budget, keyed "DICOMHDR1.0_<study UID>_*_<second key>".
//
// Header cache. GetCompressedDICOMHeader hands out a cached header locked
// (MemoryAllocation::LockAllocation); the caller reads it and unlocks it.
// The cache keeps owning every entry for the life of the transport, and the
// budget may take an entry's memory back while nobody holds it locked: such
// an entry is dropped at its next lookup and the header is fetched again.
// The fetch runs outside the lock, so two threads may both fetch one header;
// only one copy stays cached, and the other caller gets that one, locked too
// (and a cached copy found lost at that moment is replaced by the new one).
//
// Threads: the transports are called from many threads at once. The lock
// guards the statistics and the header cache; the error count is atomic; the
// metadata, host, URL and flags are set before the transport is shared and
// not locked.
#pragma once

#include <ace/SString.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "basekit/Base/SmartPtr.h"
#include "soloframe/Framework/ByteString.h"
#include "soloframe/Framework/Configuration.h"
#include "soloframe/Framework/ImageRecords.h"
#include "soloframe/Framework/Request.h"
#include "soloframe/SoloframeExport.h"
#include "soloframe/Transport/PerformanceStatistics.h"
#include "soloframe/Transport/StudyFileTypes.h"
#include "soloframe/Transport/StudyTransport.h"
#include "vexelon/StudyDoc/PatientAlias.h"
#include "vexelon/StudyDoc/StudyDocCommon.h"

class MemoryAllocation;
class StudySOR;

class SOLOFRAME_EXPORT SAStudyTransportBase {
 public:
  typedef Configuration::LocationConfiguration::HostLocation HostLocation;
  typedef StudyTransport::RequestPriority RequestPriority;
  typedef StudyTransport::AncillaryComponentPtr AncillaryComponentPtr;

  // The study document's entities: element i of the names array is the
  // name (URI) of entity i, element i of the data array its stored
  // (compressed) bytes. Each array is absent until built.
  class SOLOFRAME_EXPORT MetaData {
   public:
    // Builds both arrays from `count` elements of each; false (and nothing
    // changed) when count is negative, an array is missing or memory runs out.
    bool Init(const Framework::ByteString* names, const Framework::ByteString* data, int count);
    // Both arrays are built.
    bool IsValid() const { return names_.has_value() && data_.has_value(); }
    // Copies both out (an absent array comes out absent); false when memory
    // runs out.
    bool GetEntityData(std::optional<Framework::ByteStringArray>& names,
                       std::optional<Framework::ByteStringArray>& data) const;
    void Clear();

   private:
    std::optional<Framework::ByteStringArray> names_;
    std::optional<Framework::ByteStringArray> data_;
  };

  static constexpr const char* kHeaderCacheVersion = "DICOMHDR1.0";

  SAStudyTransportBase(const ACE_CString& studyUID, const ACE_CString& host, bool serverTransport,
                       HostLocation location);
  virtual ~SAStudyTransportBase();
  SAStudyTransportBase(const SAStudyTransportBase&) = delete;
  SAStudyTransportBase& operator=(const SAStudyTransportBase&) = delete;

  // --- study operations (slots 1 to 31) ---
  virtual void GetCoefficients(unsigned long version, Request& request) = 0;
  virtual void BuildRemoteVolume(std::vector<ACE_CString> imageKeys) = 0;
  virtual void GetSlice(SliceRequest* request, ACE_CString key) = 0;
  virtual bool OpenStudyDoc() = 0;
  virtual int IsStudyCurrent() = 0;
  virtual void GetStudyMetaData(StudySOR& study, const char* filter) = 0;
  virtual void ListPresentationStates(std::vector<ACE_CString>& names) = 0;
  virtual void CreatePresentationState(const ACE_CString& name, const unsigned char* data, unsigned long length,
                                       const ACE_CString* user) = 0;
  virtual void UpdatePresentationState(const ACE_CString& name, const ACE_CString& newName,
                                       const unsigned char* data, unsigned long length,
                                       const ACE_CString* user) = 0;
  virtual void GetPresentationState(const ACE_CString& name, unsigned char*& data, unsigned long& length) = 0;
  virtual void DeletePresentationState(const ACE_CString& name, const ACE_CString* user) = 0;
  virtual int GetPresentationStateEntities(std::vector<StudyDoc::XmlZEntity>& entities) = 0;
  virtual void TransferComponent(unsigned int component, const ACE_CString& imageKey, RequestPriority priority,
                                 short quality, ImageEntity*& entity) = 0;
  virtual void GetStudySize(uint64_t& pixelBytes, uint64_t& metaDataBytes) = 0;
  virtual ImageInitResponse* ImageInit(const ACE_CString& imageKey, RequestPriority priority, short quality) = 0;
  virtual Part10Header* GetCompressedDICOMHeader(const ACE_CString& firstKey, const ACE_CString& secondKey,
                                                 RequestPriority priority, bool flag) = 0;
  virtual void GetComponentSizeInformation(const ACE_CString& firstKey, const ACE_CString& secondKey,
                                           unsigned& componentLength, unsigned& headerLength,
                                           unsigned& frameLength) = 0;
  virtual MLUTInversionInfo* RetrieveMLUTInversionInfo(const ACE_CString& imageKey) = 0;
  virtual int GetAncillaryComponent(unsigned char*& data, unsigned long& length) = 0;
  virtual int RecoverDeletedImages(const unsigned char* data, long length, const ACE_CString* user) = 0;
  virtual int AcceptDuplicateStudyUID(AncillaryComponentPtr& component, const ACE_CString* user) = 0;
  virtual void RetrieveAncillaryComponentAndPSNames() = 0;
  virtual long GetStudyInformation(StudyFileTypes::StudyInformation item) = 0;
  virtual int AddAncillaryComponent(const ACE_CString& name, const unsigned char* data, int length) = 0;
  virtual void MoveImages(MoveImageParams& params, ACE_CString& result) = 0;
  virtual bool DeleteStudy(const ACE_CString& studyUID) = 0;
  virtual bool SendStudyAuditMessage(const ACE_CString& patientName, const ACE_CString& patientID,
                                     const ACE_CString& accessionNumber, const ACE_CString& userLocation,
                                     const ACE_CString& mnemonic, const ACE_CString& userName,
                                     const StudyFileTypes::AccessType& accessType) = 0;
  virtual int GetNumRequests() const = 0;
  virtual int GetNumImageInitRequests() const = 0;
  virtual const std::vector<ACE_CString>& GetPSNames() = 0;
  virtual AncillaryComponentPtr& GetAncillaryComponentPtr() = 0;

  // --- identity and place ---
  const ACE_CString& GetStudyUID() const { return studyUID_; }
  const ACE_CString& GetHost() const { return host_; }
  void SetHost(const ACE_CString& host) { host_ = host; }
  const ACE_CString& GetURL() const { return url_; }
  void SetURL(const ACE_CString& url) { url_ = url; }
  HostLocation GetLocation() const { return location_; }
  bool IsServerTransport() const { return serverTransport_; }
  bool IsLocalTransport() const { return !serverTransport_; }
  MetaData& GetMetaData() { return metaData_; }

  // --- error count and throughput ---
  // Adds 1 to the study's error count, without locking.
  void IncrementErrorCount() { errorCount_->fetch_add(1, std::memory_order_relaxed); }
  int32_t GetErrorCount() const { return errorCount_->load(std::memory_order_relaxed); }
  Stats::PerformanceStatistics* GetpPerformanceStat() { return statistics_.get(); }
  // Adds a throughput (kilobytes per second, truncated to a whole number;
  // a negative or not-a-number value counts as 0).
  void AddValueToPerformanceStats(float kilobytesPerSecond);
  void ResetPerformanceStats();

  // --- compressed DICOM header cache ---
  // The cached header of `key`, locked; null when none is cached or the
  // budget took its memory back (the entry is then dropped).
  MemoryAllocation* GetCachedHeader(const ACE_CString& key);
  // The header of the second key, from the cache or fetched (slot 16) and
  // cached, locked, into `out`; null into `out` when the transport gives no
  // header. `unused` is never written. Exceptions of the fetch and of the
  // budget pass to the caller; nothing is cached then.
  void GetCompressedDICOMHeader(const ACE_CString& firstKey, const ACE_CString& secondKey,
                                RequestPriority priority, bool flag, long* unused, MemoryAllocation** out);
  // The cache key of a header.
  static ACE_CString HeaderCacheKey(const ACE_CString& studyUID, const ACE_CString& secondKey);

  // --- patient aliases: not kept by the transports ---
  bool AddPatientAlias(StudyDoc::PatientAliasPtr alias);
  bool IsPatientAliasExist(StudyDoc::PatientAliasPtr alias);
  void RemovePatientAlias(StudyDoc::PatientAliasPtr alias);

 protected:
  // The ancillary component of its stored form: the framework's one
  // conversion (StudyTransport::ToAncillaryComponent says how it fails).
  static AncillaryComponentPtr ToAncillaryComponent(const unsigned char* bytes, int length) {
    return StudyTransport::ToAncillaryComponent(bytes, length);
  }
  // Makes the implementation a form forwards to count in this transport's
  // error count; a form calls it whenever it makes its implementation.
  void ShareErrorCount(StudyTransport& implementation) { implementation.ShareErrorCount(errorCount_); }

 private:
  ACE_CString host_;
  bool serverTransport_;
  MetaData metaData_;
  ACE_CString studyUID_;
  ACE_CString url_;
  StudyTransport::ErrorCount errorCount_ = std::make_shared<std::atomic<int32_t>>(0);
  std::unique_ptr<Stats::PerformanceStatistics> statistics_;
  std::map<ACE_CString, std::unique_ptr<MemoryAllocation>> headerCache_;
  std::recursive_mutex lock_;
  HostLocation location_;
};
