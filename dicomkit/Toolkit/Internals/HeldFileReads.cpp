#include "dicomkit/Toolkit/Internals/HeldFileReads.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/FileAccess.h"

namespace Toolkit {
namespace {

// The marks of a file as its holder opened it.
struct Opened {
  uint64_t length = 0;
  int64_t modified = 0;
  int64_t changed = 0;
  explicit Opened(const MC_HeldFile& held) : length(held.length), modified(held.modified), changed(held.changed) {}
  bool operator==(const Opened& other) const {
    return length == other.length && modified == other.modified && changed == other.changed;
  }
};

// A 64-bit hash of a run of bytes handed over in pieces of any size: the
// same bytes give the same hash however they were cut. Four lanes of 8-byte
// words, 32 bytes a stripe, the bytes short of a stripe kept for the next
// piece; the lanes, the mixing and the constants are xxHash's 64-bit ones.
// Every byte sent is hashed once as it is read, so this runs at memory
// speed (zlib's CRC-32 took a twelfth of a send's processor time).
class RunHash {
 public:
  void Add(const uint8_t* bytes, uint64_t count) {
    total_ += count;
    if (pending_ != 0) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(kStripe - pending_, count));
      memcpy(pendingBytes_ + pending_, bytes, take);
      pending_ += take;
      bytes += take;
      count -= take;
      if (pending_ < kStripe) return;
      Stripe(pendingBytes_);
      pending_ = 0;
    }
    // The lanes in locals: the bytes, being bytes, might alias the members,
    // which would be stored and loaded again at every stripe.
    uint64_t lane0 = lanes_[0], lane1 = lanes_[1], lane2 = lanes_[2], lane3 = lanes_[3];
    const uint8_t* const end = bytes + (count - count % kStripe);
    for (; bytes < end; bytes += kStripe) {
      lane0 = Round(lane0, Word64(bytes));
      lane1 = Round(lane1, Word64(bytes + 8));
      lane2 = Round(lane2, Word64(bytes + 16));
      lane3 = Round(lane3, Word64(bytes + 24));
    }
    lanes_[0] = lane0;
    lanes_[1] = lane1;
    lanes_[2] = lane2;
    lanes_[3] = lane3;
    pending_ = static_cast<size_t>(count % kStripe);
    memcpy(pendingBytes_, bytes, pending_);
  }

  uint64_t Digest() const {
    uint64_t hash;
    if (total_ >= kStripe) {
      hash = Rotate(lanes_[0], 1) + Rotate(lanes_[1], 7) + Rotate(lanes_[2], 12) + Rotate(lanes_[3], 18);
      for (const uint64_t lane : lanes_) hash = (hash ^ Round(0, lane)) * kPrime1 + kPrime4;
    } else {
      hash = kPrime5;
    }
    hash += total_;
    size_t at = 0;
    for (; at + 8 <= pending_; at += 8) hash = Rotate(hash ^ Round(0, Word64(pendingBytes_ + at)), 27) * kPrime1 + kPrime4;
    if (at + 4 <= pending_) {
      hash = Rotate(hash ^ (Word32(pendingBytes_ + at) * kPrime1), 23) * kPrime2 + kPrime3;
      at += 4;
    }
    for (; at < pending_; ++at) hash = Rotate(hash ^ (pendingBytes_[at] * kPrime5), 11) * kPrime1;
    hash ^= hash >> 33;
    hash *= kPrime2;
    hash ^= hash >> 29;
    hash *= kPrime3;
    return hash ^ (hash >> 32);
  }

 private:
  static constexpr size_t kStripe = 32;
  static constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
  static constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
  static constexpr uint64_t kPrime3 = 0x165667B19E3779F9ULL;
  static constexpr uint64_t kPrime4 = 0x85EBCA77C2B2AE63ULL;
  static constexpr uint64_t kPrime5 = 0x27D4EB2F165667C5ULL;

  static uint64_t Rotate(uint64_t value, int by) { return value << by | value >> (64 - by); }
  static uint64_t Round(uint64_t lane, uint64_t word) { return Rotate(lane + word * kPrime2, 31) * kPrime1; }
  // The hash is only ever compared within this process: the machine's byte
  // order serves.
  static uint64_t Word64(const uint8_t* at) {
    uint64_t word;
    memcpy(&word, at, sizeof word);
    return word;
  }
  static uint64_t Word32(const uint8_t* at) {
    uint32_t word;
    memcpy(&word, at, sizeof word);
    return word;
  }
  void Stripe(const uint8_t* at) {
    for (int lane = 0; lane < 4; ++lane) lanes_[lane] = Round(lanes_[lane], Word64(at + 8 * lane));
  }

  uint64_t lanes_[4] = {kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1};
  uint8_t pendingBytes_[kStripe] = {};
  size_t pending_ = 0;
  uint64_t total_ = 0;
};

// One run of bytes read, `length` of them at `offset`.
struct Region {
  uint64_t offset;
  uint64_t length;
  uint64_t hash;  // RunHash's digest; of the last region, kept in Record::last
};

// The reads of one holder of a file: everything read through its descriptor
// (and the duplicates it shared the record with) since it opened the file.
struct Record {
  Record(const Opened& marks, bool fromTheOpen) : opened(marks), complete(fromTheOpen) {}
  std::mutex mutex;
  const Opened opened;
  std::vector<Region> regions;
  RunHash last;  // of regions.back(), which a sequential read still extends
  // Every read since the file was opened is here (the record was made at
  // the open, and no read was dropped for want of room).
  bool complete;
  // Marks under which the recorded bytes were last found as they were read.
  Platform::FileChangeMarks accepted;
  bool anyAccepted = false;
};

// Regions a record keeps (sequential reads join into one).
constexpr size_t kMostRegions = size_t{1} << 14;

