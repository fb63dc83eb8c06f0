#include "vexelon/Transform/CodecMgr/DynamicEncodeMgr.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

#include "platform/HugePages.h"
#include "platform/Log.h"
#include "vexelon/StudyDoc/XmlStudy.h"
#include "vexelon/Transform/AdaptiveArithmeticCoder.h"
#include "vexelon/Transform/BitStream.h"
#include "vexelon/Transform/CoefficientCoders.h"
#include "vexelon/Transform/CodecMgr/DecodeTaskThreadpool.h"
#include "vexelon/Transform/CodecMgr/Internals/FirstFailure.h"
#include "vexelon/Transform/VexelonDICOMPalette.h"
#include "vexelon/Transform/WaveletXforms/Internals/ScratchAllocation.h"

namespace {

// bitsFor over 64 bits: 1 below 2, otherwise the number of binary digits.
int BitsFor64(uint64_t v) {
  int n = 1;
  while (n < 64 && (v >> n) != 0) ++n;
  return n;
}

uint64_t Magnitude(int32_t v) { return v < 0 ? uint64_t(0) - static_cast<int64_t>(v) : static_cast<uint64_t>(v); }

// The canonical buffer of the last encoder manager to end, kept for the
// next one to start: images are mostly read one after another at one size,
// and a buffer whose pages are mapped already is filled at memory speed,
// where a new one is first mapped and cleared page by page by the system.
// One buffer of at most kLargestKept bytes is kept (a larger one is freed at
// once, as is the one it replaces); a manager takes it when it is large
// enough and at most twice what it needs, so a small image never holds a
// large buffer. What the buffer held before does not matter: every cell is
// written before it is read (the reader fills the image, the transform
// clears what lies outside it).
class KeptCanonicalBuffer {
 public:
  static uint8_t* Take(uint32_t required, uint32_t& capacity) {
    Kept& kept = Instance();
    std::lock_guard<std::mutex> guard(kept.lock);
    if (!kept.buffer || kept.capacity < required || kept.capacity / 2 > required) return nullptr;
    capacity = kept.capacity;
    kept.capacity = 0;
    return kept.buffer.release();
  }

  static void Keep(uint8_t* buffer, uint32_t capacity) {
    std::unique_ptr<uint8_t[]> given(buffer);
    if (!buffer || capacity > kLargestKept) return;
    Kept& kept = Instance();
    std::lock_guard<std::mutex> guard(kept.lock);
    kept.buffer.swap(given);  // the one kept before is freed on return
    kept.capacity = capacity;
  }

 private:
  static constexpr uint32_t kLargestKept = 96u << 20;
  struct Kept {
    std::mutex lock;
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t capacity = 0;
  };
  // Made once and never destroyed: a manager may still end while the
  // process does.
  static Kept& Instance() {
    static Kept* const kept = new Kept();
    return *kept;
  }
};

// Sequential writer over the coded buffer; running out of room is the same
// failure as a coder running out of it.
class RecordWriter {
 public:
  RecordWriter(uint8_t* start, uint8_t* end) : start_(start), cursor_(start), end_(end) {}

  uint8_t* Reserve(uint32_t n) {
    if (static_cast<size_t>(end_ - cursor_) < n) throw OutputBitStreamOverflow("Version 3.0 overflow");
    uint8_t* at = cursor_;
    cursor_ += n;
    return at;
  }
  void U32(uint32_t v) { StoreLE32(Reserve(4), v); }
  void U8(uint8_t v) { *Reserve(1) = v; }
  uint8_t* Cursor() const { return cursor_; }
  uint32_t Left() const { return static_cast<uint32_t>(end_ - cursor_); }
  uint32_t Offset() const { return static_cast<uint32_t>(cursor_ - start_); }
  void Skip(uint32_t n) { Reserve(n); }

