#include "vexelon/Transform/VexelonComponent.h"

#include <ace/Guard_T.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "basekit/Base/ByteReader.h"
#include "platform/Log.h"
#include "vexelon/Transform/AdaptiveArithmeticCoder.h"
#include "vexelon/Transform/BitStream.h"
#include "vexelon/Transform/CodecMgr/CommonCodecMgr.h"
#include "vexelon/Transform/CodecMgr/DecodeTaskThreadpool.h"
#include "vexelon/Transform/CodecMgr/DynamicDecodeMgr.h"
#include "vexelon/Transform/CoefficientCoders.h"
#include "vexelon/Transform/QuantValue.h"
#include "vexelon/VqkFF/StudyFileErrors.h"
#include "vexelon/VqkFF/TransactionGuard.h"

namespace {

using Calpeno::LittleEndian::Load16;
using Calpeno::LittleEndian::Load32;
using Calpeno::LittleEndian::Store32;

int CeilDiv(int n, int d) { return (n + d - 1) / d; }
int CeilShift(int n, int s) { return static_cast<int>((static_cast<int64_t>(n) + (int64_t(1) << s) - 1) >> s); }

// q(v, s): the index of v with step s, division truncating toward zero.
// Steps 0 and 1 both mean the exact value.
int32_t Quantise(int32_t v, int s) {
  if (s <= 1) return v;
  return static_cast<int32_t>((static_cast<int64_t>(v) + s / 2) / s);
}
// The value as reconstructed with step s (exact for steps 0 and 1).
int64_t Reconstruct(int32_t v, int s) { return s <= 1 ? v : static_cast<int64_t>(s) * Quantise(v, s); }
// r(v): what a client holding v with step `from` adds to reach step `to`.
int32_t Refine(int32_t v, int to, int from) { return static_cast<int32_t>(Reconstruct(v, to) - Reconstruct(v, from)); }

// The largest alphabet the arithmetic coder's model can hold.
constexpr int32_t MAX_SPLIT_ALPHABET = static_cast<int32_t>(AdaptiveArithmeticCoder::MAX_TOTAL) - 2;
constexpr int32_t DIRECT_LIMIT = 4095;

int32_t SplitAlphabet(int64_t b) {
  return b > 32767 ? static_cast<int32_t>(b >> 7) : 255;
}

// The band code of values[0 .. n) (read with `next`) over [lo, hi] into
// [out, out + room); returns the bytes written.
template <class Next>
uint32_t BandCode(int32_t lo, int32_t hi, size_t n, Next next, uint8_t* out, uint32_t room) {
  const int64_t b = std::max(std::llabs(lo), std::llabs(hi));
  AdaptiveArithmeticCoder coder;
  if (b <= DIRECT_LIMIT) {
    if (lo == hi) return 0;
    coder.StartModel(lo, hi);
    coder.StartEncoding(out, room);
    for (size_t i = 0; i < n; ++i) {
      const int32_t index = coder.SymbolToIndex(next(i));
      coder.EncodeSymbol(index);
      coder.UpdateModel(index);
    }
    return coder.FinishEncoding();
  }
  const int32_t alphabet = SplitAlphabet(b);
  if (alphabet > MAX_SPLIT_ALPHABET) throw std::range_error("VexelonComponent::CompressBuffer: coefficient too large");
  coder.StartModel(0, alphabet);
  coder.StartEncoding(out, room);
  for (size_t i = 0; i < n; ++i) {
    const int32_t v = next(i);
    const int64_t m = std::llabs(v);
    const int32_t high = coder.SymbolToIndex(static_cast<int32_t>(m >> 7));
    coder.EncodeSymbol(high);
    coder.UpdateModel(high);
    coder.EncodeSymbol(coder.SymbolToIndex((v < 0 ? 128 : 0) + static_cast<int32_t>(m & 127)));
  }
  return coder.FinishEncoding();
}

// Decodes n values of a band code over [lo, hi] with step s.
template <class Store>
void BandDecode(int32_t lo, int32_t hi, size_t n, const uint8_t* data, uint32_t length, int s, Store store) {
  if (lo > hi) throw CorruptDataStream("VexelonComponent: band range reversed");
  const int64_t b = std::max(std::llabs(lo), std::llabs(hi));
  if (b <= DIRECT_LIMIT && lo == hi) {
    for (size_t i = 0; i < n; ++i) store(i, static_cast<int64_t>(s) * lo);
    return;
  }
  AdaptiveArithmeticCoder coder;
  if (b <= DIRECT_LIMIT) {
    coder.StartModel(lo, hi);
    coder.StartDecoding(data, length);
    for (size_t i = 0; i < n; ++i) {
      const int32_t index = coder.DecodeSymbol();
      store(i, static_cast<int64_t>(s) * coder.IndexToSymbol(index));
      coder.UpdateModel(index);
    }
    return;
  }
  const int32_t alphabet = SplitAlphabet(b);
  if (alphabet > MAX_SPLIT_ALPHABET) throw CorruptDataStream("VexelonComponent: band range too wide");
  coder.StartModel(0, alphabet);
  coder.StartDecoding(data, length);
  for (size_t i = 0; i < n; ++i) {
    const int32_t hIndex = coder.DecodeSymbol();
    const int64_t h = coder.IndexToSymbol(hIndex);
    coder.UpdateModel(hIndex);
    const int32_t l = coder.IndexToSymbol(coder.DecodeSymbol());
    int64_t v = (h << 7) | (l & 127);
    if (l & 128) v = -v;
    store(i, static_cast<int64_t>(s) * v);
  }
}

}  // namespace

// --- Octets ---

Octets& Octets::operator=(const Octets& other) {
  if (this != &other) Assign(other.Data(), other.Length());
  return *this;
}

namespace {

// A buffer of n bytes (at least one) from the keep; std::bad_alloc when
// there is no memory for it, as new[] throws.
KeptBuffer OctetsBuffer(uint32_t n) {
  KeptBuffer buffer(KeptBuffers::Take(n > 0 ? n : 1));
  if (!buffer) throw std::bad_alloc();
  return buffer;
}

}  // namespace

void Octets::Assign(const uint8_t* data, uint32_t length) {
  if (data == nullptr) return;
  KeptBuffer copy = OctetsBuffer(length);
  if (length > 0) std::memcpy(copy.get(), data, length);
  data_ = std::move(copy);
  length_ = capacity_ = length;
}

uint8_t* Octets::Replace(uint32_t length) {
  data_ = OctetsBuffer(length);
  length_ = capacity_ = length;
  return data_.get();
}

void Octets::Reserve(uint32_t n) {
  if (n <= length_) return;
  if (n > capacity_) {
    KeptBuffer grown = OctetsBuffer(n);
    if (length_ > 0) std::memcpy(grown.get(), data_.get(), length_);
    data_ = std::move(grown);
    capacity_ = n;
  }
  std::memset(data_.get() + length_, 0, n - length_);
  length_ = n;
}

void Octets::Truncate(uint32_t n) { length_ = std::min(n, length_); }

void Octets::Clear() {
  data_.reset();
  length_ = capacity_ = 0;
}

KeptBuffer Octets::TakeBuffer() {
  length_ = capacity_ = 0;
  return std::move(data_);
}

