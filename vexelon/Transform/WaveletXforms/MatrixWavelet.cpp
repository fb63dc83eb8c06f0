#include "vexelon/Transform/WaveletXforms/MatrixWavelet.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/mman.h>

#include <typeinfo>

#include "basekit/OS/Processors.h"
#include "platform/Log.h"
#include "vexelon/Transform/WaveletXforms/Internals/Lifting53.h"
#include "vexelon/Transform/WaveletXforms/Internals/Lifting53Wide.h"
#include "vexelon/Transform/WaveletXforms/Internals/RegionValidation.h"
#include "vexelon/Transform/WaveletXforms/Z10_2_Wavelet.h"
#include "vexelon/Transform/WaveletXforms/Z5_3_Wavelet.h"

bool MatrixWavelet::m_bInPlaceValidationComplete = false;
bool MatrixWavelet::m_bInPlaceValidationSuccessful = true;

namespace {

// ceil(n / 2^i) as the band table computes it.
inline int CeilShift(int n, int i) { return static_cast<int>(((int64_t(1) << i) - 1 + n) >> i); }

// Columns moved through the work block of a vertical pass at once.
const int kColumnGroup = 64;
// Bytes of a row that a group of the 5/3 in-place vertical pass spans.
const size_t kInPlaceGroupBytes = 256;

// Levels of fewer samples than this are synthesised on the calling thread
// even when a spread is given: handing their passes out costs more than
// it gains.
const long long kSpreadSynthesisSamples = 1LL << 19;

// The fewest samples of a level whose analysis passes are spread: below it
// waking other threads costs more than the pass.
const int64_t kSpreadAnalysisSamples = 1024 * 1024;

// Runs the pieces [0, count) of a pass through `spread`, or here in one
// piece without one.
void RunPieces(const MatrixWavelet::PassSpread* spread, int count, const MatrixWavelet::PassPiece& piece) {
  if (count <= 0) return;
  if (spread)
    (*spread)(count, piece);
  else
    piece(0, count);
}

template <typename S>
int Checksum(const S* data, int rows, int cols, int stride) {
  if (rows <= 0 || cols <= 0) return 0;
  uint32_t sum = 0;
  for (int r = 0; r < rows; ++r) {
    const S* row = data + static_cast<long>(r) * stride;
    for (int c = 0; c < cols; ++c) sum += static_cast<uint32_t>(static_cast<int32_t>(row[c]));
  }
  return static_cast<int32_t>(sum);
}

// The work memory of the syntheses that ended, kept for the next ones: its
// pages are then already in place, and the memory stays in a few regions
// instead of a copy being left behind in the allocator of every thread that
// ran a synthesis. Holds at most kKept regions (a decode runs two
// syntheses of different sizes, and decodes may run side by side), the
// largest given back.
class WorkRegionCache {
 public:
  static WorkRegionCache& Instance() {
    static WorkRegionCache* cache = new WorkRegionCache;  // never destroyed: in use until the end
    return *cache;
  }

  // A region of at least `bytes` bytes (its size in `capacity`), or null.
  uint8_t* Take(size_t bytes, size_t& capacity) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      Region* best = nullptr;
      for (Region& r : m_regions)
        if (r.memory && r.capacity >= bytes && (!best || r.capacity < best->capacity)) best = &r;
      if (best) {
        uint8_t* region = best->memory;
        capacity = best->capacity;
        *best = Region();
        return region;
      }
    }
    const size_t line = 64;
    const size_t huge = size_t(2) << 20;
    void* memory = nullptr;
    if (posix_memalign(&memory, bytes >= huge ? huge : line, bytes) != 0) return nullptr;
    if (bytes >= huge) (void)madvise(memory, bytes & ~(huge - 1), MADV_HUGEPAGE);
    capacity = bytes;
    return static_cast<uint8_t*>(memory);
  }

  void GiveBack(uint8_t* region, size_t capacity) {
    Region given{region, capacity};
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      Region* smallest = &m_regions[0];
      for (Region& r : m_regions)
        if (!r.memory || (smallest->memory && r.capacity < smallest->capacity)) smallest = &r;
      if (!smallest->memory || smallest->capacity < capacity) std::swap(given, *smallest);
    }
    std::free(given.memory);
  }

 private:
  struct Region {
    uint8_t* memory = nullptr;
    size_t capacity = 0;
  };
  static const int kKept = 4;
  std::mutex m_mutex;
  Region m_regions[kKept];
};

