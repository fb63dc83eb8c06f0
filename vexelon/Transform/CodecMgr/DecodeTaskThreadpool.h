// The process-wide pool of decode threads.
//
// A detail level cut into several partitions is decoded in runs of
// consecutive partitions: with t pool threads, u = min(t + 1, partitions)
// runs of ceil(partitions / u) partitions each. Runs 0 .. u - 2 are queued
// to the pool, the caller decodes the last run itself, then takes back and
// decodes every queued run that no pool thread has started yet (its threads
// busy with other callers' runs, or kept off the processors by the
// machine's load), and waits only for the runs under way. Each run is
// decoded once, by one thread. The pool has one thread fewer than the
// processors (the caller is the last worker), none on a one-processor
// machine, so large levels keep every processor busy and small ones stay
// on the caller's thread.
//
// Runs of different callers share the one queue in arrival order. Run()
// returns only when every run of the call has ended; a run that failed
// makes Run() rethrow its exception then (the caller's own failure first).
#pragma once

#include <functional>
#include <memory>

#include <ace/Task.h>

#include "vexelon/VexelonExport.h"

class VEXELON_EXPORT DecodeTaskThreadpool : public ACE_Task<ACE_MT_SYNCH> {
  // A queued run or started work (DecodeTaskThreadpool.cpp).
  struct Task;

 public:
  // Decodes partitions [first, last) of one level.
  typedef std::function<void(int first, int last)> RunFunction;

  // The pool, created with its threads on first use; it lives until the
  // process ends.
  static DecodeTaskThreadpool* Instance();

  // Threads of the pool (processors - 1, at least 0).
  int ThreadCount() const { return m_threadCount; }

  // How `partitions` partitions are cut for a pool of `poolThreads`
  // threads: the number of runs u and the partitions per run. Run k holds
  // partitions k x runLength up to min((k + 1) x runLength, partitions) - 1
  // (the last runs may be empty).
  static void SplitRuns(int partitions, int poolThreads, int& runs, int& runLength);

  // Decodes partitions 0 .. partitions - 1 in runs as above; returns when
  // every run has ended and rethrows the first failure.
  void Run(int partitions, const RunFunction& decode);

  // Work started on the pool for the caller, who waits for it (Wait, or
  // the destructor) before anything the work touches goes.
  class VEXELON_EXPORT Started {
   public:
    // Waits; a failure is then dropped.
    ~Started();
    // Returns once the work has ended, having done it on this thread if no
    // pool thread had taken it yet; rethrows its failure. Once: later calls
    // return at once.
    void Wait();

   private:
    friend class DecodeTaskThreadpool;
    Started() = default;
    std::shared_ptr<Task> task_;
  };
  // Starts `work` on a pool thread as soon as one is free (behind the runs
  // queued before it); on a pool without threads it is done in Wait.
  std::unique_ptr<Started> Start(std::function<void()> work);

  int svc() override;

 private:
  // Queues a task for the pool's threads; false when the queue is closed.
  bool Queue(const std::shared_ptr<Task>& task);

  DecodeTaskThreadpool();
  ~DecodeTaskThreadpool() override;
  static void StopAtExit();

  int m_threadCount;
};
