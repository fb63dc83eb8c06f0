// The recording stand-in of the study-authority service for the accessor
// tests (data/study_authority_server.py): started on 127.0.0.1 by the test,
// stopped when the object goes. Each request it received comes back as a
// Recorded, in order; waits are bounded.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/testing/Peer.h"
#include "platform/testing/ScriptedService.h"

namespace AccessorTesting {

struct Recorded {
  std::string method;
  std::string target;                                       // as received
  std::vector<std::string> segments;                        // decoded
  std::vector<std::pair<std::string, std::string>> query;   // decoded, in order
  std::string accept;
  std::string contentType;
  std::string methodOverride;
  std::string transactionId;  // the TransactionId cookie's value
  std::string authorization;
  std::string body;
  bool received = false;

  // The decoded value of query parameter `name`; "<absent>" when missing.
  std::string Query(const std::string& name) const {
    for (const auto& item : query)
      if (item.first == name) return item.second;
    return "<absent>";
  }
};

inline std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t begin = 0;
  for (;;) {
    const size_t end = text.find(separator, begin);
    parts.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) return parts;
    begin = end + 1;
  }
}

class StudyAuthorityServer {
 public:
  StudyAuthorityServer() : service_(std::string(CALPENO_TEST_DATA_DIR) + "/study_authority_server.py") {}
  int Port() const { return service_.Port(); }
  std::string BaseUri() const { return service_.Url("/"); }

  // The next request received, waiting at most timeoutMs; received false
  // when none came.
  Recorded Next(int timeoutMs = 10000) {
    Recorded r;
    const std::vector<std::string> f = service_.Next(timeoutMs);
    if (f.size() != 10) return r;
    r.received = true;
    r.method = f[0];
    r.target = f[1];
    for (const std::string& s : Split(f[2], '/')) r.segments.push_back(TestSupport::Unhex(s));
    if (!f[3].empty()) {
      for (const std::string& item : Split(f[3], '&')) {
        const size_t eq = item.find('=');
        r.query.emplace_back(item.substr(0, eq), TestSupport::Unhex(item.substr(eq + 1)));
      }
    }
    r.accept = f[4];
    r.contentType = f[5];
    r.methodOverride = f[6];
    r.transactionId = f[7];
    r.authorization = f[8];
    r.body = TestSupport::Unhex(f[9]);
    return r;
  }

 private:
  TestSupport::ScriptedService service_;
};

}  // namespace AccessorTesting