// The work blocks of one synthesis, one for each piece running at a time.
// They are cut from a single region, taken once for the largest level and
// reused by every level and pass (and kept for the next synthesis), so a
// decode brings its work memory in once at most (in huge pages where the
// system grants them) instead of allocating and faulting in fresh blocks
// for every piece. A piece that finds every block taken gets one of its
// own. Blocks are written before they are read: they are left uncleared.
template <typename S>
class WorkBlocks {
 public:
  WorkBlocks(size_t blockLength, int blocks) {
    const size_t line = 64;
    m_stride = ((std::max<size_t>(blockLength, 1) * sizeof(S) + line - 1) / line) * line;
    m_length = std::max<size_t>(blockLength, 1);
    if (blocks <= 0 || m_stride > SIZE_MAX / static_cast<size_t>(blocks)) return;
    m_memory = WorkRegionCache::Instance().Take(m_stride * static_cast<size_t>(blocks), m_capacity);
    if (!m_memory) return;
    m_free.reserve(static_cast<size_t>(blocks));
    for (int b = blocks - 1; b >= 0; --b)
      m_free.push_back(reinterpret_cast<S*>(m_memory + m_stride * static_cast<size_t>(b)));
  }

  ~WorkBlocks() {
    if (m_memory) WorkRegionCache::Instance().GiveBack(m_memory, m_capacity);
  }

  WorkBlocks(const WorkBlocks&) = delete;
  WorkBlocks& operator=(const WorkBlocks&) = delete;

  // A block of at least blockLength values for the calling piece, given
  // back when the returned holder goes.
  class Held {
   public:
    explicit Held(WorkBlocks& owner) : m_owner(owner) {
      {
        std::lock_guard<std::mutex> lock(owner.m_mutex);
        if (!owner.m_free.empty()) {
          m_block = owner.m_free.back();
          owner.m_free.pop_back();
        }
      }
      if (!m_block) {
        m_own.reset(new S[owner.m_length]);
        m_block = m_own.get();
      }
    }
    ~Held() {
      if (m_own) return;
      std::lock_guard<std::mutex> lock(m_owner.m_mutex);
      m_owner.m_free.push_back(m_block);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    S* get() const { return m_block; }

   private:
    WorkBlocks& m_owner;
    S* m_block = nullptr;
    std::unique_ptr<S[]> m_own;
  };

 private:
  uint8_t* m_memory = nullptr;
  size_t m_capacity = 0;
  size_t m_stride = 0;
  size_t m_length = 1;
  std::mutex m_mutex;
  std::vector<S*> m_free;
};

}  // namespace

MatrixWavelet::MatrixWavelet(int kernelOffset) : m_kernelOffset(kernelOffset) {}

MatrixWavelet::MatrixWavelet(const MatrixWavelet& other) : m_kernelOffset(other.m_kernelOffset) {}

MatrixWavelet& MatrixWavelet::operator=(const MatrixWavelet& other) {
  m_kernelOffset = other.m_kernelOffset;
  return *this;
}

MatrixWavelet::~MatrixWavelet() = default;

int MatrixWavelet::ComputeChecksum(const int* data, int rows, int cols, int stride) {
  return Checksum(data, rows, cols, stride);
}

int MatrixWavelet::ComputeChecksum(const short* data, int rows, int cols, int stride) {
  return Checksum(data, rows, cols, stride);
}

namespace {

// One level of a plane inside its padded buffer (rows bufCols samples
// apart): the level's input of R x C samples, its low band of Ri x Ci, and
// where the high halves start (row RBi, column CBi).
struct LevelGeometry {
  LevelGeometry(int rows, int cols, int bufRows, int bufCols, int level)
      : R(CeilShift(rows, level - 1)),
        C(CeilShift(cols, level - 1)),
        Ri(CeilShift(rows, level)),
        Ci(CeilShift(cols, level)),
        RBi(CeilShift(bufRows, level)),
        CBi(CeilShift(bufCols, level)) {}
  int R, C, Ri, Ci, RBi, CBi;
};

// The column groups of one pass: the low half's (columns 0 .. Ci - 1) and
// the high half's (columns CBi .. CBi + C - Ci - 1), `width` columns each.
struct ColumnGroups {
  ColumnGroups(const LevelGeometry& g, int groupWidth)
      : width(groupWidth),
        first{0, g.CBi},
        count{g.Ci, g.C - g.Ci},
        groups{(count[0] + groupWidth - 1) / groupWidth, (std::max(count[1], 0) + groupWidth - 1) / groupWidth} {}
  int width;
  int first[2];
  int count[2];
  int groups[2];
};

// The plane's sum and extrema, gathered from the pieces of the pass that
// reads every sample once.
template <typename S>
class SampleScan {
 public:
  SampleScan(S first, bool extrema) : m_extrema(extrema), m_lowest(first), m_highest(first) {}