 private:
  uint8_t* start_;
  uint8_t* cursor_;
  uint8_t* end_;
};

// Writes the P plane byte counts into their slots and returns their sum.
uint32_t StoreCounts(uint8_t* slots, const PlaneByteCounts& counts, int planes) {
  uint32_t sum = 0;
  for (int p = 0; p < planes; ++p) {
    StoreLE32(slots + 4 * p, counts.get()[p]);
    sum += counts.get()[p];
  }
  return sum;
}

[[noreturn]] __attribute__((format(printf, 1, 2))) void AllocationFailure(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ScratchAllocation::ThrowAllocationFailure(text, __FILE__, __LINE__);
}

// Growing memory of one coding thread: partitions are coded one after the
// other at its end. It starts on a slice of memory held by its owner and
// moves to memory of its own when it outgrows it. Left uncleared: every byte
// used is written first.
class CodeArena {
 public:
  void Start(uint8_t* memory, size_t capacity) {
    m_base = memory;
    m_capacity = capacity;
  }
  uint8_t* End() { return m_base + m_used; }
  uint32_t Left() const { return static_cast<uint32_t>(std::min<size_t>(m_capacity - m_used, 0xFFFFFFFFu)); }
  void Use(size_t n) { m_used += n; }
  size_t Used() const { return m_used; }
  const uint8_t* At(size_t offset) const { return m_base + offset; }
  // At least n bytes free at the end; what is used is kept.
  void Reserve(size_t n) {
    if (m_capacity - m_used >= n) return;
    const size_t capacity = std::max(m_capacity * 2, m_used + n);
    std::unique_ptr<uint8_t[]> memory(new uint8_t[capacity]);
    if (m_used) std::memcpy(memory.get(), m_base, m_used);
    m_own = std::move(memory);
    m_base = m_own.get();
    m_capacity = capacity;
  }

 private:
  uint8_t* m_base = nullptr;
  std::unique_ptr<uint8_t[]> m_own;
  size_t m_capacity = 0;
  size_t m_used = 0;
};

// One detail partition to code: its level, index and the level's count.
struct PartitionWork {
  int level;
  int index;
  int partitions;
  size_t estimate;  // bytes its planes probably take
};

typedef std::function<PlaneByteCounts(const PartitionWork&, uint8_t* out, uint32_t room)> PartitionEncoder;

// Detail partitions coded on the pool, ahead of the record that holds them.
struct CodedPartitions {
  std::unique_ptr<uint8_t[]> memory;  // the arenas' first slices
  std::vector<CodeArena> arenas;
  std::vector<PlaneByteCounts> counts;  // per partition, in record order
  std::vector<const uint8_t*> bytes;