// --- the component ---

struct VexelonComponent::LevelEntry {
  int rows = 0;
  int cols = 0;
  int subbands = 1;
  std::vector<uint32_t> sizes;
  std::vector<uint64_t> ends;  // partition j spans [ends[j-1] (or 4 + 4n), ends[j]) from the level's start
  std::vector<int32_t> cached;  // the decoded level, for levels of one partition
  bool decoded = false;
};

VexelonComponent::VexelonComponent(const VqkComponentPtr& component) : component_(component) {
  bool good = component_.get() != nullptr;
  std::string why;
  if (good) {
    TransactionGuard guard(component_, 0);
    usedSize_ = component_->UsedSize();
    const uint8_t* data = component_->MappedRegion();
    good = data != nullptr && usedSize_ >= static_cast<long>(VqkImageHeader::HEADER_SIZE) &&
           header_.ReadFrom(data, static_cast<size_t>(usedSize_));
    // What the layout is learnt from, as it stands in this holding.
    marksLearnt_ = component_->FileReference()->HoldingMarks(learntMarks_);
    std::memcpy(learntHeader_.bytes, component_->Header().bytes, sizeof learntHeader_.bytes);
    standing_.store(component_->FileLock().Holding(), std::memory_order_release);
    guard.Commit();
  }
  // Besides the stored checks (CRC, platform word, version, sizes), every
  // offset later reads follow must lie in order inside the used bytes.
  if (good) good = header_.IsValid() && header_.CheckLayout(static_cast<size_t>(usedSize_), &why);
  // The geometry sizes every buffer a request decodes into: the levels must
  // be those of the image's size, and the image within the decode ceiling.
  if (good) {
    const uint32_t format = header_.m_imageFormat;
    const int64_t samples = int64_t(header_.m_rows) * header_.m_cols * 3 * 4;
    if (format > 8 || samples > static_cast<int64_t>(CommonCodecMgr::GetCanonicalCeiling()))
      good = false;
    else if (format >= 5)
      good = header_.m_levels == 0;
    else if (header_.m_version >= VqkImageHeader::VERSION_2_0)
      good = header_.m_levels == CommonCodecMgr::NumberOfXformLevels(header_.m_rows, header_.m_cols);
    else
      good = header_.m_levels <= CommonCodecMgr::NumberOfXformLevels(header_.m_rows, header_.m_cols);
  }
  if (!good) {
    CALPENO_LOG_ID(2096, LM_ERROR, "VexelonComponent::VexelonComponent: Invalid header in component %s in file %s\n",
                   component_.get() ? component_->UID().c_str() : "", component_.get() ? component_->FilePath().c_str() : "");
    // The refusal names the image and its file, as the log does: a viewer
    // reading a file another program is copying over meets it.
    const std::string what = std::string("VexelonComponent: invalid header in component ") +
                             (component_.get() ? component_->UID().c_str() : "") + " in file ";
    throw InvalidComponent(what.c_str(), component_.get() ? component_->FilePath().c_str() : "", 0);
  }
  const uint32_t version = header_.m_version;
  if (version == VqkImageHeader::VERSION_1_0)
    effectiveFormat_ = 0;
  else if (version < VqkImageHeader::VERSION_2_0)
    effectiveFormat_ = header_.m_imageFormat == 1 ? 1 : 0;
  else
    effectiveFormat_ = static_cast<int>(header_.m_imageFormat);
  planes_ = CommonCodecMgr::PlanesFromFormat(static_cast<CommonCodecMgr::ImageFormat>(effectiveFormat_));
  side_ = CommonCodecMgr::GetPartitionDimension(version, std::max(Rows(), Cols()));
  levelTable_.resize(static_cast<size_t>(Levels()) + 1);
}

VexelonComponent::~VexelonComponent() = default;

namespace {
// Layouts found standing by the calling thread (LayoutStands): a request
// that found none asks once more before it answers (Answered).
thread_local uint64_t layoutChecks = 0;
}  // namespace

// A transaction guard on the component that, once it holds the lock, makes
// sure the layout learnt at opening is still the file's (LayoutStands).
class VexelonComponent::Held {
 public:
  explicit Held(const VexelonComponent& image) : guard_(image.component_, 0) { image.LayoutStands(); }
  int Commit() { return guard_.Commit(); }

 private:
  TransactionGuard guard_;
};

namespace {

bool SameMarks(const Platform::FileChangeMarks& a, const Platform::FileChangeMarks& b) {
  return a.length == b.length && a.modified == b.modified && a.changed == b.changed && a.links == b.links;
}

// Whether the directory the study file header names, as the file of
// `length` bytes holds it, has the live entry of the component `header`
// describes: its name, type, place and size. Read through the descriptor:
// a file cut meanwhile answers false, never a fault.
bool EntryInDirectory(FileRef& file, const SComponentHeader& header, uint64_t length) {
  using namespace StudyFileLayout;
  if (length < FILE_HEADER_SIZE) return false;
  try {
    SHeader study;
    file.Read(study.bytes, 0, FILE_HEADER_SIZE);
    const uint64_t at = study.DirOffset();
    if (study.Validate() != 0 || at < FIRST_COMPONENT_ID || at > length) return false;
    SComponentHeader directory;
    file.Read(directory.bytes, at - COMPONENT_HEADER_SIZE, COMPONENT_HEADER_SIZE);
    if (directory.Validate() != 0 || directory.id() != at || directory.Type() != VqkComponent::TypeDirectory)
      return false;
    const int64_t allocated = directory.AllocatedSize();
    int64_t used = directory.IsVersion1_0() ? allocated : directory.UsedSize();
    used = std::min<int64_t>({used, allocated, static_cast<int64_t>(length - at)});
    if (used <= 0) return false;
    std::vector<SDirInfo> entries(static_cast<size_t>(used) / DIR_ENTRY_SIZE);
    file.Read(entries.data(), at, static_cast<uint32_t>(entries.size() * DIR_ENTRY_SIZE));
    const uint32_t hash = ComponentNameHash(header.UID().c_str());
    for (const SDirInfo& e : entries)
      if (e.id() == header.id() && e.Hash() == hash && e.Type() == header.Type() &&
          e.Attribute() == VqkComponent::AttribLive && header.Attribute() == VqkComponent::AttribLive &&
          static_cast<int64_t>(e.AllocatedSize()) == header.AllocatedSize())
        return true;
  } catch (const OSError&) {
    // A read past the end of a file cut meanwhile.
  }
  return false;
}

}  // namespace

