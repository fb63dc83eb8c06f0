// CORBA dispatch under fuzzing: the input is what a client sends on one
// connection, GIOP message after message. The study-file servants of the
// interface tests (a broker "Broker", a study "Study", a plain service
// "Service", object keys as given, in omniORB's INS POA) serve in this
// process; a client socket on 127.0.0.1 sends the input whole, closes its
// sending side and reads what comes back until the server closes or a
// bounded wait ends. Refusals (MARSHAL, BAD_OPERATION, MessageError, a
// closed connection) are fine; anything that crashes, leaks or stops the
// server answering is a finding.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ifacestubs/testing/RecordingServants.h"

namespace GiopFuzz {

using Bytes = std::vector<unsigned char>;

// The TCP port of the first IIOP profile of a stringified reference.
inline uint16_t PortOf(const std::string& ior) {
  Bytes data;
  for (size_t i = 4; i + 1 < ior.size(); i += 2)
    data.push_back(static_cast<unsigned char>(std::stoul(ior.substr(i, 2), nullptr, 16)));
  size_t at = 1;  // byte order
  const auto ulong = [&](size_t base) {
    at = base + (at - base + 3) / 4 * 4;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(data.at(at + i)) << (8 * i);
    at += 4;
    return v;
  };
  at += ulong(0);  // type id
  const uint32_t profiles = ulong(0);
  for (uint32_t p = 0; p < profiles; ++p) {
    const uint32_t tag = ulong(0);
    const uint32_t length = ulong(0);
    const size_t end = at + length;
    if (tag == 0) {
      const size_t base = at;
      at += 3;  // byte order, version
      at += ulong(base);  // host
      at = base + (at - base + 1) / 2 * 2;
      return static_cast<uint16_t>(data.at(at) | data.at(at + 1) << 8);
    }
    at = end;
  }
  return 0;
}

// The servants, activated under fixed keys in `orb`'s INS POA.
class Server {
 public:
  explicit Server(CORBA::ORB_ptr orb) : orb_(CORBA::ORB::_duplicate(orb)) {
    CORBA::Object_var object = orb_->resolve_initial_references("omniINSPOA");
    poa_ = PortableServer::POA::_narrow(object);
    study_ = new TestPeer::RecordingStudy(recorder_);
    CORBA::Object_var studyObject = Activate("Study", study_);
    VqkStudyFile::VqkStudy_var studyRef = VqkStudyFile::VqkStudy::_narrow(studyObject);
    broker_ = new TestPeer::RecordingBroker(recorder_, studyRef);
    CORBA::Object_var brokerObject = Activate("Broker", broker_);
    service_ = new TestPeer::PlainService;
    CORBA::Object_var serviceObject = Activate("Service", service_);
    PortableServer::POAManager_var manager = poa_->the_POAManager();
    manager->activate();
    CORBA::String_var ior = orb_->object_to_string(brokerObject);
    port_ = PortOf(ior.in());
  }
  // A request can still be inside a servant after its reply has gone out.
  // Deactivating a servant in use leaves its release to the ORB thread that
  // ends the request, racing this object's own release and the end of the
  // process. Holding the POA's requests, with wait, until none is in
  // progress makes each deactivation release its servant here and now; the
  // manager then serves again (the requests held meet no object).
  ~Server() {
    PortableServer::POAManager_var manager = poa_->the_POAManager();
    try {
      manager->hold_requests(true);
    } catch (const CORBA::Exception&) {
    }
    for (const char* key : {"Study", "Broker", "Service"}) {
      PortableServer::ObjectId_var id = PortableServer::string_to_ObjectId(key);
      try {
        poa_->deactivate_object(id);
      } catch (const CORBA::Exception&) {
      }
    }
    try {
      manager->activate();
    } catch (const CORBA::Exception&) {
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }
  // Clears what the servants recorded, so that it does not grow.
  void Forget() { delete recorder_.takeAll(); }

 private:
  CORBA::Object_ptr Activate(const char* key, PortableServer::Servant servant) {
    PortableServer::ObjectId_var id = PortableServer::string_to_ObjectId(key);
    poa_->activate_object_with_id(id, servant);
    return poa_->id_to_reference(id);
  }

  CORBA::ORB_var orb_;
  PortableServer::POA_var poa_;
  TestPeer::Recorder recorder_;
  PortableServer::Servant_var<TestPeer::RecordingStudy> study_;
  PortableServer::Servant_var<TestPeer::RecordingBroker> broker_;
  PortableServer::Servant_var<TestPeer::PlainService> service_;
  uint16_t port_ = 0;
};

// Sends `size` bytes as a client and returns what came back (at most 1 MiB)
// before the server closed or `waitMs` passed.
inline Bytes Exchange(uint16_t port, const uint8_t* data, size_t size, int waitMs = 2000) {
  Bytes got;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return got;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return got;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  const auto left = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return ms.count() > 0 ? static_cast<int>(ms.count()) : 0;
  };
  // Sends and reads by turns, so that neither side's buffers fill.
  size_t sent = 0;
  bool open = true;
  if (size == 0) ::shutdown(fd, SHUT_WR);
  unsigned char buffer[4096];
  while (open && left() > 0) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < size ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, left()) <= 0) break;
    if (p.revents & POLLOUT) {
      const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) sent = size;
      if (sent == size) ::shutdown(fd, SHUT_WR);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0 && got.size() < (1u << 20)) got.insert(got.end(), buffer, buffer + n);
      if (n == 0 || (n < 0 && errno != EAGAIN)) open = false;
    }
  }
  ::close(fd);
  return got;
}

// The number of GIOP Reply and LocateReply messages in what came back.
inline int Replies(const Bytes& got) {
  int replies = 0;
  size_t at = 0;
  while (at + 12 <= got.size() && got[at] == 'G' && got[at + 1] == 'I' && got[at + 2] == 'O' && got[at + 3] == 'P') {
    const bool little = (got[at + 6] & 1) != 0;
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
      length |= uint32_t(got[at + 8 + (little ? i : 3 - i)]) << (8 * i);
    if (got[at + 7] == 1 || got[at + 7] == 4) ++replies;
    at += 12 + static_cast<size_t>(length);
  }
  return replies;
}

// The number of replies and locate replies the server sent.
inline int Run(Server& server, const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const int replies = Replies(Exchange(server.port(), data, size));
  server.Forget();
  return replies;
}

}  // namespace GiopFuzz
