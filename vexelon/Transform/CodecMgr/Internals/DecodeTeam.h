// The whole decode of a large 5/3 image by one team of threads: the pool's
// threads and the caller decode the partitions, clear the buffer and rebuild
// the planes together (internal to DynamicDecodeMgr).
#pragma once

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "vexelon/Transform/CodecMgr/Internals/FirstFailure.h"
#include "vexelon/Transform/WaveletXforms/MatrixWavelet.h"

namespace CodecMgrInternals {

// Appends the ends of the team's items for one level's `count` partitions
// (in row order, `rowLength` to a row), the first at entry `first`: runs of
// one row of partitions, so that a thread writes whole rows of the bands
// rather than short pieces of rows beside other threads' pieces (on some
// machines several threads writing beside each other go no faster than
// one); shorter where the level has too few rows for about two items a
// worker, but never shorter than a pair where a row holds two.
void AppendTeamItems(std::vector<int>& itemEnds, int first, int count, int rowLength, int workers);

// What a team is given to do. The prologue fills the vectors that
// itemEnds and coarseSteps point at; they are read only after it.
struct TeamWork {
  // Rebuilds one coarse level: step 0 the coarsest.
  typedef std::function<void(const MatrixWavelet::PassSpread&, int step)> CoarseSynthesis;
  // Rebuilds the finest level; an empty beforeLowHalf: no hook to call.
  typedef std::function<void(const MatrixWavelet::PassSpread&, const std::function<void()>& beforeLowHalf)>
      FineSynthesis;

  // Reads the low-pass record and the level tables, which give the
  // partitions, the ends of the items and the coarse steps (for each coarse
  // level, coarsest first, the number of items up to the end of that
  // level's partitions); false: decode them and synthesise nothing.
  std::function<bool()> prologue;
  // Decodes the partitions [first, last) of the list, in order.
  std::function<void(int first, int last)> decodePartitions;
  const std::vector<int>* itemEnds = nullptr;
  const std::vector<int>* coarseSteps = nullptr;
  // Clears band `k` of `clearItems` row bands outside the coded bands.
  int clearItems = 0;
  std::function<void(int k)> clear;
  CoarseSynthesis coarse;
  FineSynthesis fine;
};

// Runs the whole decode of a 5/3 image on the pool, in one run of the
// pool's threads and the caller. The first thread there runs the prologue
// (a failure there is the one thrown and ends the work); the others clear
// meanwhile. Then four kinds of work are taken as they become possible:
//  - clearing the buffer outside the bands, in `clearItems` row bands,
//    which no coder writes;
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
// work. A failed partition ends the work: the items after it are not
// decoded, and the failure of the first item in the list that failed is the
// one thrown, as a decode in list order would throw it; nothing is
// synthesised after it. A failed clearing or synthesis is thrown only when
// every partition was decoded. When the prologue says not to synthesise (a
// damaged level table ended the list), the partitions it gave are decoded
// and nothing is synthesised.
class DecodeTeam {
 public:
  explicit DecodeTeam(TeamWork work);
  DecodeTeam(const DecodeTeam&) = delete;
  DecodeTeam& operator=(const DecodeTeam&) = delete;

  // Returns when every thread of the team has left; throws the failure kept.
  void Run();

 private:
  // Thrown inside the finest level's synthesis to leave it when the
  // coarse one failed (whose failure is the one kept).
  struct Abandoned {};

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

  bool Planned() const { return m_planned.load(std::memory_order_acquire); }
  bool Failed() const { return Planned() && m_partitionFailure->Any(); }
  bool OtherFailed() const { return m_otherFailed.load(std::memory_order_acquire); }
  bool Cleared() const { return m_clearDone.load(std::memory_order_acquire) == m_work.clearItems; }

  void Work();
  bool TakePrologue();
  bool TakeClear();
  // The next item, if it comes before item `end` (all by default).
  bool TakePartition(int end = INT_MAX);
  // The coarse step item j belongs to; the number of steps for the
  // finest level's items.
  int StepOf(int j) const;
  bool StepDecoded(int step) const;
  // The coarse levels, each rebuilt as soon as its partitions (and those of
  // the levels above it) are in, by the thread that takes this.
  bool TakeCoarse();
  // Until the coarse synthesis has ended: takes it if nobody has, helps
  // with its passes otherwise. Leaves by Abandoned when something failed.
  void WaitForCoarse();
  bool TakeFine();
  void Guarded(const std::function<void()>& what);
  // The team's state as last changed (see Changed); read before looking
  // for work, handed to Idle when none was found.
  uint32_t Seen() const { return m_generation.load(std::memory_order_seq_cst); }
  // Waits for a change since `seen` (bounded: a missed one costs a short
  // sleep, never a hang). A thread with nothing to take waits here instead
  // of turning round on the processor, which on a busy machine takes time
  // from the threads that do have work, the team's own included.
  void Idle(uint32_t seen);
  // Says that work may have become possible or a wait may be over: the
  // prologue planned, the clearing or a coarse level's partitions done,
  // every partition in, a pass put in hand or ended, a synthesis ended, a
  // failure kept.
  void Changed();
  // Takes one chunk of a pass in hand (of `only` when given) and runs it;
  // false when there is none to take.
  bool HelpWithPass(Pass* only = nullptr);
  // The spread a synthesis runs its passes through: the pass is put in
  // hand, this thread takes chunks of it like the helpers (never of the
  // other pass in hand, which could hold it up), and returns once every
  // chunk has ended. Chunks are an even share for each thread: short
  // pieces side by side slow one another down.
  void Spread(int count, const MatrixWavelet::PassPiece& piece);

  const TeamWork m_work;
  int m_workers = 1;

  // Written by the prologue's thread before m_planned, read after it.
  bool m_synthesize = false;
  int m_count = 0;
  std::unique_ptr<std::atomic<int>[]> m_stepDone;  // items done of each coarse step
  std::unique_ptr<FirstFailure> m_partitionFailure;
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

  std::atomic<uint32_t> m_generation{0};
  std::atomic<int> m_idle{0};  // threads in Idle
  std::mutex m_idleLock;
  std::condition_variable m_wake;

  std::mutex m_lock;  // guards the other failure and the passes in hand
  std::exception_ptr m_otherFailure;
  Pass m_passes[kPasses];
};

}  // namespace CodecMgrInternals
