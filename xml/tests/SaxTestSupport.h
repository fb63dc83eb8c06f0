// Helpers of the SAX layer's tests: streams that hand out bytes in small
// pieces, a temporary directory and a listening socket that tells whether
// anybody connected.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "basekit/iostreams/InputStream.h"
#include "platform/testing/TestKit.h"

namespace SaxTest {

// Delivers its text at most chunk bytes per ReadBytes.
class ChunkedStream : public InputStream {
 public:
  ChunkedStream(std::string text, unsigned long chunk) : text_(std::move(text)), chunk_(chunk) {}
  unsigned long CurPos() const override { return position_; }
  unsigned long ReadBytes(void* buffer, unsigned long count) override {
    const unsigned long n = std::min({count, chunk_, text_.size() - position_});
    std::memcpy(buffer, text_.data() + position_, n);
    position_ += n;
    ++reads;
    return n;
  }
  unsigned long Size() const override { return text_.size(); }
  int reads = 0;

 private:
  std::string text_;
  unsigned long chunk_;
  unsigned long position_ = 0;
};

// A fresh directory under TMPDIR, removed with its files at the end.
class TempDir : public TestSupport::TempFolder {
 public:
  std::string write(const std::string& name, const std::string& content) const { return Write(name, content); }
};

// A TCP socket listening on 127.0.0.1 at a port of the system's choice.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 4);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  // True when a connection is waiting.
  bool contacted() const {
    const int client = accept(fd_, nullptr, nullptr);
    if (client < 0) return false;
    close(client);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace SaxTest
