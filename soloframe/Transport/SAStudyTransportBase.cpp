/*
 * Holds the state shared by the transports of one study and runs the lookup, fetch and store cycle
 * for compressed headers. A request first tries the cache, then calls the derived class's fetch
 * with no lock held, copies the bytes into a budget allocation and looks in the cache again before
 * storing it. Statistics and header cache share one mutex, while the metadata arrays have none. A
 * header handed out still belongs to the cache, so callers unlock it but must not delete it.
 */
#include "soloframe/Transport/SAStudyTransportBase.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "memory/memproxy/MemoryAllocation.h"
#include "vexelon/StudyDoc/AncillaryComponent.h"

// --- metadata ---

bool SAStudyTransportBase::MetaData::Init(const Framework::ByteString* names, const Framework::ByteString* data,
                                          int count) {
  if (count < 0 || (count > 0 && (!names || !data))) return false;
  try {
    // Both copies are finished before either member changes, so running out of memory leaves the
    // old pair intact. A count of 0 gives two built but empty arrays, for which IsValid() is true,
    // unlike after Clear().
    Framework::ByteStringArray builtNames(names, names + count);
    Framework::ByteStringArray builtData(data, data + count);
    names_ = std::move(builtNames);
    data_ = std::move(builtData);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool SAStudyTransportBase::MetaData::GetEntityData(std::optional<Framework::ByteStringArray>& names,
                                                   std::optional<Framework::ByteStringArray>& data) const {
  try {
    // If the second copy fails, names already holds its new value, so the outputs count only when
    // true is returned.
    names = names_;
    data = data_;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void SAStudyTransportBase::MetaData::Clear() {
  names_.reset();
  data_.reset();
}

// --- the transport ---

SAStudyTransportBase::SAStudyTransportBase(const ACE_CString& studyUID, const ACE_CString& host,
                                           bool serverTransport, HostLocation location)
    : host_(host),
      serverTransport_(serverTransport),
      studyUID_(studyUID),
      statistics_(new Stats::PerformanceStatistics("ImagePullThroughput", "KBytes/Sec", 20000, 1000, 1000)),
      location_(location) {}

// Defined here because the header only declares MemoryAllocation, and destroying the cache's
// unique_ptr entries needs the complete type.
SAStudyTransportBase::~SAStudyTransportBase() = default;

void SAStudyTransportBase::AddValueToPerformanceStats(float kilobytesPerSecond) {
  // Truncated to a whole number; what does not fit an unsigned 32-bit value
  // (negative, NaN, huge) is held to its range instead of being undefined.
  uint32_t value = 0;
  // As a float the limit rounds up to 4294967296, so a positive value below it fits after
  // truncation: 1536.7 becomes 1536. NaN fails both comparisons and leaves 0.
  if (kilobytesPerSecond >= static_cast<float>(std::numeric_limits<uint32_t>::max()))
    value = std::numeric_limits<uint32_t>::max();
  else if (kilobytesPerSecond > 0)
    value = static_cast<uint32_t>(kilobytesPerSecond);
  std::lock_guard<std::recursive_mutex> guard(lock_);
  statistics_->AddValue(value);
}

void SAStudyTransportBase::ResetPerformanceStats() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  statistics_->Reset();
}

// The first key, priority and flag have no part in the key, so a cached header is served whatever
// their values.
ACE_CString SAStudyTransportBase::HeaderCacheKey(const ACE_CString& studyUID, const ACE_CString& secondKey) {
  ACE_CString key(kHeaderCacheVersion);
  key += "_";
  key += studyUID;
  key += "_";
  key += "*";
  key += "_";
  key += secondKey;
  return key;
}

MemoryAllocation* SAStudyTransportBase::GetCachedHeader(const ACE_CString& key) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const auto found = headerCache_.find(key);
  if (found == headerCache_.end()) return nullptr;
  bool lost = false;
  found->second->LockAllocation(&lost);
  if (!lost) return found->second.get();
  // The lock has to be given back even when the memory is lost, and before the erase destroys the
  // allocation.
  found->second->UnlockAllocation();
  headerCache_.erase(found);
  return nullptr;
}

void SAStudyTransportBase::GetCompressedDICOMHeader(const ACE_CString& firstKey, const ACE_CString& secondKey,
                                                    RequestPriority priority, bool flag, long* /*unused*/,
                                                    MemoryAllocation** out) {
  if (!out) return;
  *out = nullptr;
  const ACE_CString key = HeaderCacheKey(studyUID_, secondKey);
  if (MemoryAllocation* cached = GetCachedHeader(key)) {
    *out = cached;
    return;
  }

  // Fetched outside the lock: a slow server holds up no other header.
  std::unique_ptr<Part10Header> header(GetCompressedDICOMHeader(firstKey, secondKey, priority, flag));
  // The output is still null here and nothing has been cached, so the next call fetches again.
  if (!header) return;
  uint32_t length = 0;
  const uint8_t* bytes = header->GetPart10Header(length);
  // Created locked; destroyed (after the lock below is released) unless it
  // goes into the cache.
  std::unique_ptr<MemoryAllocation> fresh(new MemoryAllocation(length, nullptr));
  void* memory = fresh->GetAllocation();
  if (!memory) throw std::runtime_error("SAStudyTransportBase::GetCompressedDICOMHeader: no memory for the header");
  if (length) std::memcpy(memory, bytes, length);

  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The lock was not held during the fetch, so the earlier miss no longer proves the key absent.
  const auto found = headerCache_.find(key);
  if (found == headerCache_.end()) {
    *out = headerCache_.emplace(key, std::move(fresh)).first->second.get();
    return;
  }
  // Another thread cached it meanwhile. Its copy is handed out locked like
  // any other, unless the budget took its memory back already: then ours
  // takes its place.
  bool lost = false;
  found->second->LockAllocation(&lost);
  if (lost) {
    found->second->UnlockAllocation();
    found->second = std::move(fresh);
  }
  *out = found->second.get();
}

bool SAStudyTransportBase::AddPatientAlias(StudyDoc::PatientAliasPtr) { return false; }
bool SAStudyTransportBase::IsPatientAliasExist(StudyDoc::PatientAliasPtr) { return false; }
void SAStudyTransportBase::RemovePatientAlias(StudyDoc::PatientAliasPtr) {}
