// A private X server for one test: Xvfb started on a display number it
// picks itself (-displayfd), reachable only through its local socket, and
// stopped when the object goes. available() is false when Xvfb is missing or
// never said which display it took.
//
// Xvfb writes the display number, alone on a line, to the descriptor given
// with -displayfd; it is told to use its standard output, which the platform
// captures together with its standard error (the server's own chatter), so
// the number is the first line that holds only digits.
#pragma once

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

// Xlib defines Status as a macro; keep it away from the platform's header.
#pragma push_macro("Status")
#undef Status
#include "platform/Process.h"
#pragma pop_macro("Status")

class XvfbServer {
 public:
  explicit XvfbServer(const std::vector<std::string>& screens) {
    const char* program = nullptr;
    for (const char* place : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"})
      if (access(place, X_OK) == 0) program = place;
    if (!program) return;
    Platform::ProcessSpec spec;
    spec.argv = {program, "-displayfd", "1", "-nolisten", "tcp", "-noreset"};
    for (size_t i = 0; i < screens.size(); ++i) {
      spec.argv.push_back("-screen");
      spec.argv.push_back(std::to_string(i));
      spec.argv.push_back(screens[i]);
    }
    try {
      process_ = std::make_unique<Platform::Process>(spec);
    } catch (const std::system_error&) {
      return;
    }
    // Bounded: a server that neither answers nor ends within 20 s is taken
    // as unavailable (and stopped by the destructor).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((display_ = DisplayIn(process_->Output())).empty() && process_->Running() &&
           std::chrono::steady_clock::now() < deadline)
      process_->Wait(20);
  }
  ~XvfbServer() {
    // SIGTERM first, so the server removes its socket and lock file; the
    // facility kills what is still running after the grace time.
    if (process_ && process_->Running()) {
      process_->Signal(SIGTERM);
      process_->Finish(5000);
    }
  }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool available() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  // ":N" for the first complete line of output that is a number, else "".
  static std::string DisplayIn(const std::string& output) {
    size_t start = 0;
    for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = output.substr(start, end - start);
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return ":" + line;
    }
    return "";
  }

  std::unique_ptr<Platform::Process> process_;
  std::string display_;
};
