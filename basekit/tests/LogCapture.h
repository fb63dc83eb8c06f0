// Test helper: collects what the calling thread logs through ACE while the
// object lives.
#pragma once

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Callback.h>
#include <ace/Log_Record.h>

#include <mutex>
#include <string>

namespace TestSupport {

// The callback belongs to the ACE_Log_Msg instance of the current thread, so create and destroy
// the object on the same thread, and end nested captures in reverse order.
class LogCapture : public ACE_Log_Msg_Callback {
 public:
  LogCapture() {
    ACE_Log_Msg* log = ACE_Log_Msg::instance();
    previousCallback_ = log->msg_callback(this);
    previousFlags_ = log->flags();
    log->set_flags(ACE_Log_Msg::MSG_CALLBACK);
    log->clr_flags(ACE_Log_Msg::STDERR);
  }
  ~LogCapture() override {
    ACE_Log_Msg* log = ACE_Log_Msg::instance();
    log->msg_callback(previousCallback_);
    // set_flags only adds bits, so MSG_CALLBACK is cleared first; it comes back if the saved flags
    // had it, as does STDERR.
    log->clr_flags(ACE_Log_Msg::MSG_CALLBACK);
    log->set_flags(previousFlags_);
  }
  void log(ACE_Log_Record& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += record.msg_data();
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  // Must not hold the mutex itself, because Text() locks it and std::mutex is not recursive.
  bool Contains(const std::string& part) { return Text().find(part) != std::string::npos; }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
  }

 private:
  std::mutex mutex_;
  std::string text_;
  ACE_Log_Msg_Callback* previousCallback_ = nullptr;
  unsigned long previousFlags_ = 0;
};

}  // namespace TestSupport
