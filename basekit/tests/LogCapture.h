// Collects every log line of the process while it lives, for tests that
// check what was logged.
#pragma once

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Record.h>

#include <mutex>
#include <string>
#include <vector>

class LogCapture : public ACE_Log_Msg_Backend {
 public:
  LogCapture() {
    previous_ = ACE_Log_Msg::msg_backend(this);
    ACE_Log_Msg::instance()->set_flags(ACE_Log_Msg::CUSTOM);
  }
  ~LogCapture() override {
    ACE_Log_Msg::instance()->clr_flags(ACE_Log_Msg::CUSTOM);
    ACE_Log_Msg::msg_backend(previous_);
  }
  int open(const ACE_TCHAR*) override { return 0; }
  int reset() override { return 0; }
  int close() override { return 0; }
  ssize_t log(ACE_Log_Record& record) override {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(record.msg_data());
    return 0;
  }
  bool Contains(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  ACE_Log_Msg_Backend* previous_ = nullptr;
  std::mutex lock_;
  std::vector<std::string> lines_;
};