// The layout learnt at opening (the header's levels and offsets, the used
// size, the level tables built since) describes the component only while
// its stored bytes are the ones learnt: a study copied over the file (the
// same one with bytes changed, another coding of the image, another length)
// or a writer of another open that rewrote the component in place leaves
// offsets that point into other bytes. So each holding of the lock asks,
// once and before anything is read, whether the component's header as it
// stands (with its used size, update count and data checksum) is the one
// learnt. For a read-only open the file's change marks (its length, its
// modification and inode change times and its number of names, as the
// holding noted them) are the cue for a closer look: while they are the
// ones last seen nothing was written, and when they moved (a component
// appended or a presentation state saved by a writer, a chmod, a touch, a
// link made or removed, or a copy over the file) the image stands only
// while the directory still names it as its header does and its used bytes
// still match the stored checksum (ImageStands); then the new marks are the
// ones seen, and the request answers. A component that keeps no checksum of
// its bytes (version "1.0") has nothing to judge them by (another version of
// the same length copied over the file leaves its header and entry as they
// were): once the marks moved, it does not stand. A file renamed over the
// path, or removed, leaves the held one without a name: it is no longer the
// study's file, and every read of it fails. A writable open changes the file itself
// and is asked about the header alone: its own writes elsewhere change no
// layout here, and a writer that rewrites the component changes its header
// (used size, update count, checksums). Anything else raises BadFile naming
// the file and the component: the holder drops the image and opens it anew.
void VexelonComponent::LayoutStands() const {
  VqkComponentPtr component = component_;
  const uint64_t holding = component->FileLock().Holding();
  if (standing_.load(std::memory_order_acquire) == holding) {
    ++layoutChecks;
    return;
  }
  Platform::FileChangeMarks now;
  const bool marks = component->FileReference()->HoldingMarks(now);
  bool stands = marks == marksLearnt_ && (!marks || now.links != 0) &&
                std::memcmp(component_->Header().bytes, learntHeader_.bytes, sizeof learntHeader_.bytes) == 0;
  component_->CheckBacked();  // a header read as zeros past a cut is that cut
  if (stands && marks && !SameMarks(now, learntMarks_)) stands = ImageStands(now);
  if (!stands) {
    const std::string detail = std::string(component_->FilePath().c_str()) + " (image " +
                               learntHeader_.UID().c_str() + ")";
    CALPENO_LOG_ID(2096, LM_ERROR, "VexelonComponent: study file changed since the image was read: %s\n",
                   detail.c_str());
    throw BadFile("Study file changed since the image was read: ", detail.c_str(), __FILE__, __LINE__);
  }
  standing_.store(holding, std::memory_order_release);
  ++layoutChecks;
}

// Called under the lock, with the component's header found as learnt and
// the file's marks moved to `now`. The bytes checked are the file's as the
// holding found it: a change while they were read raises BadFile
// (CheckRead). Learns `now` when the image stands.
bool VexelonComponent::ImageStands(const Platform::FileChangeMarks& now) const {
  VqkComponentPtr component = component_;
  if (component->Header().IsVersion1_0()) return false;
  if (!EntryInDirectory(*component->FileReference(), learntHeader_, now.length)) return false;
  uint32_t stored = 0, computed = 0;
  if (!component->DataChecksumHolds(stored, computed)) return false;
  component->CheckRead();
  learntMarks_ = now;
  return true;
}

// A level decoded by an earlier request, or an answer the header learnt
// gives alone (a request refused as outside the image, the LL band that
// comes with InitImage), answers only while the layout is still the file's:
// one holding of the lock asks, as a read of the stored bytes would.
void VexelonComponent::StillStands() const {
  Held guard(*this);
  guard.Commit();
}

// Every answer of a request (and every refusal) is given once the layout
// was found standing in some holding of the lock during the request; one
// that read nothing under the lock asks at its end, before it is given.
template <class F>
int VexelonComponent::Answered(F answer) const {
  const uint64_t before = layoutChecks;
  const int result = answer();
  if (layoutChecks == before) StillStands();
  return result;
}

bool VexelonComponent::ComponentIsLossy() const {
  return header_.m_version >= VqkImageHeader::VERSION_3_0 && header_.m_quantization != 0;
}

int VexelonComponent::InternalLevel(int level) const {
  if (level == -1) return Levels();
  if (level < 0 || level > Levels()) throw InvalidLevel();
  return level;
}

uint32_t VexelonComponent::LevelStart(int internal) const {
  return internal == Levels() ? VqkImageHeader::HEADER_SIZE : header_.m_levelOffsets[internal + 1];
}

int VexelonComponent::PixelRows(int level) const { return CeilShift(Rows(), InternalLevel(level)); }
int VexelonComponent::PixelCols(int level) const { return CeilShift(Cols(), InternalLevel(level)); }
int VexelonComponent::CoeffRows(int level) const {
  const int i = InternalLevel(level);
  return i == Levels() ? CeilShift(Rows(), i) : CeilShift(Rows(), i + 1);
}
int VexelonComponent::CoeffCols(int level) const {
  const int i = InternalLevel(level);
  return i == Levels() ? CeilShift(Cols(), i) : CeilShift(Cols(), i + 1);
}

long VexelonComponent::LevelSizeInBytes(int level) const {
  const int i = InternalLevel(level);
  return static_cast<long>(LevelEnd(i)) - static_cast<long>(LevelStart(i));
}

int64_t VexelonComponent::UncompressedLevelSizeInBytes(int level) const {
  const int i = InternalLevel(level);
  return int64_t(planes_) * (i == Levels() ? 1 : 3) * CoeffRows(level) * CoeffCols(level) * 4;
}

int VexelonComponent::ComponentCompandLevels() const {
  Held guard(*this);
  const uint8_t* data = component_->MappedRegion();
  uint64_t at = header_.m_levelOffsets[0];
  const uint64_t end = static_cast<uint64_t>(usedSize_);
  int result = 0;
  while (at + 6 <= end) {
    const uint16_t tag = Load16(data + at);
    if (tag == VqkImageHeader::TAG_END) break;
    const uint64_t length = Load32(data + at + 2);
    if (at + 6 + length > end) break;
    if (tag == VqkImageHeader::TAG_PREPROCESSING) {
      if (length > 0) result = data[at + 6];
      break;
    }
    at += 6 + length;
  }
  guard.Commit();
  return result;
}

uint32_t VexelonComponent::GetLevelChecksum(int i) const {
  if (i < 0 || i > Levels()) throw InvalidLevel();
  if (ComponentIsLossy() || header_.m_version < VqkImageHeader::VERSION_2_2 || Format() == 5 || Format() == 6)
    return 0;
  if (LevelEnd(i) < LevelStart(i) + 4) return 0;
  Held guard(*this);
  const uint32_t sum = Load32(component_->MappedRegion() + LevelEnd(i) - 4);
  guard.Commit();
  return sum;
}

const uint8_t* VexelonComponent::ReadStoredLevel(int internal, uint32_t& size) const {
  Held guard(*this);
  const uint8_t* p = component_->MappedRegion() + LevelStart(internal);
  size = LevelEnd(internal) - LevelStart(internal);
  guard.Commit();
  return p;
}

// A study file open for reading only is read through its file: the bytes
// come from the file's cache in one copy, as from the mapping, but a page of
// the mapping this process never touched costs no fault, and a file another
// program cut short since it was opened makes the read fail instead of
// raising SIGBUS at the first page past its new end. A writable open may
// hold changes of its own in a private mapping (the write-copy strategy, the
// power-loss test mode), which only the mapping shows: it is copied from
// there.
void VexelonComponent::CopyStoredLevel(int internal, Octets& out) const {
  const uint32_t start = LevelStart(internal);
  const uint32_t size = LevelEnd(internal) - start;
  VqkComponentPtr component = component_;
  Held guard(*this);
  FileRefPtr& file = component->FileReference();
  if (file->Writable()) {
    out.Assign(component->MappedRegion() + start, size);
  } else {
    uint8_t* bytes = out.Replace(size);
    if (size > 0) file->Read(bytes, component->Id() + start, size);
  }
  guard.Commit();
}