  // Codes every partition of `work` on the caller and the pool's threads,
  // each into the arena of the thread that takes it, the largest (the last)
  // first. After a failure no later work is taken, and the failure of the
  // first partition in record order is thrown, as coding them in order
  // would throw it.
  void Code(const std::vector<PartitionWork>& work, int planes, size_t arenaSize, const PartitionEncoder& encode) {
    const int count = static_cast<int>(work.size());
    counts.resize(work.size());
    bytes.assign(work.size(), nullptr);
    std::vector<size_t> arenaOf(work.size()), offsetOf(work.size());
    DecodeTaskThreadpool* pool = DecodeTaskThreadpool::Instance();
    const int workers = std::min(pool->ThreadCount() + 1, std::max(count, 1));
    arenas.resize(static_cast<size_t>(workers));
    // One allocation for every arena's start, in huge pages where granted.
    const size_t total = arenaSize * static_cast<size_t>(workers);
    memory.reset(new uint8_t[std::max<size_t>(total, 1)]);
    Platform::AdviseHugePages(memory.get(), total);
    for (int w = 0; w < workers; ++w) arenas[static_cast<size_t>(w)].Start(memory.get() + arenaSize * w, arenaSize);
    std::atomic<int> taken(0);
    CodecMgrInternals::FirstFailure failure(count);
    pool->Run(workers, [&](int worker, int) {
      CodeArena& arena = arenas[static_cast<size_t>(worker)];
      // Each thread maps its own slice at once, in place of a fault a page.
      Platform::PrefaultPages(arena.End(), arena.Left());
      for (;;) {
        const int k = taken.fetch_add(1, std::memory_order_relaxed);
        if (k >= count) return;
        const int i = count - 1 - k;
        if (failure.After(i)) continue;
        const PartitionWork& w = work[static_cast<size_t>(i)];
        try {
          // A partition that may not fit what is left is tried all the same
          // when at least half its estimate is; one that overflows moves the
          // arena to more memory and is coded again.
          if (arena.Left() < w.estimate / 2) arena.Reserve(w.estimate);
          for (;;) {
            try {
              PlaneByteCounts coded = encode(w, arena.End(), arena.Left());
              size_t used = 0;
              for (int p = 0; p < planes; ++p) used += coded.get()[p];
              counts[static_cast<size_t>(i)] = coded;
              arenaOf[static_cast<size_t>(i)] = static_cast<size_t>(worker);
              offsetOf[static_cast<size_t>(i)] = arena.Used();
              arena.Use(used);
              break;
            } catch (const OutputBitStreamOverflow&) {
              arena.Reserve(static_cast<size_t>(arena.Left()) + w.estimate);
            }
          }
        } catch (...) {
          failure.Record(i);
        }
      }
    });
    failure.Rethrow();
    for (size_t i = 0; i < work.size(); ++i) bytes[i] = arenas[arenaOf[i]].At(offsetOf[i]);
  }
};

}  // namespace

DynamicEncodeMgr::DynamicEncodeMgr()
    : m_wavelet(new Z5_3_Wavelet<int>()), m_transformed(false), m_canonicalCapacity(0) {}

DynamicEncodeMgr::DynamicEncodeMgr(int rows, int cols, int planes)
    : m_wavelet(new Z5_3_Wavelet<int>()), m_transformed(false), m_canonicalCapacity(0) {
  Init(rows, cols, planes);
}

DynamicEncodeMgr::DynamicEncodeMgr(DynamicEncodeMgr& other)
    : EncodeMgr(other),
      m_wavelet(std::move(other.m_wavelet)),
      m_levelSums(std::move(other.m_levelSums)),
      m_transformed(other.m_transformed),
      m_canonicalCapacity(other.m_canonicalCapacity),
      m_capacityOf(other.m_capacityOf),
      m_codedSizeEstimate(other.m_codedSizeEstimate),
      m_parallel(other.m_parallel),
      m_sampleMinimum(other.m_sampleMinimum),
      m_sampleMaximum(other.m_sampleMaximum) {
  other.m_levelSums.clear();
  other.m_transformed = false;
  other.m_canonicalCapacity = 0;
  other.m_capacityOf = nullptr;
}

DynamicEncodeMgr& DynamicEncodeMgr::operator=(DynamicEncodeMgr& other) {
  if (this != &other) {
    EncodeMgr::operator=(other);
    m_wavelet = std::move(other.m_wavelet);
    m_levelSums = std::move(other.m_levelSums);
    other.m_levelSums.clear();
    m_transformed = other.m_transformed;
    other.m_transformed = false;
    m_canonicalCapacity = other.m_canonicalCapacity;
    other.m_canonicalCapacity = 0;
    m_capacityOf = other.m_capacityOf;
    other.m_capacityOf = nullptr;
    m_parallel = other.m_parallel;
    m_sampleMinimum = other.m_sampleMinimum;
    m_sampleMaximum = other.m_sampleMaximum;
  }
  return *this;
}

DynamicEncodeMgr::~DynamicEncodeMgr() {
  // Only a buffer of this manager's own making, whose capacity it knows.
  if (m_canonicalData.get() && m_canonicalData.get() == m_capacityOf)
    KeptCanonicalBuffer::Keep(m_canonicalData.release(), m_canonicalCapacity);
}

