// The texts under which the HTTP transport files its parameters into a
// received message's "TRANSPORTPARAMETERS" list (HttpTransport repeats them
// as its own constants).
#pragma once

namespace HTTPClient {
namespace TransportNames {
constexpr const char* HTTPTRANSPORTTYPE = "HTTP";
constexpr const char* HTTPCOOKIE = "COOKIE";
constexpr const char* HTTPHEADER = "HEADER";
}  // namespace TransportNames
}  // namespace HTTPClient
