// The authentication provider of a study-authority session's REST accessors:
// puts the session on every outgoing request and takes refreshed session
// cookies from every answer.
//
// Outgoing: the Cookie header becomes the token made from a copy of the
// session's cookies (RestAuthenticationProvider::AuthenticationTokenFromCookies),
// and the request goes through the system proxy when the session asks for
// it, else directly. HTTPS requests verify the server's certificate; only
// when the setting RelaxCertificateChecks is on (StudyAuthoritySettings.h)
// do they accept a certificate whose name does not match, whose authority is
// unknown or whose dates are out of range, and that is logged at warning.
//
// Incoming: for each cookie the session already has, a non-empty value of
// that name in the answer replaces it; cookies of names the session does not
// know are not taken up.
//
// An empty request or response pointer raises the pointer's std::exception.
#pragma once

#include "soloframe/SoloframeExport.h"
#include "soloframe/Transport/StudyAuthority/RestAuthenticationProvider.h"
#include "transport/Http/HttpDataCallbacks.h"

class SADevivOroradezuTransport;

class SOLOFRAME_EXPORT SARestAuthenticationProvider : public RestAuthenticationProvider,
                                                      public Tolvane::Qen::Transport::Http::HttpOutgoingDataCallback {
 public:
  template <class T>
  using TSharedPtr = Tolvane::Qen::RozadUvazirAderuvedu::TSharedPtr<T>;

  // The session is not owned and outlives the provider.
  SARestAuthenticationProvider(unsigned accessorNumber, SADevivOroradezuTransport* session);
  ~SARestAuthenticationProvider() override;

  void OnSendingRequest(TSharedPtr<Tolvane::Qen::Transport::Http::HttpRequestData>& request) override;
  void OnResponseReceived(TSharedPtr<Tolvane::Qen::Transport::Http::HttpResponseData>& response) override;

 private:
  SADevivOroradezuTransport* session_;
};