bool DynamicEncodeMgr::Init(int rows, int cols, int planes) {
  if (rows <= 0 || cols <= 0 || (planes != 1 && planes != 3)) {
    char text[160];
    std::snprintf(text, sizeof text, "DynamicEncodeMgr::Init: cannot code an image of %d x %d with %d planes", rows,
                  cols, planes);
    throw std::invalid_argument(text);
  }
  // The header's offset table holds nine levels: larger images are refused
  // here rather than written with offsets that overlay other fields.
  CheckLevels(rows, cols);

  ResetHeader();
  ClearState();
  ClearInversionCopy();
  m_xformMinimum = m_xformMaximum = 0;
  m_sampleMinimum = m_sampleMaximum = 0;
  m_transformed = false;
  m_levelSums.clear();

  m_rows = rows;
  m_cols = cols;
  m_planes = planes;
  m_levels = NumberOfXformLevels(rows, cols);
  if (!ComputeBufferGeometry()) {
    char text[160];
    std::snprintf(text, sizeof text, "DynamicEncodeMgr::Init: a %d x %d image with %d planes is too large to code",
                  rows, cols, planes);
    m_rows = m_cols = 0;
    throw std::length_error(text);
  }
  const uint32_t required = RequiredBufferSizeInBytes();
  // The capacity describes the buffer this manager made; one handed in
  // since (SetpCanonicalData) is of a size it does not know.
  if (m_canonicalCapacity < required || !m_canonicalData.get() || m_canonicalData.get() != m_capacityOf) {
    m_canonicalData.reset();
    m_canonicalCapacity = 0;
    m_capacityOf = nullptr;
    uint32_t capacity = 0;
    uint8_t* buffer = KeptCanonicalBuffer::Take(required, capacity);
    if (buffer == nullptr) {
      buffer = new (std::nothrow) uint8_t[required];
      if (!buffer) {
        const int bufRows = m_bufRows, bufCols = m_bufCols;
        m_rows = m_cols = 0;
        char text[256];
        std::snprintf(text, sizeof text,
                      "DynamicEncodeMgr::DynamicEncodeMgr: Failed to allocate memory for canonicalFormDataBuffer. "
                      "Length = %u, Rows = %d, Cols = %d, Planes = %d",
                      required, bufRows, bufCols, planes);
        ScratchAllocation::ThrowAllocationFailure(text, __FILE__, __LINE__);
      }
      capacity = required;
      // The caller fills every plane next: its pages are mapped now, at once.
      Platform::AdviseHugePages(buffer, required);
      Platform::PrefaultPages(buffer, required);
      CALPENO_LOG(LM_DEBUG, "DynamicEncodeMgr Allocated canonicalFormDataBuffer Memory : %u DynamicEncodeMgr : %@\n",
                  required, static_cast<void*>(this));
    }
    m_canonicalData.reset(buffer);
    m_canonicalCapacity = capacity;
    m_capacityOf = buffer;
  }
  m_canonicalLength = required;
  m_header->m_rows = rows;
  m_header->m_cols = cols;
  m_header->m_levels = m_levels;
  return true;
}

uint32_t DynamicEncodeMgr::RequiredBufferSizeInBytes() {
  return static_cast<uint32_t>(std::min<uint64_t>(RequiredCanonicalLength(), MAX_CANONICAL_LENGTH));
}

void DynamicEncodeMgr::CheckImage(const char* operation) const {
  if (m_rows <= 0 || m_cols <= 0 || (m_planes != 1 && m_planes != 3) || !m_canonicalData.get() ||
      m_canonicalLength < RequiredCanonicalLength() || m_canonicalCapacity < RequiredCanonicalLength()) {
    throw std::logic_error(std::string(operation) +
                           ": no image to code (Init first; the planes of the format must fit the canonical buffer)");
  }
}

