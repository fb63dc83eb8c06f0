/*
 * Answers questions about this machine's names and addresses and compares or resolves host names.
 * A virtual host name, once set, replaces the system's name in GetHostName, and so also in
 * GetHostNameFromIp for 127.0.0.1. That name is the only state kept here and is guarded by a
 * mutex. The list functions append to the caller's vector without clearing it.
 */
#include "basekit/OS/OSNetwork.h"

#include <ace/INET_Addr.h>
#include <ace/Sock_Connect.h>
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/Log.h"
#include "platform/NetworkAdapters.h"

namespace Calpeno {
namespace {

// The lock and the name are function-local statics, built on first use, so they are ready even
// when called during another file's static initialisation.
std::mutex& VirtualHostNameLock() {
  static std::mutex lock;
  return lock;
}

ACE_CString& VirtualHostName() {
  static ACE_CString name;
  return name;
}

void LowerCaseInPlace(ACE_CString& text) {
  for (size_t i = 0; i < text.length(); ++i) {
    // The cast matters: passing a negative char to tolower is undefined.
    text[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  }
}

}  // namespace

void setVirtualHostName(const ACE_CString& name) {
  std::lock_guard<std::mutex> guard(VirtualHostNameLock());
  VirtualHostName() = name;
}

int GetHostName(ACE_CString& out, bool fullyQualified) {
  ACE_CString name;
  {
    // Copied under the lock, which is released before the host name lookups below, so a slow
    // lookup does not hold up other callers.
    std::lock_guard<std::mutex> guard(VirtualHostNameLock());
    name = VirtualHostName();
  }
  // A virtual name is used as it was set, even when a fully qualified name is asked for; setting
  // an empty name returns to the system's.
  if (name.empty()) {
    const std::string host = Platform::HostName();
    if (host.empty()) return -1;
    if (fullyQualified) {
      std::string canonical;
      // A failed lookup returns before out is written, so the caller's text stays unchanged.
      if (!Platform::CanonicalHostName(host, canonical)) return -1;
      name = canonical.c_str();
    } else {
      name = host.c_str();
    }
  }
  out = name;
  LowerCaseInPlace(out);
  return 0;
}

int GetLocalIPAddress(ACE_CString& out) {
  const std::string address = Platform::HostIPv4Address();
  if (address.empty()) return -1;
  out = address.c_str();
  return 0;
}

int GetLocalIPAddresses(std::vector<ACE_CString>& out) {
  size_t count = 0;
  ACE_INET_Addr* addresses = nullptr;
  if (ACE::get_ip_interfaces(count, addresses) != 0) {
    CALPENO_LOG(LM_ERROR, "%p\n", "ACE::get_ip_interfaces failed");
    return -1;
  }
  for (size_t i = 0; i < count; ++i) {
    // Only IPv4 fits the text buffer below; other address families are skipped.
    if (addresses[i].get_type() != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {0};
    if (addresses[i].get_host_addr(text, sizeof text) != nullptr) out.emplace_back(text);
  }
  // ACE allocates the array and hands ownership to the caller, so it must be released here.
  delete[] addresses;
  return 0;
}

int GetMacAddresses(std::vector<ACE_CString>& out) {
  std::vector<Platform::NetworkAdapter> adapters;
  if (!Platform::NetworkAdapters(adapters)) return -1;
  std::vector<std::string> texts;
  for (const Platform::NetworkAdapter& adapter : adapters) {
    // Loopback adapters and hardware addresses that are not six bytes long are left out.
    if (adapter.loopback || adapter.hardwareAddress.size() != 6) continue;
    const uint8_t* a = adapter.hardwareAddress.data();
    // Six pairs of hex digits and five dashes make 17 characters, plus the terminator.
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
    texts.emplace_back(text);
  }
  if (texts.empty()) {
    // Having no usable adapter counts as a failure, and errno is set here because no system call
    // has failed.
    errno = ENODEV;
    return -1;
  }
  for (const std::string& text : texts) out.emplace_back(text.c_str());
  return 0;
}

bool IsIpAddress(const char* text) {
  if (text == nullptr) return false;
  return ::inet_addr(text) != INADDR_NONE;
}

ACE_CString FullyQualifiedToBasic(const ACE_CString& name) {
  const size_t pos = name.find('.');
  return pos == ACE_CString::npos ? name : name.substr(0, pos);
}

// Case is ignored in both modes. Without compareFullNames only the part before the first dot
// counts, so "web.a.example" equals "WEB.b.example".
bool HostNamesEquivalent(const ACE_CString& a, const ACE_CString& b, bool compareFullNames) {
  if (compareFullNames) return ::strcasecmp(a.c_str(), b.c_str()) == 0;
  return ::strcasecmp(FullyQualifiedToBasic(a).c_str(), FullyQualifiedToBasic(b).c_str()) == 0;
}

ACE_CString GetHostNameFromIp(const ACE_CString& dotted) {
  // Loopback stands for this machine, so its own name is given. If that fails the result is empty,
  // whereas other addresses that cannot be resolved come back unchanged.
  if (dotted == "127.0.0.1") {
    ACE_CString name;
    return GetHostName(name, true) == 0 ? name : ACE_CString();
  }
  struct sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  if (::inet_pton(AF_INET, dotted.c_str(), &address.sin_addr) != 1) return dotted;
  char host[NI_MAXHOST] = {0};
  // NI_NAMEREQD makes the lookup fail when there is no name, instead of returning the address as
  // digits.
  if (::getnameinfo(reinterpret_cast<const struct sockaddr*>(&address), sizeof address, host, sizeof host,
                    nullptr, 0, NI_NAMEREQD) != 0) {
    return dotted;
  }
  return ACE_CString(host);
}

}  // namespace Calpeno
