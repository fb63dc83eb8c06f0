// HTTPClient::HTTPMedia: the connection factory of a family, one per family
// per process (Instance), created on first use and kept until the process
// ends. TRANSPORT_ACE makes socket connections (ACEHttpMedia),
// TRANSPORT_WINHTTP persistent connections (WinHttpHttpMedia, over libcurl).
// Choose the family with SetType before the first connection is made.
#pragma once

#include <ace/SString.h>

#include <cstdint>

#include "vrx/webclnt/Connection.h"
#include "vrx/webclnt/WebClntExport.h"

namespace HTTPClient {

enum eTRANSPORTTYPE { TRANSPORT_ACE = 0, TRANSPORT_WINHTTP = 1 };

class WEBCLNT_EXPORT HTTPMedia {
 public:
  static const ACE_CString DEFAULT_HTTP_VERSION;
  static const uint16_t m_DefaultServerPort = 80;

  // The factory of that family (null for an unknown one); the same object on
  // every call.
  static HTTPMedia* Instance(int type);
  static HTTPMedia* Instance();
  static void SetType(eTRANSPORTTYPE type);
  static eTRANSPORTTYPE GetType();

  virtual ~HTTPMedia();
  // New connections owned by the caller, or null (logged).
  virtual Connection* CreateConnection(const char* host, uint16_t port) = 0;
  virtual Connection* OpenSSL(const char* host, uint16_t port) = 0;

  const ACE_CString& GetHost() const { return host_; }
  void SetHost(const ACE_CString& host) { host_ = host; }

 protected:
  HTTPMedia() = default;

 private:
  static HTTPMedia* CreateInstance(int type);

  ACE_CString host_;
};

}  // namespace HTTPClient