// What was read without failing is held against the file at the guard's
// Commit; a failure is asked at once whether another program wrote the file
// meanwhile (a copy over it met mid-way): that change, naming the file, is
// then the answer.
template <class F>
auto VexelonComponent::FromMapped(F read) const -> decltype(read()) {
  try {
    return CheckedRead(read, [this] { component_->CheckBacked(); });
  } catch (const BadFile&) {
    throw;
  } catch (...) {
    component_->CheckRead();
    throw;
  }
}

std::vector<uint32_t> VexelonComponent::ParseLevelHeader(int internal) const {
  Held guard(*this);
  std::vector<uint32_t> sizes = FromMapped([&] { return ParsePartitionTable(internal); });
  guard.Commit();
  return sizes;
}

std::vector<uint32_t> VexelonComponent::ParsePartitionTable(int internal) const {
  uint32_t size = 0;
  const uint8_t* p = ReadStoredLevel(internal, size);
  if (header_.m_version < VqkImageHeader::VERSION_2_0 || internal == Levels()) return {size};
  if (size < 4) throw CorruptDataStream("VexelonComponent: level without partition table");
  const uint64_t n = Load32(p);
  if (n == 0 || 4 + 4 * n > size) throw CorruptDataStream("VexelonComponent: partition table outside its level");
  std::vector<uint32_t> sizes(static_cast<size_t>(n));
  uint64_t total = 0;
  for (size_t j = 0; j < sizes.size(); ++j) {
    sizes[j] = Load32(p + 4 + 4 * j);
    total += sizes[j];
  }
  if (total > size - 4 - 4 * n) throw CorruptDataStream("VexelonComponent: partitions outside their level");
  return sizes;
}

VexelonComponent::LevelEntry& VexelonComponent::Entry(int internal) {
  std::unique_ptr<LevelEntry>& slot = levelTable_[static_cast<size_t>(internal)];
  if (!slot) {
    std::unique_ptr<LevelEntry> entry(new LevelEntry);
    const int level = internal == Levels() ? -1 : internal;
    entry->rows = CoeffRows(level);
    entry->cols = CoeffCols(level);
    entry->subbands = internal == Levels() ? 1 : 3;
    entry->sizes = ParseLevelHeader(internal);
    uint64_t end = 4 + 4 * static_cast<uint64_t>(entry->sizes.size());
    for (uint32_t s : entry->sizes) entry->ends.push_back(end += s);
    slot = std::move(entry);
  }
  return *slot;
}

bool VexelonComponent::PartitionRect(int internal, int row, int col, Rect& rect, int& p) const {
  const int level = internal == Levels() ? -1 : internal;
  const int R = CoeffRows(level);
  const int C = CoeffCols(level);
  const int columns = CeilDiv(C, side_);
  const int rows = CeilDiv(R, side_);
  if (row < 0 || col < 0 || row >= rows || col >= columns) return false;
  p = row * columns + col;
  rect.r0 = row * side_;
  rect.c0 = col * side_;
  rect.height = std::min(side_, R - rect.r0);
  rect.width = std::min(side_, C - rect.c0);
  return true;
}

// Decoded from a copy of the level taken under the lock and found to be the
// file's there (a copy over the file meanwhile raises BadFile naming it):
// the lock is not held while it decodes, and what fails to decode is the
// stored level's own damage.
std::vector<int32_t> VexelonComponent::DecodeStoredLevel(int internal) const {
  Octets stored;
  CopyStoredLevel(internal, stored);
  return DecodeLevelBytes(internal, stored.Data(), stored.Length());
}

long VexelonComponent::DecompressLevel(int level,
                                       Calpeno::auto_ptr<unsigned char, Calpeno::ArrayDelete<unsigned char>>& data,
                                       unsigned size) {
  const int internal = InternalLevel(level);
  const int64_t bytes = UncompressedLevelSizeInBytes(level);
  if (header_.m_quantization == 0) return static_cast<long>(bytes);
  if (data.get() == nullptr && size != 0) throw CorruptDataStream("VexelonComponent: no level bytes to decode");
  const std::vector<int32_t> decoded = DecodeLevelBytes(internal, data.get(), size);
  Calpeno::auto_ptr<unsigned char, Calpeno::ArrayDelete<unsigned char>> out(
      new unsigned char[static_cast<size_t>(bytes)]);
  std::memcpy(out.get(), decoded.data(), std::min(static_cast<size_t>(bytes), decoded.size() * sizeof(int32_t)));
  data.reset(out.release());
  return static_cast<long>(bytes);
}

std::vector<int32_t> VexelonComponent::DecodeLevelBytes(int internal, const uint8_t* data, uint32_t size) const {
  const int level = internal == Levels() ? -1 : internal;
  const int R = CoeffRows(level);
  const int C = CoeffCols(level);
  if (internal == Levels()) {
    std::vector<int32_t> out(static_cast<size_t>(R) * C * planes_);
    DynamicDecodeMgr::DecodeLevel(header_.m_version, effectiveFormat_, out.data(), R, C, C, planes_,
                                  static_cast<ptrdiff_t>(R) * C, data, size, side_);
    return out;
  }
  std::vector<int32_t> out(static_cast<size_t>(R) * C * 3 * planes_);
  int32_t* base = out.data();
  DynamicDecodeMgr::DecodeLevel(header_.m_version, effectiveFormat_, base, base + C, base + 2 * C, R, C, 3 * C,
                                planes_, static_cast<ptrdiff_t>(R) * C * 3, data, size, side_);
  return out;
}

std::vector<int32_t> VexelonComponent::DecodePartition(int internal, const uint8_t* data, uint32_t size,
                                                       const Rect& rect) const {
  (void)internal;
  const int h = rect.height;
  const int w = rect.width;
  std::vector<int32_t> out(static_cast<size_t>(planes_) * 3 * h * w);
  const uint32_t head = 4 * static_cast<uint32_t>(planes_);
  if (size < head) throw CorruptDataStream("VexelonComponent: partition too short");
  std::vector<uint32_t> counts(static_cast<size_t>(planes_));
  for (int p = 0; p < planes_; ++p) counts[p] = Load32(data + 4 * p);
  const uint8_t* coded = data + head;
  size_t available = size - head;
  int tag = CODER_VERSION3;
  if (header_.m_version >= VqkImageHeader::VERSION_4_0) {
    if (available < 1) throw CorruptDataStream("VexelonComponent: partition without coder tag");
    tag = *coded++;
    --available;
  }
  int32_t* b = out.data();
  const ptrdiff_t stride = 3 * w;
  const ptrdiff_t distance = static_cast<ptrdiff_t>(3) * h * w;
  if (header_.m_version < VqkImageHeader::VERSION_3_0)
    DecodeDetailPlanesV2(b, b + w, b + 2 * w, h, w, stride, planes_, distance, coded, counts.data(), available);
  else if (tag == CODER_VERSION3)
    DecodeDetailPlanes(b, b + w, b + 2 * w, h, w, stride, planes_, distance, coded, counts.data(), available);
  else if (tag == CODER_RAW)
    DecodeRawDetailPlanes(b, b + w, b + 2 * w, h, w, stride, planes_, distance, coded, counts.data(), available);
  else if (tag == CODER_PREFIX)
    DecodePrefixDetailPlanes(b, b + w, b + 2 * w, h, w, stride, planes_, distance, coded, counts.data(), available);
  else
    // Never hand out a buffer that was not decoded.
    throw CorruptDataStream("VexelonComponent: unknown coder tag");
  return out;
}