void DynamicEncodeMgr::ProcessFromCanonicalForm() {
  CheckImage("DynamicEncodeMgr::ProcessFromCanonicalForm");
  if (!m_transformed) {
    // Xform takes the samples' extrema from its first pass.
    int32_t xformMinimum = 0, xformMaximum = 0;
    Xform(xformMinimum, xformMaximum);
    const int32_t hi = std::max(m_sampleMaximum, xformMaximum);
    const int32_t lo = std::min(m_sampleMinimum, xformMinimum);
    const uint64_t M = Magnitude(hi) > Magnitude(lo) ? Magnitude(hi) : Magnitude(lo);
    m_header->m_coeffBitDepth = static_cast<uint32_t>(BitsFor64(2 * M) + 1);
  }
  Compress();
}

void DynamicEncodeMgr::Spread(int count, const MatrixWavelet::PassPiece& piece) const {
  if (count <= 0) return;
  if (count == 1 || !UsePool(kSpreadPixels)) {
    piece(0, count);
    return;
  }
  // The caller and the pool's threads take pieces one at a time as they
  // come free, so a thread the system leaves waiting holds up one piece at
  // most.
  DecodeTaskThreadpool* pool = DecodeTaskThreadpool::Instance();
  std::atomic<int> next(0);
  pool->Run(std::min(pool->ThreadCount() + 1, count), [&](int, int) {
    for (int k = next.fetch_add(1, std::memory_order_relaxed); k < count;
         k = next.fetch_add(1, std::memory_order_relaxed))
      piece(k, k + 1);
  });
}

bool DynamicEncodeMgr::UsePool(int64_t fewestPixels) const {
  return m_parallel && static_cast<int64_t>(m_rows) * m_cols >= fewestPixels &&
         DecodeTaskThreadpool::Instance()->ThreadCount() > 0;
}

void DynamicEncodeMgr::Xform(int32_t& minimum, int32_t& maximum) {
  if (m_transformed) {
    minimum = m_xformMinimum;
    maximum = m_xformMaximum;
    return;
  }
  CheckImage("DynamicEncodeMgr::Xform");
  if (!m_wavelet) m_wavelet.reset(new Z5_3_Wavelet<int>());
  if (m_levelSums.size() != static_cast<size_t>(m_levels) + 1) m_levelSums.assign(static_cast<size_t>(m_levels) + 1, 0);
  const MatrixWavelet::PassSpread spread = [this](int count, const MatrixWavelet::PassPiece& piece) {
    Spread(count, piece);
  };
  // Rows of the buffer handed out at a time by the passes over whole rows.
  const int chunkRows = 32;
  const int64_t planeRows = m_bufRows;
  const int planeChunks = static_cast<int>((planeRows + chunkRows - 1) / chunkRows);
  for (int p = 0; p < m_planes; ++p) {
    int32_t* plane = LL(0, p);
    // Everything outside the image starts as zeros.
    Spread(planeChunks, [&](int first, int last) {
      for (int64_t r = static_cast<int64_t>(first) * chunkRows; r < std::min<int64_t>(int64_t(last) * chunkRows, planeRows); ++r) {
        int32_t* row = plane + r * m_bufCols;
        if (r < m_rows)
          std::fill(row + m_cols, row + m_bufCols, 0);
        else
          std::fill(row, row + m_bufCols, 0);
      }
    });
    int32_t low = 0, high = 0;
    m_wavelet->SpreadMallatAnalyze(plane, m_rows, m_cols, m_bufRows, m_bufCols, m_levels,
                                   p == 0 ? m_levelSums.data() : nullptr, spread, &low, &high);
    m_sampleMinimum = p == 0 ? low : std::min(m_sampleMinimum, low);
    m_sampleMaximum = p == 0 ? high : std::max(m_sampleMaximum, high);
  }
  // The extrema of the whole buffer, margins included.
  const int64_t allRows = planeRows * m_planes;
  std::mutex lock;
  int32_t lo = 0, hi = 0;
  const int32_t* values = LL(0, 0);
  Spread(static_cast<int>((allRows + chunkRows - 1) / chunkRows), [&](int first, int last) {
    const int32_t* from = values + static_cast<int64_t>(first) * chunkRows * m_bufCols;
    const int32_t* to = values + std::min<int64_t>(int64_t(last) * chunkRows, allRows) * m_bufCols;
    int32_t a = 0, b = 0;
    for (const int32_t* v = from; v < to; ++v) {
      a = std::min(a, *v);
      b = std::max(b, *v);
    }
    std::lock_guard<std::mutex> guard(lock);
    lo = std::min(lo, a);
    hi = std::max(hi, b);
  });
  m_xformMinimum = minimum = lo;
  m_xformMaximum = maximum = hi;
  m_wavelet->releaseBuffer();
  m_transformed = true;
}