  static void Row(const S* row, int n, uint32_t& sum, int32_t& low, int32_t& high) {
    uint32_t s = 0;
    int32_t lo = low, hi = high;
    for (int c = 0; c < n; ++c) {
      const int32_t v = static_cast<int32_t>(row[c]);
      s += static_cast<uint32_t>(v);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    sum += s;
    low = lo;
    high = hi;
  }

  void Add(uint32_t sum, int32_t low, int32_t high) {
    m_sum.fetch_add(sum, std::memory_order_relaxed);
    if (!m_extrema) return;
    std::lock_guard<std::mutex> lock(m_lock);
    m_lowest = std::min(m_lowest, low);
    m_highest = std::max(m_highest, high);
  }

  uint32_t Sum() const { return m_sum.load(); }
  int32_t Lowest() const { return m_lowest; }
  int32_t Highest() const { return m_highest; }

 private:
  const bool m_extrema;
  std::atomic<uint32_t> m_sum{0};
  std::mutex m_lock;
  int32_t m_lowest;
  int32_t m_highest;
};

// The longest work block the analysis passes of `levels` levels need.
size_t AnalysisBlockLength(int rows, int cols, int levels) {
  size_t blockLength = 1;
  for (int level = 1; level <= levels; ++level) {
    const size_t R = static_cast<size_t>(CeilShift(rows, level - 1));
    const size_t Ci = static_cast<size_t>(std::max(CeilShift(cols, level), 1));
    blockLength = std::max(blockLength, R * std::min<size_t>(kColumnGroup, Ci));
  }
  return blockLength;
}

// Horizontal analysis pass, rows from the last to the first: the results
// of row r go to row r + 1, starting one column to the right, the high half
// CBi columns further on. The first level also scans every sample.
template <typename S>
void AnalyzeRowsPass(MatrixWavelet& wavelet, S* data, int bufCols, const LevelGeometry& g, bool scan,
                 const MatrixWavelet::PassSpread* spread, int processors, std::vector<S>& aside,
                 SampleScan<S>& samples) {
  const int R = g.R, C = g.C;
  const int chunkRows = spread ? std::max(16, (R + 4 * processors - 1) / (4 * processors)) : std::max(R, 1);
  const int chunks = (R + chunkRows - 1) / chunkRows;
  // The first row of each chunk but the first: the chunk below it writes
  // that row before it may have been read.
  aside.resize(static_cast<size_t>(std::max(chunks - 1, 0)) * C);
  for (int k = 1; k < chunks; ++k) {
    const S* row = data + static_cast<long>(k) * chunkRows * bufCols;
    std::copy(row, row + C, aside.begin() + static_cast<long>(k - 1) * C);
  }
  RunPieces(spread, chunks, [&](int first, int last) {
    uint32_t sum = 0;
    int32_t low = INT32_MAX, high = INT32_MIN;
    for (int k = last - 1; k >= first; --k) {
      const int top = k * chunkRows;
      for (int r = std::min(top + chunkRows, R) - 1; r >= top; --r) {
        S* row = data + static_cast<long>(r) * bufCols;
        S* in = (r == top && k > 0) ? aside.data() + static_cast<long>(k - 1) * C : row;
        S* below = row + bufCols + 1;
        wavelet.AnalyzeVector(in, C, below, below + g.CBi);
        if (scan) SampleScan<S>::Row(in, C, sum, low, high);
      }
    }
    if (scan) samples.Add(sum, low, high);
  });
}

// Vertical analysis pass, columns from left to right: column j is analysed
// from its moved samples (rows 1 .. R of column j + 1) into its band
// positions, low results from row 0, high results from row RBi. A group of
// columns is read before any of it is written, which leaves the same
// values as one column at a time. Answers the sum of the new LL band when
// `sumBand`.
template <typename S>
uint32_t AnalyzeColumnsPass(MatrixWavelet& wavelet, S* data, int bufCols, const LevelGeometry& g, bool sumBand,
                        const MatrixWavelet::PassSpread* spread, std::vector<S>& aside, WorkBlocks<S>& blocks) {
  const int R = g.R;
  const ColumnGroups cg(g, kColumnGroup);
  // The moved samples of each group's last column + 1 when that column
  // starts the next group of its half.
  const int bounded = spread ? cg.groups[0] + cg.groups[1] : 0;
  aside.resize(static_cast<size_t>(bounded) * R);
  const auto groupAt = [&](int index, int& half, int& c0, int& width) {
    half = index < cg.groups[0] ? 0 : 1;
    c0 = (half == 0 ? index : index - cg.groups[0]) * kColumnGroup;
    width = std::min(kColumnGroup, cg.count[half] - c0);
  };
  for (int index = 0; index < bounded; ++index) {
    int half, c0, width;
    groupAt(index, half, c0, width);
    if (c0 + width >= cg.count[half]) continue;
    const S* moved = data + cg.first[half] + c0 + width + bufCols;
    for (int r = 0; r < R; ++r) aside[static_cast<size_t>(index) * R + r] = moved[static_cast<long>(r) * bufCols];
  }
  std::atomic<uint32_t> bandSum(0);
  RunPieces(spread, cg.groups[0] + cg.groups[1], [&](int first, int last) {
    const typename WorkBlocks<S>::Held work(blocks);
    uint32_t sum = 0;
    for (int index = first; index < last; ++index) {
      int half, c0, width;
      groupAt(index, half, c0, width);
      S* column = data + cg.first[half] + c0;
      const S* moved = column + bufCols + 1;
      S* block = work.get();
      // A last column that starts the next group is read from its copy:
      // that group may be writing it already.
      const bool asideLast = index < bounded && c0 + width < cg.count[half];
      const int fromBuffer = asideLast ? width - 1 : width;
      for (int r = 0; r < R; ++r) {
        const S* from = moved + static_cast<long>(r) * bufCols;
        S* to = block + static_cast<long>(r) * width;
        std::copy(from, from + fromBuffer, to);
        if (asideLast) to[width - 1] = aside[static_cast<size_t>(index) * R + r];
      }
      wavelet.AnalyzeColumns(block, R, width, width, column, bufCols, column + static_cast<long>(g.RBi) * bufCols,
                             bufCols);
      if (sumBand && half == 0)
        sum += static_cast<uint32_t>(MatrixWavelet::ComputeChecksum(column, g.Ri, width, bufCols));
    }
    bandSum.fetch_add(sum, std::memory_order_relaxed);
  });
  return bandSum.load();
}

}  // namespace

// The in-place transforms keep every band at its place in the padded buffer
// (see the header); the samples of the run being transformed are first copied
// to a small work area, so a pass never reads what it has just written. The
// vertical passes move groups of adjacent columns so that memory is walked
// row by row.
//
// With a spread, the rows of each horizontal pass are cut into chunks and
// the column groups of each vertical pass are handed out, several at a time
// on different threads. A pass writes one row below (one column to the left
// of) what it reads, so the one row (column) of each chunk (group) that the
// chunk before it overwrites is copied aside before the pass and read from
// there: every run reads exactly what the sequential order reads, and the
// buffer ends the same.
template <typename S>
void MatrixWavelet::MallatAnalyze(S* data, int rows, int cols, int bufRows, int bufCols,
                                  int levels, int* sums, const PassSpread* spread,
                                  int* sampleMinimum, int* sampleMaximum) {
  releaseBuffer();
  if (rows <= 0 || cols <= 0) {
    if (sums) sums[0] = 0;
    for (int i = 1; sums && i <= levels; ++i) sums[i] = 0;
    if (sampleMinimum) *sampleMinimum = 0;
    if (sampleMaximum) *sampleMaximum = 0;
    return;
  }
  // The plane's sum and extrema come from the first horizontal pass, which
  // reads every sample once; without a level they take a pass of their own.
  SampleScan<S> samples(data[0], sampleMinimum || sampleMaximum);
  if (levels < 1) {
    uint32_t sum = 0;
    int32_t low = INT32_MAX, high = INT32_MIN;
    for (int r = 0; r < rows; ++r) SampleScan<S>::Row(data + static_cast<long>(r) * bufCols, cols, sum, low, high);
    samples.Add(sum, low, high);
  }

  const int processors = spread ? std::max(Calpeno::NumberOfProcessors(), 1) : 1;
  std::vector<S> aside;
  WorkBlocks<S> blocks(AnalysisBlockLength(rows, cols, levels), levels >= 1 ? processors : 0);
  for (int level = 1; level <= levels; ++level) {
    const LevelGeometry g(rows, cols, bufRows, bufCols, level);
    // The passes move the plane as the in-place technique does, so that the
    // buffer outside the bands (which the coders read where a subband is
    // coded at the next level's size, and which the coefficient bit depth
    // covers) holds the same values whatever implementation wrote it.
    // Levels too small to repay handing pieces to other threads run here.
    const PassSpread* levelSpread = static_cast<int64_t>(g.R) * g.C >= kSpreadAnalysisSamples ? spread : nullptr;
    AnalyzeRowsPass(*this, data, bufCols, g, level == 1, levelSpread, processors, aside, samples);
    const uint32_t bandSum = AnalyzeColumnsPass(*this, data, bufCols, g, sums != nullptr, levelSpread, aside, blocks);
    if (sums) sums[level] = static_cast<int>(bandSum);
  }
  if (sums) sums[0] = static_cast<int>(samples.Sum());
  if (sampleMinimum) *sampleMinimum = samples.Lowest();
  if (sampleMaximum) *sampleMaximum = samples.Highest();
}

namespace {

// Whether the transform is the 5/3 one, whose own kernels rebuild in place.
bool IsFiveThree(const MatrixWavelet& wavelet) {
  return typeid(wavelet) == typeid(Z5_3_Wavelet<int>) || typeid(wavelet) == typeid(Z5_3_Wavelet<short>);
}

// What the synthesis of levels highest .. lowest of a plane needs: the
// longest work block of its passes, and whether any level is large enough
// to be spread.
struct SynthesisWork {
  size_t blockLength = 0;
  bool spreadAny = false;
};

SynthesisWork SynthesisWorkFor(int rows, int cols, int highest, int lowest, int group,
                               const std::function<bool(int)>& inPlaceAt) {
  // A ring of about R/4 rows (in place) or R rows of min(group, Ci) values
  // for a vertical piece, C for a horizontal one.
  SynthesisWork work;
  for (int level = highest; level >= lowest; --level) {
    const int R = std::max(CeilShift(rows, level - 1), 0);
    const size_t C = static_cast<size_t>(std::max(CeilShift(cols, level - 1), 0));
    const size_t Ci = static_cast<size_t>(std::max(CeilShift(cols, level), 1));
    const size_t ringRows = static_cast<size_t>(inPlaceAt(level) ? Lifting53::InPlaceRingRows(R) : R);
    work.blockLength = std::max({work.blockLength, ringRows * std::min<size_t>(static_cast<size_t>(group), Ci), C});
    work.spreadAny = work.spreadAny || static_cast<long long>(R) * static_cast<long long>(C) >= kSpreadSynthesisSamples;
  }
  return work;
}

// Vertical synthesis pass: each half's columns rebuilt into rows 0 .. R-1,
// a group of columns at a time (the rebuilt rows reach into the high band's
// rows). Groups touch disjoint columns; the high half's groups come first.
// beforeLowHalf, when given, is called between the halves: the high half
// does not read the low band, which the caller may still be rebuilding.
template <typename S>
void SynthesizeColumnsPass(MatrixWavelet& wavelet, S* data, int bufCols, const LevelGeometry& g, int group,
                           bool inPlace, const Lifting53::InPlaceKernels<S>& kernels, WorkBlocks<S>& blocks,
                           const MatrixWavelet::PassSpread* spread, const std::function<void()>* beforeLowHalf) {
  const int R = g.R;
  const ColumnGroups cg(g, group);
  const MatrixWavelet::PassPiece vertical = [&](int first, int last) {
    const typename WorkBlocks<S>::Held work(blocks);
    for (int index = first; index < last; ++index) {
      const int half = index < cg.groups[1] ? 1 : 0;
      const int c0 = (half == 1 ? index : index - cg.groups[1]) * group;
      const int width = std::min(group, cg.count[half] - c0);
      S* column = data + cg.first[half] + c0;
      if (inPlace) {
        kernels.columns(column, R, bufCols, width, g.RBi, work.get());
        continue;
      }
      wavelet.SynthesizeColumns(work.get(), R, width, width, column, bufCols,
                                column + static_cast<long>(g.RBi) * bufCols, bufCols, true, true);
      for (int r = 0; r < R; ++r) {
        const S* from = work.get() + static_cast<long>(r) * width;
        std::copy(from, from + width, column + static_cast<long>(r) * bufCols);
      }
    }
  };
  if (beforeLowHalf) {
    RunPieces(spread, cg.groups[1], vertical);
    (*beforeLowHalf)();
    RunPieces(spread, cg.groups[0],
              [&](int first, int last) { vertical(first + cg.groups[1], last + cg.groups[1]); });
  } else {
    RunPieces(spread, cg.groups[0] + cg.groups[1], vertical);
  }
}

// Horizontal synthesis pass: each row rebuilt from its low half and its
// high half. Answers the wrapping sum of the rebuilt rows when `sumRows`.
template <typename S>
uint32_t SynthesizeRowsPass(MatrixWavelet& wavelet, S* data, int bufCols, const LevelGeometry& g, bool inPlace,
                            const Lifting53::InPlaceKernels<S>& kernels, WorkBlocks<S>& blocks,
                            const MatrixWavelet::PassSpread* spread, bool sumRows) {
  const int C = g.C, Ci = g.Ci, CBi = g.CBi;
  std::atomic<uint32_t> rebuiltSum(0);
  RunPieces(spread, g.R, [&](int first, int last) {
    const typename WorkBlocks<S>::Held work(blocks);
    S* const held = work.get();
    uint32_t sum = 0;
    for (int r = first; r < last; ++r) {
      S* row = data + static_cast<long>(r) * bufCols;
      if (inPlace) {
        std::copy(row, row + Ci, held);
        std::copy(row + CBi, row + CBi + (C - Ci), held + Ci);
        if (sumRows)
          sum += kernels.summedRow(row, C, held, held + Ci);
        else
          kernels.row(row, C, held, held + Ci);
        continue;
      }
      wavelet.SynthesizeVector(held, C, row, row + CBi, true, true);
      std::copy(held, held + C, row);
      if (sumRows) sum += static_cast<uint32_t>(MatrixWavelet::ComputeChecksum(held, 1, C, C));
    }
    if (sumRows) rebuiltSum.fetch_add(sum, std::memory_order_relaxed);
  });
  return rebuiltSum.load();
}

}  // namespace

template <typename S>
void MatrixWavelet::MallatSynthesize(S* data, int rows, int cols, int bufRows, int bufCols, int highest,
                                     int lowest, int* sums, const PassSpread* spread, int* planeSum,
                                     const std::function<void()>* beforeLowHalf) {
  lowest = std::max(lowest, 1);
  // The plane's sum is taken from the rows of the last horizontal pass as
  // they are rebuilt (a wrapping sum: the order does not matter).
  uint32_t rebuiltSum = 0;
  bool summed = false;
  // The 5/3 transform's own kernels rebuild each column group in place
  // through a ring of low rows, and each row from a copy of its two
  // halves; other transforms go through their virtual kernels into a work
  // block that is copied back.
  const bool fiveThree = IsFiveThree(*this);
  // The in-place groups span 256 bytes of a row whatever the sample size.
  const int group = fiveThree ? static_cast<int>(kInPlaceGroupBytes / sizeof(S)) : kColumnGroup;
  // In place only where the high band lies after the low one.
  const std::function<bool(int)> inPlaceAt = [&](int level) {
    return fiveThree && CeilShift(bufRows, level) >= CeilShift(rows, level) &&
           CeilShift(bufCols, level) >= CeilShift(cols, level);
  };
  // Work memory for the largest level's passes. Without a spread the pieces
  // run one at a time on this thread; with one, at most one per processor.
  const SynthesisWork work = SynthesisWorkFor(rows, cols, highest, lowest, group, inPlaceAt);
  const int concurrent = spread && work.spreadAny ? std::max(Calpeno::NumberOfProcessors(), 1) : 1;
  // The in-place kernels built for the widest vectors this processor runs
  // (every width gives the same values).
  static const Lifting53::Vectors widest = Lifting53::WidestVectors();
  const Lifting53::InPlaceKernels<S> kernels = Lifting53::InPlaceKernelsFor<S>(widest);
  WorkBlocks<S> blocks(work.blockLength, highest >= lowest && rows > 0 && cols > 0 ? concurrent : 0);
  for (int level = highest; level >= lowest; --level) {
    const LevelGeometry g(rows, cols, bufRows, bufCols, level);
    if (sums) sums[level] = ComputeChecksum(data, g.Ri, g.Ci, bufCols);
    if (g.R <= 0 || g.C <= 0) {
      if (beforeLowHalf && level == lowest) (*beforeLowHalf)();
      continue;
    }
    // Small levels are not worth handing to other threads.
    const PassSpread* levelSpread = static_cast<long long>(g.R) * g.C >= kSpreadSynthesisSamples ? spread : nullptr;
    const bool inPlace = inPlaceAt(level);
    SynthesizeColumnsPass(*this, data, bufCols, g, group, inPlace, kernels, blocks, levelSpread,
                          level == lowest ? beforeLowHalf : nullptr);
    const bool sumRows = planeSum && level == 1;
    const uint32_t sum = SynthesizeRowsPass(*this, data, bufCols, g, inPlace, kernels, blocks, levelSpread, sumRows);
    if (sumRows) rebuiltSum += sum;
    summed = sumRows;
  }
  if (lowest > 1) return;
  if (sums) sums[0] = ComputeChecksum(data, rows, cols, bufCols);
  if (planeSum) *planeSum = summed ? static_cast<int>(rebuiltSum) : ComputeChecksum(data, rows, cols, bufCols);
}

void MatrixWavelet::InPlaceMallatAnalyze(int* data, int rows, int cols, int bufRows,
                                         int bufCols, int levels, int* sums) {
  MallatAnalyze(data, rows, cols, bufRows, bufCols, levels, sums, nullptr, nullptr, nullptr);
}

void MatrixWavelet::InPlaceMallatAnalyze(short* data, int rows, int cols, int bufRows,
                                         int bufCols, int levels, int* sums) {
  MallatAnalyze(data, rows, cols, bufRows, bufCols, levels, sums, nullptr, nullptr, nullptr);
}

void MatrixWavelet::MallatAnalyzeSpread(int* data, int rows, int cols, int bufRows, int bufCols,
                                        int levels, int* sums, const PassSpread& spread,
                                        int* sampleMinimum, int* sampleMaximum) {
  MallatAnalyze(data, rows, cols, bufRows, bufCols, levels, sums, &spread, sampleMinimum,
                sampleMaximum);
}

void MatrixWavelet::InPlaceMallatSynthesize(int* data, int rows, int cols, int bufRows,
                                            int bufCols, int levels, int* sums) {
  MallatSynthesize(data, rows, cols, bufRows, bufCols, levels, 1, sums, nullptr, nullptr, nullptr);
}

void MatrixWavelet::InPlaceMallatSynthesize(short* data, int rows, int cols, int bufRows,
                                            int bufCols, int levels, int* sums) {
  MallatSynthesize(data, rows, cols, bufRows, bufCols, levels, 1, sums, nullptr, nullptr, nullptr);
}

void MatrixWavelet::MallatSynthesizeSpread(int* data, int rows, int cols, int bufRows,
                                           int bufCols, int levels, int* sums,
                                           const PassSpread& spread, int* planeSum) {
  MallatSynthesize(data, rows, cols, bufRows, bufCols, levels, 1, sums, &spread, planeSum, nullptr);
}

void MatrixWavelet::MallatSynthesizeLevels(int* data, int rows, int cols, int bufRows, int bufCols,
                                           int highest, int lowest, const PassSpread* spread,
                                           int* planeSum, const std::function<void()>* beforeLowHalf) {
  MallatSynthesize(data, rows, cols, bufRows, bufCols, highest, lowest, nullptr, spread, planeSum,
                   beforeLowHalf);
}

void MatrixWavelet::MallatSynthesizeLevels(short* data, int rows, int cols, int bufRows, int bufCols,
                                           int highest, int lowest, const PassSpread* spread,
                                           int* planeSum, const std::function<void()>* beforeLowHalf) {
  MallatSynthesize(data, rows, cols, bufRows, bufCols, highest, lowest, nullptr, spread, planeSum,
                   beforeLowHalf);
}

void MatrixWavelet::ComputeVectorCoeffBounds(int start, int length, int size, int& first,
                                             int& count, int& margin, int& offset,
                                             bool& atStart, bool& atEnd) const {
  const int K = m_kernelOffset;
  const int M = (K + 1) / 2;
  if (start < K) {
    atStart = true;
    first = 0;
    margin = 0;
    offset = start;
  } else {
    atStart = false;
    first = start / 2 - M;
    margin = M;
    offset = start % 2;
  }
  if (start + length > size - K) {
    atEnd = true;
    count = (size + 1) / 2 - first;
    const int need = K + ((size % 2) ? M : 0);
    if (count < need) {
      // Too few coefficients before the end: grow the window toward the start.
      while (count < need) {
        ++count;
        --first;
        offset += 2;
      }
      if (first < 0) {
        // A signal too short for that: rebuild the whole of it.
        atStart = true;
        first = 0;
        margin = 0;
        offset = start;
        count = (size + 1) / 2;
      }
      return;
    }
  } else {
    atEnd = false;
    count = (start + length + 1) / 2 + M - first;
  }
  if (atStart && count < K) count = K;
}

void MatrixWavelet::ComputeMatrixCoeffBounds(int startRow, int rowCount, int startCol,
                                             int colCount, int rows, int cols,
                                             int& windowRows, int& windowCols, int& firstRow,
                                             int& rowCoeffs, int& firstCol, int& colCoeffs,
                                             int& rowMargin, int& colMargin, int& rowOffset,
                                             int& colOffset, bool& atLeft, bool& atRight,
                                             bool& atTop, bool& atBottom) const {
  const int K = m_kernelOffset;
  ComputeVectorCoeffBounds(startRow, rowCount, rows, firstRow, rowCoeffs, rowMargin, rowOffset,
                           atTop, atBottom);
  ComputeVectorCoeffBounds(startCol, colCount, cols, firstCol, colCoeffs, colMargin, colOffset,
                           atLeft, atRight);
  windowRows = 2 * rowCoeffs - (atTop ? 0 : K) - (atBottom ? (rows % 2) : K);
  windowCols = 2 * colCoeffs - (atLeft ? 0 : K) - (atRight ? (cols % 2) : K);
}

namespace {

struct PlaneTestTransform {
  std::unique_ptr<MatrixWavelet> wavelet;
  const char* label;
};

// The work planes of one plane size: the 16-bit and 32-bit planes and the
// values they started from.
struct TestPlanes {
  int rows, cols, bufRows, bufCols;
  std::vector<short> shorts;
  std::vector<int> ints;
  std::vector<int> reference;
};

// One case of RunPlaneTest: random values of `depth` bits analysed and
// synthesised with both operations; false (logged) when the 16-bit and
// 32-bit coarsest bands differ or a synthesis does not give the values back.
bool RunPlaneCase(MatrixWavelet& wavelet, const char* label, TestPlanes& planes, int isSigned, int depth) {
  const int levels = 4;
  const int rows = planes.rows, cols = planes.cols, bufRows = planes.bufRows, bufCols = planes.bufCols;
  std::vector<short>& shorts = planes.shorts;
  std::vector<int>& ints = planes.ints;
  std::vector<int>& reference = planes.reference;
  const char* signedness = isSigned ? "signed" : "unsigned";
  bool result = true;
  const int range = (1 << depth) - 1;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      int v = RegionValidation::Rand15() * range / 32767;
      if (isSigned) v -= range / 2;
      const size_t at = static_cast<size_t>(r) * bufCols + c;
      ints[at] = v;
      reference[at] = v;
      shorts[at] = static_cast<short>(v);
    }
  }
  wavelet.InPlaceMallatAnalyze(shorts.data(), rows, cols, bufRows, bufCols, levels,
                               nullptr);
  wavelet.InPlaceMallatAnalyze(ints.data(), rows, cols, bufRows, bufCols, levels,
                               nullptr);
  if (depth < 14) {
    const int llRows = (rows + 15) / 16;
    const int llCols = (cols + 15) / 16;
    int differences = 0;
    bool changed = false;
    for (int r = 0; r < llRows; ++r) {
      for (int c = 0; c < llCols; ++c) {
        const size_t at = static_cast<size_t>(r) * bufCols + c;
        if (shorts[at] != ints[at]) ++differences;
        if (shorts[at] != reference[at]) changed = true;
      }
    }
    if (differences != 0 || !changed) {
      CALPENO_LOG(LM_CRITICAL,
                  "   %C, %d x %d, %C %d bit depth, <short> and <int> xform results "
                  "differ - %d differences out of %d\n",
                  label, rows, cols, signedness, depth, differences, llRows * llCols);
      result = false;
    }
  }
  wavelet.InPlaceMallatSynthesize(shorts.data(), rows, cols, bufRows, bufCols, levels,
                                  nullptr);
  wavelet.InPlaceMallatSynthesize(ints.data(), rows, cols, bufRows, bufCols, levels,
                                  nullptr);
  int shortErrors = 0;
  int intErrors = 0;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const size_t at = static_cast<size_t>(r) * bufCols + c;
      if (shorts[at] != static_cast<short>(reference[at])) ++shortErrors;
      if (ints[at] != reference[at]) ++intErrors;
    }
  }
  if (depth < 14 && shortErrors != 0) {
    CALPENO_LOG(LM_CRITICAL,
                "   %C, %d x %d, %C %d bit depth, <short> inversion m results differ "
                "- %d differences out of %d\n",
                label, rows, cols, signedness, depth, shortErrors, rows * cols);
    result = false;
  }
  if (intErrors != 0) {
    CALPENO_LOG(LM_CRITICAL,
                "   %C, %d x %d, %C %d bit depth, <int> inversion m results differ "
                "- %d differences out of %d\n",
                label, rows, cols, signedness, depth, intErrors, rows * cols);
    result = false;
  }
  return result;
}