void VexelonComponent::XtractRegion(const int32_t* level, int levelCols, int subbands, int planes, int levelRows,
                                    const Rect& rect, std::vector<int32_t>& out) {
  out.resize(static_cast<size_t>(planes) * subbands * rect.height * rect.width);
  int32_t* d = out.data();
  for (int p = 0; p < planes; ++p) {
    const int32_t* plane = level + static_cast<ptrdiff_t>(p) * levelRows * levelCols * subbands;
    for (int r = 0; r < rect.height; ++r) {
      const int32_t* row = plane + static_cast<ptrdiff_t>(rect.r0 + r) * levelCols * subbands;
      for (int s = 0; s < subbands; ++s) {
        std::memcpy(d, row + static_cast<ptrdiff_t>(s) * levelCols + rect.c0, sizeof(int32_t) * rect.width);
        d += rect.width;
      }
    }
  }
}

bool VexelonComponent::RequestIsValid(const CoefficientRequestEx& request, size_t index) const {
  if (index >= request.Requests.size()) return false;
  const BlockRequestEx& b = request.Requests[index];
  const int16_t L = b.CoeffLevel == -1 ? int16_t(-1) : static_cast<int16_t>(b.CoeffLevel - 1);
  const int16_t F = b.FromQuant;
  const int16_t T = b.ToQuant;
  // A level below the LL band is no level at all.
  if (L < -1 || L >= Levels()) return false;
  if (b.FullLevel || L != -1) return (F == 0 && T == 0) || (F >= 0 && T >= 0 && (F == 0 || T < F));
  return F > 0 && T >= 0 && T < F;
}

bool VexelonComponent::LossyComponentRequestIsValid(const CoefficientRequestEx& request, size_t index) const {
  if (index >= request.Requests.size()) return false;
  const BlockRequestEx& b = request.Requests[index];
  const int16_t L = b.CoeffLevel == -1 ? int16_t(-1) : static_cast<int16_t>(b.CoeffLevel - 1);
  // The level bound holds for every component; only the step rules relax.
  if (L < -1 || L >= Levels()) return false;
  return ComponentIsLossy() || RequestIsValid(request, index) || b.FromQuant == 0 || b.ToQuant == QuantStep(L);
}

int16_t VexelonComponent::QuantStep(int L) const {
  return VexelonComputeQuantValue(static_cast<short>(header_.m_quantization >> 16), static_cast<short>(Levels()),
                                  static_cast<short>(std::min(Rows(), Cols())), static_cast<short>(L),
                                  static_cast<short>(header_.m_quantization & 0xFFFF));
}

// --- block requests ---

void VexelonComponent::FullLevelRequest(int L, const BlockRequestEx& block, Octets& out) const {
  const int16_t F = block.FromQuant;
  const int16_t T = block.ToQuant;
  if (L == -1 && F == 0) return;  // the LL band comes with InitImage
  const int internal = L == -1 ? Levels() : L;
  if (F == 0 && (T == 0 || (L != -1 && T <= 1))) {
    CopyStoredLevel(internal, out);
    return;
  }
  const std::vector<int32_t> decoded = DecodeStoredLevel(internal);
  CompressBuffer(decoded.data(), CoeffRows(L), CoeffCols(L), L == -1 ? 1 : 3, planes_, T, F, out);
}

int VexelonComponent::PartialLevelRequest(int L, const BlockRequestEx& block, Octets& out, bool storedPartitions) {
  const int internal = L == -1 ? Levels() : L;
  LevelEntry& entry = Entry(internal);
  Rect rect;
  int p = 0;
  if (!PartitionRect(internal, block.RowPartitionNumber, block.ColPartitionNumber, rect, p)) return -1;
  const int16_t F = block.FromQuant;
  const int16_t T = block.ToQuant;
  if (entry.sizes.size() > 1) {
    if (static_cast<size_t>(p) >= entry.sizes.size()) return -1;
    uint32_t size = 0;
    const uint8_t* level = ReadStoredLevel(internal, size);
    const uint64_t start = entry.ends[p] - entry.sizes[p];
    // The stored partition, copied under the lock; decoded (when asked for
    // at another step) from that copy, outside it.
    {
      Held guard(*this);
      out.Assign(level + start, entry.sizes[p]);
      guard.Commit();
    }
    if (storedPartitions || (F <= 1 && T <= 1)) return 0;
    const std::vector<int32_t> decoded = DecodePartition(internal, out.Data(), out.Length(), rect);
    CompressBuffer(decoded.data(), rect.height, rect.width, entry.subbands, planes_, T, F, out);
    return 0;
  }
  if (!entry.decoded) {
    entry.cached = DecodeStoredLevel(internal);
    entry.decoded = true;
  }
  std::vector<int32_t> region;
  XtractRegion(entry.cached.data(), entry.cols, entry.subbands, planes_, entry.rows, rect, region);
  CompressBuffer(region.data(), rect.height, rect.width, entry.subbands, planes_, T, F, out);
  return 0;
}

int VexelonComponent::ProcessRequest(const CoefficientRequestEx& request, CoefficientResponseEx& response,
                                     size_t index) {
  return Answered([&] {
    if (!RequestIsValid(request, index) || index >= response.Responses.size()) return -1;
    const BlockRequestEx& block = request.Requests[index];
    const int L = block.CoeffLevel == -1 ? -1 : block.CoeffLevel - 1;
    if (block.FullLevel) {
      FullLevelRequest(L, block, response.Responses[index]);
      return 0;
    }
    ACE_Guard<ACE_Thread_Mutex> lock(mutex_);
    return PartialLevelRequest(L, block, response.Responses[index], false);
  });
}

int VexelonComponent::ProcessEntireRequest(const CoefficientRequestEx& request, CoefficientResponseEx& response) {
  // The level tables are shared with ProcessRequest. The component mutex
  // comes before the study file's lock, as on every other path.
  ACE_Guard<ACE_Thread_Mutex> lock(mutex_);
  Held guard(*this);
  for (size_t i = 0; i < request.Requests.size(); ++i) {
    if (!RequestIsValid(request, i) || i >= response.Responses.size()) return -1;
    const BlockRequestEx& block = request.Requests[i];
    const int L = block.CoeffLevel == -1 ? -1 : block.CoeffLevel - 1;
    if (block.FullLevel) {
      FullLevelRequest(L, block, response.Responses[i]);
      continue;
    }
    if (PartialLevelRequest(L, block, response.Responses[i], true) != 0) return -1;
  }
  guard.Commit();
  return 0;
}