void DynamicEncodeMgr::Compress() {
  const uint64_t depth = m_header->m_coeffBitDepth != 0 ? m_header->m_coeffBitDepth : 18;
  uint64_t estimate = (static_cast<uint64_t>(m_rows) * m_cols * m_planes * depth / 8) * 5 / 4;
  estimate = std::max<uint64_t>(estimate, 65536);
  estimate = std::min<uint64_t>(estimate, 0xFFFFFFFFu);
  if (m_codedSizeEstimate != 0) estimate = m_codedSizeEstimate;
  uint32_t offEnd = 0;
  for (;;) {
    const uint32_t length = static_cast<uint32_t>(estimate);
    if (m_codedCapacity < length || !m_codedData.get()) {
      m_codedData.reset();
      m_codedCapacity = 0;
      uint8_t* buffer = new (std::nothrow) uint8_t[length];
      if (!buffer)
        AllocationFailure(
            "DynamicEncodeMgr::Compress: Failed to allocate memory for m_bdata. Length = %lld, Rows = %d, Cols = %d, "
            "Planes = %d",
            static_cast<long long>(length), m_rows, m_cols, m_planes);
      // Images code to about a third of the estimate: those pages are mapped
      // now, at once.
      Platform::AdviseHugePages(buffer, length);
      Platform::PrefaultPages(buffer, length / 5 * 2);
      m_codedData.reset(buffer);
      m_codedCapacity = length;
      CALPENO_LOG(LM_DEBUG, "DynamicEncodeMgr::Compress allocated m_bdata buffer size :%u DynamicEncodeMgr : %@\n",
                  length, static_cast<void*>(this));
    }
    m_codedBufferLength = length;
    try {
      offEnd = CompressInto(m_codedData.get(), length);
      break;
    } catch (const OutputBitStreamOverflow&) {
      // The estimate was too small for this image: code it again into a
      // larger buffer. The bytes do not depend on the buffer's size.
      if (estimate >= 0xFFFFFFFFu) throw;
      estimate = std::min<uint64_t>(estimate * 2, 0xFFFFFFFFu);
      CALPENO_LOG(LM_DEBUG, "DynamicEncodeMgr::Compress: coded image exceeds %u bytes, coding again into %Q\n", length,
                  static_cast<uint64_t>(estimate));
    }
  }
  uint8_t* coded = m_codedData.get();
  m_header->m_sampledSum = VqkImageHeader::SampledSum(coded, offEnd);
  m_codedLength = offEnd;
  m_codedBufferLength = offEnd;
  m_header->WriteTo(coded);
}

