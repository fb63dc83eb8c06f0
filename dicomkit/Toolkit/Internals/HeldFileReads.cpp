#include "dicomkit/Toolkit/Internals/HeldFileReads.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/FileAccess.h"

namespace Toolkit {
namespace {

// A file as it was opened: which file, and its marks then.
struct Version {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t length = 0;
  int64_t modified = 0;
  int64_t changed = 0;
  bool operator<(const Version& other) const {
    return std::tie(device, inode, length, modified, changed) <
           std::tie(other.device, other.inode, other.length, other.modified, other.changed);
  }
};

struct Region {
  uint64_t offset;
  uint64_t length;
  uLong checksum;
};

uLong Checksum(uLong running, const void* bytes, uint64_t count) {
  return crc32_z(running, static_cast<const Bytef*>(bytes), static_cast<z_size_t>(count));
}

// The reads of one version of a file.
struct Record {
  std::mutex mutex;
  std::vector<Region> regions;
  // Every read since the file was opened is here (the record was made at
  // the open, and no read was dropped for want of room).
  bool complete = true;
  // Marks under which the recorded bytes were last found as they were read.
  Platform::FileChangeMarks accepted;
  bool anyAccepted = false;
};

// Regions a record keeps (sequential reads join into one).
constexpr size_t kMostRegions = size_t{1} << 14;
// Records kept: past it, the one longest unused goes.
constexpr size_t kMostRecords = 256;

class Records {
 public:
  static Records& Get() {
    static Records* records = new Records;  // outlives every thread's last send
    return *records;
  }
  // The record of `version`; a new one is complete only when `opening`.
  std::shared_ptr<Record> Find(const Version& version, bool create, bool opening) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Another send of the same version keeps its record: its reads are of
    // the same bytes, so checking them too is only stricter.
    auto found = records_.find(version);
    if (found != records_.end()) {
      found->second.used = ++uses_;
      return found->second.record;
    }
    if (!create) return nullptr;
    auto made = std::make_shared<Record>();
    made->complete = opening;
    records_.emplace(version, Entry{made, ++uses_});
    if (records_.size() > kMostRecords) {
      // A send in progress uses its record at every read: the one longest
      // unused goes (a send that still needs it is then judged as before).
      auto oldest = records_.begin();
      for (auto it = records_.begin(); it != records_.end(); ++it)
        if (it->second.used < oldest->second.used) oldest = it;
      records_.erase(oldest);
    }
    return made;
  }

 private:
  struct Entry {
    std::shared_ptr<Record> record;
    uint64_t used;  // when it was last asked for
  };
  std::mutex mutex_;
  std::map<Version, Entry> records_;
  uint64_t uses_ = 0;
};

bool SameMarks(const Platform::FileChangeMarks& a, const Platform::FileChangeMarks& b) {
  return a.length == b.length && a.modified == b.modified && a.changed == b.changed;
}

bool MarksAsOpened(const MC_HeldFile& held, const Platform::FileChangeMarks& now) {
  return now.length == held.length && now.modified == held.modified && now.changed == held.changed;
}

// False (errno ESTALE) for a file whose bytes cannot be vouched for.
bool Stale() {
  errno = ESTALE;
  return false;
}

// Whether every recorded region reads as it did.
bool RegionsReadTheSame(int fd, const std::vector<Region>& regions) {
  std::vector<uint8_t> buffer(size_t{1} << 20);
  for (const Region& region : regions) {
    uLong checksum = crc32_z(0, nullptr, 0);
    for (uint64_t done = 0; done < region.length;) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(buffer.size(), region.length - done));
      if (!Platform::ReadAt(fd, buffer.data(), take, region.offset + done)) return false;
      checksum = Checksum(checksum, buffer.data(), take);
      done += take;
    }
    if (checksum != region.checksum) return false;
  }
  return true;
}

// The marks moved from those opened with: the bytes read decide, checked
// between two looks at the marks that agree. Called with the record locked.
bool BytesUnchanged(const MC_HeldFile& held, Record& record, Platform::FileChangeMarks now) {
  if (now.length != held.length || !record.complete) return Stale();
  if (record.anyAccepted && SameMarks(record.accepted, now)) return true;
  for (int pass = 0; pass < 3; ++pass) {
    if (!RegionsReadTheSame(held.fd, record.regions)) return Stale();
    Platform::FileChangeMarks after;
    if (!Platform::FileLengthAndModified(held.fd, after)) return false;
    if (SameMarks(after, now)) {
      record.accepted = now;
      record.anyAccepted = true;
      return true;
    }
    if (after.length != held.length) return Stale();
    now = after;  // changed again meanwhile: once more
  }
  return Stale();
}

// Which file `held` is, as it was opened, and its marks now.
bool VersionOf(const MC_HeldFile& held, Version& version, Platform::FileChangeMarks& now) {
  if (!Platform::FileIdentity(held.fd, version.device, version.inode)) return false;
  if (!Platform::FileLengthAndModified(held.fd, now)) return false;
  version.length = held.length;
  version.modified = held.modified;
  version.changed = held.changed;
  return true;
}

}  // namespace

bool HeldFileMarksUnchanged(const MC_HeldFile& held) {
  Platform::FileChangeMarks now;
  if (!Platform::FileLengthAndModified(held.fd, now)) return false;
  return MarksAsOpened(held, now) || Stale();
}

}  // namespace Toolkit

void MC_Held_File_Opened(const MC_HeldFile& held) {
  Toolkit::Version version;
  Platform::FileChangeMarks now;
  if (Toolkit::VersionOf(held, version, now)) Toolkit::Records::Get().Find(version, true, true);
}

bool MC_Held_File_Read(const MC_HeldFile& held, uint64_t offset, const void* bytes, uint64_t count) {
  Toolkit::Version version;
  Platform::FileChangeMarks now;
  if (!Toolkit::VersionOf(held, version, now)) return false;
  std::shared_ptr<Toolkit::Record> record = Toolkit::Records::Get().Find(version, true, false);
  std::lock_guard<std::mutex> lock(record->mutex);
  const uLong checksum = Toolkit::Checksum(crc32_z(0, nullptr, 0), bytes, count);
  std::vector<Toolkit::Region>& regions = record->regions;
  if (!regions.empty() && regions.back().offset + regions.back().length == offset) {
    regions.back().checksum = crc32_combine(regions.back().checksum, checksum, static_cast<z_off_t>(count));
    regions.back().length += count;
  } else if (regions.size() < Toolkit::kMostRegions) {
    regions.push_back({offset, count, checksum});
  } else {
    record->complete = false;
  }
  return Toolkit::MarksAsOpened(held, now) || Toolkit::BytesUnchanged(held, *record, now);
}

bool MC_Held_File_Unchanged(const MC_HeldFile& held) {
  Toolkit::Version version;
  Platform::FileChangeMarks now;
  if (!Toolkit::VersionOf(held, version, now)) return false;
  if (Toolkit::MarksAsOpened(held, now)) return true;
  std::shared_ptr<Toolkit::Record> record = Toolkit::Records::Get().Find(version, false, false);
  if (!record) return Toolkit::Stale();
  std::lock_guard<std::mutex> lock(record->mutex);
  return Toolkit::BytesUnchanged(held, *record, now);
}