int VexelonComponent::ProcessLossyComponentRequest(const CoefficientRequestEx& request,
                                                   CoefficientResponseEx& response, size_t index) {
  return Answered([&] {
    if (!LossyComponentRequestIsValid(request, index) || index >= response.Responses.size()) return -1;
    const BlockRequestEx& block = request.Requests[index];
    if (block.FullLevel) {
      if (block.CoeffLevel == -1 || block.CoeffLevel == 0) return -1;
      CopyStoredLevel(InternalLevel(block.CoeffLevel - 1), response.Responses[index]);
      return 0;
    }
    const int L = block.CoeffLevel == -1 ? -1 : block.CoeffLevel - 1;
    // The LL band of a lossy component comes whole with InitImage.
    if (L == -1) return -1;
    const int16_t s = QuantStep(L);
    if (block.ToQuant != s) return -1;
    ACE_Guard<ACE_Thread_Mutex> lock(mutex_);
    std::unique_ptr<LevelEntry>& slot = levelTable_[static_cast<size_t>(L)];
    if (!slot) {
      // A lossy level is one quantised block: [P x u32 byte counts][streams].
      std::unique_ptr<LevelEntry> entry(new LevelEntry);
      entry->rows = CoeffRows(L);
      entry->cols = CoeffCols(L);
      entry->subbands = 3;
      Held guard(*this);
      entry->cached = FromMapped([&] {
        uint32_t size = 0;
        const uint8_t* data = ReadStoredLevel(L, size);
        const uint64_t head = 4 * static_cast<uint64_t>(planes_);
        if (size < head) throw CorruptDataStream("VexelonComponent: lossy level too short");
        std::vector<int32_t> decoded(static_cast<size_t>(entry->rows) * entry->cols * 3 * planes_);
        uint64_t at = head;
        for (int p = 0; p < planes_; ++p) {
          const uint32_t count = Load32(data + 4 * p);
          if (at + count > size) throw CorruptDataStream("VexelonComponent: lossy plane outside its level");
          int32_t* base = decoded.data() + static_cast<ptrdiff_t>(p) * entry->rows * entry->cols * 3;
          DecodeQuantisedDetailPlane(base, base + entry->cols, base + 2 * entry->cols, entry->rows, entry->cols,
                                     3 * entry->cols, data + at, count, s);
          at += count;
        }
        return decoded;
      });
      guard.Commit();
      entry->decoded = true;
      slot = std::move(entry);
    }
    Rect rect;
    int p = 0;
    if (!slot->decoded || !PartitionRect(L, block.RowPartitionNumber, block.ColPartitionNumber, rect, p)) return -1;
    std::vector<int32_t> region;
    XtractRegion(slot->cached.data(), slot->cols, 3, planes_, slot->rows, rect, region);
    CompressBuffer(region.data(), rect.height, rect.width, 3, planes_, block.ToQuant, block.FromQuant,
                   response.Responses[index]);
    return 0;
  });
}

// --- re-encoding ---

namespace {

// Codes one plane (kinds 2 to 5) into [out, out + room); returns its bytes.
uint32_t CodePlane(const int32_t* plane, int R, int C, int S, int T, int F, uint8_t* out, uint32_t room) {
  const size_t n = static_cast<size_t>(R) * C;
  auto need = [&](uint32_t bytes) {
    if (room < bytes) throw OutputBitStreamOverflow("VexelonComponent::CompressBuffer: overflow");
  };
  if (S == 1) {
    if (F == 0) {  // quantised LL: serpentine residuals of the indexes
      std::vector<int32_t> k(n);
      for (size_t i = 0; i < n; ++i) k[i] = Quantise(plane[i], T);
      const int32_t first = SerpentineDifference(k.data(), R, C, C);
      int32_t lo = 0, hi = 0;
      for (int32_t v : k) lo = std::min(lo, v), hi = std::max(hi, v);
      need(16);
      Store32(out, static_cast<uint32_t>(static_cast<int32_t>(int64_t(T) * first)));
      Store32(out + 4, static_cast<uint32_t>(lo));
      Store32(out + 8, static_cast<uint32_t>(hi));
      const uint32_t bytes = BandCode(lo, hi, n, [&](size_t i) { return k[i]; }, out + 16, room - 16);
      Store32(out + 12, bytes);
      return 16 + bytes;
    }
    std::vector<int32_t> r(n);
    int32_t lo = n ? plane[0] : 0, hi = lo;
    for (size_t i = 0; i < n; ++i) {
      r[i] = Refine(plane[i], T, F);
      lo = std::min(lo, r[i]);
      hi = std::max(hi, r[i]);
    }
    need(12);
    Store32(out, static_cast<uint32_t>(lo));
    Store32(out + 4, static_cast<uint32_t>(hi));
    const uint32_t bytes = BandCode(lo, hi, n, [&](size_t i) { return r[i]; }, out + 12, room - 12);
    Store32(out + 8, bytes);
    return 12 + bytes;
  }
  need(36);
  // The three bands are streams of their own, each with its own model: a
  // large plane codes them side by side on the decode pool, each into a
  // buffer of its own, then lays them one after another. They overflow
  // together exactly where coding them in turn would: when the head and the
  // three codes pass the room.
  struct Coded {
    int32_t lo = 0, hi = 0;
    uint32_t bytes = 0;
    std::unique_ptr<uint8_t[]> scratch;
  };
  Coded coded[3];
  auto code = [&](int s, uint8_t* into, uint32_t space) {
    std::vector<int32_t> band(n);
    int32_t lo = plane[static_cast<ptrdiff_t>(s) * C], hi = lo;
    for (int row = 0; row < R; ++row)
      for (int c = 0; c < C; ++c) {
        const int32_t v = plane[static_cast<ptrdiff_t>(row) * 3 * C + s * C + c];
        const int32_t x = F == 0 ? Quantise(v, T) : Refine(v, T, F);
        band[static_cast<size_t>(row) * C + c] = x;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
      }
    coded[s].lo = lo;
    coded[s].hi = hi;
    coded[s].bytes = BandCode(lo, hi, n, [&](size_t i) { return band[i]; }, into, space);
  };
  uint32_t at = 36;
  bool sideBySide = n >= 64 * 64 * 4;
  if (sideBySide) {
    // A band's code takes at most a few bytes a value; one that does not
    // fit its buffer is coded again in turn, into the room itself.
    const uint32_t space = static_cast<uint32_t>(std::min<uint64_t>(room - 36, uint64_t(n) * 6 + 64));
    try {
      DecodeTaskThreadpool::Instance()->Run(3, [&](int first, int last) {
        for (int s = first; s < last; ++s) {
          coded[s].scratch.reset(new uint8_t[space]);
          code(s, coded[s].scratch.get(), space);
        }
      });
    } catch (const OutputBitStreamOverflow&) {
      sideBySide = false;
    }
  }
  for (int s = 0; s < 3; ++s) {
    if (sideBySide) {
      if (uint64_t(at) + coded[s].bytes > room)
        throw OutputBitStreamOverflow("VexelonComponent::CompressBuffer: overflow");
      std::memcpy(out + at, coded[s].scratch.get(), coded[s].bytes);
    } else {
      code(s, out + at, room - at);
    }
    Store32(out + 12 + 8 * s, static_cast<uint32_t>(coded[s].lo));
    Store32(out + 16 + 8 * s, static_cast<uint32_t>(coded[s].hi));
    Store32(out + 4 * s, coded[s].bytes);
    at += coded[s].bytes;
  }
  return at;
}

}  // namespace

