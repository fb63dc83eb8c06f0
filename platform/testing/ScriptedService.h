// A scripted Python stand-in of an HTTP service that a test starts and reads:
// the script binds 127.0.0.1 port 0, prints the port as its first line, then
// prints one tab-separated line per request it received (the fields and their
// order are the script's own; bodies usually in hex). The service stops with
// the object. Header-only; tests include it from the root.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/testing/Peer.h"

namespace TestSupport {

// Bytes from the hex text the scripts print bodies in.
inline std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

class ScriptedService {
 public:
  // Throws std::runtime_error when the script does not report a port that
  // answers.
  explicit ScriptedService(const std::string& script) : process_({Python3(), script}) {
    port_ = std::atoi(process_.ReadLine().c_str());
    if (port_ <= 0 || !PortAnswers(port_)) throw std::runtime_error("scripted service did not start: " + script);
  }

  int Port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // The fields of the next request line; none when no line came within
  // timeoutMs.
  std::vector<std::string> Next(int timeoutMs = 10000) {
    const std::string line = process_.ReadLine(timeoutMs);
    std::vector<std::string> fields;
    if (line.empty()) return fields;
    size_t begin = 0;
    for (size_t tab; (tab = line.find('\t', begin)) != std::string::npos; begin = tab + 1)
      fields.push_back(line.substr(begin, tab - begin));
    fields.push_back(line.substr(begin));
    return fields;
  }

 private:
  Peer process_;
  int port_ = 0;
};

}  // namespace TestSupport
