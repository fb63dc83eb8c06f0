// Text functions of the back end's HTTP transport that take URLs and cookie
// strings apart. Each works on a copy, returns true on success and leaves
// outputs it did not reach unchanged. Nothing throws.
//
// The scheme "https" is recognised in any case. A port must be decimal digits
// from 0 to 65535; anything else fails.
#pragma once

#include <ace/SString.h>

#include <cstdint>

#include "vrx/webclnt/WebClntExport.h"

namespace HTTPClient {

// The text from the third "/" to the end, query included.
WEBCLNT_EXPORT bool URLString_to_pathname(const ACE_CString& url, ACE_CString& path);
// scheme://host[:port][/path]; the port defaults to 443 for https, else 80;
// path is set only when the URL has one.
WEBCLNT_EXPORT bool ParseURL(const ACE_CString& url, ACE_CString& scheme, ACE_CString& host,
                             uint16_t& port, ACE_CString& path);
WEBCLNT_EXPORT bool URLString_to_addr(const ACE_CString& url, ACE_CString& host,
                                      unsigned int& port);
// "name=value; attributes": the name and value before the first ";" (value
// left as it was when empty or without "=").
WEBCLNT_EXPORT bool CookieString_to_namevalue(const ACE_CString& text, ACE_CString& name,
                                              ACE_CString& value);
// True for "https" in any case.
WEBCLNT_EXPORT bool IsSecureScheme(const ACE_CString& scheme);

}  // namespace HTTPClient