void VexelonComponent::CompressBuffer(const int32_t* block, int R, int C, int S, int P, int16_t T, int16_t F,
                                      Octets& response) {
  int64_t estimate = int64_t(R) * C * S * P * 4;
  if (T > 5)
    estimate /= 2;
  else if (T <= 1)
    estimate = estimate * 5 / 4;
  const ptrdiff_t planeValues = static_cast<ptrdiff_t>(R) * C * S;
  auto code = [&](std::vector<uint8_t>& buffer) -> uint32_t {
    const uint32_t head = 4 * static_cast<uint32_t>(P);
    const uint32_t room = static_cast<uint32_t>(buffer.size());
    if (room < head) throw OutputBitStreamOverflow("VexelonComponent::CompressBuffer: overflow");
    uint8_t* out = buffer.data();
    if (F == 0 && T <= 1) {
      PlaneByteCounts counts =
          S == 1 ? EncodeLowPassPlanes(block, R, C, C, P, planeValues, out + head, room - head)
                 : EncodeDetailPlanes(block, block + C, block + 2 * C, R, C, 3 * C, P, planeValues, out + head,
                                      room - head);
      uint32_t total = head;
      for (int p = 0; p < P; ++p) {
        Store32(out + 4 * p, counts.get()[p]);
        total += counts.get()[p];
      }
      return total;
    }
    uint32_t at = head;
    for (int p = 0; p < P; ++p) {
      const uint32_t bytes = CodePlane(block + p * planeValues, R, C, S, T, F, out + at, room - at);
      Store32(out + 4 * p, bytes);
      at += bytes;
    }
    return at;
  };
  const uint64_t limit = 0xFFFFFFF0u;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(limit, std::max<int64_t>(estimate, 65536))));
  uint32_t length = 0;
  try {
    length = code(buffer);
  } catch (const OutputBitStreamOverflow& e) {
    CALPENO_LOG_ID(2100, LM_WARNING,
                   "VexelonComponent::CompressBuffer: Buffer was too small for encoding - resizing. "
                   "OutputBitStreamOverflow Exception: %s.\n",
                   e.what());
    buffer.assign(static_cast<size_t>(std::min<uint64_t>(limit, std::max<int64_t>(2 * estimate, 2 * 65536))), 0);
    length = code(buffer);
  }
  response.Assign(buffer.data(), length);
}

void VexelonComponent::DecodeQuantisedDetailPlane(int32_t* LH, int32_t* HL, int32_t* HH, int rows, int cols,
                                                  ptrdiff_t stride, const uint8_t* data, uint32_t length,
                                                  int step) {
  if (length < 36) throw CorruptDataStream("VexelonComponent: quantised plane too short");
  uint64_t at = 36;
  int32_t* bands[3] = {LH, HL, HH};
  for (int s = 0; s < 3; ++s) {
    const uint32_t bytes = Load32(data + 4 * s);
    const int32_t lo = static_cast<int32_t>(Load32(data + 12 + 8 * s));
    const int32_t hi = static_cast<int32_t>(Load32(data + 16 + 8 * s));
    if (at + bytes > length) throw CorruptDataStream("VexelonComponent: quantised band outside its plane");
    int32_t* band = bands[s];
    BandDecode(lo, hi, static_cast<size_t>(rows) * cols, data + at, bytes, step, [&](size_t i, int64_t v) {
      band[static_cast<ptrdiff_t>(i / cols) * stride + static_cast<ptrdiff_t>(i % cols)] = static_cast<int32_t>(v);
    });
    at += bytes;
  }
}

void VexelonComponent::DecodeLowPassPlane(int32_t* LL, int rows, int cols, ptrdiff_t stride, const uint8_t* data,
                                          uint32_t length, int16_t toQuant, int16_t fromQuant) {
  const bool refinement = fromQuant != 0;
  const uint32_t head = refinement ? 12 : 16;
  if (length < head || (!refinement && toQuant < 2))
    throw CorruptDataStream("VexelonComponent: not a quantised low-pass stream");
  const int32_t first = refinement ? 0 : static_cast<int32_t>(Load32(data));
  const uint32_t at = refinement ? 0 : 4;
  const int32_t lo = static_cast<int32_t>(Load32(data + at));
  const int32_t hi = static_cast<int32_t>(Load32(data + at + 4));
  const uint32_t bytes = Load32(data + at + 8);
  if (bytes > length - head) throw CorruptDataStream("VexelonComponent: low-pass code outside its stream");
  BandDecode(lo, hi, static_cast<size_t>(rows) * cols, data + head, bytes, 1, [&](size_t i, int64_t v) {
    LL[static_cast<ptrdiff_t>(i / cols) * stride + static_cast<ptrdiff_t>(i % cols)] = static_cast<int32_t>(v);
  });
  if (refinement) return;
  SerpentineIntegrate(LL, rows, cols, stride, first / toQuant);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) LL[r * stride + c] *= toQuant;
}

// --- image initialisation and transfers ---

int VexelonComponent::ProcessInitImage(int16_t q, InitImageResponseEx& response) {
  return Answered([&] {
    uint32_t size = 0;
    const uint8_t* ll = ReadStoredLevel(Levels(), size);
    response.Version = header_.m_version;
    response.Rows = static_cast<int16_t>(Rows());
    response.Cols = static_cast<int16_t>(Cols());
    if (Format() == 5 || Format() == 6) {
      response.Format = static_cast<uint32_t>(Format());
      response.QuantLevel = response.QuantValue = response.XformLevels = response.CoeffBitDepth = 0;
      Held guard(*this);
      response.Data.Assign(ll, size);
      guard.Commit();
      return 0;
    }
    response.Format = static_cast<uint32_t>(effectiveFormat_);
    response.QuantLevel = q;
    response.QuantValue = 1;
    response.XformLevels = static_cast<int16_t>(Levels() + 256 * ComponentCompandLevels());
    response.CoeffBitDepth = header_.m_version < 0x20001u ? 0 : static_cast<int16_t>(header_.m_coeffBitDepth);
    if (header_.m_version >= 0x20001u) {
      response.LevelChecksums.resize(static_cast<size_t>(Levels()) + 1);
      for (int i = 0; i <= Levels(); ++i) response.LevelChecksums[i] = GetLevelChecksum(i);
    }
    if (q == 0) {
      Held guard(*this);
      response.Data.Assign(ll, size);
      guard.Commit();
      return 0;
    }
    const int R = CoeffRows(-1);
    const int C = CoeffCols(-1);
    const std::vector<int32_t> decoded = DecodeStoredLevel(Levels());
    const int t = CoefficientBitDepth(decoded.data(), R, C, C);
    const int16_t s = VexelonComputeQuantValue(static_cast<short>(t), static_cast<short>(Levels()),
                                               static_cast<short>(std::min(Rows(), Cols())), -1, q);
    response.QuantValue = static_cast<int16_t>((t << 11) | (s & 0x7FF));
    CompressBuffer(decoded.data(), R, C, 1, planes_, s, 0, response.Data);
    return 0;
  });
}

