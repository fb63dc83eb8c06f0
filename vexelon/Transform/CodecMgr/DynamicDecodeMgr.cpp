#include "vexelon/Transform/CodecMgr/DynamicDecodeMgr.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "basekit/Base/ByteReader.h"
#include "platform/Log.h"
#include "vexelon/Transform/AdaptiveArithmeticCoder.h"
#include "vexelon/Transform/BitStream.h"
#include "vexelon/Transform/CodecMgr/DecodeTaskThreadpool.h"
#include "vexelon/Transform/CodecMgr/Internals/AllocationFailure.h"
#include "vexelon/Transform/CodecMgr/Internals/FirstFailure.h"
#include "vexelon/Transform/CoefficientCoders.h"
#include "vexelon/Transform/Internals/SideBySide.h"
#include "vexelon/Transform/PreV2_0FileDecoder.h"
#include "vexelon/Transform/WaveletXforms/Z10_2_Wavelet.h"
#include "vexelon/Transform/WaveletXforms/Z5_3_Wavelet.h"

namespace {

// The format has one or three planes.
constexpr int MAX_PLANES = 3;
// Buffers of fewer values per plane than this are decoded without the
// team: waking the pool costs more than it saves.
constexpr int64_t kTeamSamples = int64_t(1) << 18;
// Coders of a plane beyond the 4.0 tags: the version-2 coder of 2.x
// components, and "decode nothing" for tags no writer defines.
constexpr int CODER_V2 = -2;
constexpr int CODER_NONE = -1;

[[noreturn]] void Corrupt(const char* who, const char* what) { throw CorruptDataStream(std::string(who) + ": " + what); }

void CheckArguments(const char* who, uint32_t version, int rows, int cols, ptrdiff_t stride, int planes,
                    const void* planesPointer, const uint8_t* data) {
  if (rows < 0 || cols < 0 || planes < 1 || planes > MAX_PLANES || stride < cols || (rows > 0 && cols > 0 && !planesPointer))
    throw std::invalid_argument(std::string(who) + ": invalid plane geometry");
  if (!data) throw std::invalid_argument(std::string(who) + ": no coded data");
  if (!VqkImageHeader::IsKnownVersion(version)) Corrupt(who, "unknown component version");
}

// Plane byte counts and coder of one LL record or partition, and the coded
// bytes that follow them.
struct PlaneData {
  uint32_t counts[MAX_PLANES];
  int coder;
  const uint8_t* coded;
  size_t available;
};

// Reads the plane byte counts and coder tag at the reader's cursor; the
// coded bytes are the rest of the reader's span.
PlaneData ReadPlaneData(uint32_t version, int planes, Calpeno::ByteReader record) {
  PlaneData result;
  for (int p = 0; p < planes; ++p) result.counts[p] = record.U32("plane byte count");
  if (version >= VqkImageHeader::VERSION_4_0) {
    const int tag = record.U8("coder tag");
    result.coder = (tag == CODER_RAW || tag == CODER_VERSION3 || tag == CODER_PREFIX) ? tag : CODER_NONE;
  } else if (version >= VqkImageHeader::VERSION_3_0) {
    result.coder = CODER_VERSION3;
  } else {
    result.coder = CODER_V2;
  }
  result.available = record.Remaining();
  result.coded = record.Bytes(result.available, "coded planes");
  return result;
}

template <class T>
void DecodeDetail(const PlaneData& d, const PlaneSet<T>& LH, const PlaneSet<T>& HL, const PlaneSet<T>& HH, int rows,
                  int cols) {
  switch (d.coder) {
    case CODER_VERSION3:
      DecodeDetailPlanes(LH, HL, HH, rows, cols, d.coded, d.counts, d.available);
      break;
    case CODER_V2:
      DecodeDetailPlanesV2(LH, HL, HH, rows, cols, d.coded, d.counts, d.available);
      break;
    case CODER_RAW:
      DecodeRawDetailPlanes(LH, HL, HH, rows, cols, d.coded, d.counts, d.available);
      break;
    case CODER_PREFIX:
      DecodePrefixDetailPlanes(LH, HL, HH, rows, cols, d.coded, d.counts, d.available);
      break;
    default:
      break;  // a coder no writer defines: the planes keep what they held
  }
}

template <class T>
void DecodeLowPass(const PlaneData& d, const PlaneSet<T>& LL, int rows, int cols) {
  switch (d.coder) {
    case CODER_VERSION3:
      DecodeLowPassPlanes(LL, rows, cols, d.coded, d.counts, d.available);
      break;
    case CODER_V2:
      DecodeLowPassPlanesV2(LL, rows, cols, d.coded, d.counts, d.available);
      break;
    case CODER_RAW:
      DecodeRawLowPassPlanes(LL, rows, cols, d.coded, d.counts, d.available);
      break;
    case CODER_PREFIX:
      DecodePrefixLowPassPlanes(LL, rows, cols, d.coded, d.counts, d.available);
      break;
    default:
      break;
  }
}

// One partition of a detail level: where its coefficients go and its data.
template <class T>
struct PartitionEntry {
  T* LH;
  T* HL;
  T* HH;
  int rows;
  int cols;
  PlaneData data;
};

// Reads the partition table of a detail-level record (2.0 and later) and
// bounds every partition inside [data, data + length).
template <class T>
std::vector<PartitionEntry<T>> ReadDetailLevel(const char* who, uint32_t version, T* LH, T* HL, T* HH, int rows,
                                               int cols, ptrdiff_t stride, int planes, const uint8_t* data,
                                               uint32_t length, int partitionSide) {
  std::vector<PartitionEntry<T>> entries;
  try {
    Calpeno::ByteReader record(data, length);
    const uint32_t count = record.U32("partition count");
    if (count == 0) Corrupt(who, "level record holds no partition");
    Calpeno::ByteReader table = record.Sub(4 * static_cast<size_t>(count), "partition table");
    if (count == 1) {
      // One partition covers the whole subband; its length entry is not
      // needed (writers store it without the tag byte).
      entries.push_back(PartitionEntry<T>{LH, HL, HH, rows, cols, ReadPlaneData(version, planes, record)});
      return entries;
    }
    if (partitionSide <= 0) throw std::invalid_argument(std::string(who) + ": invalid partition side");
    const int64_t side = partitionSide;
    const int64_t rowParts = std::max<int64_t>(1, (rows + side - 1) / side);
    const int64_t colParts = std::max<int64_t>(1, (cols + side - 1) / side);
    if (rowParts * colParts != count) {
      CALPENO_LOG(LM_CRITICAL,
                  "DynamicDecodeMgr::DecodeLevelShorts: Corrupted data with [numRowPartitions*numColPartitions != "
                  "uiNumPartitions].\n");
      Corrupt(who, "partition count does not match the partition grid");
    }
    entries.reserve(count);
    {
      // The partitions' first bytes lie far apart in the coded data: ask
      // for all of them before reading them one after another.
      Calpeno::ByteReader lengths = table;  // a copy: the loop below reads the table itself
      size_t at = record.Offset();
      for (uint32_t j = 0; j < count && at < length; ++j) {
        __builtin_prefetch(data + at);
        at += lengths.U32("partition length");
      }
    }
    for (uint32_t j = 0; j < count; ++j) {
      const uint32_t partitionLength = table.U32("partition length");
      const Calpeno::ByteReader partition = record.Sub(partitionLength, "partition");
      const int64_t i = j / colParts;
      const int64_t k = j % colParts;
      const int64_t firstRow = i * side;
      const int64_t firstCol = k * side;
      const ptrdiff_t offset = static_cast<ptrdiff_t>(firstRow * stride + firstCol);
      entries.push_back(PartitionEntry<T>{LH + offset, HL + offset, HH + offset,
                                          static_cast<int>(std::min<int64_t>(side, rows - firstRow)),
                                          static_cast<int>(std::min<int64_t>(side, cols - firstCol)),
                                          ReadPlaneData(version, planes, partition)});
    }
  } catch (const Calpeno::ByteRangeError& e) {
    Corrupt(who, e.what());
  }
  return entries;
}

// Whether two partitions can be decoded side by side.
template <class T>
bool Pairable(const PartitionEntry<T>& a, const PartitionEntry<T>& b) {
  return a.data.coder == CODER_VERSION3 && b.data.coder == CODER_VERSION3 && a.rows == b.rows && a.cols == b.cols;
}

template <class T>
VexelonInternals::DetailPartition<T> Partition(const PartitionEntry<T>& e) {
  return VexelonInternals::DetailPartition<T>{e.LH, e.HL, e.HH, e.data.coded, e.data.counts, e.data.available};
}

// Partitions [first, last) in order; two of the version-3 coder and the
// same size go side by side.
template <class T>
void DecodePartitions(const std::vector<PartitionEntry<T>>& entries, int first, int last, ptrdiff_t stride,
                      int planes, ptrdiff_t planeDistance) {
  for (int j = first; j < last; ++j) {
    const PartitionEntry<T>& e = entries[static_cast<size_t>(j)];
    if (j + 1 < last && Pairable(e, entries[static_cast<size_t>(j) + 1])) {
      VexelonInternals::DecodeDetailPlanesSideBySide(Partition(e), Partition(entries[static_cast<size_t>(j) + 1]),
                                                     e.rows, e.cols, stride, planes, planeDistance);
      ++j;
      continue;
    }
    DecodeDetail(e.data, PlaneSet<T>{e.LH, stride, planeDistance, planes},
                 PlaneSet<T>{e.HL, stride, planeDistance, planes}, PlaneSet<T>{e.HH, stride, planeDistance, planes},
                 e.rows, e.cols);
  }
}

template <class T>
void DecodeDetailLevel(const char* who, uint32_t version, T* LH, T* HL, T* HH, int rows, int cols, ptrdiff_t stride,
                       int planes, ptrdiff_t planeDistance, const uint8_t* data, uint32_t length, int partitionSide,
                       bool parallel) {
  const std::vector<PartitionEntry<T>> entries =
      ReadDetailLevel(who, version, LH, HL, HH, rows, cols, stride, planes, data, length, partitionSide);
  const int count = static_cast<int>(entries.size());
  if (!parallel || count == 1) {
    DecodePartitions(entries, 0, count, stride, planes, planeDistance);
    return;
  }
  DecodeTaskThreadpool::Instance()->Run(count, [&](int first, int last) {
    DecodePartitions(entries, first, last, stride, planes, planeDistance);
  });
}

// Decodes partitions of one or several detail levels, handed out two at a
// time (a pair side by side) to the caller and the pool's threads as each
// becomes free. A failure ends the work after it; the failure of the first
// partition in the list that failed is the one thrown, as a decode in list
// order would throw it.
template <class T>
void DecodeQueued(const std::vector<PartitionEntry<T>>& entries, ptrdiff_t stride, int planes,
                  ptrdiff_t planeDistance) {
  const int entryCount = static_cast<int>(entries.size());
  const int count = (entryCount + 1) / 2;
  DecodeTaskThreadpool* pool = DecodeTaskThreadpool::Instance();
  const int workers = std::min(count, pool->ThreadCount() + 1);
  if (workers <= 1) {
    DecodePartitions(entries, 0, entryCount, stride, planes, planeDistance);
    return;
  }
  std::atomic<int> next(0);
  CodecMgrInternals::FirstFailure failure(count);
  pool->Run(workers, [&](int, int) {
    for (;;) {
      const int j = next.fetch_add(1, std::memory_order_relaxed);
      if (j >= count || failure.After(j)) return;
      try {
        DecodePartitions(entries, 2 * j, std::min(2 * j + 2, entryCount), stride, planes, planeDistance);
      } catch (...) {
        failure.Record(j);
      }
    }
  });
  failure.Rethrow();
}

// Appends the ends of the team's items for one level's `count` partitions
// (in row order, `rowLength` to a row), the first at entry `first`: runs of
// one row of partitions, so that a thread writes whole rows of the bands
// rather than short pieces of rows beside other threads' pieces (on some
// machines several threads writing beside each other go no faster than
// one); shorter where the level has too few rows for about two items a
// worker, but never shorter than a pair where a row holds two.
void AppendTeamItems(std::vector<int>& itemEnds, int first, int count, int rowLength, int workers) {
  const int wanted = 2 * std::max(workers, 1);
  const int length = std::min(rowLength, std::max(2, (count + wanted - 1) / wanted));
  for (int at = 0; at < count;) {
    const int rowEnd = std::min(count, (at / rowLength + 1) * rowLength);
    at = std::min(rowEnd, at + length);
    itemEnds.push_back(first + at);
  }
}

// The whole decode of a 5/3 image on the pool, in one run of the pool's
// threads and the caller. The first thread there runs the prologue (the
// low-pass record and the level tables, which give the partitions and the
// items; a failure there is the one thrown and ends the work); the others
// clear meanwhile. Then four kinds of work are taken as they become
// possible:
//  - clearing the buffer outside the bands, in `clearItems` row bands
//    (`clear`), which no coder writes;
//  - the partitions, in items of consecutive entries (`itemEnds`: the end
//    of each; see AppendTeamItems);
//  - the coarse levels' synthesis (`coarse`), by one thread, each level as
//    soon as the clearing and the partitions of that level and the levels
//    above it are done, while the finer levels are still being decoded
//    (their bands lie outside the quadrant that synthesis touches);
//  - the finest level's synthesis (`fine`) once every partition is in: if
//    the coarse synthesis is still running, the high half of its vertical
//    pass runs beside it and the rest once it is done (the hook it is given
//    waits for it); if it has ended, the vertical pass runs whole.
// Each synthesis runs its passes through a spread: the thread that runs it
// takes chunks of the pass in hand, and so do the others between their own
// work. A failed partition ends the work as in DecodeQueued and is thrown
// the same way; nothing is synthesised after it. A failed clearing or
// synthesis is thrown only when every partition was decoded. When the
// prologue says not to synthesise (a damaged level table ended the list),
// the partitions it gave are decoded and nothing is synthesised.
class DecodeTeam {
 public:
  // Rebuilds one coarse level: step 0 the coarsest.
  typedef std::function<void(const MatrixWavelet::PassSpread&, int step)> CoarseSynthesis;
  // Rebuilds the finest level; an empty beforeLowHalf: no hook to call.
  typedef std::function<void(const MatrixWavelet::PassSpread&, const std::function<void()>& beforeLowHalf)>
      FineSynthesis;

