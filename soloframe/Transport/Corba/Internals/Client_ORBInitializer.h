// Prepares the process's ORB for the study framework's CORBA session before
// the ORB starts. Made once per process with the session's encryption flag
// and applied before the first ORB_init; a later session keeps what the
// first one set up (the SSL context of the ORB is the process's).
//
// With encryption the ORB speaks SSL to the servers (the whole ORB: the ORB
// has no per-reference protection), and the server's certificate is checked
// against the certificate authorities of the setting
// CORBASSLCertificateAuthority; only CORBASSLVerifyServer = 0 turns that
// check off. Without encryption it changes nothing.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "soloframe/SoloframeExport.h"

class SOLOFRAME_EXPORT Client_ORBInitializer {
 public:
  explicit Client_ORBInitializer(bool encryption);
  Client_ORBInitializer(const Client_ORBInitializer&) = delete;
  Client_ORBInitializer& operator=(const Client_ORBInitializer&) = delete;

  bool GetEncryption() const { return encryption_; }
  // Sets the SSL context up from the settings; call before ORB_init.
  void pre_init();
  // The ORB options (name, value) that a session with or without
  // encryption passes to ORB_init: with encryption, SSL as the only client
  // transport.
  static std::vector<std::pair<std::string, std::string>> OrbOptions(bool encryption);

 private:
  bool encryption_;
  std::string certificateAuthority_;  // kept alive for the SSL context
};
