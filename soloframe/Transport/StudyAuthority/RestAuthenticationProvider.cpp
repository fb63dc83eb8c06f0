/*
 * Turns a session's cookie map into the text of a Cookie header. Each pair passes two character
 * checks first, and a pair that fails either one is skipped while the rest still go out.
 */
#include "soloframe/Transport/StudyAuthority/RestAuthenticationProvider.h"

#include <cstring>

namespace {

bool IsTokenCharacter(unsigned char c) {
  // strchr also matches the terminating zero of its list, so without the test for 0 a NUL byte
  // would count as a token character.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool IsCookieValueCharacter(unsigned char c) {
  return c >= 0x21 && c <= 0x7E && c != '"' && c != ',' && c != ';' && c != '\\';
}

bool IsCookieName(const ACE_CString& name) {
  if (name.length() == 0) return false;
  for (size_t i = 0; i < name.length(); ++i)
    if (!IsTokenCharacter(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// An empty value passes, unlike an empty name, so such a cookie is sent as "name=".
bool IsCookieValue(const ACE_CString& value) {
  for (size_t i = 0; i < value.length(); ++i)
    if (!IsCookieValueCharacter(static_cast<unsigned char>(value[i]))) return false;
  return true;
}

}  // namespace

RestAuthenticationProvider::RestAuthenticationProvider(unsigned accessorNumber) : accessorNumber_(accessorNumber) {}

RestAuthenticationProvider::~RestAuthenticationProvider() = default;

std::string RestAuthenticationProvider::GetAuthorizationValue(const Tolvane::Qen::Transport::Common::UriParser&) {
  return std::string();
}

void RestAuthenticationProvider::OnResponseReceived(
    Tolvane::Qen::RozadUvazirAderuvedu::TSharedPtr<Tolvane::Qen::Transport::Http::HttpResponseData>&) {}

std::string RestAuthenticationProvider::AuthenticationTokenFromCookies(const CookieMap& cookies) {
  std::string token;
  for (const auto& cookie : cookies) {
    if (!IsCookieName(cookie.first) || !IsCookieValue(cookie.second)) continue;
    // The separator depends on what was kept, not on the position in the map: with a=1, "b c"=2
    // and d=3 the result is "a=1; d=3".
    if (!token.empty()) token += "; ";
    token.append(cookie.first.c_str(), cookie.first.length());
    token += '=';
    token.append(cookie.second.c_str(), cookie.second.length());
  }
  return token;
}
