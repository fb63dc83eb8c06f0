// Test helper shared by the basekit and dicomkit suites: the process
// reactor's event loop on a thread of its own (the libraries run none).
// Child roles come from platform/testing/TestKit.h.
#pragma once

#include <ace/Reactor.h>
#include <ace/Thread.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/testing/TestKit.h"
#include <vector>

namespace TestSupport {

class ReactorLoop {
 public:
  ReactorLoop() {
    ACE_Reactor* reactor = ACE_Reactor::instance();
    reactor->reset_reactor_event_loop();
    thread_ = std::thread([reactor] {
      reactor->owner(ACE_Thread::self());
      reactor->run_reactor_event_loop();
    });
  }
  ~ReactorLoop() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    ACE_Reactor::instance()->end_reactor_event_loop();
    thread_.join();
    ACE_Reactor::instance()->reset_reactor_event_loop();
  }
  // Waits until the loop has ended by itself (a handler ended it).
  void Join() {
    if (thread_.joinable()) thread_.join();
    ACE_Reactor::instance()->reset_reactor_event_loop();
  }

 private:
  std::thread thread_;
};

}  // namespace TestSupport