// The records, by the descriptor their holder reads through. A descriptor
// number belongs to one open file while it is open, so a holder's record is
// never another's: a second send of the same file opens it again, under
// another number, and starts a record of its own. A record goes when its
// holder ends it (MC_Held_File_Closed, before the descriptor is closed) or
// when its number is opened anew; never for want of room, so a send that
// waits long on a slow peer while the process opens thousands of other
// files finds its record as it left it. There are never more records than
// descriptor numbers in use.
class Records {
 public:
  static Records& Get() {
    static Records* records = new Records;  // outlives every thread's last send
    return *records;
  }
  void Open(int fd, const Opened& opened) {
    auto made = std::make_shared<Record>(opened, true);
    std::lock_guard<std::mutex> lock(mutex_);
    byDescriptor_[fd] = std::move(made);
  }
  // `duplicate` reads for the same holder as `fd`.
  void Share(int fd, int duplicate) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = byDescriptor_.find(fd);
    if (found != byDescriptor_.end())
      byDescriptor_[duplicate] = found->second;
    else
      byDescriptor_.erase(duplicate);
  }
  void End(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    byDescriptor_.erase(fd);
  }
  // The record of the holder reading through `fd`, which opened the file
  // as `opened`; for a holder that started none (or whose descriptor's
  // record is of another opening), a new one, incomplete: reads before it
  // are not in it. A descriptor names one file while it is open, so the
  // record's file is the holder's: the marks tell a record left by an
  // earlier holder of the number (one that never ended it) from this one's,
  // and one left with the same marks holds reads of the same bytes, which
  // make the check only stricter.
  std::shared_ptr<Record> Find(int fd, const Opened& opened, bool create) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = byDescriptor_.find(fd);
    if (found != byDescriptor_.end() && found->second->opened == opened) return found->second;
    if (!create) return nullptr;
    auto made = std::make_shared<Record>(opened, false);
    byDescriptor_[fd] = made;
    return made;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<int, std::shared_ptr<Record>> byDescriptor_;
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
bool RegionsReadTheSame(int fd, const Record& record) {
  std::vector<uint8_t> buffer(size_t{1} << 20);
  for (size_t i = 0; i < record.regions.size(); ++i) {
    const Region& region = record.regions[i];
    RunHash hash;
    for (uint64_t done = 0; done < region.length;) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(buffer.size(), region.length - done));
      if (!Platform::ReadAt(fd, buffer.data(), take, region.offset + done)) return false;
      hash.Add(buffer.data(), take);
      done += take;
    }
    const uint64_t recorded = i + 1 == record.regions.size() ? record.last.Digest() : region.hash;
    if (hash.Digest() != recorded) return false;
  }
  return true;
}

// The marks moved from those opened with: the bytes read decide, checked
// between two looks at the marks that agree. Called with the record locked.
bool BytesUnchanged(const MC_HeldFile& held, Record& record, Platform::FileChangeMarks now) {
  if (now.length != held.length || !record.complete) return Stale();
  if (record.anyAccepted && SameMarks(record.accepted, now)) return true;
  for (int pass = 0; pass < 3; ++pass) {
    if (!RegionsReadTheSame(held.fd, record)) return Stale();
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

// Adds `count` bytes read at `offset` to the record. Called with it locked.
void Note(Record& record, uint64_t offset, const void* bytes, uint64_t count) {
  std::vector<Region>& regions = record.regions;
  if (!regions.empty() && regions.back().offset + regions.back().length == offset) {
    record.last.Add(static_cast<const uint8_t*>(bytes), count);
    regions.back().length += count;
    return;
  }
  if (regions.size() == kMostRegions) {
    record.complete = false;
    return;
  }
  if (!regions.empty()) regions.back().hash = record.last.Digest();
  record.last = RunHash();
  record.last.Add(static_cast<const uint8_t*>(bytes), count);
  regions.push_back({offset, count, 0});
}

}  // namespace

bool HeldFileMarksUnchanged(const MC_HeldFile& held) {
  Platform::FileChangeMarks now;
  if (!Platform::FileLengthAndModified(held.fd, now)) return false;
  return MarksAsOpened(held, now) || Stale();
}

void HeldFileRecordShared(int fd, int duplicate) { Records::Get().Share(fd, duplicate); }

}  // namespace Toolkit

void MC_Held_File_Opened(const MC_HeldFile& held) {
  Toolkit::Records::Get().Open(held.fd, Toolkit::Opened(held));
}

void MC_Held_File_Closed(const MC_HeldFile& held) { Toolkit::Records::Get().End(held.fd); }

bool MC_Held_File_Read(const MC_HeldFile& held, uint64_t offset, const void* bytes, uint64_t count) {
  Platform::FileChangeMarks now;
  if (!Platform::FileLengthAndModified(held.fd, now)) return false;
  std::shared_ptr<Toolkit::Record> record = Toolkit::Records::Get().Find(held.fd, Toolkit::Opened(held), true);
  std::lock_guard<std::mutex> lock(record->mutex);
  Toolkit::Note(*record, offset, bytes, count);
  return Toolkit::MarksAsOpened(held, now) || Toolkit::BytesUnchanged(held, *record, now);
}

bool MC_Held_File_Unchanged(const MC_HeldFile& held) {
  Platform::FileChangeMarks now;
  if (!Platform::FileLengthAndModified(held.fd, now)) return false;
  if (Toolkit::MarksAsOpened(held, now)) return true;
  std::shared_ptr<Toolkit::Record> record = Toolkit::Records::Get().Find(held.fd, Toolkit::Opened(held), false);
  if (!record) return Toolkit::Stale();
  std::lock_guard<std::mutex> lock(record->mutex);
  return Toolkit::BytesUnchanged(held, *record, now);
}
