#include "vexelon/Transform/CodecMgr/DecodeTaskThreadpool.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include <ace/Manual_Event.h>
#include <ace/Message_Block.h>

#include "basekit/OS/Processors.h"
#include "platform/Log.h"

// One queued run: what to decode, who takes it, and how the caller learns
// it has ended. Shared by the caller and the queue's message: a run the
// caller took back is still in the queue when the caller leaves.
struct DecodeTaskThreadpool::Task {
  const DecodeTaskThreadpool::RunFunction* decode;
  int first;
  int last;
  DecodeTaskThreadpool::RunFunction own;  // what `decode` points at for Start's work
  std::atomic<bool> taken{false};  // by a pool thread or back by the caller, once
  ACE_Manual_Event done;           // signalled when a pool thread has ended it, failed or not
  std::exception_ptr failure;

  Task(const DecodeTaskThreadpool::RunFunction* d, int f, int l) : decode(d), first(f), last(l), done(0) {}
};

namespace {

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

  std::vector<std::shared_ptr<Task>> queued;
  std::exception_ptr ownFailure;
  try {
    queued.reserve(static_cast<size_t>(runs - 1));
    for (int k = 0; k + 1 < runs; ++k) {
      int first, last;
      runBounds(k, first, last);
      std::shared_ptr<Task> task = std::make_shared<Task>(&decode, first, last);
      if (!Queue(task)) {
        // The queue is closed (the process is ending): decode it here.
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
  // Runs that no pool thread has started yet (its threads busy with other
  // callers' runs, or kept waiting by the machine's load) are taken back
  // and decoded here, the last queued first: the call never waits for a
  // thread to become free for work it can do itself.
  std::vector<bool> ranHere(queued.size(), false);
  for (size_t k = queued.size(); k-- > 0;) {
    Task& task = *queued[k];
    if (task.taken.exchange(true, std::memory_order_acq_rel)) continue;
    ranHere[k] = true;
    try {
      decode(task.first, task.last);
    } catch (...) {
      task.failure = std::current_exception();
    }
  }
  // Every run a pool thread took writes into the caller's planes: wait for
  // all of them before anything leaves this call.
  std::exception_ptr failure = ownFailure;
  for (size_t k = 0; k < queued.size(); ++k) {
    Task& task = *queued[k];
    if (!ranHere[k]) task.done.wait();
    // Taken out of the task: a pool thread may hold the task last, and the
    // failure is this thread's to read and to free.
    std::exception_ptr taskFailure = std::move(task.failure);
    if (!failure) failure = std::move(taskFailure);
  }
  if (failure) std::rethrow_exception(failure);
}

bool DecodeTaskThreadpool::Queue(const std::shared_ptr<Task>& task) {
  std::unique_ptr<std::shared_ptr<Task>> held(new std::shared_ptr<Task>(task));
  ACE_Message_Block* message = new ACE_Message_Block(reinterpret_cast<const char*>(held.get()), sizeof(std::shared_ptr<Task>));
  if (putq(message) == -1) {
    message->release();
    return false;
  }
  held.release();  // the message's now; svc frees it
  return true;
}

std::unique_ptr<DecodeTaskThreadpool::Started> DecodeTaskThreadpool::Start(std::function<void()> work) {
  std::shared_ptr<Task> task = std::make_shared<Task>(nullptr, 0, 1);
  task->own = [work = std::move(work)](int, int) { work(); };
  task->decode = &task->own;
  std::unique_ptr<Started> started(new Started);
  started->task_ = task;
  // No pool thread, or the queue closed: Wait does the work.
  if (m_threadCount > 0) Queue(task);
  return started;
}

DecodeTaskThreadpool::Started::~Started() {
  try {
    Wait();
  } catch (...) {
    // The starter that never asked learns nothing of its failure.
  }
}

void DecodeTaskThreadpool::Started::Wait() {
  if (!task_) return;
  std::shared_ptr<Task> task = std::move(task_);
  if (!task->taken.exchange(true, std::memory_order_acq_rel)) {
    (*task->decode)(task->first, task->last);  // nobody took it: done here, its failure straight out
    return;
  }
  task->done.wait();
  std::exception_ptr failure = std::move(task->failure);  // freed here, not by the pool thread
  if (failure) std::rethrow_exception(failure);
}

int DecodeTaskThreadpool::svc() {
  ACE_Message_Block* message = nullptr;
  while (getq(message) != -1) {
    std::unique_ptr<std::shared_ptr<Task>> held(reinterpret_cast<std::shared_ptr<Task>*>(message->base()));
    message->release();
    Task& task = **held;
    // The caller took it back and decoded it itself.
    if (task.taken.exchange(true, std::memory_order_acq_rel)) continue;
    try {
      (*task.decode)(task.first, task.last);
    } catch (...) {
      CALPENO_LOG(LM_DEBUG, "PerformDecodeShorts task failed.\n");
      task.failure = std::current_exception();
    }
    task.done.signal();  // the caller may leave from here on
  }
  return 0;
}
