// Test helpers of the transport suites: real HTTP servers on 127.0.0.1,
// started by a test and stopped when the helper goes. Header-only.
//
//   ScriptedServer  the Python server of scripted_server.py (exact requests,
//                   chosen status codes, silence, truncation, redirects)
//   Nginx           nginx with a configuration made for the test: a plain
//                   and a second plain port, a TLS port with a self-signed
//                   certificate made by openssl for 127.0.0.1 (and one more
//                   with an expired certificate), keep-alive of
//                   1 s and 3 requests, every request logged with its TCP
//                   connection number
//
// Every wait is bounded; a server that does not come up fails the test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/TestKit.h"

namespace TransportTesting {

// The transport/testing folder, found from the suite's data folder.
inline std::string TestingDir() {
  std::string base = CALPENO_TEST_DATA_DIR;
  return base.substr(0, base.rfind("/transport/")) + "/transport/testing";
}

inline std::string MakeTempDir() {
  char pattern[] = "/tmp/calpeno-transport-XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  chmod(pattern, 0755);  // nginx's workers may run as another account
  return pattern;
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

using TestSupport::ReadFile;

inline int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

inline bool PortAnswers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

inline bool WaitForPort(int port, int milliseconds = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < end) {
    if (PortAnswers(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A registry store of the test's own, so settings a test writes never reach
// tests running in parallel.
using TestSupport::ScopedRegistryRoot;

// Runs a program; stdout can be read line by line (bounded wait). Stopped
// with SIGTERM, then SIGKILL, when the object goes.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv, bool quiet = true) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      if (quiet) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
      }
      close(out[0]);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::string ReadLine(int milliseconds = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      char chunk[256];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n > 0)
        buffer_.append(chunk, static_cast<size_t>(n));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::string();
  }

  bool Running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// The system's Python (Debian's python3 package), else the first on PATH.
inline std::string Python() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

class ScriptedServer {
 public:
  ScriptedServer() : process_({Python(), TestingDir() + "/scripted_server.py"}) {
    port_ = std::atoi(process_.ReadLine().c_str());
    if (port_ <= 0 || !WaitForPort(port_)) throw std::runtime_error("scripted server did not start");
  }
  int Port() const { return port_; }
  std::string Authority() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Url(const std::string& path) const { return "http://" + Authority() + path; }

 private:
  ChildProcess process_;
  int port_ = 0;
};

class Nginx {
 public:
  Nginx() : dir_(MakeTempDir()) {
    mkdir((dir_ + "/www").c_str(), 0755);
    mkdir((dir_ + "/temp").c_str(), 0777);
    WriteFile(dir_ + "/www/small.txt", std::string(1024, 'a'));
    WriteFile(dir_ + "/www/index.html", "hello");
    chmod((dir_ + "/www/small.txt").c_str(), 0644);
    chmod((dir_ + "/www/index.html").c_str(), 0644);
    const std::string openssl = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                                dir_ + "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1";
    if (std::system(openssl.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    chmod((dir_ + "/key.pem").c_str(), 0644);
    // A second self-signed certificate, expired since 2020, made with openssl ca.
    const std::string expired =
        "cd " + dir_ + " && mkdir -p ca && touch ca/index.txt && echo 01 > ca/serial && "
        "printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=ca/index.txt\\nnew_certs_dir=ca\\nserial=ca/serial\\n"
        "default_md=sha256\\npolicy=p\\ncopy_extensions=copy\\n[p]\\ncommonName=supplied\\n' > ca/ca.cnf && "
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout expired-key.pem -out ca/req.pem >/dev/null 2>&1 && "
        "openssl ca -batch -config ca/ca.cnf -selfsign -keyfile expired-key.pem -in ca/req.pem -out expired.pem "
        "-startdate 20200101000000Z -enddate 20200102000000Z >/dev/null 2>&1 && chmod 644 expired-key.pem";
    if (std::system(expired.c_str()) != 0) throw std::runtime_error("openssl could not make an expired certificate");
    // A port found free may be taken by a parallel test before nginx binds
    // it: then again with other ports.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      secondPort_ = FreePort();
      tlsPort_ = FreePort();
      expiredTlsPort_ = FreePort();
      WriteFile(dir_ + "/nginx.conf", Configuration());
      unlink((dir_ + "/nginx.pid").c_str());
      process_.reset(new ChildProcess({"nginx", "-e", dir_ + "/error.log", "-p", dir_, "-c", dir_ + "/nginx.conf"}));
      // nginx writes its pid file once it holds every port; it gives up on
      // a port in use after a few seconds.
      for (int i = 0; i < 1000 && process_->Running() && access((dir_ + "/nginx.pid").c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (process_->Running() && WaitForPort(port_, 2000) && WaitForPort(secondPort_, 2000) &&
          WaitForPort(tlsPort_, 2000) && WaitForPort(expiredTlsPort_, 2000))
        return;
      process_.reset();
    }
    throw std::runtime_error("nginx did not start: " + ReadFile(dir_ + "/error.log"));
  }
  ~Nginx() {
    process_.reset();
    TestSupport::TempFolder::Remove(dir_);
  }

  // A file of `size` bytes under the document root.
  void AddFile(const std::string& name, size_t size) {
    const std::string path = dir_ + "/www/" + name;
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 16, 'b');
    for (size_t done = 0; done < size; done += block.size()) out.write(block.data(), std::min(block.size(), size - done));
    out.close();
    chmod(path.c_str(), 0644);
  }
  // A file of `size` zero bytes under the document root that takes no disk
  // space (a hole).
  void AddSparseFile(const std::string& name, uint64_t size) {
    const std::string path = dir_ + "/www/" + name;
    std::ofstream(path, std::ios::binary).close();
    if (truncate(path.c_str(), static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot size " + path);
    chmod(path.c_str(), 0644);
  }
  int Port() const { return port_; }
  int SecondPort() const { return secondPort_; }
  int TlsPort() const { return tlsPort_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string TlsUrl(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(tlsPort_) + path;
  }
  // A TLS port whose certificate expired in 2020.
  std::string ExpiredTlsUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(expiredTlsPort_) + path;
  }
  std::string CertificateFile() const { return dir_ + "/cert.pem"; }
  size_t Lines() const {
    const std::string log = ReadFile(dir_ + "/access.log");
    size_t lines = 0;
    for (char c : log) lines += c == '\n';
    return lines;
  }

  // The TCP connection number of each logged request, in order, once at
  // least `atLeast` requests are logged (nginx logs after answering).
  std::vector<long> Connections(size_t atLeast = 0) const {
    for (int i = 0; i < 200 && Lines() < atLeast; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<long> numbers;
    std::istringstream log(ReadFile(dir_ + "/access.log"));
    std::string line;
    while (std::getline(log, line)) numbers.push_back(std::atol(line.c_str()));
    return numbers;
  }

 private:
  std::string Configuration() const {
    const std::string temp = dir_ + "/temp";
    std::ostringstream conf;
    conf << "daemon off;\nworker_processes 1;\npid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log;\n"
         << "events { worker_connections 512; }\n"
         << "http {\n"
         << "  log_format conn '$connection $request_method $uri $status';\n"
         << "  access_log " << dir_ << "/access.log conn;\n"
         << "  client_body_temp_path " << temp << "; proxy_temp_path " << temp << "; fastcgi_temp_path " << temp
         << "; uwsgi_temp_path " << temp << "; scgi_temp_path " << temp << ";\n"
         << "  client_body_buffer_size 1m; client_max_body_size 0;\n"
         << "  keepalive_timeout 1s; keepalive_requests 3;\n"
         << "  default_type text/plain;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    listen 127.0.0.1:" << secondPort_ << ";\n"
         << "    listen 127.0.0.1:" << tlsPort_ << " ssl;\n"
         << "    ssl_certificate " << dir_ << "/cert.pem;\n    ssl_certificate_key " << dir_ << "/key.pem;\n"
         << "    root " << dir_ << "/www;\n"
         << "    location = /sink { return 200 \"ok\"; }\n"
         << "    location = /nocontent { return 204; }\n"
         << "    location = /tohttp { return 302 http://127.0.0.1:" << port_ << "/index.html; }\n"
         << "  }\n"
         << "  server {\n    listen 127.0.0.1:" << expiredTlsPort_ << " ssl;\n"
         << "    ssl_certificate " << dir_ << "/expired.pem;\n    ssl_certificate_key " << dir_ << "/expired-key.pem;\n"
         << "    root " << dir_ << "/www;\n  }\n}\n";
    return conf.str();
  }

  std::string dir_;
  int port_ = 0;
  int secondPort_ = 0;
  int tlsPort_ = 0;
  int expiredTlsPort_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace TransportTesting