uint32_t DynamicEncodeMgr::CompressInto(uint8_t* out, uint32_t room) {
  const uint32_t version = VqkImageHeader::VERSION_4_0;
  const int P = m_planes;
  const ptrdiff_t planeDistance = static_cast<ptrdiff_t>(BufferPlaneOffset());
  RecordWriter writer(out, out + room);
  writer.Skip(VqkImageHeader::HEADER_SIZE);
  // The planes of a band of the canonical buffer.
  const auto planesOf = [&](const int32_t* band) {
    return PlaneSet<const int32_t>{band, static_cast<ptrdiff_t>(m_bufCols), planeDistance, P};
  };

  // LL record: plane counts, coder tag, the planes, checksum L.
  {
    uint8_t* slots = writer.Reserve(4 * P);
    writer.U8(CODER_VERSION3);
    const PlaneByteCounts counts =
        EncodeLowPassPlanes(planesOf(LL(m_levels, 0)), PixelsAtLevel(m_rows, m_levels),
                            PixelsAtLevel(m_cols, m_levels), writer.Cursor(), writer.Left());
    writer.Skip(StoreCounts(slots, counts, P));
    writer.U32(static_cast<uint32_t>(m_levelSums[m_levels]));
    m_header->m_levelOffsets[m_levels] = writer.Offset();
  }

  // Detail levels from the coarsest to the finest. Each subband is coded at
  // the next level's size (ceil(n / 2^s) each way). With the pool the
  // partitions are coded beforehand, all at once, and copied in here.
  // Partition `index` of the `partitions` of level `level`, into [to, to + left).
  const auto encodePartition = [&](int level, int index, int partitions, uint8_t* to, uint32_t left) {
    int firstRow = 0, rowCount = PixelsAtLevel(m_rows, level), firstCol = 0, colCount = PixelsAtLevel(m_cols, level);
    if (partitions > 1)
      GetPartitionBounds(version, m_rows, m_cols, level, index, firstRow, rowCount, firstCol, colCount);
    const ptrdiff_t offset = static_cast<ptrdiff_t>(firstRow) * m_bufCols + firstCol;
    return EncodeDetailPlanes(planesOf(LH(level, 0) + offset), planesOf(HL(level, 0) + offset),
                              planesOf(HH(level, 0) + offset), rowCount, colCount, to, left);
  };
  CodedPartitions coded;
  if (UsePool(kPoolPixels)) {
    std::vector<PartitionWork> work;
    const int side = GetPartitionDimension(version, std::max(m_rows, m_cols));
    const size_t depth = m_header->m_coeffBitDepth != 0 ? m_header->m_coeffBitDepth : 18;
    for (int s = m_levels; s >= 1; --s) {
      const int N = NumberOfPartitions(version, m_rows, m_cols, s);
      const size_t extent = static_cast<size_t>(std::min(side, PixelsAtLevel(std::max(m_rows, m_cols), s)));
      for (int j = 0; j < N; ++j) work.push_back(PartitionWork{s, j, N, extent * extent * 3 * P * depth / 8 + 256});
    }
    // Each thread's arena starts at half its share of the plain size.
    const size_t plain = static_cast<size_t>(m_rows) * m_cols * P * depth / 8;
    coded.Code(work, P, plain / (2 * (DecodeTaskThreadpool::Instance()->ThreadCount() + 1)),
               [&](const PartitionWork& w, uint8_t* to, uint32_t left) {
                 return encodePartition(w.level, w.index, w.partitions, to, left);
               });
  }
  size_t next = 0;
  for (int s = m_levels; s >= 1; --s) {
    const int N = NumberOfPartitions(version, m_rows, m_cols, s);
    writer.U32(static_cast<uint32_t>(N));
    uint8_t* lengths = writer.Reserve(4u * static_cast<uint32_t>(N));
    for (int j = 0; j < N; ++j) {
      const uint32_t start = writer.Offset();
      uint8_t* slots = writer.Reserve(4 * P);
      writer.U8(CODER_VERSION3);
      uint32_t sum = 0;
      if (coded.bytes.empty()) {
        const PlaneByteCounts counts = encodePartition(s, j, N, writer.Cursor(), writer.Left());
        sum = StoreCounts(slots, counts, P);
        writer.Skip(sum);
      } else {
        sum = StoreCounts(slots, coded.counts[next], P);
        std::memcpy(writer.Reserve(sum), coded.bytes[next], sum);
        ++next;
      }
      // A single partition's entry leaves out its coder tag; readers take
      // the level from the offsets.
      StoreLE32(lengths + 4 * j, N == 1 ? 4u * P + sum : writer.Offset() - start);
    }
    writer.U32(static_cast<uint32_t>(m_levelSums[s - 1]));
    m_header->m_levelOffsets[s - 1] = writer.Offset();
  }
  return m_header->m_levelOffsets[0];
}

