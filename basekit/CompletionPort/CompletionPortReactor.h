// CompletionPortReactor: a small event loop over a CompletionPort for host
// programs. Handlers are registered before the loop starts; the thread that
// calls handleEvents runs the loop and calls every handler, one at a time:
// handle_input(handle) for a successful packet, handle_exception(handle) for
// a failed one. A handler that answers -1 is taken out (its handle_close
// runs). start() opens the loop's gate, from any thread; stop() ends the loop
// from any thread, also one that has not started yet.
#pragma once

#include <ace/Event_Handler.h>
#include <ace/SString.h>
#include <ace/Thread_Mutex.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "basekit/BasekitExport.h"
#include "basekit/CompletionPort/CompletionPort.h"

class BASEKIT_EXPORT CompletionPortReactorException : public std::exception {
 public:
  explicit CompletionPortReactorException(const ACE_CString& text) : text_(text) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  ACE_CString text_;
};

class BASEKIT_EXPORT CompletionPortReactor {
 public:
  CompletionPortReactor();
  virtual ~CompletionPortReactor();
  CompletionPortReactor(const CompletionPortReactor&) = delete;
  CompletionPortReactor& operator=(const CompletionPortReactor&) = delete;

  // Throws CompletionPortReactorException "Attempt to register a handler
  // while the reactor is running", or "Unable to add transport" when the
  // handle cannot join the port. The handler is not owned.
  void registerHandler(ACE_HANDLE handle, ACE_Event_Handler* handler);
  void start();
  // Runs the loop until stop(); every handler first gets one handle_input in
  // which it may start its work. Throws CompletionPortReactorException
  // "Completion port error" when the port fails.
  void handleEvents();
  void stop();

  // The port, for posting packets to the loop.
  CompletionPort& getPort() { return port_; }

 protected:
  bool isActive() const { return active_; }
  // Calls the handler for the port's last outcome; answers the handler's
  // result.
  int dispatchEvent(std::pair<ACE_HANDLE, ACE_Event_Handler*>& entry);

 private:
  using Table = std::map<int, std::pair<ACE_HANDLE, ACE_Event_Handler*>>;
  void dispatchAndKeep(Table::iterator entry);
  void runLoop();

  CompletionPort port_;
  Table handlers_;
  int nextKey_ = 1;
  ACE_Thread_Mutex tableLock_;
  std::mutex gateLock_;
  std::condition_variable gateOpened_;
  bool gateOpen_ = false;
  std::atomic<bool> active_{false};
};
