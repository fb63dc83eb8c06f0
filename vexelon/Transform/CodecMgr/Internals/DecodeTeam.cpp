/*
 * Runs one decode as a series of claims: each thread loops in Work, where the Take methods claim
 * work through atomics and report whether they did any. The prologue's plan is published by
 * m_planned, finished partitions open the coarse and then the finest synthesis, and both share out
 * their passes through Spread and HelpWithPass. A thread reads Seen before it looks for work and
 * passes that value to Idle, so a change in between ends the wait at once. Failures are kept, and
 * Run rethrows one after the team has left.
 */
#include "vexelon/Transform/CodecMgr/Internals/DecodeTeam.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "vexelon/Transform/CodecMgr/DecodeTaskThreadpool.h"

namespace CodecMgrInternals {

// Items end at row ends even when that leaves a short one. With count 10, rowLength 4 and 2
// workers, wanted is 4 and length 3, giving the ends 3, 4, 7, 8 and 10, each plus first. rowLength
// must be at least 1, as it is a divisor.
void AppendTeamItems(std::vector<int>& itemEnds, int first, int count, int rowLength, int workers) {
  const int wanted = 2 * std::max(workers, 1);
  const int length = std::min(rowLength, std::max(2, (count + wanted - 1) / wanted));
  for (int at = 0; at < count;) {
    const int rowEnd = std::min(count, (at / rowLength + 1) * rowLength);
    at = std::min(rowEnd, at + length);
    itemEnds.push_back(first + at);
  }
}

namespace {

TeamWork WithClearItemsBounded(TeamWork work) {
  // Cleared tests for equality with a count that starts at 0, so a negative number of items would
  // never be reached.
  work.clearItems = std::max(work.clearItems, 0);
  return work;
}

}  // namespace

DecodeTeam::DecodeTeam(TeamWork work) : m_work(WithClearItemsBounded(std::move(work))) {}

void DecodeTeam::Run() {
  DecodeTaskThreadpool* pool = DecodeTaskThreadpool::Instance();
  m_workers = std::max(1, pool->ThreadCount() + 1);
  if (m_workers > 1)
    pool->Run(m_workers, [this](int, int) { Work(); });
  else
    Work();
  // Must be tested first: after a failed prologue m_partitionFailure may still be null.
  if (m_prologueFailure) std::rethrow_exception(m_prologueFailure);
  m_partitionFailure->Rethrow();  // the prologue, claimed first, has ended well
  if (m_otherFailure) std::rethrow_exception(m_otherFailure);
}

void DecodeTeam::Work() {
  for (;;) {
    const uint32_t seen = Seen();
    if (m_finished.load(std::memory_order_acquire) || OtherFailed()) return;
    // Until the plan is published, m_count and the vectors may still be changing, so only the
    // prologue and the clearing can be taken.
    if (!Planned()) {
      if (!TakePrologue() && !TakeClear()) Idle(seen);
      continue;
    }
    if (Failed()) return;
    // Without synthesis nobody sets m_finished, so the counts alone tell a thread to leave.
    if (!m_synthesize && m_done.load(std::memory_order_acquire) == m_count && Cleared()) return;
    // The coarse synthesis first, as soon as it can run: the others go on
    // with the partitions meanwhile.
    if (TakeCoarse() || TakeClear() || TakePartition() || TakeFine() || HelpWithPass()) continue;
    Idle(seen);
  }
}

void DecodeTeam::Idle(uint32_t seen) {
  // A few turns first: most of the waits between the steps of a decode are
  // short, and a turn costs less than a sleep and a wake.
  for (int turn = 0; turn < 4; ++turn) {
    if (Seen() != seen) return;
    std::this_thread::yield();
  }
  std::unique_lock<std::mutex> lock(m_idleLock);
  // Counted before the generation is tested, while Changed raises the generation before it reads
  // this count. So either this thread sees the new generation or Changed sees it idle and
  // notifies.
  m_idle.fetch_add(1, std::memory_order_seq_cst);
  m_wake.wait_for(lock, std::chrono::milliseconds(1), [&] { return Seen() != seen; });
  m_idle.fetch_sub(1, std::memory_order_seq_cst);
}

void DecodeTeam::Changed() {
  m_generation.fetch_add(1, std::memory_order_seq_cst);
  // A thread counted in m_idle is either waiting or about to test the
  // generation under the lock: taking the lock orders this wake after it.
  if (m_idle.load(std::memory_order_seq_cst) > 0) {
    { std::lock_guard<std::mutex> lock(m_idleLock); }
    m_wake.notify_all();
  }
}

bool DecodeTeam::TakePrologue() {
  if (m_prologueClaimed.load(std::memory_order_relaxed) || m_prologueClaimed.exchange(true, std::memory_order_acq_rel))
    return false;
  try {
    m_synthesize = m_work.prologue();
    m_count = static_cast<int>(m_work.itemEnds->size());
    m_stepDone.reset(new std::atomic<int>[m_work.coarseSteps->size() + 1]());
    m_partitionFailure.reset(new FirstFailure(m_count));
    // Must come last: this release store makes the fields written above visible to threads that
    // find Planned true.
    m_planned.store(true, std::memory_order_release);
  } catch (...) {
    m_prologueFailure = std::current_exception();
    m_otherFailed.store(true, std::memory_order_release);
  }
  Changed();
  return true;
}

bool DecodeTeam::TakeClear() {
  if (m_clearNext.load(std::memory_order_relaxed) >= m_work.clearItems) return false;
  const int k = m_clearNext.fetch_add(1, std::memory_order_relaxed);
  // Several threads can pass the first test together, so the number drawn is tested again.
  if (k >= m_work.clearItems) return false;
  Guarded([&] { m_work.clear(k); });
  // A failed band is counted too, since Guarded keeps its exception; OtherFailed then stops the
  // work.
  if (m_clearDone.fetch_add(1, std::memory_order_acq_rel) + 1 == m_work.clearItems) Changed();
  return true;
}

bool DecodeTeam::TakePartition(int end) {
  end = std::min(end, m_count);
  if (m_next.load(std::memory_order_relaxed) >= end) return false;
  const int j = m_next.fetch_add(1, std::memory_order_relaxed);
  // Other threads may have moved the counter since the test, so j can lie at or beyond end. Such
  // an item is still decoded if it is within m_count, because its number will not be drawn again.
  if (j >= m_count || m_partitionFailure->After(j)) return false;
  try {
    const std::vector<int>& itemEnds = *m_work.itemEnds;
    m_work.decodePartitions(j == 0 ? 0 : itemEnds[static_cast<size_t>(j) - 1], itemEnds[static_cast<size_t>(j)]);
    const int step = StepOf(j);
    if (step < static_cast<int>(m_work.coarseSteps->size())) {
      // Reached only when decoding ended well, so a failed item keeps its coarse step from ever
      // counting as decoded.
      m_stepDone[step].fetch_add(1, std::memory_order_acq_rel);
      if (StepDecoded(step)) Changed();
    }
  } catch (...) {
    m_partitionFailure->Record(j);
    Changed();
  }
  // Failed items count here as well. The failure is recorded first, so a thread that sees the full
  // count can also see the failure.
  if (m_done.fetch_add(1, std::memory_order_acq_rel) + 1 == m_count) Changed();
  return true;
}

// With coarseSteps 2, 2, 5, items 0 and 1 belong to step 0, items 2 to 4 to step 2 and later ones
// to 3, the finest level. Step 1 has no items and counts as decoded from the start.
int DecodeTeam::StepOf(int j) const {
  const std::vector<int>& coarseSteps = *m_work.coarseSteps;
  int step = 0;
  while (step < static_cast<int>(coarseSteps.size()) && j >= coarseSteps[static_cast<size_t>(step)]) ++step;
  return step;
}

bool DecodeTeam::StepDecoded(int step) const {
  const std::vector<int>& coarseSteps = *m_work.coarseSteps;
  const int first = step == 0 ? 0 : coarseSteps[static_cast<size_t>(step) - 1];
  return m_stepDone[step].load(std::memory_order_acquire) == coarseSteps[static_cast<size_t>(step)] - first;
}

bool DecodeTeam::TakeCoarse() {
  const std::vector<int>& coarseSteps = *m_work.coarseSteps;
  const int steps = static_cast<int>(coarseSteps.size());
  // The exchange stands last so that the claim is used up only when step 0 can really run; later
  // steps are waited for in the loop below.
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
    for (;;) {
      const uint32_t seen = Seen();
      if (StepDecoded(step) || Failed() || OtherFailed()) break;
      if (!TakePartition(coarseSteps[static_cast<size_t>(step)])) Idle(seen);
    }
    if (Failed() || OtherFailed()) break;
    Guarded([&] { m_work.coarse(spread, step); });
  }
  // Set after a failure too, so that WaitForCoarse ends; it tests for failures afterwards.
  m_coarseReady.store(true, std::memory_order_release);
  Changed();
  return true;
}