  // Fills the partitions, the ends of the items and the coarse steps (for
  // each coarse level, coarsest first, the number of items up to the end of
  // that level's partitions) the team was given; false: decode them and
  // synthesise nothing.
  typedef std::function<bool()> Prologue;

  DecodeTeam(Prologue prologue, const std::vector<PartitionEntry<int32_t>>& entries, const std::vector<int>& itemEnds,
             const std::vector<int>& coarseSteps, ptrdiff_t stride, int planes, ptrdiff_t planeDistance,
             int clearItems, std::function<void(int)> clear, CoarseSynthesis coarse, FineSynthesis fine)
      : m_prologue(std::move(prologue)),
        m_entries(entries),
        m_itemEnds(itemEnds),
        m_coarseSteps(coarseSteps),
        m_clearItems(std::max(clearItems, 0)),
        m_stride(stride),
        m_planes(planes),
        m_planeDistance(planeDistance),
        m_clear(std::move(clear)),
        m_coarse(std::move(coarse)),
        m_fine(std::move(fine)) {}

  void Run() {
    DecodeTaskThreadpool* pool = DecodeTaskThreadpool::Instance();
    m_workers = std::max(1, pool->ThreadCount() + 1);
    if (m_workers > 1)
      pool->Run(m_workers, [this](int, int) { Work(); });
    else
      Work();
    if (m_prologueFailure) std::rethrow_exception(m_prologueFailure);
    m_partitionFailure->Rethrow();  // the prologue, claimed first, has ended well
    if (m_otherFailure) std::rethrow_exception(m_otherFailure);
  }