void DynamicEncodeMgr::BuildCodedModalityLUTField(bool compress, ByteArray& field, uint32_t& fieldLength) {
  const int16_t* map = m_inversionMap.get();
  if (!map) throw std::logic_error("DynamicEncodeMgr::BuildCodedModalityLUTField: no modality-LUT inversion map held");
  const uint64_t mapBytes = 2 * static_cast<uint64_t>(m_rows) * static_cast<uint64_t>(m_cols);
  const uint64_t total = mapBytes + 128;
  if (total > 0xFFFFFFFFu) throw std::length_error("DynamicEncodeMgr::BuildCodedModalityLUTField: map too large");
  uint8_t* buffer = new (std::nothrow) uint8_t[total];
  if (!buffer)
    AllocationFailure(
        "DynamicEncodeMgr::BuildCodedModalityLUTField: Failed to allocate memory for modLUTCodedField. Length = %lld, "
        "Rows = %d, Cols = %d",
        static_cast<long long>(total), m_rows, m_cols);
  field.reset(buffer);

  // u32 field length, u8 coder, i16 minimum, i16 maximum, then the map.
  const uint32_t headerBytes = 9;
  uint8_t* data = buffer + headerBytes;
  uint32_t dataBytes = 0;
  uint8_t coder = LUT_CODER_RAW;
  if (compress && ModalityLUTMap::CanEncodeTiles(map, m_rows, m_cols)) {
    try {
      // Each tile is bounded by the true end of the field buffer.
      AdaptiveArithmeticCoder arithmetic;
      dataBytes = ModalityLUTMap::EncodeTiles(arithmetic, map, m_rows, m_cols, data,
                                              static_cast<uint32_t>(total - headerBytes));
      coder = LUT_CODER_ARITHMETIC;
    } catch (const OutputBitStreamOverflow&) {
      // Tiles that code larger than the buffer: the raw map always fits.
      coder = LUT_CODER_RAW;
    }
  }
  if (coder == LUT_CODER_RAW) {
    const uint64_t count = mapBytes / 2;
    for (uint64_t i = 0; i < count; ++i) StoreLE16(data + 2 * i, static_cast<uint16_t>(map[i]));
    dataBytes = static_cast<uint32_t>(mapBytes);
  }
  StoreLE32(buffer, dataBytes + 5);
  buffer[4] = coder;
  StoreLE16(buffer + 5, static_cast<uint16_t>(static_cast<int16_t>(m_dataMinimum)));
  StoreLE16(buffer + 7, static_cast<uint16_t>(static_cast<int16_t>(m_dataMaximum)));
  fieldLength = dataBytes + 5 + 4;
}

bool DynamicEncodeMgr::ValidateInversion(const uint8_t* data, uint32_t length, const StudyDoc::XmlStudy& study) {
  ACE_CString photometric;
  study.getSingletonTagAsString(photometric, "00280004");
  const uint8_t* copy = m_inversionCopy.get();
  if (!copy || !data) return false;
  // A rebuilt field must be exactly as long as the source: a shorter one
  // (even an empty one) is no proof of anything.
  if (m_inversionCopyLength != length) return false;
  while (photometric.length() > 0 && photometric[photometric.length() - 1] == ' ')
    photometric = photometric.substring(0, photometric.length() - 1);
  if (photometric == "PALETTE COLOR") {
    VexelonDICOMPalette palette;
    palette.DecodePalette(study);
    for (uint32_t i = 0; i < length; ++i) {
      if (data[i] != copy[i] && !palette.IndicesMapToSameVector(data[i], copy[i])) return false;
    }
    return true;
  }
  return std::memcmp(data, copy, length) == 0;
}
