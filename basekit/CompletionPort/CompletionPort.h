// CompletionPort: a queue of completion packets for a set of registered
// handles, each known by a completion key. A registered handle yields a
// packet whenever it can be read without blocking (success) or when it fails
// or its peer hangs up (failure); other packets are posted by hand. listen()
// hands out one packet at a time.
//
// Built over epoll: a readable handle keeps yielding packets until it has
// been read, so a handler reads what is there each time it is called; a
// handle that failed is taken out of the set and yields no further packet.
// Copies share one port, which is closed with the last copy. Handles are
// descriptors that can wait: sockets, pipes, terminals, eventfds and the
// like; regular files are always ready and cannot join.
#pragma once

#include <ace/Basic_Types.h>
#include <ace/SString.h>
#include <ace/os_include/os_fcntl.h>

#include <exception>
#include <memory>

#include "basekit/BasekitExport.h"

class BASEKIT_EXPORT CompletionPortException : public std::exception {
 public:
  explicit CompletionPortException(const ACE_CString& text) : text_(text) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  ACE_CString text_;
};

class BASEKIT_EXPORT CompletionPort {
 public:
  // Throws CompletionPortException "Error creating IO completion port".
  CompletionPort();
  CompletionPort(const CompletionPort&) = default;
  CompletionPort& operator=(const CompletionPort&) = default;
  ~CompletionPort();

  // Adds a handle under a completion key; throws CompletionPortException
  // "CompletionPort::registerHandler error" when the handle cannot be added.
  void registerHandle(ACE_HANDLE handle, int completionKey);
  // Takes a handle out of the set; its packets stop. Unknown handles are
  // ignored.
  void unregisterHandle(ACE_HANDLE handle);

  // Waits without time limit for the next packet and answers its completion
  // key; GetAsyncIOStatus then tells whether the operation succeeded (failed
  // packets are logged). Throws CompletionPortException when the port itself
  // can no longer be waited on.
  int listen();

  // Queues a packet with the given key and outcome; a waiting listen() wakes.
  void post(int completionKey, bool success = true);

  ACE_HANDLE getHandle() const;
  // Non-zero when the last packet reported success; 1 before the first.
  int GetAsyncIOStatus() const { return status_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  int status_ = 1;
};
