/*
 * Carries the session's encryption flag into omniORB's process-wide SSL settings and its transport
 * rule. pre_init has to run before ORB_init, which then takes the options from OrbOptions.
 */
#include "soloframe/Transport/Corba/Internals/Client_ORBInitializer.h"

#include <omniORB4/CORBA.h>
#include <omniORB4/sslContext.h>
#include <openssl/ssl.h>

#include "platform/Log.h"
#include "soloframe/Framework/Settings.h"

Client_ORBInitializer::Client_ORBInitializer(bool encryption) : encryption_(encryption) {}

void Client_ORBInitializer::pre_init() {
  if (!encryption_) return;
  certificateAuthority_ = FrameworkSettings::CorbaSslCertificateAuthority();
  // The SSL context keeps this bare pointer, so the text lives in a member and this object must
  // outlast the ORB's use of it. An empty setting becomes null, not an empty file name.
  sslContext::certificate_authority_file = certificateAuthority_.empty() ? nullptr : certificateAuthority_.c_str();
  if (FrameworkSettings::CorbaSslVerifyServer()) {
    sslContext::verify_mode = SSL_VERIFY_PEER;
    if (certificateAuthority_.empty())
      CALPENO_LOG(LM_ERROR,
                  "Client_ORBInitializer::pre_init: encryption asked with no certificate authority set: no server "
                  "will be trusted\n");
  } else {
    sslContext::verify_mode = SSL_VERIFY_NONE;
    CALPENO_LOG(LM_WARNING,
                "Client_ORBInitializer::pre_init: the servers' certificates are not checked (CORBASSLVerifyServer "
                "is 0)\n");
  }
}

std::vector<std::pair<std::string, std::string>> Client_ORBInitializer::OrbOptions(bool encryption) {
  if (!encryption) return {};
  // The rule matches every server address and allows ssl alone, so there is no fallback to plain
  // TCP.
  return {{"clientTransportRule", "* ssl"}};
}