void DecodeTeam::WaitForCoarse() {
  for (;;) {
    const uint32_t seen = Seen();
    if (m_coarseReady.load(std::memory_order_acquire)) break;
    if (Failed() || OtherFailed()) throw Abandoned();
    // The coarse synthesis can become possible between this thread's own try in Work and its
    // TakeFine, so it may still be unclaimed here.
    if (!TakeCoarse() && !HelpWithPass()) Idle(seen);
  }
  if (Failed() || OtherFailed()) throw Abandoned();
}

bool DecodeTeam::TakeFine() {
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
    m_work.fine(spread, beforeLowHalf);
    // Covers a fine synthesis that ran without the hook: unless something failed, m_finished is
    // set only after the coarse levels are done.
    WaitForCoarse();
  });
  m_finished.store(true, std::memory_order_release);
  Changed();
  return true;
}

void DecodeTeam::Guarded(const std::function<void()>& what) {
  try {
    what();
  } catch (const Abandoned&) {
    // The failure that caused it is already kept.
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (!m_otherFailure) m_otherFailure = std::current_exception();
      m_otherFailed.store(true, std::memory_order_release);
    }
    Changed();
  }
}

bool DecodeTeam::HelpWithPass(Pass* only) {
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
    // Claimed under the lock but run outside it, so other threads can take chunks meanwhile. The
    // entry cannot be reset before this chunk is added to done.
    pass->next = last;
  }
  std::exception_ptr failure;
  try {
    (*pass->piece)(first, last);
  } catch (...) {
    failure = std::current_exception();
  }
  bool ended;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (failure && !pass->failure) pass->failure = failure;
    // A chunk that threw is added too, otherwise Spread would wait for it without end.
    pass->done += last - first;
    // Worked out under the lock because the owner may reset the entry as soon as the pass is
    // complete; pass must not be used after this block.
    ended = pass->done == pass->count;
  }
  if (ended) Changed();
  return true;
}

void DecodeTeam::Spread(int count, const MatrixWavelet::PassPiece& piece) {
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
      // Only the address is kept, which holds because this call does not return before every chunk
      // has ended.
      pass->piece = &piece;
      pass->count = count;
      // Rounded down, so a remainder makes one or more extra chunks: 100 rows for 8 workers give
      // eight chunks of 12 and one of 4.
      pass->chunk = std::max(1, count / m_workers);
      m_passesInHand.fetch_add(1, std::memory_order_release);
    }
  }
  // With both entries in use the pass runs whole on this thread.
  if (!pass) {
    piece(0, count);
    return;
  }
  Changed();
  std::exception_ptr failure;
  for (;;) {
    const uint32_t seen = Seen();
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (pass->done == pass->count) {
        // Taken out before the reset below, which clears it and frees the entry for another pass.
        failure = pass->failure;
        *pass = Pass();
        m_passesInHand.fetch_sub(1, std::memory_order_release);
        break;
      }
    }
    if (!HelpWithPass(pass)) Idle(seen);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace CodecMgrInternals