 private:
  // Thrown inside the finest level's synthesis to leave it when the
  // coarse one failed (whose failure is the one kept).
  struct Abandoned {};

  bool Planned() const { return m_planned.load(std::memory_order_acquire); }
  bool Failed() const { return Planned() && m_partitionFailure->Any(); }
  bool OtherFailed() const { return m_otherFailed.load(std::memory_order_acquire); }

  void Work() {
    for (;;) {
      if (m_finished.load(std::memory_order_acquire) || OtherFailed()) return;
      if (!Planned()) {
        if (!TakePrologue() && !TakeClear()) std::this_thread::yield();
        continue;
      }
      if (Failed()) return;
      if (!m_synthesize && m_done.load(std::memory_order_acquire) == m_count && Cleared()) return;
      // The coarse synthesis first, as soon as it can run: the others go on
      // with the partitions meanwhile.
      if (TakeCoarse() || TakeClear() || TakePartition() || TakeFine() || HelpWithPass()) continue;
      std::this_thread::yield();
    }
  }

  bool TakePrologue() {
    if (m_prologueClaimed.load(std::memory_order_relaxed) || m_prologueClaimed.exchange(true, std::memory_order_acq_rel))
      return false;
    try {
      m_synthesize = m_prologue();
      m_count = static_cast<int>(m_itemEnds.size());
      m_stepDone.reset(new std::atomic<int>[m_coarseSteps.size() + 1]());
      m_partitionFailure.reset(new CodecMgrInternals::FirstFailure(m_count));
      m_planned.store(true, std::memory_order_release);
    } catch (...) {
      m_prologueFailure = std::current_exception();
      m_otherFailed.store(true, std::memory_order_release);
    }
    return true;
  }

  bool TakeClear() {
    if (m_clearNext.load(std::memory_order_relaxed) >= m_clearItems) return false;
    const int k = m_clearNext.fetch_add(1, std::memory_order_relaxed);
    if (k >= m_clearItems) return false;
    Guarded([&] { m_clear(k); });
    m_clearDone.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }

  // The next item, if it comes before item `end` (all by default).
  bool TakePartition(int end = INT_MAX) {
    end = std::min(end, m_count);
    if (m_next.load(std::memory_order_relaxed) >= end) return false;
    const int j = m_next.fetch_add(1, std::memory_order_relaxed);
    if (j >= m_count || m_partitionFailure->After(j)) return false;
    try {
      DecodePartitions(m_entries, j == 0 ? 0 : m_itemEnds[static_cast<size_t>(j) - 1], m_itemEnds[static_cast<size_t>(j)],
                       m_stride, m_planes, m_planeDistance);
      const int step = StepOf(j);
      if (step < static_cast<int>(m_coarseSteps.size())) m_stepDone[step].fetch_add(1, std::memory_order_acq_rel);
    } catch (...) {
      m_partitionFailure->Record(j);
    }
    m_done.fetch_add(1, std::memory_order_acq_rel);
    return true;
  }

  bool Cleared() const { return m_clearDone.load(std::memory_order_acquire) == m_clearItems; }

  // The coarse step item j belongs to; the number of steps for the
  // finest level's items.
  int StepOf(int j) const {
    int step = 0;
    while (step < static_cast<int>(m_coarseSteps.size()) && j >= m_coarseSteps[static_cast<size_t>(step)]) ++step;
    return step;
  }

  bool StepDecoded(int step) const {
    const int first = step == 0 ? 0 : m_coarseSteps[static_cast<size_t>(step) - 1];
    return m_stepDone[step].load(std::memory_order_acquire) == m_coarseSteps[static_cast<size_t>(step)] - first;
  }

  // The coarse levels, each rebuilt as soon as its partitions (and those of
  // the levels above it) are in, by the thread that takes this.
  bool TakeCoarse() {
    const int steps = static_cast<int>(m_coarseSteps.size());
    if (!m_synthesize || m_coarseClaimed.load(std::memory_order_relaxed) || !Cleared() ||
        (steps > 0 && !StepDecoded(0)) ||
        Failed() || m_coarseClaimed.exchange(true, std::memory_order_acq_rel))
      return false;
    const MatrixWavelet::PassSpread spread = [this](int count, const MatrixWavelet::PassPiece& piece) {
      Spread(count, piece);
    };
    for (int step = 0; step < steps && !Failed() && !OtherFailed(); ++step) {
      // Waiting for a level, this thread takes its items that nobody has
      // taken yet (with no other thread there, it is the one to decode them).
      while (!StepDecoded(step) && !Failed() && !OtherFailed())
        if (!TakePartition(m_coarseSteps[static_cast<size_t>(step)])) std::this_thread::yield();
      if (Failed() || OtherFailed()) break;
      Guarded([&] { m_coarse(spread, step); });
    }
    m_coarseReady.store(true, std::memory_order_release);
    return true;
  }