// Analysis and synthesis of 511/512-sided planes of 12- to 16-bit values with
// the 16-bit and the 32-bit operations of one transform.
bool RunPlaneTest(MatrixWavelet& wavelet, const char* label) {
  bool result = true;
  const int P = std::max(wavelet.GetKernelOffset(), 2);
  for (int rows = 511; rows <= 512; ++rows) {
    for (int cols = 511; cols <= 512; ++cols) {
      const int bufRows = ((rows + 15) / 16 + P) * 16;
      const int bufCols = ((cols + 15) / 16 + P) * 16;
      const size_t bufSize = static_cast<size_t>(bufRows) * bufCols;
      TestPlanes planes{rows, cols, bufRows, bufCols, std::vector<short>(bufSize, 0), std::vector<int>(bufSize, 0),
                        std::vector<int>(bufSize, 0)};
      for (int isSigned = 0; isSigned <= 1; ++isSigned)
        for (int depth = 12; depth <= 16; ++depth)
          if (!RunPlaneCase(wavelet, label, planes, isSigned, depth)) result = false;
    }
  }
  return result;
}

std::mutex& InPlaceValidationMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

bool MatrixWavelet::InPlaceValidate() {
  // One run per process; a second caller waits for the first run's answer.
  std::lock_guard<std::mutex> lock(InPlaceValidationMutex());
  if (m_bInPlaceValidationComplete) return m_bInPlaceValidationSuccessful;

  bool result = true;
  CALPENO_LOG(LM_DEBUG, "Matrix Wavelet Unit Tests\n");
  PlaneTestTransform transforms[] = {
      {std::make_unique<Z10_2_Wavelet<short>>(0x20000u), "Z10_2 0x0002000"},
      {std::make_unique<Z10_2_Wavelet<short>>(0x20003u), "Z10_2 0x0002003"},
      {std::make_unique<Z5_3_Wavelet<int>>(), "Z5_3<int>"},
      {std::make_unique<Z5_3_Wavelet<short>>(), "Z5_3<short>"},
  };
  for (PlaneTestTransform& t : transforms) {
    if (!RunPlaneTest(*t.wavelet, t.label)) result = false;
    t.wavelet.reset();
  }
  CALPENO_LOG(LM_DEBUG, "Matrix Wavelet Unit Tests %C\n", result ? "Successful" : "Failed");
  m_bInPlaceValidationComplete = true;
  m_bInPlaceValidationSuccessful = result;
  return result;
}
