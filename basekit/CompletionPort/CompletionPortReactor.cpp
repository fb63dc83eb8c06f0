/*
 * Runs handlers on one thread from the packets of a CompletionPort. Registration pairs a handle
 * with a fresh key, start opens the gate that handleEvents waits at, and runLoop looks up the
 * handler for the key the port answers. The atomic active_ flag decides whether the loop goes on;
 * gateLock_ guards the gate, while handleEvents holds tableLock_ for as long as the loop runs.
 */
#include "basekit/CompletionPort/CompletionPortReactor.h"

#include <ace/Guard_T.h>

#include "platform/Log.h"

CompletionPortReactor::CompletionPortReactor() = default;

CompletionPortReactor::~CompletionPortReactor() = default;

void CompletionPortReactor::registerHandler(ACE_HANDLE handle, ACE_Event_Handler* handler) {
  // Checked before tableLock_ is taken: the running loop holds that lock, so a handler that
  // registers from inside the active loop gets the exception, not a deadlock.
  if (isActive())
    throw CompletionPortReactorException("Attempt to register a handler while the reactor is running");
  ACE_Guard<ACE_Thread_Mutex> guard(tableLock_);
  try {
    port_.registerHandle(handle, nextKey_);
  } catch (const CompletionPortException& e) {
    CALPENO_LOG_ID(1302, LM_CRITICAL, "CompletionPortReactor::registerHandler: CompletionPortException: %C\n",
                   e.what());
    throw CompletionPortReactorException("Unable to add transport");
  }
  handlers_[nextKey_] = std::make_pair(handle, handler);
  // Reached only when the port took the handle, so a failed registration uses up no key.
  ++nextKey_;
}

void CompletionPortReactor::start() {
  std::lock_guard<std::mutex> guard(gateLock_);
  if (active_) return;
  active_ = true;
  gateOpen_ = true;
  gateOpened_.notify_all();
}

void CompletionPortReactor::stop() {
  active_ = false;
  {
    // A loop still waiting at the gate wakes, finds the reactor stopped and
    // returns.
    std::lock_guard<std::mutex> guard(gateLock_);
    gateOpen_ = true;
    gateOpened_.notify_all();
  }
  // Wakes a loop blocked in listen(); keys start at 1, so -1 belongs to no handler.
  port_.post(-1);
}

int CompletionPortReactor::dispatchEvent(std::pair<ACE_HANDLE, ACE_Event_Handler*>& entry) {
  if (!entry.second) return 0;
  return port_.GetAsyncIOStatus() ? entry.second->handle_input(entry.first)
                                  : entry.second->handle_exception(entry.first);
}

void CompletionPortReactor::dispatchAndKeep(Table::iterator entry) {
  if (dispatchEvent(entry->second) != -1) return;
  // Copied out because erase invalidates the entry. The handle leaves port and table before
  // handle_close, which may close the descriptor or delete the handler.
  const ACE_HANDLE handle = entry->second.first;
  ACE_Event_Handler* handler = entry->second.second;
  port_.unregisterHandle(handle);
  handlers_.erase(entry);
  handler->handle_close(handle, ACE_Event_Handler::READ_MASK);
}

void CompletionPortReactor::handleEvents() {
  {
    std::unique_lock<std::mutex> gate(gateLock_);
    gateOpened_.wait(gate, [this] { return gateOpen_; });
    if (!isActive()) return;
  }
  ACE_Guard<ACE_Thread_Mutex> guard(tableLock_);
  try {
    runLoop();
  } catch (const CompletionPortException& e) {
    CALPENO_LOG_ID(1306, LM_CRITICAL, "CompletionPortReactor::handleEvents: CompletionPortException: %C\n",
                   e.what());
    throw CompletionPortReactorException("Completion port error");
  }
}

void CompletionPortReactor::runLoop() {
  for (auto it = handlers_.begin(); it != handlers_.end();) {
    // The iterator moves on before the call, which may erase the current entry.
    auto current = it++;
    dispatchAndKeep(current);
  }
  for (;;) {
    const int key = port_.listen();
    if (!isActive()) break;
    auto entry = handlers_.find(key);
    if (entry == handlers_.end()) {
      CALPENO_LOG_ID(1304, LM_WARNING,
                     "CompletionPortReactor::handleEvents: Received an unknown completion key: %d.\n", key);
      continue;
    }
    dispatchAndKeep(entry);
  }
}