  // Until the coarse synthesis has ended: takes it if nobody has, helps
  // with its passes otherwise. Leaves by Abandoned when something failed.
  void WaitForCoarse() {
    while (!m_coarseReady.load(std::memory_order_acquire)) {
      if (Failed() || OtherFailed()) throw Abandoned();
      if (!TakeCoarse() && !HelpWithPass()) std::this_thread::yield();
    }
    if (Failed() || OtherFailed()) throw Abandoned();
  }

  bool TakeFine() {
    if (!m_synthesize || m_driving.load(std::memory_order_relaxed) || m_done.load(std::memory_order_acquire) != m_count ||
        !Cleared() || Failed() || OtherFailed() || m_driving.exchange(true, std::memory_order_acq_rel))
      return false;
    const MatrixWavelet::PassSpread spread = [this](int count, const MatrixWavelet::PassPiece& piece) {
      Spread(count, piece);
    };
    // Once the coarse synthesis has ended well, the finest level's vertical
    // pass runs whole: one pass, one wait for its slowest piece fewer (after
    // a failure the hook leaves at once).
    std::function<void()> beforeLowHalf;
    if (!m_coarseReady.load(std::memory_order_acquire) || OtherFailed()) beforeLowHalf = [this] { WaitForCoarse(); };
    Guarded([&] {
      m_fine(spread, beforeLowHalf);
      WaitForCoarse();
    });
    m_finished.store(true, std::memory_order_release);
    return true;
  }

  void Guarded(const std::function<void()>& what) {
    try {
      what();
    } catch (const Abandoned&) {
      // The failure that caused it is already kept.
    } catch (...) {
      std::lock_guard<std::mutex> lock(m_lock);
      if (!m_otherFailure) m_otherFailure = std::current_exception();
      m_otherFailed.store(true, std::memory_order_release);
    }
  }

  // A pass in hand: chunks of [0, count) taken in turn.
  struct Pass {
    const MatrixWavelet::PassPiece* piece = nullptr;
    int count = 0;
    int chunk = 1;
    int next = 0;
    int done = 0;
    std::exception_ptr failure;
  };
  // At most the coarse and the finest synthesis run passes at a time.
  static const int kPasses = 2;

  // Takes one chunk of a pass in hand (of `only` when given) and runs it;
  // false when there is none to take.
  bool HelpWithPass(Pass* only = nullptr) {
    if (m_passesInHand.load(std::memory_order_acquire) == 0) return false;
    Pass* pass = nullptr;
    int first = 0, last = 0;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      for (Pass& p : m_passes)
        if (p.piece && p.next < p.count && (!only || &p == only)) {
          pass = &p;
          break;
        }
      if (!pass) return false;
      first = pass->next;
      last = std::min(pass->count, first + pass->chunk);
      pass->next = last;
    }
    std::exception_ptr failure;
    try {
      (*pass->piece)(first, last);
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (failure && !pass->failure) pass->failure = failure;
    pass->done += last - first;
    return true;
  }

  // The spread a synthesis runs its passes through: the pass is put in
  // hand, this thread takes chunks of it like the helpers (never of the
  // other pass in hand, which could hold it up), and returns once every
  // chunk has ended. Chunks are an even share for each thread: short
  // pieces side by side slow one another down.
  void Spread(int count, const MatrixWavelet::PassPiece& piece) {
    if (count <= 0) return;
    Pass* pass = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      for (Pass& p : m_passes)
        if (!p.piece) {
          pass = &p;
          break;
        }
      if (pass) {
        *pass = Pass();
        pass->piece = &piece;
        pass->count = count;
        pass->chunk = std::max(1, count / m_workers);
        m_passesInHand.fetch_add(1, std::memory_order_release);
      }
    }
    if (!pass) {
      piece(0, count);
      return;
    }
    std::exception_ptr failure;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(m_lock);
        if (pass->done == pass->count) {
          failure = pass->failure;
          *pass = Pass();
          m_passesInHand.fetch_sub(1, std::memory_order_release);
          break;
        }
      }
      if (!HelpWithPass(pass)) std::this_thread::yield();
    }
    if (failure) std::rethrow_exception(failure);
  }

  const Prologue m_prologue;
  const std::vector<PartitionEntry<int32_t>>& m_entries;
  const std::vector<int>& m_itemEnds;
  const std::vector<int>& m_coarseSteps;
  const int m_clearItems;
  const ptrdiff_t m_stride;
  const int m_planes;
  const ptrdiff_t m_planeDistance;
  const std::function<void(int)> m_clear;
  const CoarseSynthesis m_coarse;
  const FineSynthesis m_fine;
  int m_workers = 1;

  // Written by the prologue's thread before m_planned, read after it.
  bool m_synthesize = false;
  int m_count = 0;
  std::unique_ptr<std::atomic<int>[]> m_stepDone;  // items done of each coarse step
  std::unique_ptr<CodecMgrInternals::FirstFailure> m_partitionFailure;
  std::exception_ptr m_prologueFailure;
  std::atomic<bool> m_prologueClaimed{false};
  std::atomic<bool> m_planned{false};

  std::atomic<int> m_clearNext{0};
  std::atomic<int> m_clearDone{0};
  std::atomic<int> m_next{0};
  std::atomic<int> m_done{0};
  std::atomic<bool> m_coarseClaimed{false};
  std::atomic<bool> m_coarseReady{false};
  std::atomic<bool> m_driving{false};
  std::atomic<bool> m_finished{false};
  std::atomic<bool> m_otherFailed{false};
  std::atomic<int> m_passesInHand{0};

  std::mutex m_lock;  // guards the other failure and the passes in hand
  std::exception_ptr m_otherFailure;
  Pass m_passes[kPasses];
};

template <class T>
void DecodeLowPassRecord(const char* who, uint32_t version, T* LL, int rows, int cols, ptrdiff_t stride, int planes,
                         ptrdiff_t planeDistance, const uint8_t* data, uint32_t length) {
  PlaneData d;
  try {
    d = ReadPlaneData(version, planes, Calpeno::ByteReader(data, length));
  } catch (const Calpeno::ByteRangeError& e) {
    Corrupt(who, e.what());
  }
  DecodeLowPass(d, PlaneSet<T>{LL, stride, planeDistance, planes}, rows, cols);
}

