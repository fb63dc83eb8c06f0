/*
 * Merges two packet sources into one epoll wait: descriptors that turn readable or fail, and
 * packets posted by hand. Posted packets sit in a locked deque while an eventfd counts them, so
 * the same wait sees both kinds. listen() tells them apart by the event's 64-bit data and answers
 * a key, leaving the outcome in status_. Copies share the State with its descriptors and deque,
 * but each copy has its own status_.
 */
#include "basekit/CompletionPort/CompletionPort.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/Log.h"

namespace {

// The epoll data of the wake-up descriptor; registered handles carry their
// key in the low and the descriptor in the high half.
constexpr uint64_t kPostedMarker = ~uint64_t(0);

// Key 7 on descriptor 5 gives 0x0000000500000007. Negative descriptors are refused at
// registration, so the high half is never all ones and the data of a handle never equals
// kPostedMarker.
uint64_t EventData(ACE_HANDLE handle, int key) {
  return (uint64_t(uint32_t(handle)) << 32) | uint32_t(key);
}

}  // namespace

struct CompletionPort::State {
  int epollFd = -1;
  int wakeFd = -1;
  std::mutex postedLock;
  std::deque<std::pair<int, bool>> posted;

  ~State() {
    if (wakeFd >= 0) close(wakeFd);
    if (epollFd >= 0) close(epollFd);
  }
};

CompletionPort::CompletionPort() : state_(std::make_shared<State>()) {
  state_->epollFd = epoll_create1(EPOLL_CLOEXEC);
  // In semaphore mode a read takes 1 off the count, so two posts keep the descriptor readable for
  // two listens. Non-blocking, so a reader that comes too late gets an error instead of hanging.
  state_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kPostedMarker;
  if (state_->epollFd < 0 || state_->wakeFd < 0 ||
      epoll_ctl(state_->epollFd, EPOLL_CTL_ADD, state_->wakeFd, &event) != 0)
    throw CompletionPortException("Error creating IO completion port");
}

CompletionPort::~CompletionPort() = default;

ACE_HANDLE CompletionPort::getHandle() const { return state_->epollFd; }

void CompletionPort::registerHandle(ACE_HANDLE handle, int completionKey) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = EventData(handle, completionKey);
  if (handle < 0 || epoll_ctl(state_->epollFd, EPOLL_CTL_ADD, handle, &event) != 0) {
    // epoll_ctl was not called for a negative handle, so errno is set here for the %m in the log.
    if (handle < 0) errno = EBADF;
    CALPENO_LOG_ID(1300, LM_CRITICAL,
                   "CompletionPort::registerHandle: Problem registering completion port handle: OS Error %m.\n");
    throw CompletionPortException("CompletionPort::registerHandler error");
  }
}

void CompletionPort::unregisterHandle(ACE_HANDLE handle) {
  if (handle >= 0) epoll_ctl(state_->epollFd, EPOLL_CTL_DEL, handle, nullptr);
}

void CompletionPort::post(int completionKey, bool success) {
  {
    // The packet is queued before the counter is raised: a listener that has read the counter must
    // find it in the deque.
    std::lock_guard<std::mutex> guard(state_->postedLock);
    state_->posted.emplace_back(completionKey, success);
  }
  const uint64_t one = 1;
  ssize_t written;
  do {
    written = write(state_->wakeFd, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
}

int CompletionPort::listen() {
  for (;;) {
    epoll_event event{};
    const int ready = epoll_wait(state_->epollFd, &event, 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const unsigned code = static_cast<unsigned>(errno);
      CALPENO_LOG(LM_ERROR, "CompletionPort::listen(): GetQueuedCompletionStatus returned false. Error Code: %u\n",
                  code);
      status_ = 0;
      throw CompletionPortException("CompletionPort::listen: the port cannot be waited on");
    }
    if (ready == 0) continue;

    if (event.data.u64 == kPostedMarker) {
      uint64_t count = 0;
      if (read(state_->wakeFd, &count, sizeof count) != sizeof count) continue;  // taken already
      std::pair<int, bool> packet;
      {
        std::lock_guard<std::mutex> guard(state_->postedLock);
        if (state_->posted.empty()) continue;
        packet = state_->posted.front();
        state_->posted.pop_front();
      }
      status_ = packet.second ? 1 : 0;
      if (!packet.second)
        CALPENO_LOG(LM_ERROR, "CompletionPort::listen(): GetQueuedCompletionStatus returned false. Error Code: %u\n",
                    0u);
      return packet.first;
    }

    const int key = static_cast<int>(uint32_t(event.data.u64));
    const ACE_HANDLE handle = static_cast<ACE_HANDLE>(event.data.u64 >> 32);
    // A hang-up with data still to read counts as success, so the handler can fetch the rest; an
    // error flag counts as failure even then.
    const bool failed = (event.events & EPOLLERR) || ((event.events & EPOLLHUP) && !(event.events & EPOLLIN));
    if (!failed) {
      status_ = 1;
      return key;
    }
    // The handle's operation failed: tell why and stop watching it.
    int code = 0;
    socklen_t length = sizeof code;
    // Non-sockets such as pipes fail getsockopt, and a plain hang-up may leave no error; both are
    // reported as EPIPE.
    if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &code, &length) != 0 || code == 0) code = EPIPE;
    CALPENO_LOG(LM_ERROR, "CompletionPort::listen(): GetQueuedCompletionStatus returned false. Error Code: %u\n",
                static_cast<unsigned>(code));
    // Left in the set, the failed handle would be reported again by later waits, as epoll keeps
    // signalling the condition.
    epoll_ctl(state_->epollFd, EPOLL_CTL_DEL, handle, nullptr);
    status_ = 0;
    return key;
  }
}
