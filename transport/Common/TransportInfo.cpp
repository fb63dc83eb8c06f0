#include "transport/Common/TransportInfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace Tolvane {
namespace Qen {
namespace Transport {
namespace Common {

namespace {

std::string FormatAddress(const in_addr& address) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return text;
}

bool IsLoopback(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

std::string FirstInterfaceAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::string();
  std::string found;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    if (IsLoopback(address)) continue;
    found = FormatAddress(address);
    break;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

std::string TransportInfo::GetHostName() {
  char name[1024];
  if (gethostname(name, sizeof name) != 0) return std::string();
  name[sizeof name - 1] = '\0';
  return name;
}

std::string TransportInfo::GetLocalIP() {
  const std::string host = GetHostName();
  if (host.empty()) return std::string();
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return std::string();
  const in_addr address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr;
  freeaddrinfo(result);
  if (IsLoopback(address)) {
    const std::string other = FirstInterfaceAddress();
    if (!other.empty()) return other;
  }
  return FormatAddress(address);
}

}  // namespace Common
}  // namespace Transport
}  // namespace Qen
}  // namespace Tolvane