int VexelonComponent::ProcessLossyComponentInitImage(int16_t q, InitImageResponseEx& response) {
  return Answered([&] {
    if (static_cast<uint16_t>(q) != (header_.m_quantization & 0xFFFF)) return -1;
    const int b = static_cast<int>(header_.m_quantization >> 16);
    response.Version = header_.m_version;
    response.Format = static_cast<uint32_t>(effectiveFormat_);
    response.Rows = static_cast<int16_t>(Rows());
    response.Cols = static_cast<int16_t>(Cols());
    response.QuantLevel = q;
    response.QuantValue = static_cast<int16_t>(
        VexelonComputeQuantValue(static_cast<short>(b), static_cast<short>(Levels()),
                                 static_cast<short>(std::min(Rows(), Cols())), -1, q) |
        (b << 11));
    response.XformLevels = static_cast<int16_t>(Levels() + 256 * ComponentCompandLevels());
    response.CoeffBitDepth = header_.m_version < 0x20001u ? 0 : static_cast<int16_t>(header_.m_coeffBitDepth);
    response.LevelChecksums.assign(static_cast<size_t>(Levels()) + 1, 0u);
    uint32_t size = 0;
    const uint8_t* ll = ReadStoredLevel(Levels(), size);
    Held guard(*this);
    response.Data.Assign(ll, size);
    guard.Commit();
    return 0;
  });
}

int VexelonComponent::ProcessTransferComponent(int16_t q, Octets& out) {
  return Answered([&] {
    if (q == 0) {
      Held guard(*this);
      out.Assign(component_->MappedRegion(), static_cast<uint32_t>(usedSize_));
      guard.Commit();
      return 0;
    }
    const uint64_t room64 = uint64_t(std::max(Rows(), 1)) * std::max(Cols(), 1) * planes_ * 2;
    std::vector<uint8_t> buffer(static_cast<size_t>(std::max<uint64_t>(room64, VqkImageHeader::HEADER_SIZE)), 0);
    VqkImageHeader header = header_;
    header.m_version = VqkImageHeader::VERSION_4_0;
    auto room = [&](uint64_t at) -> uint32_t {
      if (at > buffer.size()) throw OutputBitStreamOverflow("VexelonComponent::ProcessTransferComponent: overflow");
      return static_cast<uint32_t>(buffer.size() - at);
    };
    uint64_t at = VqkImageHeader::HEADER_SIZE;
    {
      const int R = CoeffRows(-1);
      const int C = CoeffCols(-1);
      const std::vector<int32_t> ll = DecodeStoredLevel(Levels());
      const int t = CoefficientBitDepth(ll.data(), R, C, C);
      PlaneByteCounts counts = EncodeLowPassPlanes(ll.data(), R, C, C, planes_, static_cast<ptrdiff_t>(R) * C,
                                                   buffer.data() + at, room(at));
      for (int p = 0; p < planes_; ++p) at += counts.get()[p];
      header.m_levelOffsets[Levels()] = static_cast<uint32_t>(at);
      header.m_quantization = static_cast<uint32_t>(static_cast<int32_t>(q)) | (static_cast<uint32_t>(t) << 16);
    }
    for (int k = Levels() - 1; k >= 0; --k) {
      const int R = CoeffRows(k);
      const int C = CoeffCols(k);
      const std::vector<int32_t> level = DecodeStoredLevel(k);
      const int32_t* b = level.data();
      PlaneByteCounts counts = EncodeDetailPlanes(b, b + C, b + 2 * C, R, C, 3 * C, planes_,
                                                  static_cast<ptrdiff_t>(R) * C * 3, buffer.data() + at, room(at));
      for (int p = 0; p < planes_; ++p) at += counts.get()[p];
      header.m_levelOffsets[k] = static_cast<uint32_t>(at);
    }
    // The tagged fields follow as stored; the buffer grows for them.
    Held guard(*this);
    const uint64_t tagged = static_cast<uint64_t>(usedSize_) - header_.m_levelOffsets[0];
    if (at + tagged > buffer.size()) buffer.resize(static_cast<size_t>(at + tagged), 0);
    std::memcpy(buffer.data() + at, component_->MappedRegion() + header_.m_levelOffsets[0], tagged);
    guard.Commit();
    const uint64_t end = at + tagged;
    if (end > 0xFFFFFFFFu) throw OutputBitStreamOverflow("VexelonComponent::ProcessTransferComponent: overflow");
    // The receiver checks the header: its sums describe the bytes sent.
    header.m_sampledSum = VqkImageHeader::SampledSum(buffer.data(), header.m_levelOffsets[0]);
    header.WriteTo(buffer.data());
    header.UpdateHeaderCRC();
    header.WriteTo(buffer.data());
    out.Assign(buffer.data(), static_cast<uint32_t>(end));
    return 0;
  });
}

int VexelonComponent::ProcessTransferComponentPartial(int16_t q, Octets& out, uint64_t offset, uint64_t length) {
  return Answered([&] {
    if (q != 0) return 0;
    const uint64_t used = static_cast<uint64_t>(usedSize_);
    if (offset >= used) {
      out.Assign(reinterpret_cast<const uint8_t*>(""), 0);
      return 0;
    }
    const uint64_t n = std::min(length, used - offset);
    Held guard(*this);
    out.Assign(component_->MappedRegion() + offset, static_cast<uint32_t>(n));
    guard.Commit();
    return 0;
  });
}

int VexelonComponent::RetrieveMLUTInversionInfo(Octets& out) {
  return Answered([&] {
    if (header_.m_version <= 0x1FFFFu) return 0;
    Held guard(*this);
    const uint8_t* data = component_->MappedRegion();
    uint64_t at = header_.m_levelOffsets[0];
    const uint64_t end = static_cast<uint64_t>(usedSize_);
    while (at + 2 <= end) {
      const uint16_t tag = Load16(data + at);
      if (tag == VqkImageHeader::TAG_END || at + 6 > end) break;
      const uint64_t length = Load32(data + at + 2);
      if (at + 6 + length > end) {
        CALPENO_LOG_ID(2096, LM_WARNING, "VexelonComponent::RetrieveMLUTInversionInfo: truncated tagged field %d\n",
                       int(tag));
        break;
      }
      if (tag == VqkImageHeader::TAG_MODALITY_LUT) {
        out.Assign(data + at + 6, static_cast<uint32_t>(length));
        break;
      }
      at += 6 + length;
    }
    guard.Commit();
    return 0;
  });
}

int VexelonComponent::EstimatePart10FileFrameSize() const {
  const int64_t pixels = int64_t(Rows()) * Cols();
  int64_t bytes = 0;
  switch (Format()) {
    case 0:
      bytes = pixels * 2;
      break;
    case 1:
    case 2:
    case 3:
    case 4:
      bytes = pixels * 3;
      break;
    case 5:
    case 6:
    case 7:
    case 8:
      bytes = usedSize_;
      break;
    default:
      bytes = 0;
  }
  return static_cast<int>(std::min<int64_t>(bytes, 0x7FFFFFFF));
}
