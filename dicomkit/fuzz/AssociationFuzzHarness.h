// The DICOM server's side of an association under fuzzing: the input is
// what a peer sends, from its first byte (the association request) to its
// last (the release, or none). A peer socket on 127.0.0.1 sends it whole
// and closes its sending side; the server waits for the association,
// accepts it and receives message after message as the server does (a
// C-STORE into a scratch file, answered), until the association ends.
// Refusals (a status other than normal completion) are fine; anything that
// crashes, hangs past the reply time-out, or leaks is a finding. An input
// the server drops before an association costs the one-second wait.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "dicomkit/Toolkit/McToolkit.h"
#include "dicomkit/dicomkit.h"
#include "platform/testing/TestKit.h"

namespace AssociationFuzz {

// What the server side met.
struct Outcome {
  bool accepted = false;
  int messages = 0;  // received with normal completion
};

// The library listening for "CALPENO_SCP" on a port of its own, with a
// scratch folder for what it receives.
class Server {
 public:
  Server() : folder_("association-fuzz") {
    file_ = folder_ / "received.dcm";
    dicomkit* kit = dicomkit::instance();
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::close(probe);
    kit->SetSCPPort(port_);
    kit->RegisterAETitle("CALPENO_SCP", false);
    int applicationId = 0, associationId = 0;
    MC_Wait_For_Association("Global_SCP_Service_List", 0, &applicationId, &associationId);  // opens the port
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  int port() const { return port_; }
  const std::string& scratch() const { return file_; }

 private:

  TestSupport::TempFolder folder_;
  std::string file_;
  int port_ = 0;
};

// A peer that has sent `size` bytes and closed its sending side; -1 when no
// connection could be made.
inline int SendAsPeer(int port, const uint8_t* data, size_t size) {
  const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (peer < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(peer);
    return -1;
  }
  // Loopback buffers hold far more than the inputs the harness takes.
  const int buffer = 4 << 20;
  setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(peer, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(peer, SHUT_WR);
  return peer;
}

inline Outcome Run(Server& server, const uint8_t* data, size_t size) {
  Outcome outcome;
  if (size > (256u << 10)) return outcome;
  const int peer = SendAsPeer(server.port(), data, size);
  if (peer < 0) return outcome;
  int applicationId = 0, associationId = 0;
  if (MC_Wait_For_Association("Global_SCP_Service_List", 1, &applicationId, &associationId) == MC_NORMAL_COMPLETION) {
    MC_Assoc_Info info;
    MC_Get_Association_Info(associationId, &info);
    if (MC_Accept_Association(associationId) == MC_NORMAL_COMPLETION) {
      outcome.accepted = true;
      for (int round = 0; round < 64; ++round) {
        int messageId = -1;
        const char* service = nullptr;
        unsigned short command = 0;
        const int status = dicomkit::instance()->ReceiveMessage(associationId, info, 2, server.scratch().c_str(),
                                                                messageId, service, command, false);
        const std::string serviceName = service ? service : "";
        if (messageId > 0) MC_Free_Message(&messageId);
        if (status != MC_NORMAL_COMPLETION) break;
        ++outcome.messages;
        dicomkit::HandleResponse(associationId, serviceName.c_str(),
                                 command == C_ECHO_RQ ? C_ECHO_RSP : C_STORE_RSP, MC_RESPONSE_SUCCESS, nullptr);
      }
      MC_Abort_Association(&associationId);  // refused when the association already ended
    }
  }
  ::close(peer);
  ::unlink(server.scratch().c_str());
  return outcome;
}

}  // namespace AssociationFuzz