// --- clearing what the decode leaves alone ---
//
// The canonical buffer is not cleared as a whole before a decode: the
// coders write every coefficient of their bands, so only the rest is
// cleared, which leaves the same buffer as clearing everything first.

// Clears rows x cols values at `at` in every plane from `firstPlane` on.
void ClearBlock(int32_t* at, int rows, int cols, ptrdiff_t stride, int firstPlane, int planes,
                ptrdiff_t planeDistance) {
  if (rows <= 0 || cols <= 0) return;
  for (int p = firstPlane; p < planes; ++p)
    for (int r = 0; r < rows; ++r)
      std::memset(at + p * planeDistance + r * stride, 0, static_cast<size_t>(cols) * sizeof(int32_t));
}

// The planes of a record that its coder does not write: all of them for a
// coder no writer defines, all but the first for raw values.
int FirstUnwrittenPlane(int coder, int planes) {
  if (coder == CODER_NONE) return 0;
  if (coder == CODER_RAW) return 1;
  return planes;
}

// The coder of an LL record or partition; CODER_VERSION3 (writes all) when
// the record cannot be read, as decoding it then throws.
int RecordCoder(uint32_t version, int planes, const uint8_t* data, uint32_t length) {
  try {
    return ReadPlaneData(version, planes, Calpeno::ByteReader(data, length)).coder;
  } catch (const Calpeno::ByteRangeError&) {
    return CODER_VERSION3;
  }
}

// --- components older than 2.0 ---

// The legacy decoders take their strides as int.
int LegacyStride(ptrdiff_t value) {
  if (value < 0 || value > INT32_MAX) throw std::invalid_argument("DynamicDecodeMgr::DecodeLevel: stride too large");
  return static_cast<int>(value);
}

void DecodeLegacyDetail(int16_t* first, int16_t* second, int16_t* third, int rows, int cols, ptrdiff_t stride,
                        int planes, ptrdiff_t planeDistance, const uint8_t* data, uint32_t length) {
  PreV2_0FileDecoder::Decode(first, second, third, rows, cols, LegacyStride(stride), planes,
                             LegacyStride(planeDistance), data, length);
}

void DecodeLegacyLowPass(int16_t* out, int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance,
                         const uint8_t* data, uint32_t length) {
  PreV2_0FileDecoder::Decode(out, rows, cols, LegacyStride(stride), planes, LegacyStride(planeDistance), data,
                             length);
}

// A temporary array of 16-bit values for the legacy decoders.
std::vector<int16_t> LegacyTemporary(int64_t count, int rows, int cols, int planes) {
  try {
    return std::vector<int16_t>(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    CODEC_THROW_ALLOCATION_FAILURE(
        "DynamicEncodeMgr::DecodeLevel: Failed to allocate memory for sTemp. Length = %d (shorts), Rows = %d, Cols "
        "= %d, Planes = %d",
        static_cast<int>(count), rows, cols, planes);
  }
}

void Widen(const int16_t* from, int rows, int cols, int32_t* to, ptrdiff_t stride) {
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) to[r * stride + c] = from[static_cast<ptrdiff_t>(r) * cols + c];
}

}  // namespace

// --- manager ---

DynamicDecodeMgr::DynamicDecodeMgr() : m_parallel(true) {}

DynamicDecodeMgr::DynamicDecodeMgr(const BufferPoolPtr& pool) : DecodeMgr(pool), m_parallel(true) {}

DynamicDecodeMgr::DynamicDecodeMgr(DynamicDecodeMgr& other)
    : DecodeMgr(other), m_wavelet(other.m_wavelet), m_parallel(other.m_parallel) {}

DynamicDecodeMgr& DynamicDecodeMgr::operator=(DynamicDecodeMgr& other) {
  if (this != &other) {
    DecodeMgr::operator=(other);
    m_wavelet = other.m_wavelet;
    m_parallel = other.m_parallel;
  }
  return *this;
}

DynamicDecodeMgr::~DynamicDecodeMgr() = default;

void DynamicDecodeMgr::ProcessToCanonicalForm(const uint8_t* data, uint32_t length) {
  static const char* const who = "DynamicDecodeMgr::ProcessToCanonicalForm";
  uint32_t version = 0;
  try {
    AttachHeader(data, length, who);
    if (XlateFormat(m_header.m_version, m_header.m_imageFormat) >= COLOR_JPEG)
      Corrupt(who, "a stored-format image has no wavelet levels to decode");
    version = m_header.m_version;
    // From 2.0 on the decode clears what its coders leave alone; the older
    // decoders get a cleared buffer.
    const bool cleared = version < VqkImageHeader::VERSION_2_0;
    InitFromHeaderForDecode(0, cleared);
    if (version >= VqkImageHeader::VERSION_3_0)
      m_wavelet.reset(new Z5_3_Wavelet<int>());
    else
      m_wavelet.reset(new Z10_2_Wavelet<int>(version));
    DecompressAndInvXform(data, length, !cleared);
  } catch (...) {
    // A failed decode leaves no coefficients behind, nor what the buffer
    // held before (a header refused before the buffer is set up included).
    if (m_canonicalData.get()) std::memset(m_canonicalData.get(), 0, m_canonicalLength);
    throw;
  }
  if (version >= VqkImageHeader::VERSION_2_0) ExtractTagData(data, length);
}

