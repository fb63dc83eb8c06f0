// Test helpers of the transport suites: real HTTP servers on 127.0.0.1,
// started by a test and stopped when the helper goes. Header-only.
//
//   ScriptedServer  the Python server of scripted_server.py (exact requests,
//                   chosen status codes, silence, truncation, redirects)
//   Nginx           nginx with a configuration made for the test: a plain
//                   and a second plain port, a TLS port with a self-signed
//                   certificate for 127.0.0.1 (and one more
//                   with an expired certificate), keep-alive of
//                   1 s and 3 requests, every request logged with its TCP
//                   connection number
//
// Every wait is bounded; a server that does not come up fails the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/testing/Certificates.h"
#include "platform/testing/Nginx.h"
#include "platform/testing/Peer.h"
#include "platform/testing/ScriptedService.h"
#include "platform/testing/TestKit.h"

namespace TransportTesting {

// The transport/testing folder, found from the suite's data folder.
inline std::string TestingDir() {
  std::string base = CALPENO_TEST_DATA_DIR;
  return base.substr(0, base.rfind("/transport/")) + "/transport/testing";
}

class ScriptedServer {
 public:
  // It binds port 0 and prints the port it got as its first line.
  ScriptedServer() : service_(TestingDir() + "/scripted_server.py") {}
  int Port() const { return service_.Port(); }
  std::string Authority() const { return "127.0.0.1:" + std::to_string(Port()); }
  std::string Url(const std::string& path) const { return service_.Url(path); }

 private:
  TestSupport::ScriptedService service_;
};

class Nginx {
 public:
  Nginx() : nginx_(4, &Prepare) {}

  // A file of `size` bytes under the document root.
  void AddFile(const std::string& name, size_t size) {
    const std::string path = nginx_.Path("www/" + name);
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 16, 'b');
    for (size_t done = 0; done < size; done += block.size()) out.write(block.data(), std::min(block.size(), size - done));
    out.close();
    chmod(path.c_str(), 0644);
  }
  // A file of `size` zero bytes under the document root that takes no disk
  // space (a hole).
  void AddSparseFile(const std::string& name, uint64_t size) {
    const std::string path = nginx_.Path("www/" + name);
    std::ofstream(path, std::ios::binary).close();
    if (truncate(path.c_str(), static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot size " + path);
    chmod(path.c_str(), 0644);
  }
  int Port() const { return nginx_.Port(0); }
  int SecondPort() const { return nginx_.Port(1); }
  int TlsPort() const { return nginx_.Port(2); }
  std::string Url(const std::string& path) const { return nginx_.Url(path); }
  std::string TlsUrl(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(TlsPort()) + path;
  }
  // A TLS port whose certificate expired in 2020.
  std::string ExpiredTlsUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(nginx_.Port(3)) + path;
  }
  std::string CertificateFile() const { return nginx_.Path("cert.pem"); }
  // Waits until nginx has closed every keep-alive connection that has been
  // idle since before the call: opens one of its own, asks for a page on it
  // and waits for nginx to close it for idleness (after the keep-alive time
  // of 1 s; 10 s at most). Answers whether it was closed.
  bool WaitForIdleConnectionsClosed() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    bool closed = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd ready{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) break;  // still open
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got > 0 || (got < 0 && errno == EINTR)) continue;  // the reply comes before the close
        closed = got == 0 || errno == ECONNRESET;
        break;
      }
    }
    ::close(fd);
    return closed;
  }
  size_t Lines() const {
    const std::string log = TestSupport::ReadFile(nginx_.Path("connections.log"));
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  // The TCP connection number of each logged request, in order, once at
  // least `atLeast` requests are logged (nginx logs after answering; 2 s at
  // most).
  std::vector<long> Connections(size_t atLeast = 0) const {
    TestSupport::WaitUntil([&] { return Lines() >= atLeast; }, 2000);
    std::vector<long> numbers;
    std::istringstream log(TestSupport::ReadFile(nginx_.Path("connections.log")));
    std::string line;
    while (std::getline(log, line)) numbers.push_back(std::atol(line.c_str()));
    return numbers;
  }

 private:
  // The document root, a self-signed certificate for 127.0.0.1 and one
  // expired since 2020; answers the servers: a plain
  // and a second plain port, a TLS port and the expired TLS port,
  // keep-alive of 1 s and 3 requests, every request logged with its TCP
  // connection number.
  static std::string Prepare(const TestSupport::LocalNginx& nginx) {
    nginx.Write("www/small.txt", std::string(1024, 'a'));
    nginx.Write("www/index.html", "hello");
    const std::string dir = nginx.Folder();
    using TestSupport::KeyKind;
    const auto current = TestSupport::MakeCertificate({"127.0.0.1", "IP:127.0.0.1", KeyKind::EcP256, true});
    nginx.Write("cert.pem", current.CertificatePem());
    nginx.Write("key.pem", current.KeyPem());
    // From 2020-01-01 to 2020-01-02.
    const auto expired =
        TestSupport::MakeCertificate({"127.0.0.1", "IP:127.0.0.1", KeyKind::EcP256, false, 1577836800, 1577923200});
    nginx.Write("expired.pem", expired.CertificatePem());
    nginx.Write("expired-key.pem", expired.KeyPem());
    chmod((dir + "/key.pem").c_str(), 0644);
    chmod((dir + "/expired-key.pem").c_str(), 0644);

    std::ostringstream conf;
    const auto listen = [&](size_t i) { return "127.0.0.1:" + std::to_string(nginx.Port(i)); };
    conf << "  log_format conn '$connection $request_method $uri $status';\n"
         << "  access_log " << dir << "/connections.log conn;\n"
         << "  client_body_buffer_size 1m; client_max_body_size 0;\n"
         << "  keepalive_timeout 1s; keepalive_requests 3;\n"
         << "  default_type text/plain;\n"
         << "  server {\n    listen " << listen(0) << ";\n    listen " << listen(1) << ";\n"
         << "    listen " << listen(2) << " ssl;\n"
         << "    ssl_certificate " << dir << "/cert.pem;\n    ssl_certificate_key " << dir << "/key.pem;\n"
         << "    root " << dir << "/www;\n"
         << "    location = /sink { return 200 \"ok\"; }\n"
         << "    location = /nocontent { return 204; }\n"
         << "    location = /tohttp { return 302 http://" << listen(0) << "/index.html; }\n"
         << "  }\n"
         << "  server {\n    listen " << listen(3) << " ssl;\n"
         << "    ssl_certificate " << dir << "/expired.pem;\n    ssl_certificate_key " << dir << "/expired-key.pem;\n"
         << "    root " << dir << "/www;\n  }\n";
    return conf.str();
  }

  TestSupport::LocalNginx nginx_;
};

}  // namespace TransportTesting
