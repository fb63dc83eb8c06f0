// Test helper shared by the libraries' suites: collects every line the
// process logs through ACE while the object lives, whichever thread logs it,
// and keeps it off stderr. Header-only; tests include it from the root.
#pragma once

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Record.h>

#include "platform/Log.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

class LogCapture : public ACE_Log_Msg_Backend {
 public:
  LogCapture() {
    ACE_Log_Msg* log = ACE_Log_Msg::instance();
    previousBackend_ = ACE_Log_Msg::msg_backend(this);
    previousFlags_ = log->flags();
    log->set_flags(ACE_Log_Msg::CUSTOM);
    log->clr_flags(ACE_Log_Msg::STDERR);
    previousDebug_ = Platform::SetDebugLogging(true);  // a test sees every line
  }
  ~LogCapture() override {
    ACE_Log_Msg* log = ACE_Log_Msg::instance();
    log->clr_flags(ACE_Log_Msg::CUSTOM);
    ACE_Log_Msg::msg_backend(previousBackend_);
    log->set_flags(previousFlags_);
    Platform::SetDebugLogging(previousDebug_);
  }
  int open(const ACE_TCHAR*) override { return 0; }
  int reset() override { return 0; }
  int close() override { return 0; }
  ssize_t log(ACE_Log_Record& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += record.msg_data();
    lines_.emplace_back(static_cast<ACE_Log_Priority>(record.type()), record.msg_data());
    return 0;
  }
  // Whether a line logged at `priority` holds `part`.
  bool ContainsAt(ACE_Log_Priority priority, const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [linePriority, line] : lines_)
      if (linePriority == priority && line.find(part) != std::string::npos) return true;
    return false;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  bool Contains(const std::string& part) { return Text().find(part) != std::string::npos; }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    text_.clear();
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::string text_;
  std::vector<std::pair<ACE_Log_Priority, std::string>> lines_;
  ACE_Log_Msg_Backend* previousBackend_ = nullptr;
  unsigned long previousFlags_ = 0;
  bool previousDebug_ = false;
};

}  // namespace TestSupport
