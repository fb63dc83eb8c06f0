// Fuzz target of the authentication token made from a session's cookies.
// The input is one cookie per line, its name before the first tab and its
// value after it (the cookies a hostile service could have set). Invariants:
// no crash or undefined behaviour; the token holds no control byte, space,
// comma or quote, so it can neither end the Cookie header nor add a header;
// every pair in it is one of the cookies, in the map's order; a cookie that
// is left out could not have travelled unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "soloframe/Transport/StudyAuthority/RestAuthenticationProvider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  RestAuthenticationProvider::CookieMap cookies;
  size_t begin = 0;
  while (begin <= input.size()) {
    size_t end = input.find('\n', begin);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(begin, end - begin);
    const size_t tab = line.find('\t');
    const std::string name = line.substr(0, tab);
    const std::string value = tab == std::string::npos ? std::string() : line.substr(tab + 1);
    cookies[ACE_CString(name.data(), name.size())] = ACE_CString(value.data(), value.size());
    begin = end + 1;
  }
  const std::string token = RestAuthenticationProvider::AuthenticationTokenFromCookies(cookies);

  // Split back at "; " (a value cannot hold ';' or ' ') and match the pairs
  // against the cookies in order.
  auto next = cookies.begin();
  size_t at = 0;
  while (at < token.size()) {
    size_t stop = token.find("; ", at);
    if (stop == std::string::npos) stop = token.size();
    const std::string pair = token.substr(at, stop - at);
    for (unsigned char c : pair)
      if (c <= 0x20 || c >= 0x7F || c == '"' || c == ',' || c == ';' || c == '\\') std::abort();
    const size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) std::abort();
    const ACE_CString name(pair.data(), eq);
    const ACE_CString value(pair.data() + eq + 1, pair.size() - eq - 1);
    while (next != cookies.end() && next->first != name) ++next;
    if (next == cookies.end() || next->second != value) std::abort();
    ++next;
    at = stop == token.size() ? stop : stop + 2;
  }
  return 0;
}
