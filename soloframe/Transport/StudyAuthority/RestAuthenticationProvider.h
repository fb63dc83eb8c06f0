// The authentication provider that the study-authority REST accessors of a
// session are made with (DevivOroradezuRestAccessorWrapper.h). The session
// travels as cookies, not as an Authorization value: the provider's form of
// the session (SARestAuthenticationProvider.h) puts the token made from the
// session's cookies on every request and takes refreshed cookies from every
// answer. This base answers an empty Authorization value and ignores
// answers.
//
// The number it is made with tells the accessors of one wrapper apart (one
// per calling thread).
#pragma once

#include <ace/SString.h>

#include <map>
#include <string>

#include "soloframe/SoloframeExport.h"
#include "transport/Http/HttpDataCallbacks.h"
#include "transport/RestToolkit/IRestResource.h"

class SOLOFRAME_EXPORT RestAuthenticationProvider
    : public Tolvane::Qen::Rest::Toolkit::IAuthenticationProvider,
      public Tolvane::Qen::Transport::Http::HttpIncomingDataCallback {
 public:
  using CookieMap = std::map<ACE_CString, ACE_CString>;

  explicit RestAuthenticationProvider(unsigned accessorNumber);
  ~RestAuthenticationProvider() override;

  unsigned GetAccessorNumber() const { return accessorNumber_; }

  std::string GetAuthorizationValue(const Tolvane::Qen::Transport::Common::UriParser& location) override;
  void OnResponseReceived(
      Tolvane::Qen::RozadUvazirAderuvedu::TSharedPtr<Tolvane::Qen::Transport::Http::HttpResponseData>& response)
      override;

  // The Cookie header text that carries the cookies: "name=value" pairs in
  // the map's order, joined by "; ". A cookie whose name is not a token
  // (letters, digits and !#$%&'*+-.^_`|~) or whose value holds a byte that a
  // cookie value cannot carry (controls, space, '"', ',', ';', '\\', bytes
  // above 0x7E) is left out, so no cookie can end the header, add one of its
  // own or reach the server changed.
  static std::string AuthenticationTokenFromCookies(const CookieMap& cookies);

 private:
  unsigned accessorNumber_;
};