void DynamicDecodeMgr::ClearOutsideBands(int firstRow, int endRow) {
  // Row by row, the column spans the bands cover in that row; the rest of
  // the row is cleared.
  const int levels = m_levels;
  const ptrdiff_t stride = m_bufCols;
  struct Span {
    int first;
    int end;
  };
  std::vector<Span> spans;
  for (int r = std::max(firstRow, 0); r < std::min(endRow, m_bufRows); ++r) {
    spans.clear();
    if (r < PixelsAtLevel(m_rows, levels)) spans.push_back({0, PixelsAtLevel(m_cols, levels)});
    for (int s = 1; s <= levels; ++s) {
      const int bandRows = PixelsAtLevel(m_rows, s);
      const int bandCols = PixelsAtLevel(m_cols, s);
      const int lowRows = m_bufRows >> s;
      const int highCols = m_bufCols >> s;
      if (r < bandRows) spans.push_back({highCols, highCols + bandCols});  // LH
      if (r >= lowRows && r < lowRows + bandRows) {
        spans.push_back({0, bandCols});                 // HL
        spans.push_back({highCols, highCols + bandCols});  // HH
      }
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
    for (int p = 0; p < m_planes; ++p) {
      int32_t* row = LL(0, p) + r * stride;
      int at = 0;
      for (const Span& span : spans) {
        if (span.first >= span.end) continue;
        if (span.first > at) std::memset(row + at, 0, static_cast<size_t>(span.first - at) * sizeof(int32_t));
        at = std::max(at, span.end);
      }
      if (at < m_bufCols) std::memset(row + at, 0, static_cast<size_t>(m_bufCols - at) * sizeof(int32_t));
    }
  }
}

void DynamicDecodeMgr::DecompressAndInvXform(const uint8_t* data, uint32_t length, bool clearOutside) {
  const uint32_t version = m_header.m_version;
  const int levels = m_levels;
  const ptrdiff_t stride = m_bufCols;
  const ptrdiff_t planeDistance = static_cast<ptrdiff_t>(BufferPlaneOffset());
  const int side = GetPartitionDimension(version, std::max(m_rows, m_cols));

  // With the pool, a 5/3 image that is not small is decoded, cleared and
  // synthesised by one team of threads (unless a level table turns out
  // damaged); otherwise the buffer is cleared first.
  const int64_t bufferSamples = static_cast<int64_t>(m_bufRows) * m_bufCols;
  const bool team = m_parallel && version >= VqkImageHeader::VERSION_3_0 && bufferSamples >= kTeamSamples;

  const int llRows = PixelsAtLevel(m_rows, levels);
  const int llCols = PixelsAtLevel(m_cols, levels);
  const uint32_t llEnd = m_header.LLRecordEnd();
  // The low-pass record, checked against its stored sum.
  const auto decodeLowPass = [&] {
    if (version >= VqkImageHeader::VERSION_2_0) {
      const int coder = RecordCoder(version, m_planes, data + VqkImageHeader::HEADER_SIZE,
                                    llEnd - VqkImageHeader::HEADER_SIZE);
      ClearBlock(LL(levels, 0), llRows, llCols, stride, FirstUnwrittenPlane(coder, m_planes), m_planes, planeDistance);
    }
    DecodeLevel(version, m_format, LL(levels, 0), llRows, llCols, stride, m_planes, planeDistance,
                data + VqkImageHeader::HEADER_SIZE, llEnd - VqkImageHeader::HEADER_SIZE, side);

    uint32_t stored = 0;
    if (m_header.ReadChecksum(data, length, levels, stored) && stored != 0) {
      const uint32_t sum = VqkImageHeader::BlockSum(LL(levels, 0), llRows, llCols, static_cast<int>(stride));
      if (sum != stored) {
        CALPENO_LOG_ID(5314, LM_CRITICAL,
                       "DynamicDecodeMgr::DecompressAndInvXform: Image failed base level checksum - will not invert "
                       "properly in the Calpeno VexelonServer.\n");
        throw std::runtime_error("");
      }
    }
  };

  // Only the sum of plane 0 is checked, so only it is computed, and only
  // when the image stores it.
  uint32_t storedPlaneSum = 0;
  const bool checkSum = m_header.ReadChecksum(data, length, 0, storedPlaneSum);
  int planeSum = 0;
  bool synthesized = false;

  // From 2.0 on, every level's partitions in one list, coarsest level first
  // (with the pool: through one queue). A level whose table is damaged ends
  // the list; the levels before it are decoded first, so a failure among
  // them is still the one thrown.
  std::vector<PartitionEntry<int32_t>> entries;
  std::exception_ptr tableFailure;
  std::vector<int> itemEnds;     // with the team: the end of each of its items
  std::vector<int> coarseSteps;  // with the team: items through each of levels L .. 2
  const auto readLevels = [&] {
    static const char* const levelWho = "DynamicDecodeMgr::DecodeLevel";
    for (int s = levels; s >= 1 && !tableFailure; --s) {
      const uint32_t begin = m_header.LevelRecordBegin(s);
      const uint32_t end = m_header.LevelRecordEnd(s);
      const int rows = PixelsAtLevel(m_rows, s);
      const int cols = PixelsAtLevel(m_cols, s);
      try {
        CheckArguments(levelWho, version, rows, cols, stride, m_planes, LH(s, 0), data + begin);
        const std::vector<PartitionEntry<int32_t>> level = ReadDetailLevel(
            levelWho, version, LH(s, 0), HL(s, 0), HH(s, 0), rows, cols, stride, m_planes, data + begin, end - begin, side);
        // The partitions first: should the items fail to be added (memory),
        // they still point at partitions only.
        const int first = static_cast<int>(entries.size());
        entries.insert(entries.end(), level.begin(), level.end());
        if (team) {
          std::vector<int> items;
          AppendTeamItems(items, first, static_cast<int>(level.size()),
                          static_cast<int>(std::max<int64_t>(1, (cols + side - 1) / side)),
                          DecodeTaskThreadpool::Instance()->ThreadCount() + 1);
          itemEnds.insert(itemEnds.end(), items.begin(), items.end());
          if (s >= 2) coarseSteps.push_back(static_cast<int>(itemEnds.size()));
        }
      } catch (...) {
        tableFailure = std::current_exception();
      }
    }
    for (const PartitionEntry<int32_t>& e : entries) {
      const int first = FirstUnwrittenPlane(e.data.coder, m_planes);
      ClearBlock(e.LH, e.rows, e.cols, stride, first, m_planes, planeDistance);
      ClearBlock(e.HL, e.rows, e.cols, stride, first, m_planes, planeDistance);
      ClearBlock(e.HH, e.rows, e.cols, stride, first, m_planes, planeDistance);
    }
  };

  if (team) {
    // The low-pass record and the tables are read by the first thread of
    // the team while the others start; the 5/3 synthesis joins the decode:
    // the coarse levels are rebuilt one by one while the finer ones are
    // decoded, then the finest one's passes are shared out (its plane sum
    // comes out of its last pass).
    Z5_3_Wavelet<int>* wavelet = static_cast<Z5_3_Wavelet<int>*>(m_wavelet.get());
    const auto prologue = [&] {
      decodeLowPass();
      readLevels();
      return !tableFailure;
    };
    const auto coarse = [&](const MatrixWavelet::PassSpread& spread, int step) {
      const int level = levels - step;
      for (int p = 0; p < m_planes; ++p)
        wavelet->SynthesizeLevels(LL(0, p), m_rows, m_cols, m_bufRows, m_bufCols, level, level, &spread);
    };
    const auto fine = [&](const MatrixWavelet::PassSpread& spread, const std::function<void()>& beforeLowHalf) {
      for (int p = 0; p < m_planes; ++p)
        wavelet->SynthesizeLevels(LL(0, p), m_rows, m_cols, m_bufRows, m_bufCols, std::min(levels, 1), 1, &spread,
                                  p == 0 && checkSum ? &planeSum : nullptr, beforeLowHalf ? &beforeLowHalf : nullptr);
    };
    // Row bands of the clearing: enough to spread its first touch of the
    // buffer's pages over the threads.
    const int clearItems =
        clearOutside ? static_cast<int>(std::min<int64_t>({m_bufRows, 32, std::max<int64_t>(bufferSamples >> 16, 1)})) : 0;
    const auto clear = [&](int k) {
      ClearOutsideBands(static_cast<int>(static_cast<int64_t>(m_bufRows) * k / clearItems),
                        static_cast<int>(static_cast<int64_t>(m_bufRows) * (k + 1) / clearItems));
    };
    DecodeTeam(prologue, entries, itemEnds, coarseSteps, stride, m_planes, planeDistance, clearItems, clear, coarse,
               fine)
        .Run();
    if (tableFailure) std::rethrow_exception(tableFailure);
    synthesized = true;
  } else {
    if (clearOutside) ClearOutsideBands(0, m_bufRows);
    decodeLowPass();
    if (version >= VqkImageHeader::VERSION_2_0) {
      readLevels();
      if (m_parallel)
        DecodeQueued(entries, stride, m_planes, planeDistance);
      else
        DecodePartitions(entries, 0, static_cast<int>(entries.size()), stride, m_planes, planeDistance);
      if (tableFailure) std::rethrow_exception(tableFailure);
    } else {
      for (int s = levels; s >= 1; --s) {
        const uint32_t begin = m_header.LevelRecordBegin(s);
        const uint32_t end = m_header.LevelRecordEnd(s);
        const int rows = PixelsAtLevel(m_rows, s);
        const int cols = PixelsAtLevel(m_cols, s);
        DecodeLevel(version, m_format, LH(s, 0), HL(s, 0), HH(s, 0), rows, cols, stride, m_planes, planeDistance,
                    data + begin, end - begin, side);
      }
    }
  }

  if (synthesized) {
    // The team above has rebuilt every plane.
  } else if (version >= VqkImageHeader::VERSION_3_0) {
    // The 5/3 kernels keep no state: with the pool every large pass of
    // every plane is spread over it; the plane's sum comes out of the last
    // pass.
    DecodeTaskThreadpool* pool = m_parallel ? DecodeTaskThreadpool::Instance() : nullptr;
    const MatrixWavelet::PassSpread spread = [pool](int count, const MatrixWavelet::PassPiece& piece) {
      if (pool)
        pool->Run(count, piece);
      else
        piece(0, count);
    };
    Z5_3_Wavelet<int>* wavelet = static_cast<Z5_3_Wavelet<int>*>(m_wavelet.get());
    for (int p = 0; p < m_planes; ++p)
      wavelet->SpreadMallatSynthesize(LL(0, p), m_rows, m_cols, m_bufRows, m_bufCols, levels, nullptr, spread,
                                      p == 0 && checkSum ? &planeSum : nullptr);
  } else {
    // The planes are independent: with the pool each is inverted on its own
    // thread, planes after the first with a wavelet of their own.
    const auto synthesize = [&](int first, int last) {
      for (int p = first; p < last; ++p) {
        if (p == 0) {
          m_wavelet->InPlaceMallatSynthesize(LL(0, 0), m_rows, m_cols, m_bufRows, m_bufCols, levels, nullptr);
          continue;
        }
        WaveletHolder own(new Z10_2_Wavelet<int>(version));
        own->InPlaceMallatSynthesize(LL(0, p), m_rows, m_cols, m_bufRows, m_bufCols, levels, nullptr);
      }
    };
    if (m_parallel && m_planes > 1)
      DecodeTaskThreadpool::Instance()->Run(m_planes, synthesize);
    else
      synthesize(0, m_planes);
    if (checkSum) planeSum = static_cast<int>(VqkImageHeader::BlockSum(LL(0, 0), m_rows, m_cols, static_cast<int>(stride)));
  }
  if (checkSum && storedPlaneSum != static_cast<uint32_t>(planeSum)) {
    CALPENO_LOG_ID(5403, LM_CRITICAL,
                   "DynamicDecodeMgr::DecompressAndInvXform: Image failed level %d checksum - will not invert "
                   "properly in the Calpeno VexelonServer.",
                   0);
  }
  m_wavelet->releaseBuffer();
}

void DynamicDecodeMgr::ExtractTagData(const uint8_t* data, uint32_t length) {
  TaggedFieldReader reader(data, length);
  TaggedField field;
  while (reader.Next(field)) {
    const uint8_t* bytes = field.data;
    const uint32_t n = field.size;
    if (field.tag == VqkImageHeader::TAG_REMAPPED_EXTREMA) {
      // The walk hands this field over with its 18 bytes of data.
      Calpeno::ByteReader extrema(bytes, n);
      const bool dataRemapped = extrema.U8("remapped-data flag") != 0;
      const int32_t dataMinimum = extrema.I32("remapped data minimum");
      const int32_t dataMaximum = extrema.I32("remapped data maximum");
      const bool valuesRemapped = extrema.U8("remapped-values flag") != 0;
      const int32_t valuesMinimum = extrema.I32("remapped values minimum");
      const int32_t valuesMaximum = extrema.I32("remapped values maximum");
      RecordRemappedExtrema(dataRemapped, dataMinimum, dataMaximum, valuesRemapped, valuesMinimum, valuesMaximum);
    } else if (field.tag == VqkImageHeader::TAG_PREPROCESSING && n >= 1) {
      const uint32_t payload = n - 1;
      ByteArray copy(new (std::nothrow) uint8_t[payload == 0 ? 1 : payload]);
      const bool clipped = bytes[0] == 0;
      if (!copy.get())
        CODEC_THROW_ALLOCATION_FAILURE(
            clipped ? "DynamicEncodeMgr::ExtractTagData: Failed to allocate memory for m_clippedValuesArray. Length = "
                      "%d, fieldSize = %d"
                    : "DynamicEncodeMgr::ExtractTagData: Failed to allocate memory for m_shiftedBitsArray. Length = "
                      "%d, fieldSize = %d",
            static_cast<int>(payload), static_cast<int>(n));
      std::memcpy(copy.get(), bytes + 1, payload);
      if (clipped)
        RecordClippedData(static_cast<int32_t>(payload / 6), payload, copy);
      else
        RecordShiftedData(bytes[0], payload, copy);
    } else if (field.tag == VqkImageHeader::TAG_MODALITY_LUT) {
      DecodeModalityLUTField(bytes, n);
    }
  }
  if (reader.Truncated())
    CALPENO_LOG(LM_WARNING, "DynamicDecodeMgr::ExtractTagData: a tagged field runs past the end of the image\n");
}

void DynamicDecodeMgr::DecodeModalityLUTField(const uint8_t* field, uint32_t fieldLength) {
  static const char* const who = "DynamicDecodeMgr::DecodeModalityLUTField";
  Calpeno::ByteReader in(field, fieldLength);
  int coder = 0;
  int32_t minimum = 0, maximum = 0;
  try {
    coder = in.U8("modality LUT coder");
    minimum = in.I16("modality LUT minimum");
    maximum = in.I16("modality LUT maximum");
  } catch (const Calpeno::ByteRangeError& e) {
    Corrupt(who, e.what());
  }
  const uint64_t count = static_cast<uint64_t>(m_rows) * static_cast<uint64_t>(m_cols);
  InversionMap inversion(new (std::nothrow) int16_t[count == 0 ? 1 : count]());
  if (!inversion.get())
    CODEC_THROW_ALLOCATION_FAILURE(
        "DynamicEncodeMgr::DecodeModalityLUTField: Failed to allocate memory for m_inversionMap. Length = %d, Rows = "
        "%d, Cols = %d",
        static_cast<int>(count * 2), m_rows, m_cols);
  int16_t* values = inversion.get();
  try {
    if (coder == 3) {
      const int tile = AdaptiveArithmeticCoder::TILE_SIDE;
      AdaptiveArithmeticCoder arithmetic;
      for (int64_t top = 0; top < m_rows; top += tile) {
        for (int64_t left = 0; left < m_cols; left += tile) {
          const uint32_t tileLength = in.U32("modality LUT tile length");
          const uint8_t* tileBytes = in.Bytes(tileLength, "modality LUT tile");
          arithmetic.DecodeModalityLUTTile(tileBytes, tileLength, values + top * m_cols + left,
                                           static_cast<int>(std::min<int64_t>(tile, m_rows - top)),
                                           static_cast<int>(std::min<int64_t>(tile, m_cols - left)), m_cols);
        }
      }
    } else if (coder != 1 && coder != 2) {
      if (in.Remaining() / 2 < count) Corrupt(who, "modality LUT map shorter than the image");
      const uint8_t* map = in.Bytes(static_cast<size_t>(count) * 2, "modality LUT map");
      for (uint64_t i = 0; i < count; ++i) values[i] = static_cast<int16_t>(LoadLE16(map + 2 * i));
    }
  } catch (const Calpeno::ByteRangeError& e) {
    Corrupt(who, e.what());
  }
  RecordModalityLUTInversionMap(minimum, maximum, inversion);
}

// --- static level decoders ---

void DynamicDecodeMgr::DecodeLevel(uint32_t version, int /*format*/, int32_t* LH, int32_t* HL, int32_t* HH, int rows,
                                   int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance,
                                   const uint8_t* data, uint32_t length, int partitionSide) {
  static const char* const who = "DynamicDecodeMgr::DecodeLevel";
  CheckArguments(who, version, rows, cols, stride, planes, LH, data);
  if (version < VqkImageHeader::VERSION_2_0) {
    const int64_t band = static_cast<int64_t>(rows) * cols;
    std::vector<int16_t> temporary = LegacyTemporary(band * planes * 3, rows, cols, planes);
    int16_t* t = temporary.data();
    DecodeLegacyDetail(t, t + band, t + 2 * band, rows, cols, cols, planes, 3 * band, data, length);
    for (int p = 0; p < planes; ++p) {
      const int16_t* plane = t + 3 * band * p;
      Widen(plane, rows, cols, LH + p * planeDistance, stride);
      Widen(plane + band, rows, cols, HL + p * planeDistance, stride);
      Widen(plane + 2 * band, rows, cols, HH + p * planeDistance, stride);
    }
    return;
  }
  DecodeDetailLevel(who, version, LH, HL, HH, rows, cols, stride, planes, planeDistance, data, length, partitionSide,
                    false);
}

void DynamicDecodeMgr::DecodeLevelParallel(uint32_t version, int format, int32_t* LH, int32_t* HL, int32_t* HH,
                                           int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance,
                                           const uint8_t* data, uint32_t length, int partitionSide) {
  static const char* const who = "DynamicDecodeMgr::DecodeLevel";
  if (version < VqkImageHeader::VERSION_2_0) {
    DecodeLevel(version, format, LH, HL, HH, rows, cols, stride, planes, planeDistance, data, length, partitionSide);
    return;
  }
  CheckArguments(who, version, rows, cols, stride, planes, LH, data);
  DecodeDetailLevel(who, version, LH, HL, HH, rows, cols, stride, planes, planeDistance, data, length, partitionSide,
                    true);
}

void DynamicDecodeMgr::DecodeLevel(uint32_t version, int /*format*/, int32_t* LL, int rows, int cols,
                                   ptrdiff_t stride, int planes, ptrdiff_t planeDistance, const uint8_t* data,
                                   uint32_t length, int /*partitionSide*/) {
  static const char* const who = "DynamicDecodeMgr::DecodeLevel";
  CheckArguments(who, version, rows, cols, stride, planes, LL, data);
  if (version < VqkImageHeader::VERSION_2_0) {
    const int64_t band = static_cast<int64_t>(rows) * cols;
    std::vector<int16_t> temporary = LegacyTemporary(band * planes, rows, cols, planes);
    DecodeLegacyLowPass(temporary.data(), rows, cols, cols, planes, band, data, length);
    for (int p = 0; p < planes; ++p) Widen(temporary.data() + band * p, rows, cols, LL + p * planeDistance, stride);
    return;
  }
  DecodeLowPassRecord(who, version, LL, rows, cols, stride, planes, planeDistance, data, length);
}

void DynamicDecodeMgr::DecodeLevelShorts(uint32_t version, int /*format*/, int16_t* LH, int16_t* HL, int16_t* HH,
                                         int rows, int cols, ptrdiff_t stride, int planes, ptrdiff_t planeDistance,
                                         const uint8_t* data, uint32_t length, int partitionSide) {
  static const char* const who = "DynamicDecodeMgr::DecodeLevelShorts";
  CheckArguments(who, version, rows, cols, stride, planes, LH, data);
  if (version < VqkImageHeader::VERSION_2_0) {
    DecodeLegacyDetail(LH, HL, HH, rows, cols, stride, planes, planeDistance, data, length);
    return;
  }
  DecodeDetailLevel(who, version, LH, HL, HH, rows, cols, stride, planes, planeDistance, data, length, partitionSide,
                    true);
}

void DynamicDecodeMgr::DecodeLevelShorts(uint32_t version, int /*format*/, int16_t* LL, int rows, int cols,
                                         ptrdiff_t stride, int planes, ptrdiff_t planeDistance, const uint8_t* data,
                                         uint32_t length, int /*partitionSide*/) {
  static const char* const who = "DynamicDecodeMgr::DecodeLevelShorts";
  CheckArguments(who, version, rows, cols, stride, planes, LL, data);
  if (version < VqkImageHeader::VERSION_2_0) {
    DecodeLegacyLowPass(LL, rows, cols, stride, planes, planeDistance, data, length);
    return;
  }
  DecodeLowPassRecord(who, version, LL, rows, cols, stride, planes, planeDistance, data, length);
}
