#include "vexelon/Transform/CodecMgr/DecodeTaskThreadpool.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include <ace/Manual_Event.h>
#include <ace/Message_Block.h>

#include "basekit/OS/Processors.h"
#include "platform/Log.h"

namespace {

// One queued run: what to decode, and how the caller learns it has ended.
struct DecodeTask {
  const DecodeTaskThreadpool::RunFunction* decode;
  int first;
  int last;
  ACE_Manual_Event done;  // signalled when the run has ended, failed or not
  std::exception_ptr failure;

  DecodeTask(const DecodeTaskThreadpool::RunFunction* d, int f, int l) : decode(d), first(f), last(l), done(0) {}
};

DecodeTaskThreadpool* g_pool = nullptr;

}  // namespace

DecodeTaskThreadpool::DecodeTaskThreadpool() : m_threadCount(0) {
  // Runs are small records; the queue never makes a caller wait to queue one.
  msg_queue()->high_water_mark(size_t(1) << 30);
  const int wanted = Calpeno::NumberOfProcessors() - 1;
  if (wanted > 0) {
    if (activate(THR_NEW_LWP | THR_JOINABLE | THR_INHERIT_SCHED, wanted) == 0) {
      m_threadCount = wanted;
    } else {
      CALPENO_LOG(LM_ERROR, "DecodeTaskThreadpool::DecodeTaskThreadpool: cannot start %d decode threads; "
                            "levels are decoded on the calling thread\n", wanted);
    }
  }
}

DecodeTaskThreadpool::~DecodeTaskThreadpool() = default;

DecodeTaskThreadpool* DecodeTaskThreadpool::Instance() {
  // A function-local static is built once, under the runtime's own lock.
  static DecodeTaskThreadpool* instance = [] {
    DecodeTaskThreadpool* pool = new DecodeTaskThreadpool;
    g_pool = pool;
    std::atexit(&DecodeTaskThreadpool::StopAtExit);
    return pool;
  }();
  return instance;
}

void DecodeTaskThreadpool::StopAtExit() {
  // Closing the queue ends every thread; they are waited for so that none
  // is still running while the process tears its libraries down.
  if (!g_pool) return;
  g_pool->msg_queue()->deactivate();
  g_pool->wait();
}

void DecodeTaskThreadpool::SplitRuns(int partitions, int poolThreads, int& runs, int& runLength) {
  if (partitions <= 0) {
    runs = 0;
    runLength = 0;
    return;
  }
  const long long workers = static_cast<long long>(poolThreads < 0 ? 0 : poolThreads) + 1;
  runs = static_cast<int>(workers < partitions ? workers : partitions);
  runLength = (partitions + runs - 1) / runs;
}

void DecodeTaskThreadpool::Run(int partitions, const RunFunction& decode) {
  int runs = 0;
  int runLength = 0;
  SplitRuns(partitions, m_threadCount, runs, runLength);
  if (runs == 0) return;
  auto runBounds = [&](int k, int& first, int& last) {
    const long long f = static_cast<long long>(k) * runLength;
    const long long l = f + runLength;
    first = static_cast<int>(f < partitions ? f : partitions);
    last = static_cast<int>(l < partitions ? l : partitions);
  };

  std::vector<std::unique_ptr<DecodeTask>> queued;
  std::exception_ptr ownFailure;
  try {
    queued.reserve(static_cast<size_t>(runs - 1));
    for (int k = 0; k + 1 < runs; ++k) {
      int first, last;
      runBounds(k, first, last);
      std::unique_ptr<DecodeTask> task(new DecodeTask(&decode, first, last));
      ACE_Message_Block* message =
          new ACE_Message_Block(reinterpret_cast<const char*>(task.get()), sizeof(DecodeTask));
      if (putq(message) == -1) {
        // The queue is closed (the process is ending): decode it here.
        message->release();
        decode(first, last);
        continue;
      }
      queued.push_back(std::move(task));
    }
    int first, last;
    runBounds(runs - 1, first, last);
    if (first < last) decode(first, last);
  } catch (...) {
    ownFailure = std::current_exception();
  }
  // Every queued run writes into the caller's planes and reads its task
  // record: wait for all of them before anything leaves this call.
  std::exception_ptr failure = ownFailure;
  for (const std::unique_ptr<DecodeTask>& task : queued) {
    task->done.wait();
    if (!failure && task->failure) failure = task->failure;
  }
  if (failure) std::rethrow_exception(failure);
}

int DecodeTaskThreadpool::svc() {
  ACE_Message_Block* message = nullptr;
  while (getq(message) != -1) {
    DecodeTask* task = reinterpret_cast<DecodeTask*>(message->base());
    message->release();
    try {
      (*task->decode)(task->first, task->last);
    } catch (...) {
      CALPENO_LOG(LM_DEBUG, "PerformDecodeShorts task failed.\n");
      task->failure = std::current_exception();
    }
    task->done.signal();  // the caller may free the task from here on
  }
  return 0;
}
